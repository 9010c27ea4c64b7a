// What an import filter tells its host about the raster file it read, besides the picture: the
// header's fields, what the length field turned out to hold, what was odd about the file, and,
// when it refused the file, why. The filter fills it in as far as it got, in place and without
// allocating.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// What the header's length field holds, found once every row was read.
enum class LengthFieldHolds : uint8_t {
  Unknown,                // the rows were not all read
  Zero,                   // as old files have it
  EncodedSize,            // the bytes of image data in the file, as most writers store it
  DecodedSize,            // the bytes of image data before encoding, as the export filter writes it
  EncodedAndDecodedSize,  // both, which are one number when the data is not encoded
  Neither,
};

// Things a file did that the format does not foresee, and that were read past.
enum ImportOddity : uint32_t {
  kIndicesPastMap = 1 << 0,     // pixels whose palette index has no map entry, read as black
  kBytesAfterLastRow = 1 << 1,  // data after the end of the last row, ignored
  kRunPastLastRow = 1 << 2,     // a run that goes on past the end of the last row, cut there
};

// Why a file was refused, for a host that acts on the kind of refusal rather than its words.
enum class ImportRefusal : uint8_t {
  None,        // not refused
  NotARaster,  // no raster file at all: empty, or another magic number
  Damaged,     // cut short, unreadable, or of a type, depth or map that is not read
  TooLarge,    // above the pixel limit or larger than a bitmap can be
  Memory,      // the memory was refused by the host's budget or could not be had
  Stopped,     // the host's row receiver stopped the import
};

// Where depth-32 pixels have the byte that is not colour, found from the pixels before the first
// row is handed on.
enum class ExtraByte : uint8_t {
  Unknown,      // not depth 32, or no row was reached
  First,        // before the colour: the same in every pixel looked at, and the last byte is not
  FirstUntold,  // before the colour, as most writers put it: the pixels looked at do not tell
  Last,         // after the colour: the same in every pixel looked at, and the first byte is not
};

struct ImportReport {
  static constexpr size_t kReasonSize = 200;

  // The header's fields, as the file has them; valid once headerRead is true.
  bool headerRead = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t length = 0;
  uint32_t type = 0;
  uint32_t mapType = 0;
  uint32_t mapLength = 0;
  // Entries of a map of three planes: the map length over 3; 0 for other maps.
  uint32_t mapEntries = 0;
  // Depth 32: where the byte besides the colour was taken from.
  ExtraByte extraByte = ExtraByte::Unknown;

  // Set once every row was read.
  LengthFieldHolds lengthField = LengthFieldHolds::Unknown;
  // Bytes of image data that the rows took from the file.
  uint64_t dataBytes = 0;
  // ImportOddity bits.
  uint32_t oddities = 0;

  // One line, empty unless the file was refused, and what kind of refusal it was.
  char reason[kReasonSize] = {};
  ImportRefusal refusal = ImportRefusal::None;

  bool HasOddity(ImportOddity oddity) const noexcept { return (oddities & oddity) != 0; }
};
