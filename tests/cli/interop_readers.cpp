#include "tests/cli/interop_readers.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/cli/form_pictures.h"

namespace {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

uint32_t LoadBigEndian(const std::vector<uint8_t>& bytes, size_t at, size_t size) {
  if (at + size > bytes.size()) throw std::runtime_error("a NIFF file cut short");
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value = value << 8 | bytes[at + i];
  return value;
}

}  // namespace

const char* NameOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Exact:
      return "Exact";
    case Outcome::Refused:
      return "Refused";
    case Outcome::Inverted:
      return "Inverted";
    case Outcome::Swapped:
      return "Swapped";
    case Outcome::LaterRows:
      return "LaterRows";
    case Outcome::Wrong:
      return "Wrong";
  }
  return "?";
}

bool Reader::NeedsDisplay() const {
  return std::strstr(decode, "{display}") != nullptr;
}

const char* Reader::Extension() const {
  return output == ReaderOutput::Niff ? ".niff" : ".ppm";
}

std::string Reader::Shown() const {
  std::string shown = decode;
  ReplaceAll(shown, "{in}", "IN.ras");
  ReplaceAll(shown, "{out}", std::string("OUT") + Extension());
  ReplaceAll(shown, "{files}", "IN.ras...");
  ReplaceAll(shown, "{decoders}", "tests/cli/decoders");
  ReplaceAll(shown, "{programs}", "build/release/tests/cli/decoders");
  ReplaceAll(shown, "{display}", ":N");
  return shown;
}

const std::vector<Reader>& Readers() {
  constexpr auto kCompatible = Reader::Promise::Compatible;
  constexpr auto kDefaultToo = Reader::Promise::AndDefault;
  static const std::vector<Reader> readers = {
      {"Rasttopnm", "rasttopnm", "rasttopnm", "netpbm", "scripts/setup installs netpbm",
       "command -v rasttopnm && command -v ppmtoppm",
       "rasttopnm {in} >{in}.pnm && ppmtoppm <{in}.pnm >{out}", ReaderOutput::Netpbm, false,
       kDefaultToo},
      {"ImageMagick", "ImageMagick", "imagemagick", "imagemagick",
       "scripts/setup installs imagemagick", "/usr/bin/convert -version | grep -q ImageMagick",
       "/usr/bin/convert RAS:{in} -depth 8 ppm:{out}", ReaderOutput::Netpbm, false, kCompatible},
      {"GraphicsMagick", "GraphicsMagick", "graphicsmagick", "graphicsmagick",
       "scripts/setup installs graphicsmagick", "gm -version",
       "gm convert RAS:{in} -depth 8 ppm:{out}", ReaderOutput::Netpbm, false, kCompatible},
      {"Pillow", "Pillow", "pillow", "python3-pil", "scripts/setup installs python3-pil",
       "/usr/bin/python3 -c 'import PIL'",
       "/usr/bin/python3 {decoders}/decode_with_pillow.py {files}", ReaderOutput::Netpbm, false,
       kCompatible},
      {"Ffmpeg", "ffmpeg", "ffmpeg", "ffmpeg", "scripts/setup installs ffmpeg", "command -v ffmpeg",
       "ffmpeg -v error -nostdin -y -i {in} -frames:v 1 -pix_fmt rgb24 -c:v ppm -f image2 {out}",
       ReaderOutput::Netpbm, false, kDefaultToo},
      {"OpenCV", "OpenCV", "opencv", "libopencv-imgcodecs-dev",
       "scripts/setup installs libopencv-imgcodecs-dev, and the build makes decode_with_opencv "
       "once "
       "CMake finds it (configure again)",
       "test -x {programs}/decode_with_opencv", "{programs}/decode_with_opencv {files}",
       ReaderOutput::Netpbm, false, kCompatible},
      {"FreeImage", "FreeImage", "freeimage", "libfreeimage-dev",
       "scripts/setup installs libfreeimage-dev, and the build makes decode_with_freeimage once "
       "CMake finds it (configure again)",
       "test -x {programs}/decode_with_freeimage", "{programs}/decode_with_freeimage {in} {out}",
       ReaderOutput::Netpbm, false, kCompatible},
      {"DevIL", "DevIL", "devil", "libdevil-dev",
       "scripts/setup installs libdevil-dev, and the build makes decode_with_devil once CMake "
       "finds it (configure again)",
       "test -x {programs}/decode_with_devil", "{programs}/decode_with_devil {in} {out}",
       ReaderOutput::Netpbm, false, kCompatible},
      {"Tkimg", "tkimg", "tkimg", "libtk-img", "scripts/setup installs libtk-img and tcl",
       "echo 'catch {package require none}; puts [package versions Img]' | tclsh | grep -q .",
       "DISPLAY={display} tclsh {decoders}/decode_with_tkimg.tcl {files}", ReaderOutput::Netpbm,
       false, kCompatible},
      {"Xloadimage", "xloadimage", "xloadimage", "xloadimage", "scripts/setup installs xloadimage",
       "command -v xloadimage",
       "DISPLAY={display} xloadimage -quiet -dump niff {out} {in} >&2 && test -s {out}",
       ReaderOutput::Niff, false, kDefaultToo},
      {"Xli", "xli", "xli", "xli",
       "scripts/setup installs xli, x11-apps (xwd) and netpbm (xwdtopnm)",
       "command -v xli && command -v xwd && command -v xwdtopnm",
       "DISPLAY={display} sh {decoders}/decode_with_xli.sh {in} {out}", ReaderOutput::Screen, false,
       kDefaultToo},
      {"Gimp", "GIMP", "gimp", "gimp", "scripts/setup --interop-full installs gimp",
       "command -v gimp-console && command -v ppmtoppm",
       "sh {decoders}/decode_with_gimp.sh {files}", ReaderOutput::Netpbm, true, kDefaultToo},
      {"Kimageformats", "kimageformats", "qt", "kimageformat-plugins",
       "scripts/setup --interop-full installs kimageformat-plugins and python3-pyqt5",
       "QT_QPA_PLATFORM=offscreen /usr/bin/python3 -c 'import sys; from PyQt5.QtGui import "
       "QImageReader; sys.exit(b\"ras\" not in QImageReader.supportedImageFormats())'",
       "QT_QPA_PLATFORM=offscreen /usr/bin/python3 {decoders}/decode_with_qt.py {files}",
       ReaderOutput::Netpbm, true, kCompatible},
      {"ImportModule", "import module", "import", nullptr, "this project", "true", "",
       ReaderOutput::None, false, Reader::Promise::EveryForm},
  };
  return readers;
}

namespace {

// The test pictures at depth 1 in the filter's own form, and all of them.
std::vector<std::string> OneBitPictures() {
  return {"bw-16",
          "bw-21",
          "wb-13",
          "pbm-21",
          "grey1-9",
          "two-colours-13",
          "two-colours-21",
          "black-and-blue-8",
          "one-colour-black-11",
          "one-colour-red-11"};
}
std::vector<std::string> EveryPicture() {
  std::vector<std::string> names;
  for (const FormPicture& picture : FormPictures()) names.push_back(picture.name);
  return names;
}
std::vector<std::string> Plus(std::vector<std::string> names,
                              const std::vector<std::string>& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

}  // namespace

// As measured on Debian 12 (the versions are in the compatibility matrix). Every picture and
// form not named here is read exactly: ffmpeg, xloadimage, xli and GIMP read every one in every
// form.
const std::vector<KnownFault>& KnownFaults() {
  static const std::vector<KnownFault> faults = {
      // rasttopnm takes the length field for the size of the stored data, which the filter's
      // length is not: it stops early or runs out.
      {"Rasttopnm",
       "--keep-length",
       Outcome::LaterRows,
       {"bw-16", "grey1-9", "palette2-7", "rgb-13", "rgb-14"}},
      {"Rasttopnm",
       "--keep-length",
       Outcome::Refused,
       {"one-colour-black-11", "one-colour-red-11", "rgb-runs-33", "rgb-rows-run-20"}},

      // ImageMagick reads at most the length field's bytes, takes depth 1 with a colour map wrong
      // or not at all (by width), does not skip the pad byte inside run-length rows, and reads
      // 24-bit run-length rows red first. Rows stored as they are, it reads right but for a
      // depth-1 colour map.
      {"ImageMagick",
       "default",
       Outcome::Refused,
       {"bw-16", "wb-13", "grey1-9", "two-colours-13", "one-colour-black-11", "one-colour-red-11"}},
      {"ImageMagick", "default", Outcome::Inverted, {"bw-21", "pbm-21"}},
      {"ImageMagick",
       "default",
       Outcome::Wrong,
       {"two-colours-21", "black-and-blue-8", "rgb-13", "rgb-runs-33"}},
      {"ImageMagick", "default", Outcome::LaterRows, {"palette2-7", "palette8-13", "grey8-13"}},
      {"ImageMagick", "default", Outcome::Swapped, {"rgb-14", "rgb-rows-run-20"}},
      {"ImageMagick",
       "--keep-length",
       Outcome::Refused,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "two-colours-13", "two-colours-21",
        "rgb-13", "rgb-14"}},
      {"ImageMagick",
       "--keep-length",
       Outcome::Wrong,
       {"black-and-blue-8", "one-colour-red-11", "rgb-runs-33"}},
      {"ImageMagick", "--keep-length", Outcome::Inverted, {"one-colour-black-11"}},
      {"ImageMagick", "--keep-length", Outcome::Swapped, {"rgb-rows-run-20"}},
      {"ImageMagick",
       "--keep-length",
       Outcome::LaterRows,
       {"palette2-7", "palette8-13", "grey8-13"}},
      {"ImageMagick",
       "--type=standard",
       Outcome::Inverted,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "one-colour-black-11"}},
      {"ImageMagick",
       "--type=standard",
       Outcome::Wrong,
       {"two-colours-13", "two-colours-21", "black-and-blue-8", "one-colour-red-11"}},

      // GraphicsMagick takes a depth-1 colour map the wrong way round, reads 24-bit run-length
      // rows red first, and refuses run-length data that ends before the length field says.
      {"GraphicsMagick",
       "default",
       Outcome::Inverted,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "one-colour-black-11"}},
      {"GraphicsMagick",
       "default",
       Outcome::Wrong,
       {"two-colours-13", "two-colours-21", "black-and-blue-8", "one-colour-red-11"}},
      {"GraphicsMagick",
       "default",
       Outcome::Swapped,
       {"rgb-13", "rgb-14", "rgb-runs-33", "rgb-rows-run-20"}},
      {"GraphicsMagick",
       "--keep-length",
       Outcome::Refused,
       {"bw-16", "bw-21", "pbm-21", "grey1-9", "two-colours-21", "one-colour-black-11",
        "one-colour-red-11", "palette2-7", "rgb-13", "rgb-14", "rgb-runs-33", "rgb-rows-run-20"}},
      {"GraphicsMagick", "--keep-length", Outcome::Inverted, {"wb-13"}},
      {"GraphicsMagick", "--keep-length", Outcome::Wrong, {"two-colours-13", "black-and-blue-8"}},
      {"GraphicsMagick",
       "--type=standard",
       Outcome::Inverted,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "one-colour-black-11"}},
      {"GraphicsMagick",
       "--type=standard",
       Outcome::Wrong,
       {"two-colours-13", "two-colours-21", "black-and-blue-8", "one-colour-red-11"}},

      // Pillow refuses depth 1 with a colour map and does not skip the pad byte inside
      // run-length rows.
      {"Pillow",
       "default",
       Outcome::Refused,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "two-colours-13", "two-colours-21",
        "black-and-blue-8", "one-colour-black-11", "one-colour-red-11"}},
      {"Pillow",
       "default",
       Outcome::LaterRows,
       {"palette2-7", "palette8-13", "grey8-13", "rgb-13", "rgb-runs-33"}},
      {"Pillow",
       "--keep-length",
       Outcome::Refused,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "two-colours-13", "two-colours-21",
        "black-and-blue-8", "one-colour-black-11", "one-colour-red-11"}},
      {"Pillow",
       "--keep-length",
       Outcome::LaterRows,
       {"palette2-7", "palette8-13", "grey8-13", "rgb-13", "rgb-runs-33"}},
      {"Pillow",
       "--type=standard",
       Outcome::Refused,
       {"bw-16", "bw-21", "wb-13", "pbm-21", "grey1-9", "two-colours-13", "two-colours-21",
        "black-and-blue-8", "one-colour-black-11", "one-colour-red-11"}},

      // OpenCV refuses run-length data.
      {"OpenCV", "default", Outcome::Refused, EveryPicture()},
      {"OpenCV", "--keep-length", Outcome::Refused, EveryPicture()},

      // FreeImage refuses a full colour map: 2 entries at depth 1, 256 at depth 8 (grey).
      {"FreeImage", "default", Outcome::Refused, Plus(OneBitPictures(), {"grey8-13", "pgm-16"})},
      {"FreeImage", "--keep-length", Outcome::Refused,
       Plus(OneBitPictures(), {"grey8-13", "pgm-16"})},
      {"FreeImage", "--type=standard", Outcome::Refused,
       Plus(OneBitPictures(), {"grey8-13", "pgm-16"})},

      // DevIL takes a colour map's planes for entries of red, green and blue side by side, which
      // makes every palette and grey picture wrong, refuses depth 1 in run-length data, and in
      // 24-bit run-length data stops a run at the end of a row.
      {"DevIL", "default", Outcome::Refused, OneBitPictures()},
      {"DevIL",
       "default",
       Outcome::Wrong,
       {"palette2-7", "palette8-13", "palette8-14", "grey8-13", "pgm-16"}},
      {"DevIL", "default", Outcome::LaterRows, {"rgb-13", "rgb-rows-run-20"}},
      {"DevIL", "--keep-length", Outcome::Refused, OneBitPictures()},
      {"DevIL",
       "--keep-length",
       Outcome::Wrong,
       {"palette2-7", "palette8-13", "palette8-14", "grey8-13", "pgm-16"}},
      {"DevIL", "--keep-length", Outcome::LaterRows, {"rgb-13", "rgb-rows-run-20"}},
      {"DevIL", "--type=standard", Outcome::Wrong,
       Plus(OneBitPictures(), {"palette2-7", "palette8-13", "palette8-14", "grey8-13", "pgm-16"})},

      // tkimg ignores a depth-1 colour map: bit 1 is black to it, bit 0 white.
      {"Tkimg", "default", Outcome::Inverted, {"bw-16", "bw-21", "grey1-9", "one-colour-black-11"}},
      {"Tkimg",
       "default",
       Outcome::Wrong,
       {"two-colours-13", "two-colours-21", "black-and-blue-8", "one-colour-red-11"}},
      {"Tkimg",
       "--keep-length",
       Outcome::Inverted,
       {"bw-16", "bw-21", "grey1-9", "one-colour-black-11"}},
      {"Tkimg",
       "--keep-length",
       Outcome::Wrong,
       {"two-colours-13", "two-colours-21", "black-and-blue-8", "one-colour-red-11"}},
      {"Tkimg",
       "--type=standard",
       Outcome::Inverted,
       {"bw-16", "bw-21", "grey1-9", "one-colour-black-11"}},
      {"Tkimg",
       "--type=standard",
       Outcome::Wrong,
       {"two-colours-13", "two-colours-21", "black-and-blue-8", "one-colour-red-11"}},

      // kimageformats refuses run-length data and every 1-bit file.
      {"Kimageformats", "default", Outcome::Refused, EveryPicture()},
      {"Kimageformats", "--keep-length", Outcome::Refused, EveryPicture()},
      {"Kimageformats", "--type=standard", Outcome::Refused, OneBitPictures()},
  };
  return faults;
}

bool Promised(const std::string& form, const Reader& reader) {
  switch (reader.promise) {
    case Reader::Promise::Compatible:
      return form == "--compatible";
    case Reader::Promise::AndDefault:
      return form == "--compatible" || form == "default";
    case Reader::Promise::EveryForm:
      return true;
  }
  return false;
}

Outcome Expected(const Reader& reader, const std::string& form, const std::string& picture) {
  for (const KnownFault& fault : KnownFaults())
    if (std::strcmp(fault.reader, reader.id) == 0 && fault.form == form &&
        std::find(fault.pictures.begin(), fault.pictures.end(), picture) != fault.pictures.end())
      return fault.outcome;
  return Outcome::Exact;
}

// NIFF, as xloadimage dumps it: "NIFF", then big-endian 32-bit version, width, height and depth,
// a type byte (1 a bitmap, 2 indices into the colour map, 3 red, green and blue bytes), the
// number of map entries and the title's length, the title, the map (16-bit red, green and blue a
// entry), and the pixels row by row: bits from the most significant one, rows in whole bytes, at
// type 2 an index in as many bytes as the depth needs.
RgbaRows ParseNiff(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 29 || std::memcmp(bytes.data(), "NIFF", 4) != 0)
    throw std::runtime_error("not a NIFF file");
  const uint32_t width = LoadBigEndian(bytes, 8, 4), height = LoadBigEndian(bytes, 12, 4);
  const uint32_t depth = LoadBigEndian(bytes, 16, 4);
  const uint8_t type = bytes[20];
  const uint32_t entries = LoadBigEndian(bytes, 21, 4);
  size_t at = 29 + size_t{LoadBigEndian(bytes, 25, 4)};
  if (width > 65536 || height > 65536 || entries > 65536 || depth == 0 || depth > 32)
    throw std::runtime_error("a NIFF header out of range");
  std::vector<Color> map;
  for (uint32_t i = 0; i < entries; ++i, at += 6)
    map.emplace_back(static_cast<uint8_t>(LoadBigEndian(bytes, at, 2) >> 8),
                     static_cast<uint8_t>(LoadBigEndian(bytes, at + 2, 2) >> 8),
                     static_cast<uint8_t>(LoadBigEndian(bytes, at + 4, 2) >> 8));
  auto entry = [&](uint32_t index) {
    if (index >= map.size()) throw std::runtime_error("a NIFF index past its map");
    return map[index];
  };
  RgbaRows rows(height);
  const size_t indexBytes = (depth + 7) / 8;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      if (type == 1) {
        const uint32_t bits = LoadBigEndian(bytes, at + x / 8, 1);
        rows[y].push_back(entry(bits >> (7 - x % 8) & 1));
      } else if (type == 2) {
        rows[y].push_back(entry(LoadBigEndian(bytes, at + x * indexBytes, indexBytes)));
      } else if (type == 3) {
        rows[y].emplace_back(static_cast<uint8_t>(LoadBigEndian(bytes, at + 3 * x, 1)),
                             static_cast<uint8_t>(LoadBigEndian(bytes, at + 3 * x + 1, 1)),
                             static_cast<uint8_t>(LoadBigEndian(bytes, at + 3 * x + 2, 1)));
      } else {
        throw std::runtime_error("a NIFF picture of type " + std::to_string(type));
      }
    }
    at += type == 1 ? (width + 7) / 8 : type == 2 ? width * indexBytes : 3 * size_t{width};
  }
  return rows;
}
