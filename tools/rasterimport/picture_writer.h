// A picture that the import module read, written as a PNG or PNM file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/imaging.h"
#include "tools/rasterimport/command_line.h"
#include "tools/rasterimport/file_sink.h"

struct PictureOutput {
  OutputFormat format = OutputFormat::Png;
  PnmKind pnmKind = PnmKind::Any;
  // The file had a colour map: a palette PNG, rather than a grey one.
  bool hadColorMap = false;
  // Told of the rows written; empty: nobody listens.
  std::function<void(uint64_t done, uint64_t total)> rowsWritten = {};
};

// The picture's pixels as the file will have them: the palette with the entries that indices past
// it read as (black), and an alpha mask only where the import gave one.
struct OutputPicture {
  Bitmap bitmap;
  Bitmap alpha;  // empty without
};

// Writes the picture to `sink`, and answers what it was written as ("8-bit palette PNG", "PGM").
// Throws ToolError ("cannot write NAME: ..." for a failed write).
std::string WritePicture(const OutputPicture& picture, const PictureOutput& output, FileSink& sink,
                         const std::string& name);

std::string WritePng(const OutputPicture& picture, const PictureOutput& output, FileSink& sink,
                     const std::string& name);
std::string WritePnm(const OutputPicture& picture, const PictureOutput& output, FileSink& sink,
                     const std::string& name);
