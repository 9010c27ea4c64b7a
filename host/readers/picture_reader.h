// Reading people's pictures into the host's imaging types: PNG, JPEG and PNM, told apart by their
// first bytes, never by a file name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "host/imaging.h"

enum class PictureFormat { Unknown, Png, Jpeg, Pnm };

struct ReadLimits {
  // Pictures with more pixels than this are refused before any pixel memory is taken.
  uint64_t maxPixels = uint64_t{1} << 28;
};

// Why a picture could not be read: one line, e.g. "not a PNG, JPEG or PNM picture".
class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Needs at most the first 8 bytes.
PictureFormat DetectPictureFormat(std::span<const uint8_t> firstBytes);

// Reads one picture from the file's current position. Throws PictureError.
Graphic ReadPicture(std::FILE* file, const ReadLimits& limits = {});
Graphic ReadPictureFromMemory(std::span<const uint8_t> bytes, const ReadLimits& limits = {});
