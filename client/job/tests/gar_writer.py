"""Writes a GAR archive of a folder the way the package builder does.

Usage: gar_writer.py SOURCE_FOLDER ARCHIVE

Each file becomes one record: little-endian name length, the name
"\\Application\\<relative path with backslashes>", the sizes, and a zlib
stream at level 6 ended by a full flush and never finished.  Folders whose
names begin with "." are skipped; entries are taken in name order.
"""
import os
import struct
import sys
import zlib


def add_folder(archive, folder, relative):
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isdir(path):
            if not name.startswith("."):
                add_folder(archive, path, relative + name + "\\")
            continue
        with open(path, "rb") as source:
            data = source.read()
        compressor = zlib.compressobj(6)
        packed = compressor.compress(data) + compressor.flush(zlib.Z_FULL_FLUSH)
        record_name = ("\\Application\\" + relative + name).encode("cp1252")
        archive.write(struct.pack("<H", len(record_name)))
        archive.write(record_name)
        archive.write(struct.pack("<II", len(data), len(packed)))
        archive.write(packed)


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(target, "wb") as archive:
        add_folder(archive, source, "")


if __name__ == "__main__":
    main()
