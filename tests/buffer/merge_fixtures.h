// Package sets for the PIT, MD5 and TAR merges made with the real tools:
// ext4 partitions by mkfs.ext4 -d, sparse ones by img2simg, packages by GNU
// tar in the ustar format; PIT files and MD5 packages built by their
// layouts. The expected image comes from tests/tools/assemble_merge.py.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/packages/md5_table.h"
#include "tests/support/outside_tools.h"

namespace tvtest {

// The first of mkfs.ext4, img2simg, simg2img, tar and python3 that is not
// installed; empty when all are.
std::string MissingMergeTool();

// One partition of a PIT file.
struct PitPart {
    uint32_t id = 0;
    uint32_t start = 0;   // S, 4,096-byte blocks
    uint32_t length = 0;  // L, 4,096-byte blocks
    int8_t lun = 0;       // I2
    std::string name;     // N
    std::string file;     // M
    std::string other;    // O
};
// The PIT file's bytes, zero-padded to `fileSize` when that is longer.
std::string PitBytes(const std::vector<PitPart>& parts, size_t fileSize = 0);

using FileList = std::vector<std::pair<std::string, std::string>>;  // name in the tree, content

// An ext4 file system of `sizeKiB` holding `files`, made by mkfs.ext4 -d in
// 4,096-byte blocks; written sparse (img2simg) or raw to `out`.
bool MakeExt4Image(const std::string& work, const std::string& out, uint32_t sizeKiB, const FileList& files,
                   bool sparse);
// The 28/12 sparse image `in` written again with 32-byte file and 16-byte
// chunk headers.
bool WriteLongFormSparse(const std::string& in, const std::string& out);
// GNU tar --format=ustar of `names` (paths below `folder`, in this order).
bool PackUstar(const std::string& tarPath, const std::string& folder, const std::vector<std::string>& names);

// Content known by its seed: text lines and a byte pattern.
std::string KnownContent(size_t bytes, uint32_t seed);

// The UFS device the UFS package sets are made for: "UFS_Header.bin" holds
// the values the device refresh writes (names, boot and lock bytes, memory
// types, unit 0's allocation units), so the refresh changes nothing.
struct UfsDevice {
    std::string name = "KLUDG4UHDB-B2D1";
    std::string maker = "SAMSUNG";
    uint16_t allocUnits = 64;  // 4 MiB units
    uint8_t blank = 0xA5;
};
// The 424 bytes of "UFS_Header.bin" for `device`.
std::string UfsHeaderBin(const UfsDevice& device);

// What a package set is made of.
struct MergeSetSpec {
    int type = 273;             // 273, 279, 290 or 400
    bool md5AsTar = true;       // the MD5 package in TAR form (400: always)
    bool editedTable = false;   // the dialog holds an edited MD5 table
    int tars = 3;               // TAR packages, 1 to 3
    bool meta = true;           // "meta-data/" entries in the packages
    uint32_t systemKiB = 6144;  // the sparse system partition
    UfsDevice ufs;
};

// The files of a package set, in dialog row order.
struct MergeSet {
    std::string pit, md5;
    std::vector<std::string> tars;
    std::optional<tvbuf::Md5TableBytes> edited;  // the dialog's table when edited
    std::string editedPath;                      // the same, as a file for the assembler
};

// Builds a package set in `folder`; an empty `error` on success.
MergeSet BuildMergeSet(const std::string& folder, const MergeSetSpec& spec, std::string& error);

// What the assembler says of the image it wrote.
struct Assembled {
    uint64_t size = 0;    // the image's length
    uint64_t placed = 0;  // the end of its end block
    std::string checksum, crc;
};

// Runs the assembler on `set` into `out`; nothing when it failed (its
// stderr in `error`).
std::optional<Assembled> AssembleExpected(const MergeSet& set, int type, const std::string& device,
                                          const std::string& out, std::string& error);

}  // namespace tvtest
