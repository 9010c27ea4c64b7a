// The program's options, and reading them from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line/options.h"
#include "forms/raster_form.h"
#include "host/imaging.h"
#include "readers/picture_reader.h"

// What the outputs' names end in by default; a name that -o gives may end in it, or in anything
// that names no other picture format.
inline constexpr const char* kRasterExtension = ".ras";

// `inputs` holds the names on the command line, then those of each --files-from list in turn.
struct Options : SharedOptions {
  std::vector<std::string> fileLists;  // --files-from: files of names, "-" for standard input
  bool nulSeparated = false;           // -0: the lists' names end with NUL, not a newline
  uint32_t page = 1;                   // --page: of pictures that hold several, from 1
  std::optional<Color> background;     // --background: what transparency is composited onto
  bool keepLength = false;
  RasterForm form = RasterForm::Filter;  // --compatible, --type
};

// Reads the lists of --files-from too, unless the command asks for --help or --version. Throws a
// usage error, or an unusable-argument error for a list that cannot be read
// (command_line/program.h).
Options ParseCommandLine(int argc, char** argv);

std::string HelpText();
