// The program's options, and reading them from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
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

// A command line that cannot be run, with the reason in one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A list of names that --files-from gives and that cannot be read, with the reason in one line.
class ListError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the lists of --files-from too, unless the command asks for --help or --version. Throws
// UsageError, or ListError.
Options ParseCommandLine(int argc, char** argv);

const char* HelpText();
