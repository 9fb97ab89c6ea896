#!/usr/bin/env python3
"""Model of the widening of a Tarvel-Z library entry into its in-memory record.

Reads lines "<group> <hex of the entry>" from the file named on the command
line and prints, per entry, one line of name=value pairs.
"""
import sys

# (name, first byte in the 47-byte record, size in bytes)
FIELDS = [
    ("Algorithm", 0, 2), ("u02", 2, 1), ("Adapter", 3, 2), ("BitView", 5, 2),
    ("u07a", 7, 2), ("u07b", 9, 2), ("u11", 11, 1), ("PackIndex", 12, 2),
    ("u14a", 14, 1), ("u14b", 15, 1), ("u14c", 16, 1), ("Package", 17, 2),
    ("Size", 19, 4), ("Width", 23, 1), ("UserFuses", 24, 2), ("u26a", 26, 2),
    ("u26b", 28, 2), ("LineLength", 30, 2), ("u32", 32, 2), ("UserFuseHigh", 34, 2),
    ("UserFuseLow", 36, 2), ("u38a", 38, 1), ("u38b", 39, 1), ("u38c", 40, 1),
]


def width(w):
    if w < 8:
        return 8
    if 8 < w < 16:
        return 16
    if 16 < w < 32:
        return 32
    return w


def widen(group, entry):
    n = entry[1]
    name = entry[2:2 + n][:20]
    record = entry[2 + n + 1:2 + n + 1 + 47]
    assert len(record) == 47
    out = {"Manufacturer": entry[0], "NameLength": len(name), "Group": group,
           "Name": name.split(b"\0")[0].hex() or "-"}
    for field, at, size in FIELDS:
        out[field] = int.from_bytes(record[at:at + size], "big")
    out["Width"] = width(out["Width"])
    out["u41a"] = int.from_bytes(record[41:44], "big") << 8
    out["u41b"] = int.from_bytes(record[44:47], "big") << 8
    return out


def main():
    with open(sys.argv[1]) as lines:
        for line in lines:
            group, hexed = line.split()
            fields = widen(int(group), bytes.fromhex(hexed))
            print(" ".join(f"{k}={v}" for k, v in fields.items()))


if __name__ == "__main__":
    main()
