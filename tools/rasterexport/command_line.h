// The program's options, and reading them from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/forms/raster_form.h"
#include "host/imaging.h"
#include "host/readers/picture_reader.h"

struct Options {
  // The names on the command line, then those of each --files-from list in turn.
  std::vector<std::string> inputs;
  std::vector<std::string> fileLists;    // --files-from: files of names, "-" for standard input
  bool nulSeparated = false;             // -0: the lists' names end with NUL, not a newline
  uint32_t page = 1;                     // --page: of pictures that hold several, from 1
  std::optional<Color> background;       // --background: what transparency is composited onto
  std::optional<std::string> output;     // -o: one input's output file, "-" for standard output
  std::optional<std::string> directory;  // -d: folder for the outputs
  std::optional<std::string> modulePath;
  unsigned jobs = 0;  // 0: one per processor
  uint64_t maxPixels = kDefaultMaxPixels;
  std::optional<uint64_t> maxMemory;  // bytes for the whole process; none: DefaultMemoryBudget()
  bool force = false;
  bool keepLength = false;
  RasterForm form = RasterForm::Filter;  // --compatible, --type
  bool sync = true;  // each file reaches the disk before it is moved into place; --no-sync: not
  bool quiet = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Reads the lists of --files-from too, unless the command asks for --help or --version. Throws a
// usage error, or an unusable-argument error for a list that cannot be read
// (tools/common/program.h).
Options ParseCommandLine(int argc, char** argv);

std::string HelpText();
