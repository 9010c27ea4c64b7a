// The C API on many threads at once: each thread's first call may be the one that loads the
// module, and every file is the one a single thread writes. ThreadSanitizer runs select it with
// `ctest -L batch`.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "rasterfilter/raster.h"

namespace {

std::vector<uint8_t> Written(const std::vector<uint8_t>& rgb, uint32_t width, ras_form form) {
  ras_image image{};
  image.width = width;
  image.height = static_cast<uint32_t>(rgb.size() / 3 / width);
  image.format = RAS_PIXELS_RGB8;
  image.pixels = rgb.data();
  ras_write_options options{};
  options.form = form;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  ras_error error{};
  if (ras_write_memory(&image, &options, &bytes, &size, &error) != RAS_OK) return {};
  std::vector<uint8_t> file(bytes, bytes + size);
  ras_free(bytes);
  return file;
}

TEST(CoreThreads, WriteAndReadOnManyThreadsAtOnce) {
  constexpr uint32_t kWidth = 31, kHeight = 17;
  std::vector<uint8_t> rgb(kWidth * kHeight * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 7 / 5);
  std::vector<std::vector<uint8_t>> files(8);
  std::vector<int> readBack(files.size());  // not vector<bool>, whose bits share bytes
  std::vector<std::thread> threads;
  for (size_t t = 0; t < files.size(); ++t)
    threads.emplace_back([&, t] {
      files[t] = Written(rgb, kWidth, t % 2 == 0 ? RAS_FORM_FILTER : RAS_FORM_COMPATIBLE);
      ras_picture picture{};
      ras_error error{};
      readBack[t] =
          ras_read_memory(files[t].data(), files[t].size(), nullptr, &picture, &error) == RAS_OK &&
          std::equal(rgb.begin(), rgb.end(), picture.pixels);
      ras_picture_free(&picture);
    });
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < files.size(); ++t) {
    EXPECT_EQ(files[t], Written(rgb, kWidth, t % 2 == 0 ? RAS_FORM_FILTER : RAS_FORM_COMPATIBLE))
        << t;
    EXPECT_TRUE(readBack[t]) << t;
  }
}

}  // namespace
