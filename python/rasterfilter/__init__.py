"""Pillow images written as raster files through rasterfilter's export module.

Importing the package registers its writer with Pillow, under the format id of Pillow's own reader
of raster files (FORMAT), and for the ".ras" extension:

    from PIL import Image
    import rasterfilter
    Image.open("photo.png").save("photo.ras")

export(image, target, ...) does the same with the options of the rasterexport program, and writes
to a path atomically and without replacing an existing file unless asked.
"""

import errno
import os
import threading

from PIL import Image

from . import _core
from ._files import quote, write_file

__all__ = ["DEFAULT_MAX_PIXELS", "FORMAT", "MODES", "MODULE_ENVIRONMENT", "export", "module_info"]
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


_modules = {}
_modules_lock = threading.Lock()


def _module_path(module):
    if module is not None:
        path = os.fsdecode(os.fspath(module))
        if not path:
            raise ValueError("module takes the path of the export module file, not an empty one")
        return path
    named = os.environ.get(MODULE_ENVIRONMENT)
    if named:
        if not os.path.isabs(named):
            raise OSError(f"{MODULE_ENVIRONMENT} names the module by a relative path, "
                          f"{quote(named)}, which would depend on the current folder: give an "
                          "absolute one")
        return named
    # The module folder, <prefix>/lib/rasterfilter/, is found from this package's own folder, as
    # the extension finds the host library: in the build tree, laid out as the install is, and
    # wherever an install was moved.
    beside = os.path.normpath(os.path.join(os.path.dirname(_core.__file__), _core.MODULE_FOLDER,
                                           _core.MODULE_FILE))
    if not os.path.exists(beside):
        raise _core.os_error(errno.ENOENT, f"{_core.MODULE_FILE}: not found beside the Python "
                             f"package (looked for {quote(beside)}); pass module=PATH or set "
                             f"{MODULE_ENVIRONMENT}")
    return beside


def _load_module(module):
    path = _module_path(module)
    with _modules_lock:
        loaded = _modules.get(path)
        if loaded is None:
            loaded = _modules[path] = _core.Module(path)
    return loaded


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


def _export(image, settings, fd=-1, name=""):
    """The file's bytes, or its size once written into fd."""
    if not isinstance(image, Image.Image):
        raise TypeError(f"export takes a PIL.Image.Image, not {type(image).__name__}")
    width, height = image.size
    # Mode and size first, so that a picture that is not written is not copied either.
    _core.check_picture(image.mode, width, height, settings.max_pixels)
    module = _load_module(settings.module)
    palette = bytes(image.getpalette("RGB") or b"") if image.mode == "P" else None
    return _core.export(module, image.mode, width, height, image.tobytes(), palette,
                        _opacity(image, settings), settings.compatible, settings.type_name,
                        settings.keep_length, settings.max_pixels, settings.background, fd, name)


def export(image, target, *, overwrite=False, sync=True, compatible=False, type=None,
           keep_length=False, background=None, max_pixels=DEFAULT_MAX_PIXELS, module=None):
    """Writes a Pillow image of mode 1, L, P, RGB or RGBA as a raster file.

    target: a path, or a file object open for writing in binary, which gets the file's bytes in
    one write (and what it did not take in more). A path is written whole or not at all: the file is made in the target's folder and
    given its name when complete; an existing file is replaced only with overwrite=True (and hands
    on its permissions), and targets that are not regular files (/dev/null, pipes) are written
    to. With sync=False the file is not waited for to reach the disk first.

    The other options are rasterexport's: compatible=True writes what every reader measured
    decodes exactly; type="rle" (the default) or "standard" chooses the encoding of the rows;
    keep_length=True keeps the length field as the filter writes it; background="white" (a name,
    "#rrggbb" or (red, green, blue)) composites transparent pixels onto that colour, where
    otherwise the colours are written as stored; max_pixels refuses larger pictures; module names
    the export module file to load.

    Raises ValueError for a mode that is not written, a picture over the pixel limit and bad
    options, and OSError for a target that cannot be written and a module that cannot be loaded,
    each with one line that tells why.
    """
    settings = _Settings(compatible, type, keep_length, background, max_pixels, module)
    if isinstance(target, (str, bytes, os.PathLike)):
        write_file(target, overwrite, sync,
                   lambda fd, name: _export(image, settings, fd, name),
                   lambda: _export(image, settings))
        return
    if not callable(getattr(target, "write", None)):
        raise TypeError("export writes to a path or a file object, not "
                        f"{target.__class__.__name__}")
    _write_all(target, _export(image, settings))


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


def _save(image, fp, filename):
    """Pillow's save handler: Image.save opens the file (replacing one that is there) and removes
    it again when this fails."""
    info = image.encoderinfo
    settings = _Settings(**{key: info[key] for key in _SAVE_OPTIONS if key in info})
    _write_all(fp, _export(image, settings))


Image.register_save(FORMAT, _save)
if ".ras" not in Image.EXTENSION:
    Image.register_extension(FORMAT, ".ras")
