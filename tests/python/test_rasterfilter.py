"""The rasterfilter Python package through Pillow, as its users call it.

Each picture's file must be the one rasterexport writes of the same picture saved as PNG, with
the same options, and must give its pixels back through netpbm's rasttopnm; each file read must
give the pixels rasterimport writes of it. The environment names the programs: RASTEREXPORT,
RASTERIMPORT, IMPORT_CORPUS (a folder of raster files of other writers), and NOT_A_MODULE, a
shared library without the entry points.
"""
import errno
import io
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

import rasterfilter

RASTEREXPORT = os.environ["RASTEREXPORT"]
RASTERIMPORT = os.environ["RASTERIMPORT"]
IMPORT_CORPUS = os.environ["IMPORT_CORPUS"]
DEFAULT_MAX_PIXELS = rasterfilter.DEFAULT_MAX_PIXELS
NOT_A_MODULE = os.environ["NOT_A_MODULE"]
WIDTH, HEIGHT = 13, 7  # odd: rows of depths 8 and 24 end in a pad byte


def pixels_of(mode, colour):
    """WIDTH x HEIGHT values of a pattern with runs (the first rows) and changes (the others)."""
    return [colour(0 if y < 2 else x, y) for y in range(HEIGHT) for x in range(WIDTH)]


def picture(mode):
    if mode == "1":
        image = Image.new("1", (WIDTH, HEIGHT))
        image.putdata(pixels_of(mode, lambda x, y: 255 * ((x + y) % 3 == 0)))
    elif mode == "L":
        image = Image.new("L", (WIDTH, HEIGHT))
        image.putdata(pixels_of(mode, lambda x, y: (x * 19 + y * 7) % 256))
    elif mode in ("P", "P transparent"):
        image = Image.new("P", (WIDTH, HEIGHT))
        image.putpalette([c for i in range(200) for c in (i, 255 - i, i * 7 % 256)])
        image.putdata(pixels_of(mode, lambda x, y: (x * 3 + y) % 200))
        if mode == "P transparent":
            image.info["transparency"] = 5
    else:
        image = Image.new(mode, (WIDTH, HEIGHT))
        image.putdata(pixels_of(mode, lambda x, y: (x * 37 % 256, x * 5, y * 53 % 256,
                                                   (0, 64, 255)[(x + y) % 3])[:len(mode)]))
    return image


def run(args, env=None, **kwargs):
    """Runs another program; a runtime preloaded for this Python (under the sanitizers) is not
    theirs, which carry their own."""
    if env is None:
        env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    return subprocess.run(args, capture_output=True, check=False, env=env, **kwargs)


def read(path):
    with open(path, "rb") as file:
        return file.read()


def rasttopnm(path):
    """The file's pixels as netpbm reads them, in RGB."""
    decoded = run(["rasttopnm", path])
    if decoded.returncode != 0:
        raise AssertionError(f"rasttopnm refused {path}: {decoded.stderr.decode()}")
    return Image.open(io.BytesIO(decoded.stdout)).convert("RGB")


class Folder(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def program_file(self, image, flags):
        """What rasterexport writes of the image saved as PNG."""
        png, out = self.path("program.png"), self.path("program.ras")
        image.save(png)
        ran = run([RASTEREXPORT, "-q", "-f", "--no-sync", *flags, "-o", out, png])
        self.assertEqual(ran.returncode, 0, ran.stderr.decode())
        return read(out)


# picture, export's options, rasterexport's flags
CASES = [
    ("1", {}, []),
    ("L", {}, []),
    ("P", {}, []),
    ("RGB", {}, []),
    ("RGBA", {}, []),
    ("RGBA", {"background": "white"}, ["--background=white"]),
    ("RGBA", {"background": (16, 32, 48)}, ["--background=#102030"]),
    ("P transparent", {"background": "#102030"}, ["--background=#102030"]),
    ("P transparent", {}, []),
    ("1", {"compatible": True}, ["--compatible"]),
    ("P", {"compatible": True}, ["--compatible"]),
    ("RGB", {"type": "standard"}, ["--type=standard"]),
    ("L", {"keep_length": True}, ["--keep-length"]),
]


class EveryMode(Folder):
    def test_writes_what_the_program_writes_and_rasttopnm_reads_the_pixels(self):
        for mode, options, flags in CASES:
            with self.subTest(mode=mode, options=options):
                image = picture(mode)
                out = self.path("python.ras")
                rasterfilter.export(image, out, overwrite=True, **options)
                self.assertEqual(read(out), self.program_file(image, flags))
                # rasttopnm takes the length field for the stored size; the filter's own length
                # is not that.
                if "background" not in options and "keep_length" not in options:
                    self.assertEqual(rasttopnm(out).tobytes(), image.convert("RGB").tobytes())

    def test_palette_indices_past_the_palette_are_black(self):
        image = Image.new("P", (3, 1))
        image.putpalette([10, 20, 30, 40, 50, 60])
        image.putdata([0, 1, 9])
        out = self.path("short.ras")
        rasterfilter.export(image, out)
        self.assertEqual(list(rasttopnm(out).getdata()), [(10, 20, 30), (40, 50, 60), (0, 0, 0)])

    def test_a_picture_as_large_as_the_limit_is_written(self):
        image = picture("RGB")
        out = self.path("limit.ras")
        rasterfilter.export(image, out, max_pixels=WIDTH * HEIGHT)
        self.assertEqual(rasttopnm(out).tobytes(), image.tobytes())


class ThroughPillow(Folder):
    def test_save_by_name_by_format_and_export_to_a_file_object_give_one_file(self):
        image = picture("RGB")
        rasterfilter.export(image, self.path("export.ras"))
        expected = read(self.path("export.ras"))
        image.save(self.path("saved.ras"))
        self.assertEqual(read(self.path("saved.ras")), expected)
        for write in (lambda f: image.save(f, format=rasterfilter.FORMAT),
                      lambda f: image.save(f, format=rasterfilter.FORMAT.lower()),
                      lambda f: rasterfilter.export(image, f)):
            memory = io.BytesIO()
            write(memory)
            self.assertEqual(memory.getvalue(), expected)

    def test_save_takes_the_options(self):
        image = picture("P")
        memory = io.BytesIO()
        image.save(memory, format=rasterfilter.FORMAT, compatible=True, max_pixels=WIDTH * HEIGHT)
        self.assertEqual(memory.getvalue(), self.program_file(image, ["--compatible"]))

    def test_pillow_reads_compatible_files_under_the_format_it_was_registered_as(self):
        for mode in ("1", "L", "P", "RGB"):
            with self.subTest(mode=mode):
                image = picture(mode)
                memory = io.BytesIO()
                rasterfilter.export(image, memory, compatible=True)
                memory.seek(0)
                with Image.open(memory, formats=[rasterfilter.FORMAT]) as back:
                    self.assertEqual(back.convert("RGB").tobytes(),
                                     image.convert("RGB").tobytes())


class Refusals(Folder):
    def test_modes_sizes_and_options_that_are_not_written_raise_value_error(self):
        rgb = picture("RGB")
        cases = [
            (picture("RGB").convert("LA"), {}, "pictures of mode LA are not written: convert "
                                               "them to 1, L, P, RGB or RGBA"),
            (picture("RGB").convert("CMYK"), {}, "pictures of mode CMYK are not written"),
            (rgb, {"max_pixels": WIDTH * HEIGHT - 1},
             f"{WIDTH} x {HEIGHT} pixels is above the limit of {WIDTH * HEIGHT - 1} pixels"),
            (Image.new("L", (0, 5)), {}, "picture has no pixels"),
            (rgb, {"max_pixels": 0}, "max_pixels takes a whole number from 1 to "),
            (rgb, {"type": "fast"}, "type takes 'rle' or 'standard', not 'fast'"),
            (rgb, {"compatible": True, "type": "rle"},
             "compatible=True writes rows that are not encoded, which type='rle' contradicts"),
            (rgb, {"background": "sky"}, "background takes a colour as '#rrggbb'"),
            (rgb, {"background": (1, 2, 300)}, "background takes a colour"),
            (rgb, {"background": "\udcff"}, "background takes a colour as '#rrggbb'"),
            (rgb, {"module": ""}, "module takes the path of the export module file, not an "
                                  "empty one"),
            (rgb, {"module": b""}, "module takes the path of the export module file"),
        ]
        for image, options, message in cases:
            with self.subTest(mode=image.mode, options=options):
                out = self.path("refused.ras")
                with self.assertRaises(ValueError) as raised:
                    rasterfilter.export(image, out, **options)
                self.assertIn(message, str(raised.exception))
                self.assertNotIn("\n", str(raised.exception))
                with self.assertRaises(ValueError):
                    image.save(out, format=rasterfilter.FORMAT, **options)
                # Image.save removes the file it made for the picture.
                self.assertEqual(os.listdir(self.folder.name), [])

    def test_targets_that_cannot_be_written_raise_os_error_and_leave_nothing(self):
        existing = self.path("existing.ras")
        with open(existing, "wb") as file:
            file.write(b"old")
        cases = [
            (self.path("missing/x.ras"), FileNotFoundError,
             f"cannot write {self.path('missing/x.ras')}: No such file or directory"),
            (existing, FileExistsError, f"{existing} exists (pass overwrite=True to replace it)"),
            (self.folder.name, IsADirectoryError, f"{self.folder.name}: Is a directory"),
            ("/dev/full", OSError, "cannot write /dev/full: No space left on device"),
        ]
        for target, error, message in cases:
            with self.subTest(target=target):
                with self.assertRaises(error) as raised:
                    rasterfilter.export(picture("RGB"), target)
                self.assertEqual(str(raised.exception), message)
                self.assertIsNotNone(raised.exception.errno)
                self.assertEqual(os.listdir(self.folder.name), ["existing.ras"])
                self.assertEqual(read(existing), b"old")

    def test_the_entry_takes_only_buffers_of_the_size_and_mode(self):
        module = rasterfilter._load_module(None)
        cases = [
            ("RGB", bytes(35), None, None, "a 4 x 3 picture of mode RGB has 36 bytes of pixels, "
                                           "not 35"),
            ("1", bytes(4), None, None, "a 4 x 3 picture of mode 1 has 3 bytes of pixels, not 4"),
            ("P", bytes(12), bytes(4), None, "the palette is 4 bytes, not 3 for each of at most "
                                             "256 entries"),
            ("L", bytes(12), bytes(3), None, "only pictures of mode P have a palette"),
            ("L", bytes(12), None, bytes(11), "a 4 x 3 picture of mode L has 12 bytes of "
                                              "opacity, not 11"),
            ("RGBA", bytes(48), None, bytes(12), "pictures of mode RGBA hold their opacity"),
        ]
        for mode, pixels, palette, opacity, message in cases:
            with self.subTest(mode=mode, message=message):
                with self.assertRaises(ValueError) as raised:
                    rasterfilter._core.export(module, mode, 4, 3, pixels, palette, opacity, False,
                                              "rle", False, DEFAULT_MAX_PIXELS, (0, 0, 0), -1, "")
                self.assertIn(message, str(raised.exception))

    def test_a_file_object_that_takes_part_of_a_write_is_handed_the_rest(self):
        class Taking(io.RawIOBase):
            """Takes at most `most` bytes a write."""

            def __init__(self, most):
                self.most, self.taken = most, bytearray()

            def writable(self):
                return True

            def write(self, data):
                part = bytes(data[:self.most])
                self.taken += part
                return len(part)

        image = picture("RGB")
        whole = io.BytesIO()
        rasterfilter.export(image, whole)
        for write in (lambda target: rasterfilter.export(image, target),
                      lambda target: image.save(target, format=rasterfilter.FORMAT)):
            taking = Taking(5)
            write(taking)
            self.assertEqual(bytes(taking.taken), whole.getvalue())
            # One that takes nothing would be handed the rest for ever.
            with self.assertRaises(OSError) as raised:
                write(Taking(0))
            self.assertEqual(str(raised.exception),
                             f"the file object took none of the {len(whole.getvalue())} bytes "
                             "left to write")

    def test_a_failing_file_object_raises_its_error(self):
        class Full(io.RawIOBase):
            def writable(self):
                return True

            def write(self, data):
                raise OSError(errno.ENOSPC, "full")

        with self.assertRaises(OSError):
            rasterfilter.export(picture("L"), Full())
        with self.assertRaises(OSError):
            picture("L").save(Full(), format=rasterfilter.FORMAT)

    def test_modules_that_cannot_be_loaded_raise_os_error(self):
        cases = [
            (self.path("none.so"), "cannot load the filter module"),
            (NOT_A_MODULE, "not a raster filter module: it has no entry point GraphicExport"),
        ]
        for module, message in cases:
            with self.subTest(module=module):
                with self.assertRaises(OSError) as raised:
                    rasterfilter.export(picture("L"), self.path("x.ras"), module=module)
                self.assertIn(message, str(raised.exception))
                self.assertFalse(os.path.exists(self.path("x.ras")))


class Replacing(Folder):
    def test_overwrite_replaces_the_file_whole_and_keeps_its_permissions(self):
        target = self.path("old.ras")
        with open(target, "wb") as file:
            file.write(b"old")
        os.chmod(target, 0o640)
        linked = self.path("link.ras")
        os.symlink(target, linked)
        rasterfilter.export(picture("RGB"), linked, overwrite=True, sync=False)
        self.assertTrue(os.path.islink(linked))
        self.assertEqual(read(target), self.program_file(picture("RGB"), []))
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
        self.assertEqual(sorted(os.listdir(self.folder.name)),
                         ["link.ras", "old.ras", "program.png", "program.ras"])

    def test_a_new_file_gets_the_umask_s_permissions(self):
        old = os.umask(0o027)
        try:
            rasterfilter.export(picture("L"), self.path("new.ras"))
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("new.ras")).st_mode), 0o640)


class ModuleLookup(Folder):
    def python(self, code, environment):
        env = dict(os.environ)
        env.update(environment)
        return run([sys.executable, "-c", code], env=env, cwd=self.folder.name)

    def test_the_environment_names_the_module_by_an_absolute_path_only(self):
        code = "import rasterfilter; print(rasterfilter.module_info()['path'])"
        beside = rasterfilter.module_info()["path"]
        self.assertTrue(beside.endswith("/rasterfilter/librasterfilter.so"), beside)
        ran = self.python(code, {rasterfilter.MODULE_ENVIRONMENT: beside})
        self.assertEqual(ran.stdout.decode().strip(), beside, ran.stderr.decode())
        ran = self.python(code, {rasterfilter.MODULE_ENVIRONMENT: NOT_A_MODULE})
        self.assertIn("not a raster filter module", ran.stderr.decode())
        ran = self.python(code, {rasterfilter.MODULE_ENVIRONMENT: "librasterfilter.so"})
        self.assertIn("names the module by a relative path", ran.stderr.decode())


class ForeignPython(Folder):
    """The package where its extension is not one this Python loads: a copy of the package whose
    extension is renamed to another Python's ABI tag, or removed, or left where its libraries are
    not found."""

    def imported(self, extension_name):
        copy = self.path("rasterfilter")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(os.path.dirname(rasterfilter.__file__), copy,
                        ignore=shutil.ignore_patterns("__pycache__"))
        extension = os.path.join(copy, os.path.basename(rasterfilter._core.__file__))
        if extension_name is None:
            os.remove(extension)
        else:
            os.rename(extension, os.path.join(copy, extension_name))
        env = dict(os.environ, PYTHONPATH=self.folder.name, PYTHONDONTWRITEBYTECODE="1")
        ran = run([sys.executable, "-c", "import rasterfilter"], env=env, cwd=self.folder.name)
        self.assertNotEqual(ran.returncode, 0)
        return ran.stderr.decode().strip().splitlines()[-1]

    def test_another_pythons_extension_is_named_with_how_to_build_for_this_one(self):
        major, minor = sys.version_info[:2]
        this = f"CPython {major}.{minor} ({sys.executable})"
        build = f"`{sys.executable} -m pip install --no-build-isolation ./python`"
        suffix = os.path.basename(rasterfilter._core.__file__)[len("_core."):]
        other = suffix.replace(f"cpython-{major}{minor}", f"cpython-{major}{minor + 1}")
        self.assertNotEqual(other, suffix)
        error = self.imported("_core." + other)
        self.assertTrue(error.startswith("ImportError: rasterfilter's extension is built for "
                                         f"CPython {major}.{minor + 1}"), error)
        self.assertIn(f"(_core.{other}), not for this Python, {this}: ", error)
        self.assertIn(build, error)

        error = self.imported(None)
        self.assertIn(f"_core.{suffix} for this Python, {this}, is missing", error)
        self.assertIn(build, error)

    def test_an_extension_of_this_python_that_cannot_load_tells_its_own_cause(self):
        # The copy is away from the libraries that the extension's RUNPATH finds.
        error = self.imported(os.path.basename(rasterfilter._core.__file__))
        self.assertIn("librastercore.so.1", error)
        self.assertNotIn("pip install", error)


def imported(path, *flags, to="pnm"):
    """The picture that rasterimport writes of a raster file, as PNM (or PNG)."""
    out = path + "." + to
    ran = run([RASTERIMPORT, "-q", "-f", "--no-sync", f"--to={to}", *flags, "-o", out, path])
    if ran.returncode != 0:
        raise AssertionError(f"rasterimport refused {path}: {ran.stderr.decode()}")
    with Image.open(out) as image:
        image.load()
        return image


class Reading(Folder):
    def files(self):
        """Raster files of every kind: the filter's in each form of each mode, and other
        writers'."""
        files = []
        for mode in ("1", "L", "P", "RGB"):
            for options in ({}, {"compatible": True}, {"type": "standard"}, {"keep_length": True}):
                path = self.path(f"{mode}-{len(files)}.ras")
                rasterfilter.export(picture(mode), path, **options)
                files.append(path)
        # Other writers' files, those that rasterimport reads (copied: it writes beside them).
        for name in sorted(os.listdir(IMPORT_CORPUS)):
            path = self.path(name)
            with open(path, "wb") as file:
                file.write(read(os.path.join(IMPORT_CORPUS, name)))
            if run([RASTERIMPORT, "-q", "--info", path]).returncode == 0 and \
                    run([RASTERIMPORT, "-q", "-f", "--to=pnm", "-o", "/dev/null", path]).returncode == 0:
                files.append(path)
        self.assertGreater(len(files), 30)
        return files

    def test_image_open_reads_every_file_as_rasterimport_does(self):
        for path in self.files():
            with self.subTest(path=os.path.basename(path)):
                expected = imported(path).convert("RGB").tobytes()
                with Image.open(path) as image:
                    self.assertEqual(image.format, rasterfilter.FORMAT)
                    self.assertEqual(image.convert("RGB").tobytes(), expected)
                self.assertEqual(rasterfilter.open(path).convert("RGB").tobytes(), expected)

    def test_pictures_come_in_the_mode_of_their_kind(self):
        for mode, options, expected in [("1", {}, "1"), ("1", {"compatible": True}, "RGB"),
                                        ("L", {}, "P"), ("P", {}, "P"), ("RGB", {}, "RGB")]:
            with self.subTest(mode=mode, options=options):
                memory = io.BytesIO()
                rasterfilter.export(picture(mode), memory, **options)
                back = rasterfilter.read(memory.getvalue())
                self.assertEqual(back.mode, expected)
                self.assertEqual(back.size, (WIDTH, HEIGHT))
                self.assertEqual(back.convert("RGB").tobytes(),
                                 picture(mode).convert("RGB").tobytes())
                self.assertEqual(back.info["raster"]["type"], 1 if options else 2)
        # Two colours other than black and white are a palette of two.
        two = Image.new("P", (5, 3))
        two.putpalette([200, 10, 10, 10, 200, 10])
        two.putdata([x % 2 for x in range(15)])
        memory = io.BytesIO()
        rasterfilter.export(two.convert("RGB").quantize(2), memory)
        back = rasterfilter.read(memory.getvalue())
        self.assertEqual(back.mode, "P")
        self.assertEqual(back.convert("RGB").tobytes(), two.convert("RGB").tobytes())
        # Depth 32 with alpha=True gives its fourth byte as opacity.
        depth32 = os.path.join(IMPORT_CORPUS, "imagemagick-depth-32.ras")
        with_alpha = rasterfilter.open(depth32, alpha=True)
        self.assertEqual(with_alpha.mode, "RGBA")
        self.assertEqual(with_alpha.convert("RGB").tobytes(),
                         rasterfilter.open(depth32).tobytes())
        copy = self.path("depth-32.ras")
        with open(copy, "wb") as file:
            file.write(read(depth32))
        self.assertEqual(with_alpha.tobytes(),
                         imported(copy, "--alpha", to="png").convert("RGBA").tobytes())

    def test_files_that_are_not_read_raise_os_error_with_the_line(self):
        memory = io.BytesIO()
        rasterfilter.export(picture("RGB"), memory, type="standard")
        cut = memory.getvalue()[:-60]
        with open(self.path("cut.ras"), "wb") as file:
            file.write(cut)
        cases = [
            (lambda: rasterfilter.read(cut), OSError, "the image data ends in row 6 of 7"),
            (lambda: Image.open(self.path("cut.ras")), OSError, "the image data ends in row 6"),
            (lambda: rasterfilter.read(b"\x89PNG" + bytes(40)), OSError, "not a raster file"),
            (lambda: rasterfilter.read(memory.getvalue(), max_pixels=WIDTH * HEIGHT - 1),
             ValueError, "is above the limit of"),
            (lambda: rasterfilter.read(cut, module=self.path("none.so")), OSError,
             "cannot load the import module"),
            (lambda: rasterfilter.read(cut, module=""), ValueError,
             "module takes the path of the import module file, not an empty one"),
        ]
        for call, error, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(error) as raised:
                    call()
                self.assertIn(message, str(raised.exception))


try:
    import numpy
except ImportError:  # numpy is optional: these tests then say they were skipped
    numpy = None


@unittest.skipIf(numpy is None, "numpy is not installed (python3-numpy)")
class Arrays(Folder):
    def written(self, image):
        memory = io.BytesIO()
        rasterfilter.export(image, memory)
        return memory.getvalue()

    def test_arrays_are_written_as_the_image_of_their_pixels(self):
        rgba = numpy.array(picture("RGBA"))
        wide = numpy.zeros((HEIGHT, WIDTH + 5, 3), numpy.uint8)
        wide[:, :WIDTH] = rgba[:, :, :3]
        cases = [
            (rgba[:, :, 0].copy(), Image.fromarray(rgba[:, :, 0])),
            (rgba[:, :, :3].copy(), Image.fromarray(rgba[:, :, :3].copy())),
            (rgba, Image.fromarray(rgba)),
            (rgba[:, :, 0] > 100, Image.fromarray(rgba[:, :, 0] > 100)),
            (wide[:, :WIDTH], Image.fromarray(rgba[:, :, :3].copy())),  # rows at a stride
        ]
        for array, image in cases:
            with self.subTest(shape=array.shape, dtype=str(array.dtype)):
                self.assertEqual(self.written(array), self.written(image))
        out = self.path("array.ras")
        rasterfilter.export(rgba[:, :, :3].copy(), out)
        self.assertEqual(rasttopnm(out).tobytes(), rgba[:, :, :3].tobytes())

    def test_arrays_of_other_kinds_raise_value_error(self):
        rgb = numpy.array(picture("RGB"))
        for array in (rgb.astype(numpy.float32), rgb[:, :, :2].copy(), rgb[:, ::2],
                      numpy.zeros((2, 3, 4, 1), numpy.uint8), numpy.zeros((0, 3), numpy.uint8)):
            with self.subTest(shape=array.shape, dtype=str(array.dtype)):
                with self.assertRaises(ValueError):
                    rasterfilter.export(array, io.BytesIO())


if __name__ == "__main__":
    unittest.main()
