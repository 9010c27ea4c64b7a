// Reading people's pictures into the host's imaging types. The formats are told apart by their
// first bytes, never by a file name; PictureFormats() lists them, one row each.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.h"
#include "host/imaging.h"
#include "host/input_stream.h"
#include "host/pixel_limit.h"

struct ReadOptions;
namespace raster_core {
class RowReceiver;
}

// Reads a raster file, whose reader is not among these but loaded by the program at run time (the
// import module): `source` gives the file's bytes from its first on. With `rows`, the rows go to
// it as they are decoded and no picture is made (raster_core::ImportRequest::rows), for a
// streamed picture. Throws PictureError.
using RasterReaderHook = std::function<Graphic(StreamSource& source, const ReadOptions& options,
                                               raster_core::RowReceiver* rows)>;

struct ReadOptions {
  // Pictures with more pixels than this are refused before any pixel memory is taken; the
  // default, kDefaultMaxPixels, is the import module's too.
  uint64_t maxPixels = kDefaultMaxPixels;
  // Told once, as soon as a reader knows it and before it takes any of it, how many bytes reading
  // the picture will hold at its peak: the bitmap and the decoder's own buffers. It may wait until
  // that much memory is free, or throw PictureError to refuse the picture. Empty: no budget.
  std::function<void(uint64_t bytes)> reserveMemory = {};
  // Told as rows are decoded: rows done of all rows to decode (an interlaced picture's passes
  // count each row once per pass). It must not throw. Empty: nobody listens.
  std::function<void(uint64_t done, uint64_t total)> rowsRead = {};
  // Told, in one line, of damage that the reader got past without losing a pixel (a JPEG whose
  // end marker is missing). Empty: such notices are dropped.
  std::function<void(const std::string& notice)> notice = {};
  // The page of a file that holds several (TIFF), counted from 1. A page past the last one is an
  // error; formats of one picture take only page 1.
  uint32_t page = 1;
  // Raster files are read through this; empty: they are refused, by name.
  RasterReaderHook readRaster = {};
  // A picture that can be decoded in order comes as a streamed bitmap (Bitmap::Streamed), its rows
  // decoded as an export reads them, in the memory of a window of rows and the decoder's state:
  // PNM, PAM, PNG that is not interlaced, JPEG of one scan, TIFF of 1 to 16 bits in strips or
  // tiles, GIF that is not interlaced, WebP and raster files (through `readRaster`), each when the
  // palette it has before its rows covers every index, as a colour map written before the rows
  // must, and its bitmap is not of 4 bits, which the export converts whole. Others come whole.
  // Such a picture has no mask: the pixels below full opacity are counted as its rows are
  // decoded (BitmapRowSource::NotOpaquePixels); so it is not for compositing. The file must stay
  // open, and the bytes of ReadPictureFromMemory unchanged, while its rows are read; reports of
  // rows read and notices come as they are decoded.
  bool streamed = false;
  // About how many bytes of rows a band of a streamed picture holds, at least one row: the
  // export reads one band while the next is decoded (Bitmap::Streamed). A megabyte by default,
  // in which the hand-over of a band between the two threads costs little beside its rows.
  uint64_t streamWindowBytes = uint64_t{1} << 20;
};

// Why a picture could not be read: one line, e.g. "truncated GIF picture", as the core's error
// (Cause::Damaged unless said otherwise).
using PictureError = raster_core::Error;

class PictureSource;

// One picture format: how its files begin and what it becomes.
struct PictureFormat {
  const char* name;  // "PNG"
  // The extensions of its files' names, lower case, separated by spaces, the usual one first
  // (".jpg .jpeg"). They tell no file's format, which its first bytes tell, but what an output's
  // name promises (PictureFormatOfName).
  const char* extensions;
  // What its pictures become, in a line: the depths and colour maps they are written with.
  const char* gives;
  // Whether a file beginning with these bytes (at most kSignatureBytes of them, fewer when the
  // file is shorter) is of this format.
  bool (*matches)(std::span<const uint8_t> firstBytes);
  // Reads one picture from the source. Throws PictureError.
  Graphic (*read)(PictureSource& source, const ReadOptions& options);
  // Whether a file may hold several pages, of which ReadOptions::page picks one.
  bool hasPages = false;
};

// The most first bytes that any format's signature test looks at.
inline constexpr size_t kSignatureBytes = 12;

// Every format the readers know, in the order they are tried and listed.
std::span<const PictureFormat> PictureFormats();

// The format whose signature the bytes start with; null when none is.
const PictureFormat* DetectPictureFormat(std::span<const uint8_t> firstBytes);

// The format whose extensions hold `extension` (".png", case aside); null when none does.
const PictureFormat* PictureFormatOfExtension(std::string_view extension);
// The same for the extension of the file name `name` (its last): what a program that writes
// another format should not call its output.
const PictureFormat* PictureFormatOfName(std::string_view name);

// The formats' names in a line: "PNG, JPEG, ..., PAM or raster".
std::string PictureFormatList();

// The refusal of a file of no known format: "not a PNG, JPEG, ... or raster picture".
std::string UnknownFormatMessage();

// Reads one picture from the file's current position. Throws PictureError. Whatever the format, a
// 1-bit picture comes with a palette of two entries: one that the file gives only one of is
// completed with white beside black, and with black beside any other colour.
Graphic ReadPicture(std::FILE* file, const ReadOptions& options = {});
Graphic ReadPictureFromMemory(std::span<const uint8_t> bytes, const ReadOptions& options = {});
