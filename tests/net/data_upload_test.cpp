// The data upload against a simulated unit (tvk_sim) on 127.0.0.1: the link,
// the buffer, a library of our own records and the options, the way the
// control hands them over; what the host got is read back line by line.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/buffer/base/config_options.h"
#include "control/net/data_upload.h"
#include "control/core/model_values.h"
#include "control/net/net_library.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "tests/net/loopback_server.h"
#include "tests/net/transfer_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";
constexpr const char* kDeviceName = "NW-UPLOAD-1";

using Lines = std::vector<std::string>;
using Bytes = std::string;
using Args = std::vector<std::string>;

// What the unit holds without an upload file.
Bytes UnitPattern(size_t n) {
    Bytes b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return b;
}

// Bytes that do not deflate.
Bytes Noise(size_t n) {
    Bytes b(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return b;
}

bool Has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool HasPrefix(const Lines& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The unit's frames that end with "&COM:" command and one argument, in order.
Lines Requests(const tvtest::SimUnit& unit, const std::string& command) {
    Lines out;
    for (const auto& f : unit.ReceivedFrames())
        if (f.find("&COM:" + command + "&") != std::string::npos) out.push_back(f.substr(f.find("&COM:") + 5));
    return out;
}

Lines Notes(const tvtest::SimUnit& unit) {
    Lines out;
    for (const auto& f : unit.ReceivedFrames())
        if (f.rfind("#upload", 0) == 0) out.push_back(f);
    return out;
}

class DataUploadTest : public tvtest::TransferFixture {
protected:
    // One device record of this image type and size, selected, with the buffer
    // at `bufferSize` bytes holding `old` over and over.
    void Select(uint16_t algorithm, uint64_t deviceSize, uint64_t bufferSize, uint8_t old = 0xA5,
                const char* name = kDeviceName) {
        TVKDeviceRecord r{};
        std::strncpy(r.Name, name, sizeof r.Name - 1);
        r.Algorithm = algorithm;
        r.Size = static_cast<int64_t>(deviceSize);
        r.Width = 8;
        r.ChecksumEnd = static_cast<int64_t>(bufferSize - 1);
        r.BufferEnd = r.ChecksumEnd;
        r.PinInfo = -1;
        TVKLibraryTables tables;
        tables.Devices.push_back(r);
        library.SetTables(std::move(tables));
        options.BufferEnd = bufferSize - 1;
        ASSERT_TRUE(buffer.CreateMapping(bufferSize));
        ASSERT_TRUE(buffer.FillData(0, bufferSize, old));
        host.clear();
    }

    tvupload::UploadContext Context() { return {link, buffer, library, options, 0, runFlag}; }
    BOOL Upload() { return tvupload::DataUpload(Context()).Run(); }

    Bytes BufferBytes() {
        Bytes b(buffer.BufferSize(), '\0');
        EXPECT_TRUE(buffer.ReadData(0, b.data(), b.size()));
        return b;
    }

    // The recorded lines without progress.
    Lines Said() {
        Lines lines;
        for (const auto& l : Recorded())
            if (l.rfind("UM_PROGRESS_", 0) != 0) lines.push_back(l);
        return lines;
    }
    // The upload's own progress (the sums send theirs under other codes).
    Lines Progress() {
        Lines lines;
        for (const auto& l : Recorded())
            if (l.rfind("UM_PROGRESS_", 0) == 0 && l.size() > 3 && l.compare(l.size() - 3, 3, " 13") == 0)
                lines.push_back(l);
        return lines;
    }
    // What the unit noted of its uploads; the units are closed first, so that
    // the unit has written its notes.
    Lines NotesAfterClose(const tvtest::SimUnit& unit) {
        link.DisconnectAll();
        return Notes(unit);
    }
};

TEST(DataUploadProgress, StepByBlockCount) {
    const std::pair<uint64_t, uint64_t> rows[] = {{1, 2},      {100, 2},     {101, 10},     {1000, 10},
                                                  {1001, 100}, {10000, 100}, {10001, 1000}, {1ull << 40, 1000}};
    for (const auto& [blocks, step] : rows) EXPECT_EQ(tvupload::ProgressStep(blocks), step) << blocks;
}

struct MethodCase {
    const char* name;
    BOOL compTrans;
    const char* firmware;
    const char* request;  // what the unit is asked
};

const MethodCase kMethods[] = {
    {"plain, compression off", FALSE, "TVK-1007-22A", "DATA_UPLOAD"},
    {"compressed", TRUE, "TVK-1007-22A", "ZDAT_UPLOAD"},
    {"compressed, newer firmware", TRUE, "TVK-1008-01A", "ZDAT_UPLOAD"},
    {"old firmware takes plain", TRUE, "TVK-1007-21A", "DATA_UPLOAD"},
};

// 65,537 bytes: two blocks, the second of one byte, byte for byte into the
// buffer by either method; the unit gets its DATA_SAVE "OK".
TEST_F(DataUploadTest, WholeBufferByEitherMethod) {
    for (const auto& c : kMethods) {
        SCOPED_TRACE(c.name);
        tvtest::SimUnit unit(kSim, {"--version", c.firmware});
        Connect(unit);
        Select(1, 65537, 65537);
        options.CompTrans = c.compTrans;
        options.ChecksumFileLoad = options.CRCSumFileLoad = TRUE;

        ASSERT_EQ(Upload(), TRUE);
        EXPECT_EQ(BufferBytes(), UnitPattern(65537));
        EXPECT_EQ(Requests(unit, c.request), Lines{std::string(c.request) + "&SIZE:65537"});
        const bool compressed = std::string(c.request) == "ZDAT_UPLOAD";
        const Lines said = Said();
        if (compressed) {
            // Window 1 filled, then the end.
            EXPECT_EQ(Progress(), (Lines{"UM_PROGRESS_RANGE 2 13", "UM_PROGRESS_POS 1 13", "UM_PROGRESS_POS 2 13"}));
            ASSERT_EQ(said.size(), 4u);
            EXPECT_TRUE(said[1].rfind("UM_MESSAGE_REQUEST 4 Data Compression (", 0) == 0) << said[1];
            EXPECT_EQ(said[3], "UM_MESSAGE_REQUEST 5 17 -1");
        } else {
            // Block 0 (a multiple of the step 2), then the end.
            EXPECT_EQ(Progress(), (Lines{"UM_PROGRESS_RANGE 2 13", "UM_PROGRESS_POS 0 13", "UM_PROGRESS_POS 2 13"}));
            EXPECT_EQ(said, (Lines{"UM_OPERATION_STATE 0 0", "UM_MESSAGE_REQUEST 5 16 -1",
                                   "UM_MESSAGE_REQUEST 5 17 -1"}));
        }
        // The sums of what came.
        uint32_t sum = 0;
        for (unsigned char ch : UnitPattern(65537)) sum += ch;
        const Bytes data = UnitPattern(65537);
        const uint32_t crc = crc32(0xFFFFFFFFu, reinterpret_cast<const Bytef*>(data.data()), 65537);
        EXPECT_EQ(buffer.BufferChecksum(), sum & 0xFFFF);
        EXPECT_EQ(buffer.BufferCRC(), crc & 0xFFFF);
        EXPECT_EQ(NotesAfterClose(unit), Lines{std::string("#upload ") + (compressed ? "compressed" : "plain") +
                                               " size=65537 sent=65537 save=OK"});
    }
}

// No header and both sums switched off: nothing is summed or compared, and
// the sums of the earlier data no longer stand.
TEST_F(DataUploadTest, NoHeaderAndSumsOffComputesNothing) {
    tvtest::SimUnit unit(kSim);
    Connect(unit);
    Select(1, 4096, 4096);
    options.CompTrans = FALSE;
    options.ChecksumFileLoad = options.CRCSumFileLoad = FALSE;
    buffer.SetBufferChecksum(0x1234);
    buffer.SetBufferCRC(0x5678);
    ASSERT_EQ(Upload(), TRUE);
    EXPECT_EQ(Said(), Lines{"UM_OPERATION_STATE 0 0"});
    EXPECT_EQ(Progress(), (Lines{"UM_PROGRESS_RANGE 1 13", "UM_PROGRESS_POS 0 13", "UM_PROGRESS_POS 1 13"}));
    EXPECT_EQ(buffer.BufferChecksum(), 0);
    EXPECT_EQ(buffer.BufferCRC(), 0);
}

// A vendor header leads the data: the sums are taken whatever the options,
// and the header's own sums and device name are compared with them; a
// difference is a warning, not a failure.
TEST_F(DataUploadTest, VendorHeaderComparedWithTheSums) {
    struct Row {
        const char* name;
        const char* checksum;  // empty: the right one
        const char* memory;
        Lines warnings;
        const char* device = kDeviceName;
    };
    // The header holds a name longer than its field cut to the field.
    const char* const longName = "KLMAG1JETD-B041-ABCDEFGH";
    const Row rows[] = {
        {"sums differ", "FFFF", kDeviceName,
         {"UM_MESSAGE_REQUEST 1 The calculated CRC or Checksum value is different from Header information."}},
        {"other device", "", "OTHER-DEVICE", {"UM_MESSAGE_REQUEST 1 The device is different from Header information."}},
        {"all agree", "", kDeviceName, {}},
        {"long name", "", longName, {}, longName},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t size = 8192;
        Bytes image = UnitPattern(size);
        tvbuf::VendorHeaderFields fields{};
        tvbuf::SetFieldText(fields, tvbuf::VendorField::Memory, row.memory);
        tvbuf::SetFieldText(fields, tvbuf::VendorField::CheckSum, "0");
        tvbuf::SetFieldText(fields, tvbuf::VendorField::CRCSum, "0");
        auto header = tvbuf::EncodeVendorHeader(fields);
        std::memcpy(image.data(), header.data(), header.size());

        // The right sums: those of the same bytes loaded into the buffer.
        Select(1, size, size, 0xA5, row.device);
        ASSERT_TRUE(buffer.WriteData(0, image.data(), image.size()));
        tvupload::DataUpload probe(Context());
        options.ChecksumFileLoad = options.CRCSumFileLoad = FALSE;
        ASSERT_EQ(probe.CheckAfterUpload(), TRUE);
        char sum[8], crc[8];
        std::snprintf(sum, sizeof sum, "%X", buffer.BufferChecksum());
        std::snprintf(crc, sizeof crc, "%X", buffer.BufferCRC());
        tvbuf::SetFieldText(fields, tvbuf::VendorField::CheckSum, *row.checksum ? row.checksum : sum);
        tvbuf::SetFieldText(fields, tvbuf::VendorField::CRCSum, crc);
        header = tvbuf::EncodeVendorHeader(fields);
        std::memcpy(image.data(), header.data(), header.size());
        tvtest::WriteFile(env.Path("unit.bin"), image);

        tvtest::SimUnit unit(kSim, {"--upload-file", env.Path("unit.bin")});
        Connect(unit);
        Select(1, size, size, 0xA5, row.device);
        options.CompTrans = FALSE;
        ASSERT_EQ(Upload(), TRUE);
        EXPECT_EQ(BufferBytes(), image);
        Lines expected = {"UM_OPERATION_STATE 0 0", "UM_MESSAGE_REQUEST 5 16 -1", "UM_MESSAGE_REQUEST 5 17 -1"};
        expected.insert(expected.end(), row.warnings.begin(), row.warnings.end());
        EXPECT_EQ(Said(), expected);
        link.DisconnectAll();
    }
}

// The unit answers a smaller SIZE: what came is in the buffer, the rest keeps
// its earlier bytes, and the operator is told so.
TEST_F(DataUploadTest, SmallerUploadWarnsOfTheEarlierTail) {
    for (const BOOL compressed : {FALSE, TRUE}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        tvtest::SimUnit unit(kSim, {"--upload-size", "70000"});
        Connect(unit);
        Select(1, 200000, 200000, 0x5A);
        options.CompTrans = compressed;
        options.ChecksumFileLoad = options.CRCSumFileLoad = FALSE;
        ASSERT_EQ(Upload(), TRUE);
        const Bytes got = BufferBytes();
        EXPECT_EQ(got.substr(0, 70000), UnitPattern(70000));
        EXPECT_EQ(got.substr(70000), Bytes(130000, '\x5A'));
        EXPECT_TRUE(Has(Said(), "UM_MESSAGE_REQUEST 1 Tarvel-K sent 70000 of 200000 bytes; the rest of the buffer "
                                "keeps its earlier data."));
        EXPECT_TRUE(Has(Progress(), "UM_PROGRESS_RANGE 2 13"));  // the progress of what comes
        link.DisconnectAll();
    }
}

// FAT-family images: one block is read first, its header sizes the buffer,
// then the image comes whole.
Bytes FatImage(uint32_t area, size_t bytes) {
    Bytes b = UnitPattern(bytes);
    std::memset(b.data(), 0, 64);
    std::memcpy(b.data(), "MBRHEAD", 7);
    for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<char>(area >> (8 * i));
    return b;
}

TEST_F(DataUploadTest, HeaderPreReadSizesTheBuffer) {
    // Area length L gives an image of L + 65,536 bytes.
    const uint32_t area = 4000;
    const uint64_t imageSize = area + 0x10000;
    tvtest::WriteFile(env.Path("fat.bin"), FatImage(area, imageSize));
    tvtest::SimUnit unit(kSim, {"--upload-file", env.Path("fat.bin")});
    Connect(unit);
    Select(201, 1 << 20, 1 << 20);
    options.CompTrans = FALSE;
    options.ChecksumFileLoad = options.CRCSumFileLoad = FALSE;
    ASSERT_EQ(Upload(), TRUE);
    EXPECT_EQ(buffer.BufferSize(), imageSize);
    EXPECT_EQ(options.BufferEnd, imageSize - 1);
    EXPECT_EQ(library.Device(0)->ChecksumEnd, static_cast<int64_t>(imageSize - 1));
    EXPECT_EQ(BufferBytes(), FatImage(area, imageSize));
    EXPECT_EQ(Requests(unit, "DATA_UPLOAD"), (Lines{"DATA_UPLOAD&SIZE:65536", "DATA_UPLOAD&SIZE:69536"}));
    EXPECT_EQ(NotesAfterClose(unit), (Lines{"#upload plain size=65536 sent=65536 save=OK",
                                            "#upload plain size=69536 sent=69536 save=OK"}));
}

TEST_F(DataUploadTest, HeaderPreReadOfAShortUnit) {
    // The unit holds 1,000 bytes: the pre-read takes one block of 1,000 and
    // the header in it names an image of 1,000 bytes.
    Bytes image = UnitPattern(1000);
    std::memset(image.data() + 64, 0, 8);
    image[64] = static_cast<char>(1000 & 0xFF);
    image[65] = static_cast<char>(1000 >> 8);
    tvtest::WriteFile(env.Path("short.bin"), image);
    tvtest::SimUnit unit(kSim, {"--upload-file", env.Path("short.bin")});
    Connect(unit);
    Select(269, 1 << 20, 1 << 20);
    options.CompTrans = FALSE;
    options.ChecksumFileLoad = options.CRCSumFileLoad = FALSE;
    ASSERT_EQ(Upload(), TRUE);
    EXPECT_EQ(Requests(unit, "DATA_UPLOAD"), (Lines{"DATA_UPLOAD&SIZE:65536", "DATA_UPLOAD&SIZE:1000"}));
    EXPECT_EQ(buffer.BufferSize(), 1000u);
    EXPECT_EQ(BufferBytes(), image);
    EXPECT_EQ(Said(), Lines{"UM_OPERATION_STATE 0 0"});
    const Lines oneBlock = {"UM_PROGRESS_RANGE 1 13", "UM_PROGRESS_POS 0 13", "UM_PROGRESS_POS 1 13"};
    Lines both = oneBlock;
    both.insert(both.end(), oneBlock.begin(), oneBlock.end());
    EXPECT_EQ(Progress(), both);
    EXPECT_EQ(NotesAfterClose(unit), (Lines{"#upload plain size=1000 sent=1000 save=OK",
                                            "#upload plain size=1000 sent=1000 save=OK"}));
}

// A refused pre-read leaves the buffer as it was: its size and its bytes.
TEST_F(DataUploadTest, RefusedHeaderLeavesTheBuffer) {
    // A 269 image names its 64-bit size at offset 64: 4 GiB + 4 KiB here,
    // which only its low 32 bits would let into a 1 MiB device.
    Bytes large269 = UnitPattern(70000);
    for (int i = 0; i < 8; ++i) large269[64 + i] = static_cast<char>((uint64_t{0x100001000} >> (8 * i)) & 0xFF);
    struct Row {
        const char* name;
        uint16_t algorithm;
        Bytes image;
        const char* warning;
    };
    const Row rows[] = {
        {"no header", 201, UnitPattern(70000), "Can not upload data because the FAT32/MBR header not contains."},
        {"image larger than the device", 201, FatImage((1 << 20) - 0x10000 + 1, 70000),
         "The file size is bigger the buffer."},
        {"269 image of 4 GiB and more", 269, large269, "The file size is bigger the buffer."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tvtest::WriteFile(env.Path("unit.bin"), row.image);
        tvtest::SimUnit unit(kSim, {"--upload-file", env.Path("unit.bin")});
        Connect(unit);
        Select(row.algorithm, 1 << 20, 100000, 0x3C);
        buffer.SetImageSize(777);
        ASSERT_EQ(Upload(), FALSE);
        EXPECT_EQ(buffer.BufferSize(), 100000u);
        EXPECT_EQ(buffer.ImageSize(), 777u);
        EXPECT_EQ(BufferBytes(), Bytes(100000, '\x3C'));
        EXPECT_EQ(options.BufferEnd, 99999u);
        EXPECT_EQ(Said().back(), std::string("UM_MESSAGE_REQUEST 1 ") + row.warning);
        EXPECT_EQ(NotesAfterClose(unit), Lines{"#upload plain size=65536 sent=65536 save=OK"});
    }
}

// A stop between blocks: the units are connected again, the run flag is 1
// again and the upload fails without a message.
TEST_F(DataUploadTest, StopInTheMiddleReconnects) {
    for (const BOOL compressed : {FALSE, TRUE}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        tvtest::SimUnit unit(kSim, {"--rate", "4000000"});
        Connect(unit);
        Select(1, 4 << 20, 4 << 20);
        options.CompTrans = compressed;
        // Message 3 is the first position after the range.
        host.ClearRunFlagAt(3, &runFlag);
        ASSERT_EQ(Upload(), FALSE);
        EXPECT_EQ(runFlag.load(), 1);
        ASSERT_EQ(link.UnitCount(), 1);
        EXPECT_EQ(Requests(unit, "AUTH_REQUEST").size(), 2u);  // found again
        for (const auto& l : Said()) EXPECT_TRUE(l.rfind("UM_MESSAGE_REQUEST 1", 0) != 0) << l;
        host.ClearRunFlagAt(0, nullptr);
        link.DisconnectAll();
    }
}

// A unit that closes the connection in the middle: a warning naming it, and
// FALSE, without waiting for a time-out.
TEST_F(DataUploadTest, PeerClosingMidData) {
    for (const BOOL compressed : {FALSE, TRUE}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        tvtest::WriteFile(env.Path("noise.bin"), Noise(1 << 20));
        tvtest::SimUnit unit(kSim, {"--close-after", "100000", "--upload-file", env.Path("noise.bin")});
        Connect(unit);
        Select(1, 1 << 20, 1 << 20);
        options.CompTrans = compressed;
        ASSERT_EQ(Upload(), FALSE);
        EXPECT_TRUE(HasPrefix(Said(), "UM_MESSAGE_REQUEST 1 Tarvel-K (127.0.0.1) closed the connection after "));
        EXPECT_FALSE(HasPrefix(Said(), "UM_MESSAGE_REQUEST 5"));
        link.DisconnectAll();
    }
}

// A slow but moving link completes.
TEST_F(DataUploadTest, SlowLinkCompletes) {
    tvtest::SimUnit unit(kSim, {"--rate", "2000000"});
    Connect(unit);
    Select(1, 300000, 300000);
    options.CompTrans = FALSE;
    ASSERT_EQ(Upload(), TRUE);
    EXPECT_EQ(BufferBytes(), UnitPattern(300000));
}

// A deflated stream that inflates past the buffer ends in an inflate error.
TEST_F(DataUploadTest, CompressedStreamLongerThanTheBuffer) {
    tvtest::SimUnit unit(kSim, {"--upload-size", "140000"});
    Connect(unit);
    Select(1, 100000, 100000);
    options.CompTrans = TRUE;
    ASSERT_EQ(Upload(), FALSE);
    EXPECT_TRUE(Has(Said(), "UM_MESSAGE_REQUEST 0 Uncompression failure."));
}

// A unit whose deflated stream holds fewer bytes than the SIZE it answered:
// the upload fails with the count that came and the unit is told FAIL.
TEST_F(DataUploadTest, CompressedStreamEndingEarly) {
    std::mutex mu;
    std::string saveFrame;
    linktest::LoopbackServer server([&](int fd) {
        const char* replies[] = {"TV-KAPA&RES:OK&COM:AUTH_REQUEST",
                                 "TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:TVK-1007-22A",
                                 "TV-KAPA&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1",
                                 "TV-KAPA&RES:OK&COM:ZDAT_UPLOAD&SIZE:100000"};
        std::string text;
        for (const char* reply : replies)
            if (!linktest::ReadFrame(fd, text) || !linktest::WriteAll(fd, linktest::Framed(reply))) return;
        const Bytes data = UnitPattern(50000);
        Bytes stream(compressBound(data.size()), '\0');
        uLongf n = stream.size();
        compress2(reinterpret_cast<Bytef*>(stream.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                  data.size(), 1);
        stream.resize(tvupload::kBlockBytes, '\0');  // one whole block, padded
        if (!linktest::WriteAll(fd, stream) || !linktest::ReadFrame(fd, text)) return;
        {
            std::lock_guard lock(mu);
            saveFrame = text;
        }
        if (linktest::ReadFrame(fd, text)) linktest::WriteAll(fd, linktest::Framed("TV-KAPA&RES:OK&COM:CONNECT_CLOSE"));
    });
    options.Unit1 = {"127.0.0.1", server.port(), config_defaults::kPassword};
    options.UnitSelection = 1;
    ASSERT_EQ(link.Find(options), 1);
    Select(1, 100000, 100000);
    options.CompTrans = TRUE;
    ASSERT_EQ(Upload(), FALSE);
    EXPECT_TRUE(Has(Said(), "UM_MESSAGE_REQUEST 0 The compressed data ended after 50000 of 100000 bytes. "
                            "The buffer holds an incomplete image."));
    link.DisconnectAll();
    std::lock_guard lock(mu);
    EXPECT_EQ(saveFrame, "TV-KAPA&RES:FAIL&COM:DATA_SAVE");
}

// `data` deflated at level 1 into one zlib stream.
Bytes UnitStream(const Bytes& data) {
    Bytes stream(compressBound(data.size()), '\0');
    uLongf n = stream.size();
    compress2(reinterpret_cast<Bytef*>(stream.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(),
              1);
    stream.resize(n);
    return stream;
}

// A stream as a unit sends it: whole blocks, the last padded with zeros.
Bytes Padded(Bytes stream) {
    stream.resize((stream.size() + tvupload::kBlockBytes - 1) / tvupload::kBlockBytes * tvupload::kBlockBytes, '\0');
    return stream;
}

// A unit that logs in and answers ZDAT_UPLOAD with SIZE `size` and `stream`
// (whole blocks), on every connection; it counts the connections and keeps
// the DATA_SAVE replies it got.
class StreamUnit {
public:
    StreamUnit(uint64_t size, Bytes stream)
        : size_(size), stream_(Padded(std::move(stream))), server_([this](int fd) { Serve(fd); }) {}

    int port() const { return server_.port(); }
    int connections() const { return server_.connections(); }
    Lines saves() {
        std::lock_guard lock(mu_);
        return saves_;
    }

private:
    void Serve(int fd) {
        std::string text;
        while (linktest::ReadFrame(fd, text)) {
            auto is = [&](const char* command) { return text.find(std::string("&COM:") + command) != std::string::npos; };
            if (is("DATA_SAVE")) {
                std::lock_guard lock(mu_);
                saves_.push_back(text);
                continue;
            }
            std::string reply = "TV-KAPA&RES:FAIL&COM:UNK_COMMAND";
            if (is("AUTH_REQUEST")) reply = "TV-KAPA&RES:OK&COM:AUTH_REQUEST";
            if (is("VERSION_REQUEST")) reply = "TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:TVK-1007-22A";
            if (is("PROTOCOL_REQUEST")) reply = "TV-KAPA&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1";
            if (is("ZDAT_UPLOAD")) reply = "TV-KAPA&RES:OK&COM:ZDAT_UPLOAD&SIZE:" + std::to_string(size_);
            if (is("CONNECT_CLOSE")) reply = "TV-KAPA&RES:OK&COM:CONNECT_CLOSE";
            if (!linktest::WriteAll(fd, linktest::Framed(reply))) return;
            if (is("CONNECT_CLOSE")) return;
            if (is("ZDAT_UPLOAD") && !linktest::WriteAll(fd, stream_)) return;
        }
    }

    uint64_t size_;
    Bytes stream_;
    std::mutex mu_;
    Lines saves_;
    linktest::LoopbackServer server_;
};

// Many more blocks than are read ahead: the data come byte for byte, with a
// position for every window filled, and the connection stays in step: the
// next request gets its own answer and a second upload runs alike.
TEST_F(DataUploadTest, CompressedUploadOfManyBlocksStaysInStep) {
    // Noise does not deflate: about 25 blocks of stream.
    Bytes data = Noise(1536 * 1024) + UnitPattern(512 * 1024);
    tvtest::WriteFile(env.Path("unit.bin"), data);
    tvtest::SimUnit unit(kSim, {"--upload-file", env.Path("unit.bin")});
    Connect(unit);
    Lines progress = {"UM_PROGRESS_RANGE 32 13"};
    for (int i = 1; i <= 32; ++i) progress.push_back("UM_PROGRESS_POS " + std::to_string(i) + " 13");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Select(1, data.size(), data.size());
        options.CompTrans = TRUE;
        options.ChecksumFileLoad = options.CRCSumFileLoad = FALSE;
        ASSERT_EQ(Upload(), TRUE);
        EXPECT_EQ(BufferBytes(), data);
        EXPECT_EQ(Progress(), progress);
        const Lines said = Said();
        ASSERT_EQ(said.size(), 2u);
        EXPECT_TRUE(said[1].rfind("UM_MESSAGE_REQUEST 4 Data Compression (", 0) == 0) << said[1];
        const ExchangeResult next =
            link.Units.front()->Exchange(link.Net().protocolToken, ProtocolCommand::SELECTED_DEVICE_REQUEST);
        EXPECT_TRUE(next.okReply()) << next.reply;
    }
    EXPECT_EQ(Requests(unit, "AUTH_REQUEST").size(), 1u);  // never connected again
    EXPECT_EQ(NotesAfterClose(unit), (Lines{"#upload compressed size=2097152 sent=2097152 save=OK",
                                            "#upload compressed size=2097152 sent=2097152 save=OK"}));
}

// A stream zlib refuses, early or after many blocks: zlib's message as an
// error, no save reply, and the unit connected again.
TEST_F(DataUploadTest, CorruptCompressedStream) {
    const Bytes data = Noise(1 << 20);
    const Bytes good = UnitStream(data);
    Bytes badHeader = good;
    badHeader[0] = '\x79';  // no longer a multiple of 31 with the second byte
    Bytes badCheck = good;
    badCheck.back() = static_cast<char>(badCheck.back() ^ 1);  // the adler32 of the data
    struct Row {
        const char* name;
        Bytes stream;
        const char* error;
        Lines progress;
    };
    Lines allWindows = {"UM_PROGRESS_RANGE 16 13"};
    for (int i = 1; i <= 15; ++i) allWindows.push_back("UM_PROGRESS_POS " + std::to_string(i) + " 13");
    const Row rows[] = {
        {"header", badHeader, "incorrect header check", {"UM_PROGRESS_RANGE 16 13"}},
        {"data check at the end", badCheck, "incorrect data check", allWindows},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StreamUnit unit(data.size(), row.stream);
        options.Unit1 = {"127.0.0.1", unit.port(), config_defaults::kPassword};
        options.UnitSelection = 1;
        ASSERT_EQ(link.Find(options), 1);
        Select(1, data.size(), data.size());
        options.CompTrans = TRUE;
        ASSERT_EQ(Upload(), FALSE);
        // The firmware version comes from the search that follows.
        EXPECT_EQ(Said(), (Lines{"UM_OPERATION_STATE 0 0", std::string("UM_MESSAGE_REQUEST 0 ") + row.error,
                                 "UM_FIRMWARE_VERSION TVK-1007-22A"}));
        EXPECT_EQ(Progress(), row.progress);
        EXPECT_EQ(link.UnitCount(), 1);
        link.DisconnectAll();
        EXPECT_EQ(unit.connections(), 2);  // found again after the failure
        EXPECT_EQ(unit.saves(), Lines{});
    }
}

// A unit that stops sending in the middle: the warning names the unit, says
// how long it sent nothing (with the system's text for the time-out) after
// how many bytes, and that the buffer holds an incomplete image; the upload
// fails.
TEST_F(DataUploadTest, StallingUnitIsNamedAndTheImageCalledIncomplete) {
    constexpr uint64_t kStallAfter = 1 << 20, kBufferBytes = 2 << 20;
    tvtest::WriteFile(env.Path("noise.bin"), Noise(kBufferBytes));
    errno = ETIMEDOUT;
    const std::string timedOut = CMemoryMapFile::FormatSystemError();
    const struct {
        const char* name;
        const ModelValues& values;
        const char* token;
        BOOL compressed;
    } rows[] = {
        {"Tarvel-K, plain", TarvelKValues(), "TV-KAPA", FALSE},
        {"Tarvel-K, compressed", TarvelKValues(), "TV-KAPA", TRUE},
        {"Tarvel-N, plain", TarvelNValues(), "TV-NU", FALSE},
        {"Tarvel-N, compressed", TarvelNValues(), "TV-NU", TRUE},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tvtest::SimUnit unit(kSim, {"--token", row.token, "--stall-after", std::to_string(kStallAfter),
                                    "--upload-file", env.Path("noise.bin")});
        // The receive ends when the unit says it stalled; the time-out only
        // bounds the wait.
        LinkTimings quick;
        quick.receiveTimeoutMs = 60000;
        quick.unitQuiet = tvtest::UnitWentQuiet;
        quick.closeWaitMs = 0;
        CNETLibrary fast(row.values, quick);
        fast.NotifyWindow = host.hwnd();
        fast.SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
        options.Unit1 = {"127.0.0.1", unit.port(), config_defaults::kPassword};
        options.UnitSelection = 1;
        ASSERT_EQ(fast.Find(options), 1);
        Select(1, kBufferBytes, kBufferBytes);
        options.CompTrans = row.compressed;
        ASSERT_EQ(tvupload::DataUpload({fast, buffer, library, options, 0, runFlag}).Run(), FALSE);
        const std::string head = "UM_MESSAGE_REQUEST 1 " + std::string(row.values.modelName) +
                                 " (127.0.0.1) sent nothing more for 60 s (" + timedOut + ") after ";
        const std::string tail = " of " + std::to_string(kBufferBytes) +
                                 " bytes of the upload. The buffer holds an incomplete image.";
        const Lines said = Said();
        const auto line = std::find_if(said.begin(), said.end(), [&](const std::string& l) {
            return l.rfind(head, 0) == 0 && l.size() > tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
        });
        ASSERT_NE(line, said.end()) << ::testing::PrintToString(said);
        // The plain upload stores whole blocks: it names the bytes the unit sent.
        if (!row.compressed) {
            EXPECT_EQ(*line, head + std::to_string(kStallAfter) + tail);
        }
        EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                [](const std::string& l) { return l.rfind("UM_MESSAGE_REQUEST ", 0) == 0; }),
                  1);
        unit.Send("set stall-after=-1");
        fast.DisconnectAll();
    }
}

// A unit that announces more than the buffer asked for: the plain upload reads
// nothing, says so, and makes the connection again, so that the next request
// gets its own answer and not the data left on the line.
TEST_F(DataUploadTest, LargerPlainUploadIsRefusedBeforeItsData) {
    tvtest::SimUnit unit(kSim, {"--upload-size", "2097152"});
    Connect(unit);
    Select(1, 1 << 20, 1 << 20, 0x5A);
    options.CompTrans = FALSE;
    ASSERT_EQ(Upload(), FALSE);
    EXPECT_TRUE(Has(Said(), "UM_MESSAGE_REQUEST 0 Tarvel-K (127.0.0.1) announced 2097152 bytes for an upload of "
                            "1048576 bytes; nothing is read."));
    EXPECT_EQ(BufferBytes(), Bytes(1 << 20, '\x5A'));
    ASSERT_EQ(link.Units.size(), 1u);
    const ExchangeResult next =
        link.Units.front()->Exchange(link.Net().protocolToken, ProtocolCommand::SELECTED_DEVICE_REQUEST);
    EXPECT_TRUE(next.okReply()) << next.reply;
    const Lines frames = unit.ReceivedFrames();
    const std::string asked = "TV-KAPA&COM:SELECTED_DEVICE_REQUEST";
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const std::string& f) {
        return f.size() >= asked.size() && f.compare(f.size() - asked.size(), asked.size(), asked) == 0;
    })) << "the unit got the request";
    link.DisconnectAll();
}

// Bytes left waiting on a connection are never taken for the answer to a
// later request: the exchange fails, the connection is closed, and so is
// every later exchange until the units are searched again.
TEST_F(DataUploadTest, ConnectionOutOfStepNeverAnswers) {
    linktest::LoopbackServer server([&](int fd) {
        const char* replies[] = {"TV-KAPA&RES:OK&COM:AUTH_REQUEST",
                                 "TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:TVK-1007-22A",
                                 "TV-KAPA&RES:OK&COM:PROTOCOL_REQUEST&PROTOCOL:PVer-1.1"};
        std::string text;
        for (const char* reply : replies)
            if (!linktest::ReadFrame(fd, text) || !linktest::WriteAll(fd, linktest::Framed(reply))) return;
        // The answer, and a second one the control never asked for.
        const std::string ok = linktest::Framed("TV-KAPA&RES:OK&COM:SELECTED_DEVICE_REQUEST&DEVICE:3");
        if (!linktest::ReadFrame(fd, text) || !linktest::WriteAll(fd, ok + ok)) return;
        // The true answer to a second request would be a refusal.
        if (linktest::ReadFrame(fd, text))
            linktest::WriteAll(fd, linktest::Framed("TV-KAPA&RES:FAIL&COM:SELECTED_DEVICE_REQUEST&DEVICE:3"));
    });
    options.Unit1 = {"127.0.0.1", server.port(), config_defaults::kPassword};
    options.UnitSelection = 1;
    ASSERT_EQ(link.Find(options), 1);
    CNETDevice& unit = *link.Units.front();
    const std::string_view token = link.Net().protocolToken;
    EXPECT_TRUE(unit.Exchange(token, ProtocolCommand::SELECTED_DEVICE_REQUEST).okReply());
    const ExchangeResult stale = unit.Exchange(token, ProtocolCommand::SELECTED_DEVICE_REQUEST);
    EXPECT_EQ(stale.status, ExchangeStatus::OutOfStep);
    EXPECT_FALSE(stale.okReply());
    EXPECT_FALSE(unit.Socket.IsOpen());
    EXPECT_FALSE(unit.Exchange(token, ProtocolCommand::SELECTED_DEVICE_REQUEST).received());
    link.DisconnectAll();
}

// Refusals of the request itself.
TEST_F(DataUploadTest, RefusedRequests) {
    struct Row {
        const char* name;
        Args args;
        Lines said;
    };
    const Row rows[] = {
        {"FAIL", {"--fault", "DATA_UPLOAD=fail"}, {"UM_OPERATION_STATE 0 0"}},
        {"BUSY", {"--fault", "DATA_UPLOAD=busy"},
         {"UM_OPERATION_STATE 0 0", "UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode."}},
        {"unknown", {"--fault", "DATA_UPLOAD=unk"},
         {"UM_OPERATION_STATE 0 0", "UM_MESSAGE_REQUEST 4 Tarvel-K is not the network mode."}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        tvtest::SimUnit unit(kSim, row.args);
        Connect(unit);
        Select(1, 4096, 4096);
        options.CompTrans = FALSE;
        EXPECT_EQ(Upload(), FALSE);
        EXPECT_EQ(Said(), row.said);
        link.DisconnectAll();
    }
    // No unit found at all.
    host.clear();
    link.Found = FALSE;
    EXPECT_EQ(Upload(), FALSE);
    EXPECT_EQ(Said(), Lines{"UM_MESSAGE_REQUEST 1 Not find Tarvel-K."});
}

}  // namespace
