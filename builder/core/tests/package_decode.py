#!/usr/bin/env python3
"""Independent decoder of the builder's package file (.apf) and package
descriptor (.apd), written only from the format tables, so that the C++
writers are checked by a second reading.

    package_decode.py apf|apd FILE

Prints one "key=value" line per field (texts with backslash, CR and LF
escaped) and exits 0; on any structural fault (a text without its NUL within
its field, a short integer, component bytes past the end, bytes after the
last entry, a version above 3) prints "error=..." and exits 1.
"""
import struct
import sys
import zlib


class Fault(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, count, what):
        if self.pos + count > len(self.data):
            raise Fault("%s: needs %d bytes at %d, file has %d" % (what, count, self.pos, len(self.data)))
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def u8(self, what):
        return struct.unpack(">B", self.take(1, what))[0]

    def u16(self, what):
        return struct.unpack(">H", self.take(2, what))[0]

    def u32(self, what):
        return struct.unpack(">I", self.take(4, what))[0]

    def text(self, what, limit):
        """A NUL-ended text of at most `limit` characters."""
        end = self.data.find(b"\0", self.pos)
        if end < 0:
            raise Fault("%s: no NUL before the end of the file" % what)
        if end - self.pos > limit:
            raise Fault("%s: %d characters, more than %d" % (what, end - self.pos, limit))
        value = self.data[self.pos:end].decode("latin-1")
        self.pos = end + 1
        return value


def esc(text):
    return text.replace("\\", "\\\\").replace("\r", "\\r").replace("\n", "\\n")


def decode_apf(data):
    r = Reader(data)
    out = []
    version = r.u16("version")
    if version > 3:
        raise Fault("version %d above 3" % version)
    out.append(("version", version))
    for name, limit in (("headerName", 100), ("headerVersion", 100)):
        out.append((name, esc(r.text(name, limit))))
    out.append(("totalSize", r.u32("totalSize")))
    out.append(("extraSize", r.u32("extraSize")))
    out.append(("packageBytes", "%d,%d,%d" % (r.u8("configByte"), r.u8("installMode"), r.u8("packageType"))))
    for name, limit in (("reservedText1", 255), ("installCommand", 255), ("uninstallCommand", 255),
                        ("reservedText2", 49), ("altStorageFolder", 255), ("deviceList", 1999),
                        ("osList", 499), ("packageKind", 1), ("reservedText3", 199),
                        ("reservedText4", 255), ("optionText1", 1), ("optionText2", 1),
                        ("optionText3", 1)):
        out.append((name, esc(r.text(name, limit))))
    count = r.u16("count")
    if count > 200:
        raise Fault("%d entries, more than 200" % count)
    out.append(("count", count))
    for i in range(count):
        p = "c%d." % i
        out.append((p + "devicePath", esc(r.text(p + "devicePath", 255))))
        out.append((p + "bytes", ",".join(str(r.u8(p + "byte")) for _ in range(6))))
        out.append((p + "componentText", esc(r.text(p + "componentText", 19))))
        date = r.text(p + "dateText", 19)
        if date and (len(date) != 14 or not date.isdigit()):
            raise Fault("%sdateText %r is not MMDDYYYYhhmmss" % (p, date))
        out.append((p + "dateText", date))
        size_text = r.text(p + "sizeText", 19)
        out.append((p + "sizeText", size_text))
        out.append((p + "optionChars", "|".join(esc(r.text(p + "optionChar", 1)) for _ in range(7))))
        size = r.u32(p + "fileSize")
        if size_text != ("" if size == 0 else str(size)):
            raise Fault("%ssizeText %r does not match fileSize %d" % (p, size_text, size))
        out.append((p + "fileSize", size))
        out.append((p + "dataOffset", r.pos))
        out.append((p + "crc32", "%08x" % zlib.crc32(r.take(size, p + "bytes"))))
    if r.pos != len(data):
        raise Fault("%d bytes after the last entry" % (len(data) - r.pos))
    return out


# What the terminal's descriptor reader holds: longer texts do not fit it,
# and it widens text bytes and single bytes with their sign, so those must
# stay below 0x80 (the 16- and 32-bit integers are read as such).
DEVICE_LIMITS = {"headerVersion": 31, "installCommand": 100, "uninstallCommand": 100,
                 "altStorageFolder": 100, "serverPath": 199, "devicePath": 199}


def decode_apd(data):
    r = Reader(data)
    out = []
    readable = True
    version = r.u16("version")
    if version != 3:
        raise Fault("version %d, not 3" % version)
    out.append(("version", version))
    value = r.text("headerVersion", 100)
    readable = readable and len(value) <= DEVICE_LIMITS["headerVersion"]
    readable = readable and all(ord(ch) < 0x80 for ch in value)
    out.append(("headerVersion", esc(value)))
    out.append(("totalSize", r.u32("totalSize")))
    package_bytes = [r.u8("packageByte") for _ in range(5)]
    readable = readable and all(b < 0x80 for b in package_bytes)
    out.append(("packageBytes", ",".join(str(b) for b in package_bytes)))
    for name, limit in (("installCommand", 255), ("uninstallCommand", 255), ("reserved7", 49),
                        ("altStorageFolder", 255), ("reserved9", 0), ("reserved10", 0),
                        ("packageKind", 1), ("reserved12", 0), ("reservedText4", 255),
                        ("optionText1", 1), ("optionText2", 1), ("optionText3", 1)):
        value = r.text(name, limit)
        readable = readable and all(ord(ch) < 0x80 for ch in value)
        if name in DEVICE_LIMITS:
            readable = readable and len(value) <= DEVICE_LIMITS[name]
        out.append((name, esc(value)))
    count = r.u16("count")
    out.append(("count", count))
    for i in range(count):
        p = "e%d." % i
        for name, limit in (("serverPath", 256), ("devicePath", 255)):
            value = r.text(p + name, limit)
            readable = readable and len(value) <= DEVICE_LIMITS[name]
            readable = readable and all(ord(ch) < 0x80 for ch in value)
            out.append((p + name, esc(value)))
        kind = r.u8(p + "type")
        if kind in (3, 4):
            raise Fault("%stype %d must not appear in a descriptor" % (p, kind))
        out.append((p + "type", kind))
        entry_bytes = [r.u8(p + "byte") for _ in range(5)]
        readable = readable and kind < 0x80 and all(b < 0x80 for b in entry_bytes)
        out.append((p + "bytes", ",".join(str(b) for b in entry_bytes)))
        texts = [r.text(p + "text", 19) for _ in range(10)]
        readable = readable and all(ord(ch) < 0x80 for t in texts for ch in t)
        out.append((p + "texts", "|".join(esc(t) for t in texts)))
    if r.pos != len(data):
        raise Fault("%d bytes after the last entry" % (len(data) - r.pos))
    out.append(("deviceReadable", 1 if readable else 0))
    return out


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("apf", "apd"):
        print("usage: package_decode.py apf|apd FILE", file=sys.stderr)
        return 2
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    try:
        fields = decode_apf(data) if sys.argv[1] == "apf" else decode_apd(data)
    except Fault as fault:
        print("error=%s" % fault)
        return 1
    for key, value in fields:
        print("%s=%s" % (key, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
