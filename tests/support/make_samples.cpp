// Makes the small sample pictures of samples/: PNG with 1-, 2-, 4- and 8-bit palettes, grey,
// colour and colour with alpha, a JPEG and a PNM. Run by scripts/make-samples.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/picture_files.h"

namespace {

// At 96 pixels a row fills whole bytes at each palette depth used here: 12, 24, 48 or 96 of them.
constexpr uint32_t kWidth = 96, kHeight = 64;

// Distance from the picture's centre, 0 to 1.
double Radius(uint32_t x, uint32_t y, uint32_t width = kWidth, uint32_t height = kHeight) {
  // Measured at pixel centres, so even the corner pixels stay just below 1 and a fade of 1 less
  // the radius never goes negative.
  const double dx = (x + 0.5) / width - 0.5, dy = (y + 0.5) / height - 0.5;
  return std::sqrt(dx * dx + dy * dy) / std::sqrt(0.5);
}

// Rings around the centre, `colours` of them, as palette indices.
PngPicture Rings(int bitDepth, const std::vector<Color>& palette) {
  PngPicture picture = PalettePng(kWidth, kHeight, bitDepth, palette.size());
  picture.palette = palette;
  // The indices are OR-ed in below, so the samples must start at zero.
  std::fill(picture.samples.begin(), picture.samples.end(), 0);
  const size_t rowBytes = (size_t{kWidth} * bitDepth + 7) / 8;
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      // The radius runs through the palette up to one and a half times. With 4 colours, 0.5 gives
      // index 3, and 0.75 gives 4, which wraps to 0.
      const auto index =
          static_cast<unsigned>(Radius(x, y) * 1.5 * palette.size()) % palette.size();
      const size_t bit = size_t{x} * bitDepth;
      // PNG packs the leftmost pixel into the high bits. At 2 bits, pixel 5 starts at bit 10, so
      // it goes into byte 1, shifted left by 4.
      picture.samples[rowBytes * y + bit / 8] |=
          static_cast<uint8_t>(index << (8 - bitDepth - bit % 8));
    }
  return picture;
}

// The channels are sines a third of a turn apart, scaled to 0 to 255; the first colour is (127,
// 237, 17). Dividing by the count keeps the last colour from repeating the first.
std::vector<Color> Spectrum(size_t count) {
  std::vector<Color> colours;
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / count * 6.283185307179586;
    auto channel = [&](double phase) {
      return static_cast<uint8_t>(127.5 + 127.5 * std::sin(t + phase));
    };
    colours.emplace_back(channel(0), channel(2.094), channel(4.189));
  }
  return colours;
}

PngPicture Gradient(int colorType, uint32_t width = kWidth, uint32_t height = kHeight) {
  PngPicture picture = ColourPng(width, height, colorType, 8);
  // Callers pass grey, RGB or RGB with alpha; whatever is not one of the first two is laid out as
  // 4 bytes a pixel.
  const size_t channels = colorType == PNG_COLOR_TYPE_GRAY  ? 1
                          : colorType == PNG_COLOR_TYPE_RGB ? 3
                                                            : 4;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = picture.samples.data() + (size_t{y} * width + x) * channels;
      const auto fade = static_cast<uint8_t>(255 * (1 - Radius(x, y, width, height)));
      if (channels == 1) {
        p[0] = static_cast<uint8_t>(255 * x / (width - 1));
        continue;
      }
      // Dividing by the width less 1 lets the last column reach the full 255. Width and height
      // must therefore be at least 2.
      p[0] = static_cast<uint8_t>(255 * x / (width - 1));
      p[1] = static_cast<uint8_t>(255 * y / (height - 1));
      p[2] = fade;
      if (channels == 4) p[3] = fade;
    }
  return picture;
}

// The samples must be 8-bit RGB without alpha: they are then already in the order of a PPM raster
// with maxval 255 and are copied as they are.
std::vector<uint8_t> PpmOf(const PngPicture& rgb) {
  std::vector<uint8_t> bytes = BytesOf("P6\n# rasterexport sample\n" + std::to_string(rgb.width) +
                                       " " + std::to_string(rgb.height) + "\n255\n");
  bytes.insert(bytes.end(), rgb.samples.begin(), rgb.samples.end());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rastersamples FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  // Kept in a variable because both rgb.png and photo.jpg are made from it.
  const PngPicture rgb = Gradient(PNG_COLOR_TYPE_RGB);
  // Every sample is encoded here, before the first file is written.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } samples[] = {
      {"palette-1bit.png", EncodePng(Rings(1, {Color(20, 40, 120), Color(250, 220, 90)}))},
      {"palette-2bit.png", EncodePng(Rings(2, Spectrum(4)))},
      {"palette-4bit.png", EncodePng(Rings(4, Spectrum(16)))},
      {"palette-8bit.png", EncodePng(Rings(8, Spectrum(200)))},
      {"grey.png", EncodePng(Gradient(PNG_COLOR_TYPE_GRAY))},
      {"rgb.png", EncodePng(rgb)},
      {"rgba.png", EncodePng(Gradient(PNG_COLOR_TYPE_RGB_ALPHA))},
      {"photo.jpg", EncodeJpeg(kWidth, kHeight, 3, rgb.samples, 90)},
      {"gradient.ppm", PpmOf(Gradient(PNG_COLOR_TYPE_RGB, 48, 32))},
  };
  for (const auto& sample : samples) {
    // A file of the same name is replaced. The folder must already exist, since opening a file for
    // writing does not create it.
    WriteFile(folder + "/" + sample.name, sample.bytes);
    std::printf("%s/%s\n", folder.c_str(), sample.name);
  }
  return 0;
}
