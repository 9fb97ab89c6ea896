// The data transfers and sums of the Tarvel-Z control on two simulated
// units: upload from the first unit, data and file download to both, the
// checks before anything is sent, the unit and host sums, and the buffer
// file let go.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/images/image_headers.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/formats/vendor_header.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/support/tvz_library_image.h"
#include "tests/tvz_control/tvz_fixture.h"

namespace {

constexpr uint32_t kAddress = 0x34000000;
constexpr uint32_t kUpload = 0x8001;
constexpr uint32_t kDownload = 0x9001;
constexpr uint32_t kChecksum = 0x10011;
constexpr size_t kBlock = 32768;
constexpr uint8_t kDefault = 0xA5;  // the DefaultData option
constexpr uint32_t kBytes = 100000;
using Said = std::vector<std::string>;

std::string Noise(size_t n, uint32_t seed = 7) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    return s;
}

std::string Request(MessageKind kind, const std::string& text) {
    return "UM_MESSAGE_REQUEST " + std::to_string(kind) + " " + text;
}

// The devices of the library, by their index.
enum Dev : int32_t { kPlain, kHeadinfo, kWide, kJedec, kTextAndJedec, kFuseMap };

class TvzTransferTest : public tvztest::TvzDesktopTest<tvtest::ScriptedDesktop> {
protected:
    void SetUp() override {
        TvzDesktopTest::SetUp();
        tvzimage::Library lib;
        lib.Maker("HEADINFO");
        lib.Maker("Amic");
        lib.Adapter("AD-DIP");
        lib.AddPackage({});
        const auto device = [&](size_t section, uint8_t maker, const char* name, tvzimage::Rec rec,
                                uint8_t family = 0) {
            std::string record = tvzimage::Record(rec);
            record[11] = static_cast<char>(family);  // the file family byte
            lib.Device(section, tvzimage::Entry(maker, name, record));
        };
        device(0, 1, "PLAIN", {.size = kBytes});
        device(0, 0, "HEADED", {.size = kBytes});
        device(0, 1, "WIDE64", {.size = 1000, .width = 64});
        device(0, 1, "GAL-JED", {.size = kBytes}, 0x20);
        device(0, 1, "GAL-BIN", {.size = kBytes}, 0x21);
        device(1, 1, "FUSE100", {.size = 100, .width = 1});
        tvtest::WriteFile(LibraryPath(0), lib.Image());
        Options().UnitSelection = 0;
        Options().DefaultData = kDefault;
        Options().BinaryFileType = "*.bin";
        ctrl->Buffer().OpenBufferFile(-1);
    }

    // `device` selected with its buffer holding `data` (noise when empty)
    // and host sums set; the records of before forgotten.
    void Select(int32_t device, const std::string& data = {}) {
        ctrl->SelectedDevice = device;
        ASSERT_TRUE(ctrl->ReloadLibrary());
        ASSERT_EQ(ctrl->SelectedDevice, device);
        const uint64_t size = ctrl->Buffer().BufferSize();
        const std::string bytes = data.empty() ? Noise(size, static_cast<uint32_t>(device)) : data;
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, bytes.data(), std::min<uint64_t>(size, bytes.size())));
        ctrl->HostChecksum = 0x1234;
        ctrl->HostCRC = 0xABCD;
        // They stand for the sums last taken over these bytes.
        ctrl->Buffer().SetBufferChecksum(0x1234);
        ctrl->Buffer().SetBufferCRC(0xABCD);
        ctrl->RunFlag = 1;
        for (const auto& unit : units) unit->ResetRecords();
        host.clear();
        waits.clear();
    }
    static tvbuf::VendorHeaderFields Header(const std::string& checksum, const std::string& crc,
                                            const std::string& memory, const std::string& etc = {}) {
        tvbuf::VendorHeaderFields f{};
        tvbuf::SetFieldText(f, tvbuf::VendorField::CheckSum, checksum);
        tvbuf::SetFieldText(f, tvbuf::VendorField::CRCSum, crc);
        tvbuf::SetFieldText(f, tvbuf::VendorField::Memory, memory);
        tvbuf::SetFieldText(f, tvbuf::VendorField::Etc, etc);
        return f;
    }
    std::string BufferBytes() {
        std::string s(ctrl->Buffer().BufferSize(), '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, s.data(), s.size()));
        return s;
    }
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }
    static std::vector<usbsim::FrameRecord> FramesOf(const usbsim::Unit& unit, uint32_t code) {
        std::vector<usbsim::FrameRecord> out;
        for (const auto& f : unit.Frames())
            if (f.code == code) out.push_back(f);
        return out;
    }
    size_t Frames(uint32_t code) const {
        size_t n = 0;
        for (const auto& unit : units) n += FramesOf(*unit, code).size();
        return n;
    }
    // Boxes and questions; log lines and notices are left out.
    Said Requests() const {
        Said out;
        for (const auto& line : Lines())
            if (line.rfind("UM_MESSAGE_REQUEST", 0) == 0 && line.rfind("UM_MESSAGE_REQUEST 4 ", 0) != 0 &&
                line.rfind("UM_MESSAGE_REQUEST 5 ", 0) != 0)
                out.push_back(line);
        return out;
    }
    // What every unit stored from the data address on.
    void ExpectStored(const std::string& expected) {
        for (const auto& unit : units) {
            std::string stored(expected.size(), '\0');
            ASSERT_TRUE(unit->ReadStored(kAddress, {reinterpret_cast<uint8_t*>(stored.data()), stored.size()}));
            EXPECT_TRUE(stored == expected);
        }
    }
    static std::string Padded(const std::string& data, size_t blocks) {
        return data + std::string(blocks * kBlock - data.size(), static_cast<char>(kDefault));
    }
    void Start() { units = FindUnits("01"); }

    std::vector<std::shared_ptr<usbsim::Unit>> units;
};

// The first unit's data fill the buffer; the second unit is not asked.
TEST_F(TvzTransferTest, UploadTakesTheFirstUnitsData) {
    Start();
    Select(kPlain);
    const std::string image = Noise(kBytes, 99);
    units[0]->SetUploadImage(kAddress, std::vector<uint8_t>(image.begin(), image.end()));
    units[1]->SetUploadImage(kAddress, std::vector<uint8_t>(kBytes, 0x11));
    ASSERT_EQ(Call(dispid_z::UploadData).boolVal(), TRUE);
    EXPECT_TRUE(BufferBytes() == image);
    const auto frames = FramesOf(*units[0], kUpload);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].parameter, kAddress);
    EXPECT_EQ(frames[0].count, 4u);
    EXPECT_TRUE(FramesOf(*units[1], kUpload).empty());
    const Said lines = Lines();
    EXPECT_EQ(lines.front(), "UM_OPERATION_STATE 0 0");
    const auto range = std::find(lines.begin(), lines.end(), "UM_PROGRESS_RANGE 4 13");
    EXPECT_NE(range, lines.end());
    EXPECT_NE(std::find(range, lines.end(), "UM_PROGRESS_POS 4 13"), lines.end());
}

// After an upload the sums are taken by the options and the headers, and a
// vendor or SMD header whose sums or device differ is told.
TEST_F(TvzTransferTest, UploadChecksTheHeadersOfTheData) {
    const std::string sums = "The calculated CRC or Checksum value is different from Header information.";
    const std::string device = "The device is different from Header information.";
    struct Case {
        const char* name;
        char header;         // 'V' vendor, 'S' SMD, 0 none
        const char* memory;  // device the header names
        bool sumsRight;
        bool options;        // ChecksumFileLoad and CRCSumFileLoad
        Said warnings;
        bool sumsTaken;
    };
    const Case cases[] = {
        {"plain data, sums off", 0, "", false, false, {}, false},
        {"plain data, sums on", 0, "", false, true, {}, true},
        {"vendor header of the device", 'V', "PLAIN", true, false, {}, true},
        {"vendor header, other sums", 'V', "PLAIN", false, false, {sums}, true},
        {"vendor header, other device", 'V', "OTHER", true, false, {device}, true},
        {"SMD header, other sums and device", 'S', "OTHER", false, false, {sums, device}, true},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Select(kPlain, std::string(kBytes, '\xFF'));
        std::string image = Noise(kBytes, 5);
        // The header is laid into the buffer first to learn the sums the
        // host takes of the image.
        std::string checksum = "0000", crc = "0000";
        for (int pass = 0; pass < (c.sumsRight ? 2 : 1); ++pass) {
            if (c.header == 'V') {
                const auto header = tvbuf::EncodeVendorHeader(Header(checksum, crc, c.memory));
                image.replace(0, header.size(), reinterpret_cast<const char*>(header.data()), header.size());
            } else if (c.header == 'S') {
                tvbuf::SMDHeader h{};
                std::memcpy(h.Tag, "SMDHEAD", 7);
                h.Letter = 'A';
                std::memcpy(h.Device, c.memory, std::strlen(c.memory));
                std::memcpy(h.Checksum, checksum.data(), 4);
                std::memcpy(h.CRC, crc.data(), 4);
                image.replace(0, sizeof h, reinterpret_cast<const char*>(&h), sizeof h);
            }
            ASSERT_TRUE(ctrl->Buffer().WriteData(0, image.data(), image.size()));
            ctrl->Buffer().ReadVendorHeader();
            ctrl->Buffer().ReadSmdHeader();
            ASSERT_EQ(Call(dispid_z::ChecksumCRCGUI).boolVal(), TRUE);
            checksum = tvbuf::SumText(ctrl->HostChecksum);
            crc = tvbuf::SumText(ctrl->HostCRC);
        }
        const uint16_t hostChecksum = ctrl->HostChecksum, hostCRC = ctrl->HostCRC;
        ASSERT_TRUE(ctrl->Buffer().FillData(0, kBytes, 0xFF));
        ctrl->HostChecksum = 0x4242;
        ctrl->HostCRC = 0x4343;
        Options().ChecksumFileLoad = c.options;
        Options().CRCSumFileLoad = c.options;
        units[0]->SetUploadImage(kAddress, std::vector<uint8_t>(image.begin(), image.end()));
        host.clear();
        EXPECT_EQ(Call(dispid_z::UploadData).boolVal(), TRUE);
        EXPECT_TRUE(BufferBytes() == image);
        EXPECT_EQ(host.Texts(MK_WARNING), c.warnings);
        EXPECT_EQ(ctrl->HostChecksum, c.sumsTaken ? hostChecksum : 0x4242);
        EXPECT_EQ(ctrl->HostCRC, c.sumsTaken ? hostCRC : 0x4343);
    }
}

// The buffer goes to both units with the host sums in the frame, the
// DefaultData byte behind the data, and no status poll after the blocks.
TEST_F(TvzTransferTest, DownloadSendsTheBufferToBothUnits) {
    Start();
    const std::string data = Noise(kBytes, 3);
    Select(kPlain, data);
    ASSERT_EQ(Call(dispid_z::DownloadData).boolVal(), TRUE);
    for (const auto& unit : units) {
        const auto frames = unit->Frames();
        const auto download = std::find_if(frames.begin(), frames.end(), [](auto& f) { return f.code == kDownload; });
        ASSERT_NE(download, frames.end());
        EXPECT_EQ(download->parameter, kAddress);
        EXPECT_EQ(download->count, 4u);
        EXPECT_EQ(download->extra[1], 0x1234u);  // word P/2+5
        EXPECT_EQ(download->extra[2], 0xABCDu);  // word P/2+6
        EXPECT_EQ(std::find_if(download, frames.end(), [](auto& f) { return f.code == usbsim::kPollCode; }),
                  frames.end());
    }
    ExpectStored(Padded(data, 4));
    const Said lines = Lines();
    EXPECT_EQ(lines.front(), "UM_OPERATION_STATE 0 0");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "UM_PROGRESS_RANGE 4 12"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "UM_PROGRESS_POS 4 12"), lines.end());
}

// Sums taken before the buffer changed are taken again: the units get the
// sums of the buffer they receive.
TEST_F(TvzTransferTest, DownloadTakesSumsThatNoLongerHoldAgain) {
    Start();
    Select(kPlain);
    ASSERT_TRUE(ctrl->Buffer().FillData(0, 1000, 0x00));
    ASSERT_EQ(Call(dispid_z::DownloadData).boolVal(), TRUE);
    ctrl->HostChecksum = ctrl->HostCRC = 0;
    ASSERT_EQ(Call(dispid_z::ChecksumCRCGUI).boolVal(), TRUE);
    for (const auto& unit : units) {
        const auto frames = unit->Frames();
        const auto download = std::find_if(frames.begin(), frames.end(), [](auto& f) { return f.code == kDownload; });
        ASSERT_NE(download, frames.end());
        EXPECT_EQ(download->extra[1], ctrl->HostChecksum);
        EXPECT_EQ(download->extra[2], ctrl->HostCRC);
    }
}

// A header at the buffer start must carry the host sums, a vendor header a
// "HEADINFO" device and firmware not older than its Etc text asks; a header
// naming another device is told and the download goes on.
TEST_F(TvzTransferTest, DownloadChecksTheLeadingHeader) {
    const std::string sums = Request(MK_WARNING, "The calculated CRC or Checksum value is different from Header information.");
    const std::string differs = Request(MK_WARNING, "The device is different from Header information.");
    struct Case {
        const char* what;
        char header;  // 'V' vendor, 'S' SMD
        int32_t device;
        const char* checksum;
        const char* memory;
        const char* etc;
        BOOL result;
        Said said;
    };
    const Case cases[] = {
        {"vendor sums differ", 'V', kHeadinfo, "1235", "HEADED", "", FALSE, {sums}},
        {"vendor header, other maker", 'V', kPlain, "1234", "PLAIN", "", FALSE,
         {Request(MK_WARNING, "Can not download data because the samsung header contains.")}},
        {"vendor header, other device", 'V', kHeadinfo, "1234", "OTHER", "", TRUE, {differs}},
        {"vendor header passes", 'V', kHeadinfo, "1234", "HEADED", "built for TVZ-1110-18A", TRUE, {}},
        {"units' firmware older", 'V', kHeadinfo, "1234", "HEADED", "needs TVZ-1111-01A", FALSE,
         {Request(MK_WARNING, "Old Firmware Version(TVZ-1110-18A).")}},
        {"SMD sums differ", 'S', kPlain, "1235", "PLAIN", "", FALSE, {sums}},
        {"SMD header, other device", 'S', kPlain, "1234", "OTHER", "", TRUE, {differs}},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Select(c.device);
        if (c.header == 'S') {
            tvbuf::SMDHeader h{};
            std::memcpy(h.Tag, "SMDHEAD", 7);
            h.Letter = 'A';
            std::memcpy(h.Device, c.memory, std::strlen(c.memory));
            std::memcpy(h.Checksum, c.checksum, 4);
            std::memcpy(h.CRC, "ABCD", 4);
            ASSERT_TRUE(ctrl->Buffer().WriteData(0, &h, sizeof h));
        } else {
            ASSERT_TRUE(ctrl->Buffer().WriteVendorHeader(Header(c.checksum, "ABCD", c.memory, c.etc), &ctrl->RunFlag));
        }
        // The host sums stand for those taken over the buffer with its header.
        ctrl->Buffer().SetBufferChecksum(ctrl->HostChecksum);
        ctrl->Buffer().SetBufferCRC(ctrl->HostCRC);
        host.clear();
        EXPECT_EQ(Call(dispid_z::DownloadData).boolVal(), c.result);
        EXPECT_EQ(Requests(), c.said);
        // A refused firmware leaves both units untold.
        EXPECT_EQ(Frames(kDownload), c.result ? 2u : 0u);
    }
}

// A buffer of erased words asks before it is sent: No ends the download,
// Yes sends it.
TEST_F(TvzTransferTest, EmptyBufferAsksFirst) {
    const std::string question = Request(MK_QUESTION, "Buffer is empty. Is it really download?");
    struct Case {
        const char* what;
        std::string data;
        int answer;
        BOOL result;
        Said said;
    };
    std::string oneByte(kBytes, '\0');
    oneByte[54321] = 0x01;
    const Case cases[] = {
        {"all zero, No", std::string(kBytes, '\0'), IDNO, FALSE, {question}},
        {"all 0xFF, No", std::string(kBytes, '\xFF'), IDNO, FALSE, {question}},
        {"all 0xFF, Yes", std::string(kBytes, '\xFF'), IDYES, TRUE, {question}},
        {"one byte of data", oneByte, IDNO, TRUE, {}},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Select(kPlain, c.data);
        host.ScriptAnswers({c.answer});
        EXPECT_EQ(Call(dispid_z::DownloadData).boolVal(), c.result);
        EXPECT_EQ(Requests(), c.said);
        EXPECT_EQ(Frames(kDownload), c.result ? 2u : 0u);
    }
}

// Data widths above 32 bits and a buffer without its mapping are refused
// after the start message, before any frame, with the reason logged; so is
// every transfer without an open unit, with the warning.
TEST_F(TvzTransferTest, TransfersRefusedBeforeAnyFrame) {
    const std::string notFound = Request(MK_WARNING, "Not find Tarvel-Z.");
    Select(kPlain);
    // The search flag alone is no unit: the list is looked at.
    for (const bool found : {false, true}) {
        ctrl->Units().found = found;
        for (DISPID member : {dispid_z::UploadData, dispid_z::DownloadData, dispid_z::DownloadFile}) {
            SCOPED_TRACE(std::to_string(member) + (found ? " found flag set" : ""));
            desktop.opens = {File("a.bin", Noise(1000))};
            host.clear();
            EXPECT_EQ(Call(member).boolVal(), FALSE);
            EXPECT_EQ(Requests(), Said{notFound});
        }
    }
    ctrl->Units().found = false;

    Start();
    struct Case {
        const char* what;
        int32_t device;
        bool release;  // the buffer file let go
        const char* reason;
    };
    const Case cases[] = {
        {"64-bit data", kWide, false, "a data width of 64 bits is not transferred."},
        {"no buffer mapping", kPlain, true, "no buffer is made for the selected device."},
    };
    for (const Case& c : cases) {
        for (const auto& [member, what] : {std::pair{dispid_z::UploadData, "Upload"},
                                           std::pair{dispid_z::DownloadData, "Download"},
                                           std::pair{dispid_z::DownloadFile, "Download File"}}) {
            SCOPED_TRACE(std::string(c.what) + " " + what);
            Select(c.device);
            if (c.release) Call(dispid_z::ReleaseBufferFile);
            desktop.opens = {File("a.bin", Noise(1000))};
            host.clear();
            EXPECT_EQ(Call(member).boolVal(), FALSE);
            EXPECT_EQ(Lines().front(), "UM_OPERATION_STATE 0 0");
            const Said logs = host.Texts(MK_LOG);
            EXPECT_NE(std::find(logs.begin(), logs.end(), std::string(what) + " : " + c.reason), logs.end())
                << testing::PrintToString(logs);
            for (const auto& unit : units) EXPECT_TRUE(unit->Frames().empty());
            ctrl->Buffer().OpenBufferFile(-1);
        }
    }
}

// A file goes down in the buffer's place: the buffer fixes the block count,
// the DefaultData byte fills behind the file, the sums in the frame are 0.
TEST_F(TvzTransferTest, DownloadFileSendsTheFileInTheBuffersPlace) {
    Start();
    Select(kPlain);
    const std::string buffer = BufferBytes();
    const std::string file = Noise(40000, 11);
    desktop.opens = {File("data.bin", file)};
    ASSERT_EQ(Call(dispid_z::DownloadFile).boolVal(), TRUE);
    ASSERT_EQ(desktop.openRequests.size(), 1u);
    EXPECT_EQ(desktop.openRequests[0].filter, "Binary File(*.bin)|*.bin||");
    EXPECT_EQ(desktop.openRequests[0].defaultExtension, "*.*");
    EXPECT_TRUE(desktop.openRequests[0].mustExist);
    for (const auto& unit : units) {
        const auto frames = FramesOf(*unit, kDownload);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].count, 4u);
        EXPECT_EQ(frames[0].extra[1], 0u);
        EXPECT_EQ(frames[0].extra[2], 0u);
    }
    ExpectStored(Padded(file, 4));
    EXPECT_TRUE(BufferBytes() == buffer);
}

// The file choice: the family byte, the oversize question and the binary
// probe decide whether a file goes down; a bigger file goes down cut to the
// buffer's size.
TEST_F(TvzTransferTest, DownloadFileChoice) {
    const std::string bigger = Request(MK_QUESTION, "The file size is bigger the buffer. Continues?");
    struct Case {
        const char* what;
        int32_t device;
        std::string file;
        bool overSizeOption;
        int answer;
        bool dialog;
        Said said;
        BOOL result;
    };
    const std::string hex = ":10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n";
    const Case cases[] = {
        {"JEDEC family, no dialog", kJedec, Noise(100), false, IDNO, false, {}, FALSE},
        {"binary and JEDEC bits", kTextAndJedec, Noise(100), false, IDNO, true, {}, TRUE},
        {"hexadecimal text", kPlain, hex, false, IDNO, true, {}, FALSE},
        {"bigger file, No", kPlain, Noise(kBytes + 1), false, IDNO, true, {bigger}, FALSE},
        {"bigger file, Yes", kPlain, Noise(150000), false, IDYES, true, {bigger}, TRUE},
        {"bigger file, oversize option", kPlain, Noise(150000), true, IDNO, true, {}, TRUE},
        {"file of the buffer's size", kPlain, Noise(kBytes), false, IDNO, true, {}, TRUE},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Select(c.device);
        Options().OverSizeFileLoad = c.overSizeOption;
        desktop.openRequests.clear();
        desktop.opens = {File("file.bin", c.file)};
        host.ScriptAnswers({c.answer});
        EXPECT_EQ(Call(dispid_z::DownloadFile).boolVal(), c.result);
        EXPECT_EQ(desktop.openRequests.size(), c.dialog ? 1u : 0u);
        EXPECT_EQ(Requests(), c.said);
        EXPECT_EQ(Frames(kDownload), c.result ? 2u : 0u);
        if (c.result) ExpectStored(Padded(c.file.substr(0, kBytes), 4));
        EXPECT_EQ(Lines().front(), "UM_OPERATION_STATE 0 0");
    }
    // Cancel ends it quietly.
    Select(kPlain);
    desktop.opens = {std::nullopt};
    EXPECT_EQ(Call(dispid_z::DownloadFile).boolVal(), FALSE);
    EXPECT_EQ(Requests(), Said{});
}

// The blocks are counted from the buffer as it is mapped, not from the
// device record: a buffer made smaller than the device moves fewer blocks.
TEST_F(TvzTransferTest, BlocksFollowTheMappedBuffer) {
    Start();
    Select(kPlain);
    ASSERT_TRUE(ctrl->CreateBuffer(40000));
    const std::string data = Noise(40000, 8);
    ASSERT_TRUE(ctrl->Buffer().WriteData(0, data.data(), data.size()));
    ASSERT_EQ(Call(dispid_z::DownloadData).boolVal(), TRUE);
    for (const auto& unit : units) EXPECT_EQ(FramesOf(*unit, kDownload).at(0).count, 2u);
    ExpectStored(Padded(data, 2));

    const std::string image = Noise(2 * kBlock, 9);
    units[0]->SetUploadImage(kAddress, std::vector<uint8_t>(image.begin(), image.end()));
    ASSERT_EQ(Call(dispid_z::UploadData).boolVal(), TRUE);
    EXPECT_EQ(FramesOf(*units[0], kUpload).at(0).count, 2u);
    EXPECT_TRUE(BufferBytes() == image.substr(0, 40000));
}

// The host's Stop between two blocks ends a transfer: the run flag stays
// cleared and the units are searched again after 2000 ms.
TEST_F(TvzTransferTest, StopBetweenBlocksSearchesTheUnitsAgain) {
    Start();
    for (DISPID member : {dispid_z::UploadData, dispid_z::DownloadData, dispid_z::DownloadFile}) {
        SCOPED_TRACE(member);
        Select(kPlain);
        desktop.opens = {File("data.bin", Noise(kBytes))};
        host.OnMessage([this](const tvtest::RecordedMessage& m) -> LRESULT {
            if (m.msg == UM_PROGRESS_POS && m.wParam == 0) ctrl->RunFlag = 0;
            return 0;
        });
        const size_t chipLoads = units[0]->ChipWrites().size();
        EXPECT_EQ(Call(member).boolVal(), FALSE);
        host.OnMessage({});
        EXPECT_EQ(ctrl->RunFlag.load(), 0);
        EXPECT_EQ(std::count(waits.begin(), waits.end(), 2000u), 1);
        EXPECT_GT(units[0]->ChipWrites().size(), chipLoads);  // the chip firmware loaded again
        EXPECT_EQ(ctrl->Units().units.size(), 2u);
    }
}

// Once a download went out, Program, Verify and Auto are refused, with the
// units named and no frame sent, while a unit holds anything but the buffer
// as it is; the next download that reaches both units lifts it.
TEST_F(TvzTransferTest, UnitsWithoutTheBufferAreNotProgrammed) {
    const std::string both = "USB unit 1 (serial 0) and USB unit 2 (serial 1) do not hold the buffer: ";
    const std::string again = ". Run Download Data again.";
    const std::string notReached = both + "the last download did not reach them whole" + again;
    usbsim::CommandScript refuses = usbsim::DefaultScript(usbsim::Model::Z, kDownload);
    refuses.replyState = usbsim::kStateFailed;
    const auto download = [this](DISPID member, BOOL expected) {
        ctrl->RunFlag = 1;
        EXPECT_EQ(Call(member).boolVal(), expected);
    };
    struct Case {
        const char* what;
        std::function<void()> act;  // after a download that reached both units
        std::string line;           // behind "<operation> : "
    };
    const Case cases[] = {
        {"unit 2 refuses the data frame",
         [&] {
             units[1]->SetScript(kDownload, refuses);
             download(dispid_z::DownloadData, FALSE);
         },
         notReached},
        {"unit 2 refuses the file frame",
         [&] {
             units[1]->SetScript(kDownload, refuses);
             desktop.opens = {File("file.bin", Noise(kBytes))};
             download(dispid_z::DownloadFile, FALSE);
         },
         both + "the last download did not reach them whole. Run Download File again (Download Data would send the "
                "buffer instead)."},
        {"download stopped",
         [&] {
             host.OnMessage([this](const tvtest::RecordedMessage& m) -> LRESULT {
                 if (m.msg == UM_PROGRESS_POS && m.wParam == 0) ctrl->RunFlag = 0;
                 return 0;
             });
             download(dispid_z::DownloadData, FALSE);
             host.OnMessage({});
         },
         both + "the last download was stopped before it was complete" + again},
        {"buffer cleared", [&] { EXPECT_EQ(Call(dispid_z::ClearBuffer).boolVal(), TRUE); },
         both + "the buffer changed after the last download" + again},
        {"devices read into the units", [&] { EXPECT_EQ(Call(dispid_z::Read).boolVal(), TRUE); },
         both + "a Read replaced the data in them" + again},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Select(kPlain);
        download(dispid_z::DownloadData, TRUE);
        c.act();
        for (const auto& [name, member] : {std::pair{"Program", dispid_z::Program}, std::pair{"Verify", dispid_z::Verify},
                                           std::pair{"Auto", dispid_z::Auto}}) {
            SCOPED_TRACE(name);
            ctrl->RunFlag = 1;
            host.clear();
            const size_t sent = units[0]->Frames().size() + units[1]->Frames().size();
            EXPECT_EQ(Call(member).boolVal(), FALSE);
            EXPECT_EQ(host.Texts(MK_LOG), Said{std::string(name) + " : " + c.line});
            EXPECT_EQ(units[0]->Frames().size() + units[1]->Frames().size(), sent);
        }
        units[1]->SetScript(kDownload, usbsim::DefaultScript(usbsim::Model::Z, kDownload));
        download(dispid_z::DownloadData, TRUE);
        ctrl->RunFlag = 1;
        EXPECT_EQ(Call(dispid_z::Program).boolVal(), TRUE);
    }
}

// Whether the units hold the buffer is decided by its bytes: written again
// with the bytes it held, it is programmed; a unit plugged in again is not.
TEST_F(TvzTransferTest, UnitsHoldTheBufferByItsBytes) {
    Start();
    Select(kPlain);
    ExpectUnitsHoldTheBufferByItsBytes({dispid_z::DownloadData, dispid_z::UploadData, dispid_z::Program,
                                        dispid_z::FileOpenSilentMode, dispid_z::FindTVZ},
                                       units, File("image.bin", Noise(kBytes, 9)));
}

// After a Download File the way back is the file again, not the buffer.
TEST_F(TvzTransferTest, TheFileIsTheWayBackAfterDownloadFile) {
    Start();
    ExpectTheFileIsTheWayBackAfterDownloadFile(
        {usbsim::Model::Z, dispid_z::DownloadData, dispid_z::DownloadFile, dispid_z::UploadData, dispid_z::Read,
         dispid_z::Program, dispid_z::Verify, dispid_z::Auto, dispid_z::FindTVZ, [this] { Select(kPlain); },
         [this](const std::string& path) { desktop.opens = {path}; },
         [this] {
             EXPECT_EQ(
                 Call(dispid_z::SelectDeviceSilentMode, {Variant::Bstr("HEADINFO"), Variant::Bstr("HEADED")}).boolVal(),
                 TRUE);
         }},
        units, File("file.bin", Noise(kBytes, 11)));
}

// The units' sums count when all units agree; otherwise the values of
// before stay.
TEST_F(TvzTransferTest, UnitSumsCountWhenBothUnitsAgree) {
    EXPECT_EQ(Call(dispid_z::ChecksumCRCTVZ).boolVal(), FALSE);
    EXPECT_EQ(Requests(), Said{Request(MK_WARNING, "Not find Tarvel-Z.")});
    Start();
    ctrl->RunFlag = 1;
    const auto sums = [](usbsim::Unit& unit, uint16_t checksum, uint16_t crc) {
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::Z, kChecksum);
        s.checksum = checksum;
        s.crc = crc;
        unit.SetScript(kChecksum, s);
    };
    sums(*units[0], 0x1234, 0xABCD);
    sums(*units[1], 0x1234, 0xABCD);
    ASSERT_EQ(Call(dispid_z::ChecksumCRCTVZ).boolVal(), TRUE);
    EXPECT_EQ(Call(dispid_z::GetCheckSumTVZ).bstrVal(), "1234");
    EXPECT_EQ(Call(dispid_z::GetCRCSumTVZ).bstrVal(), "ABCD");
    for (const auto& unit : units) EXPECT_EQ(FramesOf(*unit, kChecksum).size(), 1u);

    sums(*units[0], 0x0042, 0xABCD);
    sums(*units[1], 0x0042, 0xABCE);
    EXPECT_EQ(Call(dispid_z::ChecksumCRCTVZ).boolVal(), FALSE);
    EXPECT_EQ(Call(dispid_z::GetCheckSumTVZ).bstrVal(), "1234");
    EXPECT_EQ(Call(dispid_z::GetCRCSumTVZ).bstrVal(), "ABCD");
}

// The host sums of a plain device: the byte sum and the CRC-32 of the data.
TEST_F(TvzTransferTest, HostSumsOfAPlainDevice) {
    const std::string plain = Noise(kBytes, 21);
    Select(kPlain, plain);
    ASSERT_EQ(Call(dispid_z::ChecksumCRCGUI).boolVal(), TRUE);
    EXPECT_EQ(Lines().front(), "UM_OPERATION_STATE 0 0");
    uint32_t sum = 0;
    for (unsigned char b : plain) sum += b;
    const auto crc = static_cast<uint16_t>(
        crc32(0xFFFFFFFFu, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size())));
    EXPECT_EQ(ctrl->HostChecksum, static_cast<uint16_t>(sum));
    EXPECT_EQ(ctrl->HostCRC, crc);
    EXPECT_EQ(Call(dispid_z::GetCheckSumGUI).bstrVal(), tvbuf::SumText(static_cast<uint16_t>(sum)));
    EXPECT_EQ(Call(dispid_z::GetCRCSumGUI).bstrVal(), tvbuf::SumText(crc));
}

// A fuse-map device of 100 fuses sums bytes 0 to 11 and the low 4 bits of
// byte 12.
TEST_F(TvzTransferTest, HostSumsOfAFuseMapDevice) {
    std::string fuses(100, '\x40');
    fuses[12] = '\xF3';
    Select(kFuseMap, fuses);
    ASSERT_EQ(ctrl->Buffer().BufferSize(), 100u);
    // The library marks a fuse-map device by a data width of 1 bit.
    if (ctrl->Library().View(kFuseMap)->Width != 1) GTEST_SKIP() << "the library does not mark fuse-map devices";
    ASSERT_EQ(Call(dispid_z::ChecksumCRCGUI).boolVal(), TRUE);
    EXPECT_EQ(ctrl->HostChecksum, 12 * 0x40 + 0x03);
}

// ReleaseBufferFile lets go of the buffer and deletes its file.
TEST_F(TvzTransferTest, ReleaseBufferFileDeletesTheFile) {
    Select(kPlain);
    const std::string path = ctrl->Buffer().BufferFilePath();
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(Call(dispid_z::ReleaseBufferFile).boolVal(), TRUE);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(ctrl->Buffer().HasMapping());
    EXPECT_EQ(Call(dispid_z::ChecksumCRCGUI).boolVal(), FALSE);
}

}  // namespace
