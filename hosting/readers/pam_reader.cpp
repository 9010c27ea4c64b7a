// PAM (P7) by hand: a header of "KEYWORD value" lines up to ENDHDR, then binary samples, one or
// two bytes each (big-endian), tuple after tuple. The tuple types taken are BLACKANDWHITE,
// GRAYSCALE and RGB, each also with _ALPHA; alpha is stored unassociated and kept so. What the
// header holds reaches messages quoted as names are, so that no byte of it acts on a terminal.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/quote.h"
#include "readers/pam_reader.h"
#include "readers/reader_support.h"

namespace {

// Headers are a few short lines: anything longer is not a picture's.
constexpr size_t kMostLineBytes = 1024;
constexpr size_t kMostHeaderBytes = 16 * 1024;
// The longest TUPLTYPE, its lines joined; the types taken are far shorter.
constexpr size_t kMostTupleTypeBytes = 256;

struct TupleType {
  const char* name;
  uint32_t depth;  // samples per tuple
  bool alpha;      // the last sample is the opacity
  uint16_t bitCount;
};

constexpr TupleType kTupleTypes[] = {
    {"BLACKANDWHITE", 1, false, 1}, {"BLACKANDWHITE_ALPHA", 2, true, 1},
    {"GRAYSCALE", 1, false, 8},     {"GRAYSCALE_ALPHA", 2, true, 8},
    {"RGB", 3, false, 24},          {"RGB_ALPHA", 4, true, 32},
};

[[noreturn]] void Corrupt(const std::string& why) {
  throw PictureError("corrupt PAM picture: " + why);
}

class PamReader final : public PictureRows {
 public:
  PamReader(PictureSource& source, const ReadOptions& options)
      : source_(source), options_(options) {}

  Graphic Read() {
    ReadHeader();
    CheckPictureSize(width_, height_, options_);
    return ReadSamples();
  }

 private:
  [[noreturn]] void Truncated() const { throw PictureError(ShortReadMessage(source_, "PAM")); }

  // One header line without its end; lines are short, so a long one is refused.
  std::string ReadLine() {
    std::string line;
    for (;;) {
      const int c = source_.GetByte();
      if (c == -1) Truncated();
      if (++headerBytes_ > kMostHeaderBytes)
        Corrupt("header longer than " + std::to_string(kMostHeaderBytes) + " bytes");
      if (c == '\n') return line;
      if (line.size() >= kMostLineBytes) Corrupt("header line too long");
      line.push_back(static_cast<char>(c));
    }
  }

  static uint64_t Number(const std::string& keyword, const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
      Corrupt(keyword + " is not a number");
    if (text.size() > 10) Corrupt(keyword + " is too large");
    return std::stoull(text);
  }

  void ReadHeader() {
    ReadLine();  // "P7"
    std::string tupleType;
    bool ended = false;
    while (!ended) {
      std::string line = ReadLine();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos || line[start] == '#') continue;
      const size_t end = line.find_first_of(" \t", start);
      const std::string keyword = line.substr(start, end - start);
      std::string value;
      if (end != std::string::npos) {
        const size_t from = line.find_first_not_of(" \t", end);
        const size_t to = line.find_last_not_of(" \t");
        if (from != std::string::npos) value = line.substr(from, to + 1 - from);
      }
      if (keyword == "ENDHDR") {
        ended = true;
      } else if (keyword == "WIDTH") {
        width_ = Number(keyword, value);
      } else if (keyword == "HEIGHT") {
        height_ = Number(keyword, value);
      } else if (keyword == "DEPTH") {
        depth_ = Number(keyword, value);
      } else if (keyword == "MAXVAL") {
        maxval_ = Number(keyword, value);
      } else if (keyword == "TUPLTYPE") {
        // Repeated lines add up, separated by a space.
        tupleType += (tupleType.empty() ? "" : " ") + value;
        if (tupleType.size() > kMostTupleTypeBytes)
          Corrupt("TUPLTYPE longer than " + std::to_string(kMostTupleTypeBytes) + " bytes");
      } else {
        Corrupt("unknown header line " + QuoteName(keyword));
      }
    }
    if (maxval_ < 1 || maxval_ > 65535) Corrupt("MAXVAL outside 1 to 65535");
    if (depth_ == 0) Corrupt("no DEPTH");
    type_ = FindTupleType(tupleType);
  }

  // Without a TUPLTYPE, the depth tells: grey, grey and alpha, colour, colour and alpha.
  const TupleType& FindTupleType(const std::string& name) const {
    if (name.empty()) {
      for (const TupleType& type : kTupleTypes)
        if (type.bitCount != 1 && type.depth == depth_) return type;
      throw PictureError("unsupported PAM depth " + std::to_string(depth_));
    }
    for (const TupleType& type : kTupleTypes) {
      if (name != type.name) continue;
      if (type.depth != depth_)
        Corrupt("DEPTH " + std::to_string(depth_) + " for TUPLTYPE " + type.name);
      if (type.bitCount == 1 && maxval_ != 1) Corrupt("BLACKANDWHITE with a MAXVAL other than 1");
      return type;
    }
    throw PictureError("unsupported PAM tuple type " + QuoteName(name));
  }

  Graphic ReadSamples() {
    const uint32_t width = Width(), height = Height();
    const size_t bytesPerSample = maxval_ > 255 ? 2 : 1;
    const size_t rowBytes = size_t{width} * depth_ * bytesPerSample;
    BitmapPalette palette;
    if (type_.bitCount == 1) palette = {BitmapColor(0, 0, 0), BitmapColor(255, 255, 255)};
    if (type_.bitCount == 8) palette = GreyPalette();
    const uint64_t scanline = Bitmap::ScanlineSizeOf(width, type_.bitCount);
    const bool streamed = StreamsAsAsked(options_, type_.bitCount, palette.size());
    const uint32_t window = WindowRows(options_, scanline, height);
    // The bitmap (or a streamed picture's window), the mask (or a row of it), a row of samples and
    // one of levels, and the header's line and type.
    ReserveMemory(options_, MemoryNeed()
                                .Add(streamed ? WindowBytes(scanline, window) : scanline * height)
                                .Add(type_.alpha ? width : 0, streamed ? 1 : height)
                                .Add(rowBytes)
                                .Add(width, depth_)
                                .Add(kMostLineBytes + kMostTupleTypeBytes)
                                .Bytes());
    raw_.resize(rowBytes);
    levels_.resize(size_t{width} * depth_);
    if (streamed)
      return Streamed(source_, width, height, type_.bitCount, std::move(palette), window);
    // Every byte of every row is written: the rows need not be cleared first.
    Bitmap bitmap(width, height, type_.bitCount, std::move(palette), Bitmap::Uncleared());
    Bitmap alpha = type_.alpha ? NewAlphaMask(width, height) : Bitmap();
    if (type_.alpha) WholeMask(alpha);
    DecodeWhole(bitmap, window);
    if (!type_.alpha) return Graphic(std::move(bitmap));
    return WithAlpha(std::move(bitmap), std::move(alpha));
  }

  void DecodeRows(uint32_t first, uint32_t count, uint8_t* rows, size_t stride) override {
    const uint32_t width = Width();
    const size_t bytesPerSample = maxval_ > 255 ? 2 : 1;
    const auto maxval = static_cast<uint32_t>(maxval_);
    for (uint32_t y = first; y < first + count; ++y) {
      if (source_.Read(raw_.data(), raw_.size()) != raw_.size()) Truncated();
      for (size_t i = 0; i < levels_.size(); ++i) {
        const uint32_t sample =
            bytesPerSample == 2 ? uint32_t{raw_[2 * i]} << 8 | raw_[2 * i + 1] : raw_[i];
        if (sample > maxval) Corrupt("sample above MAXVAL");
        levels_[i] =
            type_.bitCount == 1 ? static_cast<uint8_t>(sample) : ScaleSampleToByte(sample, maxval);
      }
      uint8_t* opacity = type_.alpha ? OpacityRow(y, width) : nullptr;
      StoreRow(levels_.data(), rows + stride * (y - first), opacity, width);
      if (opacity != nullptr) OpacityDone(width);
      ReportRowsRead(options_, y + 1, Height());
    }
  }

  // One row of tuples, samples already 8 bits (or 0/1 for black and white), into the bitmap's
  // row, every byte of it, and the mask's. The alpha of BLACKANDWHITE_ALPHA is 0 or 1 as well.
  void StoreRow(const uint8_t* tuples, uint8_t* row, uint8_t* mask, uint32_t width) const {
    const uint32_t depth = type_.depth;
    if (type_.bitCount == 1) std::memset(row, 0, Bitmap::ScanlineSizeOf(width, 1));
    for (uint32_t x = 0; x < width; ++x, tuples += depth) {
      if (mask != nullptr) {
        const uint8_t a = tuples[depth - 1];
        mask[x] = type_.bitCount == 1 ? (a != 0 ? 255 : 0) : a;
      }
      switch (type_.bitCount) {
        case 1:
          if (tuples[0] != 0) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
          break;
        case 8:
          row[x] = tuples[0];
          break;
        default: {
          uint8_t* pixel = row + (type_.bitCount / 8) * size_t{x};
          pixel[0] = tuples[2];
          pixel[1] = tuples[1];
          pixel[2] = tuples[0];
          if (type_.bitCount == 32) pixel[3] = 0;
          break;
        }
      }
    }
  }

  uint32_t Width() const { return static_cast<uint32_t>(width_); }
  uint32_t Height() const { return static_cast<uint32_t>(height_); }

  PictureSource& source_;
  const ReadOptions options_;
  uint64_t width_ = 0;
  uint64_t height_ = 0;
  uint64_t depth_ = 0;
  uint64_t maxval_ = 0;
  size_t headerBytes_ = 0;
  TupleType type_{};
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> levels_;
};

}  // namespace

Graphic ReadPam(PictureSource& source, const ReadOptions& options) {
  return std::make_shared<PamReader>(source, options)->Read();
}
