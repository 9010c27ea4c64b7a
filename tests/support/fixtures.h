// Pictures, indicators and export helpers shared by the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "filter/run_length_encoder.h"
#include "host/imaging.h"
#include "host/input_stream.h"
#include "host/progress.h"
#include "host/stream.h"
#include "tests/support/pixel_rows.h"

// Records what the filter reports, one text per call: "start 100", "value 7", "end".
class RecordingIndicator final : public StatusIndicatorBase {
 public:
  void start(rtl_uString* text, int32_t range) noexcept override;
  void end() noexcept override { events.push_back("end"); }
  void setValue(int32_t value) noexcept override { values.push_back(value); }

  std::vector<std::string> events;  // start and end, in order
  std::vector<int32_t> values;
  bool startTextWasEmpty = true;
};

// Counts itself in `alive` while it exists, so that tests see when the last reference is dropped.
class LifetimeIndicator final : public StatusIndicatorBase {
 public:
  explicit LifetimeIndicator(int& alive) : alive_(alive) { ++alive_; }
  ~LifetimeIndicator() override { --alive_; }
  void start(rtl_uString*, int32_t) noexcept override {}
  void end() noexcept override {}
  void setValue(int32_t) noexcept override {}

 private:
  int& alive_;
};

// A 6x5 picture in two colours with no symmetry: any flip, row reordering or channel swap shows.
// Colour 0 is (10, 20, 30), colour 1 is (200, 150, 100).
std::vector<std::vector<int>> AsymmetricPattern();
Bitmap AsymmetricPicture(uint16_t bitCount);

// A palette bitmap of the given bit count and pixels `index(y, x)`; palette entries i have the
// colour (i, 255 - i, 3i mod 256).
template <class IndexOf>
Bitmap PaletteBitmap(uint32_t width, uint32_t height, uint16_t bitCount, size_t paletteSize,
                     IndexOf index) {
  BitmapPalette palette;
  for (size_t i = 0; i < paletteSize; ++i)
    palette.emplace_back(static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                         static_cast<uint8_t>(3 * i));
  Bitmap bitmap(width, height, bitCount, palette);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      bitmap.SetPixel(y, x, BitmapColor(static_cast<uint8_t>(index(y, x))));
  return bitmap;
}

// A true-colour bitmap whose pixel (x, y) is colour(y, x).
template <class ColourOf>
Bitmap ColourBitmap(uint32_t width, uint32_t height, uint16_t bitCount, ColourOf colour) {
  Bitmap bitmap(width, height, bitCount);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) bitmap.SetPixel(y, x, colour(y, x));
  return bitmap;
}

// A source that hands out at most `step` bytes per read, so that items and rows fall across an
// input stream's windows everywhere.
class TrickleSource final : public StreamSource {
 public:
  TrickleSource(std::span<const uint8_t> bytes, size_t step) noexcept
      : bytes_(bytes), step_(step) {}
  SourceRead Read(uint8_t* data, size_t size) noexcept override;

 private:
  std::span<const uint8_t> bytes_;
  size_t step_;
  size_t next_ = 0;
};

struct ExportResult {
  bool answer = false;
  std::vector<uint8_t> bytes;
  uint16_t byteOrderAfter = 0;
};

// Exports through the filter's writer to a memory stream set to `byteOrder` beforehand.
ExportResult ExportPicture(const Graphic& graphic, FilterConfigItem* configItem = nullptr,
                           uint16_t byteOrder = kNumberFormatIntLittleEndian);
// The same with the writer's encoder on `path`, which this processor must have.
ExportResult ExportPictureOnPath(EncoderPath path, const Graphic& graphic,
                                 FilterConfigItem* configItem = nullptr);

// Image bytes through the writer's one-byte encoder step, then the end of the data.
std::vector<uint8_t> EncodedOneByOne(const std::vector<uint8_t>& bytes);

// A copy of a file as written by the filter with the length field set to the encoded size, which
// is what independent readers expect there.
std::vector<uint8_t> WithEncodedLength(std::vector<uint8_t> file);

// Pixels as an independent decoder (netpbm's rasttopnm) gives them: rows of RGB, or nullopt with
// the reason in `error`. `available` is false when the decoder is not installed.
struct ForeignDecode {
  bool available = true;
  std::optional<RgbaRows> rows;
  std::string error;
};
ForeignDecode DecodeWithRasttopnm(const std::vector<uint8_t>& file);

std::string TempPath(const std::string& stem);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);
