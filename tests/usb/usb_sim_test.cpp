// The simulated USB unit itself, where a fault in it would mislead the link
// tests: frame checks, reply layout, the chip load, the EEPROM protocol, block
// sums, uploads, fault switches, hot-plug and several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>

#include "platform/devnotify.h"
#include "tests/support/device_change_window.h"
#include "tests/usb_sim/usb_sim.h"

namespace {

using namespace usbsim;
using platform::usb::Device;
using platform::usb::Status;

// A frame as the unit expects it, built here from the protocol's literals.
std::vector<uint8_t> Frame(size_t p, uint32_t code, uint32_t parameter, uint32_t count,
                           std::initializer_list<std::pair<size_t, uint32_t>> extra = {}) {
    // A frame is p words of 32 bits. The fields start in the middle: code at p/2, parameter at p/2
    // + 1, count at p/2 + 3 and the command's own words from p/2 + 4; what is not set keeps the
    // fill value. For p = 512 the code is word 256, and the frame has 2048 bytes.
    std::vector<uint32_t> w(p, kFill);
    w[p / 2] = code;
    w[p / 2 + 1] = parameter;
    w[p / 2 + 3] = count;
    for (auto [i, v] : extra) w[p / 2 + 4 + i] = v;
    // The last word is the sum of all words before it, modulo 2^32, so it must be computed after
    // every other word is set.
    w[p - 1] = std::accumulate(w.begin(), w.end() - 1, uint32_t(0));
    std::vector<uint8_t> bytes(4 * p);
    std::memcpy(bytes.data(), w.data(), bytes.size());
    return bytes;
}

// Recomputes the closing sum after a test has changed a word. The unit then refuses the frame for
// the changed word and not for its sum.
void Reseal(std::vector<uint8_t>& frame) {
    const size_t p = frame.size() / 4;
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < p; ++i) {
        uint32_t v;
        std::memcpy(&v, frame.data() + 4 * i, 4);
        sum += v;
    }
    std::memcpy(frame.data() + 4 * (p - 1), &sum, 4);
}

// Leaves the closing sum as it was; the caller reseals the frame unless a wrong sum is what it
// wants.
void SetWord(std::vector<uint8_t>& frame, size_t index, uint32_t value) { std::memcpy(frame.data() + 4 * index, &value, 4); }

// Low byte first, put together from single bytes, so the odd offsets of the reply fields need no
// alignment. The caller makes sure the bytes are there, as nothing is checked.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t U32(const std::vector<uint8_t>& b, size_t at) { return uint32_t(U16(b, at)) | uint32_t(U16(b, at + 2)) << 16; }

// A bus with one unit and an open handle to it. The handle is declared last and is therefore
// closed before the unit and the bus go.
struct Rig {
    Bus bus;
    std::shared_ptr<Unit> unit;
    std::unique_ptr<Device> dev;

    explicit Rig(UnitConfig cfg = {}) {
        unit = bus.Add(cfg);
        Status s;
        dev = bus.Backend()->Open(unit->Info().location, &s);
    }

    // A chip request: `value` is the address written to, either in RAM or the CPU control
    // register. The data come by value because Control wants bytes it may write to.
    TransferResult Vendor(uint16_t value, std::vector<uint8_t> data) {
        return dev->Control(0x40, 0xA0, value, 0, data, 1000);
    }
    // Hold, load, release: the firmware runs.
    void Boot() {
        // The order is fixed: the RAM takes writes only while the CPU is held, and a release
        // without a load does not start the firmware. Three bytes are enough to count as a load.
        ASSERT_TRUE(Vendor(kCpuControl, {1}).ok());
        ASSERT_TRUE(Vendor(0, {0x02, 0x00, 0x80}).ok());
        ASSERT_TRUE(Vendor(kCpuControl, {0}).ok());
        ASSERT_TRUE(unit->Running());
    }
    TransferResult Out(uint8_t ep, std::vector<uint8_t> bytes) { return dev->Bulk(ep, bytes, 3000); }
    // Returns just the bytes that arrived. An empty result can be a time-out, a stall or a
    // zero-length packet, so tests that must tell these apart pass `status`.
    std::vector<uint8_t> In(uint8_t ep, size_t length, Status* status = nullptr) {
        std::vector<uint8_t> b(length);
        TransferResult r = dev->Bulk(ep, b, 3000);
        b.resize(r.transferred);
        if (status) *status = r.status;
        return b;
    }
    // One frame and its whole reply.
    std::vector<uint8_t> Exchange(const std::vector<uint8_t>& frame) {
        // The reply is as long as the frame, so one read of that length empties it and the next
        // frame does not find a reply pending.
        EXPECT_TRUE(Out(kFrameOut, frame).ok());
        return In(kReplyIn, frame.size());
    }
    size_t P() const { return unit->FramePackets(); }
};


// ---- frames ----

TEST(UsbSimFrame, WellFormedFramesAreTakenAndDamagedOnesRefusedWithTheReason) {
    // One frame, an optional damage to it, and a part of the reason the unit must record.
    struct Case {
        const char* name;
        uint32_t code;
        std::initializer_list<std::pair<size_t, uint32_t>> extra;
        int damageWord;  // word index from P/2 (negative: from the start), or 1000 for none
        uint32_t damage;
        bool reseal;
        const char* fault;  // empty: valid
    };
    // Word numbers count from the middle: 2 is the gap between parameter and count, 4 the first
    // word a command may own, and -1 means word 0. Each damaged frame but "sum off by one" has a
    // right sum, so the named word is the only thing wrong with it.
    const Case cases[] = {
        {"program", 0x10002, {}, 1000, 0, true, ""},
        {"select device", 0x4001, {{0, 0x12}, {1, 7}, {2, 300}}, 1000, 0, true, ""},
        {"data download", 0x9001, {{1, 0xBEEF}, {2, 0x1234}}, 1000, 0, true, ""},
        {"partitioned upload", 0x8002, {{1, 1}, {2, 2}, {4, 3}, {5, 4}}, 1000, 0, true, ""},
        {"auto mode", 0x10030, {{0, 2}}, 1000, 0, true, ""},
        {"sum off by one", 0x10002, {}, 1000, 0, false, "sum"},
        {"fill at word 0", 0x10002, {}, -1, 0, true, "fill at word 0"},
        {"fill between parameter and count", 0x10002, {}, 2, 0xAAAAAAAB, true, "fill at word"},
        {"command word the code does not set", 0x10002, {}, 4, 0x12, true, "fill at word"},
        {"word P/2+7 of select device", 0x4001, {{0, 0x12}}, 7, 1, true, "fill at word"},
        {"select device without 0x12", 0x4001, {{0, 0x13}}, 1000, 0, true, "not 0x12"},
        {"checksum word above 16 bits", 0x9001, {{1, 0x1BEEF}, {2, 1}}, 1000, 0, true, "above 16 bits"},
        {"unknown code", 0x10007, {}, 1000, 0, true, "unknown code 0x10007"},
        {"tvp-only code on a W unit", 0xF003, {}, 1000, 0, true, "unknown code"},
    };
    // Both packet sizes run through all cases, because every field position depends on P.
    for (size_t p : {size_t(512), size_t(64)}) {
        UnitConfig cfg;
        cfg.maxPacket = uint16_t(p);
        Rig rig(cfg);
        rig.Boot();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " P=" + std::to_string(p));
            auto frame = Frame(p, c.code, 0x34000000, 0, c.extra);  // no blocks follow
            if (c.damageWord != 1000) {
                // -1 becomes index 0; 7 becomes 256 + 7 = 263 for P = 512 and 32 + 7 = 39 for P =
                // 64.
                size_t index = c.damageWord < 0 ? size_t(-1 - c.damageWord) : p / 2 + size_t(c.damageWord);
                SetWord(frame, index, c.damage);
            }
            // Resealing an undamaged frame changes nothing. Without resealing, the last word is
            // raised by one, which is the whole damage of the "sum off by one" case.
            if (c.reseal) Reseal(frame);
            else SetWord(frame, p - 1, U32(frame, 4 * (p - 1)) + 1);
            auto reply = rig.Exchange(frame);
            // A refused frame is answered too, with a reply of full length that carries the failed
            // state.
            ASSERT_EQ(reply.size(), 4 * p);
            FrameRecord rec = rig.unit->Frames().back();
            EXPECT_EQ(rec.code, c.code);
            EXPECT_EQ(rec.bytes, 4 * p);
            if (*c.fault == 0) {
                EXPECT_TRUE(rec.valid) << rec.fault;
                // Just "not failed" is asked, because valid commands differ in their answer: some
                // are done at once, others are only accepted.
                EXPECT_NE(U16(reply, 6), kStateFailed);
            } else {
                EXPECT_FALSE(rec.valid);
                EXPECT_NE(rec.fault.find(c.fault), std::string::npos) << rec.fault;
                EXPECT_EQ(U16(reply, 6), kStateFailed);
            }
            // Abandon whatever the frame started.
            rig.Exchange(Frame(p, kBreakCode, 0, 0));
        }
    }
}

TEST(UsbSimFrame, ModelsDifferInTheWordsTheySet) {
    // Tarvel-Z select device carries four words; Tarvel-P knows 0xF003.
    UnitConfig z;
    z.model = Model::Z;
    Rig rz(z);
    rz.Boot();
    // All four extra words are set, and the last must be recorded too. The W unit of the test
    // above refuses a set word at P/2+7, which is the fourth one.
    rz.Exchange(Frame(512, 0x4001, 0, 1, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
    EXPECT_TRUE(rz.unit->Frames().back().valid) << rz.unit->Frames().back().fault;
    EXPECT_EQ(rz.unit->Frames().back().extra[3], 4u);

    UnitConfig p;
    p.model = Model::P;
    Rig rp(p);
    rp.Boot();
    // The same code is unknown to a W unit, as the table of the test above shows.
    rp.Exchange(Frame(512, 0xF003, 0x34000000, 0));
    EXPECT_TRUE(rp.unit->Frames().back().valid);
    EXPECT_EQ(rp.unit->Info().productId, 0x0016);
}

TEST(UsbSimFrame, FrameSplitOverTransfersIsReassembledAndAFrameBeforeTheReplyIsCounted) {
    Rig rig;
    rig.Boot();
    auto frame = Frame(512, 0x10010, 0, 1);
    // The cut at 1000 lies inside the second 512-byte packet, so the unit must put the frame
    // together by length and not by transfer.
    std::vector<uint8_t> a(frame.begin(), frame.begin() + 1000), b(frame.begin() + 1000, frame.end());
    EXPECT_TRUE(rig.Out(kFrameOut, a).ok());
    EXPECT_TRUE(rig.unit->Frames().empty());
    EXPECT_TRUE(rig.Out(kFrameOut, b).ok());
    ASSERT_EQ(rig.unit->Frames().size(), 1u);
    EXPECT_TRUE(rig.unit->Frames()[0].valid);
    // The reply is not read before the next frame.
    rig.Out(kFrameOut, frame);
    EXPECT_EQ(rig.unit->FramesWhileReplyPending(), 1u);
    EXPECT_TRUE(rig.unit->Frames().back().whileReplyPending);
    // This read clears the pending reply. The exchange after it must therefore leave the count at
    // 1.
    rig.In(kReplyIn, 2048);
    rig.Exchange(frame);
    EXPECT_EQ(rig.unit->FramesWhileReplyPending(), 1u);
}

// ---- replies, polls, break ----

TEST(UsbSimReply, LayoutOfTheReplyFields) {
    UnitConfig cfg;
    // 17 characters: the closing 9 does not fit and must not spill into byte 38 of the reply.
    cfg.firmwareId = "TVW-1110-18A-XYZ9";  // cut to 16 bytes
    Rig rig(cfg);
    rig.Boot();
    // Select device sets what the unit reports afterwards.
    auto sel = rig.Exchange(Frame(512, 0x4001, 0, 1, {{0, 0x12}, {1, 0x11223344}, {2, 0x55667788}}));
    EXPECT_EQ(U16(sel, 6), kStateDone);
    auto rep = rig.Exchange(Frame(512, 0x10010, 0, 1));
    ASSERT_EQ(rep.size(), 2048u);
    EXPECT_EQ(U16(rep, 6), kStateDone);
    // The second and third extra words of the select command come back at bytes 14 and 18, the
    // firmware text at bytes 22 to 37, and the rest is zero.
    EXPECT_EQ(U32(rep, 14), 0x11223344u);
    EXPECT_EQ(U32(rep, 18), 0x55667788u);
    EXPECT_EQ(std::string(rep.begin() + 22, rep.begin() + 38), "TVW-1110-18A-XYZ");
    EXPECT_TRUE(std::all_of(rep.begin() + 38, rep.end(), [](uint8_t b) { return b == 0; }));

    // The record query answers a u32 count at 8 and the kind at 12.
    CommandScript q;
    // The script replaces the unit's own answer to one code, which lets a test choose the reported
    // values.
    q.value32 = 0x00012345;
    q.kind = 7;
    rig.unit->SetScript(0xE001, q);
    auto e = rig.Exchange(Frame(512, 0xE001, 0, 1));
    EXPECT_EQ(U32(e, 8), 0x00012345u);
    EXPECT_EQ(U16(e, 12), 7);
}

TEST(UsbSimReply, OperationRunsThroughItsPollsAndBreakEndsIt) {
    Rig rig;
    rig.Boot();
    // Starts from the model's own script and changes only what the test looks at.
    CommandScript s = DefaultScript(Model::W, 0x10002);
    // Two polls answer busy and the third done. The progress goes up in thirds to match: 33, 66,
    // 100.
    s.busyPolls = 2;
    s.siteMask = 0x0003;
    s.busySiteMask = 0x0003;
    s.checksum = 0xABCD;
    s.crc = 0x1234;
    rig.unit->SetScript(0x10002, s);
    auto poll = Frame(512, kPollCode, 0, 0xFFFFFFFF);

    auto r = rig.Exchange(Frame(512, 0x10002, 0, 1));
    EXPECT_EQ(U16(r, 6), kStateAccepted);
    EXPECT_EQ(U16(r, 2), 129);
    struct Step {
        uint16_t state, progress, mask;
    };
    // The fourth step repeats the third: a finished operation keeps answering done until another
    // command comes.
    for (Step want : {Step{kStateBusy, 33, 3}, Step{kStateBusy, 66, 3}, Step{kStateDone, 100, 3}, Step{kStateDone, 100, 3}}) {
        auto p = rig.Exchange(poll);
        EXPECT_EQ(U16(p, 6), want.state);
        EXPECT_EQ(U16(p, 0), want.progress);
        EXPECT_EQ(U16(p, 8), want.mask);
    }
    // The fifth poll, which is also the last one counted below. The two result words are read once
    // the operation has finished.
    auto last = rig.Exchange(poll);
    EXPECT_EQ(U16(last, 10), 0xABCD);
    EXPECT_EQ(U16(last, 12), 0x1234);
    EXPECT_EQ(rig.unit->PollsAnswered(), 5u);

    // Break during the run: the next poll reports the break state.
    rig.Exchange(Frame(512, 0x10002, 0, 1));
    // A busy answer first proves that the operation was still running when the break came.
    EXPECT_EQ(U16(rig.Exchange(poll), 6), kStateBusy);
    rig.Exchange(Frame(512, kBreakCode, 0, 0));
    EXPECT_EQ(rig.unit->RunningCode(), 0u);
    auto after = rig.Exchange(poll);
    EXPECT_EQ(U16(after, 6), kStateFailed);
    EXPECT_EQ(U16(after, 8), 0);
}

TEST(UsbSimReply, ReadEndingInsideAPacketOverflowsAndLosesThatPacket) {
    struct Case {
        size_t read;
        Status status;
        size_t got;
        size_t left;  // reply bytes still to read afterwards
    };
    // The reply is four packets of 512 bytes. A read of 38 ends inside the first, so the other 474
    // bytes of that packet are lost and 1536 remain. A read of 600 takes one packet and 88 bytes
    // of the second, and 1024 remain. Reads ending on a packet border lose nothing.
    const Case cases[] = {
        {2048, Status::Ok, 2048, 0},
        {4096, Status::Ok, 2048, 0},  // more room than reply: a short transfer
        {1024, Status::Ok, 1024, 1024},
        {38, Status::Overflow, 38, 1536},
        {600, Status::Overflow, 600, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        // A new unit for each case, so that no leftover bytes carry over.
        Rig rig;
        rig.Boot();
        rig.Out(kFrameOut, Frame(512, 0x10010, 0, 1));
        Status s;
        EXPECT_EQ(rig.In(kReplyIn, c.read, &s).size(), c.got);
        EXPECT_EQ(s, c.status);
        // With more room than any reply needs, the second read returns exactly what the first one
        // left behind.
        EXPECT_EQ(rig.In(kReplyIn, 4096, &s).size(), c.left);
    }
}

// ---- interface chip ----

TEST(UsbSimChip, RamLoadsOnlyInResetAndFirmwareRunsOnlyAfterALoad) {
    Rig rig;
    // Frames go nowhere before the firmware runs: at once, with the time-out noted.
    EXPECT_EQ(rig.Out(kFrameOut, Frame(512, 0x10010, 0, 1)).status, Status::Timeout);
    ASSERT_EQ(rig.unit->Timeouts().size(), 1u);
    EXPECT_EQ(rig.unit->Timeouts()[0].timeoutMs, 3000u);
    EXPECT_EQ(rig.unit->Timeouts()[0].endpoint, kFrameOut);

    EXPECT_EQ(rig.Vendor(0x0000, {1, 2, 3}).status, Status::Stall);  // not in reset
    EXPECT_TRUE(rig.Vendor(kCpuControl, {1}).ok());
    EXPECT_TRUE(rig.Vendor(kCpuControl, {0}).ok());
    EXPECT_FALSE(rig.unit->Running());  // released without a load

    std::vector<uint8_t> image(8192);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
    EXPECT_TRUE(rig.Vendor(kCpuControl, {1}).ok());
    EXPECT_TRUE(rig.unit->InReset());
    EXPECT_TRUE(rig.Vendor(0x0000, std::vector<uint8_t>(image.begin(), image.begin() + 4096)).ok());
    EXPECT_TRUE(rig.Vendor(0x1000, std::vector<uint8_t>(image.begin() + 4096, image.end())).ok());
    // The first byte would still fit at 0x1FFF, the second would not. The write is refused as a
    // whole, and the digest check below shows that the last RAM byte did not change.
    EXPECT_EQ(rig.Vendor(0x1FFF, {1, 2}).status, Status::Stall);  // past the RAM
    EXPECT_TRUE(rig.Vendor(kCpuControl, {0}).ok());
    EXPECT_TRUE(rig.unit->Running());
    EXPECT_EQ(rig.unit->RamDigest(8192), Digest(image));
    auto writes = rig.unit->ChipWrites();
    ASSERT_GE(writes.size(), 5u);
    // Refused writes are recorded as well. The stalled write at the start is entry 0 and three CPU
    // control writes follow, so the two halves of the image are entries 4 and 5, and the write
    // past the RAM is entry 6.
    EXPECT_EQ(writes[4].address, 0x0000);
    EXPECT_EQ(writes[4].length, 4096u);
    EXPECT_FALSE(writes[6].accepted);
    EXPECT_EQ(rig.Exchange(Frame(512, 0x10010, 0, 1)).size(), 2048u);

    // Holding the CPU again stops the firmware.
    EXPECT_TRUE(rig.Vendor(kCpuControl, {1}).ok());
    EXPECT_FALSE(rig.unit->Running());
}

// The unit's processor sends its replies: a reset and load of the interface
// chip (a search) keeps a reply not read yet, whole or in part, and one still
// on its way; an unplug drops them.
TEST(UsbSimChip, RepliesNotReadYetSurviveAChipLoadAndAnUnplugDropsThem) {
    // A clock the test moves by hand. The unit reads it through the reference, so it is declared
    // before the rig and outlives it.
    uint64_t now = 1000;
    UnitConfig cfg;
    cfg.clockMs = [&] { return now; };
    Rig r(cfg);
    r.Boot();
    const auto ask = Frame(512, 0x10010, 0, 1);
    auto read = [&](size_t n) {
        std::vector<uint8_t> b(n);
        b.resize(r.dev->Bulk(kReplyIn, b, 5).transferred);
        return b;
    };
    // The pattern for the later comparisons: a reply read after a chip load must equal it byte for
    // byte.
    const std::vector<uint8_t> whole = r.Exchange(ask);
    ASSERT_EQ(whole.size(), 2048u);

    ASSERT_TRUE(r.Out(kFrameOut, ask).ok());
    r.Boot();
    EXPECT_EQ(read(2048), whole);

    ASSERT_TRUE(r.Out(kFrameOut, ask).ok());
    EXPECT_EQ(read(512).size(), 512u);
    r.Boot();
    // 512 of the 2048 bytes were read before the chip load, and the other 1536 are still there.
    EXPECT_EQ(read(2048).size(), 1536u);

    FaultOptions o;
    o.lateReplyMs = 100;
    r.unit->SetFaultOptions(o);
    r.unit->SetFault(Fault::LateReply);
    ASSERT_TRUE(r.Out(kFrameOut, ask).ok());
    // The reply is already on its way when the switch goes off, so it stays late, and only this
    // one.
    r.unit->SetFault(Fault::LateReply, false);
    r.Boot();
    now += 100;
    EXPECT_EQ(read(2048), whole);

    ASSERT_TRUE(r.Out(kFrameOut, ask).ok());
    r.bus.Remove(r.unit);
    r.bus.Plug(r.unit);
    Status s;
    // A handle does not survive an unplug, so a new one has to be opened before the chip can be
    // loaded again.
    r.dev = r.bus.Backend()->Open(r.unit->Info().location, &s);
    ASSERT_TRUE(r.dev);
    r.Boot();
    EXPECT_TRUE(read(2048).empty());
}

// ---- EEPROM ----

TEST(UsbSimEeprom, ReadModeOffersThePreambleThenTheBytesFromTheAddress) {
    UnitConfig cfg;
    cfg.unitDigit = '4';
    // The preamble is two packets, so with 64-byte packets it takes 128 bytes and the EEPROM
    // contents follow.
    cfg.maxPacket = 64;
    Rig rig(cfg);  // no firmware needed: the chip answers
    std::vector<uint8_t> none;
    // Request type vendor is not the EEPROM request.
    EXPECT_EQ(rig.dev->Control(0x40, 0xB5, 0x4003, 0, none, 2000).status, Status::Stall);
    // 0x4003 starts the read mode at the address given in the index field, and the value 0 ends
    // it. The request type 0x20 is the class type of the USB standard; the same request as a
    // vendor one has just been stalled.
    ASSERT_TRUE(rig.dev->Control(0x20, 0xB5, 0x4003, 0, none, 2000).ok());
    auto pre = rig.In(kEepromIn, 128);
    EXPECT_EQ(pre.size(), 128u);
    auto e = rig.In(kEepromIn, 8192);
    ASSERT_EQ(e.size(), 8192u);
    // The header ends with the product id, low byte first: 0x15, 0x00 for 0x0015.
    EXPECT_EQ(std::vector<uint8_t>(e.begin(), e.begin() + 5), (std::vector<uint8_t>{0xC2, 0xB4, 0x04, 0x15, 0x00}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&e[0x1F20])), "HWREV 1.000");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&e[0x1F30])), "SERIAL 0x04");
    EXPECT_EQ(e[0x1F3A], '4');
    EXPECT_EQ(e[0x1F3B], 0);
    EXPECT_EQ(e[0x1F3F], 0);
    Status s;
    EXPECT_TRUE(rig.In(kEepromIn, 64, &s).empty());  // the end: nothing more
    EXPECT_EQ(s, Status::Timeout);
    ASSERT_TRUE(rig.dev->Control(0x20, 0xB5, 0, 0, none, 2000).ok());

    // From an address, the preamble read in one go with the data.
    ASSERT_TRUE(rig.dev->Control(0x20, 0xB5, 0x4003, 0x1F30, none, 2000).ok());
    // One read may run across the border between preamble and data. The 11 bytes behind the
    // preamble are the text at 0x1F30 without its closing zero.
    auto both = rig.In(kEepromIn, 128 + 11);
    EXPECT_EQ(std::string(both.begin() + 128, both.end()), "SERIAL 0x04");
    rig.dev->Control(0x20, 0xB5, 0, 0, none, 2000);
    // The data had been read only in part. After the end of the read mode the rest must not be
    // offered any more.
    EXPECT_TRUE(rig.In(kEepromIn, 16, &s).empty());
}

// A Tarvel-P unit's EEPROM answers "not ready" (a stalled read mode) until
// 1000 ms after its firmware started; each new start counts again. Other
// models, and a unit whose chip never started, answer at once.
TEST(UsbSimEeprom, TarvelPEepromIsNotReadySoonAfterTheChipStarts) {
    struct Case {
        const char* name;
        Model model;
        bool boot;
        uint64_t after;  // ms between the start and the read
        bool ready;
    };
    // The two middle P cases sit on both sides of the limit: 999 ms is too early, 1000 ms is
    // enough.
    const Case cases[] = {
        {"P at once", Model::P, true, 0, false},
        {"P after 999 ms", Model::P, true, 999, false},
        {"P after 1000 ms", Model::P, true, 1000, true},
        {"P never started", Model::P, false, 0, true},
        {"W at once", Model::W, true, 0, true},
        {"Z at once", Model::Z, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t now = 5000;
        UnitConfig cfg;
        cfg.model = c.model;
        cfg.clockMs = [&now] { return now; };
        Rig rig(cfg);
        if (c.boot) rig.Boot();
        now += c.after;
        std::vector<uint8_t> none;
        const auto mode = rig.dev->Control(0x20, 0xB5, 0x4003, 0, none, 2000);
        EXPECT_EQ(mode.ok(), c.ready);
        EXPECT_EQ(rig.unit->EepromCounters().notReady, c.ready ? 0u : 1u);
        Status s;
        // Two preamble packets and 8 data bytes when ready. When not ready, the read mode was
        // never entered, so nothing comes and the read times out.
        EXPECT_EQ(rig.In(kEepromIn, 2 * rig.P() + 8, &s).size(), c.ready ? 2 * rig.P() + 8 : 0u);
        if (!c.ready) {
            EXPECT_EQ(s, Status::Timeout);
        }
    }

    // A new start waits again; a fixed wait of the unit's own overrides the model's.
    uint64_t now = 0;
    UnitConfig cfg;
    cfg.model = Model::P;
    cfg.clockMs = [&now] { return now; };
    Rig rig(cfg);
    rig.Boot();
    // 1500 ms after the first start the EEPROM is ready. The second Boot starts the count again at
    // the same clock value, so the next request is refused.
    now = 1500;
    std::vector<uint8_t> none;
    EXPECT_TRUE(rig.dev->Control(0x20, 0xB5, 0x4003, 0, none, 2000).ok());
    rig.Boot();
    EXPECT_FALSE(rig.dev->Control(0x20, 0xB5, 0x4003, 0, none, 2000).ok());
    cfg.eepromReadyMs = 0;
    Rig quick(cfg);
    quick.Boot();
    EXPECT_TRUE(quick.dev->Control(0x20, 0xB5, 0x4003, 0, none, 2000).ok());
}

TEST(UsbSimEeprom, WritePacketsAreCheckedAndProtectionIgnoresThem) {
    Rig rig;
    rig.Boot();
    // Builds a write packet: the marker 0x88, the address with its high byte first, the byte
    // count, the data and a closing 0xFF. That makes n + 5 bytes for n data bytes.
    auto packet = [](uint16_t address, std::vector<uint8_t> data) {
        std::vector<uint8_t> p{0x88, uint8_t(address >> 8), uint8_t(address), uint8_t(data.size())};
        p.insert(p.end(), data.begin(), data.end());
        p.push_back(0xFF);
        return p;
    };
    EXPECT_TRUE(rig.Out(kEepromOut, packet(0x1F30, {'S', 'E', 'R'})).ok());
    // 0x1FC4 + 60 = 0x2000, the size of the EEPROM, so the last byte written is the last one there
    // is.
    EXPECT_TRUE(rig.Out(kEepromOut, packet(0x1FC4, std::vector<uint8_t>(60, 0x11))).ok());  // the last 60 bytes
    EXPECT_EQ(rig.unit->EepromCounters().writePackets, 2u);

    std::vector<std::vector<uint8_t>> bad;
    bad.push_back(packet(0x100, std::vector<uint8_t>(61, 1)));  // more than 60
    auto p = packet(0x100, {1, 2});
    p[0] = 0x89;
    bad.push_back(p);  // wrong marker
    p = packet(0x100, {1, 2});
    p.back() = 0;
    bad.push_back(p);  // no closing 0xFF
    p = packet(0x100, {1, 2});
    p.push_back(0xFF);
    bad.push_back(p);  // longer than n + 5
    bad.push_back(packet(0x1FFF, {1, 2}));  // past the end
    for (auto& b : bad) rig.Out(kEepromOut, b);
    // Each bad packet breaks one rule and must be counted once. The checks below show that none of
    // them was stored: 0x100 still reads 0xFF, and 0x1FFF keeps its 0x11.
    EXPECT_EQ(rig.unit->EepromCounters().badPackets, bad.size());

    auto e = rig.unit->Eeprom();
    EXPECT_EQ(std::string(e.begin() + 0x1F30, e.begin() + 0x1F33), "SER");
    EXPECT_EQ(e[0x1FFF], 0x11);
    EXPECT_EQ(e[0x100], 0xFF);

    rig.Exchange(Frame(512, 0x10060, 0, 1));  // protect
    EXPECT_TRUE(rig.unit->WriteProtected());
    // The packet is well formed, so it counts as ignored and not as bad. The same packet is stored
    // after the protection is lifted.
    rig.Out(kEepromOut, packet(0x10, {9}));
    EXPECT_EQ(rig.unit->EepromCounters().ignoredWrites, 1u);
    rig.Exchange(Frame(512, 0x10070, 0, 1));  // unprotect
    rig.Out(kEepromOut, packet(0x10, {9}));
    EXPECT_EQ(rig.unit->Eeprom()[0x10], 9);
    EXPECT_EQ(rig.unit->EepromCounters().protectChanges, 2u);
}

// ---- blocks ----

struct BlockRig : Rig {
    using Rig::Rig;
    // A block as sent: 32768 data bytes, then the P extra bytes.
    std::vector<uint8_t> Block(const std::vector<uint8_t>& data, bool sumBehind) {
        // The result is 32768 + P bytes long, whatever the length of the data. Shorter data are
        // filled up with zeros, and these count in the sum without changing it.
        std::vector<uint8_t> b(kBlockBytes + P(), 0);
        std::copy(data.begin(), data.end(), b.begin());
        if (sumBehind) {
            uint32_t sum = 0;
            // The sum runs over the 32-bit words of the data part, modulo 2^32, and goes into the
            // first four of the extra bytes.
            for (size_t i = 0; i < kBlockBytes; i += 4) sum += U32(b, i);
            std::memcpy(b.data() + kBlockBytes, &sum, 4);
        }
        return b;
    }
};

// Repeatable data that change with the seed: the shift binds before the exclusive or, so seed 1
// starts 1, 17, 33.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + seed) >> 3 ^ seed);
    return v;
}

TEST(UsbSimBlocks, LoadBlockSumsAreCheckedAndABadSumFailsTheNextReply) {
    BlockRig rig;
    rig.Boot();
    auto good = Pattern(kBlockBytes, 1);
    auto bad = rig.Block(Pattern(kBlockBytes, 2), true);
    // One flipped bit in the sum; the data themselves stay right, so the digest below still counts
    // them.
    bad[kBlockBytes] ^= 1;
    EXPECT_EQ(U16(rig.Exchange(Frame(512, 0x6001, 0x34040000, 2)), 6), kStateAccepted);
    // The first block arrives in three transfers.
    auto first = rig.Block(good, true);
    // The pieces are 100, 32668 and 512 bytes. The unit has to count bytes over transfers to find
    // where a block ends.
    EXPECT_TRUE(rig.Out(kFrameOut, std::vector<uint8_t>(first.begin(), first.begin() + 100)).ok());
    EXPECT_TRUE(rig.Out(kFrameOut, std::vector<uint8_t>(first.begin() + 100, first.begin() + 32768)).ok());
    EXPECT_TRUE(rig.Out(kFrameOut, std::vector<uint8_t>(first.begin() + 32768, first.end())).ok());
    EXPECT_TRUE(rig.Out(kFrameOut, bad).ok());
    auto d = rig.unit->Downloads();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].blocks, 2u);
    EXPECT_EQ(d[0].badSums, 1u);
    // Blocks count from 0, so this is the second one.
    EXPECT_EQ(d[0].firstBadBlock, 1);
    std::vector<uint8_t> back(kBlockBytes);
    ASSERT_TRUE(rig.unit->ReadStored(0x34040000, back));
    EXPECT_EQ(back, good);
    // Any frame will do here: the first reply after the bad block carries the failure, whatever
    // the command asks.
    EXPECT_EQ(U16(rig.Exchange(Frame(512, 0x31000000, 0, 0)), 6), kStateFailed);
    // Only once: the fault is reported, not kept.
    EXPECT_EQ(U16(rig.Exchange(Frame(512, 0x31000000, 0, 0)), 6), kStateAccepted);
    // Digest over the data bytes of every block.
    std::vector<uint8_t> all = good;
    auto second = Pattern(kBlockBytes, 2);
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(d[0].digest, Digest(all));
}

TEST(UsbSimBlocks, PackageLastBlockMayCarryItsSumRightBehindShortData) {
    struct Case {
        const char* name;
        size_t size;     // package bytes
        int corrupt;     // block index whose sum is off, -1 none
        bool sumAtEnd;   // last block with the sum behind 32768 bytes instead
    };
    const Case cases[] = {
        {"one short block of 1000 bytes", 1000, -1, false},
        {"exactly two full blocks", 65536, -1, false},
        {"full block then a short one", 32768 + 4096, -1, false},
        {"short block, sum over the whole block", 1000, -1, true},
        {"short block, wrong sum", 1000, 0, false},
        {"first block of two with a wrong sum", 40000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockRig rig;
        rig.Boot();
        auto data = Pattern(c.size, 9);
        // Rounded up to whole blocks: 1000 bytes need 1, 40000 need 2 and 65536 exactly 2.
        const uint32_t blocks = uint32_t((c.size + kBlockBytes - 1) / kBlockBytes);
        rig.Exchange(Frame(512, 0xA001, 0x34000000, blocks));
        for (uint32_t b = 0; b < blocks; ++b) {
            // The data bytes in this block. For 40000 bytes the first block holds 32768 and the
            // second 7232.
            size_t n = std::min(kBlockBytes, c.size - b * kBlockBytes);
            std::vector<uint8_t> chunk(data.begin() + long(b * kBlockBytes), data.begin() + long(b * kBlockBytes + n));
            std::vector<uint8_t> block;
            if (n == kBlockBytes || c.sumAtEnd) {
                block = rig.Block(chunk, true);
            } else {
                block = rig.Block(chunk, false);
                uint32_t sum = 0;
                // The sum covers only the n data bytes and is put right behind them: for 1000
                // bytes it lands at byte 1000 of the block, and the rest stays zero.
                for (size_t i = 0; i + 4 <= n; i += 4) sum += U32(block, i);
                std::memcpy(block.data() + n / 4 * 4, &sum, 4);
            }
            // Flips a bit in the sum, wherever this form of block has it. The data stay right,
            // which is why the read-back below must match in the bad cases too.
            if (int(b) == c.corrupt) block[n == kBlockBytes || c.sumAtEnd ? kBlockBytes : n / 4 * 4] ^= 0x40;
            ASSERT_TRUE(rig.Out(kFrameOut, block).ok());
        }
        auto d = rig.unit->Downloads().at(0);
        EXPECT_EQ(d.blocks, blocks);
        EXPECT_EQ(d.badSums, c.corrupt < 0 ? 0u : 1u);
        std::vector<uint8_t> back(c.size / 4 * 4);
        ASSERT_TRUE(rig.unit->ReadStored(0x34000000, back));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin()));
        // The package run ends through a poll: failed after a bad sum.
        auto poll = Frame(512, kPollCode, 0, 0xFFFFFFFF);
        uint16_t state = kStateBusy;
        // The limit of five polls turns a run that never ends into a failed check instead of an
        // endless loop.
        for (int i = 0; i < 5 && state == kStateBusy; ++i) state = U16(rig.Exchange(poll), 6);
        EXPECT_EQ(state, c.corrupt < 0 ? kStateDone : kStateFailed);
    }
}

TEST(UsbSimBlocks, PackageShortFormIsRefusedForABlockThatIsNotTheLast) {
    BlockRig rig;
    rig.Boot();
    // Two blocks are announced, so the first is not the last and its sum is looked for behind the
    // 32768 bytes. There the block holds zeros, and the sum at byte 1000 is of no help.
    rig.Exchange(Frame(512, 0xA001, 0x34000000, 2));
    auto block = rig.Block(Pattern(1000, 3), false);
    uint32_t sum = 0;
    for (size_t i = 0; i < 1000; i += 4) sum += U32(block, i);
    std::memcpy(block.data() + 1000, &sum, 4);
    rig.Out(kFrameOut, block);
    EXPECT_EQ(rig.unit->Downloads()[0].badSums, 1u);
}

TEST(UsbSimBlocks, StoreKeepsBlocksWholeUpToItsLimitThenDigestsOnly) {
    UnitConfig cfg;
    cfg.storeLimit = 2 * kBlockBytes;
    BlockRig rig(cfg);
    rig.Boot();
    rig.Exchange(Frame(512, 0x9001, 0x34000000, 4, {{1, 0}, {2, 0}}));
    std::vector<uint8_t> all;
    for (int b = 0; b < 4; ++b) {
        // The limit has room for blocks 0 and 1. Block 2 exceeds it and lives on in the digest
        // only. Block 3 is one repeated byte value, which can be given back although the limit is
        // reached.
        auto data = b == 3 ? std::vector<uint8_t>(kBlockBytes, 0xFF) : Pattern(kBlockBytes, uint32_t(b));
        all.insert(all.end(), data.begin(), data.end());
        rig.Out(kFrameOut, rig.Block(data, false));
    }
    std::vector<uint8_t> back(kBlockBytes);
    EXPECT_TRUE(rig.unit->ReadStored(0x34000000 + kBlockBytes, back));
    EXPECT_FALSE(rig.unit->ReadStored(0x34000000 + 2 * kBlockBytes, back));  // digest only
    EXPECT_TRUE(rig.unit->ReadStored(0x34000000 + 3 * kBlockBytes, back));   // one byte value
    EXPECT_EQ(back[100], 0xFF);
    EXPECT_EQ(rig.unit->Downloads()[0].digest, Digest(all));
    // An address nothing was sent to reads as a failure, not as zeros.
    EXPECT_FALSE(rig.unit->ReadStored(0x30000000, back));
}

// A Tarvel-P unit keeps its header block (0xF001) and its CRC table
// (0xF003) beside the device data: the data that follow at the same address
// are stored whole, the table is kept as received.
TEST(UsbSimBlocks, TarvelPHeaderAndTableBlocksStayBesideTheData) {
    UnitConfig cfg;
    cfg.model = Model::P;
    cfg.eepromReadyMs = 0;
    BlockRig rig(cfg);
    rig.Boot();
    const auto head = Pattern(kBlockBytes, 7);
    const auto data = Pattern(kBlockBytes, 8);
    const auto table = Pattern(kBlockBytes, 9);
    // Table, header and data all go to the same address. The data come last and must read back
    // untouched by the other two.
    rig.Exchange(Frame(512, 0xF003, 0x34000000, 1));
    rig.Out(kFrameOut, rig.Block(table, false));
    rig.Exchange(Frame(512, 0xF001, 0x34000000, 1));
    rig.Out(kFrameOut, rig.Block(head, false));
    rig.Exchange(Frame(512, 0x9001, 0x34000000, 1, {{1, 0}, {2, 0}}));
    rig.Out(kFrameOut, rig.Block(data, false));
    std::vector<uint8_t> back(kBlockBytes);
    ASSERT_TRUE(rig.unit->ReadStored(0x34000000, back));
    EXPECT_EQ(back, data);
    ASSERT_EQ(rig.unit->SectorBlocks().size(), 1u);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), rig.unit->SectorBlocks()[0].begin()));
    ASSERT_EQ(rig.unit->TablesAndPackages().size(), 1u);
    EXPECT_EQ(rig.unit->TablesAndPackages()[0].code, 0xF003u);
    EXPECT_EQ(rig.unit->TablesAndPackages()[0].bytes, table);
}

TEST(UsbSimBlocks, UploadsComeFromTheSourceInExactBlocks) {
    Rig rig;
    rig.Boot();
    auto image = Pattern(2 * kBlockBytes, 5);
    // The image is two blocks long, and the unit sends exactly that: unlike blocks on the way in,
    // uploaded ones have no extra bytes behind them.
    rig.unit->SetUploadImage(0x34000000, image);
    EXPECT_EQ(U16(rig.Exchange(Frame(512, 0x8001, 0x34000000, 2)), 6), kStateAccepted);
    std::vector<uint8_t> got;
    for (;;) {
        Status s;
        auto piece = rig.In(kReplyIn, 512, &s);
        // An empty read is the end of the upload, and it must be a time-out rather than a stall or
        // an overflow.
        if (piece.empty()) {
            EXPECT_EQ(s, Status::Timeout);
            break;
        }
        got.insert(got.end(), piece.begin(), piece.end());
        // Records cleared mid-upload keep the upload that still runs.
        if (got.size() == kBlockBytes) rig.unit->ResetRecords();
    }
    EXPECT_EQ(got, image);
    ASSERT_EQ(rig.unit->Uploads().size(), 1u);
    // The count includes the first block, sent before the records were cleared.
    EXPECT_EQ(rig.unit->Uploads().at(0).bytesSent, 2 * kBlockBytes);

    // Without a source the unit sends back what it was given.
    Rig round;
    round.Boot();
    round.Exchange(Frame(512, 0x9001, 0x34000000, 1, {{1, 0}, {2, 0}}));
    // One block of data with its 512 extra bytes. Only the first 32768 come back and are compared.
    std::vector<uint8_t> block = Pattern(kBlockBytes + 512, 8);
    round.Out(kFrameOut, block);
    round.Exchange(Frame(512, 0x10050, 0x34000000, 1));
    auto back = round.In(kReplyIn, kBlockBytes);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), block.begin()));
}

TEST(UsbSimDigest, SameValueHoweverTheStreamIsSplit) {
    auto data = Pattern(1000, 4);
    Digester d;
    // Feeds the data in pieces of 1, 2, up to 13 bytes and then from 1 again. The position moves
    // by the old step before the next one is worked out, so no byte is skipped or fed twice.
    for (size_t at = 0, step = 1; at < data.size(); at += step, step = step % 13 + 1)
        d.Update(std::span(data).subspan(at, std::min(step, data.size() - at)));
    EXPECT_EQ(d.Value(), Digest(data));
    auto other = data;
    // Changing only the last byte, or leaving it out as below, must change the digest; this
    // catches a tail that is not counted.
    other[999] ^= 1;
    EXPECT_NE(Digest(other), Digest(data));
    EXPECT_NE(Digest(std::span(data).first(999)), Digest(data));
}

// ---- fault switches ----

TEST(UsbSimFaults, EachSwitchShowsOnTheWire) {
    auto poll = Frame(512, kPollCode, 0, 0xFFFFFFFF);
    auto ask = Frame(512, 0x10010, 0, 1);
    auto read = [](Rig& r, size_t n, Status* s) { return r.In(kReplyIn, n, s); };
    Status s;
    {
        Rig r;
        r.Boot();
        r.unit->SetFault(Fault::NoReply);
        // The frame itself is taken; only the answer stays away.
        EXPECT_TRUE(r.Out(kFrameOut, ask).ok());
        EXPECT_TRUE(read(r, 2048, &s).empty());
        EXPECT_EQ(s, Status::Timeout);
    }
    {
        Rig r;
        r.Boot();
        r.unit->SetFault(Fault::ShortReply);
        r.Out(kFrameOut, ask);
        EXPECT_EQ(read(r, 2048, &s).size(), 20u);
        EXPECT_TRUE(read(r, 2048, &s).empty());
    }
    {
        Rig r;
        r.Boot();
        r.unit->SetFault(Fault::DribbledReply);
        r.Out(kFrameOut, ask);
        size_t total = 0, reads = 0;
        // The reply comes in 32 small pieces, so a reader must go on until it has all 2048 bytes.
        for (auto piece = read(r, 2048, &s); !piece.empty(); piece = read(r, 2048, &s)) total += piece.size(), ++reads;
        EXPECT_EQ(total, 2048u);
        EXPECT_EQ(reads, 32u);
    }
    {
        Rig r;
        r.Boot();
        r.unit->SetFault(Fault::ZeroLengthReply);
        r.Out(kFrameOut, ask);
        EXPECT_TRUE(read(r, 2048, &s).empty());
        // A zero-length packet ends the read with success and no data. Only the second read times
        // out.
        EXPECT_EQ(s, Status::Ok);
        EXPECT_TRUE(read(r, 2048, &s).empty());
        EXPECT_EQ(s, Status::Timeout);
    }
    for (Fault f : {Fault::BusyForever, Fault::StuckProgress}) {
        Rig r;
        r.Boot();
        r.unit->SetFault(f);
        r.Exchange(Frame(512, 0x10002, 0, 1));
        uint16_t progress = 0;
        for (int i = 0; i < 20; ++i) {
            auto p = r.Exchange(poll);
            EXPECT_EQ(U16(p, 6), kStateBusy);
            progress = U16(p, 0);
        }
        // Both faults stay busy for ever. They differ in the progress shown: one stops just short
        // of the end at 99, the other never leaves 0.
        EXPECT_EQ(progress, f == Fault::BusyForever ? 99 : 0);
        r.Exchange(Frame(512, kBreakCode, 0, 0));
        EXPECT_EQ(U16(r.Exchange(poll), 6), kStateFailed);
    }
    {
        Rig r;
        r.Boot();
        r.unit->SetFault(Fault::BreakIgnored);
        r.Exchange(Frame(512, 0x10002, 0, 1));
        r.Exchange(Frame(512, kBreakCode, 0, 0));
        EXPECT_EQ(r.unit->RunningCode(), 0x10002u);
    }
    {
        Rig r;
        r.Boot();
        r.unit->SetFault(Fault::StallUntilReset);
        r.Out(kFrameOut, ask);
        read(r, 2048, &s);
        EXPECT_EQ(s, Status::Stall);
        EXPECT_EQ(r.Out(kFrameOut, ask).status, Status::Ok);  // the other endpoint still works
        read(r, 2048, &s);
        EXPECT_EQ(s, Status::Stall);
        // Only clearing the halt ends the stall; a new frame or another read does not. The reply
        // is still there afterwards.
        EXPECT_EQ(r.dev->ClearHalt(kReplyIn), Status::Ok);
        EXPECT_EQ(r.unit->ClearHalts(kReplyIn), 1u);
        EXPECT_EQ(read(r, 2048, &s).size(), 2048u);
    }
    {
        BlockRig r;
        r.Boot();
        r.unit->SetFault(Fault::BadBlockSum);
        r.Exchange(Frame(512, 0x6001, 0x34000000, 1));
        // The block carries a right sum, so the bad one counted below comes from the switch alone.
        r.Out(kFrameOut, r.Block(Pattern(kBlockBytes, 1), true));
        EXPECT_EQ(r.unit->Downloads()[0].badSums, 1u);
    }
    {
        Rig r;
        // Boot is left out, because its first request is the one that is refused.
        r.unit->SetFault(Fault::ChipLoadRefused);
        EXPECT_EQ(r.Vendor(kCpuControl, {1}).status, Status::Stall);
    }
    {
        Rig r;
        r.unit->SetFault(Fault::EepromReadFailure);
        std::vector<uint8_t> none;
        EXPECT_TRUE(r.dev->Control(0x20, 0xB5, 0x4003, 0, none, 2000).ok());
        EXPECT_TRUE(r.In(kEepromIn, 1024, &s).empty());
        EXPECT_EQ(s, Status::Timeout);
    }
    {
        Rig r;
        r.unit->SetFault(Fault::WrongHeader);
        std::vector<uint8_t> none;
        r.dev->Control(0x20, 0xB5, 0x4003, 0, none, 2000);
        // Reads the two preamble packets away, so that the next read starts with the header.
        r.In(kEepromIn, 1024);
        EXPECT_EQ(r.In(kEepromIn, 8)[0], 0xC0);
        EXPECT_EQ(r.unit->Eeprom()[0], 0xC2);  // the stored bytes stay
    }
    {
        Rig r;
        r.unit->SetFault(Fault::WriteProtected);
        r.Out(kEepromOut, {0x88, 0, 0x10, 1, 7, 0xFF});
        EXPECT_EQ(r.unit->EepromCounters().ignoredWrites, 1u);
        EXPECT_EQ(r.unit->Eeprom()[0x10], 0xFF);
    }
    {
        Rig r;
        r.unit->SetFault(Fault::SmallMaxPacket);
        EXPECT_EQ(r.dev->MaxPacketSize(kEepromIn), 16);
        r.Boot();
        // A frame built for P = 16 has only 64 bytes. It is still received and recorded, but as
        // not valid.
        r.Out(kFrameOut, Frame(16, 0x10010, 0, 1));
        EXPECT_FALSE(r.unit->Frames().at(0).valid);
    }
}

// A reply sent twice: the copy follows after its own time, and the next
// frame's reply comes behind it. A split reply: its first part at once, the
// rest after the late time.
TEST(UsbSimFaults, DoubledAndSplitRepliesComeInOrder) {
    uint64_t now = 1000;
    UnitConfig cfg;
    cfg.clockMs = [&] { return now; };
    const auto ask = Frame(512, 0x10010, 0, 1);
    const auto sums = Frame(512, 0x10011, 0, 1);
    auto read = [](Rig& r, size_t n) {
        std::vector<uint8_t> b(n);
        b.resize(r.dev->Bulk(kReplyIn, b, 5).transferred);
        return b;
    };
    {
        Rig r(cfg);
        r.Boot();
        const std::vector<uint8_t> first = r.Exchange(ask);
        FaultOptions o;
        o.doubledAfterMs = 50;
        r.unit->SetFaultOptions(o);
        r.unit->SetFault(Fault::DoubledReply);
        // Makes this reply differ from `first`, so the comparison further down shows that the
        // second copy repeats this very reply.
        r.unit->SetSelectedDevice(5, 6);
        ASSERT_TRUE(r.Out(kFrameOut, ask).ok());
        r.unit->SetFault(Fault::DoubledReply, false);
        const std::vector<uint8_t> reply = read(r, 2048);
        ASSERT_EQ(reply.size(), 2048u);
        EXPECT_EQ(U32(reply, 14), 5u);
        EXPECT_TRUE(read(r, 2048).empty());  // the copy is not due yet
        // This reply is ready at once but has to queue behind the copy that is not due yet;
        // otherwise replies would change their order.
        ASSERT_TRUE(r.Out(kFrameOut, sums).ok());
        EXPECT_TRUE(read(r, 2048).empty());  // nor the next reply behind it
        now += 50;
        EXPECT_EQ(read(r, 2048), reply);
        EXPECT_EQ(read(r, 2048).size(), 2048u);
        EXPECT_TRUE(read(r, 2048).empty());
        EXPECT_NE(first, reply);
    }
    // The first part ends once on a packet border and once, with 20 bytes, inside a packet.
    for (size_t firstPart : {size_t(512), size_t(20)}) {
        SCOPED_TRACE(firstPart);
        Rig r(cfg);
        r.Boot();
        FaultOptions o;
        o.splitBytes = firstPart;
        o.lateReplyMs = 400;
        r.unit->SetFaultOptions(o);
        r.unit->SetFault(Fault::SplitReply);
        ASSERT_TRUE(r.Out(kFrameOut, ask).ok());
        r.unit->SetFault(Fault::SplitReply, false);
        std::vector<uint8_t> reply = read(r, 2048);
        EXPECT_EQ(reply.size(), firstPart);
        EXPECT_TRUE(read(r, 2048).empty());
        now += 400;
        const std::vector<uint8_t> rest = read(r, 2048);
        EXPECT_EQ(rest.size(), 2048 - firstPart);
        reply.insert(reply.end(), rest.begin(), rest.end());
        EXPECT_EQ(reply, r.Exchange(ask));  // the same reply, whole
    }
}

// A refused data download leaves the unit taking frames, not blocks; with
// the switch off the next one is taken.
TEST(UsbSimFaults, DownloadRefusedAnswersFailedAndTakesNoBlocks) {
    BlockRig r;
    r.Boot();
    const auto download = [](uint32_t blocks) { return Frame(512, 0x9001, 0x34000000, blocks, {{1, 0}, {2, 0}}); };
    r.unit->SetFault(Fault::DownloadRefused);
    EXPECT_EQ(U16(r.Exchange(download(2)), 6), kStateFailed);
    EXPECT_TRUE(r.unit->Frames().back().valid);
    EXPECT_TRUE(r.unit->Downloads().empty());
    // Were the unit waiting for blocks, it would take this frame as block data and not answer it.
    EXPECT_EQ(U16(r.Exchange(Frame(512, 0x10010, 0, 1)), 6), kStateDone);
    r.unit->SetFault(Fault::DownloadRefused, false);
    EXPECT_EQ(U16(r.Exchange(download(1)), 6), kStateAccepted);
    EXPECT_TRUE(r.Out(kFrameOut, r.Block(Pattern(kBlockBytes, 1), true)).ok());
    EXPECT_EQ(r.unit->Downloads().back().blocks, 1u);
}

TEST(UsbSimFaults, NamesParseBackAndModelsByName) {
    // Runs over the whole enumeration up to its end marker, so a new fault is tested as soon as it
    // is listed.
    for (unsigned i = 0; i < unsigned(Fault::Count_); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ParseFault(FaultName(Fault(i))), Fault(i));
    }
    // Capitals and underscores are accepted; an unknown name gives no value instead of a default.
    EXPECT_EQ(ParseFault("Stuck_Progress"), Fault::StuckProgress);
    EXPECT_FALSE(ParseFault("no-such-fault"));
    EXPECT_EQ(ParseModel("Tarvel-P"), Model::P);
    EXPECT_EQ(ParseModel("z"), Model::Z);
    EXPECT_FALSE(ParseModel("k"));
}

// ---- bus ----

TEST(UsbSimBus, EnumerateOpenAndHotPlug) {
    Bus bus;
    std::vector<std::pair<std::string, bool>> events;
    std::mutex mu;
    // The events are collected under a lock, because the sink is called by the bus and not by the
    // test.
    bus.SetEventSink([&](const UnitInfo& info, bool arrival) {
        std::lock_guard lock(mu);
        events.emplace_back(info.location.PortPath(), arrival);
    });
    auto place = [](uint8_t busNo, std::vector<uint8_t> ports) {
        UnitConfig c;
        c.bus = busNo;
        c.ports = std::move(ports);
        return c;
    };
    // Added in the reverse of the expected order: the list must be sorted by bus number and then
    // by ports. The Z unit has another product id and must not show up in it.
    auto c = bus.Add(place(2, {1}));
    auto b = bus.Add(place(1, {3, 1}));
    auto a = bus.Add(place(1, {2}));
    UnitConfig other = place(1, {4});
    other.model = Model::Z;
    bus.Add(other);
    auto backend = bus.Backend();
    auto list = backend->Enumerate(kDefaultVendorId, 0x0015);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].location.PortPath(), "1-2");
    EXPECT_EQ(list[1].location.PortPath(), "1-3.1");
    EXPECT_EQ(list[2].location.PortPath(), "2-1");
    EXPECT_EQ(list[0].friendlyName, "Tarvel-W");

    Status s;
    auto dev = backend->Open(a->Info().location, &s);
    ASSERT_TRUE(dev);
    // The first handle is still open, so a second one to the same unit is refused.
    EXPECT_FALSE(backend->Open(a->Info().location, &s));
    EXPECT_EQ(s, Status::Busy);  // claimed
    b->SetFault(Fault::InterfaceBusy);
    EXPECT_FALSE(backend->Open(b->Info().location, &s));
    EXPECT_EQ(s, Status::Busy);
    c->SetFault(Fault::NoAccess);
    EXPECT_FALSE(backend->Open(c->Info().location, &s));
    EXPECT_EQ(s, Status::NoAccess);
    UnitLocation nowhere;
    nowhere.bus = 9;
    nowhere.ports = {9};
    EXPECT_FALSE(backend->Open(nowhere, &s));
    EXPECT_EQ(s, Status::NotFound);

    // Noted before the unplug: a unit plugged in again gets a new address, and this is how a stale
    // location can be told from a current one.
    const uint8_t oldAddress = a->Info().location.address;
    bus.Remove(a);
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(dev->Bulk(kReplyIn, buf, 3000).status, Status::NoDevice);
    EXPECT_EQ(dev->Control(0x40, 0xA0, kCpuControl, 0, std::span(buf).first(1), 1000).status, Status::NoDevice);
    EXPECT_EQ(backend->Enumerate(kDefaultVendorId, 0x0015).size(), 2u);
    bus.Plug(a);
    EXPECT_NE(a->Info().location.address, oldAddress);
    EXPECT_EQ(dev->Bulk(kReplyIn, buf, 3000).status, Status::NoDevice);  // the old handle stays dead
    dev.reset();
    auto again = backend->Open(a->Info().location, &s);
    ASSERT_TRUE(again);
    EXPECT_FALSE(a->Running());  // back without firmware

    std::lock_guard lock(mu);
    // Four arrivals from the Adds, then the removal and the return of 1-2 as entries 4 and 5.
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[4], std::make_pair(std::string("1-2"), false));
    EXPECT_EQ(events[5], std::make_pair(std::string("1-2"), true));
}

TEST(UsbSimBus, RemovalMidBlockCutsTheTransfer) {
    BlockRig rig;
    rig.Boot();
    rig.unit->SetFault(Fault::RemovalMidBlock);
    rig.Exchange(Frame(512, 0x6001, 0x34000000, 2));
    auto block = rig.Block(Pattern(kBlockBytes, 1), true);
    // The block goes out in one transfer of 33280 bytes and ends after 16384, half of its data
    // part. The count must be right even though the transfer failed.
    TransferResult r = rig.dev->Bulk(kFrameOut, block, 10000);
    EXPECT_EQ(r.status, Status::NoDevice);
    EXPECT_EQ(r.transferred, kBlockBytes / 2);
    EXPECT_FALSE(rig.unit->Present());
    EXPECT_TRUE(rig.bus.Backend()->Enumerate(kDefaultVendorId, 0x0015).empty());
    // Plugged in again, the unit takes whole blocks.
    rig.bus.Plug(rig.unit);
    rig.dev.reset();
    Status s;
    rig.dev = rig.bus.Backend()->Open(rig.unit->Info().location, &s);
    ASSERT_TRUE(rig.dev);
    rig.Boot();
    rig.Exchange(Frame(512, 0x6001, 0x34000000, 1));
    EXPECT_TRUE(rig.Out(kFrameOut, block).ok());
    // The half block from before the unplug must not be continued: one whole block makes one
    // block.
    EXPECT_EQ(rig.unit->Downloads().back().blocks, 1u);
}

TEST(UsbSimBus, SeveralThreadsOnSeveralUnits) {
    Bus bus;
    std::vector<std::shared_ptr<Unit>> units;
    for (uint8_t i = 0; i < 4; ++i) {
        UnitConfig c;
        c.ports = {uint8_t(i + 1)};
        units.push_back(bus.Add(c));
    }
    // The worker threads only count failures; the test thread checks the number after joining
    // them.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (auto& unit : units) {
        // `unit` is captured by value because the loop's reference moves on while the thread runs.
        // The other captures may be references, since all threads are joined before these
        // variables go.
        threads.emplace_back([&, unit] {
            Status s;
            auto dev = bus.Backend()->Open(unit->Info().location, &s);
            std::vector<uint8_t> one{1}, zero{0}, code{0x02};
            dev->Control(0x40, 0xA0, kCpuControl, 0, one, 1000);
            dev->Control(0x40, 0xA0, 0, 0, code, 1000);
            dev->Control(0x40, 0xA0, kCpuControl, 0, zero, 1000);
            auto frame = Frame(512, 0x10010, 0, 1);
            std::vector<uint8_t> reply(2048);
            for (int i = 0; i < 200; ++i) {
                if (!dev->Bulk(kFrameOut, frame, 3000).ok()) ++failures;
                if (dev->Bulk(kReplyIn, reply, 3000).transferred != 2048) ++failures;
                if (i % 50 == 0) unit->Frames();  // readers alongside
            }
        });
    }
    // Hot-plug of another unit meanwhile.
    UnitConfig extra;
    extra.ports = {9};
    // The bus list changes 20 times while the workers run, which must disturb neither their
    // handles nor their transfers.
    for (int i = 0; i < 20; ++i) {
        auto u = bus.Add(extra);
        bus.Remove(u);
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Exactly 200 each: no frame was lost, and none ended up with another unit.
    for (auto& unit : units) EXPECT_EQ(unit->Frames().size(), 200u);
}

}  // namespace

namespace {

TEST(UsbSimBus, WatchedArrivalAndRemovalReachTheDeviceNotifications) {
    constexpr GUID kClass = MakeGuid("{5C0B7A52-1D34-4E7B-9E0F-2A6C3B8D9E11}");
    tvtest::DeviceChangeWindow window;
    platform::HDEVNOTIFY h = platform::RegisterDeviceNotification(window.hwnd(), kClass);
    ASSERT_TRUE(h);
    // A product of its own, so events of other tests' units do not match.
    platform::MapInterfaceClass(kClass, {{kDefaultVendorId, 0x0E77}});

    Bus bus;
    UnitConfig c;
    c.productId = 0x0E77;
    c.bus = 3;
    auto quiet = bus.Add(c);  // not watched: no notification
    // Only changes after this call are reported, so the unit added above must leave no trace in
    // the window.
    bus.Backend()->Watch(true);
    EXPECT_TRUE(bus.Watching());
    c.ports = {2};
    auto unit = bus.Add(c);
    // The path uses the bus number and the address, not the port. It is put together while the
    // unit is still plugged in.
    const std::string path = "usb:3-" + std::to_string(unit->Info().location.address);
    bus.Remove(unit);
    // Waits for the two expected notifications; the exact count below would also show an extra one
    // that had arrived by then.
    window.PumpUntil(2);
    bus.Backend()->Watch(false);
    const auto seen = window.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(DBT_DEVICEARRIVAL, path));
    EXPECT_EQ(seen[1], std::make_pair(DBT_DEVICEREMOVECOMPLETE, path));
    // Registration and class mapping belong to the process and not to this bus, so both are undone
    // for the tests that follow.
    platform::UnregisterDeviceNotification(h);
    platform::MapInterfaceClass(kClass, {});
}

}  // namespace
