/*
 * Makes pictures in memory for tests: sample data from fixed formulas or seeded noise, its
 * encoding as PNG, JPEG or PPM bytes, and the colours a right decoder should show for it. A
 * PngPicture is the common source for PNG: the generators fill its packed samples, EncodePng hands
 * them to libpng unchanged, and ColoursOf reads the same samples back without decoding the file.
 * Both sides therefore depend on one row layout, which RowBytes, SampleAt and PutSample define
 * together. For JPEG and PPM the samples are plain interleaved bytes, which RowsOfRgb turns into
 * rows when they are RGB.
 */
#include "tests/cli/picture_files.h"

#include <png.h>
// clang-format off: jpeglib.h needs size_t and FILE declared first
#include <jpeglib.h>
#include <cstdio>
// clang-format on

#include <cstdlib>
#include <random>

namespace {

// The I/O pointer is the vector EncodePng registers, so that vector must outlive the writing.
// libpng delivers the file in pieces, and each is appended.
void PngWriteToVector(png_structp png, png_bytep data, size_t size) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  bytes->insert(bytes->end(), data, data + size);
}

// A vector needs no flushing, but with a null function libpng would fall back on its own, which
// takes the I/O pointer for a FILE*.
void PngFlush(png_structp) {}

// The pictures are made by the tests themselves: a failure here is a fault of the test.
[[noreturn]] void PngFail(png_structp, png_const_charp message) {
  std::fprintf(stderr, "libpng: %s\n", message);
  // libpng does not allow its error function to return; ending the process here is why EncodePng
  // needs no setjmp.
  std::abort();
}

int ChannelsOf(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 1;
  }
}

// Rounds the bits up to whole bytes, since each PNG row starts on a byte: 5 palette pixels of
// depth 2 are 10 bits, so 2 bytes.
size_t RowBytes(const PngPicture& picture) {
  return (size_t{picture.width} * ChannelsOf(picture.colorType) * picture.bitDepth + 7) / 8;
}

// Sample `i` of a row, as an integer of the picture's depth.
unsigned SampleAt(const PngPicture& picture, const uint8_t* row, size_t i) {
  const int depth = picture.bitDepth;
  if (depth == 16) return (unsigned{row[2 * i]} << 8) | row[2 * i + 1];
  if (depth == 8) return row[i];
  const size_t bit = i * depth;
  // The leftmost sample sits in the highest bits. Depths 1, 2 and 4 divide 8, so no sample crosses
  // a byte: at depth 2, sample 1 starts at bit 2 and is shifted right by 4, then masked with 3.
  return (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
}

void PutSample(PngPicture& picture, uint8_t* row, size_t i, unsigned value) {
  const int depth = picture.bitDepth;
  if (depth == 16) {
    row[2 * i] = static_cast<uint8_t>(value >> 8);
    row[2 * i + 1] = static_cast<uint8_t>(value);
  } else if (depth == 8) {
    row[i] = static_cast<uint8_t>(value);
  } else {
    const size_t bit = i * depth;
    // The bits are only ORed in: the row must start zeroed, each sample be put once, and the value
    // be below 2^depth, or it spills into its neighbours.
    row[bit / 8] |= static_cast<uint8_t>(value << (8 - depth - bit % 8));
  }
}

uint8_t ToByte(unsigned sample, int depth) {
  const unsigned most = (1u << depth) - 1;
  // Adding half the divisor rounds to nearest: at depth 16, 128 gives 0 and 129 gives 1. The
  // largest product, 65535 * 255, still fits 32 bits.
  return static_cast<uint8_t>((sample * 255u + most / 2) / most);
}

PngPicture Shape(uint32_t width, uint32_t height, int colorType, int bitDepth) {
  PngPicture picture;
  picture.width = width;
  picture.height = height;
  picture.colorType = colorType;
  picture.bitDepth = bitDepth;
  return picture;
}

}  // namespace

std::vector<uint8_t> EncodePng(const PngPicture& picture) {
  std::vector<uint8_t> bytes;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngFail, nullptr);
  png_infop info = png_create_info_struct(png);
  {
    png_set_write_fn(png, &bytes, PngWriteToVector, PngFlush);
    png_set_IHDR(png, info, picture.width, picture.height, picture.bitDepth, picture.colorType,
                 picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette;
    for (const Color& c : picture.palette)
      palette.push_back({c.GetRed(), c.GetGreen(), c.GetBlue()});
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!picture.transparency.empty())
      png_set_tRNS(png, info, picture.transparency.data(),
                   static_cast<int>(picture.transparency.size()), nullptr);
    png_write_info(png, info);
    std::vector<png_bytep> rows(picture.height);
    const size_t rowBytes = RowBytes(picture);
    for (uint32_t y = 0; y < picture.height; ++y)
      rows[y] = const_cast<png_bytep>(picture.samples.data() + rowBytes * y);
    // Takes all rows at once because an interlaced picture is written in several passes over them;
    // libpng runs the passes itself.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return bytes;
}

// `entries` must be at least 1, as it is a divisor, and at most 2^bitDepth, so that the indices
// fit their samples.
PngPicture PalettePng(uint32_t width, uint32_t height, int bitDepth, size_t entries) {
  PngPicture picture = Shape(width, height, PNG_COLOR_TYPE_PALETTE, bitDepth);
  // The casts keep the values modulo 256: entry 60 is (183, 211, 16). As 37 is odd, red alone
  // differs between any two of up to 256 entries.
  for (size_t i = 0; i < entries; ++i)
    picture.palette.emplace_back(static_cast<uint8_t>(37 * i + 11),
                                 static_cast<uint8_t>(255 - 5 * i), static_cast<uint8_t>(i * i));
  picture.samples.assign(RowBytes(picture) * height, 0);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      PutSample(picture, picture.samples.data() + RowBytes(picture) * y, x,
                static_cast<unsigned>((x + 3 * y) % entries));
  return picture;
}

PngPicture GreyPng(uint32_t width, uint32_t height, int bitDepth) {
  PngPicture picture = Shape(width, height, PNG_COLOR_TYPE_GRAY, bitDepth);
  picture.samples.assign(RowBytes(picture) * height, 0);
  const unsigned most = (1u << bitDepth) - 1;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      PutSample(picture, picture.samples.data() + RowBytes(picture) * y, x,
                (x * 2654435761u + y * 40503u) % (most + 1));
  return picture;
}

PngPicture ColourPng(uint32_t width, uint32_t height, int colorType, int bitDepth) {
  PngPicture picture = Shape(width, height, colorType, bitDepth);
  picture.samples.assign(RowBytes(picture) * height, 0);
  const int channels = ChannelsOf(colorType);
  const unsigned most = (1u << bitDepth) - 1;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        PutSample(picture, picture.samples.data() + RowBytes(picture) * y, size_t{x} * channels + c,
                  (x * 977u + y * 7919u + c * 104729u) % (most + 1));
  return picture;
}

RgbaRows ColoursOf(const PngPicture& picture) {
  RgbaRows rows(picture.height, std::vector<Rgba>(picture.width));
  const int channels = ChannelsOf(picture.colorType);
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.samples.data() + RowBytes(picture) * y;
    for (uint32_t x = 0; x < picture.width; ++x) {
      auto sample = [&](int c) { return SampleAt(picture, row, size_t{x} * channels + c); };
      if (picture.colorType == PNG_COLOR_TYPE_PALETTE) {
        // An index beyond the palette throws instead of reading past its end.
        rows[y][x] = picture.palette.at(sample(0));
      } else if (channels <= 2) {
        const uint8_t level = ToByte(sample(0), picture.bitDepth);
        rows[y][x] = Color(level, level, level);
      } else {
        rows[y][x] = Color(ToByte(sample(0), picture.bitDepth), ToByte(sample(1), picture.bitDepth),
                           ToByte(sample(2), picture.bitDepth));
      }
    }
  }
  return rows;
}

std::vector<uint8_t> EncodeJpeg(uint32_t width, uint32_t height, int components,
                                const std::vector<uint8_t>& samples, int quality,
                                bool progressive) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  // libjpeg's error_exit must not return either; this replaces the default, which exits the
  // process.
  errors.error_exit = [](j_common_ptr common) {
    char text[JMSG_LENGTH_MAX];
    common->err->format_message(common, text);
    std::fprintf(stderr, "libjpeg: %s\n", text);
    std::abort();
  };
  jpeg_create_compress(&info);
  // Starting from null and 0 makes libjpeg allocate the buffer and grow it as needed.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  // The defaults depend on the input colour space, so it is set first; they also reset quality and
  // scan layout, so those calls follow.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  const size_t stride = size_t{width} * components;
  while (info.next_scanline < height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + stride * info.next_scanline);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // Pointer and size are final only after jpeg_finish_compress. Destroying the compressor leaves
  // the buffer to the caller, hence the free below.
  std::vector<uint8_t> bytes(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return bytes;
}

std::vector<uint8_t> SmoothRgb(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t{3} * width * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Multiplying before dividing keeps the ramp fine: width 4 gives 40, 80, 120, 160. Red stays
      // within 40 to 199, green 51 to 200 and blue 60 to 139, so no cast wraps.
      rgb.push_back(static_cast<uint8_t>(40 + 160 * x / width));
      rgb.push_back(static_cast<uint8_t>(200 - 150 * y / height));
      rgb.push_back(static_cast<uint8_t>(60 + 80 * (x + y) / (width + height)));
    }
  return rgb;
}

RgbaRows RowsOfRgb(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb) {
  RgbaRows rows(height, std::vector<Rgba>(width));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = rgb.data() + 3 * (size_t{y} * width + x);
      rows[y][x] = Color(p[0], p[1], p[2]);
    }
  return rows;
}

std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed) {
  // The standard fixes this generator's output, so a seed gives the same bytes with any library; a
  // distribution would not promise that.
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

std::vector<uint8_t> BytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

std::vector<uint8_t> NoisePpm(uint32_t width, uint32_t height, uint32_t seed) {
  // Exactly one whitespace character may follow the 255, as the next byte is already the first
  // sample.
  std::vector<uint8_t> bytes =
      BytesOf("P6 " + std::to_string(width) + " " + std::to_string(height) + " 255\n");
  const std::vector<uint8_t> noise = NoiseBytes(size_t{3} * width * height, seed);
  bytes.insert(bytes.end(), noise.begin(), noise.end());
  return bytes;
}
