// Where a model's image headers and containers differ, by pack index.
// Every member at its default is the plain behaviour.
#pragma once

#include <cstdint>
#include <span>

#include "control/buffer/images/image_headers.h"

namespace tvbuf {

// A pack index of the FAT family: the tag its header carries ("MBRHEAD" is
// taken for every one), whether RFS partition sizes follow the four areas,
// and how far behind the 512-byte header its data start.
struct FatPackRow {
    uint32_t pack;
    ImageTagId tag;
    bool rfsSizes;
    uint32_t dataStartExtra;
};

// The plain FAT family: 203 "FATHEAD32K", 250 "RFSFAT", 252 "RFSFATVer2";
// a pack index not listed expects "FATHEAD".
inline constexpr FatPackRow kPlainFatPacks[] = {
    {kAlgFat, ImageTagId::FatHead, false, 0},
    {kAlgFat32K, ImageTagId::FatHead32K, false, 0},
    {kAlgRfsFat, ImageTagId::RfsFat, true, 0},
    {kAlgRfsFatVer2, ImageTagId::RfsFatVer2, true, 0},
};

struct HeaderRules {
    std::span<const FatPackRow> fatPacks{kPlainFatPacks};
    // Pack index whose images carry a "FATHEAD" record at 512 that gives
    // their data range; 0 when none does.
    uint32_t fatRecordPack = 0;
    // A mango header that counts more partitions than it has entries for is
    // refused (plain: only the entries it holds are counted).
    bool refuseMangoOverCount = false;
    // Putting a vendor header in front of the data drops the data's last
    // 1024 bytes; the model logs how many of them were not blank.
    bool vendorHeaderLogsCut = false;
    // The model knows the Mass header: the sums skip a leading one (a model
    // without one sums it as data) and CreateMapping clears its copy.
    bool massHeader = true;
    // The model knows the SMD header: the sums skip a leading one (a model
    // without one sums it as data).
    bool smdHeader = true;
    // Bytes of the FAT-family header the checks read (at most the whole
    // header); a buffer or file too short for them holds no header.
    uint32_t fatHeaderBytes = kFatHeaderSize;
    // GetImageDataRange knows the container images by pack index (a model
    // without them answers FALSE for their pack indexes).
    bool containerRanges = true;
};

// The FAT-family row of a pack index; null when the rules do not list it.
const FatPackRow* FindFatPack(const HeaderRules& rules, uint32_t pack);

}  // namespace tvbuf
