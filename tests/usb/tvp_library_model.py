#!/usr/bin/env python3
"""Model of loading a Tarvel-P library file: 140-byte little-endian records
and the 17-byte trailer behind them.

Reads the file named on the command line and prints one line of name=value
pairs per record (texts and byte runs in hex, "-" when empty), then a line
"trailer=<hex>". A file that is refused prints "refused" alone.
"""
import struct
import sys

RECORD = struct.Struct("<20s20s8s20sIHBBHHII52s")
NAMES = ["Manufacturer", "Name", "Package", "Adapter", "Size", "Width", "FileFamily",
         "CrcKind", "HeaderSize", "DeviceNumber", "PackIndex", "u84", "u88"]
TEXTS = {"Manufacturer", "Name", "Package", "Adapter"}


def width(w):
    if w == 1:
        return 1
    if w <= 8:
        return 8
    if w <= 16:
        return 16
    if w <= 32:
        return 32
    return None


def hexed(b):
    return b.hex() if b else "-"


def main(path):
    data = open(path, "rb").read()
    count = len(data) // RECORD.size
    if count == 0:
        print("refused")
        return
    lines = []
    for i in range(count):
        values = dict(zip(NAMES, RECORD.unpack_from(data, i * RECORD.size)))
        values["Width"] = width(values["Width"])
        if values["Width"] is None:
            print("refused")
            return
        for name in TEXTS:
            values[name] = values[name].split(b"\0", 1)[0]
        lines.append(" ".join(
            f"{n}={hexed(values[n]) if n in TEXTS or n == 'u88' else values[n]}" for n in NAMES))
    rest = data[count * RECORD.size:]
    trailer = rest[:16].split(b"\0", 1)[0] if len(rest) >= 17 else b""
    print("\n".join(lines))
    print(f"trailer={hexed(trailer)}")


if __name__ == "__main__":
    main(sys.argv[1])
