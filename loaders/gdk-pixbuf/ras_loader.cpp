// The gdk-pixbuf loader of raster files: the core's reads and writes behind gdk-pixbuf's module
// interface. Every file is read as RGB (gdk-pixbuf has 8-bit RGB and RGBA only); a progressive
// load runs the core's read on a thread of its own, which takes the bytes of each load_increment
// while the caller waits, so that the caller is told of the rows as their bytes arrive.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "filter/raster_format.h"
#include "rasterfilter/raster.h"

namespace {

GdkPixbufError PixbufErrorOf(int code) {
  switch (code) {
    case RAS_ERROR_NOT_A_PICTURE:
      return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    case RAS_ERROR_DAMAGED:
      return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    case RAS_ERROR_TOO_LARGE:
    case RAS_ERROR_MEMORY:
      return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case RAS_ERROR_USAGE:
      return GDK_PIXBUF_ERROR_BAD_OPTION;
    default:
      return GDK_PIXBUF_ERROR_FAILED;
  }
}

void SetError(GError** error, const ras_error& cause) {
  g_set_error_literal(error, GDK_PIXBUF_ERROR, PixbufErrorOf(cause.code), cause.message);
}

// The picture's pixbuf, of zeros until its rows come; null, with the error set, when there is no
// memory for it.
GdkPixbuf* NewPixbuf(const ras_picture& picture, GError** error) {
  GdkPixbuf* pixbuf = nullptr;
  // The pixel limit keeps both sides far below INT_MAX; gdk-pixbuf takes ints.
  if (picture.width <= INT_MAX && picture.height <= INT_MAX)
    pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(picture.width),
                            static_cast<int>(picture.height));
  if (pixbuf == nullptr) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                "not enough memory for a %u x %u picture", picture.width, picture.height);
    return nullptr;
  }
  gdk_pixbuf_fill(pixbuf, 0);
  return pixbuf;
}

// Row y of RGB8 pixels into the pixbuf.
void CopyRow(GdkPixbuf* pixbuf, uint32_t y, const uint8_t* pixels) {
  guchar* row = gdk_pixbuf_get_pixels(pixbuf) + size_t{y} * gdk_pixbuf_get_rowstride(pixbuf);
  std::memcpy(row, pixels, size_t{3} * gdk_pixbuf_get_width(pixbuf));
}

ras_read_options ReadOptions(const ras_row_receiver& receiver) {
  ras_read_options options{};
  options.rgb = 1;
  options.rows = &receiver;
  return options;
}

// The whole file at once, from its stream.
class WholeLoad {
 public:
  GdkPixbuf* Load(FILE* file, GError** error) {
    const ras_row_receiver receiver{Begin, Row, this};
    const ras_read_options options = ReadOptions(receiver);
    ras_picture picture{};
    ras_error cause{};
    const int code = ras_read_stream(Pull, file, &options, &picture, &cause);
    ras_picture_free(&picture);
    if (code == RAS_OK) return pixbuf_;
    if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
    if (ownError_ != nullptr)
      g_propagate_error(error, ownError_);
    else
      SetError(error, cause);
    return nullptr;
  }

 private:
  static ptrdiff_t Pull(void* user, uint8_t* data, size_t size) {
    FILE* file = static_cast<FILE*>(user);
    const size_t got = std::fread(data, 1, size, file);
    if (got == 0 && std::ferror(file)) return errno != 0 ? -errno : -EIO;
    return static_cast<ptrdiff_t>(got);
  }
  static int Begin(void* user, const ras_picture* picture) {
    auto& self = *static_cast<WholeLoad*>(user);
    self.pixbuf_ = NewPixbuf(*picture, &self.ownError_);
    return self.pixbuf_ == nullptr;
  }
  static int Row(void* user, uint32_t y, const uint8_t* pixels) {
    CopyRow(static_cast<WholeLoad*>(user)->pixbuf_, y, pixels);
    return 0;
  }

  GdkPixbuf* pixbuf_ = nullptr;
  GError* ownError_ = nullptr;  // the loader's own reason to stop the read
};

// A load fed piece by piece. The core's read runs on a thread of its own and asks for bytes as it
// needs them; each Feed hands it the caller's bytes and waits until it has used them all or is
// done, so that the two never run at once: the pixbuf is made and shown, and the rows told, on the
// caller's thread, between the read's steps.
class ProgressiveLoad {
 public:
  ProgressiveLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                  GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData)
      : sizeFunc_(sizeFunc),
        preparedFunc_(preparedFunc),
        updatedFunc_(updatedFunc),
        userData_(userData) {}
  ~ProgressiveLoad() {
    if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
    if (ownError_ != nullptr) g_error_free(ownError_);
  }
  ProgressiveLoad(const ProgressiveLoad&) = delete;
  ProgressiveLoad& operator=(const ProgressiveLoad&) = delete;

  bool Start(GError** error) {
    try {
      reader_ = std::thread([this] { Read(); });
    } catch (const std::exception& failure) {
      g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                  "cannot start the reading thread: %s", failure.what());
      return false;
    }
    return true;
  }

  bool Feed(const guchar* bytes, size_t size, GError** error) {
    std::unique_lock lock(mutex_);
    if (state_ != State::Done) {
      bytes_ = bytes;
      left_ = size;
      changed_.notify_all();
    }
    return Serve(lock, error);
  }

  // Tells the read that the bytes have ended, waits for its end, and answers how it ended.
  bool Finish(GError** error) {
    std::unique_lock lock(mutex_);
    ended_ = true;
    changed_.notify_all();
    const bool done = Serve(lock, error);
    lock.unlock();
    reader_.join();
    return done;
  }

 private:
  enum class State {
    Reading,
    Hungry,       // waiting for bytes that are not there
    HeaderKnown,  // waiting for the caller's side to make the pixbuf
    Done
  };

  // The caller's side of the read until the read wants bytes that it has not been given, or is
  // done; false, with the error set, when the read failed.
  bool Serve(std::unique_lock<std::mutex>& lock, GError** error) {
    for (;;) {
      changed_.wait(lock, [this] {
        return state_ == State::Done || state_ == State::HeaderKnown ||
               (state_ == State::Hungry && left_ == 0 && !ended_);
      });
      if (state_ == State::HeaderKnown) {
        lock.unlock();
        const bool made = Prepare();
        lock.lock();
        proceed_ = made;
        state_ = State::Reading;
        changed_.notify_all();
        continue;
      }
      ShowRows(lock);
      // The caller's bytes are theirs again; what a finished read left of them follows its rows.
      bytes_ = nullptr;
      left_ = 0;
      if (state_ != State::Done) return true;
      if (ownError_ != nullptr) {
        g_propagate_error(error, g_error_copy(ownError_));
        return false;
      }
      if (outcome_.code == RAS_OK) return true;
      SetError(error, outcome_);
      return false;
    }
  }

  // On the caller's thread, once the header is known: asks the caller for the size it wants
  // (none stops the load, as gdk_pixbuf_get_file_info asks), makes the pixbuf and shows it.
  bool Prepare() {
    int width = static_cast<int>(std::min<uint32_t>(width_, INT_MAX));
    int height = static_cast<int>(std::min<uint32_t>(height_, INT_MAX));
    if (sizeFunc_ != nullptr) sizeFunc_(&width, &height, userData_);
    if (width == 0 || height == 0) {
      g_set_error_literal(&ownError_, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                          "the caller asked for a picture of no pixels");
      return false;
    }
    ras_picture picture{};
    picture.width = width_;
    picture.height = height_;
    pixbuf_ = NewPixbuf(picture, &ownError_);
    if (pixbuf_ == nullptr) return false;
    if (preparedFunc_ != nullptr) preparedFunc_(pixbuf_, nullptr, userData_);
    return true;
  }

  void ShowRows(std::unique_lock<std::mutex>& lock) {
    if (pixbuf_ == nullptr || rowsDone_ == rowsShown_) return;
    const uint32_t first = rowsShown_, count = rowsDone_ - rowsShown_;
    rowsShown_ = rowsDone_;
    if (updatedFunc_ == nullptr) return;
    lock.unlock();
    updatedFunc_(pixbuf_, 0, static_cast<int>(first), gdk_pixbuf_get_width(pixbuf_),
                 static_cast<int>(count), userData_);
    lock.lock();
  }

  // The reading thread.
  void Read() {
    const ras_row_receiver receiver{Begin, Row, this};
    const ras_read_options options = ReadOptions(receiver);
    ras_picture picture{};
    ras_error outcome{};
    ras_read_stream(Pull, this, &options, &picture, &outcome);
    ras_picture_free(&picture);
    const std::lock_guard lock(mutex_);
    outcome_ = outcome;
    state_ = State::Done;
    changed_.notify_all();
  }

  static ptrdiff_t Pull(void* user, uint8_t* data, size_t size) {
    auto& self = *static_cast<ProgressiveLoad*>(user);
    std::unique_lock lock(self.mutex_);
    while (self.left_ == 0 && !self.ended_) {
      self.state_ = State::Hungry;
      self.changed_.notify_all();
      self.changed_.wait(lock);
    }
    self.state_ = State::Reading;
    const size_t given = std::min(size, self.left_);
    if (given != 0) std::memcpy(data, self.bytes_, given);
    self.bytes_ += given;
    self.left_ -= given;
    return static_cast<ptrdiff_t>(given);
  }

  static int Begin(void* user, const ras_picture* picture) {
    auto& self = *static_cast<ProgressiveLoad*>(user);
    std::unique_lock lock(self.mutex_);
    self.width_ = picture->width;
    self.height_ = picture->height;
    self.state_ = State::HeaderKnown;
    self.changed_.notify_all();
    self.changed_.wait(lock, [&] { return self.state_ != State::HeaderKnown; });
    return self.proceed_ ? 0 : 1;
  }

  // The caller's side waits while rows are decoded: the count is read only after this thread has
  // next taken the lock.
  static int Row(void* user, uint32_t y, const uint8_t* pixels) {
    auto& self = *static_cast<ProgressiveLoad*>(user);
    CopyRow(self.pixbuf_, y, pixels);
    self.rowsDone_ = y + 1;
    return 0;
  }

  GdkPixbufModuleSizeFunc sizeFunc_;
  GdkPixbufModulePreparedFunc preparedFunc_;
  GdkPixbufModuleUpdatedFunc updatedFunc_;
  gpointer userData_;

  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Reading;
  const guchar* bytes_ = nullptr;  // the caller's, during Feed
  size_t left_ = 0;
  bool ended_ = false;
  uint32_t width_ = 0, height_ = 0;
  bool proceed_ = false;
  GdkPixbuf* pixbuf_ = nullptr;
  uint32_t rowsDone_ = 0, rowsShown_ = 0;
  GError* ownError_ = nullptr;  // the caller's side stopped the read
  ras_error outcome_{};
  std::thread reader_;
};

gpointer BeginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
  auto* load = new (std::nothrow) ProgressiveLoad(sizeFunc, preparedFunc, updatedFunc, userData);
  if (load == nullptr) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "not enough memory to begin a load");
    return nullptr;
  }
  if (!load->Start(error)) {
    delete load;
    return nullptr;
  }
  return load;
}

gboolean LoadIncrement(gpointer context, const guchar* bytes, guint size, GError** error) {
  return static_cast<ProgressiveLoad*>(context)->Feed(bytes, size, error);
}

gboolean StopLoad(gpointer context, GError** error) {
  auto* load = static_cast<ProgressiveLoad*>(context);
  const bool done = load->Finish(error);
  delete load;
  return done;
}

GdkPixbuf* Load(FILE* file, GError** error) {
  return WholeLoad().Load(file, error);
}

// The saving options: "compatible" (yes or no, 1 or 0, true or false) and "type" ("rle" or
// "standard"), as rasterexport's --compatible and --type; any other key or value is refused.
bool WriteOptionsOf(gchar** keys, gchar** values, ras_write_options& options, GError** error) {
  enum class Type { Unset, Rle, Standard } type = Type::Unset;
  bool compatible = false;
  for (size_t i = 0; keys != nullptr && keys[i] != nullptr; ++i) {
    const char* key = keys[i];
    const char* value = values != nullptr && values[i] != nullptr ? values[i] : "";
    if (std::strcmp(key, "compatible") == 0) {
      const bool yes = g_ascii_strcasecmp(value, "yes") == 0 || std::strcmp(value, "1") == 0 ||
                       g_ascii_strcasecmp(value, "true") == 0;
      const bool no = g_ascii_strcasecmp(value, "no") == 0 || std::strcmp(value, "0") == 0 ||
                      g_ascii_strcasecmp(value, "false") == 0;
      if (!yes && !no) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                    "the option compatible takes yes or no, not '%s'", value);
        return false;
      }
      compatible = yes;
    } else if (std::strcmp(key, "type") == 0) {
      if (std::strcmp(value, "rle") == 0) {
        type = Type::Rle;
      } else if (std::strcmp(value, "standard") == 0) {
        type = Type::Standard;
      } else {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                    "the option type takes rle or standard, not '%s'", value);
        return false;
      }
    } else {
      g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                  "raster files have no option '%s' (only compatible and type)", key);
      return false;
    }
  }
  if (compatible && type == Type::Rle) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                        "compatible files are not run-length encoded: type=rle does not go with "
                        "compatible=yes");
    return false;
  }
  options = ras_write_options{};
  options.form = compatible               ? RAS_FORM_COMPATIBLE
                 : type == Type::Standard ? RAS_FORM_STANDARD
                                          : RAS_FORM_FILTER;
  return true;
}

ras_image ImageOf(GdkPixbuf* pixbuf) {
  ras_image image{};
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pixbuf));
  image.format = gdk_pixbuf_get_has_alpha(pixbuf) ? RAS_PIXELS_RGBA8 : RAS_PIXELS_RGB8;
  image.stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  image.pixels = gdk_pixbuf_read_pixels(pixbuf);
  return image;
}

// gdk-pixbuf's pixbufs are 8-bit RGB or RGBA: anything else is refused rather than misread.
bool CheckPixbuf(GdkPixbuf* pixbuf, GError** error) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8 &&
      channels == (gdk_pixbuf_get_has_alpha(pixbuf) ? 4 : 3))
    return true;
  g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                      "only 8-bit RGB and RGBA pixbufs are written");
  return false;
}

// Written in place from the stream's offset: a failed write leaves the file as it was found.
gboolean Save(FILE* file, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error) {
  ras_write_options options;
  if (!WriteOptionsOf(keys, values, options, error) || !CheckPixbuf(pixbuf, error)) return FALSE;
  if (std::fflush(file) != 0) {
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "cannot write the file: %s",
                g_strerror(errno));
    return FALSE;
  }
  const ras_image image = ImageOf(pixbuf);
  ras_error cause{};
  if (ras_write_fd(fileno(file), &image, &options, &cause) == RAS_OK) return TRUE;
  SetError(error, cause);
  return FALSE;
}

// The whole file is made before the first byte goes to the callback.
gboolean SaveToCallback(GdkPixbufSaveFunc saveFunc, gpointer userData, GdkPixbuf* pixbuf,
                        gchar** keys, gchar** values, GError** error) {
  ras_write_options options;
  if (!WriteOptionsOf(keys, values, options, error) || !CheckPixbuf(pixbuf, error)) return FALSE;
  const ras_image image = ImageOf(pixbuf);
  uint8_t* bytes = nullptr;
  size_t size = 0;
  ras_error cause{};
  if (ras_write_memory(&image, &options, &bytes, &size, &cause) != RAS_OK) {
    SetError(error, cause);
    return FALSE;
  }
  GError* failure = nullptr;
  const gboolean saved = saveFunc(reinterpret_cast<const gchar*>(bytes), size, &failure, userData);
  ras_free(bytes);
  if (saved) return TRUE;
  if (failure != nullptr)
    g_propagate_error(error, failure);
  else
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        "the file could not be saved");
  return FALSE;
}

gboolean IsSaveOptionSupported(const gchar* key) {
  return std::strcmp(key, "compatible") == 0 || std::strcmp(key, "type") == 0;
}

constexpr uint8_t MagicByte(int index) {
  return static_cast<uint8_t>(raster_format::kMagic >> (24 - 8 * index));
}
// The magic number as gdk-pixbuf matches it, a string of its four bytes; none of them is 0.
char kSignature[] = {static_cast<char>(MagicByte(0)), static_cast<char>(MagicByte(1)),
                     static_cast<char>(MagicByte(2)), static_cast<char>(MagicByte(3)), '\0'};
static_assert(MagicByte(0) != 0 && MagicByte(1) != 0 && MagicByte(2) != 0 && MagicByte(3) != 0);

char kName[] = "ras";
char kDescription[] = "Raster image";
char kLicense[] = RASTER_LICENSE;
char kMimeType[] = "image/x-raster";
char kExtension[] = "ras";
GdkPixbufModulePattern kSignatures[] = {{kSignature, nullptr, 100}, {nullptr, nullptr, 0}};
gchar* kExtensions[] = {kExtension, nullptr};

// The MIME type that the system's MIME database gives a file starting with the magic number, or
// null where it gives none of its own. gdk-pixbuf, where GIO tells a file's type (as Debian's
// does), chooses a loader by that type alone, never by the signature or the extension: the loader
// takes the database's name for the format, as found when gdk-pixbuf-query-loaders asks, beside
// its own. The name lives as long as the process, as the format's other fields do.
gchar* MimeTypeOfTheMagic() {
  guchar head[raster_format::kHeaderSize] = {};
  for (int i = 0; i < 4; ++i) head[i] = MagicByte(i);
  gboolean uncertain = TRUE;
  gchar* content = g_content_type_guess(nullptr, head, sizeof head, &uncertain);
  gchar* type = content != nullptr && !uncertain ? g_content_type_get_mime_type(content) : nullptr;
  g_free(content);
  if (type != nullptr && g_str_has_prefix(type, "image/") && std::strcmp(type, kMimeType) != 0)
    return type;
  g_free(type);
  return nullptr;
}

gchar** MimeTypes() {
  static gchar* types[] = {kMimeType, MimeTypeOfTheMagic(), nullptr};
  return types;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module) {
  module->load = Load;
  module->begin_load = BeginLoad;
  module->stop_load = StopLoad;
  module->load_increment = LoadIncrement;
  module->save = Save;
  module->save_to_callback = SaveToCallback;
  module->is_save_option_supported = IsSaveOptionSupported;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info) {
  info->name = kName;
  info->signature = kSignatures;
  info->description = kDescription;
  info->mime_types = MimeTypes();
  info->extensions = kExtensions;
  info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
  info->license = kLicense;
}

}  // extern "C"
