// The data and file downloads of the Tarvel-W control on two simulated
// units: the checks before anything is sent, the bytes the units store, the
// blocks that must go out whole and the CRC table that follows the data.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/buffer/images/image_headers.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/formats/vendor_header.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace {

constexpr uint32_t kAddress = 0x34000000;
constexpr uint32_t kDownload = 0x9001;
constexpr uint32_t kCrcTable = 0xF002;
constexpr size_t kBlock = 32768;
constexpr uint8_t kDefault = 0xA5;  // the DefaultData option
using Said = std::vector<std::string>;

std::string Noise(size_t n, uint32_t seed = 7) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    return s;
}

std::string Request(MessageKind kind, const std::string& text) {
    return "UM_MESSAGE_REQUEST " + std::to_string(kind) + " " + text;
}

class TvwDownloadTest : public tvwtest::TvwDesktopTest<tvtest::ScriptedDesktop> {
protected:
    // The only device, of `pack` with `bytes` of 8-bit data, selected; its
    // buffer holds `data` (noise when empty) and the host sums are set.
    void Device(uint32_t pack, uint32_t bytes, const std::string& data = {}, const std::string& maker = "MAKER",
                uint8_t family = 1) {
        TvwDeviceRecord r = tvwtest::Record({maker, "DEV-" + std::to_string(pack), pack, 1, 8, bytes});
        r.FileFamily = family;
        std::string lib(reinterpret_cast<const char*>(&r), sizeof r);
        lib += std::string(tvwlib::kTrailerSize, '\0');
        tvtest::WriteFile(LibraryPath(0), lib);
        Options().UnitSelection = 0;
        Options().DefaultData = kDefault;
        Options().BinaryFileType = "*.bin";
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->SelectedDevice = 0;
        ASSERT_TRUE(ctrl->ReloadLibrary());
        ASSERT_EQ(ctrl->Buffer().BufferSize(), bytes);
        const std::string bytesIn = data.empty() ? Noise(bytes) : data;
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, bytesIn.data(), bytesIn.size()));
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
    // The vendor header with these sums, Memory and Etc in front of the data.
    void VendorHeader(const std::string& checksum, const std::string& crc, const std::string& memory,
                      const std::string& etc = {}) {
        tvbuf::VendorHeaderFields fields{};
        tvbuf::SetFieldText(fields, tvbuf::VendorField::CheckSum, checksum);
        tvbuf::SetFieldText(fields, tvbuf::VendorField::CRCSum, crc);
        tvbuf::SetFieldText(fields, tvbuf::VendorField::Memory, memory);
        tvbuf::SetFieldText(fields, tvbuf::VendorField::Etc, etc);
        ASSERT_TRUE(ctrl->Buffer().WriteVendorHeader(fields, &ctrl->RunFlag));
        ctrl->Buffer().SetBufferChecksum(ctrl->HostChecksum);
        ctrl->Buffer().SetBufferCRC(ctrl->HostCRC);
        host.clear();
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
    size_t DownloadFrames() const {
        size_t n = 0;
        for (const auto& unit : units) n += FramesOf(*unit, kDownload).size();
        return n;
    }
    Said Requests() const {
        Said out;
        // Boxes and questions; log lines and notices are left out.
        for (const auto& line : Lines())
            if (line.rfind("UM_MESSAGE_REQUEST", 0) == 0 && line.rfind("UM_MESSAGE_REQUEST 4 ", 0) != 0 &&
                line.rfind("UM_MESSAGE_REQUEST 5 ", 0) != 0)
                out.push_back(line);
        return out;
    }
    Said Progress() const {
        Said out;
        for (const auto& line : Lines())
            if (line.rfind("UM_PROGRESS", 0) == 0 && line.size() > 3 && line.substr(line.size() - 3) == " 12")
                out.push_back(line);
        return out;
    }
    // What every unit stored of `blocks` blocks.
    void ExpectStored(const std::string& expected) {
        for (const auto& unit : units) {
            std::string stored(expected.size(), '\0');
            ASSERT_TRUE(unit->ReadStored(kAddress, {reinterpret_cast<uint8_t*>(stored.data()), stored.size()}));
            EXPECT_TRUE(stored == expected);
        }
    }
    void Start() { units = FindUnits("01"); }

    std::vector<std::shared_ptr<usbsim::Unit>> units;
};

// The buffer goes down whole, no status poll follows it, and the pack index
// decides which CRC table follows after a wait.
TEST_F(TvwDownloadTest, DataGoesDownThenItsTable) {
    struct Case {
        uint32_t pack;
        size_t tableBytes;  // 0: no table
    };
    // Lane tables: 8 lanes x 196 sectors x 2 bytes; page tables: a CRC per
    // page of 2112 or 4224 bytes.
    Start();
    for (const Case c : {Case{1, 0}, Case{277, 3136}, Case{278, 0}, Case{40, 3136}, Case{200, 96}, Case{221, 48},
                         Case{212, 0}}) {
        SCOPED_TRACE(c.pack);
        const std::string data = Noise(100000, c.pack);
        Device(c.pack, 100000, data);
        ASSERT_EQ(Call(dispid_w::DownloadData).boolVal(), TRUE);
        for (const auto& unit : units) {
            const auto frames = unit->Frames();
            const auto download = std::find_if(frames.begin(), frames.end(), [](auto& f) { return f.code == kDownload; });
            ASSERT_NE(download, frames.end());
            EXPECT_EQ(download->count, 4u);
            EXPECT_EQ(download->extra[1], 0x1234u);
            EXPECT_EQ(download->extra[2], 0xABCDu);
            // The units are not asked after the data.
            EXPECT_EQ(std::find_if(download, frames.end(), [](auto& f) { return f.code == usbsim::kPollCode; }),
                      frames.end());
            const auto table = std::find_if(frames.begin(), frames.end(), [](auto& f) { return f.code == kCrcTable; });
            EXPECT_EQ(table != frames.end(), c.tableBytes != 0);
            if (c.tableBytes == 0) continue;
            const auto kept = unit->TablesAndPackages();
            ASSERT_EQ(kept.size(), 1u);
            ASSERT_EQ(kept[0].bytes.size(), kBlock);
            const auto filled = [&](size_t from, size_t to) {
                return std::all_of(kept[0].bytes.begin() + from, kept[0].bytes.begin() + to,
                                   [](uint8_t b) { return b == kDefault; });
            };
            EXPECT_TRUE(filled(c.tableBytes, kBlock));
            EXPECT_FALSE(filled(c.tableBytes - 8, c.tableBytes));
        }
        // The table goes to the same address: the data are known by their digest.
        const std::string sent = data + std::string(4 * kBlock - data.size(), static_cast<char>(kDefault));
        for (const auto& unit : units) {
            const auto downloads = unit->Downloads();
            ASSERT_FALSE(downloads.empty());
            EXPECT_EQ(downloads[0].code, kDownload);
            EXPECT_EQ(downloads[0].blocks, 4u);
            EXPECT_EQ(downloads[0].digest, usbsim::Digest({reinterpret_cast<const uint8_t*>(sent.data()), sent.size()}));
        }
        EXPECT_EQ(std::count(waits.begin(), waits.end(), 1000u), c.tableBytes ? 1 : 0);  // the table's wait
        EXPECT_EQ(Lines().front(), "UM_OPERATION_STATE 0 0");
    }
}

// Sums taken before an open that was stopped half-way, or by a stop of the
// open's own sums, no longer hold for the buffer: the units get the sums of
// the bytes they receive.
TEST_F(TvwDownloadTest, SumsGoDownWithTheDataTheyWereTakenOver) {
    struct Case {
        const char* what;
        UINT stopAt;  // the first message of this kind clears the run flag
        WPARAM code;  // of this operation code (lParam); 0: any
    };
    const Case cases[] = {
        {"load stopped", UM_PROGRESS_POS, 0},
        {"checksum of the open stopped", UM_PROGRESS_RANGE, CC_CHECKSUM},
        {"CRC of the open stopped", UM_PROGRESS_RANGE, CC_CRC},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device(1, 100000);
        ASSERT_EQ(Call(dispid_w::ChecksumCRCGUI).boolVal(), TRUE);
        const auto contents = [this] {
            std::string out(ctrl->Buffer().BufferSize(), '\0');
            EXPECT_TRUE(ctrl->Buffer().ReadData(0, out.data(), out.size()));
            return out;
        };
        const std::string before = contents();
        Options().ClearFileLoad = TRUE;
        Options().ChecksumFileLoad = TRUE;
        Options().CRCSumFileLoad = TRUE;
        const std::string file = File("stopped.bin", Noise(100000, 99));
        host.clear();
        host.OnMessage([this, c](const tvtest::RecordedMessage& m) {
            if (m.msg == c.stopAt && (c.code == 0 || static_cast<WPARAM>(m.lParam) == c.code)) ctrl->RunFlag = 0;
            return LRESULT{0};
        });
        Call(dispid_w::FileOpenSilentMode, {Variant::Bstr(file), Variant::I2(1)});
        host.OnMessage(nullptr);
        ctrl->RunFlag = 1;
        ASSERT_NE(contents(), before);
        for (const auto& unit : units) unit->ResetRecords();
        ASSERT_EQ(Call(dispid_w::DownloadData).boolVal(), TRUE);
        for (const auto& unit : units) {
            std::string stored(100000, '\0');
            ASSERT_TRUE(unit->ReadStored(kAddress, {reinterpret_cast<uint8_t*>(stored.data()), stored.size()}));
            uint32_t sum = 0;
            for (char ch : stored) sum += static_cast<uint8_t>(ch);
            const auto crc = static_cast<uint32_t>(
                crc32_z(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(stored.data()), stored.size()));
            const auto frames = FramesOf(*unit, kDownload);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].extra[1], sum & 0xFFFF);
            EXPECT_EQ(frames[0].extra[2], crc & 0xFFFF);
        }
    }
}

// Sums that cannot be taken again (stopped) send nothing; the reason is in
// the log.
TEST_F(TvwDownloadTest, SumsNotTakenAgainSendNothing) {
    Start();
    Device(1, 100000);
    ASSERT_TRUE(ctrl->Buffer().WriteData(50000, "\x01", 1));
    host.OnMessage([this](const tvtest::RecordedMessage& m) {
        if (m.msg == UM_PROGRESS_RANGE) ctrl->RunFlag = 0;
        return LRESULT{0};
    });
    EXPECT_EQ(Call(dispid_w::DownloadData).boolVal(), FALSE);
    host.OnMessage(nullptr);
    EXPECT_EQ(DownloadFrames(), 0u);
    const Said lines = Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), Request(MK_LOG, "Checksum : stopped.")), lines.end());
}

// A header at the buffer start must carry the host sums; a vendor header
// needs a "HEADINFO" device; a header naming another device is told and the
// download goes on.
TEST_F(TvwDownloadTest, LeadingHeaderAgainstHostSumsAndDevice) {
    const std::string sums = Request(MK_WARNING, "The calculated CRC or Checksum value is different from Header information.");
    const std::string differs = Request(MK_WARNING, "The device is different from Header information.");
    struct Case {
        const char* what;
        bool smd;
        const char* maker;
        const char* checksum;
        const char* memory;
        BOOL result;
        Said said;
    };
    const Case cases[] = {
        {"vendor sums differ", false, "HEADINFO", "1235", "DEV-1", FALSE, {sums}},
        {"vendor header, other maker", false, "MAKER", "1234", "DEV-1", FALSE,
         {Request(MK_WARNING, "Can not download data because the samsung header contains.")}},
        {"vendor header, other device", false, "HEADINFO", "1234", "OTHER", TRUE, {differs}},
        {"vendor header passes", false, "HEADINFO", "1234", "DEV-1", TRUE, {}},
        {"SMD sums differ", true, "MAKER", "1235", "DEV-1", FALSE, {sums}},
        {"SMD header, other device", true, "MAKER", "1234", "OTHER", TRUE, {differs}},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device(1, 100000, {}, c.maker);
        if (c.smd) {
            tvbuf::SMDHeader h{};
            std::memcpy(h.Tag, "SMDHEAD", 7);
            h.Letter = 'A';
            std::memcpy(h.Device, c.memory, std::strlen(c.memory));
            std::memcpy(h.Checksum, c.checksum, 4);
            std::memcpy(h.CRC, "ABCD", 4);
            ASSERT_TRUE(ctrl->Buffer().WriteData(0, &h, sizeof h));
            ctrl->Buffer().SetBufferChecksum(ctrl->HostChecksum);
            ctrl->Buffer().SetBufferCRC(ctrl->HostCRC);
        } else {
            VendorHeader(c.checksum, "ABCD", c.memory);
        }
        EXPECT_EQ(Call(dispid_w::DownloadData).boolVal(), c.result);
        EXPECT_EQ(Requests(), c.said);
        EXPECT_EQ(DownloadFrames(), c.result ? 2u : 0u);
    }
}

// Each image kind needs its header at the buffer start; without it the
// download ends before any frame, with the kind's text and box kind.
TEST_F(TvwDownloadTest, ImageKindsNeedTheirHeader) {
    const std::string fat = "Can not download data because the FAT32/MBR header not contains.";
    const std::string gpt = "Can not download data because the GPTEXTFAT header not contains.";
    const std::string boot = "Can not download data because the EMMCBOOTGPT header not contains.";
    const std::string nvidia = "Can not download data because the EMMCNVIDIA header not contains.";
    const std::string smd = "Can not download data because the eMMC SMD header not contains.";
    const std::string q8x60 = "Can not download data because the Q8x60M2K_EMMCSMD header not contains.";
    const std::string mango = "Can not download data because the mango header not contains.";
    struct Case {
        uint32_t pack;
        std::string lead;  // the buffer's first bytes
        std::string said;  // empty: the header is there
    };
    const std::string qcom("EMMCQCOM\0\0\0\0\0\0\0\0", 16);
    const std::string msm("QCOMMSM7X27A\0\0\0\0", 16);
    const Case cases[] = {
        {43, "", Request(MK_WARNING, fat)},     {47, "", Request(MK_WARNING, fat)},
        {48, "", Request(MK_WARNING, fat)},     {250, "", Request(MK_WARNING, fat)},
        {252, "", Request(MK_WARNING, fat)},    {251, "", Request(MK_WARNING, gpt)},
        {256, "", Request(MK_WARNING, gpt)},    {253, "", Request(MK_WARNING, boot)},
        {257, "", Request(MK_WARNING, boot)},   {270, "", Request(MK_WARNING, boot)},
        {254, "", Request(MK_WARNING, nvidia)}, {258, "", Request(MK_WARNING, nvidia)},
        {255, "", Request(MK_ERROR, mango)},    {259, "", Request(MK_ERROR, smd)},
        {260, "", Request(MK_ERROR, smd)},      {276, "EMMCSMDIM", Request(MK_ERROR, smd)},
        {261, "", Request(MK_WARNING, q8x60)},  {265, "", Request(MK_WARNING, q8x60)},
        {262, "EMMCQCOMX", Request(MK_ERROR, smd)},
        {271, "QCOMMSM7X27", Request(MK_ERROR, smd)},
        {276, "EMMCSMDIMG2", ""},
        {262, qcom, ""},
        {271, msm, ""},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pack) + " " + c.lead);
        std::string data = Noise(100000, c.pack);
        data.replace(0, c.lead.size(), c.lead);
        Device(c.pack, 100000, data);
        const BOOL result = Call(dispid_w::DownloadData).boolVal();
        if (c.said.empty()) {
            EXPECT_EQ(DownloadFrames(), 2u);
            EXPECT_EQ(Requests(), Said{});
            EXPECT_EQ(result, TRUE);
        } else {
            EXPECT_EQ(result, FALSE);
            EXPECT_EQ(Requests(), Said{c.said});
            EXPECT_EQ(DownloadFrames(), 0u);
        }
    }
}

// A buffer of erased words asks before it is sent; one other word anywhere,
// also in the bytes behind the last whole word, is data.
TEST_F(TvwDownloadTest, EmptyBufferAsksFirst) {
    const std::string question =
        Request(MK_QUESTION, "You are downloading the buffer is empty.\r\nIs it really any download you?");
    struct Case {
        const char* what;
        std::string data;
        bool asks;
    };
    std::string oneWord(100000, '\xFF');
    oneWord[77777] = 0x01;
    std::string oddTail(100001, '\0');
    oddTail[100000] = 0x01;
    std::string mixedTail(100003, '\xFF');
    mixedTail[100001] = 0x00;
    const Case cases[] = {
        {"all 0xFF", std::string(100000, '\xFF'), true},
        {"all zero", std::string(100000, '\0'), true},
        {"0xFF and zero words", std::string(50000, '\xFF') + std::string(50000, '\0'), true},
        {"one byte 0x01", oneWord, false},
        {"odd length, erased", std::string(100001, '\xFF'), true},
        {"odd length, data in the tail", oddTail, false},
        {"tail of 0xFF and zero", mixedTail, false},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device(1, static_cast<uint32_t>(c.data.size()), c.data);
        host.ScriptAnswers({IDNO});
        const BOOL result = Call(dispid_w::DownloadData).boolVal();
        EXPECT_EQ(result, c.asks ? FALSE : TRUE);
        EXPECT_EQ(Requests(), c.asks ? Said{question} : Said{});
        EXPECT_EQ(DownloadFrames(), c.asks ? 0u : 2u);
    }
    // Yes sends the erased buffer.
    Device(1, 100000, std::string(100000, '\xFF'));
    host.ScriptAnswers({IDYES});
    EXPECT_EQ(Call(dispid_w::DownloadData).boolVal(), TRUE);
    EXPECT_EQ(DownloadFrames(), 2u);
}

// Without units nothing is asked of them. The units are not asked after the
// data: a unit whose status would tell a failure does not fail a download,
// a block that does not go out whole to every unit does, and then no table
// follows.
TEST_F(TvwDownloadTest, OnlyBlocksNotTakenFailTheDownload) {
    Device(277, 100000);
    EXPECT_EQ(Call(dispid_w::DownloadData).boolVal(), FALSE);
    EXPECT_EQ(Requests(), Said{Request(MK_WARNING, "Not find Tarvel-W.")});

    const std::string sendError = Request(MK_ERROR, "USB Data Send Timeout Error.");
    enum class Fault { None, FailedState, Stalled, RemovedInBlock2 };
    struct Case {
        const char* what;
        Fault fault;
        DISPID member;
        BOOL result;
        Said said;
    };
    const Case cases[] = {
        {"failed state, data", Fault::FailedState, dispid_w::DownloadData, TRUE, {}},
        {"failed state, file", Fault::FailedState, dispid_w::DownloadFile, TRUE, {}},
        {"bulk OUT stalled, data", Fault::Stalled, dispid_w::DownloadData, FALSE, {sendError}},
        {"bulk OUT stalled, file", Fault::Stalled, dispid_w::DownloadFile, FALSE, {sendError}},
        {"unit removed in block 2, data", Fault::RemovedInBlock2, dispid_w::DownloadData, FALSE, {sendError}},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device(277, 100000);
        desktop.opens = {File("data.bin", Noise(40000))};
        usbsim::CommandScript refuses = usbsim::DefaultScript(usbsim::Model::W, kDownload);
        refuses.finalState = usbsim::kStateFailed;
        if (c.fault == Fault::FailedState) units[1]->SetScript(kDownload, refuses);
        if (c.fault == Fault::RemovedInBlock2) {
            units[1]->SetFaultOptions({.removeInBlock = 2});
            units[1]->SetFault(usbsim::Fault::RemovalMidBlock);
        }
        // The stall comes once both units took the download frame.
        host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
            if (c.fault == Fault::Stalled && m.msg == UM_PROGRESS_RANGE) {
                units[1]->SetFaultOptions({.stallEndpoint = usbsim::kFrameOut});
                units[1]->SetFault(usbsim::Fault::StallUntilReset);
            }
            return 0;
        });
        EXPECT_EQ(Call(c.member).boolVal(), c.result);
        host.OnMessage({});
        EXPECT_EQ(Requests(), c.said);
        EXPECT_EQ(DownloadFrames(), 2u);
        for (const auto& unit : units) {
            EXPECT_TRUE(FramesOf(*unit, usbsim::kPollCode).empty());
            // The table follows only data that went out whole.
            EXPECT_EQ(FramesOf(*unit, kCrcTable).size(), c.result && c.member == dispid_w::DownloadData ? 1u : 0u);
        }
        // The units are opened again, as after a stop, for the next case.
        units[1]->ClearFaults();
        units[1]->SetScript(kDownload, usbsim::DefaultScript(usbsim::Model::W, kDownload));
        if (!units[1]->Present()) bus.Plug(units[1]);
        ASSERT_EQ(Call(dispid_w::FindTVW).lVal(), 2);
    }
}

// The units program what the last download left in them. Once a download
// went out, Program, Verify, Auto and Program & Verify are refused, with the
// units named and no frame sent, while an open unit holds anything but the
// buffer as it is; the next download that reaches every unit lifts it. A
// download that fails once a unit took its frame opens the units again, so
// that the next one finds them in step.
TEST_F(TvwDownloadTest, UnitsWithoutTheBufferAreNotProgrammed) {
    const std::string both = "USB unit 1 (serial 0) and USB unit 2 (serial 1) do not hold the buffer: ";
    const std::string again = ". Run Download Data again.";
    const std::string notReached = both + "the last download did not reach them whole" + again;
    const std::string changed = both + "the buffer changed after the last download" + again;
    const std::string reopened = "The units are opened again: a unit may still wait for the rest of the transfer.";
    usbsim::CommandScript refuses = usbsim::DefaultScript(usbsim::Model::W, kDownload);
    refuses.replyState = usbsim::kStateFailed;
    struct Case {
        const char* what;
        uint32_t pack;
        std::function<void()> act;   // after a download that reached both units
        std::string line;            // behind "<operation> : "; empty: nothing refused
        std::function<void()> mend;  // before the next download
    };
    const auto download = [this](DISPID member, BOOL expected) {
        ctrl->RunFlag = 1;
        EXPECT_EQ(Call(member).boolVal(), expected);
    };
    const Case cases[] = {
        {"unit 2 refuses the data frame", 1,
         [&] {
             units[1]->SetScript(kDownload, refuses);
             download(dispid_w::DownloadData, FALSE);
             EXPECT_TRUE(Saw(Request(MK_LOG, "USB unit 2 (serial 1) answered the data download frame (0x9001) with state 2 (failure).")));
             EXPECT_TRUE(Saw(Request(MK_LOG, reopened)));
         },
         notReached, [&] { units[1]->SetScript(kDownload, usbsim::DefaultScript(usbsim::Model::W, kDownload)); }},
        {"unit 2 refuses the file frame", 1,
         [&] {
             units[1]->SetScript(kDownload, refuses);
             desktop.opens = {File("file.bin", Noise(40000))};
             download(dispid_w::DownloadFile, FALSE);
         },
         both + "the last download did not reach them whole. Run Download File again (Download Data would send the "
                "buffer instead).", [&] { units[1]->SetScript(kDownload, usbsim::DefaultScript(usbsim::Model::W, kDownload)); }},
        {"unit 2's blocks stall", 1,
         [&] {
             host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
                 if (m.msg == UM_PROGRESS_RANGE) {
                     units[1]->SetFaultOptions({.stallEndpoint = usbsim::kFrameOut});
                     units[1]->SetFault(usbsim::Fault::StallUntilReset);
                 }
                 return 0;
             });
             download(dispid_w::DownloadData, FALSE);
             host.OnMessage({});
         },
         notReached, [&] { units[1]->ClearFaults(); }},
        {"unit 2 pulled out in block 2", 1,
         [&] {
             units[1]->SetFaultOptions({.removeInBlock = 2});
             units[1]->SetFault(usbsim::Fault::RemovalMidBlock);
             download(dispid_w::DownloadData, FALSE);
         },
         "USB unit 1 (serial 0) does not hold the buffer: the last download did not reach it whole" + again,
         [&] {
             bus.Plug(units[1]);
             ASSERT_EQ(Call(dispid_w::FindTVW).lVal(), 2);
         }},
        {"download stopped", 1,
         [&] {
             host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
                 if (m.msg == UM_PROGRESS_POS && m.lParam == CC_DATA_DOWNLOAD) ctrl->RunFlag = 0;
                 return 0;
             });
             download(dispid_w::DownloadData, FALSE);
             host.OnMessage({});
         },
         both + "the last download was stopped before it was complete" + again, {}},
        {"stopped while unit 2 refuses the data frame", 1,
         [&] {
             units[1]->SetScript(kDownload, refuses);
             // Unit 1's reply to the data frame is the first of the download.
             host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
                 if (m.msg == UM_FIRMWARE_VERSION) ctrl->RunFlag = 0;
                 return 0;
             });
             download(dispid_w::DownloadData, FALSE);
             host.OnMessage({});
             EXPECT_TRUE(Saw(Request(MK_LOG, reopened)));
         },
         both + "the last download was stopped before it was complete" + again,
         [&] { units[1]->SetScript(kDownload, usbsim::DefaultScript(usbsim::Model::W, kDownload)); }},
        {"unit 2 refuses the CRC table behind the data", 277,
         [&] {
             units[1]->SetScript(kCrcTable, refuses);
             download(dispid_w::DownloadData, FALSE);
         },
         notReached, [&] { units[1]->SetScript(kCrcTable, usbsim::DefaultScript(usbsim::Model::W, kCrcTable)); }},
        {"unit 2 refuses a CRC table of its own", 277,
         [&] {
             units[1]->SetScript(kCrcTable, refuses);
             download(dispid_w::DownloadCRCTable, FALSE);
         },
         both + "the last CRC table download did not reach them whole" + again,
         [&] { units[1]->SetScript(kCrcTable, usbsim::DefaultScript(usbsim::Model::W, kCrcTable)); }},
        {"buffer edited", 1, [&] { ASSERT_TRUE(ctrl->Buffer().WriteData(5, "\x42", 1)); }, changed, {}},
        {"buffer cleared", 1, [&] { EXPECT_EQ(Call(dispid_w::ClearBuffer).boolVal(), TRUE); }, changed, {}},
        {"file opened", 1,
         [&] {
             const std::string file = File("open.bin", Noise(100000, 5));
             EXPECT_EQ(Call(dispid_w::FileOpenSilentMode, {Variant::Bstr(file), Variant::I2(1)}).boolVal(), TRUE);
         },
         changed, {}},
        {"another device selected", 1,
         [&] {
             tvwtest::WriteLibrary(LibraryPath(0), {{"MAKER", "DEV-1", 1, 0, 8, 100000}, {"MAKER", "OTHER", 1, 1, 8, 100000}});
             ASSERT_TRUE(ctrl->ReloadLibrary());
             EXPECT_EQ(Call(dispid_w::SelectDeviceSilentMode, {Variant::Bstr("MAKER"), Variant::Bstr("OTHER")}).boolVal(),
                       TRUE);
         },
         both + "another device was selected after the last download" + again, {}},
        {"devices read into the units", 1, [&] { EXPECT_EQ(Call(dispid_w::Read).boolVal(), TRUE); },
         both + "a Read replaced the data in them" + again, {}},
        {"devices read, then the first unit's data uploaded", 1,
         [&] {
             EXPECT_EQ(Call(dispid_w::Read).boolVal(), TRUE);
             EXPECT_EQ(Call(dispid_w::UploadData).boolVal(), TRUE);
         },
         "USB unit 2 (serial 1) does not hold the buffer: a Read replaced the data in it" + again, {}},
        {"unit 2 plugged in after the download", 1,
         [&] {
             bus.Remove(units[1]);
             ASSERT_EQ(Call(dispid_w::FindTVW).lVal(), 1);
             download(dispid_w::DownloadData, TRUE);
             bus.Plug(units[1]);
             ASSERT_EQ(Call(dispid_w::FindTVW).lVal(), 2);
         },
         "USB unit 2 (serial 1) does not hold the buffer: it took no part in the last download" + again, {}},
        {"download refused before its first frame", 1,
         [&] {
             Call(dispid_w::CloseDeviceHandle);
             download(dispid_w::DownloadData, FALSE);
             ASSERT_EQ(Call(dispid_w::FindTVW).lVal(), 2);
         },
         "", {}},
    };
    struct Operation {
        const char* name;
        DISPID member;
    };
    const Operation operations[] = {{"Program", dispid_w::Program},
                                    {"Verify", dispid_w::Verify},
                                    {"Auto", dispid_w::Auto},
                                    {"Program & Verify", dispid_w::ProgramVerify}};
    const auto frames = [this] { return units[0]->Frames().size() + units[1]->Frames().size(); };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device(c.pack, 100000);
        download(dispid_w::DownloadData, TRUE);
        c.act();
        for (const Operation& o : operations) {
            SCOPED_TRACE(o.name);
            ctrl->RunFlag = 1;
            host.clear();
            const size_t sent = frames();
            if (c.line.empty()) {
                EXPECT_EQ(Call(o.member).boolVal(), TRUE);
                continue;
            }
            EXPECT_EQ(Call(o.member).boolVal(), FALSE);
            EXPECT_EQ(host.Texts(MK_LOG), Said{std::string(o.name) + " : " + c.line});
            EXPECT_EQ(frames(), sent);
        }
        if (c.mend) c.mend();
        download(dispid_w::DownloadData, TRUE);
        ctrl->RunFlag = 1;
        EXPECT_EQ(Call(dispid_w::Program).boolVal(), TRUE);
    }
}

// Whether the units hold the buffer is decided by its bytes: written again
// with the bytes it held, it is programmed; a unit plugged in again is not.
TEST_F(TvwDownloadTest, UnitsHoldTheBufferByItsBytes) {
    Start();
    Device(1, 100000);
    ExpectUnitsHoldTheBufferByItsBytes({dispid_w::DownloadData, dispid_w::UploadData, dispid_w::Program,
                                        dispid_w::FileOpenSilentMode, dispid_w::FindTVW},
                                       units, File("image.bin", Noise(100000, 9)));
}

// After a Download File the way back is the file again, not the buffer.
TEST_F(TvwDownloadTest, TheFileIsTheWayBackAfterDownloadFile) {
    Start();
    ExpectTheFileIsTheWayBackAfterDownloadFile(
        {usbsim::Model::W, dispid_w::DownloadData, dispid_w::DownloadFile, dispid_w::UploadData, dispid_w::Read,
         dispid_w::Program, dispid_w::Verify, dispid_w::Auto, dispid_w::FindTVW, [this] { Device(1, 100000); },
         [this](const std::string& path) { desktop.opens = {path}; },
         [this] {
             tvwtest::WriteLibrary(LibraryPath(0),
                                   {{"MAKER", "DEV-1", 1, 0, 8, 100000}, {"MAKER", "OTHER", 1, 1, 8, 100000}});
             ASSERT_TRUE(ctrl->ReloadLibrary());
             EXPECT_EQ(
                 Call(dispid_w::SelectDeviceSilentMode, {Variant::Bstr("MAKER"), Variant::Bstr("OTHER")}).boolVal(),
                 TRUE);
         }},
        units, File("file.bin", Noise(100000, 11)));
}

// The file goes down in the buffer's place: the buffer's size fixes the
// blocks, the file fills them from the start and DefaultData the rest, also
// a block behind a file that ends inside the block before it.
TEST_F(TvwDownloadTest, FileGoesDownInTheBuffersPlace) {
    struct Case {
        uint32_t buffer;
        size_t file;
        uint32_t blocks;
        Said progress;
    };
    const Case cases[] = {
        {100000, 40000, 4, {"UM_PROGRESS_RANGE 4 12", "UM_PROGRESS_POS 0 12", "UM_PROGRESS_POS 4 12"}},
        {100000, 20000, 4, {"UM_PROGRESS_RANGE 4 12", "UM_PROGRESS_POS 0 12", "UM_PROGRESS_POS 4 12"}},
        {100000, 0, 4, {"UM_PROGRESS_RANGE 4 12", "UM_PROGRESS_POS 0 12", "UM_PROGRESS_POS 4 12"}},
        {25 * kBlock - 5, 25 * kBlock - 5, 25,
         {"UM_PROGRESS_RANGE 25 12", "UM_PROGRESS_POS 0 12", "UM_PROGRESS_POS 10 12", "UM_PROGRESS_POS 20 12",
          "UM_PROGRESS_POS 25 12"}},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.buffer) + " " + std::to_string(c.file));
        const std::string before = Noise(c.buffer, 3);
        Device(1, c.buffer, before);
        const std::string file = Noise(c.file, 11);
        desktop.opens = {File("data.bin", file)};
        ASSERT_EQ(Call(dispid_w::DownloadFile).boolVal(), TRUE);
        for (const auto& unit : units) {
            const auto frames = FramesOf(*unit, kDownload);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].parameter, kAddress);
            EXPECT_EQ(frames[0].count, c.blocks);
            EXPECT_EQ(frames[0].extra[1], 0u);
            EXPECT_EQ(frames[0].extra[2], 0u);
            EXPECT_TRUE(FramesOf(*unit, usbsim::kPollCode).empty());  // no status poll after the blocks
        }
        ExpectStored(file + std::string(c.blocks * kBlock - c.file, static_cast<char>(kDefault)));
        const Said progress = Progress();
        ASSERT_GE(progress.size(), c.progress.size());
        EXPECT_EQ(Said(progress.begin(), progress.begin() + c.progress.size()), c.progress);
        ASSERT_EQ(desktop.openRequests.size(), 1u);
        EXPECT_EQ(desktop.openRequests[0].filter, "Binary File(*.bin)|*.bin||");
        EXPECT_EQ(desktop.openRequests[0].defaultExtension, "*.*");
        std::string after(c.buffer, '\0');
        ASSERT_TRUE(ctrl->Buffer().ReadData(0, after.data(), after.size()));
        EXPECT_TRUE(after == before);
        desktop.openRequests.clear();
    }
}

// The file choice refuses before anything is sent: the fuse families
// without a dialog, a bigger file on the size question or at all, text
// files, and what each pack index does not take.
TEST_F(TvwDownloadTest, FileChoiceRefusesBeforeAnythingIsSent) {
    const std::string vendorFile = [] {
        std::string h(1024, '\0');
        const uint32_t magic = 0x7EAFAA7F;
        std::memcpy(h.data(), &magic, 4);
        return h + Noise(2000);
    }();
    struct Case {
        const char* what;
        uint32_t pack;
        uint8_t family;
        bool overSize;
        std::string file;
        bool dialog;
        Said said;
    };
    const std::string bigger = Request(MK_QUESTION, "The file size is bigger the buffer. Continues?");
    const Case cases[] = {
        {"JEDEC family", 1, 2, false, Noise(100), false, {}},
        {"POF family", 1, 4, false, Noise(100), false, {}},
        {"bigger file, No", 1, 1, false, Noise(100001), true, {bigger}},
        {"Intel HEX text", 1, 0, false, ":10000000AA\n", true, {}},
        {"ASCII hex by its second line", 1, 1, false, "xx\n$A0,\n", true, {}},
        {"vendor header in the file", 44, 1, false, vendorFile, true,
         {Request(MK_WARNING, "Can not open the file because the samsung header contains.")}},
        {"FAT kind", 43, 1, false, Noise(100), true, {Request(MK_WARNING, "Not supported.")}},
        {"eMMC container kind", 270, 1, false, Noise(100), true, {Request(MK_WARNING, "Not supported.")}},
        {"mass kind without its header", 46, 1, false, Noise(1000), true,
         {Request(MK_WARNING, "Can not open the file because the mass header not contains.")}},
        {"mango kind without its header", 255, 1, false, Noise(1000), true,
         {Request(MK_WARNING, "Can not open the file because the mango header not contains.")}},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device(c.pack, 100000, {}, "MAKER", c.family);
        Options().OverSizeFileLoad = c.overSize ? TRUE : FALSE;
        desktop.openRequests.clear();
        desktop.opens = {File("file.bin", c.file)};
        host.ScriptAnswers({IDNO});
        EXPECT_EQ(Call(dispid_w::DownloadFile).boolVal(), FALSE);
        EXPECT_EQ(desktop.openRequests.size(), c.dialog ? 1u : 0u);
        EXPECT_EQ(Requests(), c.said);
        EXPECT_EQ(Lines().front(), "UM_OPERATION_STATE 0 0");
        EXPECT_EQ(DownloadFrames(), 0u);
        EXPECT_FALSE(host.Texts(MK_LOG).empty() && c.said.empty());  // a reason in the log at least
        desktop.opens.clear();
    }
    // A chosen file that cannot be opened.
    Device(1, 100000);
    desktop.opens = {env.Path("gone.bin")};
    EXPECT_EQ(Call(dispid_w::DownloadFile).boolVal(), FALSE);
    EXPECT_EQ(Requests(), Said{Request(MK_ERROR, "File open failed.")});
    EXPECT_EQ(DownloadFrames(), 0u);
}

// A file bigger than the buffer goes down after Yes to the size question,
// or at once with the oversize option, cut to the buffer's size: the bytes
// behind it, also those inside the last block, are the DefaultData byte.
TEST_F(TvwDownloadTest, BiggerFileGoesDownCutToTheBuffer) {
    const std::string bigger = Request(MK_QUESTION, "The file size is bigger the buffer. Continues?");
    struct Case {
        const char* what;
        bool overSize;
        Said said;
    };
    const Case cases[] = {
        {"Yes to the question", false, {bigger}},
        {"the oversize option", true, {}},
    };
    const std::string file = Noise(150000, 5);
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Device(1, 100000);
        Options().OverSizeFileLoad = c.overSize ? TRUE : FALSE;
        desktop.opens = {File("big.bin", file)};
        host.ScriptAnswers({IDYES});
        EXPECT_EQ(Call(dispid_w::DownloadFile).boolVal(), TRUE);
        EXPECT_EQ(Requests(), c.said);
        for (const auto& unit : units) EXPECT_EQ(FramesOf(*unit, kDownload).at(0).count, 4u);
        ExpectStored(file.substr(0, 100000) + std::string(4 * kBlock - 100000, static_cast<char>(kDefault)));
    }
}

// With a vendor header in the buffer every unit's firmware is checked
// before any unit is told to expect data; a header without a version
// passes.
TEST_F(TvwDownloadTest, FirmwareOfEveryUnitBeforeTheFirstFrame) {
    struct Case {
        const char* etc;
        bool sent;
    };
    Start();
    units[1]->SetFirmwareId("TVW-1105-20A");
    for (const Case c : {Case{"TVW-1106-01A", false}, Case{"made by hand", true}}) {
        SCOPED_TRACE(c.etc);
        Device(1, 100000, {}, "HEADINFO");
        VendorHeader("1234", "ABCD", "DEV-1", c.etc);
        for (const auto& unit : units) unit->ResetRecords();
        desktop.opens = {File("data.bin", Noise(5000))};
        EXPECT_EQ(Call(dispid_w::DownloadFile).boolVal(), c.sent ? TRUE : FALSE);
        EXPECT_EQ(DownloadFrames(), c.sent ? 2u : 0u);
        EXPECT_EQ(Requests(), c.sent ? Said{} : Said{Request(MK_WARNING, "Old Firmware Version(TVW-1105-20A).")});
    }
}

// The host's Stop between two blocks ends the file download: the run flag
// stays cleared, the units are searched again after 2000 ms.
TEST_F(TvwDownloadTest, StopEndsTheFileDownload) {
    Start();
    Device(1, 40 * kBlock);
    desktop.opens = {File("data.bin", Noise(40 * kBlock))};
    host.OnMessage([this](const tvtest::RecordedMessage& m) -> LRESULT {
        if (m.msg == UM_PROGRESS_POS && m.wParam == 10) ctrl->RunFlag = 0;
        return 0;
    });
    const size_t chipLoads = units[0]->ChipWrites().size();
    EXPECT_EQ(Call(dispid_w::DownloadFile).boolVal(), FALSE);
    host.OnMessage({});
    EXPECT_EQ(ctrl->RunFlag.load(), 0);
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 2000u), 1);
    EXPECT_GT(units[0]->ChipWrites().size(), chipLoads);
    EXPECT_EQ(ctrl->Units().units.size(), 2u);
    EXPECT_EQ(units[0]->Downloads().front().blocks, 11u);
}

}  // namespace
