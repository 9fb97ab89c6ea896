#!/usr/bin/env python3
"""Writes a few small inputs for every fuzz target, valid ones and a few cut
or damaged ones, into BUILD-DIR/corpus/fuzz_<target>/ (default build-fuzz):

    fuzz/make_seeds.py [build-dir]
"""
import hashlib
import io
import os
import struct
import sys
import tarfile
import zipfile

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                          "build-fuzz")


def put(target, data):
    folder = os.path.join(out, "corpus", "fuzz_" + target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "seed-" + hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
        f.write(data)


def counted(name):
    return bytes([len(name)]) + name


# ---- Tarvel-Z library image: the section table and sections from 0x100 ----
def tvz_record(adapter=0, package=0, pack=0, size=0x100, width=8, algorithm=1):
    r = bytearray(47)
    r[0:2] = struct.pack(">H", algorithm)
    r[3:5] = struct.pack(">H", adapter)
    r[12:14] = struct.pack(">H", pack)
    r[17:19] = struct.pack(">H", package)
    r[19:23] = struct.pack(">I", size)
    r[23] = width
    return bytes(r)


def tvz_entry(maker, name, record):
    return bytes([maker, len(name)]) + name + b"\xEE" + record


def tvz_package(n1, pins, kind=1):
    return b"\x0A\x0B" + counted(n1) + counted(b"TWO") + bytes([kind]) + struct.pack(">H", pins) + b"\x0E" + \
        counted(b"THREE") + counted(b"FOUR")


def tvz_image(sections):
    table = [0x12, 0x1A, 0x22, 0x4A, 0x52, 0x5A, 0x62]
    image = bytearray(0x100)
    at = 0x100
    body = b""
    for s, data in enumerate(sections):
        image[table[s]:table[s] + 8] = struct.pack("<II", at - 16, len(data))
        body += data
        at += len(data)
    return bytes(image) + body


sections = [
    tvz_entry(0, b"A29040", tvz_record(pack=7)) + tvz_entry(1, b"B2716", tvz_record(adapter=1, package=1, width=16)),
    tvz_entry(2, b"C22V10", tvz_record(adapter=2, size=5892, width=1, algorithm=343)),
    b"",
    counted(b"AD-DIP") + counted(b"AD-PLCC") + counted(b"AD-TSOP"),
    tvz_package(b"PLCC", 28) + tvz_package(b"TSOP", 48, 2),
    b"\x00" + counted(b"Amic") + counted(b"Bright") + counted(b"Cobalt"),
    b"",
]
for flags in (0, 1):
    put("tvz_library", bytes([flags]) + tvz_image(sections))
put("tvz_library", b"\x00" + tvz_image([b""] * 7))


# ---- Device lists: Tarvel-W 164-byte and 140-byte records, Tarvel-P 140 ----
def text(s, n):
    return s.ljust(n, b"\0")[:n]


def list140(maker, name, width=8, pack=43, number=1):
    return (text(maker, 20) + text(name, 20) + text(b"TSOP48", 8) + text(b"AD-1", 20) +
            struct.pack("<IHBBHHII", 0x100000, width, 1, 0, 0, number, pack, 0) + bytes(52))


def list164(maker, name, width=8, pack=43, number=1):
    return (b"VER2" + bytes(4) + text(maker, 20) + text(name, 20) + text(b"TSOP48", 8) + text(b"AD-1", 20) +
            struct.pack("<IHBBHBBIIIHBBII", 0x100000, width, 1, 0, 0, 0, 0, 3, 64, 0, number, 0, 0, pack, 0) +
            bytes(52))


trailer = text(b"TVW-FW-0102", 17)
put("tvw_list", list164(b"Amic", b"A29040") + list164(b"Bright", b"B2716", 16, 44, 2) + trailer)
put("tvw_list", list164(b"Amic", b"A29040", 1))
put("tvw_list", list140(b"Amic", b"A29040") + list140(b"Amic", b"A29041", 12) + trailer)
put("tvp_list", list140(b"Amic", b"A29040") + list140(b"HEADINFO", b"EMMC8G", 8, 53, 2) + trailer)
put("tvp_list", list140(b"Bright", b"B2716", 32))

# ---- Boot map: record, flags, map bytes ----
def boot_record(a, b, c, page, map_bytes, mark=1):
    r = bytearray(36)
    struct.pack_into("<I", r, 4, 17 * map_bytes)
    struct.pack_into("<I", r, 12, a)
    struct.pack_into("<I", r, 20, b)
    struct.pack_into("<I", r, 24, c)
    struct.pack_into("<I", r, 28, page)
    struct.pack_into("<I", r, 32, mark)
    return bytes(r)


page_map = bytes([5, 5, 3, 5, 4, 0, 5, 5])
put("boot_map", boot_record(0x1000, 0x2000, 0x3000, 0x200, len(page_map)) + b"\x00" + page_map)
put("boot_map", boot_record(0x1400, 0x2400, 0x3400, 0x200, len(page_map)) + b"\x01" + page_map)
put("boot_map", boot_record(0x1000, 0x2000, 0x3000, 0x200, 4) + b"\x10" + bytes([5, 0, 5, 9]))
put("boot_map", boot_record(0x1000, 0x2000, 0x3000, 0x200, 4, mark=2) + b"\x00" + bytes([5, 5]))

# ---- NAND configuration texts ----
nand = (b"# NAND geometry\nnand:page_size:2048\nnand:oob_size:64\nnand:pages_per_block:0x40\nnand:ecc_pos:0\n"
        b"nand:capacity:0x10000000\npartition:boot:0x0:0x100000:1:0x0\npartition:root:0x100000:0x200000::0x1\n")
put("nand_config", nand)
put("nand_config", nand.replace(b"\n", b"\r\n"))
put("nand_config", b"nand:page_size:4294967296\n")
put("nand_config", b"partition:a:0x0:0x1:1:0x0\n" * 3 + b"x" * 40 + b"\0tail\n")


# ---- USB replies: model, command, packet byte (P = 16 + 2 x byte), transfers ----
def reply(state=1, start=0, site=1, crc=0, ident=b"TVW-FW-0102"):
    r = struct.pack("<HHHHHHHII", 100, 0, 0, state, start, site, 0, 43, 1) + text(ident, 16)
    return r


def whole(data, p):
    return b"\xFE" + data.ljust(p, b"\0")


p = 64
frame_reply = whole(reply(), p) + whole(b"", p) * 3
for model in range(3):
    put("usb_replies", bytes([model, 0, 24]) + frame_reply)
put("usb_replies", bytes([0, 16, 24]) + whole(reply(start=2, site=0), p) + whole(b"", p) * 3)  # select device
put("usb_replies", bytes([1, 35, 24]) + whole(reply(state=0), p) + whole(b"", p) * 3 + frame_reply)  # poll
put("usb_replies", bytes([0, 36, 24]) + whole(reply(start=2, site=0, crc=0), p) + whole(b"", p) * 3 +
    b"\xFE" * 520)  # list fetch
put("usb_replies", bytes([2, 3, 8]) + b"\x13" + reply()[:38])  # short reads, P below the least frame


# ---- USB EEPROM: model, packet byte (2 x byte), transfers ----
def eeprom(model_header, digit):
    e = bytearray(8192)
    e[0:5] = model_header
    e[0x1F20:0x1F2B] = b"HWREV 1.000"
    e[0x1F30:0x1F3B] = b"SERIAL 0x0" + digit
    e[0x1F3A] = digit[0]
    return bytes(e)


image = eeprom(bytes([0xC2, 0x47, 0x05, 0x10, 0x22]), b"3")
put("usb_eeprom", bytes([0, 32]) + b"\xFE" + b"\xFE" + image[:200])
put("usb_eeprom", bytes([1, 32]) + b"\x40" + bytes(128) + b"\x05" + bytes(10))
put("usb_eeprom", bytes([2, 16]) + bytes([0xC2, 0x47, 0x05, 0x10, 0x22]) + b"1")


# ---- Disk image heads: FAT family, FATHEAD record, boot sectors, headers ----
def fat_header(tag, areas, parts=()):
    h = bytearray(560)
    h[0:len(tag)] = tag
    for i, n in enumerate(areas):
        struct.pack_into("<I", h, 16 + 12 * i, n)
    for i, n in enumerate(parts):
        struct.pack_into("<I", h, 64 + 12 * i, n)
    return bytes(h)


def boot_sector(fat=True, first_lba=1):
    s = bytearray(512)
    if fat:
        s[0:3] = b"\xEB\x3C\x90"
        s[21] = 0xF8
        struct.pack_into("<H", s, 17, 512)
    else:
        struct.pack_into("<I", s, 446 + 8, first_lba)
    s[510:512] = b"\x55\xAA"
    return bytes(s)


fat = fat_header(b"FATHEAD", [0x200, 0x400, 0, 0]) + bytes(600)
rfs = fat_header(b"RFSFATVer2", [0x200, 0, 0, 0], [0x100, 0x80]) + bytes(64)
record53 = bytes(512) + text(b"FATHEAD", 16) + struct.pack("<II", 0x200, 0x400) + bytes(0x600)
put("image_headers", bytes([1]) + fat)
put("image_headers", bytes([9]) + rfs)
put("image_headers", bytes([7]) + record53)
put("image_headers", bytes([0]) + boot_sector(False) + boot_sector(True))
put("image_headers", bytes([0]) + boot_sector(True))
put("image_headers", bytes([13]) + text(b"eMMCEFS", 16) + bytes(24) + struct.pack("<I", 1) + bytes(12) +
    struct.pack("<I", 0x200) + bytes(200))
put("image_headers", bytes([0]) + b"SMDHEADA" + bytes(152))
put("image_headers", bytes([0]) + b"MassImageHeader" + bytes(500))

# ---- Tarvel-P lane ranges: pack, part byte, buffer ----
put("tvp_lane_ranges", bytes([0, 0]) + bytes(range(256)) * 5)
put("tvp_lane_ranges", bytes([2, 1]) + bytes(range(256)) * 3)
put("tvp_lane_ranges", bytes([3, 2]) + fat_header(b"FATHEAD", [0x100, 0x100, 0, 0]) + bytes(0x10300))
put("tvp_lane_ranges", bytes([9, 0]) + record53)


# ---- Container loaders: kind (bits 7 and 6: the fixed areas as a hole), header, rest ----
def container(tag, size=512, entries=b""):
    h = bytearray(size)
    h[0:len(tag)] = tag
    h[16:16 + len(entries)] = entries
    return bytes(h)


sparse = struct.pack("<IHHHHIIII", 0xED26FF3A, 1, 0, 28, 12, 4096, 2, 1, 0) + \
    struct.pack("<HHII", 0xCAC1, 0, 1, 12 + 4096) + bytes(4096)
ext4 = b"CEXT4".ljust(8, b"\0") + struct.pack("<I", len(sparse)) + bytes(8)
for kind, tag in enumerate([b"GPTEXTFAT", b"GPTEXTFAT", b"EMMCBOOTGPT", b"EMMCBOOTGPT", b"EMMCNVIDIA",
                            b"EMMCNVIDIA", b"Q8x60M2K_EMMCSMD", b"Q8x60M2K_EMMCSMD", b"EMMCBOOTSGPT"]):
    put("container_loaders", bytes([kind]) + container(tag, entries=ext4) + sparse)
put("container_loaders", bytes([0xC0]) + container(b"GPTEXTFAT", entries=ext4) + sparse)
put("container_loaders", bytes([0xC2]) + container(b"EMMCBOOTGPT", entries=bytes(8) + struct.pack("<I", 0x200)) +
    bytes(0x200))
# ---- Hex text: two offset bytes, then the lines (the targets with a first
# character put it before every line themselves) ----
def intel(addr, data, kind=0):
    body = bytes([len(data), addr >> 8 & 0xFF, addr & 0xFF, kind]) + data
    return ("%s%02X" % (body.hex().upper(), -sum(body) & 0xFF)).encode()


def srec(kind, addr, data, width=2):
    body = bytes([width + len(data) + 1]) + addr.to_bytes(width, "big") + data
    return ("%d%s%02X" % (kind, body.hex().upper(), ~sum(body) & 0xFF)).encode()


def digits(text):
    return sum(int(c, 16) for c in text)


def tek(addr, data):
    head = "%04X%02X" % (addr, len(data))
    line = "%s%02X" % (head, digits(head) & 0xFF)
    if data:
        line += "%s%02X" % (data.hex().upper(), digits(data.hex()) & 0xFF)
    return line.encode()


def lines(*records):
    return b"\n".join(records) + b"\n"


row = bytes(range(16))
for lead in (b"\0\0", b"\x03\x10", b"\xFF\x81"):
    put("hex_intel", lead + lines(intel(0, row), intel(0x10, row[:5]), intel(0, b"\x00\x01", 4), intel(0, b"", 1)))
    put("hex_srec", lead + lines(srec(0, 0, b"HDR"), srec(1, 0, row), srec(3, 0x10, row[:7], 4), srec(9, 0, b"")))
    put("hex_tek", lead + lines(tek(0, row), tek(0x10, row[:3]), tek(0, b"")))
    put("hex_ascii", lead + lines(b"000000," + b" ".join(b"%02X" % b for b in row), b"000010,01 02 03",
                                  b"S0078,"))
    put("hex_bluecore", lead + lines(b"000000 0102", b"000001 0304", b"00007F FFEE"))
put("hex_intel", b"\0\0" + lines(intel(0, row)[:-4]))  # a cut record
put("hex_srec", b"\0\0" + lines(srec(1, 0, row)[:-1] + b"0"))  # a bad checksum
put("hex_any", b"\0\0" + b":" + intel(0, row) + b"\n:" + intel(0, b"", 1) + b"\n")
put("hex_any", b"\0\0" + b"S" + srec(1, 0, row) + b"\nS" + srec(9, 0, b"") + b"\n")
put("hex_any", b"\x01\x02" + b"\x02\n$A0000,\n01 02 03\n\x03\n")
put("hex_any", b"\0\0" + bytes(range(256)))


# ---- Fuse files: a byte choosing the map size, then the file (the POF target
# puts "POF" before it) ----
def jedec(fuses, bits):
    body = b"\x02*\nQF%d*\nF0*\nL0000 %s*\n" % (fuses, bits)
    return body + b"C%04X*\n\x030000" % (sum(body) & 0xFFFF)


for size in range(5):
    put("fuse_jedec", bytes([size]) + jedec(20, b"01010101010101010101"))
put("fuse_jedec", b"\x02" + jedec(2194, b"1" * 40))
put("fuse_jedec", b"\x01" + b"\x02*\nQF7*\nL0005 111*\n\x03")  # fuses past the map


def pof_packet(tag, data):
    return struct.pack("<HI", tag, len(data)) + data


packets = pof_packet(1, b"Tarvel\0") + pof_packet(2, b"EPM7032\0") + pof_packet(17, struct.pack("<HI", 0, 20) +
                                                                               bytes([0x55, 0xAA, 0x0F])) + \
    pof_packet(8, b"\0\0")
for size in (0, 2, 4):
    put("fuse_pof", bytes([size]) + b"\0" + struct.pack("<II", 0, 4) + packets)
put("fuse_pof", b"\x01\0" + struct.pack("<II", 0, 9) + packets[:20])  # more packets counted than held

# ---- eMMC container checks: a byte choosing the tag put over the start ----
for pick in range(11):
    put("container_check", bytes([pick]) + container(b"", entries=ext4) + sparse)
put("container_check", b"\x0A" + container(b"GPTEXTFAT", 600))


# ---- Sparse images: selector, flags, then the image (flag bit 0: the
# target writes the file header from the next 7 bytes) ----
def sparse_image(long_form=False, chunks=((0xCAC1, 1, bytes(4096)), (0xCAC3, 1, b""))):
    head = struct.pack("<IHHHHIII", 0xED26FF3A, 1, 0, 32 if long_form else 28, 16 if long_form else 12, 4096,
                       sum(c[1] for c in chunks), len(chunks)) + struct.pack("<I", 0)
    if long_form:
        head += struct.pack("<I", 0)
    body = b""
    for kind, blocks, data in chunks:
        body += struct.pack("<HHII", kind, 0, blocks, (16 if long_form else 12) + len(data))
        if long_form:
            body += struct.pack("<I", 0)
        body += data
    return head + body


fill = (0xCAC2, 2, b"\x5A\x5A\x5A\x5A")
for selector in range(5):
    long_form = selector in (1, 3)
    put("sparse", bytes([selector, 0]) + sparse_image(long_form))
    put("sparse", bytes([selector + 20, 0]) + sparse_image(long_form, (fill, (0xCAC1, 1, bytes(4096)))))
put("sparse", b"\x00\x01" + bytes([2]) + struct.pack("<HI", 1, 1) + struct.pack("<HHII", 0xCAC1, 0, 1, 12 + 4096) +
    bytes(4096))
put("sparse", b"\x00\x00" + sparse_image()[:40])  # cut inside the first chunk


# ---- TAR packages: a flags byte (bit 0: checksums put right), then the package ----
def tar(members, fmt=tarfile.GNU_FORMAT):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 0
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


package = tar([("boot.img", b"B" * 700), ("system.img.ext4", b"S" * 1500)])
put("tar_walk", b"\x00" + package)
put("tar_walk", b"\x00" + tar([("d" * 120 + "/long.img", b"L" * 10)], tarfile.PAX_FORMAT))
damaged = bytearray(package)
damaged[124:136] = b"00000077777\0"  # a size past the end, its checksum stale
put("tar_walk", b"\x01" + bytes(damaged))
put("tar_walk", b"\x00" + package[:600])
# Pax headers of times (as tarfile writes them from disk), and a global one.
timed = io.BytesIO()
with tarfile.open(fileobj=timed, mode="w", format=tarfile.PAX_FORMAT) as t:
    info = tarfile.TarInfo("boot.img")
    info.size = 5
    info.pax_headers = {"mtime": "1797529925.0444448", "atime": "1797529925.1"}
    t.addfile(info, io.BytesIO(b"BBBBB"))
put("tar_walk", b"\x00" + timed.getvalue())
glob = io.BytesIO()
with tarfile.open(fileobj=glob, mode="w", format=tarfile.PAX_FORMAT, pax_headers={"comment": "c" * 40}) as t:
    info = tarfile.TarInfo("boot.img")
    info.size = 3
    t.addfile(info, io.BytesIO(b"BBB"))
put("tar_walk", b"\x00" + glob.getvalue())


# ---- PIT: head (magic, count), 132-byte entries ----
def pit_entry(ident, name, file_name, start, length, other=b""):
    e = bytearray(132)
    struct.pack_into("<IIIIII", e, 0, 2, 1, ident, 0, 5, start)
    struct.pack_into("<I", e, 24, length)
    e[36:68] = text(name, 32)
    e[68:100] = text(file_name, 32)
    e[100:132] = text(other, 32)
    return bytes(e)


def pit(entries, count=None):
    return struct.pack("<II", 0x12349876, len(entries) if count is None else count) + bytes(20) + b"".join(entries)


entries = [pit_entry(1, b"BOOT", b"boot.img", 0, 256), pit_entry(2, b"SYSTEM", b"system.img", 256, 4096),
           pit_entry(3, b"USERDATA", b"", 4352, 0, b"REMAIN_ALL"), pit_entry(4, b"AFTER", b"x.img", 0, 1)]
put("pit", pit(entries))
put("pit", pit(entries[:2]))
put("pit", pit(entries, count=9))  # more entries counted than held
put("pit", pit([])[:20])


# ---- UFS header workbooks: a byte (even: the parts of a workbook made by the
# target, split at NUL; odd: the file as it stands), then the bytes ----
shared = b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>boot</t></si></sst>'


def sheet(rows):
    cells = "".join('<row r="%d">%s</row>' % (r + 1, "".join(
        '<c r="%s%d"%s><v>%s</v></c>' % (chr(65 + c), r + 1, ' t="s"' if isinstance(v, str) else "",
                                         0 if isinstance(v, str) else v) for c, v in enumerate(row)))
        for r, row in enumerate(rows))
    return ('<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>%s'
            '</sheetData></worksheet>' % cells).encode()


sheets = [sheet([[1, 2], [3, 4]]), sheet([[0x10, 1]]), sheet([[0, 8]]), sheet([["boot", 0, 1024]])]
put("ufs_workbook", b"\x00" + b"\0".join([shared] + sheets))
put("ufs_workbook", b"\x00" + b"\0".join([shared, b"<worksheet>", b"", b"<x/>"]))
book = io.BytesIO()
with zipfile.ZipFile(book, "w") as z:
    z.writestr("xl/workbook.xml", "<workbook/>")
    z.writestr("xl/sharedStrings.xml", shared)
put("ufs_workbook", b"\x01" + book.getvalue())
put("ufs_workbook", b"\x01" + book.getvalue()[:60])
print("seeds in", os.path.join(out, "corpus"))
