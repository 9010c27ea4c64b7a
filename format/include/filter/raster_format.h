// The raster file format, in one place: the writer, the reader, the programs and the benchmarks
// all take its layout from here.
//
// Every integer of the header is 32-bit unsigned, most significant byte first:
//
//   offset | field      | meaning
//   -------+------------+-------------------------------------------------------------------
//   0      | magic      | 0x59A66A95
//   4      | width      | pixels per row
//   8      | height     | rows
//   12     | depth      | bits per pixel: 1, 4, 8, 24 or 32
//   16     | length     | bytes of image data; writers disagree on what they count (see below)
//   20     | type       | Type: how the image data is stored
//   24     | map type   | MapType: what the colour map holds
//   28     | map length | bytes of colour map after the header
//   32     | colour map | map type 1: all reds, then all greens, then all blues, one byte each
//   ...    | image data | the rows top to bottom, each padded to an even byte count
//
// Row layout: depth 1 packs eight pixels to a byte, leftmost in the most significant bit; depth 4
// two, leftmost in the high nibble; depth 8 has one byte per pixel; depth 24 has three (blue,
// green, red, or red, green, blue for type 3); depth 32 has four, the colour and a byte that is not
// colour, which most writers put first and some last.
//
// Type 2 stores the rows run-length encoded, as a sequence of items:
//
//   b (not 0x80)   -> b once
//   0x80 0x00      -> 0x80 once
//   0x80 n-1 b     -> n copies of b, n from 2 to 256
//
// The length field is the size of the image data before encoding in what the export filter
// writes, the size as stored in what most other writers write, and 0 in old files: a reader must
// never rely on it to find the data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace raster_format {

inline constexpr uint32_t kMagic = 0x59A66A95;
inline constexpr size_t kHeaderSize = 32;

// Byte offsets of the header's fields.
inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kWidthOffset = 4;
inline constexpr size_t kHeightOffset = 8;
inline constexpr size_t kDepthOffset = 12;
inline constexpr size_t kLengthOffset = 16;
inline constexpr size_t kTypeOffset = 20;
inline constexpr size_t kMapTypeOffset = 24;
inline constexpr size_t kMapLengthOffset = 28;

// How the image data is stored.
enum class Type : uint32_t {
  Old = 0,          // as Standard; the length field may be 0
  Standard = 1,     // rows as they are
  ByteEncoded = 2,  // rows run-length encoded
  Rgb = 3,          // rows as they are, colour in red, green, blue order
  Tiff = 4,         // converted from another format's file: not raster data
  Iff = 5,          // converted from another format's file: not raster data
  Experimental = 0xFFFF,
};

// What the colour map holds.
enum class MapType : uint32_t {
  None = 0,
  EqualRgb = 1,  // three planes of equal length: reds, greens, blues
  Raw = 2,       // bytes of the writer's own meaning
};

// Run-length items.
inline constexpr uint8_t kRunMarker = 0x80;
// The count byte after a marker that stands for the marker itself, once.
inline constexpr uint8_t kEscapedMarker = 0x00;
// A run item stands for 2 to 256 copies; its count byte is the number of copies less one.
inline constexpr unsigned kShortestRun = 2;
inline constexpr unsigned kLongestRun = 256;
// Bytes of the longest item: marker, count, byte.
inline constexpr size_t kRunItemSize = 3;

// The largest number of palette entries a colour map can give.
inline constexpr uint32_t kMaxPaletteEntries = 256;
// A map of type EqualRgb is this many planes of one byte per entry.
inline constexpr uint32_t kColorMapPlanes = 3;
inline constexpr uint32_t kMaxColorMapLength = kColorMapPlanes * kMaxPaletteEntries;

// Bits per pixel that the export filter writes: 1, 8, 24 and 32.
constexpr bool IsKnownDepth(uint32_t depth) noexcept {
  return depth == 1 || depth == 8 || depth == 24 || depth == 32;
}
// Bits per pixel that files hold: those, and 4 from other writers.
constexpr bool IsFileDepth(uint32_t depth) noexcept {
  return IsKnownDepth(depth) || depth == 4;
}
// Depths whose pixels are palette indices, which a colour map of type EqualRgb gives colours.
constexpr bool HasPalette(uint32_t depth) noexcept {
  return depth <= 8;
}
// The palette entries that the pixels of a palette depth can reach: 2, 16 or 256.
constexpr uint32_t ReachableEntries(uint32_t depth) noexcept {
  return uint32_t{1} << depth;
}

// Colour pixels of depth 24 and 32: bytes per pixel, and where the three colour bytes start. The
// byte before the colour at depth 32 is padding to most writers and opacity to some.
constexpr uint32_t BytesPerPixel(uint32_t depth) noexcept {
  return depth / 8;
}
constexpr uint32_t ColorOffset(uint32_t depth) noexcept {
  return depth == 32 ? 1 : 0;
}
// Where depth 32 has the byte that is not colour: first, the colour after it (ColorOffset), in most
// writers' pixels; last, after blue, green and red, as padding in some writers' pixels of types 0
// to 2.
inline constexpr uint32_t kExtraByteFirst = 0;
inline constexpr uint32_t kExtraByteLast = 3;

// Whether rows of this type are run-length encoded, and whether their colour is red first.
constexpr bool IsEncoded(uint32_t type) noexcept {
  return type == static_cast<uint32_t>(Type::ByteEncoded);
}
constexpr bool IsRedFirst(uint32_t type) noexcept {
  return type == static_cast<uint32_t>(Type::Rgb);
}
// The types whose rows are raster data: Old, Standard, ByteEncoded and Rgb.
constexpr bool IsRasterType(uint32_t type) noexcept {
  return type <= static_cast<uint32_t>(Type::Rgb);
}
// A name for every type code that has one, for messages; null for the others.
constexpr const char* TypeName(uint32_t type) noexcept {
  switch (static_cast<Type>(type)) {
    case Type::Old:
      return "old";
    case Type::Standard:
      return "standard";
    case Type::ByteEncoded:
      return "byte-encoded";
    case Type::Rgb:
      return "RGB";
    case Type::Tiff:
      return "TIFF";
    case Type::Iff:
      return "IFF";
    case Type::Experimental:
      return "experimental";
  }
  return nullptr;
}

// One row's bytes: depth x width bits, rounded up to a whole number of 16-bit units.
constexpr uint64_t RowLength(uint32_t depth, uint32_t width) noexcept {
  return ((static_cast<uint64_t>(depth) * width + 15) >> 3) & ~uint64_t{1};
}
// Bytes of the pixels of one row, before the row's pad byte.
constexpr uint64_t RowPixelBytes(uint32_t depth, uint32_t width) noexcept {
  return (static_cast<uint64_t>(depth) * width + 7) >> 3;
}
// Whether a row ends with a pad byte.
constexpr bool RowHasPad(uint32_t depth, uint32_t width) noexcept {
  return RowPixelBytes(depth, width) % 2 != 0;
}
// Bytes of image data before encoding: more than 32 bits hold when the file cannot say it.
constexpr uint64_t ImageDataLength(uint32_t depth, uint32_t width, uint32_t height) noexcept {
  return RowLength(depth, width) * height;
}

constexpr uint32_t LoadBigEndian32(const uint8_t* bytes) noexcept {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}
constexpr void StoreBigEndian32(uint8_t* bytes, uint32_t value) noexcept {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

// The header's fields as numbers.
struct Header {
  uint32_t magic = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t depth = 0;
  uint32_t length = 0;
  uint32_t type = 0;
  uint32_t mapType = 0;
  uint32_t mapLength = 0;
};

constexpr Header LoadHeader(const uint8_t* bytes) noexcept {
  Header header;
  header.magic = LoadBigEndian32(bytes + kMagicOffset);
  header.width = LoadBigEndian32(bytes + kWidthOffset);
  header.height = LoadBigEndian32(bytes + kHeightOffset);
  header.depth = LoadBigEndian32(bytes + kDepthOffset);
  header.length = LoadBigEndian32(bytes + kLengthOffset);
  header.type = LoadBigEndian32(bytes + kTypeOffset);
  header.mapType = LoadBigEndian32(bytes + kMapTypeOffset);
  header.mapLength = LoadBigEndian32(bytes + kMapLengthOffset);
  return header;
}

constexpr void StoreHeader(const Header& header, uint8_t* bytes) noexcept {
  StoreBigEndian32(bytes + kMagicOffset, header.magic);
  StoreBigEndian32(bytes + kWidthOffset, header.width);
  StoreBigEndian32(bytes + kHeightOffset, header.height);
  StoreBigEndian32(bytes + kDepthOffset, header.depth);
  StoreBigEndian32(bytes + kLengthOffset, header.length);
  StoreBigEndian32(bytes + kTypeOffset, header.type);
  StoreBigEndian32(bytes + kMapTypeOffset, header.mapType);
  StoreBigEndian32(bytes + kMapLengthOffset, header.mapLength);
}

}  // namespace raster_format
