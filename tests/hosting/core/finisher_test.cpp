// The finisher of C++ hosts that embed the module the framework's way, and what the core library
// exports.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "filter/raster_filter.h"
#include "host/filter_config.h"
#include "host/imaging.h"
#include "host/stream.h"
#include "rasterfilter/finish.h"
#include "rasterfilter/raster.h"

namespace {

// The picture of 13 x 7 RGB pixels that the host makes, as a bitmap and as the C API's pixels.
struct HostPicture {
  Graphic graphic;
  std::vector<uint8_t> rgb;
};

HostPicture MakePicture() {
  HostPicture picture;
  Bitmap bitmap(13, 7, 24);
  for (uint32_t y = 0; y < 7; ++y)
    for (uint32_t x = 0; x < 13; ++x) {
      const auto red = static_cast<uint8_t>(y < 2 ? 9 : x * 19),
                 green = static_cast<uint8_t>(y * 31);
      bitmap.SetPixel(y, x, BitmapColor(red, green, 200));
      picture.rgb.insert(picture.rgb.end(), {red, green, 200});
    }
  picture.graphic = Graphic(bitmap);
  return picture;
}

GraphicExportFunction LoadedExport() {
  void* module = dlopen(RASTER_FILTER_MODULE, RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(module, nullptr) << dlerror();
  return reinterpret_cast<GraphicExportFunction>(dlsym(module, kGraphicExportSymbol));
}

std::vector<uint8_t> ApiBytes(const HostPicture& picture, ras_form form) {
  ras_image image{};
  image.width = 13;
  image.height = 7;
  image.format = RAS_PIXELS_RGB8;
  image.pixels = picture.rgb.data();
  ras_write_options options{};
  options.form = form;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  ras_error error{};
  EXPECT_EQ(ras_write_memory(&image, &options, &bytes, &size, &error), RAS_OK) << error.message;
  std::vector<uint8_t> file(bytes, bytes + size);
  ras_free(bytes);
  return file;
}

// A host's GraphicExport into its own stream, through the finisher, writes what the C API writes:
// the length field holds the stored size, and the other forms are made.
TEST(Finisher, MakesTheHostsFileWhatTheCoreWrites) {
  const GraphicExportFunction graphicExport = LoadedExport();
  ASSERT_NE(graphicExport, nullptr);
  const HostPicture picture = MakePicture();
  for (const ras_form form : {RAS_FORM_FILTER, RAS_FORM_COMPATIBLE, RAS_FORM_STANDARD}) {
    SCOPED_TRACE(form);
    MemoryBackend memory;
    raster_core::RasterFinisher finisher(memory, form);
    {
      OzStream stream(finisher);
      FilterConfigItem config;
      ASSERT_TRUE(graphicExport(stream, picture.graphic, &config));
      ASSERT_TRUE(stream.Flush());
    }
    EXPECT_TRUE(memory.Bytes().empty()) << "bytes handed on before the file was finished";
    ras_error error{};
    ASSERT_EQ(finisher.Finish(&error), RAS_OK) << error.message;
    EXPECT_EQ(memory.Bytes(), ApiBytes(picture, form));
  }
}

// What the filter did not finish is not handed on, and Finish says why.
TEST(Finisher, RefusesWhatIsNotOfTheFormat) {
  MemoryBackend memory;
  raster_core::RasterFinisher finisher(memory);
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(finisher.Write(bytes, sizeof bytes), 0);
  ras_error error{};
  EXPECT_EQ(finisher.Finish(&error), RAS_ERROR_DAMAGED);
  EXPECT_STREQ(error.message, "the filter wrote no complete header to the temporary file");
  EXPECT_TRUE(memory.Bytes().empty());
}

// The library exports its C API and the namespace of its C++ API, with their types' vtables and
// typeinfo, and nothing else: every function the header declares among them.
TEST(CoreLibrary, ExportsItsApiAndNothingElse) {
  std::FILE* listing = popen("nm -DC --defined-only '" CORE_LIBRARY "'", "r");
  ASSERT_NE(listing, nullptr);
  std::set<std::string> names;
  char line[4096];
  while (std::fgets(line, sizeof line, listing) != nullptr) {
    std::string text(line);
    text.erase(text.find_last_not_of('\n') + 1);
    // "ADDRESS TYPE NAME@@VERSION"
    const size_t name = text.find(' ', text.find(' ') + 1) + 1;
    names.insert(text.substr(name, text.find("@@") - name));
  }
  ASSERT_EQ(pclose(listing), 0);
  const std::regex api(
      R"(ras_[a-z_]+|RASTERCORE_1|((typeinfo( name)? for |vtable for |non-virtual thunk to )?raster_core::.*))");
  for (const std::string& name : names)
    EXPECT_TRUE(std::regex_match(name, api)) << "exported: " << name;
  for (const char* function :
       {"ras_write_file", "ras_write_fd", "ras_write_memory", "ras_free", "ras_read_memory",
        "ras_read_file", "ras_picture_free", "ras_strerror", "ras_version", "ras_version_number",
        "typeinfo for raster_core::Error"})
    EXPECT_EQ(names.count(function), 1u) << function;
}

}  // namespace
