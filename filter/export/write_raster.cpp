#include <limits>

#include "export/raster_writer.h"

namespace {

// Whether the image data of `bitmap`, at the depth it is written with, fits the header's 32-bit
// length field. Asked before any conversion, which would take memory and time for a picture that
// is then refused all the same.
bool FitsTheLengthField(const Bitmap& bitmap) {
  const uint16_t depth = RasterWriter::DepthForBitCount(bitmap.GetBitCount());
  return raster_format::ImageDataLength(depth, bitmap.GetWidth(), bitmap.GetHeight()) <=
         std::numeric_limits<uint32_t>::max();
}

}  // namespace

bool RasterWriter::WriteRaster(const Graphic& graphic, OzStream& target,
                               FilterConfigItem* configItem) noexcept {
  Bitmap bitmap;
  stream = &target;

  if (configItem != nullptr) indicator = configItem->GetStatusIndicator();
  if (indicator.is()) {
    rtl_uString* text = nullptr;
    rtl_uString_new(&text);
    indicator->start(text, 100);
    rtl_uString_release(text);
  }

  const BitmapEx bitmapEx =
      graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false));
  bitmap = bitmapEx.GetBitmap(nullptr);
  if (!FitsTheLengthField(bitmap)) {
    status = false;
  } else {
    if (bitmap.GetBitCount() == 4) bitmap.Convert(BmpConversion::N8BitColors);
    depth = DepthForBitCount(bitmap.GetBitCount());
    access = bitmap.AcquireReadAccess();
  }

  if (access == nullptr) {
    status = false;
  } else {
    savedByteOrder = stream->GetNumberFormatInt();
    stream->SetNumberFormatInt(kNumberFormatIntBigEndian);
    if (WriteHeader()) {
      if (depth <= 8) WriteColorMap();
      WriteRows();
    }
    bitmap.ReleaseAccess(access);
    access = nullptr;
    stream->SetNumberFormatInt(savedByteOrder);
    // Bytes the stream could not hand on are a file that was not written.
    if (!stream->Flush()) status = false;
  }

  if (indicator.is()) indicator->end();
  return status;
}
