// WebP through libwebp. The file's chunks are walked here: those of the picture (VP8X, ALPH, and
// the VP8 or VP8L image data) go into one buffer, whose size the chunk headers tell before it is
// taken, and the others (colour profile, metadata, unknown ones) are passed over unread. The
// decoder is handed the buffer as it fills, without a copy of its own (WebPIUpdate), and writes
// its rows straight into the bitmap (blue, green, red and, with alpha, the opacity that then
// moves to the mask). Reading stops at the end of the image data, so that a picture on a pipe
// is complete when its last byte comes. libwebp returns status codes and keeps its state in the
// decoder, so reads on several threads are independent. Animations are refused: they need the
// demuxer.
//
// A streamed picture has the same reading, piece by piece, as its rows are asked for: the decoder
// writes into address space of the picture's size whose pages are taken only as rows are written
// and given back once the rows have gone to the window (libwebp decodes as far as its input goes,
// into one buffer of the whole picture), and each band is copied from there.
#include <sys/mman.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readers/reader_support.h"
#include "readers/webp_reader.h"

namespace {

constexpr size_t kRiffHeaderBytes = 12;  // "RIFF", the size of what follows, "WEBP"
constexpr size_t kChunkHeaderBytes = 8;  // the tag and the size of the payload
constexpr size_t kVp8xBytes = 10;        // flags, then the canvas's width and height less one
constexpr uint8_t kAnimationFlag = 0x02;
constexpr uint8_t kAlphaFlag = 0x10;
// Enough of the image data for libwebp to tell its size, alpha and kind.
constexpr size_t kImageHeaderBytes = 64;
constexpr size_t kPieceBytes = 64 * 1024;
// Lossy image data is handed to the decoder in smaller pieces: a few kilobytes of a smooth photo
// decode to hundreds of rows, which a streamed picture's decoder output holds until they are read,
// and the decoder takes up again at the macroblock it stopped at. A lossless decoder that stops
// within its rows decodes again from the last of its rows it keeps, up to 16 of them: larger
// pieces for it.
constexpr size_t kLossyPieceBytes = 4 * 1024;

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

uint32_t Little24(const uint8_t* at) {
  return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16;
}

uint32_t Little32(const uint8_t* at) {
  return Little24(at) | uint32_t{at[3]} << 24;
}

void PutLittle32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The bytes the decoder holds besides the bitmap and its input, as far as its design tells:
// lossless pictures are decoded whole into 32-bit pixels before they are handed out; lossy ones
// keep a band of rows, and their alpha plane whole.
uint64_t DecoderBytes(uint32_t width, uint32_t height, bool lossy, bool alpha) {
  const uint64_t w = width, h = height;
  return lossy ? w * 64 + (alpha ? w * h : 0) : 4 * w * (h + 16);
}

// The most bytes of image data kept for a picture: twice its pixels at 32 bits. No encoder writes
// more, and a hostile chunk size must not ask for gigabytes.
uint64_t MostImageBytes(uint32_t width, uint32_t height) {
  return 8 * uint64_t{width} * height + kPieceBytes;
}

[[noreturn]] void Corrupt(const std::string& why) {
  throw PictureError("corrupt WebP picture: " + why);
}

[[noreturn]] void Corrupt(VP8StatusCode status) {
  Corrupt(StatusText(status));
}

// The decoder's output for a streamed picture: `size` bytes of address space, whose pages hold
// memory only from the decoder's first write to them until GiveBackBefore passes them. They are
// taken in large pages, 2 MiB at a time, and given back so: in pages of 4 KiB the kernel took a
// fault for each, a third of the time of reading a photo.
class PassingRows {
 public:
  PassingRows() = default;
  explicit PassingRows(size_t size) {
    if (size > SIZE_MAX - kLargePage) throw PictureError("out of memory for the WebP reader");
    mappedSize_ = size + kLargePage;
    void* at = mmap(nullptr, mappedSize_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) throw PictureError("out of memory for the WebP reader");
    mapped_ = static_cast<uint8_t*>(at);
    const auto aligned = (reinterpret_cast<uintptr_t>(at) + kLargePage - 1) & ~(kLargePage - 1);
    data_ = reinterpret_cast<uint8_t*>(aligned);
    // A kernel without large pages takes small ones.
    madvise(data_, size / kLargePage * kLargePage, MADV_HUGEPAGE);
  }
  PassingRows(PassingRows&& other) noexcept { *this = std::move(other); }
  PassingRows& operator=(PassingRows&& other) noexcept {
    std::swap(mapped_, other.mapped_);
    std::swap(mappedSize_, other.mappedSize_);
    std::swap(data_, other.data_);
    std::swap(givenBack_, other.givenBack_);
    return *this;
  }
  ~PassingRows() {
    if (mapped_ != nullptr) munmap(mapped_, mappedSize_);
  }

  uint8_t* Data() const { return data_; }

  // The whole large pages before byte `end`, which the decoder writes no more: read again, they
  // would be zeros. A kernel that refuses the advice keeps them until the picture is done.
  void GiveBackBefore(size_t end) {
    const size_t upTo = end / kLargePage * kLargePage;
    if (upTo <= givenBack_) return;
    madvise(data_ + givenBack_, upTo - givenBack_, MADV_DONTNEED);
    givenBack_ = upTo;
  }

 private:
  static constexpr size_t kLargePage = size_t{2} << 20;
  uint8_t* mapped_ = nullptr;
  size_t mappedSize_ = 0;
  uint8_t* data_ = nullptr;
  size_t givenBack_ = 0;
};

struct Chunk {
  char tag[5] = {};
  uint32_t size = 0;  // of the payload, without the pad byte of an odd size

  bool Is(const char* name) const { return std::memcmp(tag, name, 4) == 0; }
  uint64_t Padded() const { return uint64_t{size} + (size & 1); }
};

class WebpReader final : public PictureRows {
 public:
  WebpReader(PictureSource& source, const ReadOptions& options)
      : source_(source), options_(options) {}

  Graphic Read() {
    ReadRiffHeader();
    Chunk chunk = NextChunk();
    // A file of the simple form has its image data first; the extended one a VP8X chunk, whose
    // other chunks may come in any order before the image data.
    if (chunk.Is("VP8X")) {
      ReadVp8x(chunk);
      chunk = NextChunkOfThePicture();
    }
    if (chunk.Is("ALPH") && extended_) {
      StartWithAlpha(chunk);
      chunk = NextChunkOfThePicture();
      // Alpha data goes with lossy image data: the memory is reserved for its decoder.
      if (!chunk.Is("VP8 ")) Corrupt("alpha data without lossy image data after it");
      TakeImageStart(chunk);
      const WebPBitstreamFeatures features = FeaturesOf(buffer_.data(), filled_);
      if (features.width != static_cast<int>(width_) ||
          features.height != static_cast<int>(height_))
        Corrupt("image data of another size than the canvas");
    } else {
      StartWithImage(chunk);
    }
    image_ = chunk;
    return streamed_ ? Stream() : DecodeIntoBitmap();
  }

 private:
  [[noreturn]] void Truncated() const { throw PictureError(ShortReadMessage(source_, "WebP")); }

  [[noreturn]] void TooMuchData(const char* kind, const Chunk& chunk) const {
    Corrupt(std::string(kind) + " data of " + std::to_string(chunk.size) + " bytes for " +
            std::to_string(width_) + " x " + std::to_string(height_) + " pixels");
  }

  void ReadExactly(uint8_t* data, size_t size) {
    if (source_.Read(data, size) != size) Truncated();
  }

  void ReadRiffHeader() {
    head_.resize(kRiffHeaderBytes);
    ReadExactly(head_.data(), head_.size());
    riffLeft_ = Little32(head_.data() + 4);
    if (riffLeft_ < 4) Corrupt("RIFF size too small");
    riffLeft_ -= 4;  // "WEBP"
  }

  Chunk NextChunk() {
    if (riffLeft_ < kChunkHeaderBytes) Corrupt("no image data");
    uint8_t header[kChunkHeaderBytes];
    ReadExactly(header, sizeof header);
    riffLeft_ -= kChunkHeaderBytes;
    Chunk chunk;
    std::memcpy(chunk.tag, header, 4);
    chunk.size = Little32(header + 4);
    if (chunk.size > riffLeft_) Corrupt("a chunk runs past the end of the RIFF data");
    return chunk;
  }

  // Passes over the chunks that do not make the picture.
  Chunk NextChunkOfThePicture() {
    for (;;) {
      Chunk chunk = NextChunk();
      if (chunk.Is("ALPH") || chunk.Is("VP8 ") || chunk.Is("VP8L")) return chunk;
      if (chunk.Is("ANIM") || chunk.Is("ANMF"))
        throw PictureError("animated WebP pictures are not supported");
      if (chunk.Padded() > riffLeft_) Corrupt("a chunk runs past the end of the RIFF data");
      if (source_.Skip(chunk.Padded()) != chunk.Padded()) Truncated();
      riffLeft_ -= chunk.Padded();
    }
  }

  void ReadVp8x(const Chunk& chunk) {
    // The decoder takes no other size; a hostile one must not have gigabytes read into the head.
    if (chunk.size != kVp8xBytes)
      Corrupt("VP8X chunk of " + std::to_string(chunk.size) + " bytes, not " +
              std::to_string(kVp8xBytes));
    if (chunk.Padded() > riffLeft_) Corrupt("a chunk runs past the end of the RIFF data");
    const size_t at = head_.size();
    head_.resize(at + kChunkHeaderBytes + chunk.Padded());
    std::memcpy(head_.data() + at, chunk.tag, 4);
    PutLittle32(head_.data() + at + 4, chunk.size);
    ReadExactly(head_.data() + at + kChunkHeaderBytes, chunk.Padded());
    riffLeft_ -= chunk.Padded();
    const uint8_t* payload = head_.data() + at + kChunkHeaderBytes;
    if ((payload[0] & kAnimationFlag) != 0)
      throw PictureError("animated WebP pictures are not supported");
    extended_ = true;
    width_ = Little24(payload + 4) + 1;
    height_ = Little24(payload + 7) + 1;
    alpha_ = (payload[0] & kAlphaFlag) != 0;
  }

  static WebPBitstreamFeatures FeaturesOf(const uint8_t* data, size_t size) {
    WebPBitstreamFeatures features{};
    const VP8StatusCode status = WebPGetFeatures(data, size, &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA) throw PictureError("truncated WebP picture");
    if (status != VP8_STATUS_OK) Corrupt(status);
    if (features.has_animation) throw PictureError("animated WebP pictures are not supported");
    return features;
  }

  // Alpha data before the image data: the canvas gives the size, and the image data that is to
  // follow may take the rest of the RIFF data. Only lossy pictures have an alpha chunk.
  void StartWithAlpha(const Chunk& alphaChunk) {
    CheckPictureSize(width_, height_, options_);
    alpha_ = true;
    const uint64_t before = head_.size() + kChunkHeaderBytes + alphaChunk.Padded();
    const uint64_t capacity =
        std::min(before + (riffLeft_ - alphaChunk.size), MostImageBytes(width_, height_));
    if (before > capacity) TooMuchData("alpha", alphaChunk);
    Reserve(true, capacity);
    Append(head_.data(), head_.size());
    TakeChunk(alphaChunk);
  }

  // The image data first: its first bytes tell the picture's size, alpha and kind.
  void StartWithImage(const Chunk& chunk) {
    std::vector<uint8_t> probe = head_;
    const size_t at = probe.size();
    const size_t first = std::min<size_t>(chunk.size, kImageHeaderBytes);
    probe.resize(at + kChunkHeaderBytes + first);
    PutChunkHeader(probe.data() + at, chunk);
    if (source_.Peek(probe.data() + at + kChunkHeaderBytes, first) != first) Truncated();
    const WebPBitstreamFeatures features = FeaturesOf(probe.data(), probe.size());
    width_ = static_cast<uint32_t>(features.width);
    height_ = static_cast<uint32_t>(features.height);
    alpha_ = features.has_alpha != 0;
    CheckPictureSize(width_, height_, options_);
    const uint64_t capacity = head_.size() + kChunkHeaderBytes + chunk.Padded();
    if (capacity > MostImageBytes(width_, height_)) TooMuchData("image", chunk);
    Reserve(features.format == 1, capacity);
    Append(head_.data(), head_.size());
    uint8_t header[kChunkHeaderBytes];
    PutChunkHeader(header, chunk);
    Append(header, sizeof header);
  }

  uint16_t BitCount() const { return alpha_ ? 32 : 24; }
  uint64_t Scanline() const { return Bitmap::ScanlineSizeOf(width_, BitCount()); }

  // The bitmap and the mask, or a streamed picture's window, its row of opacity and the
  // decoder's output, which may hold every row at once (the decoder's input may give all of
  // them in one piece); the decoder's own; and the buffer of image data: all told at once.
  void Reserve(bool lossy, uint64_t capacity) {
    lossy_ = lossy;
    streamed_ = StreamsAsAsked(options_, BitCount(), 0);
    window_ = WindowRows(options_, Scanline(), height_);
    MemoryNeed need;
    need.Add(Bitmap::SizeBytesFor(width_, height_, BitCount()));
    if (streamed_) {
      need.Add(WindowBytes(Scanline(), window_)).Add(alpha_ ? width_ : 0);
    } else if (alpha_) {
      need.Add(uint64_t{width_} * height_);
    }
    ReserveMemory(options_,
                  need.Add(DecoderBytes(width_, height_, lossy, alpha_)).Add(capacity).Bytes());
    capacity_ = static_cast<size_t>(capacity);
    buffer_.resize(capacity_);
  }

  static void PutChunkHeader(uint8_t* at, const Chunk& chunk) {
    std::memcpy(at, chunk.tag, 4);
    PutLittle32(at + 4, chunk.size);
  }

  void Append(const uint8_t* data, size_t size) {
    std::memcpy(buffer_.data() + filled_, data, size);
    filled_ += size;
  }

  // A chunk before the image data, whole, into the buffer.
  void TakeChunk(const Chunk& chunk) {
    uint8_t header[kChunkHeaderBytes];
    PutChunkHeader(header, chunk);
    Append(header, sizeof header);
    if (chunk.Padded() > riffLeft_) Corrupt("a chunk runs past the end of the RIFF data");
    ReadExactly(buffer_.data() + filled_, chunk.Padded());
    filled_ += chunk.Padded();
    riffLeft_ -= chunk.Padded();
  }

  // The image data's header and first bytes, after the alpha data.
  void TakeImageStart(const Chunk& chunk) {
    if (filled_ + kChunkHeaderBytes + chunk.Padded() > capacity_) TooMuchData("image", chunk);
    uint8_t header[kChunkHeaderBytes];
    PutChunkHeader(header, chunk);
    Append(header, sizeof header);
    const size_t first = std::min<size_t>(chunk.size, kImageHeaderBytes);
    ReadExactly(buffer_.data() + filled_, first);
    filled_ += first;
    imageRead_ = first;
  }

  // The decoder, writing rows of `stride` bytes from `rgba` on, and the input it is to be handed
  // as the image data comes: the buffer, which is to end with the image data's pad byte and whose
  // RIFF size tells what it holds.
  void StartDecoder(uint8_t* rgba, size_t stride) {
    WebPDecBuffer& output = decoderOutput_;
    if (!WebPInitDecBuffer(&output)) throw PictureError("libwebp of another version");
    output.colorspace = alpha_ ? MODE_BGRA : MODE_BGR;
    output.is_external_memory = 1;
    output.width = static_cast<int>(width_);
    output.height = static_cast<int>(height_);
    output.u.RGBA.rgba = rgba;
    output.u.RGBA.stride = static_cast<int>(stride);
    output.u.RGBA.size = stride * height_;
    decoder_.reset(WebPINewDecoder(&output));
    if (!decoder_) throw PictureError("out of memory for the WebP reader");
    total_ = filled_ - imageRead_ + image_.Padded();
    if ((image_.size & 1) != 0) buffer_[total_ - 1] = 0;
    PutLittle32(buffer_.data() + 4, static_cast<uint32_t>(total_ - 8));
  }

  // Reads the next piece of the image data into the buffer and hands the decoder all it has,
  // telling the rows it has decoded; true once the picture is decoded. The pad byte of an odd
  // size is not read: it is the file's last byte, or the file goes on with chunks the picture
  // does not need.
  bool DecodeNextPiece() {
    const size_t piece =
        std::min(image_.size - imageRead_, lossy_ ? kLossyPieceBytes : kPieceBytes);
    ReadExactly(buffer_.data() + filled_, piece);
    filled_ += piece;
    imageRead_ += piece;
    const bool whole = imageRead_ == image_.size;
    const VP8StatusCode step =
        WebPIUpdate(decoder_.get(), buffer_.data(), whole ? total_ : filled_);
    int lastRow = 0;
    if (WebPIDecGetRGB(decoder_.get(), &lastRow, nullptr, nullptr, nullptr) != nullptr) {
      rowsDecoded_ = static_cast<uint32_t>(lastRow);
      ReportRowsRead(options_, rowsDecoded_, height_);
    }
    if (step == VP8_STATUS_OK) return true;
    if (step != VP8_STATUS_SUSPENDED) Corrupt(step);
    if (whole) throw PictureError("truncated WebP picture");
    return false;
  }

  void Finish() {
    decoder_.reset();
    buffer_ = {};
    output_ = {};
  }

  Graphic DecodeIntoBitmap() {
    Bitmap bitmap(width_, height_, BitCount());
    StartDecoder(bitmap.GetScanlineForWrite(0), bitmap.GetScanlineSize());
    while (!DecodeNextPiece()) {
    }
    Finish();
    if (!alpha_) return Graphic(std::move(bitmap));
    Bitmap alpha = SplitAlpha(bitmap);
    return WithAlpha(std::move(bitmap), std::move(alpha));
  }

  Graphic Stream() {
    output_ = PassingRows(static_cast<size_t>(Scanline() * height_));
    StartDecoder(output_.Data(), static_cast<size_t>(Scanline()));
    return Streamed(source_, width_, height_, BitCount(), {}, window_);
  }

  // The image data is read until the rows are decoded, and the last band's until the decoder's
  // end, as a whole picture's is: the same pieces, reports and failures both ways.
  void DecodeRows(uint32_t first, uint32_t count, uint8_t* rows, size_t stride) override {
    const uint32_t end = first + count;
    while (!done_ && (rowsDecoded_ < end || end == height_)) done_ = DecodeNextPiece();
    const size_t scanline = static_cast<size_t>(Scanline());
    for (uint32_t y = first; y < end; ++y) {
      uint8_t* row = rows + stride * (y - first);
      std::memcpy(row, output_.Data() + scanline * y, scanline);
      if (alpha_) SplitOpacity(y, row);
    }
    output_.GiveBackBefore(scanline * end);
    if (end == height_) Finish();
  }

  // Moves the opacity out of a row of 32-bit pixels, as SplitAlpha does for a whole bitmap.
  void SplitOpacity(uint32_t y, uint8_t* row) {
    uint8_t* opacity = OpacityRow(y, width_);
    for (uint32_t x = 0; x < width_; ++x) {
      opacity[x] = row[4 * x + 3];
      row[4 * x + 3] = 0;
    }
    OpacityDone(width_);
  }

  PictureSource& source_;
  const ReadOptions options_;
  std::vector<uint8_t> head_;  // the RIFF header, and the VP8X chunk of the extended form
  uint64_t riffLeft_ = 0;      // bytes of the RIFF data after those read
  bool extended_ = false;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool alpha_ = false;
  // Pixel memory, so that the block goes back to the system when the picture is read.
  PixelVector<uint8_t> buffer_;
  size_t capacity_ = 0;
  size_t filled_ = 0;
  size_t imageRead_ = 0;  // of the image data's payload
  Chunk image_;           // the image data's chunk
  size_t total_ = 0;      // bytes of the buffer once the image data is in
  bool lossy_ = false;
  bool streamed_ = false;
  uint32_t window_ = 1;
  PassingRows output_;  // a streamed picture's
  // Where the decoder writes, which it keeps a pointer to.
  WebPDecBuffer decoderOutput_{};
  std::unique_ptr<WebPIDecoder, DecoderDeleter> decoder_;
  uint32_t rowsDecoded_ = 0;
  bool done_ = false;
};

}  // namespace

Graphic ReadWebp(PictureSource& source, const ReadOptions& options) {
  return std::make_shared<WebpReader>(source, options)->Read();
}
