// rasterimport's options, and reading them from the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line/options.h"

enum class OutputFormat { Png, Pnm };

// What a format's files are named by default: ".png", ".pnm".
const char* ExtensionOf(OutputFormat format);

// The kind of PNM file a name's extension asks for: .pbm, .pgm and .ppm each their own, .pnm
// whichever fits the picture.
enum class PnmKind { Any, Bitmap, Grey, Colour };

struct Options : SharedOptions {
  OutputFormat format = OutputFormat::Png;  // --to, or -o's extension; PNG otherwise
  PnmKind pnmKind = PnmKind::Any;
  bool alpha = false;
  bool info = false;
};

// Throws a usage error (command_line/program.h).
Options ParseCommandLine(int argc, char** argv);

std::string HelpText();
