// A small host: makes a picture, loads the export filter module, has it write the picture as a
// raster file into memory through the core's finisher, which sets the header's length field as
// readers of the format take it, and checks the file against the picture. With an argument, it
// also writes the file there.
//
//   export_picture            exit 0 when the module wrote the picture right
//   export_picture OUT.ras    the same, and OUT.ras to look at (rasttopnm OUT.ras | ...)
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "filter/raster_filter.h"
#include "filter/raster_format.h"
#include "host/filter_config.h"
#include "host/imaging.h"
#include "host/status_indicator.h"
#include "host/stream.h"
#include "rasterfilter/finish.h"

#ifndef RASTERFILTER_MODULE
#error \
    "RASTERFILTER_MODULE must name the module file, for example lib/rasterfilter/librasterfilter.so"
#endif

namespace {

constexpr uint32_t kWidth = 40;
constexpr uint32_t kHeight = 30;

// A colour of each pixel: a flat top half, which encodes to runs, over a gradient.
BitmapColor ColourAt(uint32_t y, uint32_t x) {
  if (y < kHeight / 2) return BitmapColor(200, 80, 20);
  return BitmapColor(static_cast<uint8_t>(6 * x), static_cast<uint8_t>(8 * y), 128);
}

// Follows what the module reports while it writes: a range, values rising within it, an end.
class CountingIndicator final : public StatusIndicatorBase {
 public:
  void start(rtl_uString*, int32_t range) noexcept override { range_ = range; }
  void end() noexcept override { ended_ = true; }
  void setValue(int32_t value) noexcept override {
    if (value < last_ || value >= range_) backwards_ = true;
    last_ = value;
    ++values_;
  }

  int32_t range_ = 0;
  int32_t last_ = 0;
  int values_ = 0;
  bool backwards_ = false;
  bool ended_ = false;
};

int Fail(const char* what) {
  std::fprintf(stderr, "export_picture: %s\n", what);
  return 1;
}

// The rows of a run-length encoded image, decoded.
std::vector<uint8_t> DecodeRuns(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < size;) {
    if (data[i] != raster_format::kRunMarker) {
      bytes.push_back(data[i++]);
    } else if (i + 1 < size && data[i + 1] == raster_format::kEscapedMarker) {
      bytes.push_back(raster_format::kRunMarker);
      i += 2;
    } else if (i + 2 < size) {
      bytes.insert(bytes.end(), size_t{data[i + 1]} + 1, data[i + 2]);
      i += 3;
    } else {
      break;  // cut short: the comparison below fails
    }
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  Bitmap bitmap(kWidth, kHeight, 24);
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) bitmap.SetPixel(y, x, ColourAt(y, x));
  const Graphic graphic(bitmap);

  void* module = dlopen(RASTERFILTER_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return Fail(dlerror());
  const auto graphicExport =
      reinterpret_cast<GraphicExportFunction>(dlsym(module, kGraphicExportSymbol));
  const auto versionInfo =
      reinterpret_cast<GetVersionInfoFunction>(dlsym(module, kGetVersionInfoSymbol));
  if (graphicExport == nullptr || versionInfo == nullptr) return Fail("not a filter module");
  std::printf("module %s, release %s\n", RASTERFILTER_MODULE, versionInfo()->releaseNumber);

  MemoryBackend memory;
  CountingIndicator* indicator = new CountingIndicator;  // the references own it
  const Reference<XStatusIndicator> held(indicator);
  FilterConfigItem config(held);
  raster_core::RasterFinisher finisher(memory);
  bool written = false;
  {
    OzStream stream(finisher);
    written = graphicExport(stream, graphic, &config) && stream.Flush();
  }
  if (!written) return Fail("the module refused the picture");
  ras_error error;
  if (finisher.Finish(&error) != RAS_OK) return Fail(error.message);

  const std::vector<uint8_t>& file = memory.Bytes();
  if (file.size() < raster_format::kHeaderSize) return Fail("the file is shorter than a header");
  const raster_format::Header header = raster_format::LoadHeader(file.data());
  if (header.magic != raster_format::kMagic || header.width != kWidth || header.height != kHeight ||
      header.depth != 24 ||
      header.type != static_cast<uint32_t>(raster_format::Type::ByteEncoded) ||
      header.mapLength != 0)
    return Fail("the header does not describe the picture");
  if (header.length != file.size() - raster_format::kHeaderSize)
    return Fail("the length field does not hold the size of the image data stored");

  // Rows of blue, green, red, each padded to an even length.
  const uint64_t rowLength = raster_format::RowLength(24, kWidth);
  const std::vector<uint8_t> rows = DecodeRuns(file.data() + raster_format::kHeaderSize,
                                               file.size() - raster_format::kHeaderSize);
  if (rows.size() != rowLength * kHeight) return Fail("the image data has the wrong size");
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint8_t* pixel = &rows[y * rowLength + 3 * x];
      const BitmapColor expected = ColourAt(y, x);
      if (pixel[0] != expected.GetBlue() || pixel[1] != expected.GetGreen() ||
          pixel[2] != expected.GetRed())
        return Fail("a pixel differs from the picture");
    }
  if (indicator->values_ == 0 || indicator->backwards_ || !indicator->ended_)
    return Fail("the progress was not reported from start to end");

  if (argc > 1) {
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    if (!out.flush()) return Fail("cannot write the output file");
  }
  std::printf("wrote %ux%u pixels, depth 24, in %zu bytes (%zu of pixels): every pixel matches\n",
              kWidth, kHeight, file.size(), static_cast<size_t>(rowLength * kHeight));
  dlclose(module);
  return 0;
}
