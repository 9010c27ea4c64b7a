"""Decodes pictures with Qt's QImageReader, which picks its plug-in from the file's name and
content (kimageformats' for raster files), all in one process: for each FILE given, FILE.qt.ppm
(the pixels as binary PPM) or FILE.qt.err (why Qt refused it).

Run with QT_QPA_PLATFORM=offscreen where there is no display.
Usage: decode_with_qt.py FILE...
"""
import sys

from PyQt5.QtGui import QImage, QImageReader


def decode(path):
    reader = QImageReader(path)
    image = reader.read()
    if image.isNull():
        raise RuntimeError(reader.errorString() or "no picture")
    rgb = image.convertToFormat(QImage.Format_RGB888)
    width, height = rgb.width(), rgb.height()
    bits = rgb.constBits()
    bits.setsize(rgb.sizeInBytes())
    data = bytes(bits)
    stride = rgb.bytesPerLine()
    rows = b"".join(data[y * stride:y * stride + 3 * width] for y in range(height))
    return b"P6\n%d %d\n255\n" % (width, height) + rows


def main(paths):
    for path in paths:
        try:
            pixels = decode(path)
        except Exception as error:  # whatever Qt answers is its refusal
            with open(path + ".qt.err", "w") as out:
                out.write("%s\n" % (str(error).splitlines() or [type(error).__name__])[0])
            continue
        with open(path + ".qt.ppm", "wb") as out:
            out.write(pixels)


if __name__ == "__main__":
    main(sys.argv[1:])
