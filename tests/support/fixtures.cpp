/*
 * Supplies the tests' pictures, runs the raster writer on them in memory, and has an outside
 * program decode what came out. Both public export calls go through Export, which makes a new
 * backend, stream and writer for each run, so runs share nothing. DecodeWithRasttopnm passes its
 * input and output through temporary files named by TempPath, and ParsePnm turns the program's
 * output into rows of colours.
 */
#include "tests/support/fixtures.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "filter/raster_format.h"
#include "filter/raster_writer.h"
#include "tests/support/raster_reader.h"

void RecordingIndicator::start(rtl_uString* text, int32_t range) noexcept {
  events.push_back("start " + std::to_string(range));
  // A null text counts as not empty. Each start overwrites the flag, so it tells of the latest
  // call only.
  startTextWasEmpty = text != nullptr && text->length == 0;
}

std::vector<std::vector<int>> AsymmetricPattern() {
  return {
      {1, 1, 1, 0, 0, 0},  //
      {1, 0, 0, 0, 0, 1},  //
      {1, 1, 0, 0, 1, 1},  //
      {0, 0, 0, 1, 0, 0},  //
      {0, 1, 0, 0, 0, 0},  //
  };
}

// Up to 8 bits the pattern's 0 and 1 are stored as indices into a two-entry palette; above that
// the colours themselves are stored. Both show the same picture.
Bitmap AsymmetricPicture(uint16_t bitCount) {
  const auto pattern = AsymmetricPattern();
  const BitmapColor colours[2] = {BitmapColor(10, 20, 30), BitmapColor(200, 150, 100)};
  if (bitCount <= 8) {
    Bitmap bitmap(6, 5, bitCount, {colours[0], colours[1]});
    for (uint32_t y = 0; y < 5; ++y)
      for (uint32_t x = 0; x < 6; ++x)
        bitmap.SetPixel(y, x, BitmapColor(static_cast<uint8_t>(pattern[y][x])));
    return bitmap;
  }
  return ColourBitmap(6, 5, bitCount,
                      [&](uint32_t y, uint32_t x) { return colours[pattern[y][x]]; });
}

// Nine bytes with a step of 2 come as 2, 2, 2, 2, 1 and then 0, which is the end. next_ never
// passes the size, so the subtraction cannot wrap.
SourceRead TrickleSource::Read(uint8_t* data, size_t size) noexcept {
  const size_t count = std::min({size, step_, bytes_.size() - next_});
  // An empty span may have a null pointer, which memcpy must not get even for no bytes.
  if (count != 0) std::memcpy(data, bytes_.data() + next_, count);
  next_ += count;
  return {count, 0};
}

namespace {

ExportResult Export(const Graphic& graphic, FilterConfigItem* configItem, uint16_t byteOrder,
                    const EncoderPath* path) {
  MemoryBackend memory;
  ExportResult result;
  {
    // The backend is declared outside this scope because the stream writes to it. The writer and
    // stream are gone before the bytes are taken.
    OzStream stream(memory);
    stream.SetNumberFormatInt(byteOrder);
    RasterWriter writer;
    // Throwing keeps a test from passing on some other encoder when the one it asked for cannot be
    // used.
    if (path != nullptr && !writer.UseEncoderPath(*path))
      throw std::invalid_argument(std::string("no encoder path ") + EncoderPathName(*path));
    result.answer = writer.WriteRaster(graphic, stream, configItem);
    // Read after the write, so that a test can compare it with the order set beforehand.
    result.byteOrderAfter = stream.GetNumberFormatInt();
    stream.Flush();
  }
  result.bytes = memory.Bytes();
  return result;
}

}  // namespace

ExportResult ExportPicture(const Graphic& graphic, FilterConfigItem* configItem,
                           uint16_t byteOrder) {
  return Export(graphic, configItem, byteOrder, nullptr);
}

ExportResult ExportPictureOnPath(EncoderPath path, const Graphic& graphic,
                                 FilterConfigItem* configItem) {
  return Export(graphic, configItem, kNumberFormatIntLittleEndian, &path);
}

std::vector<uint8_t> EncodedOneByOne(const std::vector<uint8_t>& bytes) {
  MemoryBackend memory;
  {
    OzStream stream(memory);
    RasterWriter writer;
    // Prepare comes before the first byte and EndImageData after the last; the flush then comes
    // before the backend is read.
    writer.Prepare(stream, nullptr, 8);
    for (uint8_t b : bytes) writer.PutByte(b);
    writer.EndImageData();
    stream.Flush();
  }
  return memory.Bytes();
}

// Works on its own copy. The file must hold the whole header and colour map, because the size is
// what remains after both are subtracted, in unsigned arithmetic.
std::vector<uint8_t> WithEncodedLength(std::vector<uint8_t> file) {
  const uint32_t mapLength = ReadBigEndian32(file, raster_format::kMapLengthOffset);
  raster_format::StoreBigEndian32(
      file.data() + raster_format::kLengthOffset,
      static_cast<uint32_t>(file.size() - raster_format::kHeaderSize - mapLength));
  return file;
}

// Gives a name such as /tmp/raster-test-4711-0-in.ras and creates nothing. The process id keeps
// parallel test programs apart, the atomic counter keeps calls and threads apart.
std::string TempPath(const std::string& stem) {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/raster-test-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + stem;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

std::nullopt_t Fail(std::string& error, const char* why) {
  error = why;
  return std::nullopt;
}

// Parses a binary PPM (P6, maxval 255) or PGM/PBM as rows of colours.
std::optional<RgbaRows> ParsePnm(const std::vector<uint8_t>& bytes, std::string& error) {
  size_t pos = 0;
  // Skips white space and '#' comments, then takes characters up to the next white space, which it
  // leaves unread. At the end of the data it gives an empty string.
  auto token = [&]() {
    std::string t;
    while (pos < bytes.size()) {
      if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (isspace(bytes[pos])) {
        ++pos;
      } else {
        break;
      }
    }
    while (pos < bytes.size() && !isspace(bytes[pos])) t += static_cast<char>(bytes[pos++]);
    return t;
  };
  const std::string magic = token();
  if (magic != "P6" && magic != "P5" && magic != "P4") {
    error = "rasttopnm gave " + magic;
    return std::nullopt;
  }
  const unsigned width = std::stoul(token()), height = std::stoul(token());
  // A PBM header has no maxval, so asking for a token here would swallow pixel data.
  const unsigned maxval = magic == "P4" ? 1 : std::stoul(token());
  if (maxval != 255 && magic != "P4") {
    error = "maxval " + std::to_string(maxval);
    return std::nullopt;
  }
  ++pos;  // the single white-space character before the raster
  RgbaRows rows(height, std::vector<Rgba>(width));
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      if (magic == "P6") {
        if (pos + 3 > bytes.size()) return Fail(error, "short PPM");
        rows[y][x] = Rgba(bytes[pos], bytes[pos + 1], bytes[pos + 2]);
        pos += 3;
      } else if (magic == "P5") {
        if (pos >= bytes.size()) return Fail(error, "short PGM");
        rows[y][x] = Rgba(bytes[pos], bytes[pos], bytes[pos]);
        ++pos;
      } else {
        // Eight pixels share a byte, leftmost in the high bit, and 1 is black. Pixel 10 is bit 5
        // of the row's second byte.
        const size_t at = pos + x / 8;
        if (at >= bytes.size()) return Fail(error, "short PBM");
        const bool black = (bytes[at] >> (7 - x % 8)) & 1;
        rows[y][x] = black ? Rgba(0, 0, 0) : Rgba(255, 255, 255);
      }
    }
    // PBM rows are padded to whole bytes, so a width of 10 takes 2. pos stays at the row's start
    // until the row is finished.
    if (magic == "P4") pos += (width + 7) / 8;
  }
  return rows;
}

}  // namespace

ForeignDecode DecodeWithRasttopnm(const std::vector<uint8_t>& file) {
  ForeignDecode result;
  if (std::system("command -v rasttopnm >/dev/null 2>&1") != 0) {
    // Kept apart from a failed decode, so that tests can tell a missing program from a bad file.
    result.available = false;
    return result;
  }
  const std::string in = TempPath("in.ras"), out = TempPath("out.pnm"), err = TempPath("err");
  WriteFile(in, file);
  const std::string command = "rasttopnm " + in + " >" + out + " 2>" + err;
  const int status = std::system(command.c_str());
  const auto output = ReadFile(out);
  const auto message = ReadFile(err);
  // Both outputs are in memory by now, and removing the files before looking at the status leaves
  // none behind after a failed run.
  std::remove(in.c_str());
  std::remove(out.c_str());
  std::remove(err.c_str());
  if (status != 0) {
    result.error = "rasttopnm failed: " + std::string(message.begin(), message.end());
    return result;
  }
  result.rows = ParsePnm(output, result.error);
  return result;
}
