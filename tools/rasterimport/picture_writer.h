// A picture that the import module reads, written as a PNG or PNM file row by row: as the module
// decodes the rows, or from the picture it made whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/imaging.h"
#include "rasterimport/command_line.h"
#include "rasterimport/file_sink.h"

struct PictureOutput {
  OutputFormat format = OutputFormat::Png;
  PnmKind pnmKind = PnmKind::Any;
  // The file had a colour map: a palette PNG, rather than a grey one.
  bool hadColorMap = false;
  // Told of the rows written; empty: nobody listens.
  std::function<void(uint64_t done, uint64_t total)> rowsWritten = {};
};

// What the rows are, as the import module hands them over (ImportRowFormat).
struct PictureShape {
  uint32_t width = 0;
  uint32_t height = 0;
  // 1 (packed, first pixel in the high bit), 4 (packed, first pixel in the high nibble), 8
  // (palette indices), 24 (blue, green, red) or 32 (blue, green, red, opacity).
  uint16_t bitCount = 24;
  // Bit counts 1, 4 and 8: the entries the file gives; indices past them are black.
  std::vector<BitmapColor> palette;

  size_t RowBytes() const { return static_cast<size_t>(Bitmap::ScanlineSizeOf(width, bitCount)); }
  // Entry `index`, black past the palette's end, as the import reads such indices.
  BitmapColor Entry(size_t index) const {
    return index < palette.size() ? palette[index] : BitmapColor(0, 0, 0);
  }
};

// Takes a picture's rows, top to bottom, and writes them to its sink. Every call throws Error
// should it fail ("cannot write NAME: ..." for a failed write).
class RowWriter {
 public:
  virtual ~RowWriter() = default;
  // What the picture is written as ("8-bit palette PNG", "PGM").
  virtual const std::string& Kind() const = 0;
  // Where the next row may be put, RowBytes() bytes: there it takes the fewest copies.
  virtual uint8_t* RowBuffer() = 0;
  // The next row, at RowBuffer() or anywhere else.
  virtual void PutRow(const uint8_t* row) = 0;
  // After the last row: the file is complete in the sink, which is flushed.
  virtual void Finish() = 0;
};

// The most memory that the writer of a picture of `shape` in `format` holds besides its sink:
// its own rows and, for PNG, libpng's.
uint64_t WriterMemory(const PictureShape& shape, OutputFormat format);

// The writer of a picture of `shape` as `output` asks, its header already in the sink. Throws
// Error when the picture cannot be written so (a colour picture named .pbm).
std::unique_ptr<RowWriter> StartPicture(const PictureShape& shape, const PictureOutput& output,
                                        FileSink& sink, const std::string& name);
std::unique_ptr<RowWriter> StartPng(const PictureShape& shape, const PictureOutput& output,
                                    FileSink& sink, const std::string& name);
std::unique_ptr<RowWriter> StartPnm(const PictureShape& shape, const PictureOutput& output,
                                    FileSink& sink, const std::string& name);

// The picture the module made whole, with its alpha mask where it gave one.
struct OutputPicture {
  Bitmap bitmap;
  Bitmap alpha;  // empty without
};

// What the rows of the whole picture are.
PictureShape ShapeOf(const OutputPicture& picture);

// Writes the whole picture through StartPicture's writer; answers what it was written as.
std::string WritePicture(const OutputPicture& picture, const PictureOutput& output, FileSink& sink,
                         const std::string& name);
