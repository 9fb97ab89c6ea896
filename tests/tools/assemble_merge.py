#!/usr/bin/env python3
"""Builds the buffer image that a PIT, MD5 and TAR merge makes, from the
package files alone, for the tests to compare with the merged buffer.

Written from the image layouts, not from the control's code: the TAR walk,
the eMMC layout of the types 273, 279 and 290 (extent-entry table at 0, the
image identity at 480, PIT at 0x200, MD5 window at 0x2200, TAR entries from
0x402200) and the UFS layout of type 400 (header block at 0x3E800, PIT at
0x4E800, MD5 package entry at 0x50800, partition images on 4,096-byte
boundaries). Sparse entries are expanded with simg2img; their runs and extent
records come from the chunk list.

The sums are the byte sum and the CRC-32 (register from 0, complemented at
the end) over the whole image, for a device whose checksum range starts at 0.
The UFS header is taken from the packages' "UFS_Header.bin" as it is: the
tests give it the values the device refresh writes.

TAR headers of expanded sparse entries carry the new size field and keep
their old checksum field.

Type 400 places the first partition image on the first 4,096-byte boundary
behind the MD5 data (inside the padding of the MD5 partition when its data
ends short of the 4,096-byte units), and the image is as long as the sizing
pass says, or as long as what is written into it where that is longer.

Prints "size <bytes> placed <bytes> checksum <XXXX> crc <XXXX>" on success:
the image's length, the end of its end block, and the sums of the image.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

BLOCK = 512
SPARSE_MAGIC = 0xED26FF3A
RAW, FILL, DONT_CARE = 0xCAC1, 0xCAC2, 0xCAC3

EMMC_MD5_AT = 0x2200
EMMC_MD5_WINDOW = 4194304
EMMC_MD5_BYTES = 4168704
MD5_TABLE = 8192
EMMC_FIRST = 0x402200
IDENTITY_AT = 480

UFS_HEADER_AT = 0x3E800
UFS_HEAD_BYTES = 424
UFS_TABLE_AT = 0x3E9A8
UFS_TABLE_BYTES = 65104
UFS_PIT_AT = 0x4E800
UFS_MD5_HEADER_AT = 0x50800
UFS_MD5_AT = 0x50A00
UFS_FIRST_TOTAL = 329296
UFS_PIT_READ = 7816
UFS_HEADER_NAME = "UFS_Header.bin"
META = "meta-data/"


class Fail(Exception):
    pass


def up(value, unit):
    return (value + unit - 1) // unit * unit


def read_at(path, offset, length):
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(length)


# ---------------------------------------------------------------- TAR walk

class Entry:
    def __init__(self, header, offset):
        self.header = bytearray(header)
        self.offset = offset
        self.data = offset + BLOCK
        raw_name = header[:100]
        self.name = raw_name.split(b"\0", 1)[0].decode("latin-1")
        self.size = octal(header[124:136])
        self.type = header[156:157]
        self.ustar = header[257:262] == b"ustar"


def octal(field):
    text = field.lstrip(b" ")
    value = 0
    for c in text:
        if c < 0x30 or c > 0x37:
            break
        value = value * 8 + (c - 0x30)
    return value


def walk(path):
    """Entries of a package, up to an all-zero header or the file's end."""
    offset = 0
    size = os.path.getsize(path)
    while offset + BLOCK <= size:
        header = read_at(path, offset, BLOCK)
        if header == bytes(BLOCK):
            return
        entry = Entry(header, offset)
        if entry.type not in (b"0", b"\0"):
            raise Fail("%s: entry %s is not a regular file" % (path, entry.name))
        yield entry
        offset = up(entry.data + entry.size, BLOCK)


def set_size(header, size):
    # The checksum field keeps its old value.
    header[124:136] = b"%011o\0" % size


# ------------------------------------------------------------ sparse files

class Sparse:
    """The chunk list of an Android sparse image read with fixed header
    sizes (the merge's form) or the sizes its header names."""

    def __init__(self, path, offset, form):
        head = read_at(path, offset, 28)
        self.ok = False
        if len(head) < 28:
            return
        magic, major, _minor, file_hdr, chunk_hdr, blk, _blocks, chunks, _sum = struct.unpack("<IHHHHIIII", head)
        if magic != SPARSE_MAGIC:
            return
        if form is None:
            if (file_hdr, chunk_hdr) == (28, 12):
                form = (28, 12)
            elif (file_hdr, chunk_hdr) == (32, 16):
                form = (32, 16)
            else:
                return
        self.major, self.block = major, blk
        self.form = form
        self.chunks = []  # (type, bytes)
        self.data = 0
        at = offset + form[0]
        for _ in range(chunks):
            ch = read_at(path, at, form[1])
            if len(ch) < form[1]:
                return
            ctype, _res, count, _total = struct.unpack("<HHII", ch[:12])
            nbytes = count * blk
            at += form[1]
            if ctype == RAW:
                at += nbytes
                self.data += nbytes
            elif ctype == FILL:
                at += 4
                self.data += nbytes
            elif ctype != DONT_CARE:
                return
            self.chunks.append((ctype, nbytes))
        self.ok = True

    def records(self):
        """Extent records (start sector, data bytes); a trailing don't-care
        chunk leaves no record."""
        recs = [[0, 0]]
        for ctype, nbytes in self.chunks:
            if ctype == DONT_CARE:
                start, length = recs[-1]
                recs.append([start + (length + nbytes) // 512, 0])
            else:
                recs[-1][1] += nbytes
        if self.chunks and self.chunks[-1][0] == DONT_CARE:
            recs.pop()
        return recs

    def map_bytes(self):
        n = len(self.records())
        pad = 512 - ((self.data + 8 * n + 4) % 512)
        return 8 * n + 4 + pad

    def extent_map(self):
        recs = self.records()
        out = struct.pack("<I", len(recs)) + b"".join(struct.pack("<II", s, b) for s, b in recs)
        return out + bytes(self.map_bytes() - len(out))


def is_sparse(path, entry, form):
    s = Sparse(path, entry.data, form)
    return s if s.ok and s.data > 0 else None


def short_form(src, offset, sparse, dst):
    """Writes a 32/16 image again with 28-byte and 12-byte headers, which
    simg2img reads."""
    src.seek(offset)
    head = bytearray(src.read(32)[:28])
    struct.pack_into("<HH", head, 8, 28, 12)
    dst.write(head)
    for ctype, nbytes in sparse.chunks:
        ch = bytearray(src.read(16)[:12])
        body = src.read(nbytes if ctype == RAW else 4 if ctype == FILL else 0)
        struct.pack_into("<I", ch, 8, 12 + len(body))
        dst.write(ch + body)


def expanded_runs(path, entry, sparse, scratch):
    """The data of the raw and fill chunks back to back, taken from the
    partition simg2img writes."""
    if sparse.major != 1 or sparse.block != 4096:
        raise Fail("%s: %s is not expandable" % (path, entry.name))
    image = os.path.join(scratch, "entry.simg")
    with open(path, "rb") as src, open(image, "wb") as dst:
        if sparse.form == (28, 12):
            src.seek(entry.data)
            left = entry.size
            while left:
                piece = src.read(min(left, 1 << 20))
                if not piece:
                    raise Fail("%s: %s is cut" % (path, entry.name))
                dst.write(piece)
                left -= len(piece)
        else:
            short_form(src, entry.data, sparse, dst)
    partition = os.path.join(scratch, "entry.raw")
    subprocess.run(["simg2img", image, partition], check=True, stdout=subprocess.DEVNULL)
    out = bytearray()
    pos = 0
    with open(partition, "rb") as f:
        for ctype, nbytes in sparse.chunks:
            if ctype != DONT_CARE:
                f.seek(pos)
                run = f.read(nbytes)
                out += run + bytes(nbytes - len(run))
            pos += nbytes
    os.remove(image)
    os.remove(partition)
    if len(out) != sparse.data:
        raise Fail("expanded length differs")
    return bytes(out)


# ----------------------------------------------------------- eMMC layouts

def sums(image):
    # The CRC register starts at 0 (zlib's value 0xFFFFFFFF) and is complemented at the end.
    return sum(image) & 0xFFFF, zlib.crc32(image, 0xFFFFFFFF) & 0xFFFF


def emmc(args, scratch):
    merge = args.type
    form = {273: (28, 12), 279: (32, 16), 290: None}[merge]
    skip_meta = merge in (273, 290)

    total = EMMC_FIRST
    for tar in args.tar:
        for e in walk(tar):
            if merge == 290 and e.name.startswith(META):
                continue
            total += BLOCK
            s = is_sparse(tar, e, form)
            total += s.data + s.map_bytes() if s else e.size
            total = up(total, BLOCK)
    image = bytearray(total + BLOCK)

    pit = read_at(args.pit, 0, MD5_TABLE)
    image[0x200:0x200 + len(pit)] = pit

    c = BLOCK if args.md5[-3:] in ("tar", "TAR") else 0
    if args.md5_table:
        table = read_at(args.md5_table, 0, MD5_TABLE)
        rest = read_at(args.md5, c + MD5_TABLE, EMMC_MD5_BYTES - MD5_TABLE)
        md5 = table + rest
    else:
        md5 = read_at(args.md5, c, EMMC_MD5_BYTES)
    image[EMMC_MD5_AT:EMMC_MD5_AT + len(md5)] = md5

    p = EMMC_FIRST
    ext = bytearray(256)
    k = 0
    for tar in args.tar:
        for e in walk(tar):
            s = is_sparse(tar, e, form)
            if s:
                data = expanded_runs(tar, e, s, scratch)
                header = bytearray(e.header)
                set_size(header, len(data))
                image[p:p + BLOCK] = header
                p += BLOCK
                image[p:p + len(data)] = data
                q = up(p + len(data), BLOCK)
                emap = s.extent_map()
                image[q:q + len(emap)] = emap
                if k >= 16:
                    raise Fail("more than 16 sparse entries")
                tag = b"EXTPART" + bytes([ord("1") + k])
                ext[16 * k:16 * k + 16] = tag + struct.pack("<II", len(data), len(emap))
                p = q + len(emap)
                k += 1
                continue
            if skip_meta and e.name.startswith(META):
                continue
            image[p:p + BLOCK] = e.header
            body = read_at(tar, e.data, e.size)
            image[p + BLOCK:p + BLOCK + len(body)] = body
            p = up(p + BLOCK + e.size, BLOCK)
    if p + BLOCK != len(image) and merge != 273:
        raise Fail("placed %d bytes, sized %d" % (p + BLOCK, len(image)))
    image[0:256] = ext

    checksum, crc = sums(image)
    name = args.device.encode("latin-1")[:20]
    identity = name + bytes(20 - len(name)) + b"%04X\0" % checksum + b"%04X\0" % crc
    image[IDENTITY_AT:IDENTITY_AT + 30] = identity
    return image, p + BLOCK, checksum, crc


# ------------------------------------------------------------- UFS layout

def pit_entries(path):
    head = read_at(path, 0, UFS_PIT_READ)
    count = struct.unpack_from("<I", head, 4)[0]
    out = []
    for i in range(min(count, 59)):
        at = 28 + 132 * i
        if at + 132 > len(head):
            break
        start, length = struct.unpack_from("<II", head, at + 20)
        lun = struct.unpack_from("<b", head, at + 28)[0]

        def text(off):
            return head[at + off:at + off + 32].split(b"\0", 1)[0].decode("latin-1")

        out.append({"S": start, "L": length, "I2": lun, "N": text(36), "M": text(68), "O": text(100)})
    return out


def ufs(args, scratch):
    pit = pit_entries(args.pit)
    header = bytearray(UFS_HEAD_BYTES)
    total = UFS_FIRST_TOTAL
    for path in [args.md5] + args.tar:
        for e in walk(path):
            total += BLOCK
            if e.name == UFS_HEADER_NAME:
                header = bytearray(read_at(path, e.data, UFS_HEAD_BYTES))
                total += UFS_HEAD_BYTES
                continue
            s = is_sparse(path, e, None)
            total += s.data + s.map_bytes() if s else e.size
            total = up(total, 4096)
    blank = header[276]
    sized = total + BLOCK
    image = bytearray([blank]) * (sized + (1 << 20))

    pit_bytes = read_at(args.pit, 0, MD5_TABLE)
    image[UFS_PIT_AT:UFS_PIT_AT + len(pit_bytes)] = pit_bytes

    parts = []
    for x in pit:
        if x["N"] == "PIT":
            parts.append((UFS_PIT_AT // 512, x["I2"], x["S"] * 8, 16))

    if args.md5[-3:] not in ("tar", "TAR"):
        raise Fail("the MD5 package is not a TAR package")
    first = next(walk(args.md5))
    length = first.size
    image[UFS_MD5_HEADER_AT:UFS_MD5_HEADER_AT + BLOCK] = first.header
    if args.md5_table:
        block = read_at(args.md5_table, 0, MD5_TABLE) + read_at(args.md5, 8704, length - MD5_TABLE)
    else:
        block = read_at(args.md5, BLOCK, length)
    image[UFS_MD5_AT:UFS_MD5_AT + len(block)] = block
    for x in pit:
        if x["M"] == first.name:
            parts.append((UFS_MD5_AT // 512, x["I2"], x["S"] * 8, up(length, 4096) // 512))
    # The MD5 padding reaches the 4,096-byte units of its length; the first
    # image starts on the next 4,096-byte boundary behind the data.
    high = UFS_MD5_AT + up(length, 4096)
    p = up(UFS_MD5_AT + length, 4096)

    for path in args.tar:
        for e in walk(path):
            s = is_sparse(path, e, None)
            if s:
                data = expanded_runs(path, e, s, scratch)
                emap = s.extent_map()
                image[p:p + len(data)] = data
                image[p + len(data):p + len(data) + len(emap)] = emap
                high = max(high, p + len(data) + len(emap))
                for x in pit:
                    if x["M"] != e.name:
                        continue
                    for start, nbytes in s.records():
                        parts.append((p // 512, x["I2"], x["S"] * 8 + start, up(nbytes, 4096) // 512))
                        p += nbytes
                if p % BLOCK:
                    image[p:up(p, BLOCK)] = bytes(up(p, BLOCK) - p)
                    p = up(p, BLOCK)
                continue
            if e.name == UFS_HEADER_NAME or e.name.startswith(META):
                continue
            body = read_at(path, e.data, e.size)
            image[p:p + len(body)] = body
            for x in pit:
                if x["M"] == e.name:
                    parts.append((p // 512, x["I2"], x["S"] * 8, up(e.size, 4096) // 512))
            p += up(e.size, 4096)
            high = max(high, p)
    image[p:p + BLOCK] = bytes(BLOCK)
    placed = p + BLOCK
    if max(placed, high) > len(image):
        raise Fail("placement ran far past the sized image")
    # The sized length, or what was written where that is longer.
    del image[max(sized, placed, high):]

    struct.pack_into("<H", header, 16, 0xFFF8)
    struct.pack_into("<H", header, 278, len(parts))
    image[UFS_HEADER_AT:UFS_HEADER_AT + UFS_HEAD_BYTES] = header
    table = bytearray(UFS_TABLE_BYTES)
    for i, part in enumerate(parts):
        struct.pack_into("<iiii", table, 16 * i, *part)
    image[UFS_TABLE_AT:UFS_TABLE_AT + UFS_TABLE_BYTES] = table
    checksum, crc = sums(image)
    return image, placed, checksum, crc


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--type", type=int, required=True, choices=(273, 279, 290, 400))
    ap.add_argument("--pit", required=True)
    ap.add_argument("--md5", required=True, help="the MD5 package")
    ap.add_argument("--md5-table", help="the edited 8,192-byte MD5 table, when the dialog holds one")
    ap.add_argument("--tar", action="append", default=[], help="a TAR package, in row order")
    ap.add_argument("--device", default="", help="device name for the image identity")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    if not shutil.which("simg2img"):
        print("simg2img is missing", file=sys.stderr)
        return 2
    scratch = tempfile.mkdtemp(prefix="assemble-merge-", dir=os.path.dirname(os.path.abspath(args.out)))
    try:
        image, placed, checksum, crc = (ufs if args.type == 400 else emmc)(args, scratch)
    except (Fail, OSError, subprocess.CalledProcessError, StopIteration) as err:
        print("assemble_merge: %s" % err, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    tmp = args.out + ".part"
    with open(tmp, "wb") as f:
        f.write(image)
    os.replace(tmp, args.out)
    print("size %d placed %d checksum %04X crc %04X" % (len(image), placed, checksum, crc))
    return 0


if __name__ == "__main__":
    sys.exit(main())
