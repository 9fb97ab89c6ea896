// The 32 KB block transfers against simulated units: package, buffer and
// file senders, single blocks both ways, faults and stops, and a 1 GiB run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>

#include "control/usb/usb_data_transfer.h"
#include "tests/usb/frame_fixture.h"

namespace tvusbtest {
namespace {

using usbsim::Fault;

const std::string kDataSendBox = "UM_MESSAGE_REQUEST 0 USB Data Send Timeout Error.";
const std::string kDataReceiveBox = "UM_MESSAGE_REQUEST 0 USB Data Receive Timeout Error.";

// Repeatable pseudo-random bytes: the same size and seed give the same data. The top byte is taken
// because the low bits of such a generator repeat after short periods.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// The two expected values follow from the size: blocks is the size over 32768 rounded up, and the
// last sum sits behind the last block's data rounded up to 4. So 32769 bytes make 2 blocks, the
// second with 1 byte and its sum at 4.
struct PackageCase {
    size_t size;
    uint32_t blocks;
    uint64_t lastSumPosition;
};
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.size << " bytes"; }

const PackageCase kPackages[] = {
    {65536, 2, 32768},  // two whole blocks
    {1000, 1, 1000},    // the sum right behind the data
    {1001, 1, 1004},    // padded to whole words, no data byte overwritten
    {32769, 2, 4},      // one byte in the last block
    {4, 1, 4},
};

class PackageTest : public LinkTest, public ::testing::WithParamInterface<PackageCase> {};

// Serves two units with one call; both must end up with the same frame, blocks and bytes. The
// stored copy is read at the package's real size, so padding is not compared.
TEST_P(PackageTest, BlocksSumsAndProgress) {
    const PackageCase& c = GetParam();
    auto a = AddUnit();
    auto b = AddUnit();
    const auto data = Pattern(c.size, 7);
    ASSERT_TRUE(link->SendPackageToUnits(0x30500000, data.size(), data.data(), &run));
    for (auto& u : {a, b}) {
        const auto frames = u->Frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].code, 0xA001u);
        EXPECT_EQ(frames[0].parameter, 0x30500000u);
        EXPECT_EQ(frames[0].count, c.blocks);
        const auto downloads = u->Downloads();
        ASSERT_EQ(downloads.size(), 1u);
        EXPECT_EQ(downloads[0].blocks, c.blocks);
        EXPECT_EQ(downloads[0].badSums, 0u);
        EXPECT_EQ(downloads[0].lastSumPosition, c.lastSumPosition);
        std::vector<uint8_t> stored(c.size);
        ASSERT_TRUE(u->ReadStored(0x30500000, stored));
        EXPECT_TRUE(stored == data);
    }
    std::vector<std::string> expected{"UM_PROGRESS_RANGE " + std::to_string(c.size) + " 22"};
    // Positions are the bytes done after each block, capped at the size: 32769 gives 32768 and
    // then 32769. One run of them is expected although two units were served.
    for (size_t done = 0; done < c.size;) {
        done = std::min(c.size, done + tvusb::kBlockBytes);
        expected.push_back("UM_PROGRESS_POS " + std::to_string(done) + " 22");
    }
    std::vector<std::string> progress;
    for (const auto& l : Lines())
        if (l.rfind("UM_PROGRESS", 0) == 0) progress.push_back(l);
    EXPECT_EQ(progress, expected);
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, PackageTest, ::testing::ValuesIn(kPackages),
                         [](const auto& info) { return "bytes" + std::to_string(info.param.size); });

// A short last block goes out with zeros behind the data, not with the bytes
// of the block before.
void ExpectLoaded(usbsim::Unit& unit, uint32_t address, const std::vector<uint8_t>& data) {
    const auto frames = unit.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].code, 0x6001u);
    EXPECT_EQ(frames[0].parameter, address);
    const auto downloads = unit.Downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].badSums, 0u);
    // Loads send full blocks, so the last sum is behind all 32768 bytes however short the data is;
    // a package puts it right behind its padded data.
    EXPECT_EQ(downloads[0].lastSumPosition, tvusb::kBlockBytes);
    // Rounds up to whole blocks: 32778 bytes give 65536, so the comparison below takes in the
    // zeros behind the data.
    const size_t whole = (data.size() + tvusb::kBlockBytes - 1) / tvusb::kBlockBytes * tvusb::kBlockBytes;
    std::vector<uint8_t> stored(whole);
    ASSERT_TRUE(unit.ReadStored(address, stored));
    std::vector<uint8_t> expected(data);
    expected.resize(whole, 0);
    EXPECT_TRUE(stored == expected);
}

// Ten bytes past one block leave a nearly empty second block, where bytes left over from the first
// would show. Progress of a load counts blocks and begins with position 0, unlike a package's byte
// positions.
TEST_F(LinkTest, BufferLoadSendsCleanBlocksAndLogsTheName) {
    auto unit = AddUnit();
    const auto data = Pattern(tvusb::kBlockBytes + 10, 3);
    ASSERT_TRUE(link->SendBufferToUnits(0x34040000, "C:\\fw\\tvw_1.bin", data.data(), data.size(), &run));
    ExpectLoaded(*unit, 0x34040000, data);
    EXPECT_EQ(unit->Frames()[0].count, 2u);
    EXPECT_EQ(Lines().front(), "UM_MESSAGE_REQUEST 4 tvw_1.bin Downloading ...");
    std::vector<std::string> progress;
    for (const auto& l : Lines())
        if (l.rfind("UM_PROGRESS", 0) == 0) progress.push_back(l);
    EXPECT_EQ(progress, (std::vector<std::string>{"UM_PROGRESS_RANGE 2 1", "UM_PROGRESS_POS 0 1",
                                                  "UM_PROGRESS_POS 1 1", "UM_PROGRESS_POS 2 1"}));
}

TEST_F(LinkTest, FileLoadReadsEveryBlockFromItsOffset) {
    auto unit = AddUnit();
    // 98204 bytes: two full blocks and one that is 100 bytes short. The pattern does not repeat
    // from block to block, so a read at a wrong offset shows in the stored copy.
    const auto data = Pattern(3 * tvusb::kBlockBytes - 100, 5);
    const std::string path = env.Path("tvwst_1.bin");
    tvtest::WriteFile(path, std::string(data.begin(), data.end()));
    ASSERT_TRUE(link->SendFileToUnits(0x34000000, path, &run));
    ExpectLoaded(*unit, 0x34000000, data);
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 tvwst_1.bin Downloading ..."));
}

TEST_F(LinkTest, FileLoadFailuresSendNothingStale) {
    auto unit = AddUnit();
    // A file that is not there: logged, nothing sent.
    EXPECT_FALSE(link->SendFileToUnits(0x34000000, env.Path("missing.bin"), &run));
    EXPECT_TRUE(LoggedStartingWith("Cannot open "));
    EXPECT_TRUE(unit->Frames().empty());
    // A FIFO in its place is refused at once, never waited on.
    ASSERT_EQ(mkfifo(env.Path("fifo.bin").c_str(), 0600), 0);
    // Nobody opens the FIFO for writing, so a plain blocking open for reading would hang the test
    // here.
    EXPECT_FALSE(link->SendFileToUnits(0x34000000, env.Path("fifo.bin"), &run));
    EXPECT_TRUE(unit->Frames().empty());

    // A file that shrinks after its first block: the short read ends the load.
    const auto data = Pattern(2 * tvusb::kBlockBytes, 9);
    const std::string path = env.Path("shrinks.bin");
    tvtest::WriteFile(path, std::string(data.begin(), data.end()));
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        // The cut to 100 bytes comes with position 0. The first block has been read by then, which
        // is why the failure is expected at byte 32768 and one block still reaches the unit.
        if (m.msg == UM_PROGRESS_POS && m.wParam == 0) std::filesystem::resize_file(path, 100);
        return 0;
    });
    EXPECT_FALSE(link->SendFileToUnits(0x34000000, path, &run));
    EXPECT_TRUE(LoggedStartingWith("Read of " + path + " failed at byte 32768."));
    ASSERT_EQ(unit->Downloads().size(), 1u);
    EXPECT_EQ(unit->Downloads()[0].blocks, 1u);
    EXPECT_TRUE(Boxes().empty());
}

struct BlockFaultCase {
    const char* name;
    Fault fault;
    usbsim::FaultOptions options;
};
void PrintTo(const BlockFaultCase& c, std::ostream* os) { *os << c.name; }

usbsim::FaultOptions Stall(uint8_t endpoint) {
    usbsim::FaultOptions o;
    o.stallEndpoint = endpoint;
    return o;
}

const BlockFaultCase kSendFaults[] = {
    {"removal mid block", Fault::RemovalMidBlock, {}},
    {"stalled pipe", Fault::StallUntilReset, Stall(0x02)},
};

class SendFaultTest : public LinkTest, public ::testing::WithParamInterface<BlockFaultCase> {};

// Either fault must end the send with a single message box and with no whole block at the unit,
// although three blocks were offered.
TEST_P(SendFaultTest, EndsWithTheTextWithinTheTimeOut) {
    const BlockFaultCase& c = GetParam();
    auto unit = AddUnit();
    const auto data = Pattern(3 * tvusb::kBlockBytes, 1);
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        // Once the frame went through, at the first block.
        if (m.msg == UM_PROGRESS_RANGE) {
            // The fault is set from inside the sender's own progress message: set any earlier, it
            // could hit the command frame, which goes out on endpoint 0x02 too.
            unit->SetFaultOptions(c.options);
            unit->SetFault(c.fault);
        }
        return 0;
    });
    EXPECT_FALSE(link->SendPackageToUnits(0x34000000, data.size(), data.data(), &run));
    EXPECT_EQ(Boxes(), std::vector<std::string>{kDataSendBox});
    EXPECT_TRUE(LoggedStartingWith("USB block not sent: "));
    // Bounds the longest single time-out asked of the unit, not the duration of the whole send.
    EXPECT_LE(unit->MaxTimeoutAsked(), TarvelWValues().usb->blockTimeoutMs);
    for (const auto& d : unit->Downloads()) EXPECT_EQ(d.blocks, 0u);
    if (c.fault == Fault::StallUntilReset) {
        // The halt was cleared before the failure came back.
        EXPECT_EQ(unit->ClearHalts(c.options.stallEndpoint), 1u);
        EXPECT_TRUE(LoggedStartingWith("USB block not sent: stall after 0 of 33280 bytes, pipe reset (USB unit 1, serial "));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SendFaultTest, ::testing::ValuesIn(kSendFaults), CaseName());

// 1000 bytes fit one block, hence one bad sum. The send still returns TRUE, so a caller cannot
// learn of the bad sum from its result.
TEST_F(LinkTest, BadBlockSumIsTheUnitsToReport) {
    auto unit = AddUnit();
    unit->SetFault(Fault::BadBlockSum);
    const auto data = Pattern(1000, 2);
    // The blocks went out whole; the unit keeps the count of bad sums.
    ASSERT_TRUE(link->SendPackageToUnits(0x34000000, data.size(), data.data(), &run));
    ASSERT_EQ(unit->Downloads().size(), 1u);
    EXPECT_EQ(unit->Downloads()[0].badSums, 1u);
}

// Two ways for an upload to fail: no data, and a stalled pipe. Both raise the same message box;
// for the stall, the log line gives the cause.
TEST_F(LinkTest, ReceiveBlockFailuresReport) {
    auto unit = AddUnit();
    std::vector<uint8_t> block(tvusb::kBlockBytes);
    // Nothing announced: no bytes come.
    EXPECT_FALSE(link->ReceiveBlock(*link->units[0], block, 512, &run));
    EXPECT_EQ(Boxes(), std::vector<std::string>{kDataReceiveBox});
    EXPECT_LE(unit->MaxTimeoutAsked(), TarvelWValues().usb->blockTimeoutMs);

    host.clear();
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x8001, 0x34000000, 2));
    // The fault is set after the command frame went through, so it is the block read on 0x86 that
    // meets it.
    unit->SetFaultOptions(Stall(0x86));
    unit->SetFault(Fault::StallUntilReset);
    EXPECT_FALSE(link->ReceiveBlock(*link->units[0], block, tvusb::kBlockBytes, &run));
    EXPECT_EQ(Boxes(), std::vector<std::string>{kDataReceiveBox});
    // The stalled pipe was reset: the next exchange goes through.
    EXPECT_EQ(unit->ClearHalts(0x86), 1u);
    EXPECT_TRUE(LoggedStartingWith("USB block not received: stall after 0 of 32768 bytes, pipe reset (USB unit 1, serial "));
    EXPECT_TRUE(link->SendCommandFrame(*link->units[0], 0x10010, 0, 1));
}

TEST_F(LinkTest, ReceiveBlockReadsInChunksOfTheGivenSize) {
    auto unit = AddUnit();
    unit->SetUploadSource([](uint32_t, uint64_t address, std::span<uint8_t> out) {
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((address + i) * 7);
    });
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x5001, 0x30700000, 2));
    std::vector<uint8_t> block(tvusb::kBlockBytes);
    for (uint64_t b = 0; b < 2; ++b) {
        const size_t before = unit->Transfers().size();
        ASSERT_TRUE(link->ReceiveBlock(*link->units[0], block, 512, &run));
        // Eight samples per block. 4099 is 3 more than eight chunks of 512, so each sample falls
        // on another offset within its chunk: 0, 3, 6 and so on.
        for (size_t i = 0; i < block.size(); i += 4099)
            ASSERT_EQ(block[i], static_cast<uint8_t>((0x30700000 + b * tvusb::kBlockBytes + i) * 7));
        const auto transfers = unit->Transfers();
        size_t reads = 0;
        for (size_t t = before; t < transfers.size(); ++t) {
            if (transfers[t].endpoint != 0x86) continue;
            ++reads;
            EXPECT_LE(transfers[t].requested, 512u);
        }
        // 32768 / 512 = 64 reads, counted from the transfers added since `before`.
        EXPECT_EQ(reads, 64u);
    }
}

// Every sender puts each 32 KB block with its P bytes on the wire as one
// transfer: the bulk OUT transfers beyond the command frames are exactly one
// of 32768 + P bytes per block.
class OneTransferTest;
// One sender with the unit's packet size and the block count it must produce. send gets the
// fixture as a parameter because the table is built outside a test; the fixture is declared ahead
// since its own base class names this struct.
struct OneTransferCase {
    const char* name;
    uint16_t packet;  // P of the unit
    uint32_t blocks;
    std::function<bool(OneTransferTest& test, const std::vector<uint8_t>& data)> send;
};
void PrintTo(const OneTransferCase& c, std::ostream* os) { *os << c.name; }

class OneTransferTest : public LinkTest, public ::testing::WithParamInterface<OneTransferCase> {
public:
    tvusb::CUSBLibrary& Link() { return *link; }
    std::atomic<int32_t>* Run() { return &run; }
    std::string Path(const std::string& name) { return env.Path(name); }
};

const OneTransferCase kOneTransferCases[] = {
    {"package", 512, 3,
     [](OneTransferTest& t, const std::vector<uint8_t>& d) {
         return t.Link().SendPackageToUnits(0x30500000, d.size(), d.data(), t.Run()) == TRUE;
     }},
    {"buffer load", 512, 3,
     [](OneTransferTest& t, const std::vector<uint8_t>& d) {
         return t.Link().SendBufferToUnits(0x34000000, "fw.bin", d.data(), d.size(), t.Run()) == TRUE;
     }},
    {"file load, full speed packets", 64, 3,
     [](OneTransferTest& t, const std::vector<uint8_t>& d) {
         tvtest::WriteFile(t.Path("load.bin"), std::string(d.begin(), d.end()));
         return t.Link().SendFileToUnits(0x34000000, t.Path("load.bin"), t.Run()) == TRUE;
     }},
    {"sector block", 512, 1,
     [](OneTransferTest& t, const std::vector<uint8_t>&) {
         // The sender calls this with the size it wants, so the test's own data goes unused in
         // this case.
         const auto block = [](size_t size) { return std::vector<uint8_t>(size, 0x5A); };
         return tvusb::SendSectorBlocks(t.Link(), block) == tvusb::SectorSend::Sent;
     }},
};

// Tells transfers apart by size. With P = 512 a command frame is 4 * 512 = 2048 bytes and a block
// 32768 + 512 = 33280; with P = 64 they are 256 and 32832. Whatever is larger than a frame must be
// a block in one piece.
TEST_P(OneTransferTest, EachBlockIsOneTransfer) {
    const OneTransferCase& c = GetParam();
    usbsim::UnitConfig config;
    config.maxPacket = c.packet;
    auto a = AddUnit(config);
    auto b = AddUnit(config);
    const auto data = Pattern(c.blocks * tvusb::kBlockBytes - 100, 11);
    ASSERT_TRUE(c.send(*this, data));
    const size_t frame = 4u * c.packet, block = tvusb::kBlockBytes + c.packet;
    for (auto& unit : {a, b}) {
        size_t blocks = 0, bytes = 0;
        for (const auto& t : unit->Transfers()) {
            if (t.endpoint != 0x02) continue;
            bytes += t.requested;
            if (t.requested <= frame) continue;
            EXPECT_EQ(t.requested, block);
            ++blocks;
        }
        EXPECT_EQ(blocks, c.blocks);
        // Accounts for the total on the endpoint, so a stray transfer of frame size or less is
        // caught as well. One frame and three blocks at P = 512 make 2048 + 99840 = 101888 bytes.
        EXPECT_EQ(bytes, unit->Frames().size() * frame + c.blocks * block);
        for (const auto& d : unit->Downloads()) {
            EXPECT_EQ(d.blocks, d.count);
            EXPECT_EQ(d.badSums, 0u);
        }
    }
    EXPECT_TRUE(Boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Senders, OneTransferTest, ::testing::ValuesIn(kOneTransferCases), CaseName());

// How much the unit takes and when the run is stopped. A perTry of 0 takes nothing; tries is the
// number of attempts expected over the whole package.
struct SlowCase {
    const char* name;
    size_t perTry;
    size_t stopAtTry;
    size_t tries;  // on both blocks
};

// A unit that takes at most `perTry` bytes of a block per transfer and lets
// the rest time out, as a busy unit does; it clears the run flag on try
// `stopAtTry` (0: never). Every try on a block is noted with its time-out.
struct SlowBlocks : ForwardingDevice {
    using ForwardingDevice::ForwardingDevice;

    // The sender sees a partial transfer: a time-out together with the count of bytes that did go
    // through. The run flag is cleared before the bytes move, so on the stopping try they still
    // reach the unit.
    platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
        // Frames (4P bytes) go through as they are.
        if (endpoint != tvusb::kEpFrameOut || data.size() <= 4u * inner_->MaxPacketSize(tvusb::kEpEepromIn))
            return inner_->Bulk(endpoint, data, timeoutMs);
        tries.push_back(timeoutMs);
        // The try was just added, so the size is at least 1 and a stopAtTry of 0 cannot match.
        if (tries.size() == slow.stopAtTry) flag->store(0);
        platform::usb::TransferResult r{platform::usb::Status::Ok, 0};
        // With perTry 0 the unit is not asked and r stays Ok with 0 bytes, which the next line
        // turns into a time-out. An error from the unit keeps its own status.
        if (slow.perTry > 0) r = inner_->Bulk(endpoint, data.first(std::min(slow.perTry, data.size())), timeoutMs);
        if (r.ok() && r.transferred < data.size()) r.status = platform::usb::Status::Timeout;
        return r;
    }

    SlowCase slow{};
    std::atomic<int32_t>* flag = nullptr;
    std::vector<unsigned> tries;
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

// Six tries of 5120 bytes make 30720 and the seventh brings the last 2560, so two blocks take 14.
// The stopping cases end on the try that clears the flag, within the first block.
const SlowCase kSlowCases[] = {
    // 33280 bytes in tries of ten packets: seven per block, each from the
    // first unsent byte.
    {"slow unit", 5120, 0, 14},
    {"stop inside a slow block", 5120, 3, 3},
    {"stop while the unit takes nothing", 0, 3, 3},
};

class SlowBlockTest : public LinkTest, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowBlockTest, TriesGoOnFromTheFirstUnsentByteAndHearAStop) {
    const SlowCase& c = GetParam();
    auto unit = bus.Add({});
    platform::usb::Status status{};
    // Opened by hand instead of through AddUnit, so that the slow wrapper can be put between the
    // link and the unit.
    auto device = bus.Backend()->Open(unit->Info().location, &status);
    ASSERT_TRUE(device);
    LoadChip(*device);
    auto slow = std::make_unique<SlowBlocks>(std::move(device));
    slow->slow = c;
    slow->flag = &run;
    // The reference is taken before the move, as the pointer is empty afterwards and the tries are
    // read at the end.
    SlowBlocks& watched = *slow;
    Adopt(std::move(slow), unit);
    const auto data = Pattern(2 * tvusb::kBlockBytes, 4);

    const bool stops = c.stopAtTry != 0;
    EXPECT_EQ(link->SendPackageToUnits(0x34000000, data.size(), data.data(), &run), stops ? FALSE : TRUE);
    // A stop makes the send return FALSE like a failure, but it is told by a log line and not by a
    // message box.
    EXPECT_TRUE(Boxes().empty());
    EXPECT_EQ(Saw("UM_MESSAGE_REQUEST 4 USB block transfer stopped."), stops);
    EXPECT_EQ(watched.tries.size(), c.tries);
    // Each try waits a slice of the block's time-out, so a stop is heard
    // within it.
    for (unsigned ms : watched.tries) EXPECT_LE(ms, 100u);
    ASSERT_EQ(unit->Downloads().size(), 1u);
    // After a stop the frame has opened a download, but without a whole block: three tries moved 3
    // * 5120 = 15360 of 33280 bytes, or nothing.
    EXPECT_EQ(unit->Downloads()[0].blocks, stops ? 0u : 2u);
    EXPECT_EQ(unit->Downloads()[0].badSums, 0u);
    if (!stops) {
        std::vector<uint8_t> stored(data.size());
        ASSERT_TRUE(unit->ReadStored(0x34000000, stored));
        EXPECT_TRUE(stored == data);
    }
}

INSTANTIATE_TEST_SUITE_P(Units, SlowBlockTest, ::testing::ValuesIn(kSlowCases), CaseName());

TEST_F(LinkTest, StopInsideAnUploadBlock) {
    auto unit = AddUnit();
    unit->SetUploadSource([this](uint32_t, uint64_t, std::span<uint8_t> out) {
        std::fill(out.begin(), out.end(), 0x33);
        // Clearing the run flag from the source puts the stop inside the block, after the upload
        // has begun; ReceiveBlock has to notice it before the block is complete.
        run = 0;
    });
    ASSERT_TRUE(link->SendCommandFrame(*link->units[0], 0x8001, 0x34000000, 1));
    std::vector<uint8_t> block(tvusb::kBlockBytes);
    EXPECT_FALSE(link->ReceiveBlock(*link->units[0], block, 512, &run));
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(Saw("UM_MESSAGE_REQUEST 4 USB block transfer stopped."));
}

// 1 GiB down and up through the in-process unit, block by block.
TEST_F(LinkTest, OneGibibyteBothWays) {
    // 32768 blocks of 32768 bytes are 2^30 bytes.
    constexpr uint32_t kBlocks = 32768;
    auto unit = AddUnit();
    auto& rec = *link->units[0];
    // Derives each 8 bytes from their address with an odd multiplier, so no two words of the
    // stream are alike and a misplaced block has the wrong content. The length of out must be a
    // multiple of 8, or the last copy runs past its end.
    auto fill = [](uint64_t address, std::span<uint8_t> out) {
        for (size_t i = 0; i < out.size(); i += 8) {
            const uint64_t v = (address + i) * 0x9E3779B97F4A7C15ULL;
            std::memcpy(out.data() + i, &v, 8);
        }
    };

    // A block on the wire is 32768 bytes plus one packet. fill rewrites the first part in each
    // round, while the tail stays 0xFF and is left out of the digest.
    std::vector<uint8_t> block(tvusb::kBlockBytes + rec.packetSize, 0xFF);
    usbsim::Digester sent;
    ASSERT_TRUE(link->SendCommandFrame(rec, 0x9001, 0x34000000, kBlocks));
    for (uint32_t b = 0; b < kBlocks; ++b) {
        fill(uint64_t{b} * tvusb::kBlockBytes, std::span(block).first(tvusb::kBlockBytes));
        sent.Update(std::span(block).first(tvusb::kBlockBytes));
        ASSERT_TRUE(link->SendBlock(rec, block, &run)) << b;
    }
    ASSERT_EQ(unit->Downloads().size(), 1u);
    EXPECT_EQ(unit->Downloads()[0].blocks, kBlocks);
    // Comparing running digests avoids keeping 1 GiB on either side.
    EXPECT_EQ(unit->Downloads()[0].digest, sent.Value());

    unit->SetUploadSource([&](uint32_t, uint64_t address, std::span<uint8_t> out) { fill(address, out); });
    // The upload starts at address 0 so that what the source fills in matches the want blocks,
    // which count from 0 too.
    ASSERT_TRUE(link->SendCommandFrame(rec, 0x8001, 0, kBlocks));
    usbsim::Digester got, expected;
    std::vector<uint8_t> in(tvusb::kBlockBytes), want(tvusb::kBlockBytes);
    for (uint32_t b = 0; b < kBlocks; ++b) {
        ASSERT_TRUE(link->ReceiveBlock(rec, in, tvusb::kBlockBytes, &run)) << b;
        got.Update(in);
        fill(uint64_t{b} * tvusb::kBlockBytes, want);
        expected.Update(want);
    }
    EXPECT_EQ(got.Bytes(), uint64_t{1} << 30);
    EXPECT_EQ(got.Value(), expected.Value());
    EXPECT_TRUE(Boxes().empty());
}

}  // namespace
}  // namespace tvusbtest
