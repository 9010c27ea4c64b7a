/*
 * Exports a graphic as a raster file: it is turned into a bitmap, its bit count picks the depth,
 * and header, colour map and rows follow in that order. The steps share the stream, read access
 * and status through members.
 */
#include "filter/raster_writer.h"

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
  // Four-bit bitmaps are widened first, because the depth is taken from the bit count after this
  // step.
  if (bitmap.GetBitCount() == 4) bitmap.Convert(BmpConversion::N8BitColors);
  depth = DepthForBitCount(bitmap.GetBitCount());

  access = bitmap.AcquireReadAccess();
  if (access == nullptr) {
    status = false;
  } else {
    // The caller's byte order is put back after writing, even when the header fails.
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
