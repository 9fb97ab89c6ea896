// One small image per kind of the Tarvel-W pack-index table: the bytes of the
// image as it stands in the buffer (or in a file), what its header says about
// it and the bytes the sums leave out, all taken from the layouts, not from the
// engine's own tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CTVWLibrary;

namespace tvtest {

// What leads the image.
enum class PackLead {
    None,       // plain data
    Fat,        // FAT-family header (tag of its pack index, or "MBRHEAD")
    FatRecord,  // pack 53: "FATHEAD" record at 512
    Mass,       // "MassImageHeader"
    Mango,      // "eMMCEFS"
    Container,  // a buffer image of the pack's container kind
    Smd,        // "SMDHEAD" header leading a merge image
    Tagged,     // a merge image tag at 0
    CavHead,    // "CAVHEAD0"
};

struct PackFixture {
    std::string name;  // row label for traces
    uint32_t pack = 0; // pack index of the device record
    PackLead lead = PackLead::None;
    bool vendorHeader = false;  // a 1024-byte vendor header stands in front
    std::string image;          // the buffer image (also written as a file)
    std::string container;      // container rows: the container file it was assembled from
    // Bytes the image occupies by its header, without a leading vendor
    // header: what CheckFatHeader and the container checks set as ImageSize;
    // mass and mango: the header and the partitions it lists; else the image.
    uint64_t imageSize = 0;
    // GetImageDataRange: whether it answers TRUE, and the range it gives.
    bool hasRange = false;
    uint64_t rangeStart = 0, rangeLength = 0;
    // Bytes at the start that the sums skip by the table (0: none); pack 259
    // and 260 count them as erased bytes instead.
    uint64_t sumSkip = 0;
    // Bytes of a data lane CRC page (NAND packs 200 to 222), else 0.
    uint32_t pageBytes = 0;
};

// Every row, built in memory (the largest, the EMMCBOOTGPT pair, are a little
// over 4 MiB because of their fixed GPT block).
const std::vector<PackFixture>& PackFixtures();
// The row named `name`; fails the calling test when there is none.
const PackFixture& PackRow(const std::string& name);

// A device list of 164-byte records, one per pack index in order (device
// index i has pack index packs[i], data width 8 and the size given), written
// to the library's cache file of unit index -1 and loaded.
bool LoadPackLibrary(CTVWLibrary& library, const std::vector<uint32_t>& packs, uint32_t size = 0x100000);

}  // namespace tvtest
