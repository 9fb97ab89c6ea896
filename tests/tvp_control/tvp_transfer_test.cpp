// Uploads and downloads of the Tarvel-P control on two simulated units: the
// header block of a header device ahead of its data, the plain paths, the
// checks before anything is sent, the file download and the units' sums.
#include <gtest/gtest.h>

#include <QDialog>
#include <QLineEdit>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/dialogs/sector_dlg.h"
#include "platform/message.h"
#include "tests/support/buffer_write_fault.h"
#include "tests/tvp_control/tvp_transfer_fixture.h"

namespace {

using namespace tvptest;

class TvpTransferTest : public TvpTransferBase {};

constexpr uint32_t kSize = 100000;

// The header block as a unit takes it: the first `hs` bytes, then the fill
// up to 32768 + P.
std::string HeaderBlock(const std::string& head, size_t p = 512) {
    std::string block(kBlock + p, static_cast<char>(kFill));
    block.replace(0, head.size(), head);
    return block;
}

// A header device sends the header block (0xF001) with the first hs bytes,
// waits 3000 ms, then announces and sends the data from offset hs; the
// moviNAND pack index takes the plain path with the whole buffer.
TEST_F(TvpTransferTest, HeaderDeviceDownloadsHeaderBlockThenDataBehindIt) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    struct Case {
        uint32_t pack;
        uint16_t hs;
        bool header;
    };
    for (const Case c : {Case{1, 512, true}, Case{1, 32767, true}, Case{1, 1, true}, Case{300, 512, false},
                         Case{1, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.pack) + "/" + std::to_string(c.hs));
        const std::string data = Noise(kSize, c.pack + c.hs);
        ASSERT_NO_FATAL_FAILURE(Device(Rec(c.pack, kSize, c.hs), data));
        // When the header pause comes, the units have the header block and
        // no data frame yet.
        std::vector<size_t> dataFramesAtPause;
        onWait = [&](size_t n) {
            if (waits[n - 1] == 3000) dataFramesAtPause.push_back(FramesOf(*units[1], kDownloadCode).size());
        };
        ASSERT_EQ(ctrl->DownloadData(), TRUE);
        onWait = nullptr;
        const uint64_t from = c.header ? c.hs : 0;
        const uint64_t blocks = (kSize - from + kBlock - 1) / kBlock;
        for (const auto& unit : units) {
            const auto codes = Codes(*unit);
            ASSERT_EQ(codes, c.header ? (std::vector<uint32_t>{kHeaderDown, kDownloadCode})
                                      : (std::vector<uint32_t>{kDownloadCode}));
            const auto frame = FramesOf(*unit, kDownloadCode).at(0);
            EXPECT_EQ(frame.parameter, kAddress);
            EXPECT_EQ(frame.count, blocks);
            EXPECT_EQ(frame.extra[1], 0x1234u);
            EXPECT_EQ(frame.extra[2], 0xABCDu);
            EXPECT_TRUE(Stored(*unit, blocks * kBlock) == InBlocks(data.substr(from)));
            const auto headers = unit->SectorBlocks();
            if (c.header) {
                EXPECT_EQ(FramesOf(*unit, kHeaderDown).at(0).count, 1u);
                ASSERT_EQ(headers.size(), 1u);
                EXPECT_TRUE(Text(headers[0]) == HeaderBlock(data.substr(0, c.hs)));
            } else {
                EXPECT_TRUE(headers.empty());
            }
        }
        EXPECT_EQ(dataFramesAtPause, c.header ? std::vector<size_t>{0} : std::vector<size_t>{});
        const uint64_t steps = blocks + (c.header ? 1 : 0);
        EXPECT_EQ(Count("UM_PROGRESS_RANGE " + std::to_string(steps) + " 12"), 1u);
        EXPECT_EQ(Count("UM_PROGRESS_POS " + std::to_string(steps) + " 12"), 1u);
        EXPECT_TRUE(Requests().empty());
    }
}

// Once a download went out, Program, Verify, Auto and Program & Verify are
// refused, with the units named and no frame sent, while a unit holds
// anything but the buffer as it is; the next download that reaches both
// units lifts it. The header block of a header device and a CRC table of
// its own count as downloads to the units too.
TEST_F(TvpTransferTest, UnitsWithoutTheBufferAreNotProgrammed) {
    const std::string both = "USB unit 1 (serial 0) and USB unit 2 (serial 1) do not hold the buffer: ";
    const std::string again = ". Run Download Data again.";
    const std::string notReached = both + "the last download did not reach them whole" + again;
    const auto refusing = [](uint32_t code) {
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::P, code);
        s.replyState = usbsim::kStateFailed;
        return s;
    };
    const auto download = [this](DISPID member, BOOL expected) {
        ctrl->RunFlag = 1;
        EXPECT_EQ(Call(member).boolVal(), expected);
    };
    struct Case {
        const char* what;
        uint32_t pack;
        uint16_t hs;
        std::function<void()> act;  // after a download that reached both units
        std::string line;           // behind "<operation> : "
    };
    const Case cases[] = {
        {"unit 2 refuses the data frame", 1, 0,
         [&] {
             units[1]->SetScript(kDownloadCode, refusing(kDownloadCode));
             download(dispid_p::DownloadData, FALSE);
         },
         notReached},
        {"unit 2 refuses the header block's frame", 1, 512,
         [&] {
             units[1]->SetScript(kHeaderDown, refusing(kHeaderDown));
             download(dispid_p::DownloadData, FALSE);
         },
         notReached},
        {"unit 2 refuses a CRC table of its own", 40, 0,
         [&] {
             units[1]->SetScript(kTableCode, refusing(kTableCode));
             download(dispid_p::DownloadCRCTable, FALSE);
         },
         both + "the last CRC table download did not reach them whole" + again},
        {"buffer edited", 1, 0, [&] { ASSERT_TRUE(ctrl->Buffer().WriteData(7, "\x42", 1)); },
         both + "the buffer changed after the last download" + again},
        {"devices read into the units", 1, 0, [&] { EXPECT_EQ(Call(dispid_p::Read).boolVal(), TRUE); },
         both + "a Read replaced the data in them" + again},
    };
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Device(Rec(c.pack, kSize, c.hs)));
        download(dispid_p::DownloadData, TRUE);
        c.act();
        for (const auto& [name, member] :
             {std::pair{"Program", dispid_p::Program}, std::pair{"Verify", dispid_p::Verify},
              std::pair{"Auto", dispid_p::Auto}, std::pair{"Program & Verify", dispid_p::ProgramVerify}}) {
            SCOPED_TRACE(name);
            ctrl->RunFlag = 1;
            host.clear();
            const size_t sent = units[0]->Frames().size() + units[1]->Frames().size();
            EXPECT_EQ(Call(member).boolVal(), FALSE);
            EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{std::string(name) + " : " + c.line});
            EXPECT_EQ(units[0]->Frames().size() + units[1]->Frames().size(), sent);
        }
        for (uint32_t code : {kDownloadCode, kHeaderDown, kTableCode})
            units[1]->SetScript(code, usbsim::DefaultScript(usbsim::Model::P, code));
        download(dispid_p::DownloadData, TRUE);
        ctrl->RunFlag = 1;
        EXPECT_EQ(Call(dispid_p::Program).boolVal(), TRUE);
    }
}

// Whether the units hold the buffer is decided by its bytes: written again
// with the bytes it held, it is programmed; a unit plugged in again is not.
TEST_F(TvpTransferTest, UnitsHoldTheBufferByItsBytes) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    ASSERT_NO_FATAL_FAILURE(Device(Rec(1, kSize)));
    ExpectUnitsHoldTheBufferByItsBytes({dispid_p::DownloadData, dispid_p::UploadData, dispid_p::Program,
                                        dispid_p::FileOpenSilentMode, dispid_p::FindTVP},
                                       units, File("image.bin", Noise(kSize, 9)));
}

// After a Download File the way back is the file again, not the buffer.
TEST_F(TvpTransferTest, TheFileIsTheWayBackAfterDownloadFile) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    ExpectTheFileIsTheWayBackAfterDownloadFile(
        {usbsim::Model::P, dispid_p::DownloadData, dispid_p::DownloadFile, dispid_p::UploadData, dispid_p::Read,
         dispid_p::Program, dispid_p::Verify, dispid_p::Auto, dispid_p::FindTVP, [this] { Device(Rec(1, kSize)); },
         [this](const std::string& path) { desktop.opens = {path}; },
         [this] {
             tvpimage::Rec other = Rec(1, kSize);
             other.name = "OTHER";
             tvtest::WriteFile(LibraryPath(0), tvpimage::Record(Rec(1, kSize)) + tvpimage::Record(other) +
                                                   tvpimage::Trailer("TVP-1110-18A"));
             ASSERT_TRUE(ctrl->Library().LoadSelectFile(-1));
             EXPECT_EQ(
                 Call(dispid_p::SelectDeviceSilentMode, {Variant::Bstr("Amic"), Variant::Bstr("OTHER")}).boolVal(),
                 TRUE);
         }},
        units, File("file.bin", Noise(kSize, 11)));
}

// A header size outside 1 to 32767 is refused before any frame, by every
// member that takes the header paths.
TEST_F(TvpTransferTest, HeaderSizeOutsideItsRangeIsRefusedBeforeAnyFrame) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    const std::string file = File("data.bin", Noise(kSize));
    for (uint16_t hs : {uint16_t{40000}, uint16_t{32768}}) {
        for (const char* member : {"DownloadData", "UploadData", "DownloadFile"}) {
            SCOPED_TRACE(std::string(member) + " " + std::to_string(hs));
            const std::string before = Noise(kSize, 3);
            ASSERT_NO_FATAL_FAILURE(Device(Rec(1, kSize, hs), before));
            desktop.opens = {file};
            const std::string m = member;
            const int32_t ok = m == "DownloadData" ? ctrl->DownloadData()
                               : m == "UploadData" ? ctrl->UploadData()
                                                   : ctrl->DownloadFile();
            EXPECT_EQ(ok, FALSE);
            EXPECT_EQ(Requests(), std::vector<std::string>{Request(MK_ERROR, "Header Size Error.")});
            for (const auto& unit : units) EXPECT_TRUE(Codes(*unit).empty());
            EXPECT_TRUE(BufferBytes() == before);
        }
    }
}

// The header upload: 0xF002 for the header block, its first hs bytes at 0,
// a pause, then 0x8001 for the data from hs on. A "HEADINFO" device whose
// header holds no vendor header takes its data from hs - 1024 and fills the
// last 1024 bytes with the DefaultData byte; a plain device from pos = hs.
// A FAT pack takes the image size its header block gives as the buffer size.
TEST_F(TvpTransferTest, HeaderUploadPlacesHeaderThenDataFromItsOffset) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    struct Case {
        const char* maker;
        uint32_t pack;
        uint16_t hs;
        uint64_t pos;
        bool tailFilled;
        uint32_t size;  // of the buffer afterwards
    };
    const std::string head = FatHeader(0x2000) + Noise(kBlock - 64, 41);
    const std::string stream = Noise(4 * kBlock, 42);
    for (const Case c : {Case{"Amic", 1, 512, 512, false, kSize}, Case{"HEADINFO", 1, 2048, 1024, true, kSize},
                         Case{"Amic", 43, 512, 512, false, 0x12000}, Case{"Amic", 1, 32767, 32767, false, kSize}}) {
        SCOPED_TRACE(std::string(c.maker) + " " + std::to_string(c.pack) + "/" + std::to_string(c.hs));
        ASSERT_NO_FATAL_FAILURE(Device(Rec(c.pack, kSize, c.hs, c.maker), std::string(kSize, '\x11')));
        units[0]->SetUploadSource([&](uint32_t code, uint64_t address, std::span<uint8_t> out) {
            const std::string& src = code == kHeaderUp ? head : stream;
            const size_t at = static_cast<size_t>(address - kAddress);
            std::memcpy(out.data(), src.data() + at, out.size());
        });
        ASSERT_EQ(ctrl->UploadData(), TRUE);
        const uint64_t blocks = (c.size - c.pos + kBlock - 1) / kBlock;
        EXPECT_EQ(Codes(*units[0]), (std::vector<uint32_t>{kHeaderUp, kUploadCode}));
        EXPECT_EQ(FramesOf(*units[0], kHeaderUp).at(0).count, 1u);
        EXPECT_EQ(FramesOf(*units[0], kUploadCode).at(0).count, blocks);
        EXPECT_TRUE(Codes(*units[1]).empty());
        EXPECT_EQ(waits, std::vector<uint32_t>{3000});
        ASSERT_EQ(ctrl->Buffer().BufferSize(), c.size);
        EXPECT_EQ(Options().BufferEnd, c.size - 1u);
        std::string expected = head.substr(0, c.hs) + std::string(c.size - c.hs, '\x11');
        expected.replace(c.pos, c.size - c.pos, stream.substr(0, c.size - c.pos));
        if (c.tailFilled) expected.replace(c.size - 1024, 1024, std::string(1024, static_cast<char>(kFill)));
        EXPECT_TRUE(BufferBytes() == expected);
        EXPECT_EQ(Count("UM_PROGRESS_RANGE " + std::to_string(blocks) + " 13"), 1u);
        EXPECT_TRUE(Requests().empty());
    }
}

// A "HEADINFO" device whose header is smaller than the vendor header would
// take its data from before offset 0: refused before any frame, the buffer
// untouched.
TEST_F(TvpTransferTest, HeadInfoUploadWithHeaderBelowTheVendorHeaderIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    for (uint16_t hs : {uint16_t{1}, uint16_t{512}, uint16_t{1023}}) {
        SCOPED_TRACE(hs);
        const std::string before = Noise(kSize, hs);
        ASSERT_NO_FATAL_FAILURE(Device(Rec(1, kSize, hs, "HEADINFO"), before));
        EXPECT_EQ(ctrl->UploadData(), FALSE);
        EXPECT_EQ(Requests(), std::vector<std::string>{Request(MK_ERROR, "Header Size Error.")});
        EXPECT_TRUE(Codes(*units[0]).empty());
        EXPECT_TRUE(BufferBytes() == before);
    }
}

// A header that reaches to or past the buffer's end leaves no data to move:
// no size is taken from a smaller one, nothing is sent.
TEST_F(TvpTransferTest, HeaderAsLargeAsTheBufferIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    for (uint32_t size : {uint32_t{4096}, uint32_t{1000}}) {
        SCOPED_TRACE(size);
        ASSERT_NO_FATAL_FAILURE(Device(Rec(1, size, 4096)));
        EXPECT_EQ(ctrl->DownloadData(), FALSE);
        EXPECT_EQ(ctrl->UploadData(), FALSE);
        EXPECT_EQ(Count(Request(MK_ERROR, "Header Size Error.")), 2u);
        for (const auto& unit : units) {
            EXPECT_TRUE(FramesOf(*unit, kDownloadCode).empty());
            EXPECT_TRUE(FramesOf(*unit, kUploadCode).empty());
        }
    }
}

// Sums taken before the buffer changed are taken again: the units get the
// sums of the buffer they receive.
TEST_F(TvpTransferTest, DownloadTakesSumsThatNoLongerHoldAgain) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    ASSERT_NO_FATAL_FAILURE(Device(Rec(1, kSize)));
    ASSERT_TRUE(ctrl->Buffer().FillData(0, 1000, 0x00));
    ASSERT_EQ(ctrl->DownloadData(), TRUE);
    ctrl->HostChecksum = ctrl->HostCRC = 0;
    ASSERT_EQ(ctrl->ChecksumCRCGUI(), TRUE);
    for (const auto& unit : units) {
        const auto frames = FramesOf(*unit, kDownloadCode);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].extra[1], ctrl->HostChecksum);
        EXPECT_EQ(frames[0].extra[2], ctrl->HostCRC);
    }
}

// The checks of a download before anything is sent: a vendor header with
// matching sums is refused for a maker other than "HEADINFO"; a "HEADINFO"
// header device needs its vendor header; a FAT pack its FAT header.
TEST_F(TvpTransferTest, DownloadChecksRefuseBeforeAnyFrame) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    struct Case {
        const char* name;
        const char* maker;
        uint32_t pack;
        uint16_t hs;
        bool vendorHeader;
        std::string refusal;
    };
    const Case cases[] = {
        {"vendor header, other maker", "Amic", 1, 0, true,
         Request(MK_WARNING, "Can not download data because the samsung header contains.")},
        {"HEADINFO without vendor header", "HEADINFO", 1, 2048, false,
         Request(MK_WARNING, "Can not download data because the samsung header not contains.")},
        {"FAT pack without FAT header", "Amic", 43, 0, false,
         Request(MK_WARNING, "Can not download data because the FAT32/MBR header not contains.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Device(Rec(c.pack, kSize, c.hs, c.maker)));
        if (c.vendorHeader) {
            tvbuf::VendorHeaderFields fields{};
            tvbuf::SetFieldText(fields, tvbuf::VendorField::CheckSum, "1234");
            tvbuf::SetFieldText(fields, tvbuf::VendorField::CRCSum, "ABCD");
            tvbuf::SetFieldText(fields, tvbuf::VendorField::Memory, "OTHER");
            ASSERT_TRUE(ctrl->Buffer().WriteVendorHeader(fields, &ctrl->RunFlag));
            ctrl->HostChecksum = 0x1234;
            ctrl->HostCRC = 0xABCD;
            ctrl->Buffer().SetBufferChecksum(0x1234);
            ctrl->Buffer().SetBufferCRC(0xABCD);
            host.clear();
        }
        EXPECT_EQ(ctrl->DownloadData(), FALSE);
        EXPECT_EQ(Requests(), std::vector<std::string>{c.refusal});
        for (const auto& unit : units) EXPECT_TRUE(Codes(*unit).empty());
    }
}

// The empty-buffer question: No ends the download before any frame.
TEST_F(TvpTransferTest, EmptyBufferAsksFirst) {
    ASSERT_NO_FATAL_FAILURE(Open("0"));
    ASSERT_NO_FATAL_FAILURE(Device(Rec(1, kSize, 512), std::string(kSize, '\xFF')));
    host.ScriptAnswers({IDNO});
    EXPECT_EQ(ctrl->DownloadData(), FALSE);
    EXPECT_EQ(Requests(), std::vector<std::string>{Request(
                              MK_QUESTION, "You are downloading the buffer is empty.\r\nIs it really any download you?")});
    EXPECT_TRUE(Codes(*units[0]).empty());
}

// A header device's file download: the header block from the file's first
// hs bytes, the data from file offset hs, blocks counted from the buffer
// less the header.
TEST_F(TvpTransferTest, HeaderDeviceFileGoesDownFromTheFile) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    for (const uint16_t hs : {uint16_t{512}, uint16_t{32767}}) {
        SCOPED_TRACE(hs);
        ASSERT_NO_FATAL_FAILURE(Device(Rec(1, kSize, hs)));
        const std::string bufferBefore = BufferBytes();
        const std::string file = Noise(70000, 9);
        desktop.opens = {File("image.bin", file)};
        ASSERT_EQ(ctrl->DownloadFile(), TRUE);
        const uint64_t blocks = (kSize - hs + kBlock - 1) / kBlock;
        for (const auto& unit : units) {
            EXPECT_EQ(Codes(*unit), (std::vector<uint32_t>{kHeaderDown, kDownloadCode}));
            const auto frame = FramesOf(*unit, kDownloadCode).at(0);
            EXPECT_EQ(frame.count, blocks);
            EXPECT_EQ(frame.extra[1], 0u);
            EXPECT_EQ(frame.extra[2], 0u);
            EXPECT_TRUE(Text(unit->SectorBlocks().at(0)) == HeaderBlock(file.substr(0, hs)));
            std::string expected = file.substr(hs);
            expected.resize(blocks * kBlock, static_cast<char>(kFill));
            EXPECT_TRUE(Stored(*unit, blocks * kBlock) == expected);
        }
        EXPECT_TRUE(BufferBytes() == bufferBefore);
    }
}

// A FAT pack's file download counts its blocks from the image size the
// file's FAT header gives; the buffer, which it never reads, keeps its size,
// its bytes and its image size. An image above the device or a file without
// FAT header is refused before any frame.
TEST_F(TvpTransferTest, FatFileDownloadCountsBlocksFromItsImageAndLeavesTheBuffer) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    const uint32_t device = 0x40000;
    struct Case {
        const char* name;
        std::string file;
        uint64_t blocks;  // 0: refused
        std::string refusal;
    };
    // Image sizes: 0x10000 + 0x8000 = 0x18000 (3 blocks), 0x10000 + 0x40000.
    std::string fat = FatHeader(0x8000) + Noise(0x18000 - 64, 5);
    std::string big = FatHeader(0x40000) + Noise(1000, 6);
    const Case cases[] = {
        {"image of three blocks", fat, 3, ""},
        {"image above the device", big, 0, Request(MK_WARNING, "The file size is bigger the buffer.")},
        {"no FAT header", Noise(5000, 7), 0,
         Request(MK_WARNING, "Can not open the file because the FAT32/MBR header not contains.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Device(Rec(43, device)));
        ctrl->Buffer().SetImageSize(0x777);
        const std::string before = BufferBytes();
        desktop.opens = {File("fat.bin", c.file)};
        EXPECT_EQ(ctrl->DownloadFile(), c.blocks ? TRUE : FALSE);
        EXPECT_EQ(ctrl->Buffer().BufferSize(), device);
        EXPECT_EQ(ctrl->Buffer().ImageSize(), 0x777u);
        EXPECT_TRUE(BufferBytes() == before);
        for (const auto& unit : units) {
            const auto frames = FramesOf(*unit, kDownloadCode);
            if (!c.blocks) {
                EXPECT_TRUE(frames.empty());
                continue;
            }
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].count, c.blocks);
            EXPECT_TRUE(Stored(*unit, c.blocks * kBlock) == InBlocks(c.file));
        }
        EXPECT_EQ(Requests(), c.refusal.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refusal});
    }
}

// The units' sums are polled with the model's 10000 ms per exchange, and
// two units that differ keep the earlier values.
// A FAT pack whose buffer holds no FAT header has no sums: both become 0
// (not one of them left from the device before), the member answers TRUE
// and logs why.
TEST_F(TvpTransferTest, HostSumsOfAFatPackWithoutItsHeaderAreBothZero) {
    ASSERT_NO_FATAL_FAILURE(Device(Rec(1, kSize)));
    tvtest::WriteFile(LibraryPath(0),
                      tvpimage::Record(Rec(1, kSize)) + tvpimage::Record(Rec(43, kSize)) + tvpimage::Trailer("TVP-1"));
    ASSERT_TRUE(ctrl->Library().LoadSelectFile(-1));
    ASSERT_EQ(ctrl->ChecksumCRCGUI(), TRUE);
    ASSERT_NE(ctrl->GetCRCSumGUI(), "0000");
    ctrl->SelectedDevice = 1;
    host.clear();
    EXPECT_EQ(ctrl->ChecksumCRCGUI(), TRUE);
    EXPECT_EQ(ctrl->GetCheckSumGUI(), "0000");
    EXPECT_EQ(ctrl->GetCRCSumGUI(), "0000");
    EXPECT_EQ(ctrl->HostChecksum, 0);
    EXPECT_EQ(ctrl->HostCRC, 0);
    EXPECT_TRUE(Saw(
        Request(MK_LOG, "Checksum : the buffer lacks the image header of the selected device; both sums are 0.")));
    EXPECT_TRUE(Requests().empty());
}

TEST_F(TvpTransferTest, UnitSumsPollWithTheModelTimeOut) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    ASSERT_NO_FATAL_FAILURE(Device(Rec(1, kSize)));
    usbsim::CommandScript script = units[0]->Script(0x10011);
    script.checksum = 0x0BEE;
    script.crc = 0x0CAF;
    for (const auto& unit : units) unit->SetScript(0x10011, script);
    ASSERT_EQ(ctrl->ChecksumCRCTVP(), TRUE);
    EXPECT_EQ(ctrl->GetCheckSumTVP(), "0BEE");
    EXPECT_EQ(ctrl->GetCRCSumTVP(), "0CAF");
    // Frame exchanges have 3000 ms, poll exchanges 10000 ms (the poll's
    // reply wait goes in slices that hear a stop).
    size_t polls = 0;
    for (const auto& t : units[0]->Transfers()) polls += t.endpoint == 0x02 && t.timeoutMs > 9000;
    EXPECT_GE(polls, 3u);

    script.crc = 0x0D00;
    units[1]->SetScript(0x10011, script);
    EXPECT_EQ(ctrl->ChecksumCRCTVP(), FALSE);
    EXPECT_EQ(ctrl->GetCRCSumTVP(), "0CAF");
}

// The clears and fills of the buffer whose writes fail part way: the
// command answers FALSE after the fill's one line. The upload of a
// "HEADINFO" device fills the buffer's last 1024 bytes after its data; its
// writes fail from the fill's start on. The sector settings clear the
// buffer they make after the units took the sector block, and send nothing
// after the clear.
TEST_F(TvpTransferTest, AFailedFillFailsTheCommandThatReliedOnIt) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    const std::string former = Noise(kSize, 7);
    auto prepare = [&, this](const tvpimage::Rec& rec, BOOL clearOnSelection) {
        return [&, this, rec, clearOnSelection] {
            Device(rec, former);
            Options().ClearSelectDevice = clearOnSelection;
        };
    };
    const std::string head = Noise(kBlock, 41), stream = Noise(4 * kBlock, 42);
    // The buffer's owner, which arms the fault as the tail's fill begins.
    HWND arming = CreateMessageWindow([this](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        if (msg == UM_PROGRESS_RANGE && l == CC_CLEAR_BUFFER) tvtest::ArmLateFault();
        return SendMessage(host.hwnd(), msg, w, l);
    });
    auto upload = [&, this] {
        units[0]->SetUploadSource([&](uint32_t code, uint64_t address, std::span<uint8_t> out) {
            const std::string& src = code == kHeaderUp ? head : stream;
            std::memcpy(out.data(), src.data() + (address - kAddress), out.size());
        });
        ctrl->Buffer().SetOwnerWindow(arming);
        const int32_t ok = ctrl->UploadData();
        ctrl->Buffer().SetOwnerWindow(host.hwnd());
        return ok;
    };
    // The header's first 1024 bytes, then the data.
    auto uploaded = [&] {
        const std::string bytes = head.substr(0, 1024) + stream.substr(0, kSize - 1024);
        return std::vector<uint8_t>(bytes.begin(), bytes.end());
    };
    // The sector settings of a moviNAND read: the buffer made again at the
    // read sectors' size, here the device's, after the block went out.
    constexpr uint32_t kSectors = 200;
    auto sectors = [this] {
        Device(Rec(300, kSectors * 512));
        Options().ClearSelectDevice = TRUE;
    };
    auto setSector = [this] {
        platform::SetModalHook([this](const std::string& name) -> std::optional<int> {
            if (name != "CSectorSettingDlg") return IDCANCEL;
            CSectorSettingDlg& dlg = ctrl->SectorDlg();
            dlg.OnInitDialog();
            dlg.StartField()->setText("0");
            dlg.CountField()->setText(QString::number(kSectors));
            dlg.OnOK();
            return dlg.result() == QDialog::Accepted ? IDOK : IDCANCEL;
        });
        const int32_t ok = ctrl->SetSector();
        platform::SetModalHook({});
        return ok;
    };
    // Each unit took the sector block before the clear, and nothing after.
    auto sectorBlockOnly = [this] {
        for (const auto& unit : units) {
            EXPECT_EQ(Codes(*unit), std::vector<uint32_t>{kHeaderDown});
            EXPECT_EQ(unit->SectorBlocks().size(), 1u);
        }
    };
    const std::vector<std::string> started{"UM_MESSAGE_REQUEST 5 26 -1"}, failed{"UM_MESSAGE_REQUEST 5 26 0"};
    std::vector<tvtest::FillCaller> callers = {
        {"Clear Buffer", prepare(Rec(1, kSize), FALSE), [this] { return ctrl->ClearBuffer(); }, 0, kSize, kFill},
        {"Select Device", prepare(Rec(1, kSize), TRUE), [this] { return ctrl->SelectDeviceSilentMode("Amic", "DEV1"); },
         0, kSize, kFill, started, failed},
        {"Library reload", prepare(Rec(1, kSize), TRUE), [this] { return ctrl->ReloadLibrary(); }, 0, kSize, kFill,
         started, failed},
        {"Upload of a HEADINFO device", prepare(Rec(1, kSize, 2048, "HEADINFO"), FALSE), upload, kSize - 1024, kSize,
         kFill, {}, {}, true, uploaded, nullptr, true},
        {"Set Sector", sectors, setSector, 0, kSectors * 512, kFill, started, failed},
    };
    callers.back().sent = sectorBlockOnly;
    tvtest::ExpectFailedFills(host, ctrl->Buffer(), callers);
    DestroyWindow(arming);
}

}  // namespace
