#include "programs/form_pictures.h"

#include <png.h>

namespace {

const Color kBlack(0, 0, 0), kWhite(255, 255, 255);

// Ink where the pattern says so: irregular, so that a shifted or flipped row shows.
bool Ink(uint32_t y, uint32_t x) {
  return (x * 3 + y * 5 + x / 3) % 7 < 3;
}

// A 1-bit palette PNG: index 1 where Ink says so, when the palette has a second entry.
FormPicture OneBitPng(std::string name, std::string what, uint32_t width, uint32_t height,
                      std::vector<Color> palette) {
  PngPicture picture;
  picture.width = width, picture.height = height;
  picture.colorType = PNG_COLOR_TYPE_PALETTE, picture.bitDepth = 1;
  picture.palette = palette;
  const size_t rowBytes = (width + 7) / 8;
  picture.samples.assign(rowBytes * height, 0);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (palette.size() > 1 && Ink(y, x))
        picture.samples[rowBytes * y + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  // A one-entry palette is completed to two by the reader.
  return {std::move(name), std::move(what), ".png", EncodePng(picture), ColoursOf(picture), 1, 2};
}

std::vector<uint8_t> PnmHeader(const char* magic, uint32_t width, uint32_t height) {
  const std::string maxval = std::string(magic) == "P4" ? "" : "255\n";
  return BytesOf(std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) +
                 "\n" + maxval);
}

FormPicture Pbm(std::string name, std::string what, uint32_t width, uint32_t height) {
  FormPicture picture{
      std::move(name), std::move(what), ".pbm", PnmHeader("P4", width, height), {}, 1, 2};
  const size_t rowBytes = (width + 7) / 8;
  for (uint32_t y = 0; y < height; ++y) {
    std::vector<uint8_t> row(rowBytes, 0);
    picture.colours.emplace_back();
    for (uint32_t x = 0; x < width; ++x) {
      if (Ink(y, x)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      picture.colours.back().push_back(Ink(y, x) ? kBlack : kWhite);
    }
    picture.bytes.insert(picture.bytes.end(), row.begin(), row.end());
  }
  return picture;
}

FormPicture Pgm(std::string name, std::string what, uint32_t width, uint32_t height) {
  FormPicture picture{
      std::move(name), std::move(what), ".pgm", PnmHeader("P5", width, height), {}, 8, 256};
  for (uint32_t y = 0; y < height; ++y) {
    picture.colours.emplace_back();
    for (uint32_t x = 0; x < width; ++x) {
      const auto level = static_cast<uint8_t>(x * 29 + y * 71 + (x * y) % 7);
      picture.bytes.push_back(level);
      picture.colours.back().emplace_back(level, level, level);
    }
  }
  return picture;
}

// Colour PPM from colour(y, x).
template <class ColourOf>
FormPicture Ppm(std::string name, std::string what, uint32_t width, uint32_t height,
                ColourOf colour) {
  FormPicture picture{
      std::move(name), std::move(what), ".ppm", PnmHeader("P6", width, height), {}, 24, 0};
  for (uint32_t y = 0; y < height; ++y) {
    picture.colours.emplace_back();
    for (uint32_t x = 0; x < width; ++x) {
      const Color c = colour(y, x);
      picture.bytes.insert(picture.bytes.end(), {c.GetRed(), c.GetGreen(), c.GetBlue()});
      picture.colours.back().push_back(c);
    }
  }
  return picture;
}

FormPicture Png(std::string name, std::string what, const PngPicture& picture, uint32_t depth,
                size_t entries) {
  return {std::move(name),    std::move(what), ".png", EncodePng(picture),
          ColoursOf(picture), depth,           entries};
}

}  // namespace

std::vector<FormPicture> FormPictures() {
  const Color red(200, 10, 20), green(0, 150, 0), blue(20, 40, 220);
  auto noise = [](uint32_t y, uint32_t x) {
    const uint32_t v = x * 2654435761u ^ (y + 1) * 40503u;
    return Color(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                 static_cast<uint8_t>(v >> 24));
  };
  // Flat stretches with the marker byte among them. Every row ends with a pad byte, which ends
  // its last run: none of them crosses into the next row.
  auto runs = [](uint32_t y, uint32_t x) {
    const uint8_t v = (x + 2 * y) / 5 % 2 == 0 ? 0x80 : 0x40;
    return Color(v, 0x80, static_cast<uint8_t>(x < 3 ? 1 : 0x80));
  };
  // Rows without a pad byte, and a flat area of grey (blue, green and red all the marker byte)
  // and of another grey over whole rows: runs that cross the ends of rows.
  auto flat = [noise](uint32_t y, uint32_t x) {
    if (y >= 2 && y < 5) return Color(0x80, 0x80, 0x80);
    if (y == 5 && x >= 6) return Color(0x80, 0x80, 0x80);
    if (y >= 6 && y < 9) return Color(0x3C, 0x3C, 0x3C);
    return noise(y, x);
  };
  const PngPicture greyOneBit = GreyPng(9, 5, 1);  // black then white
  return {
      // Depth 1: eight pixels a byte, a pad byte when the bytes of a row are odd.
      OneBitPng("bw-16", "1 bit, black then white, 16 wide", 16, 6, {kBlack, kWhite}),
      OneBitPng("bw-21", "1 bit, black then white, 21 wide (pad)", 21, 5, {kBlack, kWhite}),
      OneBitPng("wb-13", "1 bit, white then black, 13 wide", 13, 5, {kWhite, kBlack}),
      Pbm("pbm-21", "PBM, 21 wide (pad)", 21, 5),
      {"grey1-9", "1-bit grey PNG, 9 wide", ".png", EncodePng(greyOneBit), ColoursOf(greyOneBit), 1,
       2},
      OneBitPng("two-colours-13", "1 bit, red and green, 13 wide", 13, 5, {red, green}),
      OneBitPng("two-colours-21", "1 bit, red and green, 21 wide (pad)", 21, 5, {red, green}),
      OneBitPng("black-and-blue-8", "1 bit, black and blue, 8 wide (pad)", 8, 5, {kBlack, blue}),
      OneBitPng("one-colour-black-11", "1 bit, one colour: black", 11, 4, {kBlack}),
      OneBitPng("one-colour-red-11", "1 bit, one colour: red", 11, 4, {red}),
      // Depth 8: a byte a pixel, a pad byte for odd widths.
      Png("palette2-7", "2-bit palette of 4, 7 wide (pad)", PalettePng(7, 5, 2, 4), 8, 4),
      Png("palette8-13", "8-bit palette of 200, 13 wide (pad)", PalettePng(13, 6, 8, 200), 8, 200),
      Png("palette8-14", "8-bit palette of 200, 14 wide", PalettePng(14, 6, 8, 200), 8, 200),
      Png("grey8-13", "8-bit grey PNG, 13 wide (pad)", GreyPng(13, 6, 8), 8, 256),
      Pgm("pgm-16", "PGM, 16 wide", 16, 6),
      // Depth 24: three bytes a pixel, a pad byte for odd widths.
      Ppm("rgb-13", "colour, 13 wide (pad)", 13, 6, noise),
      Ppm("rgb-14", "colour, 14 wide", 14, 6, noise),
      Ppm("rgb-runs-33", "colour, runs and 0x80 bytes, 33 wide (pad)", 33, 7, runs),
      Ppm("rgb-rows-run-20", "colour, runs across rows and 0x80 bytes, 20 wide", 20, 11, flat),
  };
}

std::vector<ProgramForm> ProgramForms() {
  return {
      {"default", {}, false, true, false},
      {"--keep-length", {"--keep-length"}, false, true, true},
      {"--type=standard", {"--type=standard"}, false, false, false},
      {"--compatible", {"--compatible"}, true, false, false},
  };
}
