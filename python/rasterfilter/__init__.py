"""Raster files written and read through rasterfilter's core library and its filter modules.

Importing the package registers it with Pillow, under the format id of Pillow's own reader of
raster files (FORMAT): as the writer, for the ".ras" extension too, and as the reader, in place of
Pillow's own, so that Image.open reads every file the import module reads, exactly:

    from PIL import Image
    import rasterfilter
    Image.open("photo.png").save("photo.ras")
    Image.open("photo.ras")                       # the import module's pixels

export(image, target, ...) writes a Pillow image or a numpy array with the options of the
rasterexport program, to a path atomically and without replacing an existing file unless asked;
open(path_or_file) and read(data) give a file's picture as a Pillow image.
"""

import errno
import os
import re
import sys
from importlib.machinery import EXTENSION_SUFFIXES
from platform import python_implementation


def _extension_error():
    """The ImportError for an extension built for another Python than this one: the extension's
    file name carries the ABI tag of the Python it was built for, which no other Python loads. None
    where the file for this Python is there, and failed for another cause."""
    folder = os.path.dirname(os.path.abspath(__file__))
    try:
        names = os.listdir(folder)
    except OSError:
        names = []
    if any("_core" + suffix in names for suffix in EXTENSION_SUFFIXES):
        return None
    built = sorted(name for name in names if name.startswith("_core.") and
                   name.endswith((".so", ".pyd")))
    this = (f"{python_implementation()} {sys.version_info.major}.{sys.version_info.minor} "
            f"({sys.executable})")
    if built:
        tags = ", ".join(_python_of(name) for name in built)
        what = f"rasterfilter's extension is built for {tags}, not for this Python, {this}"
    else:
        what = (f"rasterfilter's extension, _core{EXTENSION_SUFFIXES[0]} for this Python, {this}, "
                f"is missing from {folder}")
    return ImportError(f"{what}: build the package for this Python, with "
                       f"`{sys.executable} -m pip install --no-build-isolation ./python` in "
                       "rasterfilter's source tree, or with CMake and -DPython_EXECUTABLE="
                       f"{sys.executable}", name=__name__)


def _python_of(name):
    """The Python that an extension's file is for, told from its ABI tag: "_core.cpython-311-
    x86_64-linux-gnu.so" is for CPython 3.11."""
    tag = name[len("_core."):].rsplit(".", 1)[0]
    cpython = re.fullmatch(r"cpython-(\d)(\d+)(?:-(.+))?", tag)
    if cpython is None:
        return f"{tag} ({name})"
    platform = f" on {cpython.group(3)}" if cpython.group(3) else ""
    return f"CPython {cpython.group(1)}.{cpython.group(2)}{platform} ({name})"


try:
    from . import _core
except ImportError:
    _wrong_python = _extension_error()
    if _wrong_python is None:
        raise
    raise _wrong_python from None

from PIL import Image, ImageFile  # noqa: E402 (the extension is checked first, Pillow after)

__all__ = ["DEFAULT_MAX_PIXELS", "FORMAT", "MODES", "MODULE_ENVIRONMENT", "export", "module_info",
           "open", "read"]
__version__ = _core.VERSION

#: Pictures of more pixels than this are refused unless max_pixels says otherwise.
DEFAULT_MAX_PIXELS = _core.DEFAULT_MAX_PIXELS
#: The modes of the pictures that are written.
MODES = _core.MODES
#: Names the export module file to load, by an absolute path, when module= does not.
MODULE_ENVIRONMENT = "RASTERFILTER_MODULE"

_MOST_MAX_PIXELS = 1 << 62
# What Image.save passes on to the writer; other keywords are other writers', and left alone.
_SAVE_OPTIONS = ("compatible", "type", "keep_length", "background", "max_pixels", "module")
_builtin_open = open


def _format_id():
    """The id of Pillow's reader of raster files: the one that accepts their magic."""
    Image.init()
    for name, (_factory, accept) in Image.OPEN.items():
        try:
            if accept is not None and accept(_core.MAGIC):
                return name
        except Exception:  # a signature test that cannot take four bytes
            continue
    return "RASTER"


FORMAT = _format_id()


class _Settings:
    """The options of one export, checked, in the program's terms."""

    def __init__(self, compatible=False, type=None, keep_length=False, background=None,
                 max_pixels=DEFAULT_MAX_PIXELS, module=None):
        self.compatible = bool(compatible)
        self.type_name = _type_name(type, self.compatible)
        self.keep_length = bool(keep_length)
        self.background = _colour(background)
        self.max_pixels = _max_pixels(max_pixels)
        self.module = module


def _type_name(type, compatible):
    names = _core.TYPE_NAMES
    if type is None:
        return "standard" if compatible else names[0]
    if type not in names:
        raise ValueError("type takes " + " or ".join(repr(name) for name in names) +
                         f", not {type!r}")
    if compatible and type == names[0]:
        raise ValueError(f"compatible=True writes rows that are not encoded, which type={type!r} "
                         "contradicts")
    return type


def _colour(background):
    if background is None:
        return None
    # Names and #rrggbb are ASCII; other text, such as a lone surrogate, cannot reach the parser.
    if isinstance(background, str) and background.isascii():
        colour = _core.parse_colour(background)
        if colour is not None:
            return colour
    elif (isinstance(background, tuple) and len(background) == 3 and
          all(isinstance(c, int) and not isinstance(c, bool) and 0 <= c <= 255
              for c in background)):
        return background
    raise ValueError("background takes a colour as '#rrggbb', (red, green, blue) or one of " +
                     ", ".join(_core.COLOUR_NAMES) + f", not {background!r}")


def _max_pixels(value):
    if isinstance(value, int) and not isinstance(value, bool) and 1 <= value <= _MOST_MAX_PIXELS:
        return value
    raise ValueError(f"max_pixels takes a whole number from 1 to {_MOST_MAX_PIXELS}, "
                     f"not {value!r}")


def _module_path(module):
    """The module file named, or "" for the one installed beside the core library (lib/rasterfilter/
    of the same prefix, which the core finds from its own file)."""
    if module is not None:
        path = os.fsdecode(os.fspath(module))
        if not path:
            raise ValueError("module takes the path of the export module file, not an empty one")
        return path
    named = os.environ.get(MODULE_ENVIRONMENT)
    if named:
        if not os.path.isabs(named):
            raise OSError(f"{MODULE_ENVIRONMENT} names the module by a relative path, "
                          f"{_core.quote(named)}, which would depend on the current folder: give "
                          "an absolute one")
        return named
    return ""


def _load_module(module):
    return _core.Module(_module_path(module))


def module_info(module=None):
    """The export module that would write (module= or RASTERFILTER_MODULE, else the one installed
    beside the package): its path and its build record, as rasterexport --version tells it."""
    return _load_module(module).version_info()


def _opacity(image, settings):
    """One opacity byte a pixel, for compositing a picture whose transparency is not in its
    pixels: a transparent index, colour or grey, or palette entries with alpha."""
    if settings.background is None or image.mode == "RGBA":
        return None
    palette = getattr(image, "palette", None)
    if "transparency" not in image.info and not (image.mode == "P" and palette is not None and
                                                 palette.mode == "RGBA"):
        return None
    return image.convert("RGBA").getchannel("A").tobytes()


def _write(image, settings, where):
    """Writes the picture where asked: the file's bytes when that is memory."""
    if not isinstance(image, Image.Image):
        try:
            memoryview(image)
        except TypeError:
            raise TypeError("export takes a PIL.Image.Image or an array of pixels, not "
                            f"{type(image).__name__}") from None
        return _core.write_array(_load_module(settings.module), image, settings.compatible,
                                 settings.type_name, settings.keep_length, settings.max_pixels,
                                 settings.background, where)
    width, height = image.size
    # Mode and size first, so that a picture that is not written is not copied either.
    _core.check_picture(image.mode, width, height, settings.max_pixels)
    module = _load_module(settings.module)
    palette = bytes(image.getpalette("RGB") or b"") if image.mode == "P" else None
    return _core.write(module, image.mode, width, height, image.tobytes(), palette,
                       _opacity(image, settings), settings.compatible, settings.type_name,
                       settings.keep_length, settings.max_pixels, settings.background, where)


def _write_all(target, data):
    """Hands data to target.write until it has taken every byte: a raw file's write may take only
    part. A write that answers no count (None, as some objects' do) is taken to have written all."""
    rest = memoryview(data)
    while rest:
        taken = target.write(rest)
        if not isinstance(taken, int) or isinstance(taken, bool) or taken >= len(rest):
            return
        if taken <= 0:
            raise _core.os_error(errno.EIO, f"the file object took none of the {len(rest)} bytes "
                                 "left to write")
        rest = rest[taken:]


def export(image, target, *, overwrite=False, sync=True, compatible=False, type=None,
           keep_length=False, background=None, max_pixels=DEFAULT_MAX_PIXELS, module=None):
    """Writes a picture as a raster file: a Pillow image of mode 1, L, P, RGB or RGBA, or an
    array of pixels (numpy's, or any buffer) of uint8 of shape (height, width) (grey),
    (height, width, 3) (RGB) or (height, width, 4) (RGBA), or of bool of shape (height, width)
    (1 bit, True white), its rows at any stride.

    target: a path, or a file object open for writing in binary, which is handed the file's bytes
    until it has taken them all. A path is written whole or not at all: the file is made in the
    target's folder and given its name when complete; an existing file is replaced only with
    overwrite=True (and hands on its permissions), and targets that are not regular files
    (/dev/null, pipes) are written to. With sync=False the file is not waited for to reach the
    disk first.

    The other options are rasterexport's: compatible=True writes what every reader measured
    decodes exactly; type="rle" (the default) or "standard" chooses the encoding of the rows;
    keep_length=True keeps the length field as the filter writes it; background="white" (a name,
    "#rrggbb" or (red, green, blue)) composites transparent pixels onto that colour, where
    otherwise the colours are written as stored; max_pixels refuses larger pictures; module names
    the export module file to load.

    Raises ValueError for a mode or an array that is not written, a picture over the pixel limit
    and bad options, and OSError for a target that cannot be written and a module that cannot be
    loaded, each with one line that tells why.
    """
    settings = _Settings(compatible, type, keep_length, background, max_pixels, module)
    if isinstance(target, (str, bytes, os.PathLike)):
        path = os.fsdecode(os.fspath(target))
        _write(image, settings, _core.Where(path=path, overwrite=overwrite, sync=sync))
        return
    if not callable(getattr(target, "write", None)):
        raise TypeError("export writes to a path or a file object, not "
                        f"{target.__class__.__name__}")
    _write_all(target, _write(image, settings, _core.Where()))


def _save(image, fp, filename):
    """Pillow's save handler: Image.save opens the file (replacing one that is there) and removes
    it again when this fails."""
    info = image.encoderinfo
    settings = _Settings(**{key: info[key] for key in _SAVE_OPTIONS if key in info})
    _write_all(fp, _write(image, settings, _core.Where()))


def _import_module_path(module):
    if module is None:
        return ""
    path = os.fsdecode(os.fspath(module))
    if not path:
        raise ValueError("module takes the path of the import module file, not an empty one")
    return path


def _picture(data, alpha, max_pixels, module):
    """The picture of a raster file's bytes, as Pillow keeps such pictures."""
    mode, raw_mode, width, height, pixels, palette, info = _core.read(
        _import_module_path(module), data, bool(alpha), _max_pixels(max_pixels))
    image = Image.frombytes(mode, (width, height), pixels, "raw", raw_mode)
    if mode == "P":
        image.putpalette(palette, "RGB")
    image.info["raster"] = info
    return image


def read(data, *, alpha=False, max_pixels=DEFAULT_MAX_PIXELS, module=None):
    """The picture of a raster file's bytes (bytes, bytearray, memoryview), read by the import
    module, as a Pillow image: a 1-bit file of black and white as mode "1", of two other colours
    as "P"; depth 8 with a colour map as "P", without one as "L"; depths 24 and 32 as "RGB", and
    with alpha=True the fourth byte of depth 32 as opacity, "RGBA". image.info["raster"] tells the
    header's fields and what rasterimport --info tells of the file.

    Raises ValueError for a file over the pixel limit and bad options, OSError for a file that is
    not a raster file, is damaged or cannot be read, and for a module that cannot be loaded.
    """
    return _picture(data, alpha, max_pixels, module)


def open(source, *, alpha=False, max_pixels=DEFAULT_MAX_PIXELS, module=None):  # noqa: A001
    """read() of the file at a path, or of what a binary file object holds from where it is."""
    if isinstance(source, (str, bytes, os.PathLike)):
        with _builtin_open(source, "rb") as file:
            data = file.read()
    else:
        data = source.read()
    return _picture(data, alpha, max_pixels, module)


class _RasterImageFile(ImageFile.ImageFile):
    """Pillow's opener of raster files: the file read whole by the import module at once, so that
    Image.open tells a damaged file at once too."""

    format = FORMAT
    format_description = "raster image (rasterfilter's import module)"

    def _open(self):
        self._picture = _picture(self.fp.read(), False, DEFAULT_MAX_PIXELS, None)
        self._size = self._picture.size
        # Pillow 9 has the mode as an attribute, later ones as a property of _mode.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = self._picture.mode
        else:
            self.mode = self._picture.mode
        self.info.update(self._picture.info)
        self.tile = []

    def load(self):
        picture, self._picture = getattr(self, "_picture", None), None
        if picture is not None:
            picture.load()
            self.im = picture.im
            self.palette = picture.palette
        return Image.Image.load(self)


def _accept(prefix):
    return prefix[:4] == _core.MAGIC


Image.register_open(FORMAT, _RasterImageFile, _accept)
# Tried first: its test of the magic number is exact, where others that come earlier take some
# raster files for theirs (a brush format, those 1 or 2 pixels wide).
if FORMAT in Image.ID:
    Image.ID.remove(FORMAT)
    Image.ID.insert(0, FORMAT)
Image.register_save(FORMAT, _save)
if ".ras" not in Image.EXTENSION:
    Image.register_extension(FORMAT, ".ras")
