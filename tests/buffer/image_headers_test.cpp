/*
 * Checks how image headers are recognised by their tags, sizes and fields, both in a mapped buffer
 * and in a file on disk. Tests run as tables of cases: each row builds a byte image with Put and
 * Put32, turns it into a buffer with Make or a file with File, and compares the verdict and the
 * values read out. Many rows come in pairs one byte apart, so they fix the exact lengths that
 * callers depend on. Device-dependent checks get a record from Device, in which just the algorithm
 * code is set unless the test fills in more. Expected numbers are written out by hand, so changing
 * a header layout means working them out again.
 */
#include "control/buffer/images/image_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/core/tvk_library.h"
#include "tests/support/test_env.h"

using namespace tvbuf;

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters without a terminating NUL and without a bounds check, so the caller must
// size the vector to hold at + s.size() bytes.
void Put(Bytes& b, size_t at, const std::string& s) { std::memcpy(b.data() + at, s.data(), s.size()); }
// Stores the value low byte first, with no bounds check: four bytes must exist from `at` on.
void Put32(Bytes& b, size_t at, uint32_t v) { PutLe32(b.data() + at, v); }

// The empty braces zero the whole record, so its ID patterns all start with count 0 and take no
// part in a match until a test sets them.
DeviceView Device(uint16_t algorithm) {
    DeviceView r{};
    r.Algorithm = algorithm;
    return r;
}

class ImageHeaderTest : public tvtest::IsolatedTest {
protected:
    // Builds a buffer holding exactly these bytes; its size matters, since many cases test one
    // byte too few. EXPECT is used because an ASSERT cannot return from a function that yields a
    // value, so a failed step is reported and the test still goes on.
    std::unique_ptr<CMemoryMapFile> Make(const Bytes& bytes) {
        auto b = std::make_unique<CMemoryMapFile>();
        b->OpenBufferFile(-1);
        EXPECT_TRUE(b->CreateMapping(bytes.size()));
        EXPECT_TRUE(b->WriteData(0, bytes.data(), bytes.size()));
        return b;
    }
    // Writes the bytes to a new file in the test's own directory. The string is built from a
    // range, not from a C string, so NUL bytes inside the image are kept.
    std::string File(const Bytes& bytes) {
        std::string path = env.Path("image" + std::to_string(files_++) + ".bin");
        tvtest::WriteFile(path, std::string(bytes.begin(), bytes.end()));
        return path;
    }
    // Keeps file names apart within one test: image0.bin, image1.bin and so on. It starts at 0 in
    // each test, because the framework builds a new fixture object for each.
    int files_ = 0;
};

// A tag matches when the data is long enough and every compared byte agrees, NUL padding included.
// Bytes beyond the compared length do not matter.
TEST(ImageTagTest, SlotsCompareTheirWholeLength) {
    struct Case {
        ImageTagId id;
        std::string data;
        bool match;
    };
    // Supplies the NULs that follow a short tag in a real slot. Without them "FATHEAD" would offer
    // seven bytes, fewer than its slot compares, and fail for its length alone.
    const std::string pad(16, '\0');
    for (const Case& c : {
             Case{ImageTagId::FatHead, "FATHEAD" + pad, true},
             Case{ImageTagId::FatHead, "FATHEAD32K" + pad, false},  // a longer tag is not FATHEAD
             Case{ImageTagId::FatHead32K, "FATHEAD" + pad, false},
             Case{ImageTagId::EmmcEfs, std::string("eMMCEFS\0\0\0X", 11) + pad, false},  // junk in the padding
             Case{ImageTagId::EmmcBootSGptVar, "EMMCBOOTSGPTVar" + pad, true},
             Case{ImageTagId::Q8x60Smd, "Q8x60M2K_EMMCSMDxyz", true},  // 16 characters, no NUL
             Case{ImageTagId::Q8x60Var, "Q8x60M2K_EMMC_Var", true},
             Case{ImageTagId::Q8x60Var, "Q8x60M2K_EMMC_V", false},
             Case{ImageTagId::EmmcSmdImg2, "EMMCSMDIMG2-anything", true},  // 11 bytes compared
             Case{ImageTagId::EmmcSmdImg2, "EMMCSMDIMG", false},          // too short
             Case{ImageTagId::SparseMagic, "\x3A\xFF\x26\xED", true},
             Case{ImageTagId::EfiPart, "EFI PARTxxxxxxxx", true},
             Case{ImageTagId::Msm7x27aModem, "MSM7X27A_MODEM" + pad, true},
             Case{ImageTagId::Msm7x27aModem, "MSM7X27A_MODEN" + pad, false},
         }) {
        SCOPED_TRACE(c.data);
        EXPECT_EQ(TagMatches(c.id, reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()), c.match);
    }
    // Every slot matches its own bytes, and only over the bytes it has.
    for (size_t i = 0; i < kImageTagCount; ++i) {
        const ImageTagSlot& slot = ImageTag(static_cast<ImageTagId>(i));
        EXPECT_TRUE(TagMatches(static_cast<ImageTagId>(i), slot.bytes.data(), slot.compared)) << i;
        // The bytes are still right here; the length given is one short, and that alone must
        // refuse the match.
        EXPECT_FALSE(TagMatches(static_cast<ImageTagId>(i), slot.bytes.data(), slot.compared - 1u)) << i;
    }
}

// A FAT-family header at `at` with areas 0x1000 and 0x2000 and RFS partition
// records 0x100, 0x200, 0, 0x999.
Bytes FatImage(size_t size, size_t at, const std::string& tag, bool vendor) {
    // Starting from zeros leaves the third partition record, at 64 + 12 * 2 = 88, empty. That zero
    // ends the list before the 0x999 at offset 100.
    Bytes b(size, 0);
    // With this word at the start, the callers place the FAT header at 1024, so the check has to
    // find it there and not at 0.
    if (vendor) Put32(b, 0, 0x7EAFAA7F);
    Put(b, at, tag);
    Put32(b, at + 16, 0x1000);
    Put32(b, at + 28, 0x2000);
    Put32(b, at + 64, 0x100);
    Put32(b, at + 76, 0x200);
    Put32(b, at + 100, 0x999);
    return b;
}

// Each algorithm code accepts its own tag, and MBRHEAD passes as well. The size is 0x10000 plus
// both areas, 0x10000 + 0x1000 + 0x2000 = 0x13000; codes 250 and 252 add the partition records
// 0x100 + 0x200, giving 0x13300.
TEST_F(ImageHeaderTest, FatHeaderByAlgorithmInBufferAndFile) {
    // A size no case can produce, so a check that fails can be seen to leave the image size as it
    // was.
    constexpr uint64_t kUnset = 0xDEAD;
    struct Case {
        uint16_t algorithm;
        std::string tag;
        size_t size;
        bool vendor;
        BOOL buffer;
        BOOL file;
        uint64_t imageSize;
    };
    for (const Case& c : {
             Case{201, "FATHEAD", 600, false, TRUE, TRUE, 0x13000},
             Case{201, "MBRHEAD", 600, false, TRUE, TRUE, 0x13000},
             Case{201, "FATHEAD32K", 600, false, FALSE, FALSE, kUnset},
             Case{203, "FATHEAD", 600, false, FALSE, FALSE, kUnset},
             Case{203, "FATHEAD32K", 600, false, TRUE, TRUE, 0x13000},
             Case{250, "RFSFAT", 600, false, TRUE, TRUE, 0x13300},  // records after the first 0 ignored
             Case{250, "MBRHEAD", 600, false, TRUE, TRUE, 0x13300},
             Case{250, "RFSFATVer2", 600, false, FALSE, FALSE, kUnset},
             Case{252, "RFSFATVer2", 600, false, TRUE, TRUE, 0x13300},
             Case{0, "FATHEAD", 600, false, TRUE, TRUE, 0x13000},  // any other code expects FATHEAD
             Case{201, "FATHEAD", 559, false, FALSE, FALSE, kUnset},
             Case{201, "FATHEAD", 560, false, TRUE, FALSE, 0x13000},  // a file needs 561 bytes
             Case{201, "FATHEAD", 561, false, TRUE, TRUE, 0x13000},
             Case{201, "FATHEAD", 2048, true, TRUE, TRUE, 0x13000},  // behind a vendor header
             Case{201, "FATHEAD", 1583, true, FALSE, FALSE, kUnset},  // header cut by the end
             Case{201, "FATHEAD", 1584, true, TRUE, TRUE, 0x13000},
         }) {
        SCOPED_TRACE(std::to_string(c.algorithm) + " " + c.tag + " " + std::to_string(c.size));
        const size_t at = c.vendor ? 1024 : 0;
        // The image is built with its full 560-byte header first and cut afterwards, so the
        // unchecked writes in FatImage stay inside the vector whatever size the case asks for.
        // Behind the vendor header the full length is 1024 + 560 = 1584, which makes 1583 one byte
        // short.
        Bytes image = FatImage(std::max(c.size, at + 560), at, c.tag, c.vendor);
        image.resize(c.size);
        const DeviceView device = Device(c.algorithm);

        auto b = Make(image);
        b->SetImageSize(kUnset);
        EXPECT_EQ(b->CheckFatHeader(device), c.buffer);
        EXPECT_EQ(b->ImageSize(), c.buffer ? c.imageSize : kUnset);

        // Set back to the marker, or the size left by the buffer check would hide whether the file
        // check stored its own.
        b->SetImageSize(kUnset);
        EXPECT_EQ(b->CheckFatHeaderFile(File(image), device), c.file);
        EXPECT_EQ(b->ImageSize(), c.file ? c.imageSize : kUnset);
        b->ReleaseFile();
    }
}

// With no zero record to stop it, the partition sum must end at the header's last record. Each
// record holds 1, so the sum equals the number of records.
TEST_F(ImageHeaderTest, RfsPartitionListEndsWithTheHeader) {
    Bytes image(560, 0);
    Put(image, 0, "MBRHEAD");  // accepted by every FAT-family device
    for (size_t k = 0; k < FatHeader::kPartitionRecords; ++k) Put32(image, 64 + 12 * k, 1);
    // Offset 556 is 64 + 12 * 41, just where one more record would start. A loop that ran one step
    // too far would add 0x7777 to the size.
    Put32(image, 556, 0x7777);  // past the last record
    auto b = Make(image);
    ASSERT_TRUE(b->CheckFatHeader(Device(250)));
    EXPECT_EQ(b->ImageSize(), 0x10000u + FatHeader::kPartitionRecords);
    ASSERT_TRUE(b->CheckFatHeader(Device(201)));  // partitions count for RFS devices only
    EXPECT_EQ(b->ImageSize(), 0x10000u);
}

// The result is 0 when the 512-byte record does not fit: from 513 it would end at 1025, past the
// 1,024 bytes. Otherwise it is 4 when the 16-bit fields at 17, 19 and 22 are zero, as FAT32 leaves
// them, and 3 when one is not. Bytes 20 and 23 are the high halves of their fields; byte 21, the
// media byte, does not count.
TEST_F(ImageHeaderTest, FatTypeOfABootRecord) {
    struct Case {
        size_t nonZeroByte;  // 0: none
        uint64_t offset;
        int type;
    };
    // The boot record at 512 of a 1,024-byte buffer.
    for (const Case& c : {Case{0, 512, 4}, Case{17, 512, 3}, Case{20, 512, 3}, Case{23, 512, 3}, Case{21, 512, 4},
                          Case{0, 0, 4}, Case{0, 513, 0}, Case{0, 1024, 0}, Case{0, 5000, 0}}) {
        SCOPED_TRACE(std::to_string(c.nonZeroByte) + " @" + std::to_string(c.offset));
        Bytes image(1024, 0);
        if (c.nonZeroByte) image[512 + c.nonZeroByte] = 1;
        auto b = Make(image);
        EXPECT_EQ(b->GetFatType(c.offset), c.type);
        b->ReleaseFile();
    }
}

// Result 2 means a boot record at the very start, 1 a boot record at the sector the MBR names, and
// 0 neither.
TEST_F(ImageHeaderTest, ProbeBootSector) {
    // Sector 2048 times 512 bytes.
    constexpr uint64_t kLba2048 = 1048576;
    // Writes just what the probe needs to see: the jump, the media byte 0xF8 at 21 and the 55 AA
    // signature that closes the sector.
    auto bootRecord = [](Bytes& b, size_t at, uint8_t jump) {
        b[at] = jump;
        b[at + 1] = 0x3C;
        b[at + 2] = 0x90;
        b[at + 21] = 0xF8;
        b[at + 510] = 0x55;
        b[at + 511] = 0xAA;
    };
    // 454 is the start-sector field of the first partition entry: the table begins at 446 and the
    // field lies 8 bytes into the entry.
    auto mbr = [](Bytes& b, uint32_t lba) {
        Put32(b, 454, lba);
        b[510] = 0x55;
        b[511] = 0xAA;
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> build;
        int result;
        uint64_t offset;  // the out argument afterwards
    };
    // Shows whether the out argument was written. The MBR cases set it even when the result is 0,
    // so a caller must go by the result and not by the offset.
    const uint64_t kUntouched = 77;
    for (const Case& c : {
             Case{"no signature", [](Bytes&) {}, 0, kUntouched},
             Case{"FAT boot record, short jump", [&](Bytes& b) { bootRecord(b, 0, 0xEB); }, 2, kUntouched},
             Case{"FAT boot record, near jump", [&](Bytes& b) { bootRecord(b, 0, 0xE9); }, 2, kUntouched},
             Case{"MBR with a boot record at LBA 2048",
                  [&](Bytes& b) {
                      mbr(b, 2048);
                      bootRecord(b, kLba2048, 0xEB);
                  },
                  1, kLba2048},
             Case{"MBR, other media there",
                  [&](Bytes& b) {
                      mbr(b, 2048);
                      bootRecord(b, kLba2048, 0xEB);
                      b[kLba2048 + 21] = 0xF0;
                  },
                  0, kLba2048},
             Case{"MBR, nothing there", [&](Bytes& b) { mbr(b, 2048); }, 0, kLba2048},
             Case{"MBR pointing past the end", [&](Bytes& b) { mbr(b, 0x100000); }, 0, 0x100000ull * 512},
         }) {
        SCOPED_TRACE(c.name);
        // Just large enough for one sector at LBA 2048. The last case points to 0x100000 * 512,
        // far past this end, and must fail without reading there.
        Bytes image(kLba2048 + 512, 0);
        c.build(image);
        auto b = Make(image);
        uint64_t offset = kUntouched;
        EXPECT_EQ(b->ProbeBootSector(offset), c.result);
        EXPECT_EQ(offset, c.offset);
        b->ReleaseFile();
    }
}

// Fixes the shortest buffer each recogniser takes: 258 bytes for mass, 512 for mango and 160 for
// SMD. The mango tag must have its NUL padding up to the 16th byte, and the SMD tag needs a
// capital letter after it, with A and F accepted and G refused.
TEST_F(ImageHeaderTest, MassMangoAndSmdRecognisers) {
    enum Kind { Mass, Mango, Smd };
    struct Case {
        Kind kind;
        std::string start;
        size_t size;
        BOOL result;
    };
    const std::string z(16, '\0');
    for (const Case& c : {
             Case{Mass, "MassImageHeader!", 512, TRUE},  // the 16th byte is free
             Case{Mass, "MassImageHeadeR", 512, FALSE},
             Case{Mass, "MassImageHeader", 257, FALSE},
             Case{Mass, "MassImageHeader", 258, TRUE},
             Case{Mango, "eMMCEFS" + z, 512, TRUE},
             Case{Mango, std::string("eMMCEFS\0\0\0\0\0\0\0\0\x01", 16), 512, FALSE},
             Case{Mango, "eMMCEFS" + z, 511, FALSE},
             Case{Smd, "SMDHEADA", 160, TRUE},
             Case{Smd, "SMDHEADF", 160, TRUE},
             Case{Smd, "SMDHEADG", 160, FALSE},
             Case{Smd, "SMDHEADa", 160, FALSE},
             Case{Smd, "SMDHEAD0", 160, FALSE},
             Case{Smd, "SMDHEADA", 159, FALSE},
         }) {
        SCOPED_TRACE(c.start + " " + std::to_string(c.size));
        // The filler is not zero, so a tag that needs NUL padding passes only where the case
        // itself supplies it.
        Bytes image(c.size, 0x11);
        Put(image, 0, c.start);
        auto b = Make(image);
        switch (c.kind) {
            case Mass: EXPECT_EQ(b->ReadMassHeader(), c.result); break;
            case Mango: EXPECT_EQ(b->ReadMangoHeader(), c.result); break;
            case Smd: EXPECT_EQ(b->ReadSmdHeader(), c.result); break;
        }
        b->ReleaseFile();
    }
}

// The headers are copied out of the buffer, and sizes are worked out from the copies: 512 bytes of
// header plus the lengths that count.
TEST_F(ImageHeaderTest, HeaderCopies) {
    Bytes mass(600, 0x22);
    Put(mass, 0, "MassImageHeader");
    // The four lengths are 0x100, 0x200, 0x400 and 0x800, which add up to 0xF00.
    for (uint32_t i = 0; i < 4; ++i) Put32(mass, 16 + 16 * i, 0x100 << i);
    auto b = Make(mass);
    ASSERT_TRUE(b->ReadMassHeader());
    EXPECT_EQ(b->MassHeaderCopy().AreaLength(3), 0x800u);
    EXPECT_EQ(b->MassHeaderCopy().ImageBytes(), 512u + 0xF00u);

    // A short buffer: the copy holds zeros past its end.
    Bytes shortMass(mass.begin(), mass.begin() + 300);
    auto s = Make(shortMass);
    ASSERT_TRUE(s->ReadMassHeader());
    // Rest begins at header offset 80, so index 220 is byte 300, the first past the buffer, and
    // index 219 is the last one read from it.
    EXPECT_EQ(s->MassHeaderCopy().Rest[300 - 80], 0);
    EXPECT_EQ(s->MassHeaderCopy().Rest[299 - 80], 0x22);

    Bytes mango(512, 0);
    Put(mango, 0, "eMMCEFS");
    // The entry count limits the sum to the first three lengths, 1000 + 2000 + 3000 = 6000.
    Put32(mango, 40, 3);
    for (uint32_t k = 0; k < 4; ++k) Put32(mango, 56 + 16 * k, 1000 * (k + 1));  // the 4th is not counted
    auto m = Make(mango);
    ASSERT_TRUE(m->ReadMangoHeader());
    EXPECT_EQ(m->MangoHeaderCopy().ImageBytes(), 512u + 6000u);

    // A failed check leaves the copy zeroed, not holding the earlier header.
    ASSERT_TRUE(m->WriteData(0, "x", 1));
    EXPECT_FALSE(m->ReadMangoHeader());
    EXPECT_EQ(m->MangoHeaderCopy().EntryCount(), 0u);
    ASSERT_TRUE(b->WriteData(0, "x", 1));
    EXPECT_FALSE(b->ReadMassHeader());
    EXPECT_EQ(b->MassHeaderCopy().AreaLength(3), 0u);
}

// The three fields lie end to end: device 133 to 151, checksum 152 to 155, CRC 156 to 159. They
// read as empty only when all 27 bytes are 0xFF; if even one differs, erased bytes come back as
// they are, so callers may get 0xFF characters as text.
TEST_F(ImageHeaderTest, SmdCopyAndErasedFields) {
    struct Case {
        const char* name;
        // A half-open range, so 0, 0 erases nothing and 133, 160 covers exactly the three fields.
        size_t eraseFrom, eraseTo;  // bytes set to 0xFF
        std::string device, checksum, crc;
    };
    for (const Case& c : {
             Case{"plain", 0, 0, "SM-G900", "AB12", "CD34"},
             Case{"all three erased", 133, 160, "", "", ""},
             Case{"only the device erased", 133, 152, std::string(19, '\xFF'), "AB12", "CD34"},
             Case{"only the CRC erased", 156, 160, "SM-G900", "AB12", "\xFF\xFF\xFF\xFF"},
             Case{"only the checksum erased", 152, 156, "SM-G900", "\xFF\xFF\xFF\xFF", "CD34"},
             Case{"device and checksum erased", 133, 156, std::string(19, '\xFF'), "\xFF\xFF\xFF\xFF", "CD34"},
             Case{"all but the last CRC byte", 133, 159, std::string(19, '\xFF'), "\xFF\xFF\xFF\xFF",
                  "\xFF\xFF\xFF" "4"},
             Case{"the unused byte erased too", 132, 160, "", "", ""},
         }) {
        SCOPED_TRACE(c.name);
        Bytes image(200, 0);
        Put(image, 0, "SMDHEADC");
        Put(image, 8, "Galaxy model");
        Put(image, 133, "SM-G900");
        Put(image, 152, "AB12");
        Put(image, 156, "CD34");
        // Runs after the fields are written, because the erased bytes have to replace their text.
        for (size_t i = c.eraseFrom; i < c.eraseTo; ++i) image[i] = 0xFF;
        auto b = Make(image);
        ASSERT_TRUE(b->ReadSmdHeader());
        const SMDHeaderCopy& copy = b->SmdHeaderCopy();
        EXPECT_EQ(copy.ModelText(), "Galaxy model");
        EXPECT_EQ(std::string(copy.Head, 8), "SMDHEADC");
        EXPECT_EQ(copy.DeviceText(), c.device);
        EXPECT_EQ(copy.ChecksumText(), c.checksum);
        EXPECT_EQ(copy.CRCText(), c.crc);
        b->ReleaseFile();
    }
}

// A new mapping clears the vendor, SMD and mass copies; the mango copy stays.
TEST_F(ImageHeaderTest, NewMappingClearsTheCopies) {
    Bytes image(1024, 0);
    Put32(image, 0, 0x7EAFAA7F);
    Put(image, 4, "MODEL");
    auto b = Make(image);
    ASSERT_TRUE(b->ReadVendorHeader());
    Put(image, 0, "SMDHEADA");
    Put(image, 133, "DEV");
    ASSERT_TRUE(b->WriteData(0, image.data(), image.size()));
    ASSERT_TRUE(b->ReadSmdHeader());
    Put(image, 0, "MassImageHeader");
    Put32(image, 16, 9);
    ASSERT_TRUE(b->WriteData(0, image.data(), image.size()));
    ASSERT_TRUE(b->ReadMassHeader());
    // A fresh zeroed image is needed: the old one has letters of "MassImageHeader" at 7 to 14,
    // where the mango tag must have NULs.
    Bytes mango(1024, 0);
    Put(mango, 0, "eMMCEFS");
    Put32(mango, 40, 1);
    ASSERT_TRUE(b->WriteData(0, mango.data(), mango.size()));
    ASSERT_TRUE(b->ReadMangoHeader());

    // All four reads above succeeded, so an empty copy below is the work of the new mapping. The
    // mango copy still describes the earlier contents until ReadMangoHeader runs again.
    ASSERT_TRUE(b->CreateMapping(2048));
    EXPECT_EQ(b->VendorFields().Model[0], '\0');
    EXPECT_EQ(b->SmdHeaderCopy().DeviceText(), "");
    EXPECT_EQ(b->MassHeaderCopy().AreaLength(0), 0u);
    EXPECT_EQ(b->MangoHeaderCopy().EntryCount(), 1u);
}

// In a file, 512 bytes are not enough and 513 are, while the buffer check for mango already
// accepts 512. A missing file and a directory both give FALSE.
TEST_F(ImageHeaderTest, FileHeadersNeedMoreThanTheHeader) {
    struct Case {
        std::string start;
        size_t size;
        BOOL mass, mango;
    };
    for (const Case& c : {Case{"MassImageHeader", 512, FALSE, FALSE}, Case{"MassImageHeader", 513, TRUE, FALSE},
                          Case{std::string("eMMCEFS\0", 8), 512, FALSE, FALSE},
                          Case{std::string("eMMCEFS\0", 8), 513, FALSE, TRUE}, Case{"eMMCEFS!", 513, FALSE, FALSE}}) {
        SCOPED_TRACE(c.start + " " + std::to_string(c.size));
        Bytes image(c.size, 0);
        Put(image, 0, c.start);
        const std::string path = File(image);
        EXPECT_EQ(CMemoryMapFile::FileHasMassHeader(path), c.mass);
        EXPECT_EQ(CMemoryMapFile::FileHasMangoHeader(path), c.mango);
    }
    EXPECT_FALSE(CMemoryMapFile::FileHasMassHeader(env.Path("missing.bin")));
    EXPECT_FALSE(CMemoryMapFile::FileHasMangoHeader(env.root()));
}

// A device matches when each pattern with a count above 0 is found at its address; with none in
// use it matches anything. Data "0123456789" repeated puts '5' at 15, so {15, 4, "5678"} matches,
// while {98, 3} would need byte 100 of 100 and fails.
TEST_F(ImageHeaderTest, IdPatternsByDeviceRecord) {
    struct Pattern {
        int64_t address;
        int8_t count;
        std::string bytes;
    };
    struct Case {
        const char* name;
        uint16_t algorithm;
        std::vector<Pattern> patterns;
        BOOL buffer, file;
    };
    // Data: bytes 0..99 "0123456789" repeated; a file of a common-TAR device
    // has the same bytes behind 1,024 bytes of block.
    for (const Case& c : {
             Case{"no pattern in use", 201, {}, TRUE, TRUE},
             Case{"lengths 0 and below", 201, {{0, 0, "X"}, {5, -3, "Y"}, {9999, 0, "Z"}}, TRUE, TRUE},
             Case{"all match", 201, {{0, 3, "012"}, {15, 4, "5678"}, {97, 3, "789"}}, TRUE, TRUE},
             Case{"the third differs", 201, {{0, 3, "012"}, {15, 4, "5678"}, {97, 3, "780"}}, FALSE, FALSE},
             Case{"only the counted bytes", 201, {{2, 2, "23XX"}}, TRUE, TRUE},
             Case{"reaches past the end", 201, {{98, 3, "89?"}}, FALSE, FALSE},
             Case{"beyond the end", 201, {{200, 1, "0"}}, FALSE, FALSE},
             Case{"negative address", 201, {{-1, 1, "0"}}, FALSE, FALSE},
             Case{"count beyond the pattern", 201, {{0, 40, "0123456789"}}, FALSE, FALSE},
             Case{"common TAR file: moved by 1024", 290, {{0, 4, "0123"}}, TRUE, TRUE},
             Case{"common TAR UFS file: moved by 1024", 400, {{10, 2, "01"}}, TRUE, TRUE},
         }) {
        SCOPED_TRACE(c.name);
        DeviceView device = Device(c.algorithm);
        // Slots beyond the case's patterns keep count 0 from the zeroed record and are passed
        // over.
        for (size_t i = 0; i < c.patterns.size(); ++i) {
            device.Id[i].Offset = c.patterns[i].address;
            device.Id[i].Count = c.patterns[i].count;
            // The copy stops at the shorter of the text and the field, so a long pattern cannot
            // run over the rest of the record.
            std::memcpy(device.Id[i].Bytes, c.patterns[i].bytes.data(),
                        std::min(c.patterns[i].bytes.size(), sizeof device.Id[i].Bytes));
        }
        Bytes data(100);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>('0' + i % 10);
        Bytes file = data;
        // The pattern addresses stay the same while the file's data moves, so the file check must
        // add 1,024 for these two codes. The filler 0xEE matches no digit, so a check that forgot
        // to would fail.
        if (c.algorithm == 290 || c.algorithm == 400) file.insert(file.begin(), 1024, 0xEE);

        auto b = Make(data);
        EXPECT_EQ(b->MatchIdPatterns(device), c.buffer);
        EXPECT_EQ(CMemoryMapFile::MatchFileIdPatterns(device, File(file)), c.file);
        b->ReleaseFile();
    }
}

// The tag must lie wholly inside the 64-byte file: four bytes from 60 end exactly at 64 and pass,
// five do not. An empty tag never matches, even at a valid offset.
TEST_F(ImageHeaderTest, FileHasTag) {
    Bytes image(64, 0);
    Put(image, 0, "PDASMDIMG");
    Put(image, 40, "EMMCSMDIMG2");
    const std::string path = File(image);
    struct Case {
        uint64_t offset;
        std::string expected;
        BOOL result;
    };
    for (const Case& c : {Case{0, std::string("PDASMDIMG\0\0\0\0\0\0\0", 16), TRUE}, Case{0, "PDASMDIMH", FALSE},
                          Case{40, "EMMCSMDIMG2", TRUE}, Case{60, std::string(4, '\0'), TRUE},
                          Case{60, std::string(5, '\0'), FALSE},  // runs past the end
                          Case{64, std::string(1, '\0'), FALSE}, Case{0, "", FALSE}}) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.expected.size()));
        EXPECT_EQ(CMemoryMapFile::FileHasTag(path, c.offset, static_cast<uint32_t>(c.expected.size()),
                                             c.expected.data()),
                  c.result);
    }
    EXPECT_FALSE(CMemoryMapFile::FileHasTag(env.Path("missing.bin"), 0, 1, "P"));
}

// The checks by device index find no record without a library.
TEST_F(ImageHeaderTest, UnknownDeviceIndexFailsTheChecks) {
    Bytes image(600, 0);
    // A tag that FAT-family devices accept, in an image long enough for the file check too, so the
    // FALSE results come from the missing record and not from the data. The ID checks show the
    // same, since a record without patterns would give TRUE.
    Put(image, 0, "MBRHEAD");
    auto b = Make(image);
    const std::string path = File(image);
    for (int32_t index : {0, -1}) {
        EXPECT_EQ(b->DeviceRecord(index), nullptr);
        EXPECT_FALSE(b->CheckFatHeader(index));
        EXPECT_FALSE(b->CheckFatHeaderFile(path, index));
        EXPECT_FALSE(b->MatchIdPatterns(index));
        EXPECT_FALSE(b->MatchFileIdPatterns(index, path));
    }
}

}  // namespace
