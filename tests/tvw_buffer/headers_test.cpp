// Image headers and recognisers of the Tarvel-W buffer, by pack index, over
// the table of pack fixtures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/messages.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "models/tarvel_w/tvw_library.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"
#include "tests/tvw_buffer/pack_fixtures.h"

using namespace tvbuf;
using tvtest::PackFixture;
using tvtest::PackFixtures;
using tvtest::PackLead;

namespace {

void Put32(std::string& s, size_t at, uint32_t v) { PutLe32(reinterpret_cast<uint8_t*>(&s[at]), v); }

// The buffer and file checks of each container pack index.
struct ContainerChecks {
    uint32_t pack;
    BOOL (*image)(CMemoryMapFile&);
    int (*file)(CMemoryMapFile&, const std::string&);
};
const ContainerChecks kContainerChecks[] = {
    {251, CheckGptExtFatImage, CheckGptExtFatFile},
    {253, CheckEmmcBootGptImage, CheckEmmcBootGptFile},
    {254, CheckEmmcNvidiaImage, CheckEmmcNvidiaFile},
    {256, CheckGptExtFatVarImage, CheckGptExtFatVarFile},
    {257, CheckEmmcBootGptVarImage, CheckEmmcBootGptVarFile},
    {258, CheckEmmcNvidiaVarImage, CheckEmmcNvidiaVarFile},
    {261, CheckQ8x60M2KImage, CheckQ8x60M2KFile},
    {265, CheckQ8x60M2KVarImage, CheckQ8x60M2KVarFile},
    {270, CheckEmmcBootSGptVarImage, CheckEmmcBootSGptVarFile},
};

class TvwHeaderTest : public tvtest::IsolatedTest {
protected:
    // A buffer of the Tarvel-W row holding `bytes`, with the library.
    std::unique_ptr<CMemoryMapFile> Make(const std::string& bytes, CTVWLibrary* lib = nullptr) {
        auto b = std::make_unique<CMemoryMapFile>();
        b->SetModel(TarvelWBufferModel());
        b->SetLibrary(lib);
        b->OpenBufferFile(-1);
        EXPECT_TRUE(b->CreateMapping(bytes.size()));
        EXPECT_TRUE(b->WriteData(0, bytes.data(), bytes.size()));
        return b;
    }
    std::string File(const std::string& bytes) {
        std::string path = env.Path("image" + std::to_string(files_++) + ".bin");
        tvtest::WriteFile(path, bytes);
        return path;
    }
    // A library with one device per pack index given, in order.
    void Library(CTVWLibrary& lib, const std::vector<uint32_t>& packs) {
        ASSERT_TRUE(tvtest::LoadPackLibrary(lib, packs)) << lib.LastError();
    }
    int files_ = 0;
};

// The fixture table: one device record per row, each pack index on its row.
TEST_F(TvwHeaderTest, FixtureTableLoadsAsDeviceRecords) {
    std::vector<uint32_t> packs;
    std::set<std::string> names;
    for (const PackFixture& f : PackFixtures()) {
        packs.push_back(f.pack);
        EXPECT_TRUE(names.insert(f.name).second) << f.name;
        EXPECT_EQ(f.image.size(), f.imageSize + (f.vendorHeader ? 1024u : 0u)) << f.name;
    }
    CTVWLibrary lib;
    Library(lib, packs);
    ASSERT_EQ(lib.DeviceCount(), static_cast<int32_t>(packs.size()));
    for (size_t i = 0; i < packs.size(); ++i) EXPECT_EQ(lib.View(static_cast<int32_t>(i))->Algorithm, packs[i]);
}

// Every row through the buffer and as a file: the recogniser of its kind
// finds it (and no other does), the image size it sets, and the data range.
TEST_F(TvwHeaderTest, EveryPackIndexRecognisesItsImage) {
    const auto& rows = PackFixtures();
    std::vector<uint32_t> packs;
    for (const PackFixture& f : rows) packs.push_back(f.pack);
    CTVWLibrary lib;
    Library(lib, packs);

    for (size_t i = 0; i < rows.size(); ++i) {
        const PackFixture& f = rows[i];
        SCOPED_TRACE(f.name);
        const auto device = static_cast<int32_t>(i);
        auto b = Make(f.image, &lib);
        const std::string path = File(f.image);

        // FAT family, in the buffer and in the file.
        b->SetImageSize(7);
        EXPECT_EQ(b->CheckFatHeader(device), f.lead == PackLead::Fat);
        EXPECT_EQ(b->ImageSize(), f.lead == PackLead::Fat ? f.imageSize : 7u);
        b->SetImageSize(7);
        EXPECT_EQ(b->FileHasFatHeader(path, device), f.lead == PackLead::Fat);
        EXPECT_EQ(b->ImageSize(), f.lead == PackLead::Fat ? f.imageSize : 7u);

        // The other headers at the start.
        EXPECT_EQ(b->ReadVendorHeader(), f.vendorHeader);
        EXPECT_EQ(CMemoryMapFile::FileHasVendorHeader(path), f.vendorHeader);
        EXPECT_EQ(b->ReadMassHeader(), f.lead == PackLead::Mass);
        EXPECT_EQ(CMemoryMapFile::FileHasMassHeader(path), f.lead == PackLead::Mass);
        EXPECT_EQ(b->ReadMangoHeader(), f.lead == PackLead::Mango);
        EXPECT_EQ(CMemoryMapFile::FileHasMangoHeader(path), f.lead == PackLead::Mango);
        EXPECT_EQ(b->ReadSmdHeader(), f.lead == PackLead::Smd);
        EXPECT_EQ(CMemoryMapFile::FileHasCavHeader(path), f.lead == PackLead::CavHead);
        if (f.lead == PackLead::Mass) {
            EXPECT_EQ(b->MassHeaderCopy().ImageBytes(), f.imageSize);
        }
        if (f.lead == PackLead::Mango) {
            EXPECT_EQ(b->MangoHeaderCopy().ImageBytes(), f.imageSize);
        }
        if (f.lead == PackLead::Smd) {
            EXPECT_EQ(b->SmdHeaderCopy().DeviceText(), "KLMAG2GE4A");
            EXPECT_EQ(b->SmdHeaderCopy().ChecksumText(), "1A2B");
            EXPECT_EQ(b->SmdHeaderCopy().CRCText(), "C3D4");
        }
        if (f.lead == PackLead::Tagged) {
            const std::string tag(f.image.c_str());  // up to its first NUL
            EXPECT_TRUE(CMemoryMapFile::FileMatches(path, 0, static_cast<uint32_t>(tag.size()), tag.data()));
        }

        // Containers: the buffer check of the pack's kind, its file check on
        // the buffer image (1) and on the container file (0).
        for (const ContainerChecks& c : kContainerChecks) {
            if (c.pack != f.pack) continue;
            EXPECT_TRUE(c.image(*b));
            EXPECT_EQ(b->ImageSize(), f.imageSize);
            EXPECT_EQ(c.file(*b, path), 1);
            EXPECT_EQ(b->ImageSize(), f.imageSize);
            EXPECT_EQ(c.file(*b, File(f.container)), 0);
        }
        EXPECT_EQ(LayoutForAlgorithm(static_cast<uint16_t>(f.pack)) != nullptr, f.lead == PackLead::Container);

        // The data range: a container's ends where the image ends, a FAT
        // image's is as long as the image.
        uint64_t length = 99, start = 99;
        EXPECT_EQ(b->GetImageDataRange(length, start, device), f.hasRange);
        EXPECT_EQ(start, f.rangeStart);
        EXPECT_EQ(length, f.rangeLength);
        if (f.lead == PackLead::Container) {
            EXPECT_EQ(start + length, f.imageSize + (f.vendorHeader ? 1024u : 0u));
        }
        if (f.lead == PackLead::Fat) {
            EXPECT_EQ(length, f.imageSize);
        }
        b->ReleaseFile();
    }
}

// Which tag a FAT-family pack index takes: the whole 16-byte slot of its own
// tag, or "MBRHEAD" for every one of them.
TEST_F(TvwHeaderTest, FatTagsByPackIndex) {
    const std::vector<uint32_t> packs = {43, 44, 45, 47, 48, 49, 250, 252, 201, 203};
    CTVWLibrary lib;
    Library(lib, packs);
    struct Case {
        const char* tag;
        std::vector<uint32_t> accepted;  // every other pack index refuses it
    };
    for (const Case& c : {
             Case{"FATHEAD", {43, 44, 45, 201, 203}},  // 201 and 203 are plain FAT indexes here
             Case{"FATHEAD32K", {47}},
             Case{"SLCFAT", {48}},
             Case{"SLCFAT32K", {49}},
             Case{"RFSFAT", {250}},
             Case{"RFSFATVer2", {252}},
             Case{"MBRHEAD", {43, 44, 45, 47, 48, 49, 250, 252, 201, 203}},
             Case{"SLCFAT3", {}},
         }) {
        SCOPED_TRACE(c.tag);
        std::string image(0x20000, '\0');
        std::memcpy(&image[0], c.tag, std::strlen(c.tag));
        Put32(image, 16, 0x1000);
        auto b = Make(image, &lib);
        for (size_t i = 0; i < packs.size(); ++i) {
            SCOPED_TRACE(packs[i]);
            const bool ok = std::find(c.accepted.begin(), c.accepted.end(), packs[i]) != c.accepted.end();
            EXPECT_EQ(b->CheckFatHeader(static_cast<int32_t>(i)), ok);
            uint64_t length = 0, start = 0;
            // 201 and 203 are no FAT family for the data range.
            EXPECT_EQ(b->GetImageDataRange(length, start, static_cast<int32_t>(i)),
                      ok && packs[i] != 201 && packs[i] != 203);
        }
        b->ReleaseFile();
    }
}

// The same buffer under the plain row: the SLC tags are not taken for 48 and
// 49, and 203 wants "FATHEAD32K".
TEST_F(TvwHeaderTest, PlainRowKeepsItsFatTags) {
    CTVWLibrary lib;
    Library(lib, {48, 203});
    std::string image(0x20000, '\0');
    std::memcpy(&image[0], "SLCFAT", 6);
    auto b = Make(image, &lib);
    EXPECT_TRUE(b->CheckFatHeader(0));
    b->SetModel(BufferModel{});
    EXPECT_FALSE(b->CheckFatHeader(0));
    std::memcpy(&image[0], "FATHEAD32K", 10);
    ASSERT_TRUE(b->WriteData(0, image.data(), 16));
    EXPECT_TRUE(b->CheckFatHeader(1));
    b->SetModel(TarvelWBufferModel());
    EXPECT_FALSE(b->CheckFatHeader(1));
    b->ReleaseFile();
}

// A header read behind a vendor header must lie wholly in the buffer; the
// range without its header is refused with the log line the caller reports.
TEST_F(TvwHeaderTest, DataRangeNeedsItsWholeHeader) {
    CTVWLibrary lib;
    Library(lib, {48, 53, 251, 46});
    const std::string vendor = tvtest::PackRow("48 SLCFAT behind a vendor header").image.substr(0, 1024);
    struct Case {
        const char* name;
        std::string image;
        int32_t device;
        const char* log;  // the log line, or null
    };
    std::string fatShort = vendor + std::string(559, '\0');
    std::memcpy(&fatShort[1024], "SLCFAT", 6);
    std::string recordShort = vendor + std::string(535, '\0');
    std::memcpy(&recordShort[1536], "FATHEAD", 7);
    const std::string gpt = tvtest::PackRow("251 GPTEXTFAT").image;
    std::string gptNoPart = gpt;
    std::memset(&gptNoPart[0], 0, 16);
    std::memcpy(&gptNoPart[0], "GPTEXTFAT_Var", 13);
    for (const Case& c : {
             Case{"FAT header cut by the buffer end", fatShort, 0, "The FATHEAD/MBRHEAD not contains."},
             Case{"FAT header with another tag", std::string(0x20000, 'x'), 0, "The FATHEAD/MBRHEAD not contains."},
             Case{"FATHEAD record cut by the buffer end", recordShort, 1, "The FATHEAD not contains."},
             Case{"FATHEAD record missing", std::string(4096, '\0'), 1, "The FATHEAD not contains."},
             Case{"container of another kind", gptNoPart, 2, nullptr},
             Case{"pack index without a range", tvtest::PackRow("46 mass header").image, 3, nullptr},
         }) {
        SCOPED_TRACE(c.name);
        tvtest::RecordingHost host;
        auto b = Make(c.image, &lib);
        b->SetOwnerWindow(host.hwnd());
        host.clear();
        uint64_t length = 5, start = 5;
        EXPECT_FALSE(b->GetImageDataRange(length, start, c.device));
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(start, 0u);
        EXPECT_FALSE(b->CheckFatHeader(c.device));
        std::vector<std::string> lines;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST) lines.push_back(tvtest::RecordingHost::Format(m));
        if (c.log)
            EXPECT_EQ(lines, std::vector<std::string>{std::string("UM_MESSAGE_REQUEST 4 ") + c.log});
        else
            EXPECT_TRUE(lines.empty());
        b->SetOwnerWindow(nullptr);
        b->ReleaseFile();
    }
}

// Sizes summed past 4 GiB stay whole in the image size and the data range.
TEST_F(TvwHeaderTest, RangesPastFourGiB) {
    CTVWLibrary lib;
    Library(lib, {250, 261});
    std::string fat(0x1000, '\0');
    std::memcpy(&fat[0], "RFSFAT", 6);
    for (size_t at : {16u, 28u, 40u, 52u, 64u}) Put32(fat, at, 0xF0000000);
    std::string q8x60(8192, '\0');
    std::memcpy(&q8x60[0], "Q8x60M2K_EMMCSMD", 16);
    for (size_t i = 0; i < 3; ++i) Put32(q8x60, 16 + 64 * i, 0xF0000000);  // raw partitions
    struct Case {
        const char* name;
        std::string image;
        int32_t device;
        uint64_t imageSize, start;
    };
    for (const Case& c : {Case{"RFSFAT", fat, 0, 5 * 0xF0000000ull + 0x10000, 512},
                          Case{"Q8x60M2K_EMMCSMD", q8x60, 1, 8192 + 3 * 0xF0000000ull, 8192}}) {
        SCOPED_TRACE(c.name);
        auto b = Make(c.image, &lib);
        EXPECT_TRUE(c.device == 0 ? b->CheckFatHeader(0) : CheckQ8x60M2KImage(*b));
        EXPECT_EQ(b->ImageSize(), c.imageSize);
        uint64_t length = 0, start = 0;
        ASSERT_TRUE(b->GetImageDataRange(length, start, c.device));
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(c.device == 0 ? length : start + length, c.imageSize);
        b->ReleaseFile();
    }
}

// A mango header counting more partitions than its 28 entries is no mango
// header here; the plain row counts the entries it holds.
TEST_F(TvwHeaderTest, MangoCountBeyondItsEntriesIsRefused) {
    std::string image = tvtest::PackRow("255 mango header").image;
    for (uint32_t count : {28u, 29u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        Put32(image, 40, count);
        auto b = Make(image);
        EXPECT_EQ(b->ReadMangoHeader(), count <= 28);
        EXPECT_EQ(b->MangoHeaderCopy().EntryCount(), count <= 28 ? count : 0u);
        b->SetModel(BufferModel{});
        EXPECT_TRUE(b->ReadMangoHeader());
        EXPECT_EQ(b->MangoHeaderCopy().EntryCount(), count);
        b->ReleaseFile();
    }
}

// The mass header copy holds only what the buffer has: a buffer cut below
// 512 bytes leaves the rest of the copy zero, whatever its file held before.
TEST_F(TvwHeaderTest, MassCopyStopsAtTheBufferEnd) {
    std::string image(600, '\xEE');
    std::memcpy(&image[0], "MassImageHeader", 15);
    auto b = Make(image);
    ASSERT_TRUE(b->CreateMapping(300));
    ASSERT_TRUE(b->ReadMassHeader());
    const auto* copy = reinterpret_cast<const uint8_t*>(&b->MassHeaderCopy());
    EXPECT_EQ(copy[299], 0xEE);
    EXPECT_TRUE(std::all_of(copy + 300, copy + 512, [](uint8_t v) { return v == 0; }));
    b->ReleaseFile();
}

// An SMD header whose device name, checksum and CRC are all erased reads as
// an empty one; one byte written there keeps all three as they are.
TEST_F(TvwHeaderTest, ErasedSmdFieldsReadEmpty) {
    std::string head = tvtest::PackRow("259 SMD header of 1536 bytes").image;
    std::memset(&head[133], 0xFF, 27);
    struct Case {
        size_t at;  // a byte written other than 0xFF, or 0 for none
        size_t device, checksum, crc;  // text lengths
    };
    for (const Case& c : {Case{0, 0, 0, 0}, Case{157, 19, 4, 4}, Case{133, 19, 4, 4}}) {
        SCOPED_TRACE(c.at);
        std::string image = head;
        if (c.at) image[c.at] = 'A';
        auto b = Make(image);
        ASSERT_TRUE(b->ReadSmdHeader());
        EXPECT_EQ(b->SmdHeaderCopy().ModelText(), "SMD-MODEL");
        EXPECT_EQ(b->SmdHeaderCopy().DeviceText().size(), c.device);
        EXPECT_EQ(b->SmdHeaderCopy().ChecksumText().size(), c.checksum);
        EXPECT_EQ(b->SmdHeaderCopy().CRCText().size(), c.crc);
        b->ReleaseFile();
    }
}

TEST_F(TvwHeaderTest, FileProbesAtTheirOffsets) {
    std::string vendor(1025, '\0');
    std::memcpy(&vendor[0], "\x7F\xAA\xAF\x7E", 4);
    struct Case {
        const char* name;
        std::string bytes;
        BOOL vendorHeader, cavHeader, matchesAt4;  // FileMatches "CAVHEAD0" at 4
    };
    for (const Case& c : {
             Case{"vendor header of 1025 bytes", vendor, TRUE, FALSE, FALSE},
             Case{"vendor header of 1024 bytes", vendor.substr(0, 1024), FALSE, FALSE, FALSE},
             Case{"CAVHEAD0", "CAVHEAD0 and data", FALSE, TRUE, FALSE},
             Case{"CAVHEAD1", "CAVHEAD1 and data", FALSE, FALSE, FALSE},
             Case{"CAVHEAD0 cut", "CAVHEAD", FALSE, FALSE, FALSE},
             Case{"at offset 4", "....CAVHEAD0", FALSE, FALSE, TRUE},
             Case{"cut at offset 4", "....CAVHEAD", FALSE, FALSE, FALSE},
         }) {
        SCOPED_TRACE(c.name);
        const std::string path = File(c.bytes);
        EXPECT_EQ(CMemoryMapFile::FileHasVendorHeader(path), c.vendorHeader);
        EXPECT_EQ(CMemoryMapFile::FileHasCavHeader(path), c.cavHeader);
        EXPECT_EQ(CMemoryMapFile::FileMatches(path, 4, 8, "CAVHEAD0"), c.matchesAt4);
    }
    EXPECT_FALSE(CMemoryMapFile::FileHasCavHeader(env.Path("missing.bin")));
    EXPECT_FALSE(CMemoryMapFile::FileHasVendorHeader(env.Path("missing.bin")));
}

}  // namespace
