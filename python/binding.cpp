// rasterfilter._core: the export entry of the host layer (host/app/pixel_export.h) for Python. The
// package around it (rasterfilter/__init__.py) takes Pillow's images apart into these arguments,
// checks the options and gets the files to their targets.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <tuple>

#include "filter/raster_format.h"
#include "host/app/loaded_module.h"
#include "host/app/pixel_export.h"
#include "host/readers/transparency.h"

namespace py = pybind11;

namespace {

// The bytes of a contiguous buffer (bytes, bytearray, memoryview), held for as long as the view
// lives; None is no bytes.
class ByteView {
 public:
  explicit ByteView(const py::object& object) {
    if (object.is_none()) return;
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    held_ = true;
  }
  ~ByteView() {
    if (held_) PyBuffer_Release(&view_);
  }
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;

  std::span<const uint8_t> Bytes() const {
    if (!held_) return {};
    return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// An OSError of the subclass that Python gives `error` (FileExistsError for EEXIST, ...), whose
// text is `line` alone, as the programs print it, and whose errno is `error`.
py::object OsError(int error, const std::string& line) {
  const py::object probe =
      py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_OSError, "is", error, ""));
  if (!probe) throw py::error_already_set();
  py::object raised = py::type::of(probe)(line);
  raised.attr("errno") = error;
  return raised;
}

void Raise(const py::object& error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

void TranslateErrors(std::exception_ptr thrown) {
  try {
    if (thrown) std::rethrow_exception(thrown);
  } catch (const RasterWriteError& error) {
    Raise(OsError(error.Error(), error.what()));
  } catch (const FilterFailure& error) {
    PyErr_SetString(PyExc_OSError, error.what());
  } catch (const ModuleLoadError& error) {
    PyErr_SetString(PyExc_OSError, error.what());
  } catch (const PixelPictureError& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  }
}

RasterForm FormOf(bool compatible, const std::string& typeName) {
  if (compatible) return RasterForm::Compatible;
  if (const std::optional<RasterForm> form = RasterFormOfTypeName(typeName)) return *form;
  throw PixelPictureError("no type of rows is named '" + typeName + "'");
}

using Rgb = std::tuple<uint8_t, uint8_t, uint8_t>;

std::optional<Rgb> ParseColourText(const std::string& text) {
  const std::optional<Color> colour = ParseColour(text);
  if (!colour) return std::nullopt;
  return Rgb{colour->GetRed(), colour->GetGreen(), colour->GetBlue()};
}

py::tuple ColourNameTuple() {
  py::list names;
  for (const NamedColour& named : ColourNames()) names.append(named.name);
  return py::tuple(names);
}

py::tuple NameTuple(auto&& names) {
  py::list list;
  for (const auto& name : names) list.append(py::str(std::string(name)));
  return py::tuple(list);
}

py::dict VersionInfo(const ExportModule& module) {
  const VersionRecord* record = module.VersionInfo();
  py::dict info;
  info["path"] = module.Path();
  if (record == nullptr) return info;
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

// Writes the file of the picture into `fd` when it is not negative, answering its size, and
// otherwise answers its bytes. The filter runs without the interpreter's lock.
py::object Export(const ExportModule& module, const std::string& mode, uint64_t width,
                  uint64_t height, const py::object& pixels, const py::object& palette,
                  const py::object& opacity, bool compatible, const std::string& typeName,
                  bool keepLength, uint64_t maxPixels, std::optional<Rgb> background, int fd,
                  const std::string& name) {
  const ByteView pixelBytes(pixels), paletteBytes(palette), opacityBytes(opacity);
  const PixelPicture picture{.mode = PixelModeNamed(mode),
                             .width = width,
                             .height = height,
                             .pixels = pixelBytes.Bytes(),
                             .palette = paletteBytes.Bytes(),
                             .opacity = opacityBytes.Bytes()};
  PixelExportOptions options;
  options.form = FormOf(compatible, typeName);
  options.keepLength = keepLength;
  options.maxPixels = maxPixels;
  if (background)
    options.background =
        Color(std::get<0>(*background), std::get<1>(*background), std::get<2>(*background));
  if (fd >= 0) {
    uint64_t size = 0;
    {
      const py::gil_scoped_release released;
      size = ExportPixelsToFile(module, picture, options, fd, name);
    }
    return py::int_(size);
  }
  std::vector<uint8_t> bytes;
  {
    const py::gil_scoped_release released;
    bytes = ExportPixelsToMemory(module, picture, options);
  }
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The export entry of rasterfilter's host layer; use the rasterfilter package.";
  py::register_exception_translator(TranslateErrors);

  uint8_t magic[4];
  raster_format::StoreBigEndian32(magic, raster_format::kMagic);
  m.attr("MAGIC") = py::bytes(reinterpret_cast<const char*>(magic), sizeof magic);
  m.attr("MODES") = NameTuple(PixelModeNames());
  std::vector<std::string> typeNames;
  for (const RasterTypeName& entry : RasterTypeNames()) typeNames.emplace_back(entry.name);
  m.attr("TYPE_NAMES") = NameTuple(typeNames);
  m.attr("COLOUR_NAMES") = ColourNameTuple();
  m.attr("DEFAULT_MAX_PIXELS") = kDefaultMaxPixels;
  m.attr("VERSION") = RASTER_VERSION;
  // The export module's folder from this file's own, and its file name there.
  m.attr("MODULE_FOLDER") = RASTER_MODULE_FOLDER;
  m.attr("MODULE_FILE") = RASTER_MODULE_FILE;

  m.def("os_error", &OsError, py::arg("error"), py::arg("line"),
        "An OSError of errno's subclass whose text is the line alone.");
  m.def("parse_colour", &ParseColourText, py::arg("text"),
        "(red, green, blue) of a colour name or #rrggbb, or None.");
  m.def(
      "check_picture",
      [](const std::string& mode, uint64_t width, uint64_t height, uint64_t maxPixels) {
        PixelModeNamed(mode);
        CheckPixelPictureSize(width, height, maxPixels);
      },
      py::arg("mode"), py::arg("width"), py::arg("height"), py::arg("max_pixels"),
      "Raises ValueError for a mode or a size that is not written.");

  py::class_<ExportModule>(m, "Module", "A loaded export module.")
      .def(py::init<std::string>(), py::arg("path"))
      .def_property_readonly("path", &ExportModule::Path)
      .def("version_info", &VersionInfo, "The module's build record.");

  m.def("export", &Export, py::arg("module"), py::arg("mode"), py::arg("width"), py::arg("height"),
        py::arg("pixels"), py::arg("palette"), py::arg("opacity"), py::arg("compatible"),
        py::arg("type_name"), py::arg("keep_length"), py::arg("max_pixels"), py::arg("background"),
        py::arg("fd"), py::arg("name"),
        "The file's bytes, or with fd >= 0 its size once written there.");
}
