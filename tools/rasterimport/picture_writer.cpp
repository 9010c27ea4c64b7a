// What the writers of both formats share: the memory a writer holds, the writer of the format asked
// for, and the writing of a picture made whole through it.
#include <cstring>
#include <memory>
#include <string>

#include "rasterimport/picture_writer.h"

uint64_t WriterMemory(const PictureShape& shape, OutputFormat format) {
  const uint64_t rowBytes = Bitmap::ScanlineSizeOf(shape.width, shape.bitCount);
  // PNG: the writer's row, and libpng's row and the one before it for the Up filter. PNM: the
  // writer's row and at most three bytes of samples a pixel made apart from the sink.
  return format == OutputFormat::Png ? 3 * (rowBytes + 1) : rowBytes + 3 * uint64_t{shape.width};
}

std::unique_ptr<RowWriter> StartPicture(const PictureShape& shape, const PictureOutput& output,
                                        FileSink& sink, const std::string& name) {
  return output.format == OutputFormat::Png ? StartPng(shape, output, sink, name)
                                            : StartPnm(shape, output, sink, name);
}

PictureShape ShapeOf(const OutputPicture& picture) {
  const Bitmap& bitmap = picture.bitmap;
  return {bitmap.GetWidth(), bitmap.GetHeight(),
          picture.alpha.IsEmpty() ? bitmap.GetBitCount() : uint16_t{32}, bitmap.GetPalette()};
}

std::string WritePicture(const OutputPicture& picture, const PictureOutput& output, FileSink& sink,
                         const std::string& name) {
  const Bitmap& bitmap = picture.bitmap;
  const bool withAlpha = !picture.alpha.IsEmpty();
  const std::unique_ptr<RowWriter> writer = StartPicture(ShapeOf(picture), output, sink, name);
  for (uint32_t y = 0; y < bitmap.GetHeight(); ++y) {
    if (!withAlpha) {
      writer->PutRow(bitmap.GetScanline(y));
      continue;
    }
    // Blue, green, red and the mask's opacity, four bytes a pixel.
    uint8_t* row = writer->RowBuffer();
    const uint8_t* colour = bitmap.GetScanline(y);
    const uint8_t* opacity = picture.alpha.GetScanline(y);
    for (uint32_t x = 0; x < bitmap.GetWidth(); ++x) {
      std::memcpy(row + 4 * size_t{x}, colour + 3 * size_t{x}, 3);
      row[4 * size_t{x} + 3] = opacity[x];
    }
    writer->PutRow(row);
  }
  writer->Finish();
  return writer->Kind();
}
