// WebP through libwebp's incremental decoder: the file is fed in pieces as it is read, and the
// decoder writes its rows straight into the bitmap (blue, green, red and, with alpha, the opacity
// that then moves to the mask). libwebp returns status codes and keeps its state in the decoder,
// so reads on several threads are independent. Animations are refused: they need the demuxer.
#include <webp/decode.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/readers/reader_internal.h"

namespace {

// Enough of the file's start for the decoder to tell its size, alpha and kind.
constexpr size_t kHeaderBytes = 4096;
constexpr size_t kChunkBytes = 64 * 1024;

const char* StatusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    default:
      return "decoding error";
  }
}

struct DecoderDeleter {
  void operator()(WebPIDecoder* decoder) const { WebPIDelete(decoder); }
};

uint32_t Little32(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// The bytes the decoder holds besides the bitmap, as far as its design tells: lossless pictures
// are decoded whole into 32-bit pixels before they are handed out; lossy ones keep a band of
// rows, and their alpha plane whole. The reader also holds the input that it gave the decoder.
uint64_t DecoderBytes(const WebPBitstreamFeatures& features, uint64_t fileBytes) {
  const uint64_t width = static_cast<uint64_t>(features.width);
  const uint64_t height = static_cast<uint64_t>(features.height);
  const bool lossy = features.format == 1;
  const uint64_t pixels =
      lossy ? width * 64 + (features.has_alpha ? width * height : 0) : 4 * width * (height + 16);
  return pixels + fileBytes + kChunkBytes;
}

[[noreturn]] void Corrupt(VP8StatusCode status) {
  throw PictureError(std::string("corrupt WebP picture: ") + StatusText(status));
}

}  // namespace

Graphic ReadWebp(PictureSource& source, const ReadOptions& options) {
  std::vector<uint8_t> header(kHeaderBytes);
  const size_t got = source.Peek(header.data(), header.size());
  WebPBitstreamFeatures features{};
  const VP8StatusCode status = WebPGetFeatures(header.data(), got, &features);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) throw PictureError(ShortReadMessage(source, "WebP"));
  if (status != VP8_STATUS_OK) Corrupt(status);
  if (features.has_animation) throw PictureError("animated WebP pictures are not supported");
  const auto width = static_cast<uint32_t>(features.width);
  const auto height = static_cast<uint32_t>(features.height);
  CheckPictureSize(width, height, options);

  const bool withAlpha = features.has_alpha != 0;
  const uint16_t bitCount = withAlpha ? 32 : 24;
  // As the file says, but no more than twice its pixels at 32 bits: no encoder writes more, and a
  // hostile size must not ask for gigabytes.
  const uint64_t fileBytes = std::min<uint64_t>(uint64_t{Little32(header.data() + 4)} + 8,
                                                8 * uint64_t{width} * height + kChunkBytes);
  const uint64_t maskBytes = withAlpha ? uint64_t{width} * height : 0;
  ReserveMemory(options, Bitmap::SizeBytesFor(width, height, bitCount) + maskBytes +
                             DecoderBytes(features, fileBytes));
  Bitmap bitmap(width, height, bitCount);

  WebPDecBuffer output;
  if (!WebPInitDecBuffer(&output)) throw PictureError("libwebp of another version");
  output.colorspace = withAlpha ? MODE_BGRA : MODE_BGR;
  output.is_external_memory = 1;
  output.width = features.width;
  output.height = features.height;
  output.u.RGBA.rgba = bitmap.GetScanlineForWrite(0);
  output.u.RGBA.stride = static_cast<int>(bitmap.GetScanlineSize());
  output.u.RGBA.size = bitmap.GetSizeBytes();
  // The decoder reads the file where it is gathered here. Handed it a piece at a time, it would
  // copy all it had into a new block a little larger for each piece: freed blocks go back to the
  // system, and their successors' new pages took longer than the decoding.
  PixelVector<uint8_t> input;
  input.reserve(fileBytes + kChunkBytes);
  std::unique_ptr<WebPIDecoder, DecoderDeleter> decoder(WebPINewDecoder(&output));
  if (!decoder) throw PictureError("out of memory for the WebP reader");

  for (;;) {
    const size_t had = input.size();
    input.resize(had + kChunkBytes);
    const size_t read = source.Read(input.data() + had, kChunkBytes);
    input.resize(had + read);
    if (read == 0) throw PictureError(ShortReadMessage(source, "WebP"));
    const VP8StatusCode step = WebPIUpdate(decoder.get(), input.data(), input.size());
    int lastRow = 0;
    if (WebPIDecGetRGB(decoder.get(), &lastRow, nullptr, nullptr, nullptr) != nullptr)
      ReportRowsRead(options, static_cast<uint64_t>(lastRow), height);
    if (step == VP8_STATUS_OK) break;
    if (step != VP8_STATUS_SUSPENDED) Corrupt(step);
  }
  decoder.reset();
  if (!withAlpha) return Graphic(std::move(bitmap));
  Bitmap alpha = SplitAlpha(bitmap);
  return WithAlpha(std::move(bitmap), std::move(alpha));
}
