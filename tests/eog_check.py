"""eog_check.py SCREENSHOT.xwd PICTURE: succeeds when the screenshot shows
the picture: most of the picture's palette colours cover visible areas of
the screen (a viewer scales the picture, so pixels are not compared)."""
import struct
import sys

import numpy

import zarvel


def read_xwd(path):
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel not in (24, 32):
        raise SystemExit(f"eog_check: {bits_per_pixel}-bit screenshots are not handled")
    size = bits_per_pixel // 8
    start = header_size + 12 * ncolors
    rows = numpy.frombuffer(data, numpy.uint8, bytes_per_line * height, start).reshape(height, bytes_per_line)
    pixels = rows[:, : width * size].reshape(height, width, size)
    if byte_order == 0:  # least significant byte first: B, G, R
        return pixels[:, :, [2, 1, 0]]
    return pixels[:, :, [size - 3, size - 2, size - 1]]


def main(screenshot, picture):
    screen = read_xwd(screenshot).reshape(-1, 3).astype(numpy.int32)
    keys = screen[:, 0] << 16 | screen[:, 1] << 8 | screen[:, 2]
    counts = dict(zip(*numpy.unique(keys, return_counts=True)))
    palette = set(zarvel.open(picture).palette)
    shown = sum(1 for r, g, b in palette if counts.get(r << 16 | g << 8 | b, 0) >= 200)
    return 0 if shown >= max(4, len(palette) * 2 // 3) else 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
