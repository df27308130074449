#!/usr/bin/env python3
"""Independent reader of a GAR archive, written from the format table:
inflates every record with Python's zlib and compares it with the file it
came from.

    gar_inflate.py ARCHIVE SOURCE_FOLDER

Prints each record's name, one a line, and exits 0.  Exits 1 with
"error=..." when a record is cut short, a name does not start with
"\\Application\\", a stream is finished (it must be left open after a full
flush), the inflated bytes differ from the source file, or a size field is
wrong.
"""
import os
import struct
import sys
import zlib


def fail(message):
    print("error=" + message)
    sys.exit(1)


def main():
    archive, source = sys.argv[1], sys.argv[2]
    data = open(archive, "rb").read()
    pos = 0
    prefix = "\\Application\\"
    while pos < len(data):
        if pos + 2 > len(data):
            fail("name length cut short at %d" % pos)
        (name_length,) = struct.unpack_from("<H", data, pos)
        pos += 2
        if pos + name_length + 8 > len(data):
            fail("record header cut short at %d" % pos)
        name = data[pos:pos + name_length].decode("latin-1")
        pos += name_length
        size, packed = struct.unpack_from("<II", data, pos)
        pos += 8
        if pos + packed > len(data):
            fail("%s: compressed data cut short" % name)
        stream = data[pos:pos + packed]
        pos += packed
        if not name.startswith(prefix):
            fail("%s: not below \\Application\\" % name)
        inflater = zlib.decompressobj()
        try:
            out = inflater.decompress(stream)
        except zlib.error as error:
            fail("%s: %s" % (name, error))
        if inflater.eof:
            fail("%s: the stream is finished" % name)
        if inflater.unconsumed_tail or inflater.unused_data:
            fail("%s: bytes left over" % name)
        if not stream.endswith(b"\x00\x00\xff\xff"):
            fail("%s: the stream does not end with a full flush" % name)
        if len(out) != size:
            fail("%s: %d bytes inflated, header says %d" % (name, len(out), size))
        path = os.path.join(source, *name[len(prefix):].split("\\"))
        if open(path, "rb").read() != out:
            fail("%s: inflated bytes differ from %s" % (name, path))
        print(name)


main()
