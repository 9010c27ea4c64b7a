// Pictures made by tools we did not write (ImageMagick, netpbm, libtiff's, giflib's and libwebp's
// own programs), and their pixels as those tools decode them, to hold our readers against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/imaging.h"
#include "tests/support/pixel_rows.h"

// Runs a shell command in `folder`; throws std::runtime_error with its output when it fails.
void RunIn(const std::string& folder, const std::string& command);

// The pixels of page `page` (from 1) as ImageMagick's convert decodes them.
RgbaRows DecodeWithImageMagick(const std::string& path, uint32_t page = 1);
// ImageMagick's picture of `path` (its first page) flattened onto `colour` (#rrggbb), opaque.
RgbaRows FlattenedByImageMagick(const std::string& path, const std::string& colour);
// A GIF's logical screen as giflib's gif2rgb draws it: opaque, the background colour around the
// frame.
RgbaRows DecodeWithGif2rgb(const std::string& path, uint32_t width, uint32_t height);
// A WebP as libwebp's dwebp decodes it.
RgbaRows DecodeWithDwebp(const std::string& path);
// The pixels of a PAM or PNM file, parsed here.
RgbaRows ParseNetpbm(const std::vector<uint8_t>& bytes);

// Pixels whose opacity is below 255.
uint64_t NotOpaqueIn(const RgbaRows& rows);

// A folder of source pictures for the fixtures, made once: src.ppm (23 x 17, many colours, no
// symmetry), src.pgm, src.pbm, src.png, rgba.png (alpha of all levels), cutout.png (alpha 0 or
// 255 only), src16.ppm (16 bits).
const std::string& SourceFolder();

// The path of /usr/bin/convert: ImageMagick itself, whatever other convert is on the PATH.
extern const char* const kImageMagick;
