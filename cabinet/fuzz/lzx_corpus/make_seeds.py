#!/usr/bin/env python3
"""Makes the LZX fuzzer's seeds from the LZX folders of shared test cabinets:
one byte for the window, then per frame its compressed length, its output
size - 1 and its bytes (the fuzzer's input format).

    cabinet/fuzz/lzx_corpus/make_seeds.py ../shared/fixtures/cab
"""
import os
import struct
import sys

FIXTURES = {"large-files-cab.cab": 6, "mixed.cab": None, "normal_2files_2folders.cab": None}


def seeds(path, max_frames):
    data = open(path, "rb").read()
    folders, flags = struct.unpack_from("<H", data, 26)[0], struct.unpack_from("<H", data, 30)[0]
    at = 36 + (4 + struct.unpack_from("<H", data, 36)[0] if flags & 4 else 0)
    for _ in range(folders):
        first, count, kind = struct.unpack_from("<IHH", data, at)
        at += 8
        if kind & 0xF != 3:
            continue
        out = bytearray([((kind >> 8) & 0x1F) - 15])
        block = first
        for _ in range(min(count, max_frames or count)):
            _, packed, unpacked = struct.unpack_from("<IHH", data, block)
            out += struct.pack("<HH", packed, unpacked - 1) + data[block + 8:block + 8 + packed]
            block += 8 + packed
        yield out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, frames in FIXTURES.items():
        for index, seed in enumerate(seeds(os.path.join(sys.argv[1], name), frames)):
            with open(os.path.join(here, "%s-%d.lzx" % (name[:-4], index)), "wb") as out:
                out.write(seed)


main()
