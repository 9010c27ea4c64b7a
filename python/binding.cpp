// rasterfilter._core: the core library's C API (rasterfilter/raster.h) for Python, and of its C++
// API what Python needs besides: the module's build record, the colour names, the picture checks.
// The package around it (rasterfilter/__init__.py) takes Pillow's images and numpy's arrays apart
// into these arguments and checks the options; the files are written, read and delivered by the
// core.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/modules.h"
#include "core/pixel_picture.h"
#include "core/quote.h"
#include "filter/raster_format.h"
#include "forms/raster_form.h"
#include "pictures/transparency.h"
#include "rasterfilter/raster.h"

namespace py = pybind11;

namespace {

// Pillow's modes, in the order of the formats they are written as.
struct ModeEntry {
  const char* name;
  ras_pixels format;
  // Export gives this to PixelRowBytes for the length of a packed row, while format is what the C
  // API receives.
  raster_core::PixelMode mode;
};
// ModeNamed, ModeList and the MODES attribute read this one table, so a mode added here is
// accepted, named in refusals and listed for Python together.
constexpr ModeEntry kModes[] = {
    {"1", RAS_PIXELS_BITS1, raster_core::PixelMode::Bilevel},
    {"L", RAS_PIXELS_GREY8, raster_core::PixelMode::Grey},
    {"P", RAS_PIXELS_INDEX8, raster_core::PixelMode::Palette},
    {"RGB", RAS_PIXELS_RGB8, raster_core::PixelMode::Rgb},
    {"RGBA", RAS_PIXELS_RGBA8, raster_core::PixelMode::Rgba},
};

constexpr size_t kPaletteEntryBytes = 3;
// At three bytes an entry this bounds a palette at 768 bytes, which is also the length that Read
// pads a palette to.
constexpr size_t kMostPaletteEntries = 256;

// What Python says of an existing target, where the C API says only that it exists.
constexpr const char* kOverwriteHint = " (pass overwrite=True to replace it)";

// Joins the names with commas and puts "or" before the last, so that the five modes above read "1,
// L, P, RGB or RGBA".
std::string ModeList() {
  std::string list;
  for (size_t i = 0; i < std::size(kModes); ++i)
    list += std::string(i == 0 ? "" : i + 1 == std::size(kModes) ? " or " : ", ") + kModes[i].name;
  return list;
}

// The name is compared exactly, so "rgb" is refused. The reference points into the constant table
// and stays good for the whole run.
const ModeEntry& ModeNamed(const std::string& name) {
  for (const ModeEntry& entry : kModes)
    if (name == entry.name) return entry;
  throw py::value_error("pictures of mode " + name + " are not written: convert them to " +
                        ModeList());
}

// An OSError of the subclass that Python gives `error` (FileExistsError for EEXIST, ...), whose
// text is `line` alone, as the programs print it, and whose errno is `error`.
py::object OsError(int error, const std::string& line) {
  // Python picks the subclass from errno only when OSError is called with two arguments, so a
  // throwaway instance is made this way just to learn its type.
  const py::object probe =
      py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_OSError, "is", error, ""));
  // A null result means that Python's error is set already; the throw carries that one on.
  if (!probe) throw py::error_already_set();
  // Built from the line alone, the exception has no strerror, and its text stays the line even
  // once errno is set below. With two arguments the text would begin with "[Errno 17]" for EEXIST.
  py::object raised = py::type::of(probe)(line);
  raised.attr("errno") = error;
  return raised;
}

// Sets Python's error to the exception of a cause, as the package documents them: ValueError for
// what the caller asked that cannot be done (a picture that is not written among it, but a file
// that is not read is an OSError, as Pillow has it), MemoryError, and OSError (of errno's
// subclass) for the rest.
enum class Doing { Writing, Reading };

// Only sets Python's error and returns: Check throws afterwards, and TranslateErrors leaves the
// error for pybind11 to find. The line is taken by value because the overwrite hint may be added
// to it.
void SetError(int code, int errorNumber, std::string line, Doing doing = Doing::Writing) {
  // The recoding takes an unreadable file out of the ValueError cases below and into the default
  // one, which ends in an OSError. A picture refused while writing keeps its code and stays a
  // ValueError.
  if (code == RAS_ERROR_NOT_A_PICTURE && doing == Doing::Reading) code = RAS_ERROR_DAMAGED;
  switch (code) {
    case RAS_ERROR_USAGE:
    case RAS_ERROR_NOT_A_PICTURE:
    case RAS_ERROR_TOO_LARGE:
      PyErr_SetString(PyExc_ValueError, line.c_str());
      return;
    case RAS_ERROR_MEMORY:
      // Python's own MemoryError is used, and the line is dropped.
      PyErr_NoMemory();
      return;
    default:
      break;
  }
  if (errorNumber == EEXIST) line += kOverwriteHint;
  // Without an errno there is no subclass to choose, so the plain OSError is raised.
  if (errorNumber == 0) {
    PyErr_SetString(PyExc_OSError, line.c_str());
    return;
  }
  // The exception's own class is handed over as the type, so an "except FileExistsError" in Python
  // catches an EEXIST.
  const py::object error = OsError(errorNumber, line);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

// Turns the result of a C API call into a Python exception. It needs the interpreter lock, so it
// is called after the block that releases the lock has ended.
void Check(int code, const ras_error& error, Doing doing = Doing::Writing) {
  if (code == RAS_OK) return;
  SetError(code, error.error_number, error.message, doing);
  throw py::error_already_set();
}

// Handles the core's C++ exceptions, which come from calls made here directly and not through the
// C API. Any other type leaves the rethrow uncaught, and pybind11 passes it to its next
// translator; that is how the py::value_error exceptions thrown here still become ValueError.
void TranslateErrors(std::exception_ptr thrown) {
  try {
    if (thrown) std::rethrow_exception(thrown);
  } catch (const raster_core::Error& error) {
    // The cause is used as a C API code, so the core's causes and the RAS_ERROR codes have to keep
    // the same numbers.
    SetError(static_cast<int>(error.GetCause()), error.ErrorNumber(), error.what());
  }
}

// A loaded export module: the path the C API is given, which loads each path once.
struct Module {
  std::string path;
  // Borrowed from the loader and not released here, so copies of a Module may share it.
  const raster_core::ExportModule* module;
};

// The path kept is the one the loaded module reports, not the argument, and SettingsOf passes that
// one on to the C API.
Module LoadModule(const std::string& path) {
  const raster_core::ExportModule& module =
      raster_core::LoadExportModule(path, "pass module=PATH or set RASTERFILTER_MODULE");
  return {module.Path(), &module};
}

// A module without a record yields a dictionary with the path alone; in a record, a field that is
// null becomes None. Callers therefore have to expect missing keys as well as None.
py::dict VersionInfo(const Module& module) {
  const VersionRecord* record = module.module->VersionInfo();
  py::dict info;
  info["path"] = module.path;
  if (record == nullptr) return info;
  // Both branches are made py::object because the conditional needs a single type, and the null
  // test comes first because a Python string cannot be made from a null pointer.
  auto text = [](const char* field) -> py::object {
    return field != nullptr ? py::object(py::str(field)) : py::object(py::none());
  };
  info["build_date"] = text(record->buildDate);
  info["build_time"] = text(record->buildTime);
  info["release"] = text(record->releaseNumber);
  info["tree"] = text(record->treeLabel);
  info["build"] = text(record->buildNumber);
  info["platform"] = text(record->platformLabel);
  return info;
}

// A buffer of the caller's (bytes, bytearray, memoryview, a numpy array), held while the view
// lives; None is no buffer.
class BufferView {
 public:
  // When Python refuses the buffer, the constructor throws with held_ still false and nothing to
  // release. The flags decide which fields of the view are filled: Export asks for plain bytes,
  // ExportArray for shape, strides and format.
  BufferView(const py::object& object, int flags) {
    if (object.is_none()) return;
    if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) throw py::error_already_set();
    held_ = true;
  }
  // Releasing a buffer needs the interpreter lock, so a view has to be declared outside any block
  // that gives the lock up.
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  // A copy would release the same buffer a second time.
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  // Tells None from a buffer of no bytes, which Bytes() cannot, as its span is empty for both.
  bool Held() const { return held_; }
  const Py_buffer& View() const { return view_; }
  // Treats the memory as one contiguous run, which holds for views asked for with PyBUF_SIMPLE.
  // ExportArray's views may have gaps between rows and are read through View() instead.
  std::span<const uint8_t> Bytes() const {
    if (!held_) return {};
    return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// "a 4 x 3 picture of mode RGB"
std::string Subject(const std::string& mode, uint64_t width, uint64_t height) {
  return "a " + std::to_string(width) + " x " + std::to_string(height) + " picture of mode " + mode;
}

// The length has to match exactly, so a buffer that is too long is refused like one that is too
// short. The opacity of a 4 x 3 picture must be 12 bytes: 11 and 13 both raise ValueError.
void CheckLength(const std::string& subject, std::span<const uint8_t> bytes, uint64_t rowBytes,
                 uint64_t rows, const char* what) {
  uint64_t expected = 0;
  // The builtin answers true on overflow. Without it a huge size could wrap round to a small
  // product that a short buffer happens to match.
  const bool fits = !__builtin_mul_overflow(rowBytes, rows, &expected);
  if (fits && bytes.size() == expected) return;
  throw py::value_error(subject + " has " + (fits ? std::to_string(expected) : "more than 2^64") +
                        " bytes of " + what + ", not " + std::to_string(bytes.size()));
}

// The options of one export, as the C API takes them.
struct WriteSettings {
  ras_write_options options{};
  std::string module;
};

// Gathers the options common to Export and ExportArray; overwrite and no_sync are left for
// WriteImage, which knows the target.
WriteSettings SettingsOf(const Module& module, bool compatible, const std::string& typeName,
                         bool keepLength, uint64_t maxPixels,
                         std::optional<std::tuple<uint8_t, uint8_t, uint8_t>> background) {
  WriteSettings settings;
  settings.module = module.path;
  ras_write_options& options = settings.options;
  options.module = settings.module.c_str();
  // The compatible form goes before the type name, which is then not looked up at all.
  if (compatible) {
    options.form = RAS_FORM_COMPATIBLE;
  } else if (const std::optional<RasterForm> form = RasterFormOfTypeName(typeName)) {
    // Any named form other than Standard is written in the filter's form.
    options.form = *form == RasterForm::Standard ? RAS_FORM_STANDARD : RAS_FORM_FILTER;
  } else {
    throw py::value_error("no type of rows is named '" + typeName + "'");
  }
  options.keep_length = keepLength;
  options.max_pixels = maxPixels;
  // The flag is needed because black is 0, 0, 0, the same as the zeroed fields of options that
  // have no background.
  if (background) {
    options.has_background = 1;
    std::tie(options.red, options.green, options.blue) = *background;
  }
  return settings;
}

// Where a file goes: a path (written whole or not at all), a descriptor, or, with neither, memory,
// whose bytes are answered.
struct Where {
  // WriteImage looks at the path first, then at the descriptor, so a descriptor given beside a
  // path is not used.
  std::optional<std::string> path;
  // Any negative number means no descriptor; 0 is a real one.
  int fd = -1;
  bool overwrite = false;
  bool sync = true;
};

// Completes the settings from the target, makes the one C call that fits it, and answers None for
// a path or descriptor and bytes for memory.
py::object WriteImage(const ras_image& image, WriteSettings& settings, const Where& where) {
  ras_error error{};
  int code = RAS_OK;
  uint8_t* bytes = nullptr;
  size_t size = 0;
  settings.options.overwrite = where.overwrite;
  settings.options.no_sync = !where.sync;
  {
    // Other Python threads run during the encoding and the disk writes. No Python call may be made
    // in this block, and the pixels stay in place because the callers hold their BufferViews until
    // this function returns.
    const py::gil_scoped_release released;
    if (where.path)
      code = ras_write_file(where.path->c_str(), &image, &settings.options, &error);
    else if (where.fd >= 0)
      code = ras_write_fd(where.fd, &image, &settings.options, &error);
    else
      code = ras_write_memory(&image, &settings.options, &bytes, &size, &error);
  }
  Check(code, error);
  // Only the write to memory fills in the pointer, so null here means the file went to a path or a
  // descriptor.
  if (bytes == nullptr) return py::none();
  // Python's object copies the bytes, after which the core's own memory goes back through
  // ras_free, the C API's counterpart to its allocation.
  py::bytes file(reinterpret_cast<const char*>(bytes), size);
  ras_free(bytes);
  return file;
}

using Rgb = std::tuple<uint8_t, uint8_t, uint8_t>;

// Pillow's bytes of a picture: packed rows, a palette of RGB triples for mode P, and for the modes
// without opacity of their own, optionally, one opacity byte a pixel.
py::object Export(const Module& module, const std::string& modeName, uint64_t width,
                  uint64_t height, const py::object& pixels, const py::object& palette,
                  const py::object& opacity, bool compatible, const std::string& typeName,
                  bool keepLength, uint64_t maxPixels, std::optional<Rgb> background,
                  const Where& where) {
  // Checks run from cheap to costly, and all of them come before WriteImage, so a refused picture
  // leaves no trace at the target.
  const ModeEntry& mode = ModeNamed(modeName);
  // Has to come before the casts to 32 bits below, which would silently cut off a larger width or
  // height.
  raster_core::CheckPixelPictureSize(width, height, maxPixels);
  // The three views live to the end of the function, past the write, since the image holds bare
  // pointers into them.
  const BufferView pixelBytes(pixels, PyBUF_SIMPLE), paletteBytes(palette, PyBUF_SIMPLE),
      opacityBytes(opacity, PyBUF_SIMPLE);
  const std::string subject = Subject(modeName, width, height);
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  CheckLength(subject, pixelBytes.Bytes(), raster_core::PixelRowBytes(mode.mode, w), h, "pixels");
  const std::span<const uint8_t> entries = paletteBytes.Bytes();
  // An empty palette counts as none, so b"" is accepted for the other modes too.
  if (mode.format != RAS_PIXELS_INDEX8 && !entries.empty())
    throw py::value_error("only pictures of mode P have a palette");
  // Six bytes are two entries; seven are refused for the remainder, and 771, although divisible by
  // three, for being 257 entries.
  if (entries.size() % kPaletteEntryBytes != 0 ||
      entries.size() > kMostPaletteEntries * kPaletteEntryBytes)
    throw py::value_error("the palette is " + std::to_string(entries.size()) +
                          " bytes, not 3 for each of at most 256 entries");
  // Asks whether a buffer was given, not whether it has bytes, so an empty opacity buffer is
  // refused for its length instead of being taken for an opaque picture.
  if (opacityBytes.Held()) {
    if (mode.format == RAS_PIXELS_RGBA8)
      throw py::value_error("pictures of mode RGBA hold their opacity in their pixels");
    CheckLength(subject, opacityBytes.Bytes(), w, h, "opacity");
  }
  // Starts zeroed, and the stride stays zero because these rows are packed; ExportArray sets it.
  ras_image image{};
  image.width = w;
  image.height = h;
  image.format = mode.format;
  image.pixels = pixelBytes.Bytes().data();
  image.palette = entries.empty() ? nullptr : entries.data();
  // Counted in entries, not bytes: 768 bytes give 256.
  image.palette_size = entries.size() / kPaletteEntryBytes;
  image.opacity = opacityBytes.Held() ? opacityBytes.Bytes().data() : nullptr;
  WriteSettings settings =
      SettingsOf(module, compatible, typeName, keepLength, maxPixels, background);
  return WriteImage(image, settings, where);
}

// The layout of a numpy array (or any strided buffer) of bytes or booleans: (h, w) grey or, for
// booleans, 1 bit (True white); (h, w, 3) RGB; (h, w, 4) RGBA; each row's pixels one after another,
// the rows at any stride.
struct ArrayPicture {
  ras_pixels format = RAS_PIXELS_GREY8;
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  // Points into the caller's buffer, and is then good only while its BufferView lives, or into
  // packed. Moving the struct keeps packed's storage and so this pointer; a copy would still point
  // into the original's vector.
  const uint8_t* pixels = nullptr;
  std::vector<uint8_t> packed;  // 1 bit: the booleans packed eight to a byte
};

// Never returns, so the checks in PictureOfArray can go on as if the refused case did not exist.
[[noreturn]] void RefuseArray(const std::string& why) {
  throw py::value_error(
      "arrays are written when they are uint8 of shape (height, width), "
      "(height, width, 3) or (height, width, 4), or bool of shape "
      "(height, width): " +
      why);
}

// Arrays of bytes are described in place without a copy; only booleans are repacked. The order of
// the checks matters, since each one makes the shape and stride entries used by the next
// meaningful.
ArrayPicture PictureOfArray(const Py_buffer& view, uint64_t maxPixels) {
  // By the buffer protocol a missing format means unsigned bytes.
  const std::string format = view.format != nullptr ? view.format : "B";
  const bool booleans = format == "?";
  if (!booleans && format != "B" && format != "=B" && format != "<B" && format != "|B")
    RefuseArray("this one holds items of format '" + format + "'");
  if (view.ndim != 2 && view.ndim != 3)
    RefuseArray("this one has " + std::to_string(view.ndim) + " dimensions");
  // A two-dimensional array has no third shape entry to read. An array of shape (height, width, 1)
  // is refused below, not taken as grey.
  const Py_ssize_t channels = view.ndim == 3 ? view.shape[2] : 1;
  if (view.ndim == 3 && (booleans || (channels != 3 && channels != 4)))
    RefuseArray("this one has " + std::to_string(channels) + (booleans ? " bool" : "") +
                " channels");
  // Shape is (rows, columns), so the width is the second entry. The narrowing to 32 bits further
  // down relies on this check.
  raster_core::CheckPixelPictureSize(static_cast<uint64_t>(view.shape[1]),
                                     static_cast<uint64_t>(view.shape[0]), maxPixels);
  // Strides are in bytes. A 640-wide RGB array has strides (1920, 3, 1) and passes; taking every
  // second row makes them (3840, 3, 1) and passes as well. Every second column gives a step of 6,
  // and reversed rows a negative stride, and both are refused.
  const Py_ssize_t pixelStep = view.strides[1];
  if (pixelStep != channels || (view.ndim == 3 && view.strides[2] != 1) || view.strides[0] <= 0)
    RefuseArray("this one's pixels are not one after another in its rows (copy it first)");
  ArrayPicture picture;
  picture.width = static_cast<uint32_t>(view.shape[1]);
  picture.height = static_cast<uint32_t>(view.shape[0]);
  picture.stride = static_cast<size_t>(view.strides[0]);
  picture.pixels = static_cast<const uint8_t*>(view.buf);
  picture.format = channels == 4   ? RAS_PIXELS_RGBA8
                   : channels == 3 ? RAS_PIXELS_RGB8
                                   : RAS_PIXELS_GREY8;
  if (!booleans) return picture;
  // Rounds up to whole bytes, so 10 pixels take 2. The width is widened first so that adding 7
  // cannot wrap.
  const size_t rowBytes = (size_t{picture.width} + 7) / 8;
  // The zeros matter: the loop sets the bits of True pixels and touches no others, the unused bits
  // at a row's end included.
  picture.packed.assign(rowBytes * picture.height, 0);
  for (uint32_t y = 0; y < picture.height; ++y) {
    const uint8_t* from = picture.pixels + picture.stride * y;
    uint8_t* to = picture.packed.data() + rowBytes * y;
    // The leftmost pixel is the highest bit: x = 0 sets 0x80 in byte 0, and x = 9 sets 0x40 in
    // byte 1.
    for (uint32_t x = 0; x < picture.width; ++x)
      if (from[x] != 0) to[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  }
  picture.format = RAS_PIXELS_BITS1;
  // From here the picture describes the packed copy, so format, pixels and stride have to change
  // together.
  picture.pixels = picture.packed.data();
  picture.stride = rowBytes;
  return picture;
}

py::object ExportArray(const Module& module, const py::object& array, bool compatible,
                       const std::string& typeName, bool keepLength, uint64_t maxPixels,
                       std::optional<Rgb> background, const Where& where) {
  // Asks for strides and the item format, and accepts read-only arrays. Declared before the
  // picture, it outlives the pointer the picture takes from it.
  const BufferView buffer(array, PyBUF_STRIDED_RO | PyBUF_FORMAT);
  const ArrayPicture picture = PictureOfArray(buffer.View(), maxPixels);
  ras_image image{};
  image.width = picture.width;
  image.height = picture.height;
  image.format = picture.format;
  image.stride = picture.stride;
  image.pixels = picture.pixels;
  WriteSettings settings =
      SettingsOf(module, compatible, typeName, keepLength, maxPixels, background);
  return WriteImage(image, settings, where);
}

// A raster file read: the Pillow mode and size, the pixels as Pillow's raw decoder of that mode
// takes them, the palette (mode P), and what the file's header and rows told.
py::tuple Read(const std::string& modulePath, const py::object& data, bool alpha,
               uint64_t maxPixels) {
  const BufferView bytes(data, PyBUF_SIMPLE);
  ras_read_options options{};
  options.alpha = alpha;
  options.max_pixels = maxPixels;
  // An empty path is passed on as no module at all.
  options.module = modulePath.empty() ? nullptr : modulePath.c_str();
  ras_picture picture{};
  ras_error error{};
  int code = RAS_OK;
  {
    // The view of the input was taken before and is released after this block, so the bytes stay
    // put while other threads run.
    const py::gil_scoped_release released;
    code = ras_read_memory(bytes.Bytes().data(), bytes.Bytes().size(), &options, &picture, &error);
  }
  Check(code, error, Doing::Reading);
  // Frees the picture on every way out, including a Python exception while the results are built.
  // It is set up after Check, so it covers only a read that succeeded.
  struct Freed {
    ras_picture* picture;
    ~Freed() { ras_picture_free(picture); }
  } freed{&picture};

  std::string mode = picture.format == RAS_PIXELS_RGBA8    ? "RGBA"
                     : picture.format == RAS_PIXELS_RGB8   ? "RGB"
                     : picture.format == RAS_PIXELS_GREY8  ? "L"
                     : picture.format == RAS_PIXELS_INDEX8 ? "P"
                                                           : "1";
  // The raw mode differs from the mode only for two-colour pictures with a palette of other
  // colours, set below.
  std::string rawMode = mode;
  const size_t pixelBytes = picture.stride * picture.height;
  // A copy, because the bits may be inverted below and the core's picture is freed on return.
  std::string pixels(reinterpret_cast<const char*>(picture.pixels), pixelBytes);
  py::bytes palette;
  if (picture.format == RAS_PIXELS_BITS1) {
    // Black and white, in either order, is Pillow's 1-bit mode (1 white); other colours a palette.
    const uint8_t* entries = picture.palette;
    // Compares two RGB entries at once, the colour of bit 0 and then that of bit 1.
    const bool blackFirst = std::memcmp(entries, "\0\0\0\xff\xff\xff", 6) == 0;
    const bool whiteFirst = std::memcmp(entries, "\xff\xff\xff\0\0\0", 6) == 0;
    // With white first a 0 bit means white, so every bit is flipped to make 1 white: 0x0F becomes
    // 0xF0.
    if (whiteFirst)
      for (char& byte : pixels) byte = static_cast<char>(~byte);
    if (!blackFirst && !whiteFirst) {
      // The raw mode "P;1" has Pillow unpack each bit to an index of 0 or 1, and the changed mode
      // leads into the palette step below.
      mode = "P";
      rawMode = "P;1";
    }
  }
  if (mode == "P") {
    // Indices past the file's colour map are black, and Pillow's palette has all 256 entries.
    std::string entries(kPaletteEntryBytes * kMostPaletteEntries, '\0');
    // Two entries fill the first 6 of the 768 bytes and the other 762 stay zero. The copy relies
    // on a palette of at most 256 entries.
    std::memcpy(entries.data(), picture.palette, kPaletteEntryBytes * picture.palette_size);
    palette = py::bytes(entries);
  }
  py::dict info;
  info["depth"] = picture.depth;
  info["type"] = picture.type;
  info["map_type"] = picture.map_type;
  info["map_length"] = picture.map_length;
  info["length"] = picture.length;
  info["length_field"] = picture.length_field;
  info["oddities"] = picture.oddities;
  // The palette is empty bytes unless the mode is P.
  return py::make_tuple(mode, rawMode, picture.width, picture.height,
                        py::bytes(pixels.data(), pixels.size()), palette, info);
}

std::optional<Rgb> ParseColourText(const std::string& text) {
  const std::optional<Color> colour = ParseColour(text);
  if (!colour) return std::nullopt;
  return Rgb{colour->GetRed(), colour->GetGreen(), colour->GetBlue()};
}

// Accepts any range whose items convert to std::string. The result is a tuple so that Python code
// cannot alter the module's lists of names.
py::tuple NameTuple(auto&& names) {
  py::list list;
  for (const auto& name : names) list.append(py::str(std::string(name)));
  return py::tuple(list);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "rasterfilter's core library for Python; use the rasterfilter package.";
  // Registered before any function can be called, so a core error thrown by any of the bindings
  // below is translated.
  py::register_exception_translator(TranslateErrors);

  uint8_t magic[4];
  // Stored in big-endian order whatever the machine's own, so MAGIC can be compared with a file's
  // first bytes.
  raster_format::StoreBigEndian32(magic, raster_format::kMagic);
  // The length is passed because a bare character pointer would end at a zero byte.
  m.attr("MAGIC") = py::bytes(reinterpret_cast<const char*>(magic), sizeof magic);
  std::vector<std::string> modes;
  for (const ModeEntry& entry : kModes) modes.emplace_back(entry.name);
  m.attr("MODES") = NameTuple(modes);
  std::vector<std::string> typeNames;
  for (const RasterTypeName& entry : RasterTypeNames()) typeNames.emplace_back(entry.name);
  m.attr("TYPE_NAMES") = NameTuple(typeNames);
  std::vector<std::string> colourNames;
  for (const NamedColour& named : ColourNames()) colourNames.emplace_back(named.name);
  m.attr("COLOUR_NAMES") = NameTuple(colourNames);
  m.attr("DEFAULT_MAX_PIXELS") = kDefaultMaxPixels;
  m.attr("VERSION") = ras_version();

  // Answers the exception object without raising it, so raising is up to the Python caller.
  m.def("os_error", &OsError, py::arg("error"), py::arg("line"),
        "An OSError of errno's subclass whose text is the line alone.");
  m.def("parse_colour", &ParseColourText, py::arg("text"),
        "(red, green, blue) of a colour name or #rrggbb, or None.");
  m.def(
      "check_picture",
      [](const std::string& mode, uint64_t width, uint64_t height, uint64_t maxPixels) {
        // Called only for the exception it throws on an unknown mode; the entry it finds is not
        // needed.
        ModeNamed(mode);
        raster_core::CheckPixelPictureSize(width, height, maxPixels);
      },
      py::arg("mode"), py::arg("width"), py::arg("height"), py::arg("max_pixels"),
      "Raises ValueError for a mode or a size that is not written.");
  m.def(
      "quote", [](const std::string& name) { return raster_core::QuoteName(name); },
      py::arg("name"), "The name as messages show it.");

  py::class_<Module>(m, "Module", "A loaded export module.")
      .def(py::init(&LoadModule), py::arg("path"))
      .def_readonly("path", &Module::path)
      .def("version_info", &VersionInfo, "The module's build record.");

  // No attribute is exposed, so Python code can make a Where and pass it on but not change it.
  py::class_<Where>(m, "Where", "Where a file goes: a path, a descriptor, or memory.")
      .def(py::init([](std::optional<std::string> path, int fd, bool overwrite, bool sync) {
             return Where{std::move(path), fd, overwrite, sync};
           }),
           py::arg("path") = py::none(), py::arg("fd") = -1, py::arg("overwrite") = false,
           py::arg("sync") = true);

  m.def(
      "export",
      [](const Module& module, const std::string& mode, uint64_t width, uint64_t height,
         const py::object& pixels, const py::object& palette, const py::object& opacity,
         bool compatible, const std::string& typeName, bool keepLength, uint64_t maxPixels,
         std::optional<Rgb> background, int fd, const std::string&) {
        // The target has no path, so WriteImage picks the descriptor when it is 0 or more and
        // memory otherwise; overwrite and sync keep their defaults.
        return Export(module, mode, width, height, pixels, palette, opacity, compatible, typeName,
                      keepLength, maxPixels, background, Where{std::nullopt, fd});
      },
      py::arg("module"), py::arg("mode"), py::arg("width"), py::arg("height"), py::arg("pixels"),
      py::arg("palette"), py::arg("opacity"), py::arg("compatible"), py::arg("type_name"),
      py::arg("keep_length"), py::arg("max_pixels"), py::arg("background"), py::arg("fd"),
      py::arg("name"), "The file's bytes, or with fd >= 0 None once written there.");
  m.def("write", &Export, py::arg("module"), py::arg("mode"), py::arg("width"), py::arg("height"),
        py::arg("pixels"), py::arg("palette"), py::arg("opacity"), py::arg("compatible"),
        py::arg("type_name"), py::arg("keep_length"), py::arg("max_pixels"), py::arg("background"),
        py::arg("where"),
        "Writes Pillow's bytes of a picture where asked; the file's bytes when that is memory.");
  m.def("write_array", &ExportArray, py::arg("module"), py::arg("array"), py::arg("compatible"),
        py::arg("type_name"), py::arg("keep_length"), py::arg("max_pixels"), py::arg("background"),
        py::arg("where"),
        "Writes an array of pixels where asked; the file's bytes when that is memory.");
  m.def("read", &Read, py::arg("module"), py::arg("data"), py::arg("alpha"), py::arg("max_pixels"),
        "(mode, raw mode, width, height, pixels, palette, info) of a raster file's bytes.");
}
