// Pictures of the TIFF, GIF, WebP, BMP and PAM readers made by other tools, one table each: how
// each is made, and what our readers are to make of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class Decoder { ImageMagick, Gif2rgb, Dwebp };

struct Fixture {
  const char* name;
  // Run in a folder holding the source pictures (see SourceFolder); writes `file`.
  std::string make;
  const char* file;
  uint16_t bitCount;
  int paletteSize;  // -1: any
  bool hasAlpha;
  int tolerance = 0;  // of colour channels against the independent decoder
  int alphaTolerance = 0;
  Decoder decoder = Decoder::ImageMagick;
  uint32_t page = 1;
};

std::vector<Fixture> TiffFixtures();
std::vector<Fixture> GifFixtures();
std::vector<Fixture> WebpFixtures();
std::vector<Fixture> BmpFixtures();
std::vector<Fixture> PamFixtures();
