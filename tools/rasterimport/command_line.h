// rasterimport's options, and reading them from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/progress.h"

enum class OutputFormat { Png, Pnm };

// The kind of PNM file a name's extension asks for: .pbm, .pgm and .ppm each their own, .pnm
// whichever fits the picture.
enum class PnmKind { Any, Bitmap, Grey, Colour };

struct Options {
  std::vector<std::string> inputs;
  std::optional<std::string> output;     // -o: one input's output file, "-" for standard output
  std::optional<std::string> directory;  // -d: folder for the outputs
  std::optional<std::string> modulePath;
  unsigned jobs = 0;  // 0: one per processor
  uint64_t maxPixels = kDefaultMaxPixels;
  std::optional<uint64_t> maxMemory;  // bytes for the whole process; none: DefaultMemoryBudget()
  OutputFormat format = OutputFormat::Png;  // --to, or -o's extension; PNG otherwise
  PnmKind pnmKind = PnmKind::Any;
  bool alpha = false;
  bool info = false;
  bool force = false;
  bool sync = true;  // each file reaches the disk before it is moved into place; --no-sync: not
  bool quiet = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Throws a usage error (tools/common/program.h).
Options ParseCommandLine(int argc, char** argv);

std::string HelpText();
