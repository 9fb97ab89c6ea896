#!/usr/bin/env python3
"""The 1,024-byte NAND image header a configuration text gives.

Usage: nand_header_model.py CONFIG...
Prints one line per file: the header as hexadecimal, or "too-many" (more
than 62 partition lines) or "number N" (line N holds a number above 32 bits).
"""
import re
import struct
import sys

HEX = rb"0x[0-9a-fA-F]+"
GEOMETRY = [
    (re.compile(rb"nand:" + name + rb":((\d+)|(" + HEX + rb"))\n"), at)
    for name, at in [(b"page_size", 8), (b"oob_size", 12), (b"pages_per_block", 16),
                     (b"ecc_pos", 20), (b"capacity", 24)]
]
PARTITION = re.compile(rb"partition:[^:]+:(" + HEX + rb"):(" + HEX + rb"):(\d+):(" + HEX + rb")\n")


def lines(data):
    """What a 1,024-byte line reader of a text file gives."""
    data = data.replace(b"\r\n", b"\n")
    i = 0
    while i < len(data):
        j = data.find(b"\n", i)
        end = min(len(data) if j < 0 else j + 1, i + 1023)
        piece = data[i:end]
        i = end
        yield piece.split(b"\0", 1)[0]


def number(text):
    value = int(text[2:], 16) if text.startswith(b"0x") else int(text)
    return value if value <= 0xFFFFFFFF else None


def header(data):
    head = bytearray(32) + bytearray(b"\xff" * (1024 - 32))
    count = 0
    for n, line in enumerate(lines(data), 1):
        found = None
        for pattern, at in GEOMETRY:
            m = pattern.search(line)
            if m:
                found = [(m.group(1), at)]
                break
        if found is None:
            m = PARTITION.search(line)
            if not m:
                continue
            if count == 62:
                return "too-many"
            found = [(m.group(k + 1), 32 + 16 * count + 4 * k) for k in range(4)]
            count += 1
        for text, at in found:
            value = number(text)
            if value is None:
                return "number %d" % n
            struct.pack_into("<I", head, at, value)
    struct.pack_into("<I", head, 28, count)
    head[0:9] = b"CAVHEAD0\0"
    return head.hex()


if __name__ == "__main__":
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            print(header(f.read()))
