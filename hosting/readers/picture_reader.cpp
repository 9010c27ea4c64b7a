// The table of formats, and reading a picture by the format its first bytes show.
#include "readers/picture_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "filter/raster_format.h"
#include "readers/bmp_reader.h"
#include "readers/gif_reader.h"
#include "readers/jpeg_reader.h"
#include "readers/pam_reader.h"
#include "readers/picture_source.h"
#include "readers/png_reader.h"
#include "readers/pnm_reader.h"
#include "readers/raster_hook.h"
#include "readers/reader_support.h"
#include "readers/tiff_reader.h"
#include "readers/webp_reader.h"

namespace {

bool StartsWith(std::span<const uint8_t> bytes, std::string_view prefix, size_t at = 0) {
  return bytes.size() >= at + prefix.size() &&
         std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

bool IsPng(std::span<const uint8_t> bytes) {
  return StartsWith(bytes, "\x89PNG\r\n\x1A\n");
}

bool IsJpeg(std::span<const uint8_t> bytes) {
  return StartsWith(bytes, "\xFF\xD8\xFF");
}

// Little-endian "II*\0" or big-endian "MM\0*"; BigTIFF has 43 where classic TIFF has 42.
bool IsTiff(std::span<const uint8_t> bytes) {
  using namespace std::string_view_literals;
  return StartsWith(bytes, "II\x2A\0"sv) || StartsWith(bytes, "MM\0\x2A"sv) ||
         StartsWith(bytes, "II\x2B\0"sv) || StartsWith(bytes, "MM\0\x2B"sv);
}

bool IsGif(std::span<const uint8_t> bytes) {
  return StartsWith(bytes, "GIF87a") || StartsWith(bytes, "GIF89a");
}

bool IsWebp(std::span<const uint8_t> bytes) {
  return StartsWith(bytes, "RIFF") && StartsWith(bytes, "WEBP", 8);
}

bool IsBmp(std::span<const uint8_t> bytes) {
  return StartsWith(bytes, "BM");
}

bool IsPnm(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6';
}

bool IsPam(std::span<const uint8_t> bytes) {
  return StartsWith(bytes, "P7\n") || StartsWith(bytes, "P7\r");
}

bool IsRaster(std::span<const uint8_t> bytes) {
  return bytes.size() >= 4 && raster_format::LoadBigEndian32(bytes.data()) == raster_format::kMagic;
}

constexpr PictureFormat kFormats[] = {
    {"PNG", ".png",
     "palette of 1 to 8 bits kept; grey to 8 bits with a grey palette (1-bit grey stays 1 bit); "
     "colour 8 or 16 bits per channel to 24 bits; alpha and transparent colours kept as a mask",
     IsPng, ReadPng},
    {"JPEG", ".jpg .jpeg .jpe .jfif",
     "grey to 8 bits with a grey palette; colour and CMYK to 24 bits", IsJpeg, ReadJpeg},
    {"TIFF", ".tif .tiff",
     "1-bit (uncompressed, PackBits, CCITT G3/G4) to 1 bit; grey 2 to 16 bits and palette to 8 "
     "bits; RGB, RGBA and CMYK, 8 or 16 bits, to 24 bits; strips or tiles; one page of several",
     IsTiff, ReadTiff, true},
    {"GIF", ".gif",
     "the first frame on its logical screen; a 2-colour table gives 1 bit, larger ones 8 bits; "
     "the transparent index kept as a mask",
     IsGif, ReadGif},
    {"WebP", ".webp", "lossy or lossless to 24 bits, with its alpha kept as a mask", IsWebp,
     ReadWebp},
    {"BMP", ".bmp .dib",
     "1, 4 and 8 bits with their palette (RLE4, RLE8), 16 bits (5-5-5 or bit fields), 24 and 32 "
     "bits to 24 bits; alpha kept as a mask where bit fields give an alpha mask",
     IsBmp, ReadBmp},
    {"PNM", ".pnm .pbm .pgm .ppm",
     "P1 and P4 to 1 bit; P2 and P5 to 8 bits with a grey palette; P3 and P6 to 24 bits", IsPnm,
     ReadPnm},
    {"PAM", ".pam",
     "BLACKANDWHITE to 1 bit, GRAYSCALE to 8 bits, RGB to 24 bits; their _ALPHA forms with a "
     "mask",
     IsPam, ReadPam},
    // Read by the program's import module, through ReadOptions::readRaster.
    {"raster", ".ras",
     "types 0 to 3; depths 1, 4 and 8 with their colour map (without one: black on white, "
     "greys), 24 and 32 to 24 bits",
     IsRaster, ReadRasterThroughHook},
};

const GraphicConversionParameters kOwnSize(Size(0, 0), false, false, false);

// The entry that completes a one-entry palette: white beside black, black beside anything else,
// so that a one-colour black or white picture stays a black-and-white one.
BitmapColor CompletingEntry(const BitmapColor& only) {
  const BitmapColor black(0, 0, 0), white(255, 255, 255);
  return only == black ? white : black;
}

// A 1-bit picture whose palette has fewer than two entries (a PNG or BMP of one colour may give
// one) gets the missing ones, so that every 1-bit picture leaves the readers with two. Writers
// and readers of other formats take a 1-bit palette to have both entries.
Graphic WithTwoEntryPalette(Graphic graphic) {
  BitmapEx picture = graphic.GetBitmapEx(kOwnSize);
  Bitmap bitmap = picture.GetBitmap(nullptr);
  if (bitmap.GetBitCount() != 1 || bitmap.GetPalette().size() >= 2) return graphic;
  const BitmapPalette& old = bitmap.GetPalette();
  const BitmapPalette palette =
      old.empty() ? BitmapPalette{BitmapColor(0, 0, 0), BitmapColor(255, 255, 255)}
                  : BitmapPalette{old[0], CompletingEntry(old[0])};
  Bitmap alpha = picture.GetAlpha();
  // Only `bitmap` holds the pixels now, so that the palette is set without copying them.
  graphic = Graphic();
  picture = BitmapEx();
  if (!bitmap.SetPalette(palette)) throw PictureError("out of memory");
  if (alpha.IsEmpty()) return Graphic(std::move(bitmap));
  return Graphic(BitmapEx(std::move(bitmap), std::move(alpha)));
}

}  // namespace

std::span<const PictureFormat> PictureFormats() {
  return kFormats;
}

const PictureFormat* DetectPictureFormat(std::span<const uint8_t> firstBytes) {
  for (const PictureFormat& format : kFormats)
    if (format.matches(firstBytes)) return &format;
  return nullptr;
}

const PictureFormat* PictureFormatOfExtension(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const PictureFormat& format : kFormats) {
    for (std::string_view list = format.extensions; !list.empty();) {
      const size_t end = std::min(list.find(' '), list.size());
      if (list.substr(0, end) == lower) return &format;
      list.remove_prefix(std::min(end + 1, list.size()));
    }
  }
  return nullptr;
}

const PictureFormat* PictureFormatOfName(std::string_view name) {
  const size_t start = name.find_last_of('/') + 1;  // 0 without a folder
  const size_t dot = name.find_last_of('.');
  // A name that begins with its only dot (".png") is a hidden name without an extension.
  if (dot == std::string_view::npos || dot <= start) return nullptr;
  return PictureFormatOfExtension(name.substr(dot));
}

std::string PictureFormatList() {
  std::string list;
  const size_t count = std::size(kFormats);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) list += i + 1 == count ? " or " : ", ";
    list += kFormats[i].name;
  }
  return list;
}

std::string UnknownFormatMessage() {
  return "not a " + PictureFormatList() + " picture";
}

namespace {

Graphic ReadFrom(PictureSource& source, const ReadOptions& options) {
  std::array<uint8_t, kSignatureBytes> first{};
  const size_t got = source.Peek(first.data(), first.size());
  if (source.ReadError() != 0)
    throw PictureError(std::string("read error: ") + std::strerror(source.ReadError()));
  if (got == 0) throw PictureError("empty file");
  const PictureFormat* format = DetectPictureFormat(std::span(first.data(), got));
  if (format == nullptr)
    throw raster_core::Error(raster_core::Cause::NotAPicture, UnknownFormatMessage());
  if (options.page == 0) throw PictureError("pages are counted from 1");
  if (options.page > 1 && !format->hasPages)
    throw PictureError(std::string("a ") + format->name + " picture has only page 1");
  return WithTwoEntryPalette(format->read(source, options));
}

}  // namespace

Graphic ReadPicture(std::FILE* file, const ReadOptions& options) {
  // Shared, so that a streamed picture's reader can keep it.
  const auto source = std::make_shared<PictureSource>(file);
  return ReadFrom(*source, options);
}

Graphic ReadPictureFromMemory(std::span<const uint8_t> bytes, const ReadOptions& options) {
  if (bytes.empty()) throw PictureError("empty file");
  // The stream only reads, so handing fmemopen a non-const pointer is safe. The source closes it
  // when it goes, which for a streamed picture is when the picture goes.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "rb"), std::fclose);
  if (!file) throw PictureError(std::string("cannot read from memory: ") + std::strerror(errno));
  const auto source = std::make_shared<PictureSource>(std::move(file));
  return ReadFrom(*source, options);
}
