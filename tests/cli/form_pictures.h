// The pictures that the program's forms of output are tried on, here and against other tools:
// depths 1, 8 and 24, widths whose rows do and do not end with a pad byte, black-and-white and
// other two-colour palettes, one-colour pictures, grey, runs with the marker byte, and runs that
// cross the ends of rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/cli/picture_files.h"

struct FormPicture {
  std::string name;  // also the stem of its file
  std::string what;  // what kind of picture it is, in a few words
  std::string extension;
  std::vector<uint8_t> bytes;
  RgbaRows colours;
  // How the filter writes it: depth and colour map entries. --compatible writes every picture at
  // depth 24 without a map.
  uint32_t depth;
  size_t entries;

  std::string File() const { return name + extension; }
};

std::vector<FormPicture> FormPictures();

// A form of output as the program's options ask for it, and what its files hold.
struct ProgramForm {
  const char* name;  // for messages and the compatibility table
  std::vector<std::string> options;
  bool compatible = false;  // depth 24 without a map
  bool encoded = true;      // type 2; else type 1
  bool keepLength = false;  // type 2's length field: the size before encoding, not as stored
};

// The default, --keep-length, --type=standard and --compatible.
std::vector<ProgramForm> ProgramForms();
