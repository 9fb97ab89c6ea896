// The simulated unit's device library and device selection, read over a raw
// loopback socket the way the control reads them: reply frame, then the raw
// records.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/net/raw_frame_client.h"
#include "tests/support/sim_unit.h"

namespace {

const char kSim[] = TARVEL_BIN_DIR "/tvk_sim";
using Clock = std::chrono::steady_clock;

// Adds the token and the length: IDCHECK becomes 00019TV-KAPA&COM:IDCHECK. Keys can follow the
// name, as in DEVICE_SELECT&DEVICE:5.
std::string Request(const std::string& command) { return linktest::Framed("TV-KAPA&COM:" + command); }

// Exchanges by command name: the request frame out, the reply frame's text back.
class Client : public linktest::RawFrameClient {
public:
    using RawFrameClient::RawFrameClient;
    // Hides the base class's Exchange, which takes a finished frame and a reply size. On a failed
    // exchange the text is one of the bracketed notes from ExchangeFrame, such as <no header>, so
    // a comparison with a reply fails and shows the reason.
    std::string Exchange(const std::string& command) { return ExchangeFrame(Request(command)); }
};

// The unit sent nothing more: the next bytes answer the next request.
void ExpectNothingMore(Client& client) {
    // Leftover bytes would be read as the header of this reply, so the text would not start as
    // expected. The test compares only that start, because the selected device differs between
    // units. The connection remains usable afterwards.
    const std::string next = client.Exchange("SELECTED_DEVICE_REQUEST");
    EXPECT_EQ(next.rfind("TV-KAPA&RES:OK&COM:SELECTED_DEVICE_REQUEST&DEVICE:", 0), 0u) << next;
}

// The number after the last colon of a list reply, or -1.
long Count(const std::string& reply) {
    // For a reply ending in DEVICES:34 this gives 34. Text without digits after the last colon
    // gives 0, not -1.
    const size_t colon = reply.rfind(':');
    return colon == std::string::npos ? -1 : std::strtol(reply.c_str() + colon + 1, nullptr, 10);
}

// Reads n bytes, at most 8, as a little-endian number: the bytes 2F 0F give 0x0F2F. at() throws if
// the field runs past the end, so a short record cannot pass as zeros.
uint64_t Field(const std::string& bytes, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(bytes.at(at + i))} << (8 * i);
    return v;
}

// Keeps the low n bytes, which is what a field of that width can carry: 0x3A3E00000 in 4 bytes
// becomes 0xA3E00000, and 259 in 1 byte becomes 3. n == 8 is handled apart because shifting a
// 64-bit value by 64 is undefined.
uint64_t Cut(int64_t v, size_t n) { return n == 8 ? static_cast<uint64_t>(v) : static_cast<uint64_t>(v) & ((uint64_t{1} << (8 * n)) - 1); }

// A text field: the name followed by NULs up to the field's end.
std::string Padded(const std::string& name, size_t field) { return name + std::string(field - name.size(), '\0'); }

// Where each checked field lies in one library version's device record. The positions count bytes
// from the start of the record.
struct Layout {
    std::string libver;  // --libver value
    std::string libverReply;
    // Length of one record in bytes, and so the step from one device to the next.
    size_t record;
    // algorithmBytes and sizeBytes are widths, not positions; they differ between versions. In
    // version 1 the size takes 4 bytes at 64, in version 2 it takes 8 bytes at the same place,
    // which moves width from 68 to 72.
    size_t manufacturer, name, adapter, algorithm, algorithmBytes, pinInfo, size, sizeBytes, width, tag;
};

// The "unk" row is a unit that does not know LIBVER_REQUEST. It still serves its list, in the same
// 128-byte records as version 1.
const std::vector<Layout> kLayouts = {
    {"3", "TV-KAPA&RES:OK&COM:LIBVER_REQUEST&VERSION:VER3.0", 344, 6, 7, 42, 264, 2, 266, 272, 8, 280, 312},
    {"2", "TV-KAPA&RES:OK&COM:LIBVER_REQUEST&VERSION:VER2.0", 136, 8, 9, 44, 58, 1, 60, 64, 8, 72, 4},
    {"1", "TV-KAPA&RES:OK&COM:LIBVER_REQUEST&VERSION:VER1.0", 128, 8, 9, 44, 58, 1, 60, 64, 4, 68, 4},
    {"unk", "TV-KAPA&RES:FAIL&COM:UNK_COMMAND", 128, 8, 9, 44, 58, 1, 60, 64, 4, 68, 4},
};

// Holds the full values; the test cuts them to the field widths of the version being read. Several
// sizes need more than 32 bits, and many algorithm numbers more than 8.
struct DeviceRow {
    uint64_t manufacturer;
    std::string name;
    uint64_t adapter, algorithm, pinInfo;
    int64_t size;
    uint64_t width;
};

// The built-in library, in library order.
const std::vector<DeviceRow> kDevices = {
    {0, "MX25L6433F", 1, 1, 0, 0x800000, 8},
    {0, "MX29LV160DB", 2, 2, 1, 0x100000, 16},
    {2, "ATF16V8B", 3, 30, 2, 2194, 1},
    {1, "KLMAG1JETD-B041", 4, 259, 3, 0x3A3E00000, 8},
    {4, "THGJFGT1E45BAIP", 5, 401, 3, 0x1DC0000000, 8},
    {3, "TAR2 EMMC 8GB", 6, 290, 4, 0x1D1F00000, 8},
    {3, "TAR2 UFS 64GB", 5, 400, 3, 0xEE0000000, 8},
    {5, "NW25Q128JVSIQ-EXTENDED-TEMP-RNG", 0, 1, 5, 0x1000000, 8},  // fills the field, no NUL
    {0, "MX DISK 1M", 1, 200, 0, 0x100000, 8},
    {1, "KLM ZERO 1M", 4, 282, 3, 0x100000, 8},
    {1, "KLM EXT4C 8M", 4, 289, 3, 0x800000, 8},
    {1, "KLM GPTEXTFAT 16M", 4, 251, 3, 0x1000000, 8},
    {1, "KLM BOOTGPT 16M", 4, 253, 3, 0x1000000, 8},
    {1, "KLM NVIDIA 16M", 4, 254, 3, 0x1000000, 8},
    {1, "KLM SMD 4M", 4, 259, 3, 0x400000, 8},
    {1, "KLM SMD OWN 4M", 4, 260, 3, 0x400000, 8},
    {1, "KLM SMD2 4M", 4, 276, 3, 0x400000, 8},
    {3, "TAR2 EMMC 4M", 6, 290, 4, 0x400000, 8},
    {3, "TAR2 UFS 4M", 5, 400, 3, 0x400000, 8},
    {4, "THG UFS 4M", 5, 401, 3, 0x400000, 8},
    {1, "NAND 1M", 4, 119, 3, 0x100000, 8},
    {1, "KLM SMD CM 4M", 4, 262, 3, 0x400000, 8},
    {1, "KLM TAR 16M", 4, 263, 3, 0x1000000, 8},
    {1, "KLM TAR C 16M", 4, 266, 3, 0x1000000, 8},
    {1, "KLM CSC 4M", 4, 268, 3, 0x400000, 8},
    {1, "KLM MSM 4M", 4, 271, 3, 0x400000, 8},
    {1, "KLM CSC2 4M", 4, 272, 3, 0x400000, 8},
    {1, "KLM PIT 256M", 4, 273, 3, 0x10000000, 8},
    {1, "KLM WP7 4M", 4, 274, 3, 0x400000, 8},
    {1, "KLM WP8 4M", 4, 277, 3, 0x400000, 8},
    {1, "KLM PIT32 256M", 4, 279, 3, 0x10000000, 8},
    {1, "KLM FACTORY 4M", 4, 280, 3, 0x400000, 8},
    {3, "TAR2 EMMC 256M", 6, 290, 4, 0x10000000, 8},
    {1, "KLUDG4UHDB-B2D1", 5, 400, 3, 0x10000000, 8},
};

// One record to check in a name table. Rows of the same command stand next to each other, so that
// the list is fetched once and then looked up by index.
struct TableRow {
    std::string command;
    size_t record;
    long count;
    size_t index;
    std::string bytes;  // the whole record at index
};

// Builds a 24-byte record that is zero but for the package at byte 12 and the pin count at bytes
// 14 and 15, low byte first: 153 pins give 99 00 in hex.
std::string PinInfo(uint8_t package, uint16_t pins) {
    std::string r(24, '\0');
    r[12] = static_cast<char>(package);
    r[14] = static_cast<char>(pins & 0xFF);
    r[15] = static_cast<char>(pins >> 8);
    return r;
}

// Besides ordinary names the rows cover the edges: an adapter record made of NULs only, and names
// that fill their field to the last byte, such as WLCSP-XL in 8 bytes, which leaves no room for a
// closing NUL.
const std::vector<TableRow> kTables = {
    {"MANUFACTURER_LIST_REQUEST", 27, 6, 3, Padded("COMMON TAR2", 27)},
    {"MANUFACTURER_LIST_REQUEST", 27, 6, 5, "NORTHWIND SEMICONDUCTOR LTD"},
    {"ADAPTER_LIST_REQUEST", 40, 7, 0, std::string(40, '\0')},
    {"ADAPTER_LIST_REQUEST", 40, 7, 6, "TVA-BGA169 EMMC 11.5X13MM SOCKET REV.B-2"},
    {"PACKAGE_LIST_REQUEST", 8, 6, 0, Padded("SOP", 8)},
    {"PACKAGE_LIST_REQUEST", 8, 6, 5, "WLCSP-XL"},
    {"PININFO_LIST_REQUEST", 24, 6, 3, PinInfo(3, 153)},
    {"PININFO_LIST_REQUEST", 24, 6, 4, PinInfo(5, 169)},
};

TEST(SimLibraryTest, ServesEveryListInEachLibraryVersion) {
    for (const auto& layout : kLayouts) {
        SCOPED_TRACE("libver " + layout.libver);
        // A fresh unit for each version, since the version is given on its command line here.
        tvtest::SimUnit sim(kSim, {"--libver", layout.libver});
        ASSERT_TRUE(sim.started());
        Client client(sim.port());
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.Exchange("LIBVER_REQUEST"), layout.libverReply);

        const std::string reply = client.Exchange("DEVICE_LIST_REQUEST");
        EXPECT_EQ(reply, "TV-KAPA&RES:OK&COM:DEVICE_LIST_REQUEST&DEVICES:34");
        // Asks for exactly 34 records of this version's length, 34 * 344 = 11696 bytes in version
        // 3. A wrong total ends the test, because the slices below would no longer line up with
        // devices.
        const std::string records = client.Read(kDevices.size() * layout.record);
        ASSERT_EQ(records.size(), kDevices.size() * layout.record);
        for (size_t i = 0; i < kDevices.size(); ++i) {
            SCOPED_TRACE("device " + std::to_string(i));
            const DeviceRow& d = kDevices[i];
            const std::string r = records.substr(i * layout.record, layout.record);
            // Compares the whole 31-byte field, padding included, so leftover bytes behind a short
            // name are caught.
            EXPECT_EQ(r.substr(layout.name, 31), Padded(d.name, 31));
            EXPECT_EQ(Field(r, layout.manufacturer, 1), d.manufacturer);
            EXPECT_EQ(Field(r, layout.adapter, 2), d.adapter);
            // Older records have one byte for the algorithm, so device 3 with 259 must read 3
            // there and 259 in version 3.
            EXPECT_EQ(Field(r, layout.algorithm, layout.algorithmBytes), Cut(d.algorithm, layout.algorithmBytes));
            EXPECT_EQ(Field(r, layout.pinInfo, 2), d.pinInfo);
            EXPECT_EQ(Field(r, layout.size, layout.sizeBytes), Cut(d.size, layout.sizeBytes));
            EXPECT_EQ(Field(r, layout.width, 1), d.width);
            // The tag rises by one with each device, so it shows that a record belongs to its
            // place in the list even where other fields are alike.
            EXPECT_EQ(Field(r, layout.tag, 4), 0x54560000u + i);
        }

        // The name tables, on the same connection in the order the control asks.
        std::string lastCommand, list;
        for (const auto& t : kTables) {
            SCOPED_TRACE(t.command + " " + std::to_string(t.index));
            // Sends the request only when the command changes. The records of one table must be
            // read completely before the next request, or they would be taken for its reply.
            if (t.command != lastCommand) {
                const std::string text = client.Exchange(t.command);
                EXPECT_EQ(Count(text), t.count) << text;
                list = client.Read(t.count * t.record);
                EXPECT_EQ(list.size(), t.count * t.record);
                lastCommand = t.command;
            }
            EXPECT_EQ(list.substr(t.index * t.record, t.record), t.bytes);
        }
        // Catches a table that is longer than its announced count.
        ExpectNothingMore(client);
    }
}

// Fields only the current record carries, by offset, for a few devices.
TEST(SimLibraryTest, CurrentRecordsCarryDefaultsAndManagedDeviceFields) {
    // One expected number: bytes is the width of the field at offset inside the given device's
    // record.
    struct Case {
        size_t device, offset, bytes;
        uint64_t value;
    };
    const uint64_t computed = ~uint64_t{0};  // -1: computed by the control when loaded
    const std::vector<Case> cases = {
        {0, 0, 1, 3},          {0, 88, 8, computed},  {0, 104, 8, computed}, {0, 54, 2, 0x0F2F},
        {2, 56, 1, 5},         {2, 57, 1, 6},         {3, 54, 2, 0x3F2F},    {3, 316, 4, 7},
        {5, 316, 4, 7},        {4, 290, 2, 4},        {4, 298, 2, 0x7700},   {6, 298, 2, 0x3B80},
        {7, 80, 8, 0x100},     {7, 96, 8, 0x100},     {7, 38, 2, 0},
    };
    // Started without --libver, the unit serves version 3, which the fixed record length of 344
    // depends on.
    tvtest::SimUnit sim(kSim);
    ASSERT_TRUE(sim.started());
    Client client(sim.port());
    ASSERT_EQ(client.Exchange("DEVICE_LIST_REQUEST"), "TV-KAPA&RES:OK&COM:DEVICE_LIST_REQUEST&DEVICES:34");
    // Reads only the first 8 of the 34 records, enough for devices 0 to 7. A case for a later
    // device needs a larger count here, or Field throws.
    const std::string records = client.Read(8 * 344);
    ASSERT_EQ(records.size(), 8u * 344);
    for (const auto& c : cases)
        EXPECT_EQ(Field(records, c.device * 344 + c.offset, c.bytes), c.value)
            << "device " << c.device << " offset " << c.offset;
    // A text field this time: 20 bytes from 324 on, which run to the very end of the 344-byte
    // record.
    EXPECT_EQ(records.substr(4 * 344 + 324, 20), Padded("UFS 3.1", 20));
}

TEST(SimLibraryTest, ListTransferFaults) {
    // Quiet means that the unit sends no more list bytes but still answers the next request on
    // that connection. Complete asks for no such check, as when only 8 of the 34 dribbled records
    // are read.
    enum class Then { Complete, Quiet };
    struct Case {
        std::string control;
        std::string command;
        std::string reply;
        size_t bytes;  // list bytes expected, a prefix of the whole list
        Then then;
        int minMs;  // request to last byte takes at least this long, in more than one receive
    };
    // A stalled list stops halfway: 24 of 6 * 8 = 48 package bytes, or 17 of 34 device records.
    // With overcount the reply announces 8 adapters and 7 follow, and busy names a count but sends
    // no records. The last row sets a fault on another command, which must leave this list whole.
    const std::vector<Case> cases = {
        {"set DEVICE_LIST_REQUEST=dribble", "DEVICE_LIST_REQUEST", "TV-KAPA&RES:OK&COM:DEVICE_LIST_REQUEST&DEVICES:34",
         8 * 344, Then::Complete, 70},
        {"set all=dribble", "MANUFACTURER_LIST_REQUEST",
         "TV-KAPA&RES:OK&COM:MANUFACTURER_LIST_REQUEST&MANUFACTURERS:6", 6 * 27, Then::Complete, 4},
        {"set all=stall", "PACKAGE_LIST_REQUEST", "TV-KAPA&RES:OK&COM:PACKAGE_LIST_REQUEST&PACKAGES:6", 24,
         Then::Quiet, 0},
        {"set libver=2 DEVICE_LIST_REQUEST=stall", "DEVICE_LIST_REQUEST",
         "TV-KAPA&RES:OK&COM:DEVICE_LIST_REQUEST&DEVICES:34", 17 * 136, Then::Quiet, 0},
        {"set ADAPTER_LIST_REQUEST=overcount", "ADAPTER_LIST_REQUEST",
         "TV-KAPA&RES:OK&COM:ADAPTER_LIST_REQUEST&ADAPTERS:8", 7 * 40, Then::Quiet, 0},
        {"set MANUFACTURER_LIST_REQUEST=busy", "MANUFACTURER_LIST_REQUEST",
         "TV-KAPA&RES:BUSY&COM:MANUFACTURER_LIST_REQUEST&MANUFACTURERS:6", 0, Then::Quiet, 0},
        {"set IDCHECK=stall", "MANUFACTURER_LIST_REQUEST",
         "TV-KAPA&RES:OK&COM:MANUFACTURER_LIST_REQUEST&MANUFACTURERS:6", 6 * 27, Then::Complete, 0},
    };
    tvtest::SimUnit sim(kSim);
    ASSERT_TRUE(sim.started());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.control);
        // The unit is shared by all rows, so each starts by dropping the faults of the one before.
        // The version is set back separately because clear does not touch it, as the comparison at
        // the end of the loop relies on.
        ASSERT_TRUE(sim.Send("clear"));
        ASSERT_TRUE(sim.Send("set libver=3"));
        ASSERT_TRUE(sim.Send(c.control));
        Client client(sim.port());
        // Taken before the request, so the measured time covers the reply as well as the list.
        const auto start = Clock::now();
        EXPECT_EQ(client.Exchange(c.command), c.reply);
        int calls = 0;
        const std::string got = client.Read(c.bytes, &calls);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        EXPECT_EQ(got.size(), c.bytes);
        EXPECT_GE(ms, c.minMs);
        // Only the slow row must arrive in several receives; for the 4 ms row just the time is
        // checked.
        if (c.minMs >= 70) {
            EXPECT_GT(calls, 1);
        }
        if (c.then == Then::Quiet) ExpectNothingMore(client);

        // What arrived is the start of the list as the unit sends it without faults.
        ASSERT_TRUE(sim.Send("clear"));
        // Opened while the first connection still stands, so the unit has to serve both side by
        // side.
        Client plain(sim.port());
        // The comparison with npos counts as 1 for the overcount row and 0 otherwise, so the
        // announced 8 is checked against a true count of 7.
        EXPECT_EQ(Count(plain.Exchange(c.command)), Count(c.reply) - (c.control.find("overcount") != std::string::npos));
        // Still works in the version 2 row, since clear left the version alone and both reads hold
        // 136-byte records.
        EXPECT_EQ(got, plain.Read(c.bytes));
    }
}

TEST(SimLibraryTest, ReportsAndStoresTheSelectedDevice) {
    struct Step {
        std::string control;  // a control line first, when not empty
        std::string command;
        std::string reply;
    };
    // The steps share one connection and one unit, so their order matters. DEVICE_SELECT with x1
    // is answered OK but leaves device 5 selected. The line with IDCHECK=explode is refused as a
    // whole, so its device=12 is not taken and -7 remains.
    const std::vector<Step> steps = {
        {"", "SELECTED_DEVICE_REQUEST", "TV-KAPA&RES:OK&COM:SELECTED_DEVICE_REQUEST&DEVICE:-2"},
        {"", "DEVICE_SELECT&DEVICE:5", "TV-KAPA&RES:OK&COM:DEVICE_SELECT"},
        {"", "SELECTED_DEVICE_REQUEST", "TV-KAPA&RES:OK&COM:SELECTED_DEVICE_REQUEST&DEVICE:5"},
        {"", "DEVICE_SELECT&DEVICE:x1", "TV-KAPA&RES:OK&COM:DEVICE_SELECT"},
        {"", "SELECTED_DEVICE_REQUEST", "TV-KAPA&RES:OK&COM:SELECTED_DEVICE_REQUEST&DEVICE:5"},
        {"set device=-7", "SELECTED_DEVICE_REQUEST", "TV-KAPA&RES:OK&COM:SELECTED_DEVICE_REQUEST&DEVICE:-7"},
        {"set device=12 IDCHECK=explode", "SELECTED_DEVICE_REQUEST",
         "TV-KAPA&RES:OK&COM:SELECTED_DEVICE_REQUEST&DEVICE:-7"},
        {"set SELECTED_DEVICE_REQUEST=unk", "SELECTED_DEVICE_REQUEST", "TV-KAPA&RES:FAIL&COM:UNK_COMMAND"},
    };
    tvtest::SimUnit first(kSim, {"--device", "-2"});
    tvtest::SimUnit second(kSim, {"--device", "3"});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(second.started());
    Client client(first.port());
    for (const auto& s : steps) {
        SCOPED_TRACE(s.control + " " + s.command);
        if (!s.control.empty()) {
            // Send reports whether the unit accepted the line; the explode line is the one that
            // must be refused.
            EXPECT_EQ(first.Send(s.control), s.control.find("explode") == std::string::npos);
        }
        EXPECT_EQ(client.Exchange(s.command), s.reply);
    }
    // Each unit keeps its own selection.
    Client other(second.port());
    EXPECT_EQ(other.Exchange("SELECTED_DEVICE_REQUEST"), "TV-KAPA&RES:OK&COM:SELECTED_DEVICE_REQUEST&DEVICE:3");
}

TEST(SimLibraryTest, DeviceSelectAnswersAfterItsDelay) {
    tvtest::SimUnit sim(kSim, {"--select-delay-ms", "150"});
    ASSERT_TRUE(sim.started());
    Client client(sim.port());
    // Sent by hand and not through Exchange, so that the raw reply, digits included, can be timed
    // and compared.
    ASSERT_TRUE(client.Send(Request("DEVICE_SELECT&DEVICE:4")));
    const auto start = Clock::now();
    const std::string reply = "00032TV-KAPA&RES:OK&COM:DEVICE_SELECT";
    EXPECT_EQ(client.Read(reply.size()), reply);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 150);
    // The delayed answer must not cost the selection: device 4 is stored.
    EXPECT_EQ(client.Exchange("SELECTED_DEVICE_REQUEST"), "TV-KAPA&RES:OK&COM:SELECTED_DEVICE_REQUEST&DEVICE:4");

    // Set at run time; the other requests never wait.
    ASSERT_TRUE(sim.Send("set select-delay-ms=0"));
    ASSERT_TRUE(client.Send(Request("DEVICE_SELECT&DEVICE:1")));
    // Checks only that the reply still arrives whole with the delay at 0, not how soon it comes.
    EXPECT_EQ(client.Read(reply.size()), reply);
}

// The same settings are refused in two places. On the command line the unit does not start and
// Stop() gives 2; at run time the line is refused and the unit keeps working with its old values.
TEST(SimLibraryTest, RefusesBadLibrarySettings) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--libver", "4"}, {"--libver", "VER3.0"}, {"--device", "1.5"}, {"--device", ""},
             {"--device", "99999999999"}, {"--select-delay-ms", "-1"}, {"--select-delay-ms", "600001"},
             {"--libver"}}) {
        tvtest::SimUnit sim(kSim, args);
        EXPECT_FALSE(sim.started()) << args[0];
        EXPECT_EQ(sim.Stop(), 2) << args[0];
    }
    tvtest::SimUnit sim(kSim);
    ASSERT_TRUE(sim.started());
    // "set libver=2 device=oops" pairs a good value with a bad one, to show that a line is taken
    // whole or not at all.
    for (const char* line : {"set libver=3.0", "set libver=", "set device=", "set device=0x10", "set select-delay-ms=x",
                             "set libver=2 device=oops", "set DEVICE_LIST_REQUEST=trickle"})
        EXPECT_FALSE(sim.Send(line)) << line;
    // The refused line's good half was not taken.
    Client client(sim.port());
    // Version 3 is the value from the start, so an accepted libver=2 would show here as VER2.0.
    EXPECT_EQ(client.Exchange("LIBVER_REQUEST"), "TV-KAPA&RES:OK&COM:LIBVER_REQUEST&VERSION:VER3.0");
}

}  // namespace
