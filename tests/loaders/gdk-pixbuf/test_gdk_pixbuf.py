"""The gdk-pixbuf loader as GTK programs use it, through gdk-pixbuf's Python binding.

gdk-pixbuf finds the build tree's loader through a loaders.cache of its own, made here with
gdk-pixbuf-query-loaders. Every file read must give the pixels rasterimport writes of it, whole and
fed piece by piece; every file saved must give the pixbuf's pixels to rasterimport and to netpbm's
rasttopnm; bad files and bad options give one clear GError and leave nothing behind. The
environment names the programs and folders: LOADER, QUERY_LOADERS, RASTEREXPORT, RASTERIMPORT,
SAMPLES, IMPORT_CORPUS.
"""
import os
import re
import struct
import subprocess
import tempfile
import unittest

LOADER = os.environ["LOADER"]
RASTEREXPORT = os.environ["RASTEREXPORT"]
RASTERIMPORT = os.environ["RASTERIMPORT"]
SAMPLES = os.environ["SAMPLES"]
IMPORT_CORPUS = os.environ["IMPORT_CORPUS"]
FOLDER = tempfile.TemporaryDirectory()


def run(args, **kwargs):
    """Runs another program; a runtime preloaded for this Python (under the sanitizers) is not
    theirs, which carry their own."""
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    return subprocess.run(args, capture_output=True, check=False, env=env, **kwargs)


def make_cache():
    """A loaders.cache of the build tree's loader alone, which gdk-pixbuf reads in place of the
    system's. gdk-pixbuf-query-loaders loads the loader, so it runs with this Python's preload."""
    listed = subprocess.run([os.environ["QUERY_LOADERS"], LOADER], capture_output=True,
                            check=True, text=True)
    if '"ras"' not in listed.stdout:
        raise RuntimeError(f"gdk-pixbuf-query-loaders did not take {LOADER}: {listed.stderr}")
    path = os.path.join(FOLDER.name, "loaders.cache")
    with open(path, "w", encoding="utf-8") as cache:
        cache.write(listed.stdout)
    return path


os.environ["GDK_PIXBUF_MODULE_FILE"] = make_cache()
import gi  # noqa: E402 (gdk-pixbuf reads the cache's name when it first loads)

gi.require_version("GdkPixbuf", "2.0")
gi.require_version("Gio", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

GDK_PIXBUF_ERROR = GdkPixbuf.PixbufError


def read(path):
    with open(path, "rb") as file:
        return file.read()


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)


def parse_pnm(data):
    """Width, height and RGB bytes of a binary PPM, PGM or PBM."""
    match = re.match(rb"(P[456])\s+(\d+)\s+(\d+)\s+(?:(\d+)\s)?", data)
    kind, width, height = match.group(1), int(match.group(2)), int(match.group(3))
    body = data[match.end():]
    if kind == b"P6":
        return width, height, body[:width * height * 3]
    if kind == b"P5":
        return width, height, bytes(v for v in body[:width * height] for _ in range(3))
    row_bytes = (width + 7) // 8
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            black = body[y * row_bytes + x // 8] >> (7 - x % 8) & 1
            pixels += b"\0\0\0" if black else b"\xff\xff\xff"
    return width, height, bytes(pixels)


def core_pixels(path):
    """What the core reads of a raster file, through rasterimport: width, height, RGB bytes."""
    out = os.path.join(FOLDER.name, "core.ppm")
    done = run([RASTERIMPORT, "-q", "-f", "--no-sync", "-o", out, path])
    if done.returncode != 0:
        raise AssertionError(f"rasterimport refused {path}: {done.stderr.decode()}")
    return parse_pnm(read(out))


def rasttopnm_pixels(path):
    done = run(["rasttopnm", path])
    if done.returncode != 0:
        raise AssertionError(f"rasttopnm refused {path}: {done.stderr.decode()}")
    return parse_pnm(done.stdout)


def pixbuf_pixels(pixbuf):
    """Width, height and packed RGB bytes of a pixbuf, without its rows' padding or opacity."""
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    channels = pixbuf.get_n_channels()
    data = pixbuf.get_pixels()
    pixels = bytearray()
    for y in range(height):
        row = data[y * stride:y * stride + width * channels]
        if channels == 3:
            pixels += row
        else:
            for x in range(width):
                pixels += row[x * channels:x * channels + 3]
    return width, height, bytes(pixels)


def test_files():
    """Every depth and form: each sample as rasterexport writes it in each form, and the files of
    other writers and of the rare depths."""
    files = []
    for sample in ("palette-1bit.png", "palette-4bit.png", "palette-8bit.png", "grey.png",
                   "rgb.png", "photo.jpg"):
        for form in ("--type=rle", "--type=standard", "--compatible"):
            out = os.path.join(FOLDER.name, f"{sample}{form}.ras")
            if not os.path.exists(out):
                done = run([RASTEREXPORT, "-q", "--no-sync", form, "-o", out,
                            os.path.join(SAMPLES, sample)])
                if done.returncode != 0:
                    raise AssertionError(f"rasterexport failed: {done.stderr.decode()}")
            files.append(out)
    for name in ("pnmtorast-rle-page-pbm.ras", "filter-depth-1-one-entry-map",
                 "depth-4-map-encoded-odd-width", "depth-4-no-map", "bytes-after-last-row",
                 "indices-past-map", "pnmtorast-rle-poles-pgm.ras", "filter-depth-24-odd-width",
                 "depth-32-padding-last-encoded", "imagemagick-depth-32.ras", "map-on-depth-24",
                 "last-pad-missing", "run-past-last-row"):
        files.append(os.path.join(IMPORT_CORPUS, name))
    return files


def header(width, height, depth, length=0, kind=1):
    return struct.pack(">8I", 0x59A66A95, width, height, depth, length, kind, 0, 0)


def progressive_load(data, piece, type_name="ras"):
    """Feeds `data` to a PixbufLoader in pieces of `piece` bytes: the loader, the bytes written
    when area-prepared came, the rows each area-updated told with the bytes written by its end, and
    the error of a write or of close."""
    loader = GdkPixbuf.PixbufLoader.new_with_type(type_name)
    written = [0]
    updates = []
    prepared = []
    loader.connect("area-prepared", lambda l: prepared.append(written[0]))
    loader.connect("area-updated",
                   lambda l, x, y, w, h: updates.append((x, y, w, h, written[0])))
    try:
        for start in range(0, len(data), piece):
            written[0] = min(start + piece, len(data))
            loader.write(data[start:start + piece])
        loader.close()
    except GLib.Error as error:
        return loader, prepared, updates, error
    return loader, prepared, updates, None


class Registration(unittest.TestCase):
    def test_format_is_found_by_signature_and_extension(self):
        formats = {f.get_name(): f for f in GdkPixbuf.Pixbuf.get_formats()}
        self.assertIn("ras", formats)
        info = formats["ras"]
        # gdk-pixbuf chooses a loader by the MIME type that GIO's database gives a file's content:
        # the loader takes that one too.
        content, uncertain = Gio.content_type_guess(None, header(1, 1, 8))
        self.assertFalse(uncertain, "no MIME type for the format: is shared-mime-info installed?")
        self.assertEqual(info.get_mime_types(),
                         ["image/x-raster", Gio.content_type_get_mime_type(content)])
        self.assertEqual(info.get_extensions(), ["ras"])
        self.assertTrue(info.is_writable())
        self.assertTrue(info.is_save_option_supported("compatible"))
        self.assertTrue(info.is_save_option_supported("type"))
        self.assertFalse(info.is_save_option_supported("quality"))
        # By the signature alone, under a name that tells nothing; gdk_pixbuf_get_file_info stops
        # the load once the size is known.
        unnamed = os.path.join(FOLDER.name, "unnamed")
        write(unnamed, read(test_files()[0]))
        found, width, height = GdkPixbuf.Pixbuf.get_file_info(unnamed)
        self.assertEqual((found.get_name(), width, height), ("ras", 96, 64))
        loader = GdkPixbuf.PixbufLoader()
        loader.write(read(unnamed))
        loader.close()
        self.assertEqual(loader.get_format().get_name(), "ras")

    def test_only_gdk_pixbufs_entry_points_are_exported(self):
        listed = run(["nm", "-D", "--defined-only", LOADER], text=True)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        symbols = sorted(line.split()[-1] for line in listed.stdout.splitlines() if line)
        self.assertEqual(symbols, ["fill_info", "fill_vtable"])


class Reading(unittest.TestCase):
    def test_every_file_gives_the_cores_pixels_whole_and_in_pieces(self):
        for path in test_files():
            with self.subTest(file=os.path.basename(path)):
                expected = core_pixels(path)
                pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
                self.assertFalse(pixbuf.get_has_alpha())
                self.assertEqual(pixbuf_pixels(pixbuf), expected)
                loader, _, _, error = progressive_load(read(path), 7)
                self.assertIsNone(error)
                self.assertEqual(pixbuf_pixels(loader.get_pixbuf()), expected)

    def test_scaled_reads_are_scaled_by_gdk_pixbuf(self):
        pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(test_files()[0], 48, 32)
        self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (48, 32))


class Progressive(unittest.TestCase):
    def test_rows_are_shown_as_their_bytes_arrive(self):
        path = os.path.join(FOLDER.name, "photo.ras")
        done = run([RASTEREXPORT, "-q", "-f", "--no-sync", "--type=standard", "-o", path,
                    os.path.join(SAMPLES, "photo.jpg")])
        self.assertEqual(done.returncode, 0, done.stderr)
        data = read(path)
        loader, prepared, updates, error = progressive_load(data, 500)
        self.assertIsNone(error)
        pixbuf = loader.get_pixbuf()
        width, height = pixbuf.get_width(), pixbuf.get_height()
        row_bytes = width * 3 + (width * 3) % 2
        # Prepared once the header was in, before any row; the rows told in order, each as soon
        # as the bytes that hold it were written, and all of them by the end.
        self.assertEqual(prepared, [500])
        self.assertGreater(len(updates), 10)
        next_row = 0
        for x, y, w, h, written in updates:
            self.assertEqual((x, w, y), (0, width, next_row))
            next_row = y + h
            self.assertEqual(next_row, min(height, (written - 32) // row_bytes))
        self.assertEqual(next_row, height)
        self.assertLess(updates[0][4], len(data) // 2)
        self.assertEqual(pixbuf_pixels(pixbuf), core_pixels(path))

    def test_bytes_after_the_picture_are_passed_over(self):
        path = test_files()[0]
        loader, _, _, error = progressive_load(read(path) + b"trailing bytes" * 100, 64)
        self.assertIsNone(error)
        self.assertEqual(pixbuf_pixels(loader.get_pixbuf()), core_pixels(path))

    def test_a_load_ended_early_is_an_error_and_keeps_the_rows_it_had(self):
        data = read(test_files()[0])
        for cut, code, message in (
                (len(data) - 40, GdkPixbuf.PixbufError.CORRUPT_IMAGE,
                 r"the image data ends in row \d+ of 64"),
                (20, GdkPixbuf.PixbufError.CORRUPT_IMAGE,
                 "the file ends in the header, after 20 of its 32 bytes"),
                (0, GdkPixbuf.PixbufError.UNKNOWN_TYPE, "empty file")):
            with self.subTest(cut=cut):
                loader, _, updates, error = progressive_load(data[:cut], 50)
                self.assertIsNotNone(error)
                self.assertTrue(error.matches(GdkPixbuf.pixbuf_error_quark(), code), error)
                self.assertRegex(error.message, "^" + message + "$")
                if cut > 32 + 6:
                    self.assertIsNotNone(loader.get_pixbuf())
                    self.assertGreater(len(updates), 0)

    def test_loads_closed_unfinished_end_their_threads(self):
        data = read(test_files()[0])

        def threads_after(loads):
            for _ in range(loads):
                loader = GdkPixbuf.PixbufLoader.new_with_type("ras")
                loader.write(data[:len(data) // 2])
                with self.assertRaises(GLib.Error):
                    loader.close()
            return len(os.listdir(f"/proc/{os.getpid()}/task"))

        # GLib starts and ends threads of its own (its worker, its pools) as it likes, so the
        # count may move by one or two either way; a reading thread left by each unfinished
        # load would add fifty.
        warm = threads_after(1)
        self.assertLessEqual(threads_after(50), warm + 2)


class Saving(unittest.TestCase):
    WIDTH, HEIGHT = 13, 7  # rows of 39 bytes: gdk-pixbuf pads them to 40

    def pixbuf(self, alpha):
        channels = 4 if alpha else 3
        stride = (self.WIDTH * channels + 3) // 4 * 4
        data = bytearray(stride * self.HEIGHT)
        for y in range(self.HEIGHT):
            for x in range(self.WIDTH):
                pixel = (x * 19 % 256, y * 37 % 256, (x * y * 11 + (x < 4) * 90) % 256, x * 20)
                at = y * stride + x * channels
                data[at:at + channels] = bytes(pixel[:channels])
        return GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(data)),
                                               GdkPixbuf.Colorspace.RGB, alpha, 8, self.WIDTH,
                                               self.HEIGHT, stride)

    def test_each_option_gives_its_form_and_the_pixels(self):
        cases = (([], [], 2), (["compatible"], ["yes"], 1), (["compatible"], ["1"], 1),
                 (["compatible"], ["no"], 2), (["compatible"], ["0"], 2),
                 (["type"], ["standard"], 1), (["type"], ["rle"], 2),
                 (["compatible", "type"], ["yes", "standard"], 1))
        for alpha in (False, True):
            pixbuf = self.pixbuf(alpha)
            expected = pixbuf_pixels(pixbuf)
            for keys, values, kind in cases:
                with self.subTest(alpha=alpha, options=dict(zip(keys, values))):
                    path = os.path.join(FOLDER.name, "saved.ras")
                    pixbuf.savev(path, "ras", keys, values)
                    data = read(path)
                    self.assertEqual(struct.unpack(">I", data[20:24])[0], kind)
                    self.assertEqual(struct.unpack(">I", data[12:16])[0], 24)
                    self.assertEqual(core_pixels(path), expected)
                    self.assertEqual(rasttopnm_pixels(path), expected)
                    saved, buffer = pixbuf.save_to_bufferv("ras", keys, values)
                    self.assertTrue(saved)
                    self.assertEqual(bytes(buffer), data)

    def test_bad_options_are_refused_and_nothing_is_written(self):
        pixbuf = self.pixbuf(False)
        for keys, values, message in (
                (["compatible"], ["maybe"], "the option compatible takes yes or no, not 'maybe'"),
                (["type"], ["fast"], "the option type takes rle or standard, not 'fast'"),
                (["quality"], ["90"], "raster files have no option 'quality'.*"),
                (["compatible", "type"], ["yes", "rle"], "compatible files are not run-length.*")):
            with self.subTest(options=dict(zip(keys, values))):
                path = os.path.join(FOLDER.name, "refused.ras")
                with self.assertRaises(GLib.Error) as caught:
                    pixbuf.savev(path, "ras", keys, values)
                self.assertTrue(caught.exception.matches(GdkPixbuf.pixbuf_error_quark(),
                                                         GdkPixbuf.PixbufError.BAD_OPTION))
                self.assertRegex(caught.exception.message, "^" + message + "$")
                self.assertFalse(os.path.exists(path))
                with self.assertRaises(GLib.Error):
                    pixbuf.save_to_bufferv("ras", keys, values)


class BadFiles(unittest.TestCase):
    def test_damaged_huge_and_foreign_files_give_one_clear_error(self):
        damaged = os.path.join(FOLDER.name, "damaged.ras")
        write(damaged, read(os.path.join(IMPORT_CORPUS, "data-ends-in-row-2")))
        # Above the pixel limit (2^28): refused from its header, before any memory is taken.
        huge = os.path.join(FOLDER.name, "huge.ras")
        write(huge, header(20000, 20000, 24) + bytes(1000))
        wide = os.path.join(FOLDER.name, "wide.ras")
        write(wide, header(1 << 28, 2, 8) + bytes(1000))
        cases = ((damaged, GdkPixbuf.PixbufError.CORRUPT_IMAGE,
                  "the image data ends in row 2 of 3"),
                 (huge, GdkPixbuf.PixbufError.INSUFFICIENT_MEMORY,
                  "20000 x 20000 pixels is above the limit of 268435456 pixels"),
                 (wide, GdkPixbuf.PixbufError.INSUFFICIENT_MEMORY,
                  "268435456 x 2 pixels is above the limit of 268435456 pixels"))
        for path, code, message in cases:
            with self.subTest(file=os.path.basename(path)):
                with self.assertRaises(GLib.Error) as caught:
                    GdkPixbuf.Pixbuf.new_from_file(path)
                self.assertTrue(caught.exception.matches(GdkPixbuf.pixbuf_error_quark(), code))
                # gdk-pixbuf names the file before the loader's line.
                self.assertEqual(caught.exception.message,
                                 f"Failed to load image \u201c{path}\u201d: {message}")
                _, _, _, error = progressive_load(read(path), 100)
                self.assertEqual(error.message, message)

        _, _, _, error = progressive_load(b"GIF89a" + bytes(40), 100)
        self.assertTrue(error.matches(GdkPixbuf.pixbuf_error_quark(),
                                      GdkPixbuf.PixbufError.UNKNOWN_TYPE))
        self.assertEqual(error.message, "not a raster file (its first four bytes are 47 49 46 38)")


if __name__ == "__main__":
    unittest.main()
