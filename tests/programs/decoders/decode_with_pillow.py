"""Decodes raster files with Pillow, all in one process: for each FILE given, FILE.pillow.ppm
(the pixels as binary PPM) or FILE.pillow.err (why Pillow refused it).

Pillow's reader is the one whose signature test accepts the file's first four bytes, passed to
Image.open by its key: Pillow would otherwise take some files of this format for another.
Usage: decode_with_pillow.py FILE...
"""
import sys

from PIL import Image


def reader_for(magic):
    """The key of the first reader in Pillow's table that accepts these first bytes."""
    Image.init()
    for key, (_, accept) in Image.OPEN.items():
        try:
            if accept is not None and accept(magic):
                return key
        except Exception:  # a signature test that cannot take four bytes
            continue
    return None


def decode(path, key):
    if key is None:
        raise RuntimeError("no reader of Pillow accepts the file's first bytes")
    with Image.open(path, formats=[key]) as image:
        image.load()
        rgb = image.convert("RGB")
        return b"P6\n%d %d\n255\n" % rgb.size + rgb.tobytes()


def main(paths):
    keys = {}
    for path in paths:
        with open(path, "rb") as file:
            magic = file.read(4)
        if magic not in keys:
            keys[magic] = reader_for(magic)
        try:
            pixels = decode(path, keys[magic])
        except Exception as error:  # whatever Pillow raises is its refusal
            with open(path + ".pillow.err", "w") as out:
                out.write("%s\n" % (str(error).splitlines() or [type(error).__name__])[0])
            continue
        with open(path + ".pillow.ppm", "wb") as out:
            out.write(pixels)


if __name__ == "__main__":
    main(sys.argv[1:])
