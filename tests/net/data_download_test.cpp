// The data and file downloads against simulated units (tvk_sim) on 127.0.0.1
// and 127.0.0.2: the link, the buffer, a library of our own records and the
// options, the way the control hands them over; what the host got is read
// back line by line, what the units took from their record lines.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/buffer/base/config_options.h"
#include "control/net/data_download.h"
#include "control/core/model_values.h"
#include "control/net/net_library.h"
#include "control/core/tvk_library.h"
#include "platform/desktop.h"
#include "tests/net/transfer_fixture.h"
#include "tests/support/deflate_blocks.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

constexpr const char* kSim = TARVEL_BIN_DIR "/tvk_sim";
constexpr const char* kDeviceName = "NW-DOWNLOAD-1";

using Lines = std::vector<std::string>;
using Bytes = std::string;
using Args = std::vector<std::string>;

// Bytes that deflate poorly, so compressed blocks fill.
Bytes Noise(size_t n, uint32_t seed = 12345) {
    Bytes b(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = static_cast<char>(x >> 24);
    }
    return b;
}

std::string Hex(uint32_t v, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, v);
    return text;
}

// The record line a unit writes for data it took whole.
std::string Took(const char* kind, const Bytes& data, const std::string& told = "checksum=- crc=-") {
    uint32_t sum = 0;
    for (unsigned char ch : data) sum += ch;
    const uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    return std::string("#download ") + kind + " size=" + std::to_string(data.size()) +
           " received=" + std::to_string(data.size()) + " crc32=" + Hex(crc, 8) + " sum=" + Hex(sum & 0xFFFF, 4) +
           " " + told + " result=OK";
}

// The unit's download requests ("DATA_DOWNLOAD&SIZE:10"), in order.
Lines Requests(const tvtest::SimUnit& unit) {
    Lines out;
    for (const auto& f : unit.ReceivedFrames()) {
        const size_t at = f.find("&COM:");
        if (at != std::string::npos && f.find("DOWNLOAD", at) != std::string::npos) out.push_back(f.substr(at + 5));
    }
    return out;
}

// The unit's record lines of downloads; waits up to a few seconds for `n`.
Lines Notes(const tvtest::SimUnit& unit, size_t n = 1) {
    Lines out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        out.clear();
        for (const auto& f : unit.ReceivedFrames())
            if (f.rfind("#download", 0) == 0) out.push_back(f);
        if (out.size() >= n) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
}

// A value of a record line ("received" from "... received=12 ...").
uint64_t NoteValue(const std::string& note, const std::string& key) {
    const size_t at = note.find(" " + key + "=");
    return at == std::string::npos ? UINT64_MAX : std::stoull(note.substr(at + key.size() + 2));
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A desktop whose open dialog chooses one path.
class ChoosingDesktop final : public platform::IDesktop {
public:
    explicit ChoosingDesktop(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest& r) override {
        filter = r.filter;
        return path_;
    }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind, const std::string&, const std::string&) override { return IDOK; }
    std::string filter;

private:
    std::string path_;
};

class DataDownloadTest : public tvtest::TransferFixture {
protected:
    void SetUp() override {
        TransferFixture::SetUp();
        options.CompTrans = FALSE;
    }
    void TearDown() override { platform::SetDesktop(nullptr); }

    // One device record of this image type, selected, with the buffer holding
    // `data` and its sums as the buffer's last sums.
    void Select(uint16_t algorithm, const Bytes& data, const char* manufacturer = "NWMAKER", uint8_t family = 0,
                const char* name = kDeviceName) {
        TVKDeviceRecord r{};
        std::strncpy(r.Name, name, sizeof r.Name - 1);
        r.Algorithm = algorithm;
        r.FileFamily = family;
        r.Size = static_cast<int64_t>(data.size());
        r.Width = 8;
        r.ChecksumEnd = static_cast<int64_t>(data.size() - 1);
        r.BufferEnd = r.ChecksumEnd;
        r.PinInfo = -1;
        TVKLibraryTables tables;
        tables.Devices.push_back(r);
        ManufacturerRecord m{};
        std::strncpy(m.Name, manufacturer, sizeof m.Name - 1);
        tables.Manufacturers.push_back(m);
        library.SetTables(std::move(tables));
        ASSERT_TRUE(buffer.CreateMapping(data.size()));
        ASSERT_TRUE(buffer.WriteData(0, data.data(), data.size()));
        SetSums(data);
        host.clear();
    }

    void SetSums(const Bytes& data) {
        uint32_t sum = 0;
        for (unsigned char ch : data) sum += ch;
        buffer.SetBufferChecksum(static_cast<uint16_t>(sum));
        buffer.SetBufferCRC(static_cast<uint16_t>(
            crc32(0xFFFFFFFFu, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
    }

    // What a unit of the new requests records of the sums it was told.
    std::string Told() {
        return "checksum=" + Hex(buffer.BufferChecksum(), 1) + " crc=" + Hex(buffer.BufferCRC(), 1);
    }

    tvdl::DownloadContext Context() { return {link, buffer, library, 0, options, runFlag, timings}; }
    BOOL Data() {
        auto c = Context();
        return tvdl::DownloadData(c);
    }
    BOOL Plain() {
        auto c = Context();
        return tvdl::DownloadPlain(c);
    }
    BOOL Compressed() {
        auto c = Context();
        return tvdl::DownloadCompressed(c);
    }
    BOOL File(const std::string* silentPath) {
        auto c = Context();
        return tvdl::SendFileToProgrammers(c, silentPath);
    }

    // Lines of one message kind ("UM_MESSAGE_REQUEST 1 ").
    Lines With(const std::string& prefix) {
        Lines out;
        for (const auto& l : Recorded())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

    std::string WriteTemp(const std::string& name, const Bytes& bytes) {
        const std::string path = env.Path(name);
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    SendTimings timings{5, 5, 62};
};

// One byte past a whole piece: the unit takes all of it with the sums it was
// told, the progress range counts 161 blocks and the buffer is mapped again.
TEST_F(DataDownloadTest, PlainSendsOneBytePastAPiece) {
    tvtest::SimUnit unit(kSim, {"--check-sums", "on"});
    Connect(unit);
    const Bytes data = Noise(10485761);
    Select(1, data);

    ASSERT_EQ(Plain(), TRUE);
    EXPECT_EQ(Notes(unit), Lines{Took("plain", data, Told())});
    const Lines all = Recorded();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "UM_PROGRESS_RANGE 161 12");
    EXPECT_EQ(all.back(), "UM_PROGRESS_POS 161 12");
    EXPECT_TRUE(buffer.HasMapping());
    EXPECT_EQ(buffer.BufferSize(), data.size());
    Bytes back(16, '\0');
    ASSERT_TRUE(buffer.ReadData(data.size() - 16, back.data(), back.size()));
    EXPECT_EQ(back, data.substr(data.size() - 16));
}

struct RequestCase {
    const char* protocol;
    bool compressed;
    const char* request;  // without its values
    bool sums;            // CHECKSUM and CRC go with it
};

// The protocol version chooses the old or the new request of either method.
TEST_F(DataDownloadTest, ProtocolVersionChoosesTheRequest) {
    const RequestCase cases[] = {
        {"PVer-1.0", false, "DATA_DOWNLOAD", false},   {"PVer-1.1", false, "NEW_DATA_DOWNLOAD", true},
        {"PVer-2.0", false, "NEW_DATA_DOWNLOAD", true}, {"none", false, "DATA_DOWNLOAD", false},
        {"PVer-1.0", true, "ZDAT_DOWNLOAD", false},   {"PVer-1.1", true, "NEW_ZDAT_DOWNLOAD", true},
    };
    const Bytes data = Noise(70000);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + (c.compressed ? " compressed" : " plain"));
        tvtest::SimUnit unit(kSim, {"--protocol", c.protocol, "--check-sums", "on"});
        Connect(unit);
        Select(1, data);
        ASSERT_EQ(c.compressed ? Compressed() : Plain(), TRUE);
        const std::string sums =
            c.sums ? "&CHECKSUM:" + Hex(buffer.BufferChecksum(), 1) + "&CRC:" + Hex(buffer.BufferCRC(), 1) : "";
        EXPECT_EQ(Requests(unit), Lines{std::string(c.request) + sums + "&SIZE:70000"});
        const Lines notes = Notes(unit);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(NoteValue(notes[0], "received"), 70000u);
        EXPECT_NE(notes[0].find("result=OK"), std::string::npos) << notes[0];
        link.DisconnectAll();
    }
}

// Bytes written after the last sums (as a load that failed half-way leaves
// the buffer) make those sums void: they are taken again over the data before
// they go down, and a unit that checks them takes the data.
TEST_F(DataDownloadTest, VoidSumsAreTakenAgainBeforeTheyAreSent) {
    tvtest::SimUnit unit(kSim, {"--protocol", "PVer-1.1", "--check-sums", "on"});
    Connect(unit);
    Bytes data = Noise(5000);
    Select(1, data);
    data[100] = static_cast<char>(data[100] ^ 0x5A);
    ASSERT_TRUE(buffer.WriteData(100, &data[100], 1));
    ASSERT_FALSE(buffer.ChecksumCurrent());
    ASSERT_EQ(Data(), TRUE);
    uint32_t sum = 0;
    for (unsigned char ch : data) sum += ch;
    EXPECT_EQ(buffer.BufferChecksum(), static_cast<uint16_t>(sum));
    EXPECT_EQ(Requests(unit), Lines{"NEW_DATA_DOWNLOAD&CHECKSUM:" + Hex(buffer.BufferChecksum(), 1) +
                                    "&CRC:" + Hex(buffer.BufferCRC(), 1) + "&SIZE:5000"});
    const Lines notes = Notes(unit);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("result=OK"), std::string::npos) << notes[0];
}

// The deflated stream inflates back to the buffer byte for byte, carries
// exactly the transfer length and also ends for a length of 0.
TEST_F(DataDownloadTest, CompressedInflatesBackToTheBuffer) {
    struct Case {
        const char* name;
        Bytes data;
        int64_t unitSize;  // -1: the length asked
    };
    const Case cases[] = {
        {"noise over several blocks", Noise(300001), -1},
        {"compressible, one window and a byte", Bytes(65537, 'A'), -1},
        {"unit takes less than a window", Noise(200000), 1000},
        {"unit takes nothing", Noise(5000), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dataFile = env.Path("received.bin");
        tvtest::SimUnit unit(kSim, {"--data-file", dataFile, "--download-size", std::to_string(c.unitSize)});
        Connect(unit);
        Select(1, c.data);
        ASSERT_EQ(Compressed(), TRUE);
        const Bytes sent = c.unitSize < 0 ? c.data : c.data.substr(0, static_cast<size_t>(c.unitSize));
        const Lines notes = Notes(unit);
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0], Took("compressed", sent, Told()));
        EXPECT_EQ(ReadFile(dataFile), sent);
        const Lines logs = With("UM_MESSAGE_REQUEST 4 Data Compression (");
        EXPECT_EQ(logs.size(), 1u);
        link.DisconnectAll();
    }
}

// A second unit that answers a smaller SIZE than the first one took: no
// unit is sent data the other would not take whole; the download is refused
// once both were asked, and the units are connected afresh for the next one.
TEST_F(DataDownloadTest, SmallerSizeOfASecondUnitRefusesTheDownload) {
    const Bytes data = Noise(200000);
    for (bool compressed : {false, true}) {
        SCOPED_TRACE(compressed ? "compressed" : "plain");
        tvtest::SimUnit unit1(kSim, {"--protocol", "PVer-1.0"});
        tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--protocol", "PVer-1.0", "--download-size", "1000"});
        Connect(unit1, &unit2);
        Select(1, data);
        const std::string request = compressed ? "ZDAT_DOWNLOAD" : "DATA_DOWNLOAD";
        for (size_t round = 1; round <= 2; ++round) {
            host.clear();
            EXPECT_EQ(compressed ? Compressed() : Plain(), FALSE);
            EXPECT_EQ(Requests(unit1), Lines(round, request + "&SIZE:200000"));
            EXPECT_EQ(Requests(unit2), Lines(round, request + "&SIZE:200000"));
            EXPECT_EQ(With("UM_MESSAGE_REQUEST 1 "),
                      Lines{"UM_MESSAGE_REQUEST 1 The units accept different data sizes."});
            EXPECT_TRUE(With("UM_PROGRESS_RANGE").empty());
            EXPECT_EQ(runFlag, 1);
        }
        link.DisconnectAll();
    }
}

// Units that agree on a smaller SIZE take that many bytes.
TEST_F(DataDownloadTest, SmallerSizeBothUnitsAnswerIsSent) {
    const Bytes data = Noise(200000);
    tvtest::SimUnit unit1(kSim, {"--download-size", "1000"});
    tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--download-size", "1000"});
    Connect(unit1, &unit2);
    Select(1, data);
    ASSERT_EQ(Plain(), TRUE);
    EXPECT_EQ(Requests(unit1).size(), 1u);
    EXPECT_EQ(Requests(unit2).size(), 1u);
    EXPECT_EQ(Notes(unit1), Lines{Took("plain", data.substr(0, 1000), Told())});
    EXPECT_EQ(Notes(unit2), Lines{Took("plain", data.substr(0, 1000), Told())});
    link.DisconnectAll();
}

// A unit older than the firmware the vendor header names refuses the
// download; an Etc text without a version skips the test.
TEST_F(DataDownloadTest, OldFirmwareAgainstTheVendorHeader) {
    struct Case {
        const char* etc;
        bool refused;
    };
    const Case cases[] = {{"TVK-1007-22B", true}, {"TVK-1007-22A", false}, {"any text", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.etc);
        tvtest::SimUnit unit(kSim, {"--version", "TVK-1007-22A"});
        Connect(unit);
        Select(1, Noise(8192));
        tvbuf::VendorHeaderFields fields{};
        std::strncpy(fields.Etc, c.etc, sizeof fields.Etc - 1);
        ASSERT_TRUE(buffer.WriteVendorHeader(fields, &runFlag));
        host.clear();
        EXPECT_EQ(Plain(), c.refused ? FALSE : TRUE);
        if (c.refused) {
            EXPECT_EQ(Recorded(), Lines{"UM_MESSAGE_REQUEST 1 Old Firmware Version(TVK-1007-22A)."});
            EXPECT_TRUE(Requests(unit).empty());
        } else {
            EXPECT_EQ(Requests(unit).size(), 1u);
        }
        link.DisconnectAll();
    }
}

// With compression on, one unit below the compressed firmware sends both
// units the plain way; with all new enough the compressed way.
TEST_F(DataDownloadTest, FirmwareOfEveryUnitChoosesTheMethod) {
    const Bytes data = Noise(4096);
    for (const char* older : {"TVK-1007-21A", "TVK-1007-22A"}) {
        SCOPED_TRACE(older);
        tvtest::SimUnit unit1(kSim, {"--version", "TVK-1008-01A", "--protocol", "PVer-1.0"});
        tvtest::SimUnit unit2(kSim, {"--address", "127.0.0.2", "--version", older, "--protocol", "PVer-1.0"});
        Connect(unit1, &unit2);
        Select(1, data);
        options.CompTrans = TRUE;
        ASSERT_EQ(Data(), TRUE);
        const bool plain = std::string(older) == "TVK-1007-21A";
        const Lines expected{std::string(plain ? "DATA_DOWNLOAD" : "ZDAT_DOWNLOAD") + "&SIZE:4096"};
        EXPECT_EQ(Requests(unit1), expected);
        EXPECT_EQ(Requests(unit2), expected);
        EXPECT_EQ(Notes(unit2), Lines{Took(plain ? "plain" : "compressed", data)});
        EXPECT_EQ(Recorded().front(), "UM_OPERATION_STATE 0 0");
        link.DisconnectAll();
    }
}

// A stop, a unit that closes mid-data and a unit that stalls end either method
// with FALSE; the units are connected afresh, the run flag is back at 1 and
// the buffer is mapped as before. A close tells the system's reason.
TEST_F(DataDownloadTest, StopCloseAndStallEndTheSending) {
    struct Case {
        const char* name;
        Args unitArgs;
        bool stopAtFirstProgress;
        bool reasonTold;
    };
    const Case cases[] = {
        {"stop", {"--rate", "4000000"}, true, false},
        {"close", {"--close-after", "300000"}, false, true},
        {"stall", {"--stall-after", "300000"}, false, false},
    };
    const Bytes data = Noise(4 << 20);
    for (bool compressed : {false, true}) {
        for (const auto& c : cases) {
            // A stalled unit ends the compressed sending at the socket's time-out.
            if (compressed && std::string(c.name) == "stall") continue;
            SCOPED_TRACE(std::string(c.name) + (compressed ? " compressed" : " plain"));
            tvtest::SimUnit unit(kSim, c.unitArgs);
            Connect(unit);
            Select(1, data);
            timings.stallPolls = 4;
            // Only the unit's own word makes a stall, not a slow look.
            timings.unitStalled = tvtest::UnitStoppedTaking;
            if (c.stopAtFirstProgress) host.ClearRunFlagAt(2, &runFlag);
            // A stalled unit takes no new connection: let it move again once
            // the stall is seen and the sending called off (the look after the
            // one that saw the stall), so nothing more reaches it.
            int stoppedLooks = 0;
            host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
                if (m.msg == UM_PROGRESS_POS && runFlag.load() == 0 && std::string(c.name) == "stall" &&
                    ++stoppedLooks == 2)
                    unit.Send("set stall-after=-1");
                return 0;
            });
            EXPECT_EQ(compressed ? Compressed() : Plain(), FALSE);
            // On a loaded machine the looks after the stop may be fewer: the
            // unit moves again in any case, so it ends its record.
            if (std::string(c.name) == "stall") unit.Send("set stall-after=-1");
            EXPECT_EQ(runFlag.load(), 1);
            EXPECT_EQ(link.UnitCount(), 1);
            EXPECT_TRUE(buffer.HasMapping());
            const Lines warnings = With("UM_MESSAGE_REQUEST 1 ");
            if (c.reasonTold) {
                ASSERT_EQ(warnings.size(), 1u);
                const std::string reason = warnings[0].substr(std::strlen("UM_MESSAGE_REQUEST 1 "));
                EXPECT_TRUE(reason == std::strerror(EPIPE) || reason == std::strerror(ECONNRESET)) << reason;
            } else {
                EXPECT_TRUE(warnings.empty());
            }
            // The stall is logged, naming the unit.
            const Lines stall = With("UM_MESSAGE_REQUEST 4 Tarvel-K (127.0.0.1) took no data for 4 looks in a row; "
                                     "the download is stopped.");
            EXPECT_EQ(stall.size(), std::string(c.name) == "stall" ? 1u : 0u);
            const Lines notes = Notes(unit);
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_LT(NoteValue(notes[0], "received"), data.size()) << notes[0];
            host.ClearRunFlagAt(0, nullptr);
            host.OnMessage({});
            link.DisconnectAll();
        }
    }
}

// The stall watch stops the sending at the look that makes `stallPolls`
// looks in a row without a byte sent, not one look later.
TEST_F(DataDownloadTest, StallStopsAtTheLastLookAllowed) {
    tvtest::SimUnit unit(kSim, {"--stall-after", "0"});
    Connect(unit);
    Select(1, Noise(4 << 20));
    timings = {30, 5, 4};
    // Bytes sent and the run flag as each look reports its progress.
    std::vector<std::pair<uint64_t, int32_t>> looks;
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        if (m.msg != UM_PROGRESS_POS) return 0;
        looks.emplace_back(link.Units.front()->SendBytes.load(), runFlag.load());
        // Let the unit move again once the sending is called off, so that the
        // send thread ends.
        if (looks.size() >= 2 && looks[looks.size() - 2].second == 0) unit.Send("set stall-after=-1");
        return 0;
    });
    EXPECT_EQ(Plain(), FALSE);
    host.OnMessage({});
    const auto stop = std::find_if(looks.begin(), looks.end(), [](const auto& l) { return l.second == 0; });
    ASSERT_NE(stop, looks.end());
    ASSERT_GT(stop->first, 0u) << "the socket took some bytes before the stall";
    // Looks in a row, up to the stop, that saw the bytes of the look before
    // (the first look follows none: 0 bytes).
    const size_t stopAt = static_cast<size_t>(std::distance(looks.begin(), stop));
    size_t unchanged = 0;
    for (size_t i = stopAt + 1; i-- > 0 && looks[i].first == (i == 0 ? 0 : looks[i - 1].first);) ++unchanged;
    EXPECT_EQ(unchanged, 4u) << "looks: " << looks.size() << ", the stop at " << stopAt;
}

// A unit that refuses the data or never confirms it fails the download with
// a log line that names it, by either method.
TEST_F(DataDownloadTest, UnitThatDoesNotConfirmTheDataIsNamed) {
    struct Case {
        const char* word;
        Lines lines;
    } cases[] = {
        {"FAIL", {"UM_MESSAGE_REQUEST 4 Tarvel-K (127.0.0.1) refused the data it was sent (DATA_SAVE FAIL)."}},
        // A reply that may still come would be taken for a later one: the unit
        // is connected again.
        {"silent",
         {"UM_MESSAGE_REQUEST 4 Tarvel-K (127.0.0.1) did not confirm the data it was sent (no DATA_SAVE answer).",
          "UM_MESSAGE_REQUEST 4 Download Data : Tarvel-K (127.0.0.1) is connected afresh, so that its next exchange "
          "starts in step."}},
    };
    const Bytes data = Noise(200000);
    for (bool compressed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.word) + (compressed ? " compressed" : " plain"));
            tvtest::SimUnit unit(kSim, {"--data-save", c.word});
            Connect(unit);
            for (auto& u : link.Units) u->Socket.SetTimeouts(2000, 300);
            Select(1, data);
            EXPECT_EQ(compressed ? Compressed() : Plain(), FALSE);
            EXPECT_EQ(With("UM_MESSAGE_REQUEST 4 "), c.lines);
            link.DisconnectAll();
        }
    }
}

// The watch counts bytes: a slow link that still moves is not taken for a
// stalled one, even though no whole piece goes out between two looks.
TEST_F(DataDownloadTest, SlowButMovingLinkIsNotCutOff) {
    tvtest::SimUnit unit(kSim, {"--rate", "2000000"});
    Connect(unit);
    const Bytes data = Noise(1 << 20);
    Select(1, data);
    timings = {10, 5, 20};
    ASSERT_EQ(Plain(), TRUE);
    EXPECT_EQ(Notes(unit), Lines{Took("plain", data, Told())});
}


// The compressed download deflates with fixed Huffman codes: every block of
// the stream the unit receives is of that kind, although the text would be
// smaller with codes of its own.
TEST_F(DataDownloadTest, CompressedStreamUsesFixedHuffmanCodes) {
    const std::string stream = env.Path("stream.z");
    tvtest::SimUnit unit(kSim, {"--zdata-file", stream});
    Connect(unit);
    std::string text;
    for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + ": the quick brown fox\n";
    Select(1, Bytes(text.begin(), text.end()));
    ASSERT_EQ(Compressed(), TRUE);
    const std::vector<int> types = [&] { const Bytes s = ReadFile(stream); return tvtest::DeflateBlockTypes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(std::count(types.begin(), types.end(), 1), static_cast<long>(types.size()))
        << testing::PrintToString(types);
    link.DisconnectAll();
}

// The checks before anything is sent; each refusal is one message and no
// request.
TEST_F(DataDownloadTest, ChecksRefuseBeforeAnyRequest) {
    struct Case {
        const char* name;
        uint16_t algorithm;
        const char* manufacturer;
        bool vendorHeader, wrongSums, found;
        const char* line;
    };
    const Case cases[] = {
        {"no unit", 1, "NWMAKER", false, false, false, "UM_MESSAGE_REQUEST 1 Not find Tarvel-K."},
        {"vendor sums differ", 1, "HEADINFO", true, true, true,
         "UM_MESSAGE_REQUEST 1 The calculated CRC or Checksum value is different from Header information."},
        {"vendor header on another maker's device", 1, "NWMAKER", true, false, true,
         "UM_MESSAGE_REQUEST 1 Can not download data because the samsung header contains."},
        {"no boot sector", 200, "NWMAKER", false, false, true, "UM_MESSAGE_REQUEST 4 The MBR/BR header not contains."},
        {"no FAT header", 201, "NWMAKER", false, false, true,
         "UM_MESSAGE_REQUEST 1 Can not download data because the FAT32/MBR header not contains."},
        {"no mass header", 46, "NWMAKER", false, false, true, "UM_MESSAGE_REQUEST 0 The mass header does not exist."},
        {"no mango header", 255, "NWMAKER", false, false, true,
         "UM_MESSAGE_REQUEST 0 Can not download data because the mango header not contains."},
        {"no GPT exFAT image", 251, "NWMAKER", false, false, true,
         "UM_MESSAGE_REQUEST 1 Can not download data because the GPTEXTFAT header not contains."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.algorithm, Noise(8192), c.manufacturer);
        if (c.vendorHeader) {
            tvbuf::VendorHeaderFields fields{};
            ASSERT_TRUE(buffer.WriteVendorHeader(fields, &runFlag));
            Bytes all(8192, '\0');
            ASSERT_TRUE(buffer.ReadData(0, all.data(), all.size()));
            SetSums(all);
            const std::string sum = Hex(buffer.BufferChecksum() ^ (c.wrongSums ? 1 : 0), 4);
            const std::string crc = Hex(buffer.BufferCRC(), 4);
            std::strncpy(fields.CheckSum, sum.c_str(), sizeof fields.CheckSum - 1);
            std::strncpy(fields.CRCSum, crc.c_str(), sizeof fields.CRCSum - 1);
            // The header carries the sums just taken, which stay the buffer's.
            ASSERT_TRUE(buffer.WriteVendorHeader(fields, &runFlag, true));
            host.clear();
        }
        link.Found = c.found ? TRUE : FALSE;
        EXPECT_EQ(Data(), FALSE);
        EXPECT_EQ(Recorded(), Lines{c.line});
    }
}

// A header holds the device's name cut to its field; a name longer than the
// field is the same device, as at file open and upload. Another name is
// told and the download goes on (here to the missing unit).
TEST_F(DataDownloadTest, HeaderNamesTheDeviceCutToItsField) {
    const char* const longName = "KLMAG1JETD-B041-ABCDEFGH";  // 24 characters
    const std::string differs = "UM_MESSAGE_REQUEST 1 The device is different from Header information.";
    const std::string notFound = "UM_MESSAGE_REQUEST 1 Not find Tarvel-K.";
    const struct {
        const char* what;
        bool smd;
        std::string headerName;
        Lines said;
    } cases[] = {
        {"vendor header, long name", false, longName, {notFound}},
        {"vendor header, other device", false, "KLMAG1JETD-B041-ABCX", {differs, notFound}},
        {"SMD header, long name", true, longName, {notFound}},
        {"SMD header, other device", true, "KLMAG1JETD-B041-ABX", {differs, notFound}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Select(1, Noise(8192), c.smd ? "NWMAKER" : "HEADINFO", 0, longName);
        if (c.smd) {
            tvbuf::SMDHeader h{};
            std::memcpy(h.Tag, "SMDHEAD", 7);
            h.Letter = 'A';
            std::memcpy(h.Device, c.headerName.data(), std::min(c.headerName.size(), sizeof h.Device));
            std::memcpy(h.Checksum, "1234", 4);
            std::memcpy(h.CRC, "ABCD", 4);
            ASSERT_TRUE(buffer.WriteData(0, &h, sizeof h));
        } else {
            tvbuf::VendorHeaderFields fields{};
            tvbuf::SetFieldText(fields, tvbuf::VendorField::Memory, c.headerName);
            tvbuf::SetFieldText(fields, tvbuf::VendorField::CheckSum, "1234");
            tvbuf::SetFieldText(fields, tvbuf::VendorField::CRCSum, "ABCD");
            ASSERT_TRUE(buffer.WriteVendorHeader(fields, &runFlag));
        }
        // The sums the header carries, taken of the bytes as they now stand.
        buffer.SetBufferChecksum(0x1234);
        buffer.SetBufferCRC(0xABCD);
        host.clear();
        link.Found = FALSE;
        EXPECT_EQ(Data(), FALSE);
        EXPECT_EQ(Recorded(), c.said);
    }
}

// An empty buffer asks first: IDNO sends nothing, IDYES goes on.
TEST_F(DataDownloadTest, EmptyBufferAsksFirst) {
    for (int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer);
        tvtest::SimUnit unit(kSim);
        Connect(unit);
        Bytes data(100002, '\xFF');
        std::fill(data.begin(), data.begin() + 50000, '\0');
        Select(1, data);
        host.ScriptAnswers({answer});
        EXPECT_EQ(Data(), answer == IDYES ? TRUE : FALSE);
        const Lines all = Recorded();
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all[1], "UM_MESSAGE_REQUEST 3 You are downloading the buffer is empty.\r\nIs it really any download you?");
        EXPECT_EQ(Requests(unit).size(), answer == IDYES ? 1u : 0u);
        link.DisconnectAll();
    }
    // A byte behind the last whole word is data too: no question.
    tvtest::SimUnit unit(kSim);
    Connect(unit);
    Bytes data(100002, '\xFF');
    data[100001] = 0x12;
    Select(1, data);
    host.ScriptAnswers({IDNO});
    EXPECT_EQ(Data(), TRUE);
    for (const std::string& line : Recorded()) EXPECT_EQ(line.find("You are downloading"), std::string::npos);
    EXPECT_EQ(Requests(unit).size(), 1u);
    link.DisconnectAll();
}

// A file download sends the file, then the fill byte up to the buffer's
// length: 0 for the zero-fill image type whatever the option says.
TEST_F(DataDownloadTest, FileIsPaddedToTheBufferWithTheFillByte) {
    for (uint16_t algorithm : {uint16_t{1}, uint16_t{282}}) {
        SCOPED_TRACE(algorithm);
        const std::string dataFile = env.Path("received.bin");
        tvtest::SimUnit unit(kSim, {"--data-file", dataFile, "--protocol", "PVer-2.0"});
        Connect(unit);
        Select(algorithm, Noise(200000), "NWMAKER", 3);
        options.DefaultData = 0xA5;
        const Bytes file = Noise(1000, 99);
        const std::string path = WriteTemp("file.bin", file);
        ASSERT_EQ(File(&path), TRUE);
        const Bytes expected = file + Bytes(200000 - 1000, algorithm == 282 ? '\0' : '\xA5');
        EXPECT_EQ(Requests(unit), Lines{"DATA_DOWNLOAD&SIZE:200000"});
        EXPECT_EQ(Notes(unit), Lines{Took("plain", expected)});
        EXPECT_EQ(ReadFile(dataFile), expected);
        link.DisconnectAll();
    }
}

// The first step of the file download refuses, silently or with a word,
// before any request.
TEST_F(DataDownloadTest, FileChecksRefuseBeforeAnyRequest) {
    // The chosen file's line, with its path in place of "@".
    static constexpr const char* kTextLine =
        "UM_MESSAGE_REQUEST 4 Download File : @ is hexadecimal text, not a binary file.";
    struct Case {
        const char* name;
        bool silent;
        uint16_t algorithm;
        const char* content;
        Lines lines;
    };
    const Case cases[] = {
        {"silent Intel HEX", true, 1, ":10000000AA\n", {}},
        {"silent refused type", true, 260, "binary", {}},
        {"interactive Intel HEX", false, 1, ":10000000AA\n", {"UM_OPERATION_STATE 0 0", kTextLine}},
        {"interactive ASCII hex by its second line", false, 1, "xx\n$A0,\n", {"UM_OPERATION_STATE 0 0", kTextLine}},
        {"interactive refused type", false, 251, "binary",
         {"UM_OPERATION_STATE 0 0", "UM_MESSAGE_REQUEST 1 Not supported."}},
        {"interactive mass type without its header", false, 46, "binary",
         {"UM_OPERATION_STATE 0 0", "UM_MESSAGE_REQUEST 1 Can not open the file because the mass header not contains."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvtest::SimUnit unit(kSim);
        Connect(unit);
        Select(c.algorithm, Noise(4096), "NWMAKER", 3);
        const std::string path = WriteTemp("file.bin", c.content);
        ChoosingDesktop desktop(path);
        platform::SetDesktop(&desktop);
        EXPECT_EQ(File(c.silent ? &path : nullptr), FALSE);
        Lines lines = c.lines;
        for (std::string& line : lines)
            if (const size_t at = line.find('@'); at != std::string::npos) line.replace(at, 1, path);
        EXPECT_EQ(Recorded(), lines);
        EXPECT_TRUE(Requests(unit).empty());
        if (!c.silent) {
            EXPECT_EQ(desktop.filter, "Binary File(*.*)|*.*||");
        }
        platform::SetDesktop(nullptr);
        link.DisconnectAll();
    }
}

// The size question comes for a file bigger than the device unless the
// family takes any size; IDNO ends the download.
TEST_F(DataDownloadTest, FileBiggerThanTheDeviceAsks) {
    for (uint8_t family : {uint8_t{0}, uint8_t{4}}) {
        SCOPED_TRACE(static_cast<int>(family));
        tvtest::SimUnit unit(kSim);
        Connect(unit);
        Select(1, Noise(4096), "NWMAKER", family);
        const std::string path = WriteTemp("big.bin", Noise(5000));
        host.ScriptAnswers({IDNO});
        const BOOL r = File(&path);
        if (family == 0) {
            EXPECT_EQ(r, FALSE);
            EXPECT_EQ(Recorded(), (Lines{"UM_OPERATION_STATE 0 0",
                                         "UM_MESSAGE_REQUEST 3 The file size is bigger the buffer. Continues?"}));
            EXPECT_TRUE(Requests(unit).empty());
        } else {
            EXPECT_EQ(r, TRUE);
            EXPECT_EQ(Notes(unit).size(), 1u);
        }
        link.DisconnectAll();
    }
}

TEST(DataDownloadText, BinaryOrHexText) {
    struct Case {
        const char* content;
        BOOL binary;
    };
    const Case cases[] = {
        {":1000000000\n", FALSE},     {"S00F0000\n", FALSE},     {"/1234\n", FALSE},    {"@0000\n", FALSE},
        {"x\n$A0,\n", FALSE},         {":G\n", TRUE},            {"SX\n", TRUE},        {"x\n$Z\n", TRUE},
        {"\x01\x02\x03\n", TRUE},     {"", TRUE},                {"S\xE0\n", TRUE},
    };
    tvtest::TempEnv env;
    for (const auto& c : cases) {
        const std::string path = env.Path("f.txt");
        std::ofstream(path, std::ios::binary) << c.content;
        EXPECT_EQ(tvdl::IsBinaryFile(path), c.binary) << c.content;
    }
    EXPECT_EQ(tvdl::IsBinaryFile(env.Path("missing.txt")), FALSE);
}

TEST(DataDownloadText, FirmwareAgainstHeaderVersion) {
    EXPECT_TRUE(tvdl::FirmwareOlderThanHeader("TVK-1007-22A", "for TVK-1007-22B units"));
    EXPECT_FALSE(tvdl::FirmwareOlderThanHeader("TVK-1007-22B", "TVK-1007-22A"));
    EXPECT_FALSE(tvdl::FirmwareOlderThanHeader("TVK-1007-22A", "no version"));
    EXPECT_FALSE(tvdl::FirmwareOlderThanHeader("V1.00", "TVK-1008-01A"));
}

}  // namespace
