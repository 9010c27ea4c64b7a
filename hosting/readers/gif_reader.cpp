// GIF through giflib: the first frame, placed on the logical screen, whose other pixels show the
// background colour. The colour table is kept: a 2-entry table gives depth 1, larger ones depth
// 8. A transparent index of the frame's control block becomes the picture's mask. giflib keeps
// its state and error code in the file handle and returns codes, so reads on several threads
// are independent.
#include <gif_lib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "readers/gif_reader.h"
#include "readers/reader_support.h"

namespace {

struct GifInput {
  PictureSource* source;
  // Set when giflib asked for bytes past the end: whatever error it then reports (a missing
  // screen or image descriptor, a read failure) is the file's end.
  bool readPastEnd = false;
  // The last byte read alone: once giflib has read an image descriptor, the frame's code size,
  // which bounds the indices its data can hold.
  int lastSingleByte = -1;
};

int ReadFromSource(GifFileType* gif, GifByteType* data, int size) {
  auto* input = static_cast<GifInput*>(gif->UserData);
  const size_t got = input->source->Read(data, static_cast<size_t>(size));
  if (got < static_cast<size_t>(size)) input->readPastEnd = true;
  if (size == 1 && got == 1) input->lastSingleByte = data[0];
  return static_cast<int>(got);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

BitmapPalette PaletteOf(const ColorMapObject& map) {
  BitmapPalette palette;
  for (int i = 0; i < map.ColorCount; ++i)
    palette.emplace_back(map.Colors[i].Red, map.Colors[i].Green, map.Colors[i].Blue);
  return palette;
}

// The index of `colour` in the palette: its own entry, a new one while there is room, or else
// the nearest.
unsigned IndexFor(BitmapPalette& palette, BitmapColor colour) {
  for (size_t i = 0; i < palette.size(); ++i)
    if (palette[i] == colour) return static_cast<unsigned>(i);
  if (palette.size() < 256) {
    palette.push_back(colour);
    return static_cast<unsigned>(palette.size() - 1);
  }
  auto distance = [&](const BitmapColor& entry) {
    auto square = [](int d) { return d * d; };
    return square(entry.GetRed() - colour.GetRed()) + square(entry.GetGreen() - colour.GetGreen()) +
           square(entry.GetBlue() - colour.GetBlue());
  };
  return static_cast<unsigned>(
      std::min_element(palette.begin(), palette.end(),
                       [&](const auto& a, const auto& b) { return distance(a) < distance(b); }) -
      palette.begin());
}

// The row of an interlaced frame that its `n`-th stored row is: every 8th from 0, every 8th from
// 4, every 4th from 2, then every 2nd from 1.
uint32_t InterlacedRow(uint32_t n, uint32_t height) {
  const uint32_t pass1 = (height + 7) / 8, pass2 = (height + 3) / 8, pass3 = (height + 1) / 4;
  if (n < pass1) return n * 8;
  n -= pass1;
  if (n < pass2) return 4 + n * 8;
  n -= pass2;
  if (n < pass3) return 2 + n * 4;
  return 1 + (n - pass3) * 2;
}

// An 8-bit bitmap of indices as a 1-bit one, for a palette of two entries.
Bitmap PackToOneBit(const Bitmap& indices) {
  Bitmap packed(indices.GetWidth(), indices.GetHeight(), 1, indices.GetPalette());
  uint8_t* bits = packed.GetScanlineForWrite(0);
  const size_t stride = packed.GetScanlineSize();
  for (uint32_t y = 0; y < indices.GetHeight(); ++y) {
    const uint8_t* row = indices.GetScanline(y);
    uint8_t* out = bits + stride * y;
    for (uint32_t x = 0; x < indices.GetWidth(); ++x)
      if (row[x] != 0) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
  }
  return packed;
}

class GifReader final : public PictureRows {
 public:
  GifReader(PictureSource& source, const ReadOptions& options)
      : source_(source), options_(options), input_{&source} {}

  Graphic Read() {
    int error = 0;
    gif_.reset(DGifOpen(&input_, ReadFromSource, &error));
    if (!gif_) Fail(error);
    int transparent = NO_TRANSPARENT_COLOR;
    for (;;) {
      GifRecordType record = UNDEFINED_RECORD_TYPE;
      Check(DGifGetRecordType(gif_.get(), &record));
      if (record == TERMINATE_RECORD_TYPE) throw PictureError("GIF picture without a frame");
      if (record == EXTENSION_RECORD_TYPE) {
        ReadExtension(transparent);
        continue;
      }
      if (record != IMAGE_DESC_RECORD_TYPE) continue;
      Check(DGifGetImageDesc(gif_.get()));
      return ReadFrame(transparent);
    }
  }

 private:
  [[noreturn]] void Fail(int error) const {
    if (input_.readPastEnd || error == D_GIF_ERR_READ_FAILED || error == D_GIF_ERR_EOF_TOO_SOON)
      throw PictureError(ShortReadMessage(source_, "GIF"));
    const char* text = GifErrorString(error);
    throw PictureError(std::string("corrupt GIF picture: ") + (text != nullptr ? text : "error"));
  }

  void Check(int result) const {
    if (result == GIF_ERROR) Fail(gif_->Error);
  }

  // Only the graphic control block matters here: the last one before the frame gives its
  // transparent index.
  void ReadExtension(int& transparent) {
    int code = 0;
    GifByteType* block = nullptr;
    Check(DGifGetExtension(gif_.get(), &code, &block));
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
      GraphicsControlBlock control{};
      if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
        transparent = control.TransparentColor;
    }
    while (block != nullptr) Check(DGifGetExtensionNext(gif_.get(), &block));
  }

  Graphic ReadFrame(int transparent) {
    const GifImageDesc& frame = gif_->Image;
    // Read with the descriptor, before any of the frame's data.
    const int codeSize = input_.lastSingleByte;
    if (frame.Width <= 0 || frame.Height <= 0) throw PictureError("GIF frame has no pixels");
    // The frame is decoded whole even where it lies off the screen: it too keeps to the limit.
    CheckPictureSize(static_cast<uint32_t>(frame.Width), static_cast<uint32_t>(frame.Height),
                     options_);
    left_ = static_cast<uint32_t>(frame.Left), top_ = static_cast<uint32_t>(frame.Top);
    frameWidth_ = static_cast<uint32_t>(frame.Width);
    frameHeight_ = static_cast<uint32_t>(frame.Height);
    // A screen of no size is taken to be the frame's extent.
    width_ = static_cast<uint32_t>(gif_->SWidth);
    height_ = static_cast<uint32_t>(gif_->SHeight);
    if (width_ == 0 || height_ == 0) width_ = left_ + frameWidth_, height_ = top_ + frameHeight_;
    CheckPictureSize(width_, height_, options_);

    const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif_->SColorMap;
    if (map == nullptr || map->ColorCount <= 0)
      throw PictureError("GIF picture without a colour table");
    BitmapPalette palette = PaletteOf(*map);
    const bool coversScreen =
        left_ == 0 && top_ == 0 && frameWidth_ >= width_ && frameHeight_ >= height_;
    background_ = coversScreen ? 0 : BackgroundIndex(palette);
    transparent_ = transparent;
    withMask_ = transparent >= 0;
    // Columns of the frame that lie on the screen.
    shown_ = left_ >= width_ ? 0 : std::min(frameWidth_, width_ - left_);
    line_.resize(frameWidth_);

    // The frame's indices are below 2 to the code size (at least 2): a table of 8 bits that has
    // them all is the palette the rows are written with, as it is, before the first row. A table
    // of two entries never has them, and a picture of two colours is packed to 1 bit whole.
    const unsigned indexBits = codeSize >= 2 && codeSize <= 8 ? static_cast<unsigned>(codeSize) : 8;
    if (!frame.Interlace && palette.size() > 2 &&
        StreamsAsAsked(options_, 8, palette.size(), indexBits)) {
      const uint32_t window = WindowRows(options_, width_, height_);
      ReserveMemory(options_, MemoryNeed()
                                  .Add(WindowBytes(width_, window))
                                  .Add(withMask_ ? width_ : 0)
                                  .Add(frameWidth_)
                                  .Bytes());
      return Streamed(source_, width_, height_, 8, std::move(palette), window);
    }

    ReserveMemory(options_, uint64_t{width_} * height_ * (withMask_ ? 2 : 1) +
                                Bitmap::SizeBytesFor(width_, height_, 1) + frameWidth_);
    Bitmap indices(width_, height_, 8, palette);
    Bitmap alpha = withMask_ ? NewAlphaMask(width_, height_) : Bitmap();
    if (withMask_) WholeMask(alpha);
    highest_ = background_;
    if (frame.Interlace) {
      ReadInterlaced(indices);
    } else {
      DecodeWhole(indices, WindowRows(options_, width_, height_));
    }
    CoverIndex(indices, highest_);
    Bitmap picture = indices.GetPalette().size() <= 2 ? PackToOneBit(indices) : std::move(indices);
    if (!withMask_) return Graphic(std::move(picture));
    return WithAlpha(std::move(picture), std::move(alpha));
  }

  // Rows of the screen from the top; the frame's lines are decoded as its rows come, and those
  // below the screen after its last row.
  void DecodeRows(uint32_t first, uint32_t count, uint8_t* rows, size_t stride) override {
    for (uint32_t y = first; y < first + count; ++y) {
      uint8_t* row = rows + stride * (y - first);
      uint8_t* opacity = withMask_ ? OpacityRow(y, width_) : nullptr;
      std::fill_n(row, width_, static_cast<uint8_t>(background_));
      if (opacity != nullptr) std::fill_n(opacity, width_, uint8_t{255});
      if (y >= top_ && y - top_ < frameHeight_) {
        DecodeLine();
        PlaceLine(row, opacity);
      }
      if (opacity != nullptr) OpacityDone(width_);
    }
    if (first + count == height_)
      while (linesRead_ < frameHeight_) DecodeLine();
  }

  void ReadInterlaced(Bitmap& indices) {
    uint8_t* bits = indices.GetScanlineForWrite(0);
    std::fill_n(bits, indices.GetSizeBytes(), static_cast<uint8_t>(background_));
    if (withMask_)
      for (uint32_t y = 0; y < height_; ++y) std::fill_n(OpacityRow(y, width_), width_, 255);
    while (linesRead_ < frameHeight_) {
      const uint32_t y = top_ + InterlacedRow(linesRead_, frameHeight_);
      DecodeLine();
      if (y >= height_) continue;
      PlaceLine(bits + size_t{width_} * y, withMask_ ? OpacityRow(y, width_) : nullptr);
    }
  }

  void DecodeLine() {
    Check(DGifGetLine(gif_.get(), line_.data(), static_cast<int>(frameWidth_)));
    ++linesRead_;
    ReportRowsRead(options_, linesRead_, frameHeight_);
  }

  // The frame's line just decoded onto the screen's row of indices, and its transparent pixels
  // into the row's opacity.
  void PlaceLine(uint8_t* indices, uint8_t* opacity) {
    uint8_t* row = indices + left_;
    for (uint32_t x = 0; x < shown_; ++x) {
      row[x] = line_[x];
      highest_ = std::max<unsigned>(highest_, line_[x]);
      if (opacity != nullptr && line_[x] == transparent_) opacity[left_ + x] = 0;
    }
  }

  // The screen's background colour is an entry of the global table; a frame with a table of its
  // own gets that colour added to its table, or its nearest colour there.
  unsigned BackgroundIndex(BitmapPalette& palette) const {
    const ColorMapObject* global = gif_->SColorMap;
    const int index = gif_->SBackGroundColor;
    if (global == nullptr) return 0;
    const BitmapColor colour = index < global->ColorCount ? BitmapColor(global->Colors[index].Red,
                                                                        global->Colors[index].Green,
                                                                        global->Colors[index].Blue)
                                                          : BitmapColor(0, 0, 0);
    if (gif_->Image.ColorMap == nullptr)
      return index < global->ColorCount ? static_cast<unsigned>(index) : IndexFor(palette, colour);
    return IndexFor(palette, colour);
  }

  PictureSource& source_;
  const ReadOptions options_;
  GifInput input_;
  std::unique_ptr<GifFileType, GifCloser> gif_;
  // The screen and the frame on it.
  uint32_t width_ = 0, height_ = 0;
  uint32_t left_ = 0, top_ = 0, frameWidth_ = 0, frameHeight_ = 0, shown_ = 0;
  unsigned background_ = 0;
  int transparent_ = NO_TRANSPARENT_COLOR;
  bool withMask_ = false;
  std::vector<GifPixelType> line_;
  uint32_t linesRead_ = 0;
  unsigned highest_ = 0;
};

}  // namespace

Graphic ReadGif(PictureSource& source, const ReadOptions& options) {
  return std::make_shared<GifReader>(source, options)->Read();
}
