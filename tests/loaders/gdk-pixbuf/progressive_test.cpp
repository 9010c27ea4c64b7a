// The gdk-pixbuf loader's progressive loads, driven through the entry points gdk-pixbuf calls, on
// the test's threads: the reading thread hands its rows to the caller between load_increment's
// steps, loads on several threads at once keep to their own, and every way a load can end leaves
// no thread and no memory behind. The sanitizers watch it (ThreadSanitizer runs it as label
// batch).
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixtures.h"

namespace {

// The loader's entry points, as gdk-pixbuf fills them in.
const GdkPixbufModule& Module() {
  static const GdkPixbufModule module = [] {
    GdkPixbufModule filled{};
    void* handle = dlopen(LOADER_FILE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return filled;
    auto* fill = reinterpret_cast<GdkPixbufModuleFillVtableFunc>(dlsym(handle, "fill_vtable"));
    if (fill != nullptr) fill(&filled);
    return filled;
  }();
  return module;
}

// What the caller's side of one load is told.
struct Load {
  GdkPixbuf* pixbuf = nullptr;
  int prepared = 0;
  std::vector<std::pair<int, int>> updates;  // first row, rows
  std::vector<size_t> fedWhenUpdated;        // bytes fed when each update came
  size_t fed = 0;
  bool wantNoPixels = false;
  std::thread::id thread = std::this_thread::get_id();
  bool allOnTheCallersThread = true;

  static void Size(gint* width, gint* height, gpointer user) {
    auto& self = *static_cast<Load*>(user);
    if (self.wantNoPixels) *width = *height = 0;
  }
  static void Prepared(GdkPixbuf* pixbuf, GdkPixbufAnimation*, gpointer user) {
    auto& self = *static_cast<Load*>(user);
    self.pixbuf = GDK_PIXBUF(g_object_ref(pixbuf));
    ++self.prepared;
    self.allOnTheCallersThread &= std::this_thread::get_id() == self.thread;
  }
  static void Updated(GdkPixbuf*, int, int y, int, int height, gpointer user) {
    auto& self = *static_cast<Load*>(user);
    self.updates.emplace_back(y, height);
    self.fedWhenUpdated.push_back(self.fed);
    self.allOnTheCallersThread &= std::this_thread::get_id() == self.thread;
  }
  ~Load() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
  }

  // Feeds `bytes` in pieces of `piece`, then stops: whether every step succeeded, and the error
  // of the first that failed.
  bool Run(const std::vector<uint8_t>& bytes, size_t piece, std::string* error = nullptr) {
    GError* failure = nullptr;
    gpointer context = Module().begin_load(Size, Prepared, Updated, this, &failure);
    if (context == nullptr) return Failed(failure, error);
    bool fine = true;
    for (size_t at = 0; at < bytes.size() && fine; at += piece) {
      const size_t size = std::min(piece, bytes.size() - at);
      fed = at + size;
      fine =
          Module().load_increment(context, bytes.data() + at, static_cast<guint>(size), &failure);
    }
    GError* stopFailure = nullptr;
    const bool stopped = Module().stop_load(context, fine ? &failure : &stopFailure);
    if (stopFailure != nullptr) g_error_free(stopFailure);
    if (!fine || !stopped) return Failed(failure, error);
    return true;
  }
  static bool Failed(GError* failure, std::string* error) {
    if (error != nullptr && failure != nullptr) *error = failure->message;
    if (failure != nullptr) g_error_free(failure);
    return false;
  }
};

std::vector<uint8_t> Pixels(GdkPixbuf* pixbuf) {
  const guint8* data = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), width = gdk_pixbuf_get_width(pixbuf);
  std::vector<uint8_t> rows;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
    rows.insert(rows.end(), data + size_t(y) * stride, data + size_t(y) * stride + 3 * width);
  return rows;
}

// The whole load's pixels of the file at `path`.
std::vector<uint8_t> WholePixels(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  GError* error = nullptr;
  GdkPixbuf* pixbuf = Module().load(file, &error);
  std::fclose(file);
  if (pixbuf == nullptr) {
    g_error_free(error);
    return {};
  }
  std::vector<uint8_t> pixels = Pixels(pixbuf);
  g_object_unref(pixbuf);
  return pixels;
}

const std::string kFile = std::string(IMPORT_CORPUS) + "/pnmtorast-standard-many-ppm.ras";

TEST(ProgressiveLoad, ShowsEachRowOnTheCallersThreadOnceItsBytesAreFed) {
  ASSERT_NE(Module().begin_load, nullptr) << LOADER_FILE << ": " << dlerror();
  const std::vector<uint8_t> bytes = ReadFile(kFile);  // 17 x 16, rows of 52 bytes, not encoded
  Load load;
  ASSERT_TRUE(load.Run(bytes, 13));
  ASSERT_NE(load.pixbuf, nullptr);
  EXPECT_EQ(load.prepared, 1);
  EXPECT_TRUE(load.allOnTheCallersThread);
  int next = 0;
  for (size_t i = 0; i < load.updates.size(); ++i) {
    EXPECT_EQ(load.updates[i].first, next);
    next += load.updates[i].second;
    EXPECT_EQ(size_t(next), std::min<size_t>(16, (load.fedWhenUpdated[i] - 32) / 52)) << i;
  }
  EXPECT_EQ(next, 16);
  EXPECT_EQ(Pixels(load.pixbuf), WholePixels(kFile));
}

TEST(ProgressiveLoad, LoadsOnSeveralThreadsAtOnceKeepToTheirOwn) {
  const std::vector<uint8_t> bytes = ReadFile(kFile);
  // GLib sets its types up on first use, here, rather than on the threads at once.
  const std::vector<uint8_t> expected = WholePixels(kFile);
  std::vector<std::thread> threads;
  std::vector<int> right(8, 0);
  for (size_t t = 0; t < right.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        Load load;
        right[t] += load.Run(bytes, 1 + t * 7 + round) && Pixels(load.pixbuf) == expected;
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right, std::vector<int>(8, 10));
}

// A load that ends early, one whose caller wants no pixels, and one that gets no bytes at all each
// end with their reason; the sanitizers see that nothing is left.
TEST(ProgressiveLoad, EveryEndLeavesNothingBehind) {
  const std::vector<uint8_t> bytes = ReadFile(kFile);
  const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 300);
  std::string error;
  Load early;
  EXPECT_FALSE(early.Run(cut, 64, &error));
  EXPECT_EQ(error, "the image data ends in row 6 of 16");
  EXPECT_EQ(early.prepared, 1);

  Load none;
  none.wantNoPixels = true;
  EXPECT_FALSE(none.Run(bytes, 64, &error));
  EXPECT_EQ(error, "the caller asked for a picture of no pixels");
  EXPECT_EQ(none.prepared, 0);

  Load empty;
  EXPECT_FALSE(empty.Run({}, 64, &error));
  EXPECT_EQ(error, "empty file");

  // Fed after its end: the bytes are passed over.
  std::vector<uint8_t> longer = bytes;
  longer.resize(bytes.size() + 5000, 0x55);
  Load trailing;
  EXPECT_TRUE(trailing.Run(longer, 1000));
  EXPECT_EQ(Pixels(trailing.pixbuf), WholePixels(kFile));
}

}  // namespace
