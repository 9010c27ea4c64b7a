/*
 * Turns a PNG, JPEG or PNM stream into a Graphic by looking at its first bytes and passing the
 * source to the matching reader. Memory input is wrapped in a stdio stream and takes the same
 * path. Failures found here are thrown as PictureError. The other functions are helpers for size
 * limits, optional callbacks, error text and a grey palette.
 */
#include "host/readers/picture_reader.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "host/readers/reader_internal.h"

// Each test checks the length before it indexes, so short input is fine. "P6" gives Pnm, while
// "P7" or a lone "P" gives Unknown.
PictureFormat DetectPictureFormat(std::span<const uint8_t> firstBytes) {
  static constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (firstBytes.size() >= 8 && std::memcmp(firstBytes.data(), kPngSignature, 8) == 0)
    return PictureFormat::Png;
  if (firstBytes.size() >= 3 && firstBytes[0] == 0xFF && firstBytes[1] == 0xD8 &&
      firstBytes[2] == 0xFF)
    return PictureFormat::Jpeg;
  if (firstBytes.size() >= 2 && firstBytes[0] == 'P' && firstBytes[1] >= '1' &&
      firstBytes[1] <= '6')
    return PictureFormat::Pnm;
  return PictureFormat::Unknown;
}

// The limit itself is allowed: with maxPixels at 1000000, 1000 x 1000 passes and 1000 x 1001
// throws.
void CheckPictureSize(uint64_t width, uint64_t height, const ReadOptions& options) {
  if (width == 0 || height == 0) throw PictureError("picture has no pixels");
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (width > Bitmap::kMaxDimension || height > Bitmap::kMaxDimension)
    throw PictureError(size + " pixels is larger than a bitmap can be");
  // Both factors are below 2^31, so the product fits in 64 bits.
  if (width * height > options.maxPixels)
    throw PictureError(size + " pixels is above the limit of " + std::to_string(options.maxPixels) +
                       " pixels");
}

void ReserveMemory(const ReadOptions& options, uint64_t bytes) {
  if (options.reserveMemory) options.reserveMemory(bytes);
}

void ReportRowsRead(const ReadOptions& options, uint64_t done, uint64_t total) {
  if (options.rowsRead) options.rowsRead(done, total);
}

// A read error takes precedence over truncation, since a failed read also ends the data early.
std::string ShortReadMessage(const PictureSource& source, const char* format) {
  if (source.ReadError() != 0)
    return std::string("read error: ") + std::strerror(source.ReadError());
  return std::string("truncated ") + format + " picture";
}

// Entry i is the grey of level i, so 8-bit grey samples can serve directly as palette indices.
BitmapPalette GreyPalette() {
  BitmapPalette palette;
  palette.reserve(256);
  for (unsigned i = 0; i < 256; ++i) {
    const auto level = static_cast<uint8_t>(i);
    palette.emplace_back(level, level, level);
  }
  return palette;
}

Graphic ReadPicture(std::FILE* file, const ReadOptions& options) {
  PictureSource source(file);
  std::array<uint8_t, 8> first{};
  const size_t got = source.Peek(first.data(), first.size());
  // Tested before the empty check, or a failed first read would be reported as an empty file.
  if (source.ReadError() != 0)
    throw PictureError(std::string("read error: ") + std::strerror(source.ReadError()));
  if (got == 0) throw PictureError("empty file");
  switch (DetectPictureFormat(std::span(first.data(), got))) {
    case PictureFormat::Png:
      return ReadPng(source, options);
    case PictureFormat::Jpeg:
      return ReadJpeg(source, options);
    case PictureFormat::Pnm:
      return ReadPnm(source, options);
    case PictureFormat::Unknown:
      break;
  }
  throw PictureError("not a PNG, JPEG or PNM picture");
}

Graphic ReadPictureFromMemory(std::span<const uint8_t> bytes, const ReadOptions& options) {
  if (bytes.empty()) throw PictureError("empty file");
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  // The stream only reads, so handing fmemopen a non-const pointer is safe.
  std::unique_ptr<std::FILE, Closer> file(
      fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb"));
  if (!file) throw PictureError(std::string("cannot read from memory: ") + std::strerror(errno));
  return ReadPicture(file.get(), options);
}
