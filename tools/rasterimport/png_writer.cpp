// PNG through libpng. As in the readers, libpng reports errors by calling back and leaves its C
// frames by longjmp; so it is called only from small functions that set the jump point and hold
// no C++ objects, and the C++ work happens between them.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "command_line/program.h"
#include "rasterimport/picture_writer.h"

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

// Keeps libpng's reason and leaves its frames: an error function that returns would hand the
// error to libpng's own, which prints a line of its own before it jumps.
void RecordError(png_structp png, png_const_charp text) {
  auto* session = static_cast<PngSession*>(png_get_error_ptr(png));
  std::snprintf(session->message, sizeof session->message, "%s", text);
  png_longjmp(png, 1);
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
  // libpng's default limits stop at a million pixels across or down; every picture that the
  // import reads may be written.
  png_set_user_limits(session.png, Bitmap::kMaxDimension, Bitmap::kMaxDimension);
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

class PngRows final : public RowWriter {
 public:
  PngRows(const PictureShape& shape, const PictureOutput& output, FileSink& sink,
          const std::string& name)
      : output_(output), name_(name), height_(shape.height), row_(shape.RowBytes()) {
    session_.sink = &sink;
    session_.png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &session_, RecordError, IgnoreWarning);
    if (session_.png == nullptr) throw Error(Cause::Memory, "out of memory for the PNG writer");
    session_.info = png_create_info_struct(session_.png);
    if (session_.info == nullptr) {
      png_destroy_write_struct(&session_.png, nullptr);
      throw Error(Cause::Memory, "out of memory for the PNG writer");
    }
    try {
      Check(StartPng(session_, ShapeOf(shape, output.hadColorMap)));
    } catch (...) {
      png_destroy_write_struct(&session_.png, &session_.info);
      throw;
    }
  }
  ~PngRows() override { png_destroy_write_struct(&session_.png, &session_.info); }
  PngRows(const PngRows&) = delete;
  PngRows& operator=(const PngRows&) = delete;

  const std::string& Kind() const override { return kind_; }
  uint8_t* RowBuffer() override { return row_.data(); }

  void PutRow(const uint8_t* row) override {
    Check(WriteRow(session_, row));
    ++rowsDone_;
    if (output_.rowsWritten) output_.rowsWritten(rowsDone_, height_);
  }

  void Finish() override {
    Check(FinishPng(session_));
    if (!session_.sink->Flush()) Check(false);
  }

 private:
  PngShape ShapeOf(const PictureShape& picture, bool hadColorMap) {
    PngShape shape;
    shape.width = picture.width;
    shape.height = picture.height;
    if (picture.bitCount <= 8 && hadColorMap) {
      shape.bitDepth = picture.bitCount;
      shape.colorType = PNG_COLOR_TYPE_PALETTE;
      // Every index the rows can hold has its entry, those past the file's map black: the
      // palette goes out before the rows, which alone tell which indices are used.
      shape.paletteEntries = 1 << picture.bitCount;
      for (int i = 0; i < shape.paletteEntries; ++i) {
        const BitmapColor colour = picture.Entry(static_cast<size_t>(i));
        shape.palette[i] = {colour.GetRed(), colour.GetGreen(), colour.GetBlue()};
      }
      kind_ = std::to_string(shape.bitDepth) + "-bit palette PNG";
    } else if (picture.bitCount <= 8) {
      // Without a map, depth 1 is black on white (bit 1 black), depths 4 and 8 the 16 and 256
      // greys, which are the levels of a grey PNG of their bit depth.
      shape.bitDepth = picture.bitCount;
      shape.colorType = PNG_COLOR_TYPE_GRAY;
      shape.invertMono = picture.bitCount == 1;
      kind_ = std::to_string(shape.bitDepth) + "-bit grey PNG";
    } else {
      const bool alpha = picture.bitCount == 32;
      shape.colorType = alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
      shape.bgr = true;
      kind_ = alpha ? "RGBA PNG" : "RGB PNG";
    }
    return shape;
  }

  void Check(bool ok) const {
    if (ok) return;
    if (session_.sink->Error() != 0) raster_core::ThrowWriteError(name_, session_.sink->Error());
    throw Error(Cause::Damaged, std::string("cannot make the PNG file: ") + session_.message);
  }

  PngSession session_;
  const PictureOutput& output_;
  const std::string& name_;
  uint32_t height_;
  PixelVector<uint8_t> row_;
  std::string kind_;
  uint32_t rowsDone_ = 0;
};

}  // namespace

std::unique_ptr<RowWriter> StartPng(const PictureShape& shape, const PictureOutput& output,
                                    FileSink& sink, const std::string& name) {
  return std::make_unique<PngRows>(shape, output, sink, name);
}
