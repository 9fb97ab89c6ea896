/*
 * Checks loading and saving of fuse maps as JEDEC text and as POF packets, run against a real
 * mapped buffer. A typical case fills the buffer with a known byte, writes a small file, calls a
 * load or save from tvbuf and compares the bytes read back, the returned counts and the messages
 * recorded for the owner window. Fuse n is bit n % 8 of byte n / 8 in both formats, which is how
 * the expected bytes are derived. The fill value matters: it shows which bytes a load set, cleared
 * or left alone.
 */
#include "control/buffer/formats/fuse_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/base/messages.h"
#include "tests/support/buffer_write_fault.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A one-bit-wide device: the buffer counts fuses.
DeviceView FuseDevice(int64_t fuses, const char* name = "GAL16V8") {
    // The zeroed struct and the copy limit of one less than the field keep Name terminated, also
    // for a name too long for it.
    DeviceView r{};
    std::strncpy(r.Name, name, sizeof r.Name - 1);
    r.Width = 1;
    r.Size = fuses;
    r.ChecksumStart = 0;
    // The checksum range includes its end: 20 fuses give 0 to 19.
    r.ChecksumEnd = fuses - 1;
    return r;
}

// Low byte first, whatever the byte order of the host: 0x1234 becomes the bytes 34 12. Le32 builds
// on this with the low half first, so 0xFFFFFFF0 becomes F0 FF FF FF.
std::string Le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string Le32(uint32_t v) { return Le16(static_cast<uint16_t>(v & 0xFFFF)) + Le16(static_cast<uint16_t>(v >> 16)); }
// A packet is a 2-byte tag, a 4-byte length and the body. The length counts the body alone, so the
// end packet Packet(8, Le16(0)) has length 2 and takes 8 bytes in the file.
std::string Packet(uint16_t tag, const std::string& body) { return Le16(tag) + Le32(static_cast<uint32_t>(body.size())) + body; }
// The length 12 is given because the header holds zero bytes: built from the literal alone, the
// string would end after "POF".
std::string PofHeader() { return std::string("POF\0\0\0\1\0\3\0\0\0", 12); }
// The fields ahead of the data take 12 bytes: first fuse (4), a zero (2), count (4), flags (2).
// With flags 1 the data is packed eight fuses to a byte, with flags 0 it is one character for each
// fuse. Data passed as a plain literal ends at its first zero byte.
std::string Fuses(uint32_t first, uint32_t count, uint16_t flags, const std::string& data) {
    return Packet(17, Le32(first) + Le16(0) + Le32(count) + Le16(flags) + data);
}

// The shell's "command -v" exits with 0 when it finds the program, and the redirections keep the
// test output quiet.
bool HaveJedutil() { return std::system("command -v jedutil >/dev/null 2>&1") == 0; }

// GoogleTest builds a new fixture for each test, so a test may leave run at 0 or an owner window
// set on buf without affecting the next one.
class FuseFilesTest : public tvtest::IsolatedTest {
protected:
    // Gives buf a new mapping and fills it with one byte value. It writes size bytes although a
    // JEDEC map of size fuses needs only an eighth of that, rounded up: Fresh(20, x) writes 20
    // bytes and the map takes 3. The bytes behind the map then show whether a load wrote too far.
    // It returns void because ASSERT_TRUE leaves the function with a plain return.
    void Fresh(uint64_t size, uint8_t fill) {
        buf.SetFlushMMF(FALSE);
        buf.OpenBufferFile(-1);
        ASSERT_TRUE(buf.CreateMapping(size));
        Bytes bytes(size, fill);
        ASSERT_TRUE(buf.WriteData(0, bytes.data(), bytes.size()));
    }
    // Reads the first n bytes of the buffer. EXPECT_TRUE is used since ASSERT_TRUE cannot stand in
    // a function that returns a value; after a failed read the test is marked failed and goes on
    // with the bytes of out.
    Bytes Head(size_t n) {
        Bytes out(n);
        EXPECT_TRUE(buf.ReadData(0, out.data(), n));
        return out;
    }
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }

    CMemoryMapFile buf;
    // Passed by address to the loads, saves and checksum calls. At 1 they run; a test sets it to 0
    // to see a save stop.
    tvbuf::RunFlag run{1};
};

TEST_F(FuseFilesTest, JedecFieldsLoadIntoTheFuseMap) {
    // One load with what it must leave behind. Worked example: "L0 1010000011110000" sets fuses 0,
    // 2 and 8 to 11, so the bytes are 0x05 and 0x0F, six fuses are set, and the bytes add up to
    // 0x14, the value in the C field.
    struct Case {
        const char* name;
        uint64_t fuses;  // buffer size
        uint8_t before;  // buffer contents before the load
        std::string text;
        BOOL result;
        Bytes map;
        // The value of the file's C field, not a sum worked out from the map: a file without a
        // usable C field reports 0 even when fuses are set.
        uint32_t checksum;
        // Fuses at 1 in the whole map, defaults included: F1 with fuses 0 and 2 cleared in a map
        // of 8 leaves 6. Fuses dropped past the map do not count, so "L6 1111" in 8 fuses gives 2.
        uint32_t setFuses;
    } cases[] = {
        {"F1 and a field clearing fuses 0 and 2", 8, 0x00, "\x02*F1*L0 0101*\x03", TRUE, {0xFA}, 0, 6},
        {"L16 sets bit 0 of byte 2", 24, 0x00, "\x02*F0*L16 1*\x03", TRUE, {0x00, 0x00, 0x01}, 0, 1},
        {"a partial last byte is cleared too", 20, 0xFF, "\x02*F0*L0 1*\x03", TRUE, {0x01, 0x00, 0x00}, 0, 1},
        {"C field ended by CR LF", 16, 0x00, "\x02*L0 1010000011110000*\r\nC0014*\r\n\x03", TRUE, {0x05, 0x0F}, 0x14, 6},
        {"C field ended by LF alone", 16, 0x00, "\x02*L0 1010000011110000*\nC0014*\n\x03", TRUE, {0x05, 0x0F}, 0x14, 6},
        {"C field of three digits is none", 16, 0x00, "\x02*L0 1*\nC014*\n\x03", TRUE, {0x01, 0x00}, 0, 1},
        {"blanks and stars before a field", 8, 0x00, "\x02*\r\n * L3 1 1\r\n1*\x03", TRUE, {0x38}, 0, 3},
        {"fuses past the map are dropped", 8, 0x00, "\x02*L6 1111*\x03", TRUE, {0xC0}, 0, 2},
        {"a letter in the fuse number drops the field", 8, 0x00, "\x02*L1x 1*L2 1*\x03", TRUE, {0x04}, 0, 1},
        {"no valid field", 8, 0x5A, "\x02*L1x 1*QF8*\x03", FALSE, {0x00}, 0, 0},
        {"no field at all", 8, 0x5A, "\x02*QF8*F0*\x03", FALSE, {0x00}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(c.fuses, c.before);
        const std::string path = File("in.jed", c.text);
        // Neither 0xDEAD is an expected result, so a load that forgot to store a 0 would be
        // noticed.
        uint32_t checksum = 0xDEAD, setFuses = 0xDEAD;
        EXPECT_EQ(tvbuf::LoadJedecFile(buf, path, &checksum, &setFuses, &run), c.result);
        // Checked for refused files as well: a load must not leave a view of the buffer mapped,
        // however it ends.
        EXPECT_EQ(buf.ViewBase(), nullptr);
        // After a refused load the map and the counts are not compared; the values in those rows
        // are only fillers.
        if (!c.result) continue;
        EXPECT_EQ(Head(c.map.size()), c.map);
        EXPECT_EQ(checksum, c.checksum);
        EXPECT_EQ(setFuses, c.setFuses);
    }
    // A file that cannot be opened is refused, and both result pointers may be null.
    EXPECT_EQ(tvbuf::LoadJedecFile(buf, env.Path("missing.jed"), nullptr, nullptr, &run), FALSE);
}

// Every malformed field names its fault in a log line that quotes the file.
// A file cut short (no end character, or a field without its closing "*") is
// refused before the buffer is touched; the other faults leave the field out
// and the load stands, unless no fuse field is left.
TEST_F(FuseFilesTest, MalformedJedecFieldsAreNamed) {
    using Lines = std::vector<std::string>;
    // The lines must match completely and in order, so an empty list means the load says nothing.
    // Two details of the map show how faults are skipped. In "L0 10x1" the "x" takes up no fuse
    // number, so the last 1 lands on fuse 2 and gives 0x05, not 0x09. In "F1*FF" the first default
    // has already decided, so the map is ones apart from fuse 0: 0xFE, 0xFF.
    struct Case {
        const char* name;
        std::string text;
        BOOL result;
        Lines lines;
        Bytes map;  // after a load that stands
    } cases[] = {
        {"cut inside its last fuse field", "\x02*QF16*F0*\r\nL0 0101\r\nL8 01", FALSE,
         {"The JEDEC file is cut short: its last field \"L0 0101 L8 01\" has no closing \"*\" and the file no end "
          "character (ETX)."},
         {}},
        {"cut behind a whole field", "\x02*QF16*F0*\r\nL0 0101*\r\n", FALSE,
         {"The JEDEC file is cut short: it has no end character (ETX) after its last field \"L0 0101*\"."}, {}},
        {"no field and no end", "\x02 JEDEC", FALSE,
         {"The JEDEC file is cut short: its last field \"JEDEC\" has no closing \"*\" and the file no end character "
          "(ETX)."},
         {}},
        {"a field running into the end character", "\x02*F0*L0 1*L8 11\x03", FALSE,
         {"The JEDEC file is cut short: its field \"L8 11\" runs into the end character (ETX) without its closing "
          "\"*\"."},
         {}},
        {"a negative fuse number alone", "\x02*L-5 1*\x03", FALSE,
         {"The JEDEC fuse field \"L-5 1\" holds a negative number: it was not taken.",
          "The JEDEC file holds no fuse field (L) that could be taken: it was not loaded."},
         {}},
        {"a fuse number with a letter", "\x02*L1x 1*L2 1*\x03", TRUE,
         {"The JEDEC fuse field \"L1x 1\" holds no decimal number: it was not taken."}, {0x04, 0x00}},
        {"a fuse field without a number", "\x02*L 1*L2 1*\x03", TRUE,
         {"The JEDEC fuse field \"L 1\" has no fuse number: it was not taken."}, {0x04, 0x00}},
        {"a fuse number past 64 bits", "\x02*L0 1*L99999999999999999999 1*\x03", TRUE,
         {"The JEDEC fuse field \"L99999999999999999999 1\" holds a number past 64 bits: it was not taken."},
         {0x01, 0x00}},
        {"a fuse state that is neither 0 nor 1", "\x02*L0 10x1*\x03", TRUE,
         {"The JEDEC fuse field \"L0 10x1\" holds \"x\", which is not a fuse state: it was skipped."}, {0x05, 0x00}},
        {"a fuse count past 64 bits", "\x02*QF99999999999999999999999*L0 1*\x03", TRUE,
         {"The JEDEC fuse count field \"QF99999999999999999999999\" holds a number past 64 bits: it was ignored."},
         {0x01, 0x00}},
        {"a negative fuse count", "\x02*QF-16*L0 1*\x03", TRUE,
         {"The JEDEC fuse count field \"QF-16\" holds a negative number: it was ignored."}, {0x01, 0x00}},
        {"a pin count with a letter", "\x02*QP2O*L0 1*\x03", TRUE,
         {"The JEDEC pin count field \"QP2O\" holds no decimal number: it was ignored."}, {0x01, 0x00}},
        {"a vector count without a number", "\x02*QV*L0 1*\x03", TRUE,
         {"The JEDEC test vector count field \"QV\" has no number: it was ignored."}, {0x01, 0x00}},
        {"a default field that decides", "\x02*F2*L0 1*\x03", TRUE,
         {"The JEDEC default fuse field \"F2\" is neither F0 nor F1: the default fuse state was read from it as 0."},
         {0x01, 0x00}},
        {"a default field behind the deciding one", "\x02*F1*FF*L0 0*\x03", TRUE,
         {"The JEDEC default fuse field \"FF\" is neither F0 nor F1: it was ignored."}, {0xFE, 0xFF}},
        {"a security field", "\x02*G*L0 1*\x03", TRUE,
         {"The JEDEC security fuse field \"G\" is neither G0 nor G1: it was ignored."}, {0x01, 0x00}},
        {"a checksum of three digits", "\x02*L0 1*\r\nC014*\r\n\x03", TRUE,
         {"The JEDEC checksum field \"C014\" is not four hexadecimal digits: it was ignored."}, {0x01, 0x00}},
        {"a checksum without a line end", "\x02*L0 1*C0001*\x03", TRUE,
         {"The JEDEC checksum field \"C0001\" is not followed by a line end: it was ignored."}, {0x01, 0x00}},
        {"no start character", "JEDEC file*L0 1*\x03", TRUE,
         {"The JEDEC file has no start character (STX): it begins \"JEDEC file*L0 1*?\"."}, {0x01, 0x00}},
        {"a note field and a long cut field",
         "\x02*N any text at all, 1 2 3*L0 1*L8 01010101010101010101010101010101010101010101010101", FALSE,
         {"The JEDEC file is cut short: its last field \"L8 010101010101010101010101010101010101010101010...\" "
          "has no closing \"*\" and the file no end character (ETX)."},
         {}},
        {"well formed", "\x02\r\nJEDEC*\r\nN note*\r\nQP24*QF16*QV0*\r\nG0*F0*\r\nL0 1*\r\nC0001*\r\n\x03" "0000", TRUE,
         {}, {0x01, 0x00}},
    };
    // The host stands in for the owner window and records what buf sends to it.
    tvtest::RecordingHost host;
    buf.SetOwnerWindow(host.hwnd());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 0x5A differs from an all-zero and an all-one default, so an untouched buffer can be told
        // from a filled one. The host is cleared after this step so that only messages of the load
        // are compared.
        Fresh(16, 0x5A);
        host.clear();
        EXPECT_EQ(tvbuf::LoadJedecFile(buf, File("in.jed", c.text), nullptr, nullptr, &run), c.result);
        EXPECT_EQ(host.Texts(MK_LOG), c.lines);
        if (c.result) {
            EXPECT_EQ(Head(2), c.map);
        } else if (c.lines.size() == 1) {
            // One line with FALSE is the mark of a file cut short. A file refused for having no
            // usable fuse field logs two lines, the field's and the closing one, and its buffer
            // contents are not checked.
            EXPECT_EQ(Head(2), Bytes(2, 0x5A)) << "a file cut short leaves the buffer as it was";
        }
    }

    // A file malformed throughout: its first sixteen faults, then a count.
    std::string many = "\x02";
    // Each "*" closes the field before it and opens the next, which makes twenty bad pin counts,
    // "QP0x" to "QP19x". Sixteen are named and the remaining four are counted in a seventeenth
    // line.
    for (int i = 0; i < 20; ++i) many += "*QP" + std::to_string(i) + "x";
    Fresh(16, 0x5A);
    host.clear();
    EXPECT_EQ(tvbuf::LoadJedecFile(buf, File("in.jed", many + "*L0 1*\x03"), nullptr, nullptr, &run), TRUE);
    const std::vector<std::string> lines = host.Texts(MK_LOG);
    // Must stop the test on a mismatch, as the lines below index up to 16.
    ASSERT_EQ(lines.size(), 17u);
    EXPECT_EQ(lines[0], "The JEDEC pin count field \"QP0x\" holds no decimal number: it was ignored.");
    EXPECT_EQ(lines[15], "The JEDEC pin count field \"QP15x\" holds no decimal number: it was ignored.");
    EXPECT_EQ(lines[16], "The JEDEC file holds 4 more malformed fields, not named here.");
}

// "F1" sets the whole map to ones, the bits of a last partial byte past the
// last fuse too: the checksum counts only the fuses of that byte, the CRC the
// whole byte.
TEST_F(FuseFilesTest, DefaultOneSetsTheWholeLastByte) {
    // 20 fuses take two full bytes and four bits of a third.
    const DeviceView device = FuseDevice(20);
    for (const uint8_t before : {0x00, 0xFF}) {
        Fresh(20, before);
        ASSERT_EQ(tvbuf::LoadJedecFile(buf, File("in.jed", "\x02*F1*L0 0101*\x03"), nullptr, nullptr, &run), TRUE);
        // Fuses 0 and 2 are cleared by the field, so the first byte is 0xFA. The fourth byte lies
        // behind the map and must still hold the fill, whichever of the two values it was.
        EXPECT_EQ(Head(4), (Bytes{0xFA, 0xFF, 0xFF, before}));
        // 0xFA + 0xFF + 0x0F = 0x0208: of the last byte only the low four bits, fuses 16 to 19,
        // are added.
        EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 19, device, &run) & 0xFFFF, 0x0208u);
        // CRC-32 from register 0, complemented, over FA FF FF.
        EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 19, device, &run), 0xF98A1B06u);
    }
}

// An ATF16V8B (2194 fuses: a map of 275 bytes, the last holding 2 fuses)
// with one field at fuse 0, over a buffer cleared to either value: the
// default fills all 275 bytes; the checksum takes 2 bits of the last byte,
// the CRC-32 all of it. The bytes behind the map are not touched.
TEST_F(FuseFilesTest, DefaultStateFillsTheWholeMapOfAnAtf16v8b) {
    const DeviceView device = FuseDevice(2194, "ATF16V8B");
    // The checksums follow from the bytes. With F1 it is 0xFA + 273 * 0xFF + 0x03 = 0x110EC, of
    // which the low 16 bits are 0x10EC. With F0 only the first byte counts: 0x0A.
    struct Case {
        const char* text;
        uint8_t first, rest;
        uint32_t checksum, crc;
    } cases[] = {
        {"\x02*QF2194*F1*L0000 0101*\x03", 0xFA, 0xFF, 0x10EC, 0xE8AE58BF},
        {"\x02*QF2194*F0*L0000 0101*\x03", 0x0A, 0x00, 0x000A, 0x938A5113},
    };
    for (const auto& c : cases) {
        for (const uint8_t before : {0x00, 0xFF, 0x5A}) {
            // The ten characters behind the start character, such as "*QF2194*F1", tell the two
            // files apart in a failure report.
            SCOPED_TRACE(std::string(c.text + 1, 10) + ", buffer of " + std::to_string(before));
            Fresh(2194, before);
            ASSERT_EQ(tvbuf::LoadJedecFile(buf, File("in.jed", c.text), nullptr, nullptr, &run), TRUE);
            // 275 bytes of map and one more behind it, which must keep the fill value.
            Bytes want(276, c.rest);
            want[0] = c.first;
            want[275] = before;
            EXPECT_EQ(Head(276), want);
            EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, 2193, device, &run) & 0xFFFF, c.checksum);
            EXPECT_EQ(tvbuf::CalcCRC(buf, 0, 2193, device, &run), c.crc);
        }
    }
}

// A load stands with what the map takes; what it left out is counted, and
// said in words: the fuse states given beyond the map, else a fuse count
// (QF) larger than the map.
TEST_F(FuseFilesTest, WhatAJedecLoadLeavesOutIsTold) {
    // The loader's upper limit for a map. A larger buffer does not raise it, so mapFuses is the
    // smaller of the buffer size and this limit.
    const uint64_t limit = tvbuf::kMaxJedecFuses;
    struct Case {
        const char* name;
        uint64_t fuses;  // buffer size
        std::string text;
        Bytes map;
        // States of 0 count as dropped too, and firstDropped is the lowest fuse number, not the
        // first in the file: "L20 11" followed by "L9 0" drops three fuses, the first at 9.
        uint64_t dropped, firstDropped;
        // Empty when there is nothing to tell. A larger fuse count alone leaves dropped at 0 but
        // still gives a text: with QF4294967295 and 16 fuses in the buffer, fuses 16 to 4294967294
        // are named.
        std::string told;
    } cases[] = {
        {"all taken", 16, "\x02*QF16*L0 1010000011110000*\x03", {0x05, 0x0F}, 0, 0, ""},
        {"a fuse count below the buffer's", 16, "\x02*QF8*L0 1010*\x03", {0x05, 0x00}, 0, 0, ""},
        {"no fuse count", 16, "\x02*L0 1*\x03", {0x01, 0x00}, 0, 0, ""},
        {"a fuse count of 2^32 - 1", 16, "\x02*QF4294967295*L0 1010000011110000*\x03", {0x05, 0x0F}, 0, 0,
         "The JEDEC file is for 4294967295 fuses (QF), the buffer takes 16: fuses 16 to 4294967294 were not taken."},
        // The field check names a count past 64 bits as the file wrote it.
        {"a fuse count past 64 bits", 16, "\x02*QF99999999999999999999999*L0 1*\x03", {0x01, 0x00}, 0, 0, ""},
        {"a field four billion fuses on", 16, "\x02*QF16*L0 1*L4000000000 1010*\x03", {0x01, 0x00}, 4, 4000000000,
         "The JEDEC file gives 4 fuses beyond the 16 the buffer takes, the first at fuse 4000000000: they were not "
         "taken."},
        {"a field running past the map", 8, "\x02*L6 1111*\x03", {0xC0}, 2, 8,
         "The JEDEC file gives 2 fuses beyond the 8 the buffer takes, the first at fuse 8: they were not taken."},
        {"fields past the map, the lower one later", 8, "\x02*L20 11*L0 1*L9 0*\x03", {0x01}, 3, 9,
         "The JEDEC file gives 3 fuses beyond the 8 the buffer takes, the first at fuse 9: they were not taken."},
        {"a buffer larger than the map", limit + 64, "\x02*L524287 11*\x03", {0x00}, 1, limit,
         "The JEDEC file gives fuse 524288, beyond the 524288 fuses the buffer takes: it was not taken."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(c.fuses, 0x00);
        tvbuf::JedecNotTaken notTaken;
        // A value no case expects, so the load has to reset the count itself.
        notTaken.dropped = 99;
        ASSERT_EQ(tvbuf::LoadJedecFile(buf, File("in.jed", c.text), nullptr, nullptr, &run, nullptr, &notTaken), TRUE);
        EXPECT_EQ(Head(c.map.size()), c.map);
        EXPECT_EQ(notTaken.mapFuses, std::min(c.fuses, limit));
        EXPECT_EQ(notTaken.dropped, c.dropped);
        // firstDropped is compared only when something was dropped.
        if (c.dropped) {
            EXPECT_EQ(notTaken.firstDropped, c.firstDropped);
        }
        EXPECT_EQ(tvbuf::JedecNotTakenText(notTaken), c.told);
    }
}

TEST_F(FuseFilesTest, SavedJedecLoadsBackWithItsChecksum) {
    const DeviceView device = FuseDevice(2194);
    Fresh(2194, 0x00);
    // A fixed seed gives the same map in every run. The last random byte also has bits past fuse
    // 2193, which the checksum leaves out.
    std::mt19937 rng(7);
    Bytes map(275);
    for (auto& b : map) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(buf.WriteData(0, map.data(), map.size()));
    const uint32_t sum = tvbuf::CalcChecksum(buf, 0, 2193, device, &run) & 0xFFFF;

    const std::string path = env.Path("out.jed");
    ASSERT_EQ(tvbuf::SaveJedecFile(buf, path, device, "LATTICE", &run), 1);
    const std::string text = tvtest::ReadFile(path);
    const std::string head =
        "\x02\r\nJEDEC file generated by Tarvel-K*\r\nDM LATTICE*\r\nDD GAL16V8*\r\nQP0*\r\nQF2194*\r\nQV0*\r\n"
        "G0*F0*\r\nL00000 ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    char tail[16];
    // The literal is split before "0000" because a hex escape takes in all hex digits that follow
    // it. The sum was cut to 16 bits above, so the text is 13 characters and fits the array with
    // its terminator.
    std::snprintf(tail, sizeof tail, "C%04X*\r\n\x03" "0000", sum);
    EXPECT_EQ(text.substr(text.size() - std::strlen(tail)), tail);

    // Filled with ones, so fuses that are 0 in the saved map must really be cleared by the load.
    Fresh(2194, 0xFF);
    uint32_t checksum = 0, setFuses = 0;
    ASSERT_EQ(tvbuf::LoadJedecFile(buf, path, &checksum, &setFuses, &run), TRUE);
    map.back() &= 0x03;  // 2194 fuses: two bits of the last byte
    EXPECT_EQ(Head(map.size()), map);
    EXPECT_EQ(checksum, sum);

    run = 0;  // a stopped save leaves no file
    EXPECT_EQ(tvbuf::SaveJedecFile(buf, env.Path("stopped.jed"), device, "LATTICE", &run), 0);
    EXPECT_FALSE(std::ifstream(env.Path("stopped.jed")).good());
}

// jedutil, a JEDEC reader of its own, checks the fuse checksum of our files
// and writes fuse maps that we load.
TEST_F(FuseFilesTest, JedutilAgreesWithOurFuseMaps) {
    if (!HaveJedutil()) GTEST_SKIP() << "jedutil (mame-tools) is not installed";
    // Counts with and without a partial last byte: 20 and 5892 leave four bits in it, 2194 leaves
    // two, 64 fills its bytes exactly.
    for (int64_t fuses : {20, 64, 2194, 5892}) {
        SCOPED_TRACE(fuses);
        const DeviceView device = FuseDevice(fuses);
        const size_t bytes = static_cast<size_t>((fuses + 7) / 8);
        std::mt19937 rng(static_cast<uint32_t>(fuses));
        Bytes map(bytes);
        for (auto& b : map) b = static_cast<uint8_t>(rng() | 1);  // a sum that is never 0
        // Clears the bits past the last fuse, since the converted file is compared byte for byte.
        // For 20 fuses the mask is 0x0F. Bit 0 survives every mask, so the last byte stays
        // nonzero.
        if (fuses % 8) map.back() &= static_cast<uint8_t>((1u << (fuses % 8)) - 1);

        // Ours to jedutil: its binary form is a big-endian fuse count and the map.
        Fresh(static_cast<uint64_t>(fuses), 0x00);
        ASSERT_TRUE(buf.WriteData(0, map.data(), map.size()));
        const std::string ours = env.Path("ours.jed"), bin = env.Path("ours.bin");
        ASSERT_EQ(tvbuf::SaveJedecFile(buf, ours, device, "LATTICE", &run), 1);
        ASSERT_EQ(std::system(("jedutil -convert '" + ours + "' '" + bin + "' >/dev/null 2>&1").c_str()), 0);
        const std::string converted = tvtest::ReadFile(bin);
        // The two upper count bytes can be fixed at 0 because the counts here stay below 65536:
        // 2194 is 0x0892 and gives 00 00 08 92.
        const std::string expected = std::string{0, 0, static_cast<char>(fuses >> 8), static_cast<char>(fuses & 0xFF)} +
                                     std::string(map.begin(), map.end());
        EXPECT_EQ(converted, expected);

        // jedutil's to ours, with its C field ended by a line feed alone.
        const std::string theirs = env.Path("theirs.jed");
        ASSERT_EQ(std::system(("jedutil -convert '" + bin + "' '" + theirs + "' >/dev/null 2>&1").c_str()), 0);
        Fresh(static_cast<uint64_t>(fuses), 0xFF);
        uint32_t checksum = 0;
        ASSERT_EQ(tvbuf::LoadJedecFile(buf, theirs, &checksum, nullptr, &run), TRUE);
        Bytes loaded = Head(bytes);
        // The part of the map's last byte is already within the mask, so this keeps just the bits
        // of real fuses before the comparison.
        if (fuses % 8) loaded.back() &= map.back() | static_cast<uint8_t>((1u << (fuses % 8)) - 1);
        EXPECT_EQ(loaded, map);  // the bits past the last fuse hold the default, set here
        EXPECT_EQ(checksum, tvbuf::CalcChecksum(buf, 0, static_cast<uint64_t>(fuses - 1), device, &run) & 0xFFFF);
    }
}

TEST_F(FuseFilesTest, PofPacketsStoreFuses) {
    // Fuse characters work the other way round from JEDEC: "1" clears a fuse. "1x1y" from fuse 3
    // on clears 3 and 5 and sets 4 and 6, while bit 0 keeps its old 1, which gives 0x51. In the
    // masked block, 0xFFFF and 0x1234 under the mask 0x0FF0 become 0x0FF0 and 0x0230, stored low
    // byte first as F0 0F 30 02.
    struct Case {
        const char* name;
        std::string packets;
        Bytes head;  // the first buffer bytes afterwards (buffer of 8 bytes, all 0x11 before)
    } cases[] = {
        {"bytes of 8 fuses", Fuses(0, 16, 1, "\xAB\xCD"), {0xAB, 0xCD, 0x11, 0x11}},
        {"fuse characters: \"1\" clears, others set", Fuses(3, 4, 0, "1x1y"), {0x01 | 0x10 | 0x40, 0x11}},
        {"bytes past the buffer are dropped", Fuses(48, 32, 1, "\x01\x02\x03\x04"), {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x01, 0x02}},
        {"a block of 16-bit units, masked",
         Packet(7, Le16(1) + Le16(0) + Le16(1) + Le16(2) + Le16(0x0FF0) + Le16(1) + "\xFF\xFF\x34\x12"),
         {0x11, 0x11, 0x11, 0x11, 0xF0, 0x0F, 0x30, 0x02}},
        {"a block of bytes, the part past the buffer dropped",
         Packet(7, Le16(0) + Le16(6) + Le16(2) + Le16(2) + Le16(0x00FF) + Le16(0) + "\x01\x02\x03\x04"),
         {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x01, 0x02}},
        {"other tags are skipped", Packet(2, std::string("DEV", 4)) + Packet(99, "xyz") + Fuses(0, 8, 1, "\x42"), {0x42, 0x11}},
        {"the end packet ends the file", Fuses(8, 8, 1, "\x43") + Packet(8, Le16(0)) + Fuses(0, 8, 1, "\x42") + "junk",
         {0x11, 0x43}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A POF load may fill all 8 bytes here: data for fuse 48 on starts at byte 6, so two of
        // its four bytes fit. A JEDEC load into a buffer of this size takes 8 fuses, a single
        // byte.
        Fresh(8, 0x11);
        std::string error;
        EXPECT_EQ(tvbuf::LoadPofFile(buf, File("in.pof", PofHeader() + c.packets), &run, &error), 1);
        EXPECT_EQ(error, "");
        EXPECT_EQ(Head(c.head.size()), c.head);
    }
}

// A fuse file whose buffer write fails (a full disk, an I/O error), from the
// first byte, the middle or the last packet: the load answers FALSE with the
// fills' line for its file kind (the system's text and the offset), to the
// owner or, when the caller asks for it, to the caller alone; the bytes from
// the offset on are as they were. Without the fault the same load stands.
TEST_F(FuseFilesTest, AFuseLoadWhoseWriteFailsAnswersFalseWithItsLine) {
    constexpr uint64_t kFuses = 512, kBytes = kFuses / 8;  // the buffer counts fuses; the map takes 64 bytes
    // F1 makes all 64 bytes 0xFF, the first field turns byte 0 into 0xF0, and fuse 500 is bit 4 of
    // byte 62, in the second half of the map.
    const std::string jedec = "\x02*QF512*F1*\r\nL0 0000*\r\nL500 0*\r\n\x03" "0000";
    // Two fuse packets: the first stores bytes 0-1, the second byte 40 on.
    const std::string pof = PofHeader() + Fuses(0, 16, 1, "\xAB\xCD") + Fuses(320, 24, 1, "\x01\x02\x03") +
                            Packet(8, Le16(0));
    struct Case {
        const char* name;
        bool isJedec;
        // Byte offset in the buffer from which writes fail. What was stored below it stays: a
        // failed load is not rolled back.
        uint64_t from;
        int error;
        bool askLine;  // the caller takes the line
        Bytes after;   // the buffer afterwards (0x11 before)
    } cases[] = {
        {"JEDEC, full disk from the first byte", true, 0, ENOSPC, false, Bytes(kBytes, 0x11)},
        {"JEDEC, I/O error in the middle, line to the caller", true, 32, EIO, true, [] {
             Bytes b(kBytes, 0x11);
             std::fill(b.begin(), b.begin() + 32, 0xFF);
             b[0] = 0xF0;  // fuses 0-3 cleared; fuse 500 lies past the offset
             return b;
         }()},
        {"POF, full disk from the first byte", false, 0, ENOSPC, false, Bytes(kBytes, 0x11)},
        {"POF, the second packet fails", false, 41, ENOSPC, false, [] {
             Bytes b(kBytes, 0x11);
             b[0] = 0xAB;
             b[1] = 0xCD;
             b[40] = 0x01;
             return b;
         }()},
        {"POF, the second packet fails, line to the caller", false, 40, EIO, true, [] {
             Bytes b(kBytes, 0x11);
             b[0] = 0xAB;
             b[1] = 0xCD;
             return b;
         }()},
    };
    tvtest::RecordingHost host;
    buf.SetOwnerWindow(host.hwnd());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = File(c.isJedec ? "in.jed" : "in.pof", c.isJedec ? jedec : pof);
        Fresh(kFuses, 0x11);
        host.clear();
        std::string line;
        BOOL answer;
        {
            // The fault lasts as long as this block, so the comparisons and the second load below
            // work on a buffer that can be written again.
            tvtest::BufferWriteFault fault(c.from, c.error);
            answer = c.isJedec ? tvbuf::LoadJedecFile(buf, path, nullptr, nullptr, &run, nullptr, nullptr,
                                                      c.askLine ? &line : nullptr)
                               : tvbuf::LoadPofFile(buf, path, &run, c.askLine ? &line : nullptr);
        }
        EXPECT_EQ(answer, FALSE);
        const std::string expected =
            tvtest::WriteFailedText(c.isJedec ? "JEDEC file load" : "POF file load", c.from, c.error);
        // The line goes to one place only: when the caller passes a string for it, nothing may
        // reach the owner's log.
        if (c.askLine) {
            EXPECT_EQ(line, expected);
            EXPECT_TRUE(host.Texts(MK_LOG).empty());
        } else {
            EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{expected});
        }
        EXPECT_EQ(Head(kBytes), c.after);

        // Room again: the load stands.
        host.clear();
        // There is no Fresh in between: the same mapping must still take a full load after the
        // failed one.
        EXPECT_NE(c.isJedec ? tvbuf::LoadJedecFile(buf, path, nullptr, nullptr, &run)
                            : tvbuf::LoadPofFile(buf, path, &run),
                  FALSE);
        EXPECT_TRUE(host.Texts(MK_LOG).empty());
    }
}

TEST_F(FuseFilesTest, MalformedPofFilesAreRefusedWithoutStoring) {
    tvtest::RecordingHost host;
    const std::string good = Fuses(0, 8, 1, "\x42");
    // Most files start with a good packet, so the fault is met only after something that could
    // have been stored. Some sizes behind the cases: a packet head needs 6 bytes and gets 3, the
    // fixed fields of a fuse packet need 12 and get 10, 100 packed fuses need 13 bytes and get 2.
    // The length 0xFFFFFFF0 would wrap round if added to a file position in 32 bits.
    struct Case {
        const char* name;
        std::string file;
        const char* says;  // part of the error text
    } cases[] = {
        {"header cut short", std::string("POF\0\0\0\1", 7), "header"},
        {"packet head cut off", PofHeader() + good + "\x11\x00\x05", "cut off"},
        {"body past the file end", PofHeader() + good + Le16(17) + Le32(0xFFFFFFF0) + "abc", "beyond the file end"},
        {"fuse packet shorter than its fields", PofHeader() + good + Packet(17, "0123456789"), "too short"},
        {"fewer fuse bytes than the count needs", PofHeader() + good + Fuses(0, 100, 1, "\x01\x02"), "fewer data bytes"},
        {"fewer fuse characters than the count", PofHeader() + good + Fuses(0, 5, 0, "1111"), "fewer data bytes"},
        {"block of more units than data",
         PofHeader() + good + Packet(7, Le16(0) + Le16(0) + Le16(300) + Le16(300) + Le16(0xFFFF) + Le16(1) + "ab"),
         "fewer data bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(8, 0x11);
        buf.SetOwnerWindow(host.hwnd());
        host.clear();
        std::string error;
        EXPECT_EQ(tvbuf::LoadPofFile(buf, File("bad.pof", c.file), &run, &error), 0);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(Head(2), (Bytes{0x11, 0x11}));  // the good packet before was not stored either
        // Exactly one message, with the same text the caller got. Unlike a failed write, a
        // malformed file is reported to the owner even when the caller passes a string.
        ASSERT_EQ(host.count(), 1u);
        EXPECT_EQ(tvtest::RecordingHost::Format(host.messages()[0]), "UM_MESSAGE_REQUEST 4 " + error);
    }
    buf.SetOwnerWindow(nullptr);
    // A wrong signature is refused with neither an owner window nor an error string to report to.
    EXPECT_EQ(tvbuf::LoadPofFile(buf, File("notpof.pof", "PDF" + good), &run), 0);
}

TEST_F(FuseFilesTest, SavedPofHasThreePacketsAndLoadsBack) {
    const DeviceView device = FuseDevice(20, "EPM7032");
    Fresh(20, 0x00);
    // 20 fuses take three bytes, and the upper four bits of the last one are already 0, so the
    // saved data can be compared as it stands.
    const Bytes map = {0x0A, 0x0D, 0x0A};  // line ends in the data stay as they are
    ASSERT_TRUE(buf.WriteData(0, map.data(), map.size()));
    const std::string path = env.Path("out.pof");
    ASSERT_EQ(tvbuf::SavePofFile(buf, path, device, &run), 1);
    // The length 8 takes in the zero byte that ends the device name in its packet. The three
    // packets must come in this order: name, fuses, end.
    EXPECT_EQ(tvtest::ReadFile(path), PofHeader() + Packet(2, std::string("EPM7032", 8)) +
                                          Fuses(0, 20, 1, "\x0A\x0D\x0A") + Packet(8, Le16(0)));

    Fresh(20, 0xEE);
    EXPECT_EQ(tvbuf::LoadPofFile(buf, path, &run), 1);
    // The fourth byte keeps the fill, as the load stores no more than the three bytes of the
    // packet.
    EXPECT_EQ(Head(4), (Bytes{0x0A, 0x0D, 0x0A, 0xEE}));

    // A stopped save answers 0 and must leave no file, as with JEDEC.
    run = 0;
    EXPECT_EQ(tvbuf::SavePofFile(buf, env.Path("stopped.pof"), device, &run), 0);
    EXPECT_FALSE(std::ifstream(env.Path("stopped.pof")).good());
}

// Progress of the four fuse-file operations: the range, then every position.
TEST_F(FuseFilesTest, ProgressStepsOfTheFuseFiles) {
    tvtest::RecordingHost host;
    const DeviceView device = FuseDevice(16);
    const std::string pof = File("in.pof", PofHeader() + Fuses(0, 16, 1, "\x12\x34") + Packet(8, Le16(0)));
    const std::string jed = File("in.jed", "\x02*F0*L0 1010*\x03");
    struct Case {
        const char* name;
        // Holds the operation to run. Inside the lambdas, "&run" is the address of the fixture's
        // flag, not of this field.
        std::function<int32_t()> run;
        // The first number is the range or position, the last one is 10 for loads and 11 for
        // saves. A POF load counts file bytes: the header of 12 and the fuse packet of 20 make 32,
        // and the end packet of 8 makes 40.
        std::vector<std::string> progress;
    } cases[] = {
        {"jedec load", [&] { return tvbuf::LoadJedecFile(buf, jed, nullptr, nullptr, &run); },
         {"UM_PROGRESS_RANGE 5 10", "UM_PROGRESS_POS 1 10", "UM_PROGRESS_POS 2 10", "UM_PROGRESS_POS 3 10",
          "UM_PROGRESS_POS 4 10", "UM_PROGRESS_POS 5 10"}},
        {"jedec save", [&] { return tvbuf::SaveJedecFile(buf, env.Path("out.jed"), device, "LATTICE", &run); },
         {"UM_PROGRESS_RANGE 4 11", "UM_PROGRESS_POS 1 11", "UM_PROGRESS_POS 2 11", "UM_PROGRESS_POS 3 11",
          "UM_PROGRESS_POS 4 11"}},
        {"pof load", [&] { return tvbuf::LoadPofFile(buf, pof, &run); },
         {"UM_PROGRESS_RANGE 40 10", "UM_PROGRESS_POS 32 10", "UM_PROGRESS_POS 40 10"}},
        {"pof save", [&] { return tvbuf::SavePofFile(buf, env.Path("out.pof"), device, &run); },
         {"UM_PROGRESS_RANGE 3 11", "UM_PROGRESS_POS 1 11", "UM_PROGRESS_POS 2 11", "UM_PROGRESS_POS 3 11"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh(16, 0x00);
        // Set after Fresh, with the host cleared next, so that the record starts with the
        // operation itself.
        buf.SetOwnerWindow(host.hwnd());
        host.clear();
        EXPECT_EQ(c.run(), 1);
        std::vector<std::string> progress;
        for (const auto& m : host.messages())
            if ((m.msg == UM_PROGRESS_RANGE || m.msg == UM_PROGRESS_POS) &&
                (m.lParam == CC_FILE_OPEN || m.lParam == CC_FILE_SAVE))  // not the checksum's own
                progress.push_back(tvtest::RecordingHost::Format(m));
        EXPECT_EQ(progress, c.progress);
        buf.SetOwnerWindow(nullptr);
    }
}

}  // namespace
