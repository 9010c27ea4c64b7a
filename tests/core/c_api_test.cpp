// The core's C API as a C program calls it: the files it writes are the bytes rasterexport writes
// of the same picture, in every pixel format, form and kind of target, and other readers decode
// them exactly; its failures each give their cause and the programs' line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "rasterfilter/raster.h"
#include "tests/cli/picture_files.h"
#include "tests/cli/run_program.h"
#include "tests/support/fixtures.h"

namespace {

namespace fs = std::filesystem;

// Checks the bytes and errors that the C API's writers and readers give. Each helper picture is
// built three ways at once: as pixels in memory for the API, as a file for the program, and as a
// table of colours that decoders must arrive at. The fixture runs the program on the file and the
// API on the pixels, and the tests compare the two outputs byte for byte before decoding them. The
// later tests cover strides, background compositing, failures, long messages, progress and what a
// read fills in. They take pictures and forms by index, so the order of those tables matters.
constexpr uint32_t kWidth = 13;  // odd: rows of depths 8 and 24 end in a pad byte
constexpr uint32_t kHeight = 7;

// A picture in one of the C API's formats, the same picture as a file that rasterexport reads,
// and the colours both show.
struct Picture {
  std::string name;
  ras_pixels format;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> palette;
  std::vector<uint8_t> file;  // PNG, PNM or PAM
  RgbaRows colours;
  bool blackAndWhite = false;

  // The ras_image borrows this picture's buffers and copies nothing, so the Picture must outlive
  // it. The stride stays 0, which goes with the packed rows held here, and palette_size counts
  // entries, not bytes: 600 bytes of palette are 200 entries.
  ras_image Image() const {
    ras_image image{};
    image.width = kWidth;
    image.height = kHeight;
    image.format = format;
    image.pixels = pixels.data();
    image.palette = palette.empty() ? nullptr : palette.data();
    image.palette_size = palette.size() / 3;
    return image;
  }
};

// A value of each pixel with runs in the first rows, for the encoder, and changes in the others.
uint8_t Level(uint32_t x, uint32_t y, uint32_t salt) {
  // The salt sets the channels apart. Rows 0 and 1 hold one value throughout, 40 for salt 0 and 41
  // for salt 1. From row 2 on neighbours differ: x 1, y 2, salt 0 gives 37 + 22 = 59, and salt 1
  // gives 112.
  return static_cast<uint8_t>(y < 2 ? 40 + salt : (x * 37 + y * 11 + salt * 53) % 256);
}

std::vector<uint8_t> Header(const std::string& text) {
  return {text.begin(), text.end()};
}

Picture Named(const std::string& name, ras_pixels format) {
  Picture picture;
  picture.name = name;
  picture.format = format;
  return picture;
}

// Each byte goes to the pixels and the file in the same step, so the two can't drift apart. Only
// the header differs by format: a PAM carries the fourth channel, which a PPM has no room for.
Picture RgbPicture(bool alpha) {
  Picture picture = Named(alpha ? "RGBA" : "RGB", alpha ? RAS_PIXELS_RGBA8 : RAS_PIXELS_RGB8);
  const std::string size = std::to_string(kWidth) + " " + std::to_string(kHeight);
  picture.file =
      alpha ? Header("P7\nWIDTH " + std::to_string(kWidth) + "\nHEIGHT " + std::to_string(kHeight) +
                     "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n")
            : Header("P6\n" + size + "\n255\n");
  picture.colours.assign(kHeight, {});
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      // Columns 0, 3, 6, 9 and 12 are fully transparent and the others opaque, so compositing
      // changes some pixels and leaves their neighbours alone.
      const uint8_t rgba[4] = {Level(x, y, 0), Level(x, y, 1), Level(x, y, 2),
                               static_cast<uint8_t>(x % 3 == 0 ? 0 : 255)};
      for (int c = 0; c < (alpha ? 4 : 3); ++c) {
        picture.pixels.push_back(rgba[c]);
        picture.file.push_back(rgba[c]);
      }
      // The opacity is left out on purpose: written without a background, a transparent pixel is
      // expected to keep its own red, green and blue.
      picture.colours[y].push_back(Color(rgba[0], rgba[1], rgba[2]));
    }
  return picture;
}

Picture GreyPicture() {
  Picture picture = Named("grey", RAS_PIXELS_GREY8);
  picture.file =
      Header("P5\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n255\n");
  picture.colours.assign(kHeight, {});
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint8_t level = Level(x, y, 3);
      picture.pixels.push_back(level);
      picture.file.push_back(level);
      picture.colours[y].push_back(Color(level, level, level));
    }
  return picture;
}

// The file is a PNG because the PNM formats carry no palette. Its 200 entries are fewer than the
// 256 that a byte can index, so the palette's size has to travel with the picture.
Picture PalettePicture() {
  const PngPicture png = PalettePng(kWidth, kHeight, 8, 200);
  Picture picture = Named("palette", RAS_PIXELS_INDEX8);
  picture.pixels = png.samples;
  for (const Color& entry : png.palette)
    picture.palette.insert(picture.palette.end(),
                           {entry.GetRed(), entry.GetGreen(), entry.GetBlue()});
  picture.file = EncodePng(png);
  picture.colours = ColoursOf(png);
  return picture;
}

// 1 bit, a PBM's bits (1 black) with the palette white then black that they stand for.
Picture BilevelPicture() {
  Picture picture = Named("1-bit", RAS_PIXELS_BITS1);
  // Rounds up to whole bytes: 13 pixels take (13 + 7) / 8 = 2 bytes, the last three bits of which
  // stay 0.
  const size_t rowBytes = (kWidth + 7) / 8;
  picture.file = Header("P4\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n");
  // Entry 0 is white and entry 1 black, so a PBM bit serves unchanged as a palette index. Swapping
  // the entries would invert the API's picture but not the program's.
  picture.palette = {255, 255, 255, 0, 0, 0};
  picture.blackAndWhite = true;
  picture.colours.assign(kHeight, {});
  for (uint32_t y = 0; y < kHeight; ++y) {
    std::vector<uint8_t> row(rowBytes, 0);
    for (uint32_t x = 0; x < kWidth; ++x) {
      // Rows 0 and 1 are black up to column 8, which gives the bytes FF 80. Further down the
      // pattern is mixed: in row 2, column 1 gives 11 % 7 = 4, white, and column 2 gives 16 % 7 =
      // 2, black.
      const bool black = y < 2 ? x < 9 : (x * 5 + y * 3) % 7 < 3;
      // The leftmost pixel is the highest bit: column 9 sets 0x80 >> 1 = 0x40 in the second byte.
      if (black) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      picture.colours[y].push_back(black ? Color(0, 0, 0) : Color(255, 255, 255));
    }
    picture.pixels.insert(picture.pixels.end(), row.begin(), row.end());
    picture.file.insert(picture.file.end(), row.begin(), row.end());
  }
  return picture;
}

// Built once and kept until the process ends, so the pointers in an image made from an element
// stay good. Tests rely on the order: 0 is RGB, 1 is RGBA and 3 is the palette picture.
const std::vector<Picture>& Pictures() {
  static const std::vector<Picture> pictures = {RgbPicture(false), RgbPicture(true), GreyPicture(),
                                                PalettePicture(), BilevelPicture()};
  return pictures;
}

// One output form said in both languages: the value that goes into the API's options and the flags
// that ask the program for the same.
struct Form {
  const char* name;
  ras_form form;
  std::vector<std::string> flags;
};
// The filter form needs no flag, being what the program writes unasked. Other tests take entry 0
// as the filter form and entry 2 as the standard one.
const Form kForms[] = {{"filter", RAS_FORM_FILTER, {}},
                       {"compatible", RAS_FORM_COMPATIBLE, {"--compatible"}},
                       {"standard", RAS_FORM_STANDARD, {"--type=standard"}}};

enum class Kind { File, DescriptorToFile, DescriptorToPipe, Memory };
const char* NameOf(Kind kind) {
  switch (kind) {
    case Kind::File:
      return "file";
    case Kind::DescriptorToFile:
      return "descriptor to a file";
    case Kind::DescriptorToPipe:
      return "descriptor to a pipe";
    case Kind::Memory:
      // Leaves the switch for the last return, so that the function ends in a return whatever
      // value comes in.
      break;
  }
  return "memory";
}

// GoogleTest makes a new fixture object for each test, and the folder is created before the test
// and removed with its contents after it. The helpers return values, so they use EXPECT, as ASSERT
// works only in functions returning void; after a failure they carry on.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder_); }
  void TearDown() override { fs::remove_all(folder_); }
  std::string PathOf(const std::string& name) const { return (folder_ / name).string(); }

  // What rasterexport writes of the picture's file with the form's flags.
  std::vector<uint8_t> ProgramFile(const Picture& picture, const Form& form) const {
    // The two names are the same on each call, so a later run has to replace the program.ras that
    // an earlier form left in the folder.
    const std::string in = PathOf("picture"), out = PathOf("program.ras");
    WriteFile(in, picture.file);
    std::vector<std::string> arguments = {"-q", "-f", "--no-sync", "-o", out};
    arguments.insert(arguments.end(), form.flags.begin(), form.flags.end());
    arguments.push_back(in);
    const RunResult run = RunExporter(arguments);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return ReadFile(out);
  }

  // What the C API writes of the picture to a target of that kind.
  std::vector<uint8_t> ApiFile(const Picture& picture, const Form& form, Kind kind) const {
    const ras_image image = picture.Image();
    ras_write_options options{};
    options.form = form.form;
    ras_error error{};
    const std::string path = PathOf("api.ras");
    // Without this the file left by the previous kind of target would make ras_write_file fail
    // with EEXIST, as the "existing file" case further down expects of it.
    fs::remove(path);
    switch (kind) {
      case Kind::File:
        EXPECT_EQ(ras_write_file(path.c_str(), &image, &options, &error), RAS_OK) << error.message;
        return ReadFile(path);
      case Kind::DescriptorToFile: {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_EQ(ras_write_fd(fd, &image, &options, &error), RAS_OK) << error.message;
        // The descriptor belongs to the caller, who closes it after the write.
        close(fd);
        return ReadFile(path);
      }
      case Kind::DescriptorToPipe: {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        // The pipe is drained on another thread while the API writes. A pipe holds a limited
        // number of bytes, and with nobody reading, a write beyond that would block for good.
        auto received = std::async(std::launch::async, [reader = ends[0]] {
          std::vector<uint8_t> bytes;
          uint8_t buffer[4096];
          // Ends at 0, the end of the stream, or at a negative result, a read error. An error thus
          // shows up as missing bytes in the comparison.
          for (ssize_t got; (got = read(reader, buffer, sizeof buffer)) > 0;)
            bytes.insert(bytes.end(), buffer, buffer + got);
          close(reader);
          return bytes;
        });
        EXPECT_EQ(ras_write_fd(ends[1], &image, &options, &error), RAS_OK) << error.message;
        // Must come before received.get(): the reader sees the end of the stream only when the
        // write end is closed, and until then get() would wait forever.
        close(ends[1]);
        return received.get();
      }
      case Kind::Memory:
        break;
    }
    // Starting from null and 0 makes the copy below an empty vector if the call fails without
    // setting them.
    uint8_t* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(ras_write_memory(&image, &options, &bytes, &size, &error), RAS_OK) << error.message;
    std::vector<uint8_t> file(bytes, bytes + size);
    // The library allocated the buffer, so it goes back through ras_free, once its bytes are
    // copied.
    ras_free(bytes);
    return file;
  }

  fs::path folder_ = TempPath("core-api");
};

// The colours of a binary PPM, or nothing when it is not one.
std::optional<RgbaRows> ColoursOfPpm(const std::vector<uint8_t>& ppm) {
  const std::string text(ppm.begin(), ppm.end());
  std::smatch header;
  // Exactly one whitespace character ends the header. Matching more would swallow first pixels
  // whose values happen to be whitespace codes.
  if (!std::regex_search(text, header, std::regex(R"(^P6\s+(\d+)\s+(\d+)\s+255\s)"))) return {};
  const uint32_t width = std::stoul(header[1]), height = std::stoul(header[2]);
  const size_t start = static_cast<size_t>(header.length(0));
  // The size has to match exactly, so cut files and files with extra bytes are both refused. For
  // 13 x 7 with the header "P6\n13 7\n255\n" that is 12 + 273 = 285 bytes.
  if (ppm.size() != start + size_t{width} * height * 3) return {};
  RgbaRows rows(height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* pixel = &ppm[start + (size_t{y} * width + x) * 3];
      rows[y].push_back(Color(pixel[0], pixel[1], pixel[2]));
    }
  return rows;
}

std::optional<RgbaRows> DecodeWithImageMagick(const std::vector<uint8_t>& file,
                                              const std::string& folder) {
  const std::string in = folder + "/magick.ras", out = folder + "/magick.ppm";
  WriteFile(in, file);
  // The RAS: prefix names the format, as ImageMagick need not guess it then, and the depth of 8
  // makes the PPM's maximum 255, the only one ColoursOfPpm takes.
  const std::string command =
      "/usr/bin/convert 'RAS:" + in + "' -depth 8 'ppm:" + out + "' 2>/dev/null";
  // A failed or absent convert gives no rows, which the caller turns into a mismatch. Returning
  // here also keeps an older magick.ppm from being read as this file's result.
  if (std::system(command.c_str()) != 0) return {};
  return ColoursOfPpm(ReadFile(out));
}

// Our import module's colours of the file, through the C API.
std::optional<RgbaRows> DecodeWithTheApi(const std::vector<uint8_t>& file) {
  ras_picture picture{};
  ras_error error{};
  if (ras_read_memory(file.data(), file.size(), nullptr, &picture, &error) != RAS_OK) return {};
  RgbaRows rows(picture.height);
  for (uint32_t y = 0; y < picture.height; ++y)
    for (uint32_t x = 0; x < picture.width; ++x) {
      // Rows are found by the stride the reader reports, not by the width, so padding between rows
      // would do no harm.
      const uint8_t* row = picture.pixels + picture.stride * y;
      size_t index = 0;
      // The direct formats store their colour and continue with the next pixel. The indexed ones
      // only set the index and break, to share the palette lookup below the switch.
      switch (picture.format) {
        case RAS_PIXELS_RGB8:
        case RAS_PIXELS_RGBA8: {
          const uint8_t* pixel = row + x * (picture.format == RAS_PIXELS_RGB8 ? 3 : 4);
          rows[y].push_back(Color(pixel[0], pixel[1], pixel[2]));
          continue;
        }
        case RAS_PIXELS_GREY8:
          rows[y].push_back(Color(row[x], row[x], row[x]));
          continue;
        case RAS_PIXELS_INDEX8:
          index = row[x];
          break;
        case RAS_PIXELS_BITS1:
          // The highest bit comes first: column 9 is bit 6 of the second byte.
          index = (row[x / 8] >> (7 - x % 8)) & 1;
          break;
      }
      const uint8_t* entry = picture.palette + 3 * index;
      // An index past the palette counts as black, and the entry's bytes are read only for an
      // index inside it.
      rows[y].push_back(index < picture.palette_size ? Color(entry[0], entry[1], entry[2])
                                                     : Color(0, 0, 0));
    }
  ras_picture_free(&picture);
  return rows;
}

TEST_F(Folder, WritesTheProgramsBytesForEveryFormatFormAndTargetAndReadersDecodeThem) {
  for (const Picture& picture : Pictures())
    for (const Form& form : kForms) {
      SCOPED_TRACE(picture.name + ", " + form.name);
      const std::vector<uint8_t> expected = ProgramFile(picture, form);
      // More than the 32 bytes of the header must be there. This stops the test when the program
      // wrote nothing, before two empty results could compare equal.
      ASSERT_GT(expected.size(), 32u);
      for (const Kind kind :
           {Kind::File, Kind::DescriptorToFile, Kind::DescriptorToPipe, Kind::Memory})
        EXPECT_EQ(ApiFile(picture, form, kind), expected) << NameOf(kind);

      const ForeignDecode netpbm = DecodeWithRasttopnm(expected);
      // An absent rasttopnm fails the test instead of skipping it, so the check by an outside
      // reader can't drop out unnoticed.
      ASSERT_TRUE(netpbm.available) << "rasttopnm is not installed (scripts/setup installs it)";
      // A decoder that gave nothing is compared as a picture without rows, so it is reported as a
      // difference and the empty optional is never dereferenced.
      EXPECT_EQ(CompareRows(netpbm.rows.value_or(RgbaRows{}), picture.colours), "")
          << "rasttopnm: " << netpbm.error;
      EXPECT_EQ(CompareRows(DecodeWithTheApi(expected).value_or(RgbaRows{}), picture.colours), "")
          << "the import module";
      // ImageMagick reads every type 1 file right but 1-bit ones with a colour map.
      const bool magickReadsIt =
          form.form == RAS_FORM_COMPATIBLE ||
          (form.form == RAS_FORM_STANDARD && picture.format != RAS_PIXELS_BITS1);
      // Files in the filter form are not given to ImageMagick at all. Of the 15 combinations, the
      // five compatible ones and four of the standard ones come here.
      if (magickReadsIt) {
        EXPECT_EQ(
            CompareRows(DecodeWithImageMagick(expected, folder_.string()).value_or(RgbaRows{}),
                        picture.colours),
            "")
            << "ImageMagick";
      }
    }
}

// Rows at a stride of their own, and the compositing of a per-pixel opacity onto a background,
// are the picture packed and the program's --background.
TEST_F(Folder, TakesRowsAtAnyStrideAndCompositesAsTheProgramDoes) {
  const Picture& rgba = Pictures()[1];
  // Each row is 52 bytes of pixels and 5 of filler, a stride of 57. The 0xEE filler would turn up
  // in the output if rows were taken as packed.
  const size_t rowBytes = kWidth * 4, stride = rowBytes + 5;
  std::vector<uint8_t> strided(stride * kHeight, 0xEE);
  for (uint32_t y = 0; y < kHeight; ++y)
    std::copy_n(rgba.pixels.begin() + static_cast<std::ptrdiff_t>(rowBytes * y), rowBytes,
                strided.begin() + static_cast<std::ptrdiff_t>(stride * y));
  ras_image image = rgba.Image();
  image.pixels = strided.data();
  image.stride = stride;
  ras_write_options options{};
  // The form stays at its zero value, and the result is compared with a program run that has no
  // form flag either.
  options.has_background = 1;
  options.red = 0x10, options.green = 0x20, options.blue = 0x30;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  ras_error error{};
  ASSERT_EQ(ras_write_memory(&image, &options, &bytes, &size, &error), RAS_OK) << error.message;
  const std::vector<uint8_t> file(bytes, bytes + size);
  ras_free(bytes);
  // ProgramFile reads only the flags of this one-off form; the name and the form value just fill
  // their places.
  EXPECT_EQ(file, ProgramFile(rgba, {"background", RAS_FORM_FILTER, {"--background=#102030"}}));

  // The same opacity beside RGB pixels.
  const Picture& rgb = Pictures()[0];
  std::vector<uint8_t> opacity;
  // Takes the fourth byte of each RGBA pixel, which gives 91 opacities, one for each pixel in row
  // order.
  for (size_t i = 3; i < rgba.pixels.size(); i += 4) opacity.push_back(rgba.pixels[i]);
  // The RGB picture has the same three channels as the RGBA one, so the result must be the same
  // file. Taking a new image also resets the stride to 0, since these rows are packed.
  image = rgb.Image();
  image.opacity = opacity.data();
  ASSERT_EQ(ras_write_memory(&image, &options, &bytes, &size, &error), RAS_OK) << error.message;
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + size), file);
  ras_free(bytes);
}

// Each failure gives its cause, its errno where a system call failed, and the line the programs
// print; nothing is left behind.
TEST_F(Folder, FailuresTellTheirCauseAndLine) {
  const ras_image image = Pictures()[0].Image();
  // The targets get a folder of their own because ProgramFile leaves its input and output in
  // folder_, where they would spoil the listing at the end. The local PathOf hides the fixture's
  // for the same reason.
  const fs::path targets = folder_ / "targets";
  fs::create_directory(targets);
  const auto PathOf = [&](const std::string& name) { return (targets / name).string(); };
  const std::string existing = PathOf("existing.ras");
  WriteFile(existing, BytesOf("old"));
  const std::vector<uint8_t> cut = [&] {
    std::vector<uint8_t> file = ProgramFile(Pictures()[0], kForms[2]);
    // A standard row is 39 bytes and a pad byte, so the file is 32 + 7 * 40 = 312 bytes. Cutting
    // 100 leaves 180 bytes of rows: four whole ones and 20 bytes of the fifth, hence "row 5 of 7"
    // below.
    file.erase(file.end() - 100, file.end());
    return file;
  }();
  struct Case {
    std::string name;
    std::function<int(ras_error&)> call;
    int code;
    int errorNumber;
    // It has to match the whole message, not a part of it. Paths go in unescaped, so a dot in them
    // stands for any character.
    std::string line;  // a regular expression
  };
  ras_write_options small{};
  // One pixel too few: 13 * 7 - 1 = 90, the limit that the message names.
  small.max_pixels = kWidth * kHeight - 1;
  ras_write_options missing{};
  // A named string, because the options keep only a pointer to its characters and the calls are
  // made later, in the loop.
  const std::string none = PathOf("none.so");
  missing.module = none.c_str();
  ras_read_options missingImport{};
  missingImport.module = none.c_str();
  const std::vector<Case> cases = {
      {"missing folder",
       [&](ras_error& e) {
         return ras_write_file(PathOf("no/x.ras").c_str(), &image, nullptr, &e);
       },
       RAS_ERROR_IO, ENOENT, "cannot write " + PathOf("no/x.ras") + ": No such file or directory"},
      {"existing file",
       [&](ras_error& e) { return ras_write_file(existing.c_str(), &image, nullptr, &e); },
       RAS_ERROR_IO, EEXIST, existing + " exists"},
      {"over the limit",
       [&](ras_error& e) { return ras_write_file(PathOf("big.ras").c_str(), &image, &small, &e); },
       RAS_ERROR_TOO_LARGE, 0, "13 x 7 pixels is above the limit of 90 pixels"},
      {"missing module",
       [&](ras_error& e) { return ras_write_file(PathOf("m.ras").c_str(), &image, &missing, &e); },
       RAS_ERROR_MODULE, 0, none + ": cannot load the filter module: .*"},
      {"damaged input",
       [&](ras_error& e) {
         ras_picture picture{};
         return ras_read_memory(cut.data(), cut.size(), nullptr, &picture, &e);
       },
       RAS_ERROR_DAMAGED, 0, "the image data ends in row 5 of 7"},
      {"not a raster file",
       [&](ras_error& e) {
         ras_picture picture{};
         // The zeros bring the data to 46 bytes, more than a 32-byte header, so it is refused for
         // its first bytes and not for being short.
         const std::string gif = "GIF89a" + std::string(40, '\0');
         return ras_read_memory(gif.data(), gif.size(), nullptr, &picture, &e);
       },
       RAS_ERROR_NOT_A_PICTURE, 0, "not a raster file \\(its first four bytes are 47 49 46 38\\)"},
      {"missing import module",
       [&](ras_error& e) {
         ras_picture picture{};
         // These bytes are damaged as well, yet the module error is the one expected: the missing
         // module is reported ahead of the state of the data.
         return ras_read_memory(cut.data(), cut.size(), &missingImport, &picture, &e);
       },
       RAS_ERROR_MODULE, 0, none + ": cannot load the import module: .*"},
      {"no pixels",
       [&](ras_error& e) {
         ras_image empty = image;
         empty.pixels = nullptr;
         return ras_write_file(PathOf("e.ras").c_str(), &empty, nullptr, &e);
       },
       RAS_ERROR_USAGE, 0, "the picture has no pixel buffer"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ras_error error{};
    EXPECT_EQ(test.call(error), test.code);
    // The cause is told twice, as the return value and in the error, and the two must agree.
    EXPECT_EQ(error.code, test.code);
    EXPECT_EQ(error.error_number, test.errorNumber);
    EXPECT_TRUE(std::regex_match(error.message, std::regex(test.line))) << error.message;
    EXPECT_STRNE(ras_strerror(test.code), ras_strerror(RAS_OK));
  }
  std::vector<std::string> left;
  // Lists the folder itself instead of testing the target names, so a temporary file left under
  // another name would be found too.
  for (const auto& entry : fs::directory_iterator(targets))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"existing.ras"}));
  EXPECT_EQ(ReadFile(existing), BytesOf("old"));
}

// A message longer than the error's room is cut at the start of a character.
TEST_F(Folder, LongMessagesAreCutOnACharacterBoundary) {
  // The folder doesn't exist, so the write fails and the message quotes this path. The two-byte
  // characters after the 200 letters are there for the cut to fall among.
  const std::string name = PathOf(std::string(200, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9/x.ras");
  const ras_image image = Pictures()[0].Image();
  ras_error error{};
  ASSERT_EQ(ras_write_file(name.c_str(), &image, nullptr, &error), RAS_ERROR_IO);
  const std::string message = error.message;
  EXPECT_EQ(message.size() + 1 <= RAS_MESSAGE_SIZE, true);
  // With the check above, this keeps the length between RAS_MESSAGE_SIZE - 3 and RAS_MESSAGE_SIZE
  // - 1: room for the terminator, and no more lost than avoiding a split character takes.
  EXPECT_GT(message.size(), RAS_MESSAGE_SIZE - 4u);
  // No cut character: every continuation byte follows the byte that starts it.
  for (size_t i = 0; i < message.size(); ++i)
    if ((static_cast<unsigned char>(message[i]) & 0xC0) == 0x80) {
      EXPECT_NE(static_cast<unsigned char>(message[i - 1]) & 0x80, 0) << i;
    }
  // The last byte must not start a character whose rest was cut off. 0xC3 would fail here, while
  // 0xA9, which ends a character, gives 0x80 and passes.
  EXPECT_NE(static_cast<unsigned char>(message.back()) & 0xC0, 0xC0);
}

// The progress callback hears the filter's percentage, and a nonzero answer stops the export,
// leaving nothing at the target.
TEST_F(Folder, TheProgressCallbackHearsTheExportAndCanStopIt) {
  const ras_image image = Pictures()[0].Image();
  struct Heard {
    std::vector<int> percents;
    // A negative value never stops the export; otherwise the first percentage at or above it does.
    int stopAt = -1;
  };
  ras_write_options options{};
  // A lambda without captures converts to the plain function pointer that C takes, so its state
  // has to come through the user pointer.
  options.progress = [](void* user, int percent) {
    auto* heard = static_cast<Heard*>(user);
    heard->percents.push_back(percent);
    return heard->stopAt >= 0 && percent >= heard->stopAt ? 1 : 0;
  };
  Heard all;
  options.progress_user = &all;
  ras_error error{};
  ASSERT_EQ(ras_write_file(PathOf("all.ras").c_str(), &image, &options, &error), RAS_OK);
  ASSERT_FALSE(all.percents.empty());
  EXPECT_TRUE(std::is_sorted(all.percents.begin(), all.percents.end()));
  EXPECT_EQ(all.percents.back(), 100);
  // 100 is told once, at the end: the percentage before it must still be lower.
  EXPECT_LT(all.percents[all.percents.size() - 2], 100);

  for (const Kind kind : {Kind::File, Kind::Memory}) {
    SCOPED_TRACE(NameOf(kind));
    Heard stopped;
    stopped.stopAt = 30;
    options.progress_user = &stopped;
    // Deliberately wrong starting values: a pointer that is not null and a size of 1. The null and
    // 0 expected below can then only come from the call, which clears its outputs when it is
    // stopped.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&stopped);
    size_t size = 1;
    const int code = kind == Kind::File
                         ? ras_write_file(PathOf("stopped.ras").c_str(), &image, &options, &error)
                         : ras_write_memory(&image, &options, &bytes, &size, &error);
    EXPECT_EQ(code, RAS_ERROR_STOPPED);
    EXPECT_STREQ(error.message, "the export was stopped");
    // Asked no more once it answered stop.
    EXPECT_EQ(std::count_if(stopped.percents.begin(), stopped.percents.end(),
                            [](int percent) { return percent >= 30; }),
              1);
    EXPECT_FALSE(fs::exists(PathOf("stopped.ras")));
    if (kind == Kind::Memory) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(size, 0u);
    }
  }
}

// What a read fills in: the header, the facts rasterimport --info tells, and the pixels.
TEST_F(Folder, ReadsTheHeaderTheFactsAndThePixels) {
  const Picture& palette = Pictures()[3];
  const std::vector<uint8_t> file = ProgramFile(palette, kForms[0]);
  WriteFile(PathOf("p.ras"), file);
  ras_picture picture{};
  ras_error error{};
  ASSERT_EQ(ras_read_file(PathOf("p.ras").c_str(), nullptr, &picture, &error), RAS_OK)
      << error.message;
  EXPECT_EQ(picture.format, RAS_PIXELS_INDEX8);
  EXPECT_EQ(picture.header_width, kWidth);
  EXPECT_EQ(picture.depth, 8u);
  EXPECT_EQ(picture.type, 2u);
  EXPECT_EQ(picture.map_entries, 200u);
  EXPECT_EQ(picture.palette_size, 200u);
  // The rows of this picture hardly encode: the length field holds both sizes, which are one.
  EXPECT_EQ(picture.length, picture.data_bytes);
  EXPECT_EQ(picture.length_field, RAS_LENGTH_BOTH);
  // What is left of the file after the 32-byte header and the colour map of 200 * 3 = 600 bytes.
  EXPECT_EQ(picture.data_bytes, file.size() - 32 - 600);
  EXPECT_EQ(picture.oddities, 0u);
  // Comparing with the packed samples also settles the stride: the pixels match only if rows are
  // 13 bytes, without the file's pad byte.
  EXPECT_EQ(std::vector<uint8_t>(picture.pixels, picture.pixels + picture.stride * kHeight),
            palette.pixels);
  ras_picture_free(&picture);
  // Freeing also clears the pointer, so the struct doesn't keep the address of released memory.
  EXPECT_EQ(picture.pixels, nullptr);
}

// Where a depth-32 file has its padding byte is told, as --info tells it, and the colours are read
// from the other three: blue, green, red.
TEST(Read, TellsWhereDepth32KeepsItsPadding) {
  // Both cases use this same header, so the answer about the padding can only come from the pixel
  // bytes, where the zeros stand last or first in each group of four.
  const uint8_t header[] = {0x59, 0xA6, 0x6A, 0x95, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 32,
                            0,    0,    0,    8,    0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const struct {
    const char* name;
    std::vector<uint8_t> pixels;
    int padding;
  } cases[] = {
      {"padding last", {10, 20, 30, 0, 40, 50, 60, 0}, RAS_PADDING_LAST},
      {"padding first", {0, 10, 20, 30, 0, 40, 50, 60}, RAS_PADDING_FIRST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file(std::begin(header), std::end(header));
    file.insert(file.end(), c.pixels.begin(), c.pixels.end());
    ras_picture picture{};
    ras_error error{};
    ASSERT_EQ(ras_read_memory(file.data(), file.size(), nullptr, &picture, &error), RAS_OK)
        << error.message;
    EXPECT_EQ(picture.padding, c.padding);
    EXPECT_EQ(picture.format, RAS_PIXELS_RGB8);
    // Two pixels of three bytes, turned from the file's order to red, green, blue: 10, 20, 30
    // becomes 30, 20, 10 wherever the padding was.
    EXPECT_EQ(std::vector<uint8_t>(picture.pixels, picture.pixels + 6),
              (std::vector<uint8_t>{30, 20, 10, 60, 50, 40}));
    ras_picture_free(&picture);
  }
}

}  // namespace
