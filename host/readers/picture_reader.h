// Reading people's pictures into the host's imaging types: PNG, JPEG and PNM, told apart by their
// first bytes, never by a file name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <stdexcept>

#include "host/imaging.h"
#include "host/progress.h"

enum class PictureFormat { Unknown, Png, Jpeg, Pnm };

struct ReadOptions {
  // Pictures with more pixels than this are refused before any pixel memory is taken; the
  // default, kDefaultMaxPixels, is the import module's too.
  uint64_t maxPixels = kDefaultMaxPixels;
  // Told once, as soon as a reader knows it and before it takes any of it, how many bytes reading
  // the picture will hold at its peak: the bitmap and the decoder's own buffers. It may wait until
  // that much memory is free, or throw PictureError to refuse the picture. Empty: no budget.
  std::function<void(uint64_t bytes)> reserveMemory = {};
  // Told as rows are decoded: rows done of all rows to decode (an interlaced picture's passes
  // count each row once per pass). Empty: nobody listens.
  std::function<void(uint64_t done, uint64_t total)> rowsRead = {};
};

// Why a picture could not be read: one line, e.g. "not a PNG, JPEG or PNM picture".
class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Needs at most the first 8 bytes.
PictureFormat DetectPictureFormat(std::span<const uint8_t> firstBytes);

// Reads one picture from the file's current position. Throws PictureError.
Graphic ReadPicture(std::FILE* file, const ReadOptions& options = {});
Graphic ReadPictureFromMemory(std::span<const uint8_t> bytes, const ReadOptions& options = {});
