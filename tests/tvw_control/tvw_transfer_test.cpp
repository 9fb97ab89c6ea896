// Data uploads and downloads between the Tarvel-W buffer and two simulated
// units, the unit and host sums, and the stops and refusals of the transfers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QRadioButton>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/dialogs/checksum_target_dlg.h"
#include "platform/desktop.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace {

using tvwtest::WriteLibrary;

constexpr uint32_t kAddress = 0x34000000;
constexpr uint32_t kUpload = 0x8001;
constexpr uint32_t kUploadPart = 0x8002;
constexpr uint32_t kDownload = 0x9001;
constexpr uint32_t kChecksum = 0x10011;
constexpr size_t kBlock = 32768;

// Bytes that differ from block to block and inside each block.
uint8_t PatternByte(uint64_t at) { return static_cast<uint8_t>((at * 131 + (at >> 15) * 7 + 3) & 0xFF); }

std::vector<uint8_t> Pattern(size_t n, uint64_t from = 0) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = PatternByte(from + i);
    return v;
}

class TvwTransferTest : public tvwtest::TvwControlTest {
protected:
    // One device of the pack index with `bytes` of 8-bit data, selected;
    // the buffer is made for it.
    void Device(uint32_t pack, uint32_t bytes) {
        WriteLibrary(LibraryPath(0), {{"MAKER", "DEV-" + std::to_string(pack), pack, 1, 8, bytes}});
        Options().UnitSelection = 0;
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->SelectedDevice = 0;
        ASSERT_TRUE(ctrl->ReloadLibrary());
        ASSERT_EQ(ctrl->Buffer().BufferSize(), bytes);
        ctrl->RunFlag = 1;
    }
    std::vector<uint8_t> BufferBytes() {
        std::vector<uint8_t> v(ctrl->Buffer().BufferSize());
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, v.data(), v.size()));
        return v;
    }
    void Fill(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(ctrl->Buffer().WriteData(0, bytes.data(), bytes.size())); }
    static std::vector<usbsim::FrameRecord> FramesOf(const usbsim::Unit& unit, uint32_t code) {
        std::vector<usbsim::FrameRecord> out;
        for (const auto& f : unit.Frames())
            if (f.code == code) out.push_back(f);
        return out;
    }
    static void SumScript(usbsim::Unit& unit, uint16_t checksum, uint16_t crc) {
        usbsim::CommandScript s = usbsim::DefaultScript(usbsim::Model::W, kChecksum);
        s.replyState = usbsim::kStateAccepted;
        s.busyPolls = 1;
        s.checksum = checksum;
        s.crc = crc;
        unit.SetScript(kChecksum, s);
    }
    std::vector<std::string> Texts(MessageKind kind) const { return host.Texts(kind); }
};

// The buffer goes to both units whole, block by block, with the host sums in
// the frame; the last block carries the DefaultData byte behind the data.
TEST_F(TvwTransferTest, DownloadSendsTheBufferToEveryUnit) {
    struct Case {
        uint32_t bytes;
        uint32_t blocks;
    };
    for (const Case c : {Case{100000, 4}, Case{3 * 1048576 + 1696, 97}}) {
        SCOPED_TRACE(c.bytes);
        auto units = FindUnits("01");
        Device(1, c.bytes);
        const std::vector<uint8_t> data = Pattern(c.bytes);
        Fill(data);
        ASSERT_TRUE(Call(dispid_w::ChecksumCRCGUI).boolVal());
        ASSERT_TRUE(ctrl->DownloadBufferData());
        for (const auto& unit : units) {
            const auto frames = FramesOf(*unit, kDownload);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].parameter, kAddress);
            EXPECT_EQ(frames[0].count, c.blocks);
            EXPECT_EQ(frames[0].extra[1], ctrl->HostChecksum);  // word P/2+5
            EXPECT_EQ(frames[0].extra[2], ctrl->HostCRC);       // word P/2+6
            const auto downloads = unit->Downloads();
            ASSERT_EQ(downloads.size(), 1u);
            EXPECT_EQ(downloads[0].blocks, c.blocks);
            std::vector<uint8_t> stored(size_t{c.blocks} * kBlock);
            ASSERT_TRUE(unit->ReadStored(kAddress, stored));
            EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin()));
            EXPECT_TRUE(std::all_of(stored.begin() + c.bytes, stored.end(), [](uint8_t b) { return b == 0xFF; }));
        }
        EXPECT_EQ(Lines().back(), "UM_PROGRESS_POS " + std::to_string(c.blocks) + " 12");
        for (const auto& unit : units) bus.Remove(unit);
        Call(dispid_w::CloseDeviceHandle);
        host.clear();
    }
}

// The first unit's data come into the buffer; the second unit is not asked.
TEST_F(TvwTransferTest, UploadTakesTheDataOfTheFirstUnit) {
    auto units = FindUnits("01");
    const uint32_t bytes = 2 * 1048576 + 1000;
    Device(1, bytes);
    const std::vector<uint8_t> image = Pattern(bytes);
    units[0]->SetUploadImage(kAddress, image);
    units[1]->SetUploadImage(kAddress, std::vector<uint8_t>(bytes, 0x11));
    ASSERT_TRUE(Call(dispid_w::UploadData).boolVal());
    EXPECT_EQ(BufferBytes(), image);
    const auto uploads = units[0]->Uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].count, (bytes + kBlock - 1) / kBlock);
    EXPECT_TRUE(units[1]->Uploads().empty());

    // The upload's bytes go down again unchanged, and the sums match the engine's.
    ASSERT_TRUE(Call(dispid_w::ChecksumCRCGUI).boolVal());
    CMemoryMapFile& buf = ctrl->Buffer();
    const uint16_t checksum = static_cast<uint16_t>(tvbuf::CalcChecksum(buf, 0, bytes - 1, 0, &ctrl->RunFlag));
    const uint16_t crc = static_cast<uint16_t>(tvbuf::CalcCRC(buf, 0, bytes - 1, 0, &ctrl->RunFlag));
    EXPECT_EQ(Call(dispid_w::GetCheckSumGUI).bstrVal(), tvbuf::SumText(checksum));
    EXPECT_EQ(Call(dispid_w::GetCRCSumGUI).bstrVal(), tvbuf::SumText(crc));
    EXPECT_EQ(ctrl->HostChecksum, checksum);
    ASSERT_TRUE(ctrl->DownloadBufferData());
    for (const auto& unit : units) {
        std::vector<uint8_t> stored(bytes);
        ASSERT_TRUE(unit->ReadStored(kAddress, stored));
        EXPECT_EQ(stored, image);
    }
}

// A 1 GiB image goes down to both units and comes back from the first one:
// every 32 KB block carries its index in front of fixed bytes.
TEST_F(TvwTransferTest, GibImageGoesDownAndComesBackWhole) {
    constexpr uint32_t bytes = uint32_t{1} << 30;
    constexpr uint64_t blocks = bytes / kBlock;
    constexpr size_t kChunk = 128 * kBlock;
    // Blocks from the one of index `first` on; `out` holds whole blocks.
    const auto stamp = [](uint64_t first, std::span<uint8_t> out) {
        std::memset(out.data(), 0xA5, out.size());
        for (size_t at = 0; at + kBlock <= out.size(); at += kBlock) {
            const uint64_t index = first + at / kBlock;
            std::memcpy(out.data() + at, &index, sizeof index);
        }
    };
    const auto bufferDigest = [this] {
        usbsim::Digester digest;
        std::vector<uint8_t> chunk(kChunk);
        for (uint64_t at = 0; at < bytes; at += kChunk) {
            EXPECT_TRUE(ctrl->Buffer().ReadData(at, chunk.data(), chunk.size()));
            digest.Update(chunk);
        }
        return digest.Value();
    };
    auto units = FindUnits("01");
    Device(1, bytes);
    uint64_t digest = 0;
    {
        usbsim::Digester written;
        std::vector<uint8_t> chunk(kChunk);
        for (uint64_t at = 0; at < bytes; at += kChunk) {
            stamp(at / kBlock, chunk);
            ASSERT_TRUE(ctrl->Buffer().WriteData(at, chunk.data(), chunk.size()));
            written.Update(chunk);
        }
        digest = written.Value();
    }
    ASSERT_TRUE(Call(dispid_w::ChecksumCRCGUI).boolVal());
    const uint16_t checksum = ctrl->HostChecksum;
    const uint16_t crc = ctrl->HostCRC;

    ASSERT_TRUE(ctrl->DownloadBufferData());
    for (const auto& unit : units) {
        const auto downloads = unit->Downloads();
        ASSERT_EQ(downloads.size(), 1u);
        EXPECT_EQ(downloads[0].count, blocks);
        EXPECT_EQ(downloads[0].blocks, blocks);
        EXPECT_EQ(downloads[0].badSums, 0u);
        EXPECT_EQ(downloads[0].digest, digest);
    }

    // Back from the first unit into a cleared buffer.
    units[0]->SetUploadSource([stamp](uint32_t, uint64_t address, std::span<uint8_t> out) {
        ASSERT_EQ((address - kAddress) % kBlock, 0u);
        stamp((address - kAddress) / kBlock, out);
    });
    ASSERT_TRUE(ctrl->Buffer().FillData(0, bytes, 0x00));
    ASSERT_TRUE(Call(dispid_w::UploadData).boolVal());
    ASSERT_EQ(units[0]->Uploads().size(), 1u);
    EXPECT_EQ(units[0]->Uploads()[0].count, blocks);
    EXPECT_TRUE(units[1]->Uploads().empty());
    ASSERT_EQ(ctrl->Buffer().BufferSize(), bytes);
    EXPECT_EQ(bufferDigest(), digest);
    ASSERT_TRUE(Call(dispid_w::ChecksumCRCGUI).boolVal());
    EXPECT_EQ(ctrl->HostChecksum, checksum);
    EXPECT_EQ(ctrl->HostCRC, crc);
    std::vector<uint8_t> block(kBlock), expected(kBlock);
    for (const uint64_t index : {uint64_t{0}, uint64_t{1}, blocks / 2 + 3, blocks - 1}) {
        SCOPED_TRACE(index);
        ASSERT_TRUE(ctrl->Buffer().ReadData(index * kBlock, block.data(), kBlock));
        stamp(index, expected);
        EXPECT_EQ(block, expected);
    }
}

// After the upload: the header the image kind needs, and the sums and the
// device of a vendor header against the buffer.
TEST_F(TvwTransferTest, UploadChecksTheHeadersOfTheData) {
    struct Case {
        const char* name;
        uint32_t pack;
        const char* memory;  // of a vendor header in front; null: none
        bool sumsRight;
        bool result;
        std::vector<std::string> warnings;
        std::vector<std::string> errors;
    };
    const std::string sums = "The calculated CRC or Checksum value is different from Header information.";
    const std::string device = "The device is different from Header information.";
    const Case cases[] = {
        {"plain data", 1, nullptr, false, true, {}, {}},
        {"header of the device", 1, "DEV-1", true, true, {}, {}},
        {"header with other sums", 1, "DEV-1", false, true, {sums}, {}},
        {"header of another device", 1, "OTHER", true, true, {device}, {}},
        {"mass image without its header", 46, nullptr, false, false, {}, {"The mass header does not exist."}},
        {"mango image without its header", 255, nullptr, false, false, {}, {"The mango header does not exist."}},
    };
    auto units = FindUnits("0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device(c.pack, 4 * kBlock);
        std::vector<uint8_t> image = Pattern(4 * kBlock);
        if (c.memory) {
            // The sums the host computes over the whole image, header included.
            tvbuf::VendorHeaderFields f{};
            tvbuf::SetFieldText(f, tvbuf::VendorField::Memory, c.memory);
            tvbuf::SetFieldText(f, tvbuf::VendorField::CheckSum, "0000");
            tvbuf::SetFieldText(f, tvbuf::VendorField::CRCSum, "0000");
            const auto header = tvbuf::EncodeVendorHeader(f);
            std::copy(header.begin(), header.end(), image.begin());
            if (c.sumsRight) {
                Fill(image);
                ASSERT_TRUE(Call(dispid_w::ChecksumCRCGUI).boolVal());
                tvbuf::SetFieldText(f, tvbuf::VendorField::CheckSum, tvbuf::SumText(ctrl->HostChecksum));
                tvbuf::SetFieldText(f, tvbuf::VendorField::CRCSum, tvbuf::SumText(ctrl->HostCRC));
                const auto right = tvbuf::EncodeVendorHeader(f);
                std::copy(right.begin(), right.end(), image.begin());
                Fill(std::vector<uint8_t>(image.size(), 0xFF));
            }
        }
        units[0]->SetUploadImage(kAddress, image);
        host.clear();
        EXPECT_EQ(Call(dispid_w::UploadData).boolVal(), c.result);
        EXPECT_EQ(BufferBytes(), image);
        EXPECT_EQ(Texts(MK_WARNING), c.warnings);
        EXPECT_EQ(Texts(MK_ERROR), c.errors);
    }
}

// Image kinds: the header block is read apart and judged before the buffer
// changes; an accepted image sizes the buffer.
TEST_F(TvwTransferTest, HeaderBlockDecidesBeforeTheBufferChanges) {
    struct Case {
        const char* name;
        uint32_t pack;
        uint32_t deviceBytes;
        uint64_t imageLength;  // at byte 64 of the block (pack 269); 0: no header
        bool accepted;
        const char* warning;
    };
    const Case cases[] = {
        {"no GPT header", 251, 200000, 0, false,
         "Can not upload data because the FAT32/MBR/GPTEXTFAT header not contains."},
        {"buffer under a block", 251, 1000, 0, false,
         "Can not upload data because the FAT32/MBR/GPTEXTFAT header not contains."},
        {"image longer than the device", 269, 200000, 200001, false, "The file size is bigger the buffer."},
        {"image length 0", 269, 200000, 0, false,
         "Can not upload data because the FAT32/MBR/GPTEXTFAT header not contains."},
        {"image in the device", 269, 200000, 150000, true, nullptr},
        {"image under a block", 269, 1000, 900, true, nullptr},
    };
    auto units = FindUnits("01");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device(c.pack, c.deviceBytes);
        const std::vector<uint8_t> before = Pattern(c.deviceBytes, 77);
        Fill(before);
        std::vector<uint8_t> image = Pattern(std::max<size_t>(kBlock, c.imageLength), 5);
        for (int i = 0; i < 8; ++i) image[64 + i] = static_cast<uint8_t>(c.imageLength >> (8 * i));
        units[0]->SetUploadImage(kAddress, image);
        units[0]->ResetRecords();
        host.clear();
        EXPECT_EQ(Call(dispid_w::UploadData).boolVal(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(BufferBytes(), before);
            EXPECT_EQ(Texts(MK_WARNING), std::vector<std::string>{c.warning});
            const auto uploads = units[0]->Uploads();
            ASSERT_EQ(uploads.size(), 1u);
            EXPECT_EQ(uploads[0].count, 1u);
        } else {
            EXPECT_EQ(ctrl->Buffer().BufferSize(), c.imageLength);
            EXPECT_EQ(Options().BufferEnd, c.imageLength - 1);
            image.resize(c.imageLength);
            EXPECT_EQ(BufferBytes(), image);
        }
    }
}

// Partitions of 64 MB, each asked with its offset and its length rounded to
// 512 KB, the block counter running on across them.
TEST_F(TvwTransferTest, PartitionedUploadAsksEachPartitionAtItsOffset) {
    auto units = FindUnits("0");
    const uint32_t bytes = 0x4000000 + 100000;
    Device(1, bytes);
    units[0]->SetUploadSource([](uint32_t, uint64_t address, std::span<uint8_t> out) {
        std::memset(out.data(), static_cast<int>((address >> 15) & 0xFF), out.size());
        std::memcpy(out.data(), &address, sizeof address);
    });
    ASSERT_TRUE(ctrl->ReceivePartitionedData());
    const auto frames = FramesOf(*units[0], kUploadPart);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].count, 128u * 16);
    EXPECT_EQ(frames[0].extra[4], 0u);          // word P/2+8: offset
    EXPECT_EQ(frames[0].extra[5], 0x4000000u);  // word P/2+9: length
    EXPECT_EQ(frames[1].count, 16u);
    EXPECT_EQ(frames[1].extra[4], 0x4000000u);
    EXPECT_EQ(frames[1].extra[5], 0x80000u);
    for (uint64_t at : {uint64_t{0}, uint64_t{0x3FF8000}, uint64_t{0x4000000}, uint64_t{0x4018000}}) {
        uint64_t address = 0;
        ASSERT_TRUE(ctrl->Buffer().ReadData(at, &address, sizeof address));
        EXPECT_EQ(address, kAddress + at) << at;
    }
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 1000u), 2);
    EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 Partitions(0x4000000) 2"), 1u);
}

// Offsets of the partition frame are 32 bits: a buffer of 4 GiB or more is
// refused before any frame goes out.
TEST_F(TvwTransferTest, PartitionedUploadOfFourGiBIsRefused) {
    auto units = FindUnits("0");
    Device(1, 0x1000);
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return 0; });
    ASSERT_TRUE(ctrl->CreateBuffer(uint64_t{1} << 32));
    Options().UsbDataSegmentation = TRUE;
    units[0]->ResetRecords();
    EXPECT_FALSE(Call(dispid_w::UploadData).boolVal());
    CMemoryMapFile::SetReserveHookForTest({});
    EXPECT_TRUE(units[0]->Frames().empty());
    ASSERT_EQ(Texts(MK_ERROR).size(), 1u);
}

// The host's Stop during a block transfer ends the command: the run flag
// stays cleared, the units are searched again after 2000 ms.
TEST_F(TvwTransferTest, StopDuringBlocksSearchesTheUnitsAgain) {
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        auto units = FindUnits("01");
        Device(1, 40 * kBlock);
        if (upload) {
            units[0]->SetUploadSource([this](uint32_t, uint64_t address, std::span<uint8_t> out) {
                std::memset(out.data(), 0x5A, out.size());
                if (address == kAddress + 12 * kBlock) ctrl->RunFlag = 0;
            });
        } else {
            host.OnMessage([this](const tvtest::RecordedMessage& m) -> LRESULT {
                if (m.msg == UM_PROGRESS_POS && m.wParam == 10) ctrl->RunFlag = 0;
                return 0;
            });
        }
        const size_t chipLoads = units[0]->ChipWrites().size();
        waits.clear();
        EXPECT_FALSE(upload ? Call(dispid_w::UploadData).boolVal() : ctrl->DownloadBufferData());
        host.OnMessage({});
        EXPECT_EQ(ctrl->RunFlag.load(), 0);
        EXPECT_EQ(std::count(waits.begin(), waits.end(), 2000u), 1);
        EXPECT_GT(units[0]->ChipWrites().size(), chipLoads);  // the chip firmware loaded again
        EXPECT_EQ(ctrl->Units().units.size(), 2u);
        for (const auto& unit : units) bus.Remove(unit);
        Call(dispid_w::CloseDeviceHandle);
    }
}

// An upload whose block does not arrive leaves the unit with the rest to
// send: the units are opened again, and the next upload reads the unit's
// data whole.
TEST_F(TvwTransferTest, AnUploadThatBreaksOffLeavesTheUnitsReadyForTheNextCommand) {
    auto units = FindUnits("01");
    Device(1, 40 * kBlock);
    const std::vector<uint8_t> image = Pattern(40 * kBlock);
    units[0]->SetUploadImage(kAddress, image);
    // The reply pipe stalls after block 10.
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        if (m.msg == UM_PROGRESS_POS && m.wParam == 10 && m.lParam == CC_DATA_UPLOAD)
            units[0]->SetFault(usbsim::Fault::StallUntilReset);
        return 0;
    });
    const size_t chipLoads = units[0]->ChipWrites().size();
    waits.clear();
    EXPECT_FALSE(Call(dispid_w::UploadData).boolVal());
    host.OnMessage({});
    EXPECT_EQ(Texts(MK_ERROR), std::vector<std::string>{"USB Data Receive Timeout Error."});
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 2000u), 1);
    EXPECT_GT(units[0]->ChipWrites().size(), chipLoads);
    const std::vector<std::string> logs = Texts(MK_LOG);
    EXPECT_EQ(std::count(logs.begin(), logs.end(),
                         "The units are opened again: a unit may still wait for the rest of the transfer."),
              1);
    ASSERT_EQ(ctrl->Units().units.size(), 2u);

    units[0]->ClearFaults();
    host.clear();
    ASSERT_TRUE(Call(dispid_w::UploadData).boolVal()) << ::testing::PrintToString(Texts(MK_LOG));
    EXPECT_EQ(BufferBytes(), image);
}

// Every unit's firmware is checked against the header's before any unit is
// told of a download; a header without a version does not block it.
TEST_F(TvwTransferTest, FirmwareOfEveryUnitIsCheckedBeforeTheFirstFrame) {
    struct Case {
        const char* etc;
        bool sent;
    };
    auto units = FindUnits("01");
    units[1]->SetFirmwareId("TVW-1000-01A");
    for (const Case c : {Case{"TVW-1110-18A", false}, Case{"no version", true}}) {
        SCOPED_TRACE(c.etc);
        Device(1, 4 * kBlock);
        tvbuf::VendorHeaderFields fields{};
        tvbuf::SetFieldText(fields, tvbuf::VendorField::Etc, c.etc);
        ASSERT_TRUE(ctrl->Buffer().WriteVendorHeader(fields, &ctrl->RunFlag));
        for (const auto& unit : units) unit->ResetRecords();
        host.clear();
        EXPECT_EQ(ctrl->DownloadBufferData(), c.sent ? TRUE : FALSE);
        for (const auto& unit : units) EXPECT_EQ(FramesOf(*unit, kDownload).size(), c.sent ? 1u : 0u);
        if (!c.sent) {
            EXPECT_EQ(Texts(MK_WARNING), std::vector<std::string>{"Old Firmware Version(TVW-1000-01A)."});
        }
    }
}

// The sums of the units count only when all units agree.
TEST_F(TvwTransferTest, UnitSumsCountWhenAllUnitsAgree) {
    auto units = FindUnits("01");
    ctrl->RunFlag = 1;
    SumScript(*units[0], 0x1234, 0xABCD);
    SumScript(*units[1], 0x1234, 0xABCD);
    ASSERT_TRUE(Call(dispid_w::ChecksumCRCTVW).boolVal());
    EXPECT_EQ(Call(dispid_w::GetCheckSumTVW).bstrVal(), "1234");
    EXPECT_EQ(Call(dispid_w::GetCRCSumTVW).bstrVal(), "ABCD");
    for (const auto& unit : units) EXPECT_EQ(FramesOf(*unit, kChecksum).size(), 1u);

    // Same checksum, another CRC: FALSE, the values of before stay.
    SumScript(*units[1], 0x1234, 0xABCE);
    SumScript(*units[0], 0x0042, 0xABCD);
    SumScript(*units[1], 0x0042, 0xABCE);
    EXPECT_FALSE(Call(dispid_w::ChecksumCRCTVW).boolVal());
    EXPECT_EQ(Call(dispid_w::GetCheckSumTVW).bstrVal(), "1234");
    EXPECT_EQ(Call(dispid_w::GetCRCSumTVW).bstrVal(), "ABCD");
}

// The host sums are kept only when computed to their end: a stop answers
// FALSE with its reason and leaves the sums of before.
TEST_F(TvwTransferTest, HostSumsStoppedKeepTheirValues) {
    Device(1, 4 * kBlock);
    Fill(Pattern(4 * kBlock));
    ctrl->RunFlag = 1;
    ASSERT_TRUE(Call(dispid_w::ChecksumCRCGUI).boolVal());
    const uint16_t checksum = ctrl->HostChecksum, crc = ctrl->HostCRC;
    Fill(std::vector<uint8_t>(4 * kBlock, 0x5A));
    ctrl->RunFlag = 0;
    host.clear();
    EXPECT_FALSE(Call(dispid_w::ChecksumCRCGUI).boolVal());
    EXPECT_EQ(ctrl->HostChecksum, checksum);
    EXPECT_EQ(ctrl->HostCRC, crc);
    EXPECT_EQ(Texts(MK_LOG), std::vector<std::string>{"Checksum : stopped."});
}

// "The first unit" is looked for in the list: a search flag without units
// ends the commands with FALSE.
TEST_F(TvwTransferTest, EmptyUnitListEndsTheCommands) {
    Device(1, 4 * kBlock);
    ctrl->Units().found = true;
    const std::vector<uint8_t> before = BufferBytes();
    EXPECT_FALSE(Call(dispid_w::UploadData).boolVal());
    EXPECT_FALSE(ctrl->DownloadBufferData());
    EXPECT_FALSE(Call(dispid_w::ChecksumCRCTVW).boolVal());
    EXPECT_FALSE(ctrl->ReceiveBufferData());
    EXPECT_FALSE(ctrl->ReceivePartitionedData());
    EXPECT_EQ(BufferBytes(), before);
    ctrl->Units().found = false;
    EXPECT_FALSE(Call(dispid_w::UploadData).boolVal());
    EXPECT_EQ(Texts(MK_WARNING).back(), "Not find Tarvel-W.");
}

// The target dialog names the units "Tarvel-W" and answers 14 or 15.
TEST_F(TvwTransferTest, ChecksumTargetDialogChoosesUnitsOrHost) {
    struct Case {
        const char* name;
        bool buffer;  // the GUI button
        bool ok;
        int32_t type;
    };
    for (const Case c : {Case{"units", false, true, 14}, Case{"host", true, true, 15}, Case{"cancel", false, false, -1}}) {
        SCOPED_TRACE(c.name);
        std::string label;
        platform::SetModalHook([&](const std::string&) -> std::optional<int> {
            QTimer::singleShot(0, [&] {
                auto* dlg = dynamic_cast<CChecksumDlg*>(QApplication::activeModalWidget());
                if (!dlg) return;
                label = dlg->UnitsButton()->text().toStdString();
                (c.buffer ? dlg->BufferButton() : dlg->UnitsButton())->setChecked(true);
                c.ok ? dlg->accept() : dlg->reject();
            });
            return std::nullopt;
        });
        int32_t type = -1;
        EXPECT_EQ(ctrl->ChecksumCRC(&type), c.ok ? TRUE : FALSE);
        platform::SetModalHook({});
        EXPECT_EQ(type, c.type);
        EXPECT_NE(label.find("Tarvel-W"), std::string::npos) << label;
    }
}

// A new vendor header carries the device, the library version and the sums
// of the data it stands in front of; the buffer keeps the device's size, so
// the data's last 1024 bytes give way, and the log says so when they were not
// blank.
TEST_F(TvwTransferTest, SetHeaderPutsANewHeaderInFrontOfTheData) {
    struct Case {
        const char* name;
        size_t blankTail;  // bytes of the DefaultData byte at the data's end
        const char* cut;   // the log line, or none
    };
    for (const Case& c : {Case{"data up to the end", 0, "the data's last 1024 bytes were cut, 1024 of them not blank."},
                          Case{"a tail of 1000 blank bytes", 1000, "the data's last 1024 bytes were cut, 24 of them not blank."},
                          Case{"a blank tail", 1024, nullptr}}) {
        SCOPED_TRACE(c.name);
        Device(1, 4 * kBlock);
        Options().DefaultData = 0x5A;
        std::vector<uint8_t> data = Pattern(4 * kBlock);
        std::replace(data.begin(), data.end(), uint8_t{0x5A}, uint8_t{0x5B});
        std::fill(data.end() - static_cast<std::ptrdiff_t>(c.blankTail), data.end(), uint8_t{0x5A});
        Fill(data);
        const std::string logFolder = env.moduleDir() + "/Log";
        std::filesystem::remove_all(logFolder);
        host.clear();
        platform::SetModalHook([](const std::string&) -> std::optional<int> { return IDOK; });
        EXPECT_TRUE(Call(dispid_w::SetHeader).boolVal());
        platform::SetModalHook({});
        ASSERT_TRUE(ctrl->Buffer().ReadVendorHeader());
        const tvbuf::VendorHeaderFields& f = ctrl->Buffer().VendorFields();
        EXPECT_EQ(tvbuf::FieldText(f, tvbuf::VendorField::Memory), "DEV-1");
        EXPECT_EQ(tvbuf::FieldText(f, tvbuf::VendorField::Etc), "TVW-1110-18A");
        EXPECT_EQ(tvbuf::FieldText(f, tvbuf::VendorField::CheckSum), tvbuf::SumText(ctrl->HostChecksum));
        EXPECT_EQ(tvbuf::FieldText(f, tvbuf::VendorField::CRCSum), tvbuf::SumText(ctrl->HostCRC));
        EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 Create Header ..."), 1u);
        EXPECT_TRUE(Texts(MK_WARNING).empty());
        EXPECT_EQ(ctrl->Buffer().BufferSize(), data.size());
        std::vector<uint8_t> moved(data.size() - tvbuf::kVendorHeaderSize);
        ASSERT_TRUE(ctrl->Buffer().ReadData(tvbuf::kVendorHeaderSize, moved.data(), moved.size()));
        EXPECT_TRUE(std::equal(moved.begin(), moved.end(), data.begin()));
        std::string log;
        if (std::filesystem::exists(logFolder))
            for (const auto& entry : std::filesystem::directory_iterator(logFolder))
                log += tvtest::ReadFile(entry.path().string());
        if (c.cut) {
            EXPECT_NE(log.find(std::string("Vendor header: ") + c.cut), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("Vendor header: "), std::string::npos) << log;
        }
    }
}

}  // namespace
