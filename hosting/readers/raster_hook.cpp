// Raster files, whose reader the program supplies at run time: the source's bytes handed on as a
// stream source.
#include "readers/raster_hook.h"
#include "readers/reader_support.h"

namespace {

class PictureSourceBytes final : public StreamSource {
 public:
  explicit PictureSourceBytes(PictureSource& source) : source_(source) {}
  SourceRead Read(uint8_t* data, size_t size) noexcept override {
    const size_t got = source_.ReadSome(data, size);
    return {got, got == 0 ? source_.ReadError() : 0};
  }
  bool EndIsKnown() const noexcept override { return source_.EndIsKnown(); }

 private:
  PictureSource& source_;
};

}  // namespace

Graphic ReadRasterThroughHook(PictureSource& source, const ReadOptions& options) {
  if (!options.readRaster)
    throw PictureError("raster files are read by the import module, which is not loaded here");
  PictureSourceBytes bytes(source);
  return options.readRaster(bytes, options);
}
