// The picture readers: what each kind of PNG, JPEG and PNM becomes, and how bad files are refused.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "readers/picture_reader.h"
#include "support/fixtures.h"
#include "support/picture_files.h"

namespace {

Bitmap BitmapOf(const Graphic& graphic) {
  return graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false))
      .GetBitmap(nullptr);
}

BitmapEx BitmapExOf(const Graphic& graphic) {
  return graphic.GetBitmapEx(GraphicConversionParameters(Size(0, 0), false, false, false));
}

// Catches PictureError alone: an exception of another type leaves the helper and fails the test
// that called it. A picture that reads well gives the bracketed text, which contains none of the
// reasons the tests look for.
std::string ReadError(const std::vector<uint8_t>& bytes, ReadOptions limits = {}) {
  try {
    ReadPictureFromMemory(bytes, limits);
  } catch (const PictureError& error) {
    return error.what();
  }
  return "(read without error)";
}

bool IsGreyPalette(const BitmapPalette& palette) {
  if (palette.size() != 256) return false;
  for (unsigned i = 0; i < 256; ++i)
    if (palette[i] !=
        BitmapColor(static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)))
      return false;
  return true;
}

std::string FormatOf(const std::vector<uint8_t>& bytes) {
  // span::first must not be asked for more than the span holds, so short inputs such as the
  // two-byte ones below are passed whole.
  const PictureFormat* format =
      DetectPictureFormat(std::span(bytes).first(std::min(bytes.size(), kSignatureBytes)));
  return format == nullptr ? "unknown" : format->name;
}

TEST(PictureFormat, IsToldByContent) {
  EXPECT_EQ(FormatOf(EncodePng(GreyPng(2, 2, 8))), "PNG");
  EXPECT_EQ(FormatOf(EncodeJpeg(8, 8, 1, std::vector<uint8_t>(64, 9))), "JPEG");
  for (const char* pnm : {"P1", "P2", "P3", "P4", "P5", "P6"})
    EXPECT_EQ(FormatOf(BytesOf(pnm)), "PNM") << pnm;
  // Signatures with zero bytes are given with their length, since a std::string built from a plain
  // literal stops at the first zero: the little-endian TIFF one would be left with 3 bytes of its
  // 8.
  const std::pair<std::string, const char*> cases[] = {
      {"P7\nWIDTH 1\n", "PAM"},
      {std::string("II*\0\x08\0\0\0", 8), "TIFF"},
      {std::string("MM\0*\0\0\0\x08", 8), "TIFF"},
      {"GIF87a", "GIF"},
      {"GIF89a", "GIF"},
      {std::string("RIFF\x10\0\0\0WEBPVP8L", 16), "WebP"},
      {std::string("BM\x3e\0\0\0", 6), "BMP"},
      {std::string("\x59\xA6\x6A\x95\0\0", 6), "raster"},
      {std::string("\x95\x6A\xA6\x59", 4), "unknown"},  // the magic the wrong way round
      {"P7 332\n", "unknown"},                          // XV's thumbnails, not PAM
      {"P0", "unknown"},
      {"GIF90a", "unknown"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "unknown"},
      {"", "unknown"},
      {"\x89PNG", "unknown"},
  };
  for (const auto& [bytes, format] : cases) EXPECT_EQ(FormatOf(BytesOf(bytes)), format) << bytes;
}

TEST(PictureFormat, EveryFormatIsListedWithWhatItGivesAndNamedInTheRefusal) {
  for (const PictureFormat& format : PictureFormats()) {
    EXPECT_GT(std::string(format.gives).size(), 20u) << format.name;
    EXPECT_NE(UnknownFormatMessage().find(format.name), std::string::npos) << format.name;
  }
  EXPECT_EQ(UnknownFormatMessage(),
            "not a PNG, JPEG, TIFF, GIF, WebP, BMP, PNM, PAM or raster picture");
}

// Raster files are read by a reader the program supplies: without one they are refused by name,
// and the one given gets the file's bytes from the first on, the signature included.
TEST(PictureFormat, FilesOfTheFormatGoToTheProgramsReader) {
  // 18 bytes: four of signature, 13 of text and the literal's closing zero.
  const std::vector<uint8_t> file = BytesOf(std::string("\x59\xA6\x6A\x95 and the rest", 18));
  EXPECT_EQ(ReadError(file),
            "raster files are read by the import module, which is not loaded here");
  std::vector<uint8_t> given;
  ReadOptions options;
  options.maxPixels = 77;
  // Stands in for the import module: it checks that maxPixels arrives unchanged and that no row
  // receiver is passed, then drains the stream in pieces until a read returns a count of 0.
  options.readRaster = [&](StreamSource& source, const ReadOptions& passed,
                           raster_core::RowReceiver* rows) {
    EXPECT_EQ(rows, nullptr);
    EXPECT_EQ(passed.maxPixels, 77u);
    uint8_t chunk[5];
    for (SourceRead got = source.Read(chunk, sizeof chunk); got.count != 0;
         got = source.Read(chunk, sizeof chunk))
      given.insert(given.end(), chunk, chunk + got.count);
    return Graphic(Bitmap(1, 1, 24));
  };
  EXPECT_FALSE(ReadPictureFromMemory(file, options).IsEmpty());
  EXPECT_EQ(given, file);
}

// Every reader tells of its rows as it decodes them, up to all of them: the progress bar of the
// programs covers reading too.
TEST(PictureFormat, ReadersReportTheRowsTheyRead) {
  PngPicture interlaced = ColourPng(9, 7, PNG_COLOR_TYPE_RGB, 8);
  interlaced.interlaced = true;
  // The raw sizes match the headers: 9 one-bit pixels take 2 bytes a row, so P4 9 3 has 6 bytes,
  // and P6 1 4 has 4 rows of 3.
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"PNG", EncodePng(GreyPng(5, 9, 8))},
      {"interlaced PNG", EncodePng(interlaced)},
      {"JPEG", EncodeJpeg(16, 24, 3, SmoothRgb(16, 24))},
      {"progressive JPEG", EncodeJpeg(16, 24, 3, SmoothRgb(16, 24), 90, true)},
      {"PBM", BytesOf("P4 9 3\n" + std::string(6, '\x55'))},
      {"PGM text", BytesOf("P2 2 3 9 1 2 3 4 5 6")},
      {"PPM", BytesOf("P6 1 4 255\n" + std::string(12, 'x'))},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    ReadOptions options;
    options.rowsRead = [&](uint64_t done, uint64_t total) { reports.emplace_back(done, total); };
    ReadPictureFromMemory(bytes, options);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().first, reports.back().second);
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_LE(reports[i].first, reports[i].second);
      // The count may not fall while the total stays the same. A report with a new total is not
      // compared with the one before it, so a reader may start again with another total.
      if (i > 0 && reports[i].second == reports[i - 1].second) {
        EXPECT_GE(reports[i].first, reports[i - 1].first);
      }
    }
  }
}

// One PNG and what it must become. bitCount is that of the bitmap, not of the file: grey of 2, 4
// or 16 bits gives 8.
struct PngCase {
  const char* name;
  PngPicture picture;
  uint16_t bitCount;
  size_t paletteSize;  // 0: true colour; 256 with a grey palette for grey pictures
  bool hasAlpha;
};

std::vector<PngCase> PngCases() {
  auto interlaced = [](PngPicture picture) {
    picture.interlaced = true;
    return picture;
  };
  // Palette pictures keep the file's depth and entry count, and 1-bit grey stays at 1 bit with two
  // levels; other grey is widened or cut to 8 bits with the full grey palette. Some widths end
  // inside a byte: 13 pixels of 1 bit take two bytes a row, with three bits unused.
  return {
      {"palette 1 bit", PalettePng(13, 5, 1, 2), 1, 2, false},
      {"palette 2 bits", PalettePng(11, 4, 2, 3), 2, 3, false},
      {"palette 4 bits", PalettePng(9, 6, 4, 16), 4, 16, false},
      {"palette 8 bits", PalettePng(21, 13, 8, 200), 8, 200, false},
      {"palette 4 bits interlaced", interlaced(PalettePng(17, 11, 4, 12)), 4, 12, false},
      {"grey 1 bit", GreyPng(19, 3, 1), 1, 2, false},
      {"grey 2 bits", GreyPng(7, 5, 2), 8, 256, false},
      {"grey 4 bits", GreyPng(9, 5, 4), 8, 256, false},
      {"grey 8 bits", GreyPng(10, 7, 8), 8, 256, false},
      {"grey 16 bits", GreyPng(10, 7, 16), 8, 256, false},
      {"grey and alpha", ColourPng(6, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 8), 8, 256, true},
      {"rgb 8 bits", ColourPng(12, 9, PNG_COLOR_TYPE_RGB, 8), 24, 0, false},
      {"rgb 16 bits", ColourPng(12, 9, PNG_COLOR_TYPE_RGB, 16), 24, 0, false},
      {"rgb interlaced", interlaced(ColourPng(15, 10, PNG_COLOR_TYPE_RGB, 8)), 24, 0, false},
      {"rgba 8 bits", ColourPng(8, 6, PNG_COLOR_TYPE_RGB_ALPHA, 8), 32, 0, true},
      {"rgba 16 bits interlaced", interlaced(ColourPng(8, 9, PNG_COLOR_TYPE_RGB_ALPHA, 16)), 32, 0,
       true},
  };
}

TEST(PngReader, EachKindGivesItsBitCountPaletteAndColours) {
  for (const PngCase& c : PngCases()) {
    SCOPED_TRACE(c.name);
    const BitmapEx picture = BitmapExOf(ReadPictureFromMemory(EncodePng(c.picture)));
    const Bitmap bitmap = picture.GetBitmap(nullptr);
    EXPECT_EQ(bitmap.GetBitCount(), c.bitCount);
    EXPECT_EQ(bitmap.GetPalette().size(), c.paletteSize);
    if (c.paletteSize == 256) {
      EXPECT_TRUE(IsGreyPalette(bitmap.GetPalette()));
    }
    EXPECT_EQ(CompareRows(RowsOf(bitmap), ColoursOf(c.picture)), "");
    EXPECT_EQ(picture.HasAlpha(), c.hasAlpha);
  }
}

TEST(PngReader, OneBitGreyIsBlackThenWhite) {
  const Bitmap bitmap = BitmapOf(ReadPictureFromMemory(EncodePng(GreyPng(8, 2, 1))));
  EXPECT_EQ(bitmap.GetPalette(), (BitmapPalette{BitmapColor(0, 0, 0), BitmapColor(255, 255, 255)}));
}

TEST(PngReader, AlphaGoesToTheMaskAndNotIntoThePixels) {
  const PngPicture png = ColourPng(5, 3, PNG_COLOR_TYPE_RGB_ALPHA, 8);
  const BitmapEx picture = BitmapExOf(ReadPictureFromMemory(EncodePng(png)));
  ASSERT_TRUE(picture.HasAlpha());
  const Bitmap& alpha = picture.GetAlpha();
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) {
      // A row is 5 pixels of 4 samples, 20 bytes, so the alpha of pixel x is at y * 20 + x * 4 +
      // 3: for x = 2, y = 1 that is 31.
      EXPECT_EQ(alpha.GetScanline(y)[x], png.samples[y * 20 + x * 4 + 3]);
      EXPECT_EQ(picture.GetBitmap(nullptr).GetScanline(y)[4 * x + 3], 0);
    }
}

TEST(PngReader, PaletteWithTransparencyStaysAPalettePictureWithAMaskByIndex) {
  PngPicture png = PalettePng(6, 6, 4, 5);
  // Two alpha values for five palette entries: index 0 is fully transparent, 1 about half, and 2
  // to 4 have none given, which PNG defines as opaque, 255.
  png.transparency = {0, 128};
  const BitmapEx picture = BitmapExOf(ReadPictureFromMemory(EncodePng(png)));
  const Bitmap bitmap = picture.GetBitmap(nullptr);
  EXPECT_EQ(bitmap.GetBitCount(), 4);
  EXPECT_EQ(CompareRows(RowsOf(bitmap), ColoursOf(png)), "");
  ASSERT_TRUE(picture.HasAlpha());
  for (uint32_t y = 0; y < 6; ++y)
    for (uint32_t x = 0; x < 6; ++x) {
      const unsigned index = bitmap.GetPixel(y, x).GetIndex();
      EXPECT_EQ(picture.GetAlpha().GetScanline(y)[x], index < 2 ? png.transparency[index] : 255);
    }
}

TEST(PngReader, IndicesPastThePaletteShowBlack) {
  PngPicture png = PalettePng(4, 1, 4, 16);  // indices 0..3
  // The palette is cut to two entries while the pixels still use 0 to 3. The reader must grow it
  // to four and leave the index as it was, or looking up index 3 would run past the end.
  png.palette = {png.palette[0], png.palette[1]};
  const Bitmap bitmap = BitmapOf(ReadPictureFromMemory(EncodePng(png)));
  ASSERT_EQ(bitmap.GetPalette().size(), 4u);
  EXPECT_EQ(bitmap.GetPalette()[3], BitmapColor(0, 0, 0));
  EXPECT_EQ(bitmap.GetPixel(0, 3).GetIndex(), 3);
}

// PNG of `width` x `height` whose IHDR claims other dimensions, with a correct CRC.
std::vector<uint8_t> PngClaiming(uint32_t width, uint32_t height) {
  // The fixed layout gives the offsets: 8 bytes of signature, then IHDR's length at 8, its type at
  // 12, width at 16, height at 20, five one-byte fields, and the CRC at 29. The pixel data stays
  // that of a 1 x 1 picture.
  std::vector<uint8_t> bytes = EncodePng(GreyPng(1, 1, 8));
  auto put32 = [&](size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  };
  put32(16, width);
  put32(20, height);
  // The CRC covers the type and the 13 data bytes, 17 in all from offset 12. Were it not renewed,
  // the file would be refused for its checksum and not for its size.
  put32(29, static_cast<uint32_t>(crc32(0, bytes.data() + 12, 17)));
  return bytes;
}

// JPEG whose frame header claims `width` x `height`.
std::vector<uint8_t> JpegClaiming(uint16_t width, uint16_t height) {
  std::vector<uint8_t> bytes = EncodeJpeg(8, 8, 3, SmoothRgb(8, 8));
  // The search starts after the two-byte start marker and stops at the first FF C0, a baseline
  // frame header. After the marker come two bytes of length and one of precision, so height is at
  // + 5 and width at + 7, high byte first.
  for (size_t i = 2; i + 9 < bytes.size(); ++i)
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      bytes[i + 5] = static_cast<uint8_t>(height >> 8), bytes[i + 6] = static_cast<uint8_t>(height);
      bytes[i + 7] = static_cast<uint8_t>(width >> 8), bytes[i + 8] = static_cast<uint8_t>(width);
      break;
    }
  return bytes;
}

TEST(Readers, RefuseBadFilesWithAClearReason) {
  const auto png = EncodePng(ColourPng(40, 30, PNG_COLOR_TYPE_RGB, 8));
  const auto jpeg = EncodeJpeg(48, 48, 3, SmoothRgb(48, 48));
  auto half = [](std::vector<uint8_t> bytes) {
    bytes.resize(bytes.size() / 2);
    return bytes;
  };
  // A count of 12 takes off the whole IEND chunk: 4 bytes of length, 4 of type, no data and 4 of
  // CRC.
  auto withoutEnd = [](std::vector<uint8_t> bytes, size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
  };
  auto corruptIdat = png;
  // From the end: 12 bytes of IEND, 4 of the IDAT chunk's CRC, then its data, so size - 20 is the
  // fourth data byte from the end.
  corruptIdat[corruptIdat.size() - 20] ^= 0xFF;  // inside the last IDAT: its CRC no longer holds
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  // The short files lack just a little: P6 2 2 needs 12 bytes and has 9, P5 2 1 1000 needs two
  // bytes a sample and has 3 of 4, P3 1 2 needs 6 numbers and has 5. The absurd PNM has 100000 x
  // 100000 pixels, 10^10, which no longer fits 32 bits, so the limit has to be compared with a
  // wider product.
  const Case cases[] = {
      {"empty", {}, "empty file"},
      {"noise", NoiseBytes(300, 1),
       "not a PNG, JPEG, TIFF, GIF, WebP, BMP, PNM, PAM or raster picture"},
      {"PNG signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8), "truncated PNG"},
      {"half a PNG", half(png), "truncated PNG picture"},
      {"PNG without its end", withoutEnd(png, 12), "truncated PNG picture"},
      {"PNG with a damaged chunk", corruptIdat, "corrupt PNG picture"},
      {"PNG of absurd size", PngClaiming(0x7FFFFFFF, 0x7FFFFFFF), "above the limit"},
      {"PNG of zero width", PngClaiming(0, 5), "corrupt PNG picture"},
      {"half a JPEG", half(jpeg), "truncated JPEG picture"},
      {"JPEG of absurd size", JpegClaiming(65000, 65000), "65000 x 65000 pixels is above"},
      {"JPEG of zero height", JpegClaiming(8, 0), "corrupt JPEG picture"},
      {"JPEG marker only", {0xFF, 0xD8, 0xFF}, "truncated JPEG picture"},
      {"PNM without size", BytesOf("P6\n"), "truncated PNM picture"},
      {"PNM of absurd size", BytesOf("P6 100000 100000 255\n"), "above the limit"},
      {"PNM dimension past 32 bits", BytesOf("P5 99999999999 1 255\n"), "width is too large"},
      {"PNM of zero width", BytesOf("P5 0 4 255\n"), "no pixels"},
      {"PNM maxval 0", BytesOf("P5 1 1 0\n\x01"), "maxval outside 1 to 65535"},
      {"PNM maxval 65536", BytesOf("P2 1 1 65536\n1"), "maxval outside 1 to 65535"},
      {"PNM sample above maxval", BytesOf("P2 2 1 7\n3 8\n"), "sample above maxval"},
      {"binary PNM sample above maxval", BytesOf("P5 1 1 7\n\x09"), "sample above maxval"},
      {"PNM letters for a size", BytesOf("P3 a 1 255\n"), "width is not a number"},
      {"PBM with another digit", BytesOf("P1 2 1\n0 2\n"), "neither 0 nor 1"},
      {"short binary PNM", BytesOf("P6 2 2 255\nabcdefghi"), "truncated PNM picture"},
      {"short 16-bit PNM", BytesOf("P5 2 1 1000\n\x01\x02\x03"), "truncated PNM picture"},
      {"short text PNM", BytesOf("P3 1 2 255\n1 2 3 4 5"), "truncated PNM picture"},
  };
  for (const Case& c : cases)
    EXPECT_NE(ReadError(c.bytes).find(c.reason), std::string::npos)
        << c.name << ": " << ReadError(c.bytes);
}

// A 1 x 1 grey PNG of level 77 whose image data inflates to its one row and then `surplus` more
// zero bytes, deflated at `level` in one IDAT chunk.
std::vector<uint8_t> PngWithSurplusData(size_t surplus, int level) {
  std::vector<uint8_t> png = EncodePng(GreyPng(1, 1, 8));
  // The 33 bytes are the signature, 8, and the IHDR chunk, 25; the small picture's own IDAT and
  // IEND are left behind and written anew below.
  const std::vector<uint8_t> head(png.begin(), png.begin() + 33);  // signature and IHDR
  z_stream zs{};
  deflateInit(&zs, level);
  std::vector<uint8_t> data;
  std::vector<uint8_t> out(1 << 16);
  // Feeds one piece of input and drains the output. A buffer filled to the end, avail_out 0, means
  // deflate may hold more, so the loop calls it again; when room is left, the input has been taken
  // in.
  auto pump = [&](const uint8_t* in, size_t size, int flush) {
    zs.next_in = const_cast<uint8_t*>(in);
    zs.avail_in = static_cast<uInt>(size);
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, flush);
      data.insert(data.end(), out.data(), out.data() + (out.size() - zs.avail_out));
    } while (zs.avail_out == 0 || (flush == Z_FINISH && zs.avail_in != 0));
  };
  // One row as PNG stores it before compression: filter type 0, none, then the single grey sample.
  const uint8_t row[2] = {0, 77};
  pump(row, sizeof row, Z_NO_FLUSH);
  // The surplus is fed in pieces of at most 1 MiB, so that 64 MiB of zeros need not be in memory
  // at once.
  const std::vector<uint8_t> zeros(1 << 20, 0);
  for (size_t left = surplus; left > 0;) {
    const size_t step = std::min(left, zeros.size());
    pump(zeros.data(), step, Z_NO_FLUSH);
    left -= step;
  }
  // Writes out what zlib still holds and ends the stream with its checksum; without this the
  // compressed data would be cut short.
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&zs);

  std::vector<uint8_t> file = head;
  // A chunk is length, type, body and CRC. The length counts the body alone, while the CRC covers
  // type and body, which is why it starts at offset 4. The empty IEND body gives length 0 and a
  // CRC over its four type bytes.
  auto chunk = [&](const char* type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(body.size() >> (24 - 8 * i));
    std::copy(type, type + 4, bytes.begin() + 4);
    bytes.insert(bytes.end(), body.begin(), body.end());
    const auto crc = static_cast<uint32_t>(crc32(0, bytes.data() + 4, 4 + body.size()));
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(crc >> (24 - 8 * i)));
    file.insert(file.end(), bytes.begin(), bytes.end());
  };
  chunk("IDAT", data);
  chunk("IEND", {});
  return file;
}

// libpng inflates whatever image data follows the last row: a few bytes of a stream's tail are
// read as before, but a file whose surplus would inflate for seconds is refused.
TEST(PngReader, ImageDataAfterTheLastRowIsBounded) {
  for (const size_t surplus : {size_t{0}, size_t{1000}, size_t{1} << 20}) {
    SCOPED_TRACE(surplus);
    const Bitmap bitmap = BitmapOf(ReadPictureFromMemory(PngWithSurplusData(surplus, 9)));
    EXPECT_EQ(bitmap.GetPixel(0, 0).GetIndex(), 77);
  }
  // Zeros compress so well that 64 MiB stays under 4 MiB of file, as the next check confirms: the
  // bound has to be on the inflated data, since the file's size gives nothing away.
  const std::vector<uint8_t> bomb = PngWithSurplusData(size_t{64} << 20, 1);
  EXPECT_LT(bomb.size(), size_t{4} << 20);
  EXPECT_NE(ReadError(bomb).find("corrupt PNG picture: image data goes on after the last row"),
            std::string::npos)
      << ReadError(bomb);
}

// The image data's own checksum (the zlib stream's last four bytes) is not checked: the chunk's
// CRC guards the same bytes, and skipping the sum saves a pass over the inflated rows.
TEST(PngReader, ImageDataIsGuardedByTheChunkCrcAlone) {
  const PngPicture picture = ColourPng(40, 30, PNG_COLOR_TYPE_RGB, 8);
  const std::vector<uint8_t> png = EncodePng(picture);
  // The one IDAT chunk ends 12 bytes before the file does, where IEND starts.
  const size_t crcAt = png.size() - 12 - 4;
  // Flips the lowest bit of the checksum's last byte. With crcMended the chunk's CRC is computed
  // again over the changed bytes, so that just the zlib sum is wrong; without it the CRC no longer
  // matches either.
  auto withSumFlipped = [&](bool crcMended) {
    std::vector<uint8_t> bytes = png;
    bytes[crcAt - 1] ^= 0x01;  // the last byte of the zlib stream's checksum
    if (!crcMended) return bytes;
    // Chunks follow each other from offset 8. Each takes 12 bytes besides its data, 4 of length, 4
    // of type and 4 of CRC, so the next starts 12 + length further on, and the data ends at start
    // + 8 + length. The walk ends because crcAt is where the IDAT chunk's CRC begins.
    size_t start = 8;  // find the chunk whose data ends at crcAt
    for (;;) {
      const size_t length = (size_t{bytes[start]} << 24) | (size_t{bytes[start + 1]} << 16) |
                            (size_t{bytes[start + 2]} << 8) | bytes[start + 3];
      if (start + 8 + length == crcAt) break;
      start += 12 + length;
    }
    const auto crc = static_cast<uint32_t>(crc32(0, bytes.data() + start + 4, crcAt - start - 4));
    for (int i = 0; i < 4; ++i) bytes[crcAt + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return bytes;
  };
  EXPECT_EQ(CompareRows(RowsOf(BitmapOf(ReadPictureFromMemory(withSumFlipped(true)))),
                        ColoursOf(picture)),
            "");
  EXPECT_NE(ReadError(withSumFlipped(false)).find("corrupt PNG picture"), std::string::npos);
}

// What a reader asks of the memory budget, and how often.
struct Reservations {
  std::vector<uint64_t> asked;
  ReadOptions Options() {
    // The callback keeps a pointer to this object, which therefore has to outlive the options and
    // the read that uses them.
    return ReadOptions{.reserveMemory = [this](uint64_t bytes) { asked.push_back(bytes); }};
  }
};

// Each reader asks once, for at least the pixels it makes (and a progressive JPEG for its whole
// coefficient image too), and for not much more: the rest is rows and tables.
TEST(Readers, ReserveTheirPeakOnceBeforeDecoding) {
  const uint32_t w = 256, h = 128;
  const std::vector<uint8_t> rgb = SmoothRgb(w, h);
  // Luma in 2 x 2 blocks of 8 x 8 pixels, chroma in one block per 16 x 16 pixels: 128 bytes each.
  const uint64_t coefficients = (w / 8 * h / 8 + 2 * (w / 16 * h / 16)) * 128;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t pixels;   // bytes of the bitmaps the reader makes
    uint64_t decoder;  // at least this much besides
  };
  // At 256 x 128, 3 * w * h is 98304 bytes. The coefficients come to the same: 512 luma and 256
  // chroma blocks, 768 times 128. Colour with alpha takes 4 bytes of pixel and 1 of mask, even
  // from 16-bit samples; a 4-bit palette picture takes half a byte a pixel, doubled where the
  // palette may have to grow. The PGM makes 2 bytes of pixels, and the 4 besides are its row of
  // 16-bit samples.
  const Case cases[] = {
      {"PNG colour", EncodePng(ColourPng(w, h, PNG_COLOR_TYPE_RGB, 8)), 3 * w * h, 0},
      {"PNG colour with alpha", EncodePng(ColourPng(w, h, PNG_COLOR_TYPE_RGB_ALPHA, 16)), 5 * w * h,
       0},
      {"PNG 4-bit palette of 16", EncodePng(PalettePng(w, h, 4, 16)), w * h / 2, 0},
      // A palette that does not cover every index may be copied whole to grow it.
      {"PNG 4-bit palette of 5", EncodePng(PalettePng(w, h, 4, 5)), w * h, 0},
      {"JPEG colour", EncodeJpeg(w, h, 3, rgb), 3 * w * h, 0},
      {"JPEG progressive", EncodeJpeg(w, h, 3, rgb, 90, true), 3 * w * h, coefficients},
      {"PPM", NoisePpm(w, h, 5), 3 * w * h, 0},
      {"PGM 16-bit", BytesOf("P5 2 1 1000\n\x01\x02\x03\x04"), 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reservations reservations;
    ASSERT_NO_THROW(ReadPictureFromMemory(c.bytes, reservations.Options()));
    // One request for the whole peak: a reader that asked twice could hold part of a shared budget
    // while it waited for more.
    ASSERT_EQ(reservations.asked.size(), 1u);
    EXPECT_GE(reservations.asked[0], c.pixels + c.decoder);
    EXPECT_LE(reservations.asked[0], c.pixels + c.decoder + (uint64_t{1} << 20));
  }
}

// A budget that refuses has the last word, before the reader takes the memory or reads the
// pixels: pictures that declare 16000 x 16000 pixels and hold none are refused with its reason.
TEST(Readers, RefusedReservationStopsTheReader) {
  const ReadOptions refusing{.reserveMemory = [](uint64_t bytes) {
    throw PictureError("no room for " + std::to_string(bytes) + " bytes");
  }};
  // The first three declare 256 million pixels with next to no data behind them, so a reader that
  // went for the pixels first would report a cut or corrupt file instead. The other three are
  // small and whole, and must ask as well.
  const std::vector<std::vector<uint8_t>> pictures = {
      PngClaiming(16000, 16000),
      JpegClaiming(16000, 16000),
      BytesOf("P6 16000 16000 255\n"),
      EncodePng(GreyPng(4, 4, 8)),
      EncodeJpeg(8, 8, 1, std::vector<uint8_t>(64, 9)),
      BytesOf("P1 1 1 1")};
  // rfind with position 0 looks at the start alone, so a result of 0 means the message begins with
  // the budget's words.
  for (const auto& bytes : pictures)
    EXPECT_EQ(ReadError(bytes, refusing).rfind("no room for ", 0), 0u)
        << ReadError(bytes, refusing);
}

TEST(Readers, PixelLimitIsCheckedBeforeDecodingEveryFormat) {
  // 10 x 10 is 100 pixels: one over a limit of 99, and just allowed by the limit of 100 tried
  // below, so a picture exactly at the limit is accepted.
  const ReadOptions limits{99};
  const std::vector<std::vector<uint8_t>> tenByTen = {
      EncodePng(GreyPng(10, 10, 8)), EncodeJpeg(10, 10, 1, std::vector<uint8_t>(100, 50)),
      BytesOf("P5 10 10 255\n" + std::string(100, 'x'))};
  for (const auto& bytes : tenByTen) {
    EXPECT_NE(ReadError(bytes, limits).find("10 x 10 pixels is above the limit of 99 pixels"),
              std::string::npos)
        << ReadError(bytes, limits);
    EXPECT_NO_THROW(ReadPictureFromMemory(bytes, ReadOptions{.maxPixels = 100}));
  }
}

TEST(JpegReader, GreyColourCmykAndProgressive) {
  const uint32_t w = 32, h = 24;
  const std::vector<uint8_t> rgb = SmoothRgb(w, h);
  std::vector<uint8_t> grey, cmyk;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    grey.push_back(rgb[i + 1]);
    // Inverted, as Adobe stores it: no black ink, each colour's own value.
    cmyk.insert(cmyk.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  }
  RgbaRows greyRows = RowsOfRgb(w, h, rgb);
  for (auto& row : greyRows)
    for (Rgba& c : row) c = Rgba(c.green, c.green, c.green);

  struct Case {
    const char* name;
    std::vector<uint8_t> jpeg;
    uint16_t bitCount;
    RgbaRows expected;
  };
  // CMYK is expected as 24-bit colour: with these inverted values and black at 255, the result is
  // the RGB the samples were taken from.
  const Case cases[] = {
      {"grey", EncodeJpeg(w, h, 1, grey), 8, greyRows},
      {"colour", EncodeJpeg(w, h, 3, rgb), 24, RowsOfRgb(w, h, rgb)},
      {"progressive", EncodeJpeg(w, h, 3, rgb, 95, true), 24, RowsOfRgb(w, h, rgb)},
      {"cmyk", EncodeJpeg(w, h, 4, cmyk), 24, RowsOfRgb(w, h, rgb)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bitmap bitmap = BitmapOf(ReadPictureFromMemory(c.jpeg));
    EXPECT_EQ(bitmap.GetBitCount(), c.bitCount);
    if (c.bitCount == 8) {
      EXPECT_TRUE(IsGreyPalette(bitmap.GetPalette()));
    }
    EXPECT_EQ(CompareRows(RowsOf(bitmap), c.expected, 8), "");
  }
}

struct PnmCase {
  const char* name;
  std::string text;
  uint16_t bitCount;
  RgbaRows expected;
};

Color Grey(uint8_t level) {
  return Color(level, level, level);
}

std::vector<PnmCase> PnmCases() {
  const Color white = Grey(255), black = Grey(0);
  // In P4, 80 7F is 10000000 01111111, and ten pixels use the first ten bits: black, eight white,
  // black; the last six bits are padding and must not show. Samples scale to 255 with rounding: 5
  // of 15 gives 85, 500 of 1000 gives 127.5 and so 128, 4 of 1000 gives 1.02 and so 1, and 8000
  // hex of 65535 gives 128.
  return {
      {"P1 with comments, digits run together",
       "P1\n# made by hand\n3 2 # size\n010\n1 1 0\n",
       1,
       {{white, black, white}, {black, black, white}}},
      {"P4 with padding bits",
       std::string("P4 10 1\n\x80\x7F", 10),
       1,
       {{black, white, white, white, white, white, white, white, white, black}}},
      {"P2 maxval 15", "P2 3 1 15 0 15 5", 8, {{Grey(0), Grey(255), Grey(85)}}},
      {"P5 maxval 255", "P5 2 1 255\n\x10\xF0", 8, {{Grey(16), Grey(240)}}},
      {"P5 maxval 65535",
       std::string("P5 2 1 65535\n\x00\x00\xFF\xFF", 17),
       8,
       {{Grey(0), Grey(255)}}},
      {"P3 maxval 1000",
       "P3 2 1 1000\n1000 0 500  0 1000 4\n",
       24,
       {{Color(255, 0, 128), Color(0, 255, 1)}}},
      {"P6 maxval 255",
       "P6\n2 1\n255\n\x01\x02\x03\x04\x05\x06",
       24,
       {{Color(1, 2, 3), Color(4, 5, 6)}}},
      {"P6 maxval 65535",
       std::string("P6 1 1 65535\n\xFF\xFF\x80\x00\x00\x00", 19),
       24,
       {{Color(255, 128, 0)}}},
  };
}

TEST(PnmReader, EachKindGivesItsBitCountAndColours) {
  for (const PnmCase& c : PnmCases()) {
    SCOPED_TRACE(c.name);
    const Bitmap bitmap = BitmapOf(ReadPictureFromMemory(BytesOf(c.text)));
    EXPECT_EQ(bitmap.GetBitCount(), c.bitCount);
    EXPECT_EQ(CompareRows(RowsOf(bitmap), c.expected), "");
  }
}

// Colour rows are turned from red-first into blue-first a block of pixels at a time: every width
// up to a few blocks, so that whole blocks and the pixels after the last one are all checked.
TEST(PnmReader, ColourRowsOfEveryWidthKeepTheirColours) {
  for (uint32_t width = 1; width <= 50; ++width) {
    SCOPED_TRACE(width);
    const std::vector<uint8_t> ppm = NoisePpm(width, 3, width);
    // Taken from the end, 3 rows of 3 * width bytes, so the length of the header need not be
    // known.
    const std::vector<uint8_t> rgb(ppm.end() - 3 * size_t{width} * 3, ppm.end());
    EXPECT_EQ(CompareRows(RowsOf(BitmapOf(ReadPictureFromMemory(ppm))), RowsOfRgb(width, 3, rgb)),
              "");
  }
}

TEST(PnmReader, BlackIsIndexOneAsInTheFile) {
  const Bitmap bitmap = BitmapOf(ReadPictureFromMemory(BytesOf("P1 2 1 0 1")));
  // A P1 digit 1 is black, so black has index 1 and the palette starts with white, the reverse of
  // 1-bit grey PNG. GetPixel takes the row first: 0, 1 is the second pixel.
  EXPECT_EQ(bitmap.GetPalette(), (BitmapPalette{BitmapColor(255, 255, 255), BitmapColor(0, 0, 0)}));
  EXPECT_EQ(bitmap.GetPixel(0, 1).GetIndex(), 1);
}

TEST(Readers, ReadFromAPipeAsFromAFile) {
  const PngPicture png = PalettePng(30, 20, 8, 100);
  const std::string path = TempPath("pipe.png");
  WriteFile(path, EncodePng(png));
  // A pipe cannot seek, so the picture has to be read from front to back, with the bytes used to
  // tell its format not fetched a second time.
  std::FILE* pipe = popen(("cat " + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  const Graphic graphic = ReadPicture(pipe);
  // pclose waits for cat to end, so the file is removed only after its reader is done with it.
  pclose(pipe);
  std::remove(path.c_str());
  EXPECT_EQ(CompareRows(RowsOf(BitmapOf(graphic)), ColoursOf(png)), "");
}

}  // namespace

namespace {

// The offset of the last marker `code` (0xFF code) in a JPEG.
size_t LastMarker(const std::vector<uint8_t>& jpeg, uint8_t code) {
  // Searches backwards from the last pair of bytes, so i + 1 stays inside; the input needs at
  // least two bytes. In compressed data FF is followed by 00 or a restart marker, so that data is
  // not taken for FF DA. A result of 0 means none was found.
  for (size_t i = jpeg.size() - 2; i > 0; --i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == code) return i;
  return 0;
}

// As djpeg does, a JPEG whose data is whole and whose end marker is missing is read with a
// notice; one cut inside its data, or between the scans of a progressive picture, is refused.
TEST(JpegReader, AMissingEndMarkerAloneIsANoticeAndACutIsAnError) {
  const std::vector<uint8_t> baseline = EncodeJpeg(48, 40, 3, SmoothRgb(48, 40));
  const std::vector<uint8_t> progressive = EncodeJpeg(48, 40, 3, SmoothRgb(48, 40), 90, true);
  const std::vector<uint8_t> grey = EncodeJpeg(33, 17, 1, std::vector<uint8_t>(33 * 17, 77));
  auto cut = [](const std::vector<uint8_t>& bytes, size_t length) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(length));
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> whole;
    std::vector<uint8_t> bytes;
    const char* error;  // null: read, with the notice
  };
  // The end marker is two bytes, FF D9: size - 2 removes it whole and size - 1 leaves the FF.
  // Cutting at the last FF DA, the start of a scan, drops a progressive picture's final scan and
  // leaves the earlier ones whole.
  const Case cases[] = {
      {"baseline without its end marker", baseline, cut(baseline, baseline.size() - 2), nullptr},
      {"baseline with half its end marker", baseline, cut(baseline, baseline.size() - 1), nullptr},
      {"progressive without its end marker", progressive, cut(progressive, progressive.size() - 2),
       nullptr},
      {"grey without its end marker", grey, cut(grey, grey.size() - 2), nullptr},
      {"baseline cut in its data", baseline, cut(baseline, baseline.size() - 40),
       "truncated JPEG picture"},
      {"progressive cut before its last scan", progressive,
       cut(progressive, LastMarker(progressive, 0xDA)), "truncated JPEG picture"},
      {"progressive cut in its first scan", progressive, cut(progressive, progressive.size() / 3),
       "truncated JPEG picture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notices;
    const ReadOptions options{.notice = [&](const std::string& text) { notices.push_back(text); }};
    if (c.error != nullptr) {
      EXPECT_EQ(ReadError(c.bytes, options), c.error);
      EXPECT_TRUE(notices.empty());
      continue;
    }
    Graphic graphic;
    ASSERT_NO_THROW(graphic = ReadPictureFromMemory(c.bytes, options)) << ReadError(c.bytes);
    EXPECT_EQ(notices, std::vector<std::string>{"JPEG picture without its end marker"});
    // The pixels must be those the whole file gives, so nothing of the last rows may be lost along
    // with the marker.
    EXPECT_EQ(
        CompareRows(RowsOf(BitmapOf(graphic)), RowsOf(BitmapOf(ReadPictureFromMemory(c.whole)))),
        "");
    // Without a listener the notice is dropped and the picture read all the same.
    EXPECT_NO_THROW(ReadPictureFromMemory(c.bytes));
  }
}

}  // namespace
