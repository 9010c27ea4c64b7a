/*
 * Runs other programs' encoders and decoders through the shell, to make source pictures and to
 * turn picture files into RgbaRows that tests can compare. Most decoders emit a binary netpbm
 * stream that goes through one parser, while gif2rgb gives bare samples whose size the caller must
 * supply. A command that exits with an error raises std::runtime_error, so a broken tool is not
 * mistaken for a wrong picture. The source pictures are made on first use and shared for the rest
 * of the process.
 */
#include "tests/cli/foreign_pictures.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tests/cli/picture_files.h"
#include "tests/cli/run_program.h"
#include "tests/support/fixtures.h"

const char* const kImageMagick = "/usr/bin/convert";

namespace {

// Makes one shell word of any text. A single quote cannot be escaped inside single quotes, so it
// closes them, adds an escaped quote and reopens: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<uint8_t> OutputOf(const std::string& command) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0)
    bytes.insert(bytes.end(), chunk, chunk + got);
  // release() hands the pipe over before it is closed by hand, because the exit status is needed
  // and the deleter would otherwise close it a second time. On an earlier exception the deleter
  // still closes it.
  if (pclose(pipe.release()) != 0) throw std::runtime_error("failed: " + command);
  return bytes;
}

// The source picture: every pixel a different colour from its neighbours and no symmetry.
std::vector<uint8_t> SourcePpm() {
  // Must agree with the 23 17 in the header text.
  const uint32_t width = 23, height = 17;
  std::string bytes = "P6 23 17 255\n";
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Red reaches at most 22 * 11 = 242 and green 16 * 15 = 240, so neither wraps: red tells the
      // column and green the row, and a shifted or flipped picture shows at once. Only blue wraps.
      bytes += static_cast<char>(x * 11 % 256);
      bytes += static_cast<char>(y * 15 % 256);
      bytes += static_cast<char>((x * y * 7 + 3) % 256);
    }
  return BytesOf(bytes);
}

}  // namespace

void RunIn(const std::string& folder, const std::string& command) {
  // The parentheses make 2>&1 cover every step of a chained command, so the exception can quote
  // its messages. The cd affects only the child shell, and a relative path in the command is
  // resolved against folder.
  const std::string full = "cd " + Quoted(folder) + " && (" + command + ") 2>&1";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(popen(full.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string output;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0) output.append(chunk, got);
  if (pclose(pipe.release()) != 0) throw std::runtime_error("failed: " + command + ": " + output);
}

RgbaRows ParseNetpbm(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  std::istringstream in(text);
  std::string magic;
  in >> magic;
  uint32_t width = 0, height = 0, depth = 0, maxval = 0;
  if (magic == "P7") {
    std::string line;
    // Consumes the rest of the P7 line, so that the loop starts at the first header field. Fields
    // it does not know, such as TUPLTYPE, are passed over.
    std::getline(in, line);
    while (std::getline(in, line) && line != "ENDHDR") {
      std::istringstream words(line);
      std::string key;
      words >> key;
      if (key == "WIDTH") words >> width;
      if (key == "HEIGHT") words >> height;
      if (key == "DEPTH") words >> depth;
      if (key == "MAXVAL") words >> maxval;
    }
  } else if (magic == "P6" || magic == "P5") {
    in >> width >> height >> maxval;
    // Exactly one whitespace byte separates the header from the samples. Skipping more could
    // swallow samples that happen to equal a space or newline.
    in.get();
    depth = magic == "P6" ? 3 : 1;
  } else {
    throw std::runtime_error("not a binary netpbm file: " + magic);
  }
  const size_t start = static_cast<size_t>(in.tellg());
  const size_t sampleBytes = maxval > 255 ? 2 : 1;
  // Widening width first keeps the product from wrapping in 32 bits.
  if (bytes.size() < start + size_t{width} * height * depth * sampleBytes)
    throw std::runtime_error("short netpbm file");
  const uint8_t* at = bytes.data() + start;
  auto next = [&]() -> uint8_t {
    unsigned value = sampleBytes == 2 ? (unsigned{at[0]} << 8 | at[1]) : at[0];
    at += sampleBytes;
    // Scales to 0..255 with rounding: 32768 of 65535 gives (8355840 + 32767) / 65535 = 128.
    return static_cast<uint8_t>((value * 255 + maxval / 2) / maxval);
  };
  RgbaRows rows(height, std::vector<Rgba>(width));
  for (auto& row : rows)
    for (Rgba& pixel : row) {
      if (depth >= 3) {
        // The comma operator runs left to right, so the three calls read red, green and blue in
        // stream order.
        pixel.red = next(), pixel.green = next(), pixel.blue = next();
      } else {
        pixel.red = pixel.green = pixel.blue = next();
      }
      if (depth == 2 || depth == 4) pixel.alpha = next();
    }
  return rows;
}

// Pages count from 1 here and from 0 in ImageMagick, so page 1 becomes [0]; page must not be 0.
RgbaRows DecodeWithImageMagick(const std::string& path, uint32_t page) {
  return ParseNetpbm(OutputOf(std::string(kImageMagick) + " " +
                              Quoted(path + "[" + std::to_string(page - 1) + "]") +
                              " -colorspace sRGB -depth 8 pam:- 2>/dev/null"));
}

// The path should be absolute, since the command runs inside the temporary folder.
RgbaRows FlattenedByImageMagick(const std::string& path, const std::string& colour) {
  const TempFolder folder;
  // In sRGB first: ImageMagick blends grey pictures in a linear grey of its own.
  RunIn(folder.Path(), std::string(kImageMagick) + " " + Quoted(path + "[0]") +
                           " -colorspace sRGB -background " + Quoted(colour) +
                           " -flatten -depth 8 flat.ppm");
  return ParseNetpbm(ReadFile(folder / "flat.ppm"));
}

RgbaRows DecodeWithGif2rgb(const std::string& path, uint32_t width, uint32_t height) {
  const TempFolder folder;
  RunIn(folder.Path(), "gif2rgb -1 -o screen.rgb " + Quoted(path));
  const std::vector<uint8_t> rgb = ReadFile(folder / "screen.rgb");
  if (rgb.size() != size_t{width} * height * 3) throw std::runtime_error("gif2rgb: wrong size");
  RgbaRows rows(height, std::vector<Rgba>(width));
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Samples are packed without row padding: at width 10, pixel (2, 1) starts at byte 3 * 12 =
      // 36.
      const uint8_t* pixel = rgb.data() + 3 * (size_t{y} * width + x);
      rows[y][x] = Rgba{pixel[0], pixel[1], pixel[2], 255};
    }
  return rows;
}

RgbaRows DecodeWithDwebp(const std::string& path) {
  return ParseNetpbm(OutputOf("dwebp -quiet -pam " + Quoted(path) + " -o - 2>/dev/null"));
}

uint64_t NotOpaqueIn(const RgbaRows& rows) {
  uint64_t count = 0;
  for (const auto& row : rows)
    for (const Rgba& pixel : row) count += pixel.alpha != 255 ? 1 : 0;
  return count;
}

const std::string& SourceFolder() {
  static const TempFolder folder;
  // A function-local static is initialised once, even with several threads. If a command throws,
  // it stays uninitialised and the next call tries again. Order matters in the chain: src.pgm
  // feeds src.pbm and supplies the opacity of both composites, thresholded for cutout.png so that
  // its pixels are either fully opaque or fully transparent.
  static const bool made = [] {
    WriteFile(folder / "src.ppm", SourcePpm());
    RunIn(folder.Path(),
          "ppmtopgm src.ppm > src.pgm && pgmtopbm -threshold src.pgm > src.pbm && "
          "pnmtopng src.ppm > src.png && pnmdepth 65535 src.ppm > src16.ppm && " +
              std::string(kImageMagick) +
              " src.ppm src.pgm -alpha off -compose CopyOpacity -composite rgba.png && " +
              kImageMagick +
              " src.ppm \\( src.pgm -threshold 40% \\) -alpha off -compose CopyOpacity "
              "-composite cutout.png");
    return true;
  }();
  (void)made;
  return folder.Path();
}
