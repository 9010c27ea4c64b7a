/*
 * Tables of shell commands that make test pictures with Netpbm, libtiff, ImageMagick and cwebp,
 * and of what reading each result must give. A row's command runs in a folder of source pictures
 * and leaves the named output file; its bit count, palette size and alpha are then checked, and
 * its colours are compared with a second decoder's within the row's tolerance. Rows are
 * positional, so they follow the field order of Fixture, and fields left off at the end take its
 * defaults: no tolerance, ImageMagick, page 1.
 */
#include "hosting/readers/format_fixtures.h"

#include "support/foreign_pictures.h"

namespace {

// Being a std::string, it joins with the literals after it by +, which two plain character
// pointers could not do.
const std::string kIm = kImageMagick;

}  // namespace

std::vector<Fixture> TiffFixtures() {
  // Commands shared by several rows. Each ends in && so that a row's own command runs only if the
  // intermediate file was made.
  const std::string bw = "pnmtotiff -miniswhite src.pbm > bw.tif && ";
  const std::string rgb = kIm + " src.ppm -depth 8 rgb.tif && ";
  const std::string rgba = kIm + " rgba.png -depth 8 rgba.tif && ";
  // Grey of 4 or 16 bits is expected as 8 bits with 256 levels, and 16-bit colour as 24 or 32
  // bits. The paged files join bw.tif, g.tif and rgb.tif in that order, so page 2 must come out as
  // 8-bit grey and page 3 as 24-bit colour; their zero tolerances and the decoder are spelled out
  // to reach the page field.
  return {
      {"bilevel min-is-white", "pnmtotiff -miniswhite src.pbm > out.tif", "out.tif", 1, 2, false},
      {"bilevel min-is-black", "pnmtotiff -minisblack src.pbm > out.tif", "out.tif", 1, 2, false},
      {"bilevel PackBits", bw + "tiffcp -c packbits bw.tif out.tif", "out.tif", 1, 2, false},
      {"bilevel CCITT G3", bw + "tiffcp -c g3 bw.tif out.tif", "out.tif", 1, 2, false},
      {"bilevel CCITT G3 2-D", bw + "tiffcp -c g3:2d bw.tif out.tif", "out.tif", 1, 2, false},
      {"bilevel CCITT G4", bw + "tiffcp -c g4 bw.tif out.tif", "out.tif", 1, 2, false},
      {"bilevel CCITT G4 min-is-black",
       "pnmtotiff -minisblack src.pbm > b.tif && tiffcp -c g4 b.tif out.tif", "out.tif", 1, 2,
       false},
      {"bilevel G4 in tiles", bw + "tiffcp -c g4 -t -w 16 -l 16 bw.tif out.tif", "out.tif", 1, 2,
       false},
      {"grey 8 bits", "pnmtotiff src.pgm > out.tif", "out.tif", 8, 256, false},
      {"grey 4 bits", "pnmdepth 15 src.pgm | pnmtotiff > out.tif", "out.tif", 8, 256, false},
      {"grey 16 bits", "pnmdepth 65535 src.pgm | pnmtotiff > out.tif", "out.tif", 8, 256, false},
      {"grey min-is-white", "pnmtotiff -miniswhite src.pgm > out.tif", "out.tif", 8, 256, false},
      {"grey and alpha", kIm + " rgba.png -colorspace gray -depth 8 out.tif", "out.tif", 8, 256,
       true},
      // ImageMagick truncates the colour map's 16-bit values where we round them.
      {"palette 8 bits", kIm + " src.ppm -colors 100 -type Palette out.tif", "out.tif", 8, -1,
       false, 1},
      {"palette 4 bits", kIm + " src.ppm -colors 16 -type Palette -depth 4 out.tif", "out.tif", 8,
       16, false, 1},
      {"RGB 8 bits", kIm + " src.ppm -depth 8 out.tif", "out.tif", 24, 0, false},
      {"RGB 16 bits", kIm + " src16.ppm -depth 16 out.tif", "out.tif", 24, 0, false},
      {"RGBA unassociated", kIm + " rgba.png -depth 8 out.tif", "out.tif", 32, 0, true},
      {"RGBA 16 bits", kIm + " rgba.png -depth 16 out.tif", "out.tif", 32, 0, true},
      {"RGBA associated", kIm + " rgba.png -depth 8 -define tiff:alpha=associated out.tif",
       "out.tif", 32, 0, true, 3},
      {"CMYK 8 bits", kIm + " src.ppm -colorspace CMYK -depth 8 out.tif", "out.tif", 24, 0, false,
       2},
      {"CMYK 16 bits", kIm + " src.ppm -colorspace CMYK -depth 16 out.tif", "out.tif", 24, 0, false,
       2},
      {"RGB in tiles", rgb + "tiffcp -t -w 16 -l 16 rgb.tif out.tif", "out.tif", 24, 0, false},
      {"RGBA in planes", rgba + "tiffcp -p separate rgba.tif out.tif", "out.tif", 32, 0, true},
      {"RGB in planes and tiles", rgb + "tiffcp -p separate -t -w 16 -l 32 rgb.tif out.tif",
       "out.tif", 24, 0, false},
      {"LZW strips of 3 rows", rgb + "tiffcp -c lzw -r 3 rgb.tif out.tif", "out.tif", 24, 0, false},
      {"Deflate with a predictor", rgb + "tiffcp -c zip:2 rgb.tif out.tif", "out.tif", 24, 0,
       false},
      {"JPEG in YCbCr", rgb + "tiffcp -c jpeg rgb.tif out.tif", "out.tif", 24, 0, false, 12},
      {"big-endian", kIm + " src.ppm -depth 8 -endian MSB out.tif", "out.tif", 24, 0, false},
      {"page 2 of 3", bw + rgb + "pnmtotiff src.pgm > g.tif && tiffcp bw.tif g.tif rgb.tif out.tif",
       "out.tif", 8, 256, false, 0, 0, Decoder::ImageMagick, 2},
      {"page 3 of 3", bw + rgb + "pnmtotiff src.pgm > g.tif && tiffcp bw.tif g.tif rgb.tif out.tif",
       "out.tif", 24, 0, false, 0, 0, Decoder::ImageMagick, 3},
  };
}

std::vector<Fixture> GifFixtures() {
  // A palette size of -1 leaves the number of entries unchecked. The larger-screen row puts its
  // frame at 4,3 on a screen of 30 x 20. The last two rows leave the decoder at its default,
  // ImageMagick, and the animation keeps page 1, its first frame.
  return {
      {"256 colours", kIm + " src.ppm -colors 200 out.gif", "out.gif", 8, -1, false, 0, 0,
       Decoder::Gif2rgb},
      {"2 colours", kIm + " src.pbm out.gif", "out.gif", 1, 2, false, 0, 0, Decoder::Gif2rgb},
      {"interlaced", kIm + " src.ppm -colors 50 -interlace GIF out.gif", "out.gif", 8, -1, false, 0,
       0, Decoder::Gif2rgb},
      {"frame on a larger screen", kIm + " src.ppm -colors 16 -page 30x20+4+3 out.gif", "out.gif",
       8, -1, false, 0, 0, Decoder::Gif2rgb},
      {"transparent index", kIm + " cutout.png -colors 30 out.gif", "out.gif", 8, -1, true},
      {"first frame of an animation", kIm + " -delay 10 src.ppm src.pgm -colors 64 out.gif",
       "out.gif", 8, -1, false},
  };
}

std::vector<Fixture> WebpFixtures() {
  // The tolerance stays 0 even for lossy files, because both decoders read the same WebP file and
  // the loss happened when it was written. Without -exact, cwebp may change the colours under
  // fully transparent pixels.
  return {
      {"lossy", "cwebp -quiet -q 80 src.png -o out.webp", "out.webp", 24, 0, false, 0, 0,
       Decoder::Dwebp},
      {"lossless", "cwebp -quiet -lossless src.png -o out.webp", "out.webp", 24, 0, false, 0, 0,
       Decoder::Dwebp},
      {"lossy with alpha", "cwebp -quiet -q 80 rgba.png -o out.webp", "out.webp", 32, 0, true, 0, 0,
       Decoder::Dwebp},
      {"lossless with alpha", "cwebp -quiet -lossless -exact rgba.png -o out.webp", "out.webp", 32,
       0, true, 0, 0, Decoder::Dwebp},
  };
}

std::vector<Fixture> BmpFixtures() {
  // A 4-bit field v becomes 16v when shifted and 17v when scaled, so the two differ by v: 8 gives
  // 128 against 136, and 15 gives 240 against 255, hence the tolerance of 15 for colour and alpha.
  return {
      {"1 bit", kIm + " src.pbm -type bilevel bmp3:out.bmp", "out.bmp", 1, 2, false},
      {"4 bits", kIm + " src.ppm -colors 16 bmp3:out.bmp", "out.bmp", 4, -1, false},
      {"8 bits", kIm + " src.ppm -colors 200 -type Palette bmp3:out.bmp", "out.bmp", 8, -1, false},
      {"RLE8", kIm + " src.ppm -colors 100 -compress RLE bmp3:out.bmp", "out.bmp", 8, -1, false},
      {"16 bits 5-5-5", kIm + " src.ppm -define bmp:subtype=RGB555 bmp:out.bmp", "out.bmp", 24, 0,
       false, 4},
      {"16 bits 5-6-5", kIm + " src.ppm -define bmp:subtype=RGB565 bmp:out.bmp", "out.bmp", 24, 0,
       false, 4},
      // ImageMagick widens 4-bit fields by shifting; we scale them to the full range.
      {"16 bits with alpha", kIm + " rgba.png -define bmp:subtype=ARGB4444 bmp:out.bmp", "out.bmp",
       32, 0, true, 15, 15},
      {"24 bits", kIm + " src.ppm -type TrueColor bmp3:out.bmp", "out.bmp", 24, 0, false},
      {"32 bits with an alpha mask", kIm + " rgba.png bmp:out.bmp", "out.bmp", 32, 0, true},
      {"OS/2 header", kIm + " src.ppm -colors 64 -type Palette bmp2:out.bmp", "out.bmp", 8, -1,
       false},
  };
}

std::vector<Fixture> PamFixtures() {
  // GRAYSCALE_ALPHA is still expected as an 8-bit picture with 256 levels and its alpha apart,
  // while RGB_ALPHA takes 32 bits; 16-bit samples come down to 8.
  return {
      {"BLACKANDWHITE", "pamtopam < src.pbm > out.pam", "out.pam", 1, 2, false},
      {"GRAYSCALE", "pamtopam < src.pgm > out.pam", "out.pam", 8, 256, false},
      {"RGB", "pamtopam < src.ppm > out.pam", "out.pam", 24, 0, false},
      {"RGB 16 bits", "pamtopam < src16.ppm > out.pam", "out.pam", 24, 0, false},
      {"GRAYSCALE_ALPHA", kIm + " rgba.png -colorspace gray pam:out.pam", "out.pam", 8, 256, true},
      {"RGB_ALPHA", kIm + " rgba.png pam:out.pam", "out.pam", 32, 0, true},
      {"RGB_ALPHA 16 bits", kIm + " rgba.png -depth 16 pam:out.pam", "out.pam", 32, 0, true},
  };
}
