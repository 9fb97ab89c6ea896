#include "control/buffer/files/load_checks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "control/buffer/images/image_headers.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/buffer/merge_test_support.h"

using namespace tvbuf;

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr const char* kSelected = "KLMAG2GEAC-B031";
constexpr const char* kSibling = "KLMAG4FEAC-B031";  // same family as the selected device
constexpr const char* kStranger = "THGBMBG6D1KBAIT";  // another family
constexpr const char* kLoner = "H26M31001GPR";        // no family
constexpr const char* kLongName = "KLMAG2GEAC-B031-EXTENDED-TYPE";  // 29 characters

constexpr const char* kSumsText = "The calculated Checksum/CRC value is different from Header information.";
constexpr const char* kHeaderSumsText = "The calculated CRC or Checksum value is different from Header information.";
constexpr const char* kDeviceText = "The device is different from Header information.";

using tvtest::merges::Field;
using tvtest::merges::Hex4;
using tvtest::merges::kChecksumStarted;
using tvtest::merges::kCRCStarted;
using tvtest::merges::kFillStarted;
using tvtest::merges::Request;
using tvtest::merges::Sums;
using tvtest::merges::Warning;
std::string Log(const std::string& text) { return Request(4, text); }

Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}
void Put(Bytes& image, size_t at, const std::string& bytes) { std::memcpy(image.data() + at, bytes.data(), bytes.size()); }
void Put32(Bytes& image, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The sums of bytes [from, end] with `from` bytes before them counted as
// erased, as the units compute them for images whose headers they skip.
Sums Expected(const Bytes& image, uint64_t from, uint64_t end) {
    return tvtest::merges::Expected(std::string(image.begin(), image.end()), from, end);
}

// An identity: name, and the two sum texts each with its NUL.
std::string Identity(const std::string& name, const std::string& checksum, const std::string& crc) {
    return Field(name, 20) + Field(checksum, 5) + Field(crc, 5);
}

TVKDeviceRecord Record(const char* name, int32_t family) {
    TVKDeviceRecord r{};
    std::strncpy(r.Name, name, sizeof r.Name - 1);
    r.FamilyId = family;
    r.Width = 8;
    r.ChecksumEnd = -1;
    return r;
}

class LoadChecksTest : public tvtest::OwnedBufferTest {
protected:
    // Record 0 is the selected device, with the checksum range [start, end];
    // records 1 to 3 are a device of its family, one of another family and
    // one of none.
    void Select(uint16_t algorithm, int64_t start = 0, int64_t end = -1, uint8_t fileFamily = 0,
                const char* name = kSelected) {
        TVKLibraryTables tables;
        TVKDeviceRecord own = Record(name, 7);
        own.Algorithm = algorithm;
        own.FileFamily = fileFamily;
        own.ChecksumStart = start;
        own.ChecksumEnd = end;
        tables.Devices = {own, Record(kSibling, 7), Record(kStranger, 9), Record(kLoner, 0)};
        library.SetTables(std::move(tables));
        buf.SetLibrary(&library);
    }
    // The image in a buffer of its size and in the file the checks read.
    void Load(const Bytes& image) {
        ASSERT_NO_FATAL_FAILURE(Make(image.size()));
        ASSERT_TRUE(buf.WriteData(0, image.data(), image.size()));
        tvtest::WriteFile(Path(), std::string(image.begin(), image.end()));
        host.clear();
    }
    std::string Path() const { return env.Path("image.bin"); }
    LoadCheckInput Input(LoadReporting reporting = LoadReporting::Boxes) {
        LoadCheckInput in;
        in.device = 0;
        in.path = Path();
        in.binaryLoad = true;
        in.reporting = reporting;
        return in;
    }
    // The message requests the host got (progress left out).
    Lines Requests() {
        Lines out;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST) out.push_back(tvtest::RecordingHost::Format(m));
        return out;
    }
    std::string Text(uint64_t at, size_t length) {
        const Bytes b = Get(at, length);
        return {b.begin(), b.end()};
    }

    CTVKLibrary library{TarvelKValues()};
};

TEST_F(LoadChecksTest, FamilyNeedsTheSamePositiveIdOnBothRecords) {
    Select(0);
    struct Case {
        std::string name;
        BOOL same;
    } cases[] = {
        {kSibling, TRUE},
        {kStranger, FALSE},
        {kLoner, FALSE},
        {"NO-SUCH-DEVICE", FALSE},
        {std::string(kSibling) + std::string("\0junk", 5), TRUE},  // the text ends at its NUL
        {kSelected, TRUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsSameDeviceFamily(library, 0, c.name), c.same);
    }
    // A family id of 0 on either side is no family, even for the device's own name.
    EXPECT_FALSE(IsSameDeviceFamily(library, 3, kLoner));
    EXPECT_FALSE(IsSameDeviceFamily(library, 3, kSibling));
    EXPECT_FALSE(IsSameDeviceFamily(library, 1, kLoner));
    EXPECT_FALSE(IsSameDeviceFamily(library, 9, kSibling));
}

TEST(LoadCheckTexts, SumTextsAreReadAsHexNumbers) {
    struct Case {
        const char* text;
        std::optional<uint32_t> value;
    } cases[] = {{"1A2B", 0x1A2B}, {"1a2b", 0x1A2B}, {" 00ff", 0xFF}, {"0x10", 0x10}, {"12G4", 0x12},
                 {"", std::nullopt}, {"ZZ", std::nullopt}, {"0x", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseHexText(c.text), c.value);
    }
    EXPECT_EQ(SumText(0xBEEF), "BEEF");
    EXPECT_EQ(SumText(0x00A0), "00A0");
}

// ---- Identity by image type -----------------------------------------------

constexpr int64_t kDataStart = 8192;  // the checksum range starts behind every header
constexpr size_t kImageBytes = 12288;

struct IdentityCase {
    const char* what;
    const char* name;
    enum { Own, Other, OtherCRC, LowerCase } sums;
    bool shortBuffer;  // the buffer ends one byte before the header's end
    BOOL ok;
    const char* warning;  // nullptr: none
};
const IdentityCase kIdentityCases[] = {
    {"own name and sums", kSelected, IdentityCase::Own, false, TRUE, nullptr},
    {"own name, other checksum", kSelected, IdentityCase::Other, false, FALSE, kSumsText},
    {"own name, other CRC", kSelected, IdentityCase::OtherCRC, false, FALSE, kSumsText},
    {"own name, lower-case sums", kSelected, IdentityCase::LowerCase, false, FALSE, kSumsText},
    {"same family, other sums", kSibling, IdentityCase::Other, false, TRUE, nullptr},
    {"other family", kStranger, IdentityCase::Own, false, FALSE, kDeviceText},
    {"no family", kLoner, IdentityCase::Own, false, FALSE, kDeviceText},
    {"header cut short", kSelected, IdentityCase::Own, true, FALSE, kDeviceText},
};

// The sum texts a case stores.
std::pair<std::string, std::string> StoredSums(const IdentityCase& c, const Sums& sums) {
    switch (c.sums) {
        case IdentityCase::Own:
            return {sums.checksum, sums.crc};
        case IdentityCase::LowerCase:
            return {Lower(sums.checksum), Lower(sums.crc)};
        case IdentityCase::OtherCRC:
            return {sums.checksum, Hex4(std::stoul(sums.crc, nullptr, 16) ^ 0x8000)};
        case IdentityCase::Other:
            break;
    }
    return {Hex4(std::stoul(sums.checksum, nullptr, 16) + 1), sums.crc};
}

TEST_F(LoadChecksTest, IdentityIsComparedWhereTheImageTypeKeepsIt) {
    struct Place {
        uint16_t algorithm;
        size_t at;
        size_t headerEnd;
    } places[] = {{259, 1072, 1536}, {261, 1840, 2560}, {265, 1840, 2560}, {262, 2096, 2560}, {263, 7680, 7710},
                  {264, 7680, 7710}, {266, 480, 510},   {267, 480, 510},   {268, 480, 510},   {272, 480, 510},
                  {273, 480, 510},   {274, 480, 510},   {277, 480, 510},   {279, 480, 510},   {280, 480, 510},
                  {271, 2530, 2560}};
    for (const auto& p : places) {
        for (const auto& c : kIdentityCases) {
            SCOPED_TRACE(testing::Message() << p.algorithm << ": " << c.what);
            Bytes full(kImageBytes, 0);
            const Bytes data = Random(kImageBytes - kDataStart, p.algorithm);
            std::copy(data.begin(), data.end(), full.begin() + kDataStart);
            const Sums sums = Expected(full, kDataStart, kImageBytes - 1);
            Bytes image = c.shortBuffer ? Bytes(p.headerEnd - 1, 0) : full;
            if (c.sums == IdentityCase::LowerCase) {
                ASSERT_NE(Lower(sums.checksum + sums.crc), sums.checksum + sums.crc) << "data without letters";
            }
            const auto [checksum, crc] = StoredSums(c, sums);
            const std::string id = Identity(c.name, checksum, crc);
            Put(image, p.at, id.substr(0, std::min(id.size(), image.size() - p.at)));
            Select(p.algorithm, kDataStart, kImageBytes - 1);
            ASSERT_NO_FATAL_FAILURE(Load(image));

            EXPECT_EQ(CheckAfterLoading(buf, Input(), &run), c.ok);
            Lines expected = {kChecksumStarted, kCRCStarted};
            if (c.warning) expected.push_back(Warning(c.warning));
            EXPECT_EQ(Requests(), expected);
            if (!c.shortBuffer) {
                EXPECT_EQ(Hex4(buf.BufferChecksum()), sums.checksum);
                EXPECT_EQ(Hex4(buf.BufferCRC()), sums.crc);
            }
            EXPECT_EQ(Get(0, image.size()), image) << "a compare writes nothing";
        }
    }
}

// Type 290 compares only the sums; the device was tested before loading.
TEST_F(LoadChecksTest, CommonTarImagesCompareOnlyTheSums) {
    struct Case {
        const char* name;
        bool ownSums;
        BOOL ok;
    } cases[] = {{kStranger, true, TRUE}, {kSelected, false, FALSE}, {kLoner, false, FALSE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image(kImageBytes, 0);
        const Bytes data = Random(kImageBytes - kDataStart, 290);
        std::copy(data.begin(), data.end(), image.begin() + kDataStart);
        const Sums sums = Expected(image, kDataStart, kImageBytes - 1);
        Put(image, 480, Identity(c.name, c.ownSums ? sums.checksum : "0000", sums.crc));
        Select(kAlgCommonTar, kDataStart, kImageBytes - 1);
        ASSERT_NO_FATAL_FAILURE(Load(image));
        EXPECT_EQ(CheckAfterLoading(buf, Input(), &run), c.ok);
        Lines expected = {kChecksumStarted, kCRCStarted};
        if (!c.ok) expected.push_back(Warning(kSumsText));
        EXPECT_EQ(Requests(), expected);
    }
}

TEST_F(LoadChecksTest, ExpandedContainerGetsTheIdentityStamped) {
    for (uint16_t algorithm : {uint16_t{261}, uint16_t{265}}) {
        SCOPED_TRACE(algorithm);
        Bytes image(kImageBytes, 0xEE);
        const Bytes data = Random(kImageBytes - kDataStart, 7);
        std::copy(data.begin(), data.end(), image.begin() + kDataStart);
        const Sums sums = Expected(image, kDataStart, kImageBytes - 1);
        Select(algorithm, kDataStart, kImageBytes - 1);
        ASSERT_NO_FATAL_FAILURE(Load(image));
        LoadCheckInput in = Input();
        in.containerAnswer = 0;
        EXPECT_TRUE(CheckAfterLoading(buf, in, &run));
        EXPECT_EQ(Requests(), (Lines{kChecksumStarted, kCRCStarted}));
        EXPECT_EQ(Text(1840, 30), Identity(kSelected, sums.checksum, sums.crc));
        EXPECT_EQ(Get(1839, 1), Bytes{0xEE});
        EXPECT_EQ(Get(1870, 1), Bytes{0xEE});
        // Opened again as an image in buffer layout, it compares clean.
        host.clear();
        EXPECT_TRUE(CheckAfterLoading(buf, Input(), &run));
        EXPECT_EQ(Requests(), (Lines{kChecksumStarted, kCRCStarted}));
    }
}

TEST_F(LoadChecksTest, Type269HeaderIsStampedWhenEmptyElseCompared) {
    struct Case {
        const char* what;
        std::string stored;  // 28 bytes at 88; "own" gets the image's sums
        size_t size;
        BOOL ok;
        const char* warning;
    };
    const Bytes data = Random(kImageBytes - kDataStart, 269);
    Bytes base(kImageBytes, 0);
    std::copy(data.begin(), data.end(), base.begin() + kDataStart);
    const Sums sums = Expected(base, kDataStart, kImageBytes - 1);
    const std::string own = Field(kSelected, 20) + sums.checksum + sums.crc;
    const Case cases[] = {
        {"empty: stamped", std::string(28, '\0'), kImageBytes, TRUE, nullptr},
        {"own identity", own, kImageBytes, TRUE, nullptr},
        {"other sums", Field(kSelected, 20) + "0000" + sums.crc, kImageBytes, FALSE, kSumsText},
        {"same family", Field(kSibling, 20) + "0000" + "0000", kImageBytes, TRUE, nullptr},
        {"other family", Field(kStranger, 20) + sums.checksum + sums.crc, kImageBytes, FALSE, kDeviceText},
        {"header cut short", std::string(28, '\0'), 615, FALSE, kDeviceText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image(base.begin(), base.begin() + static_cast<long>(c.size));
        Put(image, 64, "\x01\x02\x03\x04\x05\x06\x07\x08");
        Put(image, 88, c.stored);
        Put(image, 116, "TAIL");
        Select(269, kDataStart, kImageBytes - 1);
        ASSERT_NO_FATAL_FAILURE(Load(image));
        EXPECT_EQ(CheckAfterLoading(buf, Input(), &run), c.ok);
        Lines expected = {kChecksumStarted, kCRCStarted};
        if (c.warning) expected.push_back(Warning(c.warning));
        EXPECT_EQ(Requests(), expected);
        Bytes after = image;
        if (c.ok && c.stored == std::string(28, '\0')) Put(after, 88, own);
        EXPECT_EQ(Get(0, image.size()), after);
    }
}

// The identity always carries this buffer's sums: the options that skip the
// sums after loading do not leave stale ones to stamp or compare.
TEST_F(LoadChecksTest, IdentityUsesSumsOfThisBufferWhenTheOptionsSkipThem) {
    Bytes image(kImageBytes, 0);
    const Bytes data = Random(kImageBytes - kDataStart, 5);
    std::copy(data.begin(), data.end(), image.begin() + kDataStart);
    const Sums sums = Expected(image, kDataStart, kImageBytes - 1);
    Select(269, kDataStart, kImageBytes - 1);
    ASSERT_NO_FATAL_FAILURE(Load(image));
    buf.SetBufferChecksum(0xBEEF);
    buf.SetBufferCRC(0xBEEF);
    LoadCheckInput in = Input();
    in.checksumFileLoad = false;
    in.crcSumFileLoad = false;
    EXPECT_TRUE(CheckAfterLoading(buf, in, &run));
    EXPECT_EQ(Requests(), (Lines{kChecksumStarted, kCRCStarted}));
    EXPECT_EQ(Text(88, 28), Field(kSelected, 20) + sums.checksum + sums.crc);
}

TEST_F(LoadChecksTest, StoppedSumsEndTheChecksWithoutAStamp) {
    Bytes image(kImageBytes, 0);
    Put(image, kDataStart, "data");
    Select(269, kDataStart, kImageBytes - 1);
    ASSERT_NO_FATAL_FAILURE(Load(image));
    host.OnMessage([this](const tvtest::RecordedMessage& m) -> LRESULT {
        if (m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE) run = 0;
        return 0;
    });
    EXPECT_FALSE(CheckAfterLoading(buf, Input(), &run));
    EXPECT_EQ(Requests(), (Lines{kChecksumStarted}));
    EXPECT_EQ(buf.BufferChecksum(), 0);
    EXPECT_EQ(Get(88, 28), Bytes(28, 0));
}

TEST_F(LoadChecksTest, OtherTypesHaveNoIdentityCheck) {
    for (uint16_t algorithm : {uint16_t{0}, uint16_t{119}, uint16_t{275}, uint16_t{289}, uint16_t{401}}) {
        SCOPED_TRACE(algorithm);
        Bytes image = Random(4096, algorithm);
        Select(algorithm);
        ASSERT_NO_FATAL_FAILURE(Load(image));
        EXPECT_TRUE(CheckAfterLoading(buf, Input(), &run));
        EXPECT_EQ(Requests(), (Lines{kChecksumStarted, kCRCStarted}));
    }
}

// The silent open checks the identity of types 261, 265 and 269 only, logs
// the sums text and still warns of another device.
TEST_F(LoadChecksTest, SilentOpenChecksFewerIdentitiesAndLogsTheSumsText) {
    struct Case {
        uint16_t algorithm;
        size_t at;
        const char* name;
        bool ownSums;
        BOOL ok;
        std::string request;  // empty: none beyond the command states
    } cases[] = {
        {266, 480, kStranger, false, TRUE, ""},
        {259, 1072, kStranger, false, TRUE, ""},
        {290, 480, kSelected, false, TRUE, ""},
        {261, 1840, kSelected, false, FALSE, Log(kSumsText)},
        {265, 1840, kStranger, true, FALSE, Warning(kDeviceText)},
        {261, 1840, kSibling, false, TRUE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.algorithm << " " << c.name);
        Bytes image(kImageBytes, 0);
        const Bytes data = Random(kImageBytes - kDataStart, 1);
        std::copy(data.begin(), data.end(), image.begin() + kDataStart);
        const Sums sums = Expected(image, kDataStart, kImageBytes - 1);
        Put(image, c.at, Identity(c.name, c.ownSums ? sums.checksum : "0000", sums.crc));
        Select(c.algorithm, kDataStart, kImageBytes - 1);
        ASSERT_NO_FATAL_FAILURE(Load(image));
        EXPECT_EQ(CheckAfterLoading(buf, Input(LoadReporting::Silent), &run), c.ok);
        Lines expected = {kChecksumStarted, kCRCStarted};
        if (!c.request.empty()) expected.push_back(c.request);
        EXPECT_EQ(Requests(), expected);
    }

    // Type 269: other sums logged, another device a warning.
    const struct {
        const char* name;
        std::string request;
    } header269[] = {{kSelected, Log(kSumsText)}, {kStranger, Warning(kDeviceText)}};
    for (const auto& c : header269) {
        SCOPED_TRACE(c.name);
        Bytes image(kImageBytes, 0);
        Put(image, 88, Field(c.name, 20) + "0000" + "0000");
        Select(269, kDataStart, kImageBytes - 1);
        ASSERT_NO_FATAL_FAILURE(Load(image));
        EXPECT_FALSE(CheckAfterLoading(buf, Input(LoadReporting::Silent), &run));
        EXPECT_EQ(Requests(), (Lines{kChecksumStarted, kCRCStarted, c.request}));
    }
}

// ---- Mass and mango headers -----------------------------------------------

TEST_F(LoadChecksTest, MassAndMangoTypesNeedTheirHeaders) {
    Bytes mass(4096, 0), mango(4096, 0), plain = Random(4096, 3);
    Put(mass, 0, "MassImageHeader");
    Put(mango, 0, Field("eMMCEFS", 16));
    const std::string noMass = "Can not open the file because the mass header not contains.";
    const std::string noMango = "Can not open the file because the mango header not contains.";
    struct Case {
        uint16_t algorithm;
        const Bytes& image;
        LoadReporting reporting;
        BOOL ok;
        Lines requests;
    } cases[] = {
        {kAlgMassImage, mass, LoadReporting::Boxes, TRUE, {kChecksumStarted, kCRCStarted}},
        {kAlgMassImage, plain, LoadReporting::Boxes, FALSE, {Request(0, noMass)}},
        {kAlgMassImage, mango, LoadReporting::Boxes, FALSE, {Request(0, noMass)}},
        {kAlgMassImage, plain, LoadReporting::Silent, FALSE, {Request(4, noMass)}},
        {kAlgMango, mango, LoadReporting::Boxes, TRUE, {kChecksumStarted, kCRCStarted}},
        {kAlgMango, plain, LoadReporting::Boxes, FALSE, {Request(0, noMango)}},
        {kAlgMango, plain, LoadReporting::Silent, FALSE, {Request(4, noMango)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.algorithm << " " << c.requests.size());
        Select(c.algorithm);
        ASSERT_NO_FATAL_FAILURE(Load(c.image));
        EXPECT_EQ(CheckAfterLoading(buf, Input(c.reporting), &run), c.ok);
        EXPECT_EQ(Requests(), c.requests);
        EXPECT_EQ(Get(0, c.image.size()), c.image);
    }
}

// ---- SMD images -----------------------------------------------------------

constexpr uint64_t kHalf512 = 0x2000000;

// An SMD header: tag, model, die size at 108, swap word at 116, and the
// 27 bytes of device, checksum and CRC from 133.
Bytes SmdHeader(uint32_t dieSize, uint32_t swap, const std::string& fields = std::string(27, '\0')) {
    Bytes h(160, 0);
    Put(h, 0, "SMDHEADB");
    Put(h, 8, "MODEL-X");
    Put32(h, 108, dieSize);
    Put32(h, 116, swap);
    Put(h, 133, fields);
    return h;
}

// A file of `size` bytes, holes but for `head` at 0 and the given bytes.
void SparseFile(const std::string& path, uint64_t size, const Bytes& head,
                const std::vector<std::pair<uint64_t, uint8_t>>& marks) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    for (const auto& [at, value] : marks) ASSERT_EQ(pwrite(fd, &value, 1, static_cast<off_t>(at)), 1);
    close(fd);
}

TEST_F(LoadChecksTest, SmdDiesAreSwappedWhenTheEmptyHeaderAsks) {
    const uint64_t H = kHalf512;
    const Bytes header = SmdHeader(0x4000000, 1);
    Select(0, 0, 4095);
    ASSERT_NO_FATAL_FAILURE(Make(160 + 2 * H));
    ASSERT_TRUE(buf.WriteData(0, header.data(), header.size()));
    ASSERT_NO_FATAL_FAILURE(SparseFile(Path(), 160 + 2 * H, header,
                                       {{160, 'A'}, {160 + H - 1, 'a'}, {160 + H, 'B'}, {160 + 2 * H - 1, 'b'}}));
    host.clear();

    EXPECT_TRUE(CheckAfterLoading(buf, Input(), &run));
    const Lines requests = Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), Log("512Mbit SMD Binary Swap ..."));
    EXPECT_EQ(Get(160, 1), Bytes{'B'});
    EXPECT_EQ(Get(160 + H - 1, 1), Bytes{'b'});
    EXPECT_EQ(Get(160 + H, 1), Bytes{'A'});
    EXPECT_EQ(Get(160 + 2 * H - 1, 1), Bytes{'a'});
    EXPECT_EQ(Get(0, 133), Bytes(header.begin(), header.begin() + 133)) << "the header stays where it was";
    EXPECT_EQ(Text(133, 19), Field(kSelected, 19)) << "then stamped";
}

// A die the file holds only in part: the rest of its place in the buffer
// takes 0xFF, not what stood there.
TEST_F(LoadChecksTest, SmdDieBeyondTheFileEndIsFilled) {
    const uint64_t H = kHalf512;
    const Bytes header = SmdHeader(0x4000000, 1);
    Select(0, 0, 4095);
    ASSERT_NO_FATAL_FAILURE(Make(160 + 2 * H));
    ASSERT_TRUE(buf.FillData(0, 160 + 2 * H, 0x5A));
    ASSERT_TRUE(buf.WriteData(0, header.data(), header.size()));
    // The file ends 100 bytes into the B die.
    ASSERT_NO_FATAL_FAILURE(
        SparseFile(Path(), 160 + H + 100, header, {{160, 'A'}, {160 + H, 'B'}, {160 + H + 99, 'b'}}));
    host.clear();

    EXPECT_TRUE(CheckAfterLoading(buf, Input(), &run));
    EXPECT_EQ(Get(160, 1), Bytes{'B'});
    EXPECT_EQ(Get(160 + 99, 1), Bytes{'b'});
    EXPECT_EQ(Get(160 + 100, 1), Bytes{0xFF});
    EXPECT_EQ(Get(160 + H - 1, 1), Bytes{0xFF});
    EXPECT_EQ(Get(160 + H, 1), Bytes{'A'});
    EXPECT_EQ(Get(160 + 2 * H - 1, 1), Bytes{0x00});
}

TEST_F(LoadChecksTest, SmdHeadersThatRefuseOrSkipTheSwap) {
    const std::string invalid = "The SMD header is invalid.";
    Bytes data = Random(4096 - 160, 9);
    auto image = [&](const Bytes& header) {
        Bytes b = header;
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    Bytes probe = image(SmdHeader(0, 0));
    const Sums sums = Expected(probe, 160, 4095);
    const std::string ownFields = Field(kSelected, 19) + sums.checksum + sums.crc;
    struct Case {
        const char* what;
        Bytes header;
        uint64_t bufferSize;  // 0: the image's
        uint64_t fileSize;    // 0: the image's
        LoadReporting reporting;
        BOOL ok;
        Lines requests;
    } cases[] = {
        {"device field set: never swapped", SmdHeader(0x6000000, 1, ownFields), 0, 0, LoadReporting::Boxes, TRUE,
         {kChecksumStarted, kCRCStarted}},
        {"swap word 2: neither swapped nor refused", SmdHeader(0x4000000, 2), 0, 0, LoadReporting::Boxes, TRUE,
         {kChecksumStarted, kCRCStarted}},
        {"die size 0x6000000", SmdHeader(0x6000000, 1), 0, 0, LoadReporting::Boxes, FALSE, {Warning(invalid)}},
        {"erased fields count as empty", SmdHeader(0x6000000, 1, std::string(27, '\xFF')), 0, 0,
         LoadReporting::Boxes, FALSE, {Warning(invalid)}},
        {"silent: logged", SmdHeader(0x6000000, 1), 0, 0, LoadReporting::Silent, FALSE, {Log(invalid)}},
        {"1 Gbit: A die beyond the buffer", SmdHeader(0x8000000, 1), 0, 0, LoadReporting::Boxes, FALSE,
         {Log("1Gbit SMD Binary Swap ..."), Warning("Failed the A Die swap of 1Gbit SMD binary.")}},
        {"512 Mbit: B die beyond the file", SmdHeader(0x4000000, 1), 160 + kHalf512 + 1, 1000, LoadReporting::Boxes,
         FALSE, {Log("512Mbit SMD Binary Swap ..."), Warning("Failed the B Die swap of 512Mbit SMD binary.")}},
        {"silent: B die failure logged", SmdHeader(0x4000000, 1), 160 + kHalf512 + 1, 1000, LoadReporting::Silent,
         FALSE, {Log("512Mbit SMD Binary Swap ..."), Log("Failed the B Die swap of 512Mbit SMD binary.")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes img = image(c.header);
        Select(0, 0, 4095);
        ASSERT_NO_FATAL_FAILURE(Make(c.bufferSize ? c.bufferSize : img.size()));
        ASSERT_TRUE(buf.WriteData(0, img.data(), img.size()));
        const uint64_t fileSize = c.fileSize ? c.fileSize : img.size();
        tvtest::WriteFile(Path(), std::string(img.begin(), img.begin() + static_cast<long>(fileSize)));
        host.clear();
        EXPECT_EQ(CheckAfterLoading(buf, Input(c.reporting), &run), c.ok);
        EXPECT_EQ(Requests(), c.requests);
        if (c.ok) {
            EXPECT_EQ(Get(160, data.size()), data) << "not swapped";
        }
    }
}

TEST_F(LoadChecksTest, SmdHeaderIsStampedWhenEmptyThenCompared) {
    const Bytes data = Random(4096 - 160, 4);
    struct Case {
        const char* what;
        const char* device;  // selected device's name
        std::string fields;  // "": empty, stamped
        bool ownSums;
        Lines warnings;
    } cases[] = {
        {"empty: stamped", kSelected, "", true, {}},
        {"long name: stamped as far as the field holds it", kLongName, "", true, {}},
        {"own", kSelected, kSelected, true, {}},
        {"other sums", kSelected, kSelected, false, {Warning(kHeaderSumsText)}},
        {"same family is still another device", kSelected, kSibling, true, {Warning(kDeviceText)}},
        {"other family", kSelected, kStranger, false, {Warning(kHeaderSumsText), Warning(kDeviceText)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes img = SmdHeader(0x4000000, 0);
        img.insert(img.end(), data.begin(), data.end());
        const Sums sums = Expected(img, 160, 4095);
        if (!c.fields.empty())
            Put(img, 133, Field(c.fields, 19) + (c.ownSums ? sums.checksum : "0000") + sums.crc);
        Select(0, 0, 4095, 0, c.device);
        ASSERT_NO_FATAL_FAILURE(Load(img));
        EXPECT_TRUE(CheckAfterLoading(buf, Input(), &run));
        Lines expected = {kChecksumStarted, kCRCStarted};
        expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        EXPECT_EQ(Requests(), expected);
        if (c.fields.empty()) {
            EXPECT_EQ(Text(133, 27), Field(c.device, 19) + sums.checksum + sums.crc);
            EXPECT_EQ(buf.SmdHeaderCopy().DeviceText(), std::string(c.device).substr(0, 19));
            EXPECT_EQ(buf.SmdHeaderCopy().ChecksumText(), sums.checksum);
        }
        EXPECT_EQ(Get(160, data.size()), data);
    }
}

// ---- Header rule, vendor header, JEDEC and command states ----------------

Bytes VendorImage(const std::string& memory, const std::string& checksum, const std::string& crc, const Bytes& data) {
    VendorHeaderFields f{};
    SetFieldText(f, VendorField::Memory, memory);
    SetFieldText(f, VendorField::CheckSum, checksum);
    SetFieldText(f, VendorField::CRCSum, crc);
    const auto header = EncodeVendorHeader(f);
    Bytes b(header.begin(), header.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST_F(LoadChecksTest, HeadersFromHexTextEmptyTheBuffer) {
    const Bytes data = Random(3072, 2);
    const Bytes vendor = VendorImage(kSelected, "0000", "0000", data);
    Bytes smd = SmdHeader(0, 0);
    smd.insert(smd.end(), data.begin(), data.end());
    const std::string rule = "The header information must open with the binary file.";
    struct Case {
        const char* what;
        const Bytes& image;
        uint16_t algorithm;
        LoadReporting reporting;
        uint8_t fill;
        std::string request;
    } cases[] = {
        {"vendor header", vendor, 0, LoadReporting::Boxes, 0xA5, Warning(rule)},
        {"SMD header", smd, 0, LoadReporting::Boxes, 0xA5, Warning(rule)},
        {"type 282 fills with zeros", vendor, 282, LoadReporting::Boxes, 0x00, Warning(rule)},
        {"silent: logged", smd, 0, LoadReporting::Silent, 0xA5, Log(rule)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Select(c.algorithm);
        ASSERT_NO_FATAL_FAILURE(Load(c.image));
        LoadCheckInput in = Input(c.reporting);
        in.binaryLoad = false;
        in.defaultData = 0xA5;
        EXPECT_FALSE(CheckAfterLoading(buf, in, &run));
        EXPECT_EQ(Requests(), (Lines{kFillStarted, c.request}));
        EXPECT_EQ(Get(0, c.image.size()), Bytes(c.image.size(), c.fill));
    }

    // Hex text without a header is not touched.
    Select(0);
    ASSERT_NO_FATAL_FAILURE(Load(data));
    LoadCheckInput in = Input();
    in.binaryLoad = false;
    EXPECT_TRUE(CheckAfterLoading(buf, in, &run));
    EXPECT_EQ(Get(0, data.size()), data);
}

TEST_F(LoadChecksTest, VendorHeaderSumsAndDeviceAreCompared) {
    const Bytes data = Random(3072, 6);
    const Bytes probe = VendorImage("", "", "", data);
    const Sums sums = Expected(probe, 1024, probe.size() - 1);
    struct Case {
        const char* what;
        const char* device;
        std::string memory, checksum, crc;
        LoadReporting reporting;
        Lines warnings;
    } cases[] = {
        {"own", kSelected, kSelected, sums.checksum, sums.crc, LoadReporting::Boxes, {}},
        {"lower-case digits read as numbers", kSelected, kSelected, Lower(sums.checksum), Lower(sums.crc),
         LoadReporting::Boxes, {}},
        {"other CRC", kSelected, kSelected, sums.checksum, "0", LoadReporting::Boxes, {Warning(kHeaderSumsText)}},
        {"no sum text", kSelected, kSelected, "", sums.crc, LoadReporting::Boxes, {Warning(kHeaderSumsText)}},
        {"same family", kSelected, kSibling, sums.checksum, sums.crc, LoadReporting::Boxes, {}},
        {"other family", kSelected, kStranger, sums.checksum, sums.crc, LoadReporting::Boxes, {Warning(kDeviceText)}},
        {"no family", kSelected, kLoner, sums.checksum, sums.crc, LoadReporting::Boxes, {Warning(kDeviceText)}},
        {"name longer than the field", kLongName, std::string(kLongName).substr(0, 20), sums.checksum, sums.crc,
         LoadReporting::Boxes, {}},
        {"silent: logged", kSelected, kStranger, "1", sums.crc, LoadReporting::Silent,
         {Log(kHeaderSumsText), Log(kDeviceText)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes image = VendorImage(c.memory, c.checksum, c.crc, data);
        Select(0, 0, -1, 0, c.device);
        ASSERT_NO_FATAL_FAILURE(Load(image));
        LoadCheckInput in = Input(c.reporting);
        in.checksumFileLoad = false;  // a header asks for the sums whatever the options say
        in.crcSumFileLoad = false;
        EXPECT_TRUE(CheckAfterLoading(buf, in, &run));
        Lines expected = {kChecksumStarted, kCRCStarted};
        expected.insert(expected.end(), c.warnings.begin(), c.warnings.end());
        EXPECT_EQ(Requests(), expected);
        EXPECT_EQ(Get(0, image.size()), image);
    }
}

TEST_F(LoadChecksTest, OptionsChooseTheSumsAndJedecChecksumIsCompared) {
    const Bytes data = Random(4096, 8);
    const Sums sums = Expected(data, 0, data.size() - 1);
    const uint16_t own = static_cast<uint16_t>(std::stoul(sums.checksum, nullptr, 16));
    const std::string jedec = "The file checksum and the buffer checksum are not identically.";
    struct Case {
        const char* what;
        uint8_t family;
        bool checksum, crc;
        uint16_t fileChecksum;
        Lines requests;
    } cases[] = {
        {"both", 0, true, true, 0, {kChecksumStarted, kCRCStarted}},
        {"checksum only", 0, true, false, 0, {kChecksumStarted}},
        {"CRC only", 0, false, true, 0, {kCRCStarted}},
        {"neither", 0, false, false, 0, {}},
        {"JEDEC, same checksum", 5, true, true, own, {kChecksumStarted, kCRCStarted}},
        {"JEDEC, other checksum", 5, true, true, static_cast<uint16_t>(own + 1),
         {kChecksumStarted, Warning(jedec), kCRCStarted}},
        {"JEDEC without the checksum", 5, false, true, static_cast<uint16_t>(own + 1), {kCRCStarted}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Select(0, 0, -1, c.family);
        ASSERT_NO_FATAL_FAILURE(Load(data));
        buf.SetBufferChecksum(0x1111);
        buf.SetBufferCRC(0x2222);
        LoadCheckInput in = Input();
        in.checksumFileLoad = c.checksum;
        in.crcSumFileLoad = c.crc;
        in.jedecChecksum = c.fileChecksum;
        EXPECT_TRUE(CheckAfterLoading(buf, in, &run));
        EXPECT_EQ(Requests(), c.requests);
        EXPECT_EQ(Hex4(buf.BufferChecksum()), c.checksum ? sums.checksum : "1111");
        EXPECT_EQ(Hex4(buf.BufferCRC()), c.crc ? sums.crc : "2222");
    }
}

TEST_F(LoadChecksTest, NoSelectedRecordIsASilentRefusal) {
    Select(0);
    ASSERT_NO_FATAL_FAILURE(Load(Random(1024, 1)));
    LoadCheckInput in = Input();
    in.device = 4;
    EXPECT_FALSE(CheckAfterLoading(buf, in, &run));
    EXPECT_TRUE(Requests().empty());
}

}  // namespace
