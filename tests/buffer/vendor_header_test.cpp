#include "control/buffer/formats/vendor_header.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/messages.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace tvbuf;

namespace {

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + (i >> 8) + 5);
    return v;
}

// Text that the file loaders would take for Intel HEX.
std::vector<uint8_t> HexText(size_t n) {
    const std::string line = ":10000000000102030405060708090A0B0C0D0E0F78\r\n";
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(line[i % line.size()]);
    return v;
}

VendorHeaderFields SampleFields() {
    VendorHeaderFields f{};
    SetFieldText(f, VendorField::Model, "ABCDEFGHIJKLMNOPQRST");  // the whole width
    SetFieldText(f, VendorField::Country, "Korea / Line 3");
    SetFieldText(f, VendorField::Customer, "C0DE");
    SetFieldText(f, VendorField::Date, "2024-05-06");
    SetFieldText(f, VendorField::Manager, "Kim");
    SetFieldText(f, VendorField::Version, "V1.2");
    SetFieldText(f, VendorField::CheckSum, "0000ABCD");
    SetFieldText(f, VendorField::CRCSum, "00001234");
    SetFieldText(f, VendorField::ProductNo, "P-77");
    SetFieldText(f, VendorField::Memory, "KLMAG2GE4A");
    SetFieldText(f, VendorField::SecCode, "42");
    SetFieldText(f, VendorField::Etc, "remark");
    return f;
}

std::vector<uint8_t> BufferBytes(CMemoryMapFile& b) {
    std::vector<uint8_t> v(b.BufferSize());
    EXPECT_TRUE(b.ReadData(0, v.data(), v.size()));
    return v;
}

class VendorHeaderTest : public tvtest::IsolatedTest {
protected:
    std::unique_ptr<CMemoryMapFile> Make(const std::vector<uint8_t>& bytes, int32_t unit = -1, bool hPrefix = false) {
        auto b = std::make_unique<CMemoryMapFile>();
        b->SetHPrefixNames(hPrefix);
        b->OpenBufferFile(unit);
        EXPECT_TRUE(b->CreateMapping(bytes.size()));
        EXPECT_TRUE(b->WriteData(0, bytes.data(), bytes.size()));
        return b;
    }
    void TearDown() override { CMemoryMapFile::SetReserveHookForTest({}); }
    RunFlag run{1};
};

TEST_F(VendorHeaderTest, LayoutOfTheEncodedHeader) {
    const auto h = EncodeVendorHeader(SampleFields());
    EXPECT_EQ(std::vector<uint8_t>(h.begin(), h.begin() + 4), (std::vector<uint8_t>{0x7F, 0xAA, 0xAF, 0x7E}));
    // Field start, width and text (a text of the whole width has no NUL).
    struct Case {
        size_t offset, width;
        std::string text;
    };
    for (const Case& c : {Case{4, 20, "ABCDEFGHIJKLMNOPQRST"}, Case{24, 40, "Korea / Line 3"}, Case{64, 8, "C0DE"},
                          Case{72, 14, "2024-05-06"}, Case{86, 24, "Kim"}, Case{110, 20, "V1.2"},
                          Case{130, 10, "0000ABCD"}, Case{140, 10, "00001234"}, Case{150, 20, "P-77"},
                          Case{170, 20, "KLMAG2GE4A"}, Case{190, 20, "42"}, Case{210, 40, "remark"}}) {
        SCOPED_TRACE(c.offset);
        std::string field(reinterpret_cast<const char*>(h.data() + c.offset), c.width);
        EXPECT_EQ(field, c.text + std::string(c.width - c.text.size(), '\0'));
    }
    for (size_t i = 250; i < 1024; ++i) ASSERT_EQ(h[i], i < 592 ? 0x00 : 0xFF) << i;
}

TEST_F(VendorHeaderTest, FieldTextsAreCutToTheirWidth) {
    VendorHeaderFields f{};
    SetFieldText(f, VendorField::Customer, "123456789ABC");
    SetFieldText(f, VendorField::Etc, std::string(50, 'e'));
    EXPECT_EQ(FieldText(f, VendorField::Customer), "12345678");
    EXPECT_EQ(FieldText(f, VendorField::Etc), std::string(40, 'e'));
    EXPECT_EQ(f.Customer[8], '\0');
    EXPECT_EQ(FieldText(f, VendorField::Date), "");  // the neighbour is untouched
}

// The header goes in front of the data; the data moves up by 1,024 bytes and
// the tail falls off; the buffer file keeps its name and the transient file
// is gone. Text data that looks like a hex file is moved the same way.
TEST_F(VendorHeaderTest, WriteMovesTheDataBehindTheHeader) {
    struct Case {
        int32_t unit;
        bool hPrefix;
        const char* transient;
        bool hexText;
    };
    for (const Case& c : {Case{-1, false, "Header_tv.dat", false}, Case{-1, true, "HHeader_tv.dat", false},
                          Case{0, false, "Header0_tv.dat", true}, Case{1, true, "HHeader1_tv.dat", false}}) {
        SCOPED_TRACE(c.transient);
        const auto old = c.hexText ? HexText(2048) : Pattern(2048);
        auto b = Make(old, c.unit, c.hPrefix);
        const std::string path = b->BufferFilePath();
        EXPECT_EQ(b->VendorTransientPath(), env.moduleDir() + "/" + c.transient);

        ASSERT_TRUE(b->WriteVendorHeader(SampleFields(), &run));
        EXPECT_EQ(b->BufferFilePath(), path);
        EXPECT_TRUE(fs::exists(path));
        EXPECT_FALSE(fs::exists(b->VendorTransientPath()));
        EXPECT_EQ(b->BufferSize(), 2048u);
        const auto now = BufferBytes(*b);
        const auto header = EncodeVendorHeader(SampleFields());
        EXPECT_TRUE(std::equal(header.begin(), header.end(), now.begin()));
        EXPECT_TRUE(std::equal(old.begin(), old.begin() + 1024, now.begin() + 1024));

        // It reads back whole, also after the copy was cleared by a new mapping.
        ASSERT_TRUE(b->CreateMapping(2048));
        EXPECT_EQ(FieldText(b->VendorFields(), VendorField::Model), "");
        ASSERT_TRUE(b->ReadVendorHeader());
        const VendorHeaderFields expected = SampleFields();
        EXPECT_EQ(std::memcmp(&b->VendorFields(), &expected, sizeof expected), 0);
        EXPECT_EQ(FieldText(b->VendorFields(), VendorField::Model), "ABCDEFGHIJKLMNOPQRST");
        b->ReleaseFile();
    }
}

TEST_F(VendorHeaderTest, RewriteInPlaceKeepsTheDataAndResetsTheFill) {
    auto data = Pattern(4096);
    const auto first = EncodeVendorHeader(SampleFields());
    std::copy(first.begin(), first.end(), data.begin());
    for (size_t i = 250; i < 1024; ++i) data[i] = 0x5A;  // dirty the zero and 0xFF areas
    auto b = Make(data);

    VendorHeaderFields second{};
    SetFieldText(second, VendorField::Memory, "OTHER");
    ASSERT_TRUE(b->WriteVendorHeader(second, &run));
    const auto now = BufferBytes(*b);
    const auto expected = EncodeVendorHeader(second);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), now.begin()));
    EXPECT_TRUE(std::equal(data.begin() + 1024, data.end(), now.begin() + 1024));
    EXPECT_EQ(FieldText(b->VendorFields(), VendorField::Memory), "OTHER");
}

// The copy describes the current buffer only: once the header is gone, a
// failed read leaves every field empty, not the texts of the old header.
TEST_F(VendorHeaderTest, FailedReadClearsTheCopy) {
    struct Case {
        const char* name;
        bool header;       // the buffer held a header that was read
        size_t magicByte;  // then this byte of the magic is changed
    };
    for (const Case& c : {Case{"first magic byte", true, 0}, Case{"last magic byte", true, 3},
                          Case{"fields set without a header", false, 0}}) {
        SCOPED_TRACE(c.name);
        auto data = Pattern(2048);
        const auto header = EncodeVendorHeader(SampleFields());
        if (c.header) std::copy(header.begin(), header.end(), data.begin());
        auto b = Make(data);
        if (c.header) {
            ASSERT_TRUE(b->ReadVendorHeader());
            const uint8_t other = static_cast<uint8_t>(~data[c.magicByte]);
            ASSERT_TRUE(b->WriteData(c.magicByte, &other, 1));
        } else {
            b->VendorFields() = SampleFields();
        }
        ASSERT_EQ(FieldText(b->VendorFields(), VendorField::Model), "ABCDEFGHIJKLMNOPQRST");
        EXPECT_FALSE(b->ReadVendorHeader());
        const VendorHeaderFields empty{};
        EXPECT_EQ(std::memcmp(&b->VendorFields(), &empty, sizeof empty), 0);
        b->ReleaseFile();
    }
}

TEST_F(VendorHeaderTest, SizesThatCanHoldAHeader) {
    struct Case {
        size_t size;
        bool withMagic;
        BOOL read;
        BOOL write;
    };
    // Reading needs 258 bytes; writing needs room for the whole header.
    for (const Case& c : {Case{257, true, FALSE, FALSE}, Case{258, true, TRUE, FALSE}, Case{1023, true, TRUE, FALSE},
                          Case{1023, false, FALSE, FALSE}, Case{1024, false, FALSE, TRUE}}) {
        SCOPED_TRACE(c.size);
        auto data = Pattern(c.size);
        if (c.withMagic) std::memcpy(data.data(), "\x7F\xAA\xAF\x7E" "MODEL", 10);
        auto b = Make(data);
        EXPECT_EQ(b->ReadVendorHeader(), c.read);
        EXPECT_EQ(FieldText(b->VendorFields(), VendorField::Model), c.read ? std::string_view("MODEL") : "");
        EXPECT_EQ(b->WriteVendorHeader(SampleFields(), &run), c.write);
        if (c.write) {
            EXPECT_TRUE(b->ReadVendorHeader());
        } else {
            EXPECT_EQ(BufferBytes(*b), data);
        }
        b->ReleaseFile();
    }
}

// A failure after the data left the buffer file puts the file back: same
// name, same bytes, mapped and usable, and no transient file left over.
TEST_F(VendorHeaderTest, FailedMoveRestoresTheBuffer) {
    struct Case {
        const char* name;
        bool fullDisk;
        int32_t runFlag;
    };
    for (const Case& c : {Case{"disk full", true, 1}, Case{"stopped", false, 0}}) {
        SCOPED_TRACE(c.name);
        const auto old = Pattern(3 * 65536 + 100);
        auto b = Make(old);
        const std::string path = b->BufferFilePath();
        if (c.fullDisk) CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
        run = c.runFlag;

        EXPECT_FALSE(b->WriteVendorHeader(SampleFields(), &run));
        CMemoryMapFile::SetReserveHookForTest({});
        run = 1;
        EXPECT_EQ(b->BufferFilePath(), path);
        EXPECT_FALSE(fs::exists(b->VendorTransientPath()));
        ASSERT_TRUE(b->HasMapping());
        EXPECT_EQ(b->BufferSize(), old.size());
        EXPECT_EQ(BufferBytes(*b), old);
        // And the buffer still works.
        EXPECT_TRUE(b->WriteVendorHeader(SampleFields(), &run));
        EXPECT_TRUE(b->ReadVendorHeader());
        b->ReleaseFile();
    }
}

// The move reports the load progress by windows of bytes copied: the data
// start at 1,024, so the last piece adds no window to the count.
TEST_F(VendorHeaderTest, MoveProgressCountsWindowsCopied) {
    constexpr uint64_t W = kWindowSize;
    tvtest::RecordingHost host;
    auto b = Make(Pattern(2 * W + 512));
    b->SetOwnerWindow(host.hwnd());
    host.clear();
    ASSERT_TRUE(b->WriteVendorHeader(SampleFields(), &run));
    std::vector<std::pair<UINT, WPARAM>> progress;
    for (const auto& m : host.messages()) {
        if (m.msg != UM_PROGRESS_RANGE && m.msg != UM_PROGRESS_POS) continue;
        EXPECT_EQ(m.lParam, CC_FILE_OPEN);
        progress.emplace_back(m.msg, m.wParam);
    }
    const std::vector<std::pair<UINT, WPARAM>> expected = {
        {UM_PROGRESS_RANGE, 2}, {UM_PROGRESS_POS, 1}, {UM_PROGRESS_POS, 2}, {UM_PROGRESS_POS, 2}, {UM_PROGRESS_POS, 2}};
    EXPECT_EQ(progress, expected);
    b->SetOwnerWindow(nullptr);
    b->ReleaseFile();
}

TEST_F(VendorHeaderTest, NothingWithoutABuffer) {
    CMemoryMapFile b;
    EXPECT_FALSE(b.ReadVendorHeader());
    EXPECT_FALSE(b.WriteVendorHeader(SampleFields(), &run));
    b.OpenBufferFile(-1);  // file, but no mapping
    EXPECT_FALSE(b.ReadVendorHeader());
    EXPECT_FALSE(b.WriteVendorHeader(SampleFields(), &run));
}

}  // namespace
