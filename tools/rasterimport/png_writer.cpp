// PNG through libpng. As in the readers, libpng reports errors by calling back and leaves its C
// frames by longjmp; so it is called only from small functions that set the jump point and hold
// no C++ objects, and the C++ work happens between them.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/common/program.h"
#include "tools/rasterimport/picture_writer.h"

namespace {

// Speed first, with most of the compression kept. On the benchmark's pictures zlib level 2 with
// every row filtered Up wrote files 1.1 to 1.65 times the size of those of a writer at level 6
// that tries every filter, in a tenth of its time or less; trying every filter here took 1.3 to
// 2.5 times as long and saved at most 4 %, and Up beat no filter on palette and 1-bit pictures
// too, whose flat regions repeat from row to row.
constexpr int kCompressionLevel = 2;
constexpr int kFilter = PNG_FILTER_UP;

struct PngSession {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FileSink* sink = nullptr;
  char message[200] = "cannot make the PNG file";
};

void RecordError(png_structp png, png_const_charp text) {
  auto* session = static_cast<PngSession*>(png_get_error_ptr(png));
  std::snprintf(session->message, sizeof session->message, "%s", text);
}

void IgnoreWarning(png_structp, png_const_charp) {}

void WriteToSink(png_structp png, png_bytep data, size_t size) {
  auto* session = static_cast<PngSession*>(png_get_io_ptr(png));
  if (!session->sink->Write(data, size)) png_error(png, "write failed");
}

void FlushNothing(png_structp) {}

struct PngShape {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 8;
  int colorType = PNG_COLOR_TYPE_RGB;
  bool bgr = false;         // rows hold blue, green, red (and alpha)
  bool invertMono = false;  // 1-bit grey rows hold 1 for black
  png_color palette[256] = {};
  int paletteEntries = 0;
};

bool StartPng(PngSession& session, const PngShape& shape) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  png_set_write_fn(session.png, &session, WriteToSink, FlushNothing);
  png_set_IHDR(session.png, session.info, shape.width, shape.height, shape.bitDepth,
               shape.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (shape.paletteEntries > 0)
    png_set_PLTE(session.png, session.info, shape.palette, shape.paletteEntries);
  png_set_compression_level(session.png, kCompressionLevel);
  png_set_filter(session.png, PNG_FILTER_TYPE_BASE, kFilter);
  png_write_info(session.png, session.info);
  if (shape.bgr) png_set_bgr(session.png);
  if (shape.invertMono) png_set_invert_mono(session.png);
  return true;
}

bool WriteRow(PngSession& session, const uint8_t* row) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  png_write_row(session.png, row);
  return true;
}

bool FinishPng(PngSession& session) {
  if (setjmp(png_jmpbuf(session.png))) return false;
  png_write_end(session.png, nullptr);
  return true;
}

class PngOut {
 public:
  PngOut(const OutputPicture& picture, const PictureOutput& output, FileSink& sink,
         const std::string& name)
      : picture_(picture), output_(output), name_(name) {
    session_.sink = &sink;
    session_.png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &session_, RecordError, IgnoreWarning);
    if (session_.png == nullptr) throw ToolError("out of memory for the PNG writer");
    session_.info = png_create_info_struct(session_.png);
    if (session_.info == nullptr) {
      png_destroy_write_struct(&session_.png, nullptr);
      throw ToolError("out of memory for the PNG writer");
    }
  }
  ~PngOut() { png_destroy_write_struct(&session_.png, &session_.info); }
  PngOut(const PngOut&) = delete;
  PngOut& operator=(const PngOut&) = delete;

  std::string Write() {
    const Bitmap& bitmap = picture_.bitmap;
    PngShape shape;
    shape.width = bitmap.GetWidth();
    shape.height = bitmap.GetHeight();
    std::string kind;
    if (bitmap.GetBitCount() <= 8 && output_.hadColorMap) {
      shape.bitDepth = bitmap.GetBitCount();
      shape.colorType = PNG_COLOR_TYPE_PALETTE;
      const BitmapPalette& palette = bitmap.GetPalette();
      shape.paletteEntries = static_cast<int>(palette.size());
      for (size_t i = 0; i < palette.size(); ++i)
        shape.palette[i] = {palette[i].GetRed(), palette[i].GetGreen(), palette[i].GetBlue()};
      kind = std::to_string(shape.bitDepth) + "-bit palette PNG";
    } else if (bitmap.GetBitCount() <= 8) {
      // Without a map, depth 1 is black on white (bit 1 black), depth 8 the 256 greys.
      shape.bitDepth = bitmap.GetBitCount();
      shape.colorType = PNG_COLOR_TYPE_GRAY;
      shape.invertMono = bitmap.GetBitCount() == 1;
      kind = std::to_string(shape.bitDepth) + "-bit grey PNG";
    } else {
      shape.colorType = picture_.alpha.IsEmpty() ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
      shape.bgr = true;
      kind = picture_.alpha.IsEmpty() ? "RGB PNG" : "RGBA PNG";
    }
    Check(StartPng(session_, shape));
    if (shape.colorType == PNG_COLOR_TYPE_RGB_ALPHA)
      WriteRowsWithAlpha();
    else
      WriteRows();
    Check(FinishPng(session_));
    return kind;
  }

 private:
  void Check(bool ok) const {
    if (ok) return;
    if (session_.sink->Error() != 0)
      throw ToolError("cannot write " + name_ + ": " + std::strerror(session_.sink->Error()));
    throw ToolError(std::string("cannot make the PNG file: ") + session_.message);
  }

  void RowsDone(uint32_t rows) const {
    if (output_.rowsWritten) output_.rowsWritten(rows, picture_.bitmap.GetHeight());
  }

  void WriteRows() {
    const Bitmap& bitmap = picture_.bitmap;
    for (uint32_t y = 0; y < bitmap.GetHeight(); ++y) {
      Check(WriteRow(session_, bitmap.GetScanline(y)));
      RowsDone(y + 1);
    }
  }

  // Blue, green, red and the mask's opacity, four bytes a pixel.
  void WriteRowsWithAlpha() {
    const Bitmap& bitmap = picture_.bitmap;
    const uint32_t width = bitmap.GetWidth();
    std::vector<uint8_t> row(size_t{4} * width);
    for (uint32_t y = 0; y < bitmap.GetHeight(); ++y) {
      const uint8_t* colour = bitmap.GetScanline(y);
      const uint8_t* opacity = picture_.alpha.GetScanline(y);
      for (uint32_t x = 0; x < width; ++x) {
        std::memcpy(&row[4 * size_t{x}], colour + 3 * size_t{x}, 3);
        row[4 * size_t{x} + 3] = opacity[x];
      }
      Check(WriteRow(session_, row.data()));
      RowsDone(y + 1);
    }
  }

  PngSession session_;
  const OutputPicture& picture_;
  const PictureOutput& output_;
  const std::string& name_;
};

}  // namespace

std::string WritePng(const OutputPicture& picture, const PictureOutput& output, FileSink& sink,
                     const std::string& name) {
  PngOut out(picture, output, sink, name);
  return out.Write();
}
