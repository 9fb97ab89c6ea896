#!/usr/bin/env python3
"""Model of the boot-map checksum and CRC of NAND boot images.

Usage: boot_map_model.py JOBS
  JOBS  a file of lines "IMAGE START END HEADER":
        IMAGE   the buffer's bytes
        START   first offset (already past a skipped header), END last offset
        HEADER  none, vendor or smd: the header that leads the buffer

Prints for each job in order "answer N" (0 refused, 1 done, 2 no valid boot
map), then for an answer of 1 "checksum X" and "crc X" (hex) and one
"range FIRST LAST" line per range (hex, inclusive), in the order the bytes
are summed.
"""
import struct
import sys


def crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
        table.append(c)
    return table


TABLE = crc_table()


def crc_update(reg, data):
    for b in data:
        reg = (reg >> 8) ^ TABLE[(reg ^ b) & 0xFF]
    return reg


def ranges_of(image, start, end, header):
    """(answer, ranges) as the sums take them."""
    size = len(image)
    end = min(end, size - 1)
    m = None
    for at in range(start, min(size, start + 0x88000)):
        if image[at] > 6:
            m = at
            break
    if m is None or m == start:
        return 0, []
    at = m + 0xA568
    if at + 36 > size:
        return 0, []
    words = struct.unpack_from("<9I", image, at)
    s, a, b, c, p, mark = words[1], words[3], words[5], words[6], words[7], words[8]
    if mark != 1:
        return 2, []
    if p == 0:
        return 0, []
    if header == "none":
        if min(a, b, c) < 1024:
            return 0, []
        a, b, c = a - 1024, b - 1024, c - 1024
    if a + p > b or b + p > c:
        return 0, []
    ranges = [[a + p, b - 1], [b + p, c - 1]]

    def join(first, last):
        if ranges[-1][1] + 1 == first:
            ranges[-1][1] = last
        else:
            ranges.append([first, last])

    count = s // 17
    if start + count > size:
        return 0, []
    pages = 0
    for byte in image[start:start + count]:
        if byte == 5:
            join(c + pages * p, c + (pages + 1) * p - 1)
            pages += 1
        elif byte in (3, 4):
            pages += 1
    if end > c + pages * p - 1:
        join(c + pages * p, end)
    used = [r for r in ranges if r[0] <= r[1]]
    if any(r[1] >= size for r in used):
        return 0, []
    if not used:
        return 2, []
    return 1, ranges


def job(path, start, end, header):
    with open(path, "rb") as f:
        image = f.read()
    answer, ranges = ranges_of(image, start, end, header)
    print("answer", answer)
    if answer != 1:
        return
    erased = {"none": 0, "vendor": 1024, "smd": 160}[header]
    total, reg = 0, 0
    for first, last in ranges:
        data = image[first:last + 1]
        total += sum(data)
        reg = crc_update(reg, data)
    total += erased * 0xFF
    reg = crc_update(reg, b"\xff" * erased)
    print("checksum %X" % (total & 0xFFFFFFFF))
    print("crc %X" % (reg ^ 0xFFFFFFFF))
    for first, last in ranges:
        print("range %X %X" % (first, last))


def main():
    with open(sys.argv[1]) as jobs:
        for line in jobs:
            if line.strip():
                path, start, end, header = line.split()
                job(path, int(start, 0), int(end, 0), header)


if __name__ == "__main__":
    main()
