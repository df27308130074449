#!/usr/bin/python3
"""Says what rows of a terminal's screen picture (screen.png) hold: the
colour most of their pixels have, and how many pixels have another.

    screen-rows.py PICTURE FIRST-LAST ...

prints one line a range of rows, e.g. "rows 0-30: mostly #FFFFFF, 412 other".
"""
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("%s is not a PNG picture" % path)
    at, packed, width, height = 8, b"", 0, 0
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 2, 0):
                sys.exit("%s is not an 8-bit RGB picture without interlace" % path)
        elif kind == b"IDAT":
            packed += body
        elif kind == b"IEND":
            break
        at += 12 + length
    raw = zlib.decompress(packed)
    stride = width * 3
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - 3] if x >= 3 else 0
            up, corner = previous[x], previous[x - 3] if x >= 3 else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, rows


def main(arguments):
    if len(arguments) < 2:
        sys.exit(__doc__.strip())
    width, height, rows = read_png(arguments[0])
    for span in arguments[1:]:
        first, _, last = span.partition("-")
        first, last = int(first), int(last or first)
        if not 0 <= first <= last < height:
            sys.exit("rows %s: the picture has rows 0-%d" % (span, height - 1))
        counts = {}
        for y in range(first, last + 1):
            for x in range(width):
                pixel = rows[y][3 * x:3 * x + 3]
                counts[pixel] = counts.get(pixel, 0) + 1
        most = max(counts, key=counts.get)
        print("rows %d-%d: mostly #%s, %d other" % (first, last, most.hex().upper(),
                                                   sum(counts.values()) - counts[most]))


if __name__ == "__main__":
    main(sys.argv[1:])
