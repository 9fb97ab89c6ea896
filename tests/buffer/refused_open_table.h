// A refused file open leaves the buffer as it found it (or cleared, where the
// open cleared it before reading), whatever the file's kind and whatever step
// refuses it, and the sums the buffer reports are those of its bytes. One
// table of files refused part-way, run on each model's buffer row with the
// clearing on and off.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/buffer/base/config_options.h"
#include "control/buffer/base/device_view.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/checksum.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/buffer_write_fault.h"
#include "tests/support/one_file_desktop.h"

namespace tvtest {

// The file family bytes that choose each reader in a model's open row.
struct ReaderFamilies {
    // Also serves binary-kind cases: FamilyOf returns this byte for Reader::Text, whatever
    // OpenKind the case asks for.
    uint8_t binaryOrHex;
    uint8_t jedec;
    uint8_t pof;
};

// A catalog that is empty until Set is called and then holds exactly one device at index 0. The
// tests hand it to the buffer once and change the device before each open, then read ChecksumEnd
// back through View(0) to see whether a refused open moved it.
class RefusedOpenCatalog : public DeviceCatalog {
public:
    // Replaces the whole view, so a ChecksumEnd moved by an earlier open does not carry over.
    // Pointers got from View before this call must not be used after it, because assign rewrites
    // the vector.
    void Set(const char* name, uint16_t pack, uint8_t family, uint64_t bytes) {
        DeviceView v;
        std::strncpy(v.Name, name, sizeof v.Name - 1);
        v.Algorithm = pack;
        v.FileFamily = family;
        v.Width = 8;
        v.Size = bytes;
        // Ends are inclusive offsets of the last byte, not sizes: 8192 bytes give 8191.
        v.BufferEnd = v.ChecksumEnd = static_cast<int64_t>(bytes) - 1;
        views_.assign(1, v);
    }
    int32_t DeviceCount() const override { return static_cast<int32_t>(views_.size()); }
    const DeviceView* View(int32_t i) const override {
        // An index outside the list, such as a negative one or any index before the first Set,
        // gives nullptr rather than reading past the vector.
        return i >= 0 && i < DeviceCount() ? &views_[static_cast<size_t>(i)] : nullptr;
    }
    int32_t ManufacturerCount() const override { return 1; }
    const char* ManufacturerName(int32_t i) const override { return i == 0 ? "MAKER" : nullptr; }
    // The manufacturer is ignored and the device name must match exactly; -1 means not found,
    // which is also the answer while no device is set.
    int32_t FindDevice(const std::string&, const std::string& device) const override {
        return !views_.empty() && views_[0].NameView() == device ? 0 : -1;
    }
    void SetChecksumEnd(int32_t i, int64_t end) override {
        // An index other than 0, or a call before Set, is dropped silently.
        if (i == 0 && !views_.empty()) views_[0].ChecksumEnd = end;
    }

private:
    std::vector<DeviceView> views_;
};

// Each Run method takes a model's buffer row through the same round: write a file, set the device,
// put the buffer into a known state, open, then compare buffer, sums and log. The rounds share one
// buffer and one recording host, so each must clear the host's messages and undo any hook, fault
// or window change before the next one starts.
class RefusedOpenTableTest : public OwnedBufferTest {
protected:
    // Several cases spell this size out in their text: the expected "8192 bytes" and "8192 fuses"
    // messages, the JEDEC QF8192 and L8192 fields, and the Intel record at 0x2000, the first
    // address past the end. A change here must be carried into them.
    static constexpr uint64_t kSize = 8192;
    // Picks the family byte given to the device, not the way the file is opened; OpenKind does
    // that. Binary files therefore appear in the tables with Reader::Text.
    enum class Reader { Text, Jedec, Pof };

    struct Case {
        const char* name;
        uint16_t pack;
        Reader reader;
        tvbuf::OpenKind kind;
        std::function<std::string()> file;
        // The binary copy fails after this many bytes (0: it does not).
        uint64_t copyFailsAfter = 0;
        // The pack names an image kind of the shared open; a model that
        // takes such a file as it is loads it (no refusal to test).
        bool imageKind = false;
    };

    // Opens `path` as `kind` on device 0 with no dialog, every question
    // answered No; the binary copy fails after `copyFailsAfter` bytes (0: it
    // does not).
    BOOL OpenAnsweringNo(ConfigOptions& options, const std::string& path, tvbuf::OpenKind kind,
                         uint64_t copyFailsAfter) {
        // Messages from preparing the buffer are dropped here, so that ClearedFirst, which scans
        // the recorded messages, sees only those of this open.
        host.clear();
        host.ScriptAnswers({IDNO});
        // The fault is set through a free function and outlives this call, so it is taken off
        // again below before returning; otherwise the next case's copy would fail as well. A count
        // of 0 sets no fault at all.
        if (copyFailsAfter) tvbuf::SetCopyFaultForTest({EIO, EIO, copyFailsAfter});
        tvbuf::FileOpenRequest request;
        request.device = 0;
        request.reporting = tvbuf::LoadReporting::Silent;
        request.path = path;
        request.kind = kind;
        const BOOL ok = tvbuf::RunFileOpen(buf, options, request, &run).ok;
        tvbuf::SetCopyFaultForTest({});
        return ok;
    }

    // Builds one Intel data record with a valid checksum: the two's complement of the sum of
    // count, address bytes and data. Intel(0x2000, Data(4, 0x42)) holds 42 47 4C 51; 04 + 20 + 00
    // + those bytes is 0x14A, the low byte 4A gives 100 - 4A = B6, and the line is
    // ":0420000042474C51B6".
    static std::string Intel(uint16_t address, const std::string& data) {
        // The record type is not added because it is 00 for data. A record of another type built
        // this way would need it in the sum.
        unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF);
        char head[16];
        std::snprintf(head, sizeof head, ":%02X%04X00", static_cast<unsigned>(data.size()), address);
        std::string line = head;
        // Read as unsigned char, a byte such as 0xC3 stays 195. As a signed char it would be
        // negative, print as FFFFFFC3 and upset the sum.
        for (unsigned char c : data) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X", c);
            line += pair;
            sum += c;
        }
        char cc[4];
        // The outer mask covers a sum whose low byte is 0: 0x100 - 0 would print as three digits,
        // while the checksum must be "00".
        std::snprintf(cc, sizeof cc, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
        return line + cc + "\n";
    }
    static std::string Motorola(uint16_t address, const std::string& data) {
        // An S1 count covers what follows it: two address bytes, the data and the checksum byte.
        // 16 data bytes give 19, written as 13.
        const unsigned count = static_cast<unsigned>(data.size()) + 3;
        unsigned sum = count + (address >> 8) + (address & 0xFF);
        char head[16];
        std::snprintf(head, sizeof head, "S1%02X%04X", count, address);
        std::string line = head;
        for (unsigned char c : data) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X", c);
            line += pair;
            sum += c;
        }
        char cc[4];
        // Motorola uses the one's complement, without the extra 1 of the Intel sum. For 16 bytes
        // from Data(16, 0x77) at 0x0400 the sum is 19 + 4 + 2504 = 2527 = 0x9DF, so the checksum
        // is ~DF = 20.
        std::snprintf(cc, sizeof cc, "%02X", ~sum & 0xFF);
        return line + cc + "\n";
    }
    // This format sums hex digits, not bytes, and carries two checksums: one over address and
    // count, placed before the data, and one over the data at the end. With address 0x0400 and 16
    // bytes the header is "/040010", its digits add to 4 + 1 = 5, and "05" follows.
    static std::string Tektronix(uint16_t address, const std::string& data) {
        // Adds the lowest n hex digits of v: digits(0xC3, 2) is 12 + 3 = 15.
        auto digits = [](unsigned v, int n) {
            unsigned s = 0;
            for (int i = 0; i < n; ++i) s += (v >> (4 * i)) & 0xF;
            return s;
        };
        char head[16];
        std::snprintf(head, sizeof head, "/%04X%02X", address, static_cast<unsigned>(data.size()));
        const unsigned headSum = digits(address, 4) + digits(static_cast<unsigned>(data.size()), 2);
        char hh[4];
        std::snprintf(hh, sizeof hh, "%02X", headSum & 0xFF);
        std::string line = std::string(head) + hh;
        unsigned dataSum = 0;
        for (unsigned char c : data) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X", c);
            line += pair;
            dataSum += digits(c, 2);
        }
        char cc[4];
        std::snprintf(cc, sizeof cc, "%02X", dataSum & 0xFF);
        return line + cc + "\n";
    }
    // Bytes rise by 5 and wrap at 256, so no value repeats within a record of up to 256 bytes and
    // a byte put at the wrong place shows. Data(16, 0x11) runs from 11 to 5C; with seed 0xC3 the
    // last byte wraps to 0E.
    static std::string Data(size_t n, uint8_t seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 5);
        return s;
    }
    static std::string Pattern(size_t n) {
        std::string s(n, '\0');
        // Since 31 x 256 is a multiple of 256, the first term alone would repeat every 256 bytes.
        // Adding i >> 8 shifts each block by one: offset 0 holds 00, offset 256 holds 01. Data
        // landing a whole block off is thus seen.
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + (i >> 8));
        return s;
    }

    // A new buffer of kSize holding Pattern's bytes, each xored with `mask`,
    // and their sums; `bytes` gets what it holds.
    void PutKnownBytes(uint8_t mask, std::string& bytes) {
        // A failed ASSERT only leaves this helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well. A mapping is made anew in each round,
        // whatever the previous open did to the buffer.
        ASSERT_TRUE(buf.CreateMapping(kSize));
        bytes = Pattern(kSize);
        // With a nonzero mask the buffer differs at each offset from a file made by Pattern. A
        // byte that such a file wrote at its own offset and that was not put back is therefore
        // always visible, never equal by chance.
        for (char& ch : bytes) ch = static_cast<char>(ch ^ mask);
        ASSERT_TRUE(buf.WriteData(0, bytes.data(), bytes.size()));
        // The sums must be taken after the write, because callers read BufferChecksum straight
        // afterwards and compare it with the value after the refused open.
        ASSERT_TRUE(tvbuf::NotifyAndCalcSums(buf, 0, kSize - 1, 0, &run));
    }
    // The open cleared the buffer (the host was told) before it was refused.
    bool ClearedFirst() {
        // Looks at messages recorded since the last host.clear(), so that call must come before
        // the open. The tests choose their expectation by this answer rather than by the clearing
        // option, since some files are refused before any clearing takes place.
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE && NoticeCode(m.lParam) == CC_CLEAR_BUFFER)
                return true;
        return false;
    }

    std::vector<Case> Cases() const {
        // Two records far apart (so the first is written before the second
        // is read), then the record that refuses the file.
        const std::string a = Data(16, 0x11), b = Data(16, 0x77);
        // The refusing part sits in the third record of the text files: ":1008..." declares 16
        // data bytes but holds two bytes in all, 0xFFF0 lies far beyond 8192, and "09 0" and "9A1"
        // each lack a digit. The short POF literal passes its length, 18, because it contains zero
        // bytes: a 12-byte header, then tag 0x11 and the little-endian length 0x7FFFFFFF with no
        // body behind it.
        return {
            {"Intel record cut short", 0, Reader::Text, tvbuf::OpenKind::HexText,
             [=] { return Intel(0x0000, a) + Intel(0x0400, b) + ":10080000AABB\n"; }},
            {"Intel record with a character not hex", 0, Reader::Text, tvbuf::OpenKind::HexText,
             [=] { return Intel(0x0000, a) + Intel(0x0400, b) + ":0408000001G20304F2\n"; }},
            {"Intel record past the buffer, answered No", 0, Reader::Text, tvbuf::OpenKind::HexText,
             [=] { return Intel(0x0000, a) + Intel(0x0400, b) + Intel(0xFFF0, a); }},
            {"Motorola record cut short", 0, Reader::Text, tvbuf::OpenKind::HexText,
             [=] { return Motorola(0x0000, a) + Motorola(0x0400, b) + "S1130800AABB\n"; }},
            {"Tektronix record cut short", 0, Reader::Text, tvbuf::OpenKind::HexText,
             [=] { return Tektronix(0x0000, a) + Tektronix(0x0400, b) + "/080010\n"; }},
            {"ASCII hex pair cut short", 0, Reader::Text, tvbuf::OpenKind::HexText,
             [] { return std::string("$0000,01 02 03 04\n$0400,05 06 07 08\n$0800,09 0\n"); }},
            {"BlueCore pair cut short", 0, Reader::Text, tvbuf::OpenKind::HexText,
             [] { return std::string("@000000 1234\n@000200 5678\n@000400 9A1\n"); }},
            {"JEDEC file without a fuse list", 0, Reader::Jedec, tvbuf::OpenKind::Binary,
             [] { return std::string("\x02*QF64*F0*L-5 0101*\x03" "0000"); }},
            {"POF file with a broken packet", 0, Reader::Pof, tvbuf::OpenKind::Binary,
             [] { return std::string("POF\0\0\0\0\0\0\0\0\0\x11\x00\xFF\xFF\xFF\x7F", 18); }},
            {"binary file whose read fails", 0, Reader::Text, tvbuf::OpenKind::Binary,
             [] { return Pattern(kSize / 2); }, 1024},
            {"binary file larger than the buffer, answered No", 0, Reader::Text, tvbuf::OpenKind::Binary,
             [] { return Pattern(kSize + 1); }},
            {"whole-file image whose read fails", 119, Reader::Text, tvbuf::OpenKind::Binary,
             [] { return Pattern(3 * kSize); }, 2048, true},
            {"count-table image whose end lies past it", 275, Reader::Text, tvbuf::OpenKind::Binary,
             [] {
                 // The file has 2048 bytes. Its first 16 are zeroed so that no pattern byte stands
                 // in the table, which leaves the byte set at index 9 as the one nonzero value
                 // there; 0x7F00 is 32512, well past 2048.
                 std::string f = Pattern(kSize / 4);
                 std::memset(f.data(), 0, 16);
                 f[9] = 0x7F;  // end 0x7F00 + 0, past the file
                 return f;
             },
             0, true},
            {"common TAR package whose read fails", 290, Reader::Text, tvbuf::OpenKind::Binary,
             [] {
                 // The clearing steps must come before the names are copied in, or they would wipe
                 // them. The tag is copied with its terminating zero (11 characters + 1), while
                 // "DEVICE" at 32 relies on the zeros already there. The name at 1504 falls in the
                 // pattern area, so its 30 bytes are cleared separately. Both names match the
                 // device set in the catalog.
                 std::string f = Pattern(1024 + kSize / 2);
                 std::memset(f.data(), 0, 1024);
                 std::memcpy(f.data(), "COMMON_TAR2", 12);
                 std::memcpy(f.data() + 32, "DEVICE", 6);
                 std::memset(f.data() + 1504, 0, 30);
                 std::memcpy(f.data() + 1504, "DEVICE", 6);
                 return f;
             },
             1000, true},
        };
    }

    uint8_t FamilyOf(Reader reader, const ReaderFamilies& families) const {
        // There is no default label, so a compiler can warn when a new Reader is added without a
        // family. Text breaks out to the common return below.
        switch (reader) {
            case Reader::Jedec: return families.jedec;
            case Reader::Pof: return families.pof;
            case Reader::Text: break;
        }
        return families.binaryOrHex;
    }

    std::string Contents() {
        // The size is asked of the buffer instead of assumed, so an open that changed the buffer's
        // size shows up in the comparison.
        std::string out(buf.BufferSize(), '\0');
        // EXPECT is needed here because an ASSERT cannot be used in a function that returns a
        // value. After a failed read the test goes on with whatever the string then holds.
        EXPECT_TRUE(buf.ReadData(0, out.data(), out.size()));
        return out;
    }

    // Runs every case with the clearing off and on on `model`'s buffer.
    void RunTable(const tvbuf::BufferModel& model, const ReaderFamilies& families) {
        // Refused files leave two outcomes to check, former bytes or cleared bytes. A file that
        // loads is accepted only for an image kind, where the model may take the file as it is.
        buf.SetModel(model);
        Make(kSize);
        buf.SetLibrary(&catalog);
        // Both flags are required; on a row lacking either one the image cases are left out, not
        // counted as failures.
        const bool images = tvbuf::OpenRowOf(buf).packImageKinds && tvbuf::OpenRowOf(buf).sharedImageKinds;
        int n = 0;
        for (const Case& c : Cases()) {
            if (c.imageKind && !images) continue;
            for (const bool clear : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (clear ? ", clearing on" : ", clearing off"));
                // The running number gives each round a file of its own, so no open finds a file
                // left by an earlier one.
                const std::string path = env.Path("refused" + std::to_string(n++) + ".dat");
                WriteFile(path, c.file());
                catalog.Set("DEVICE", c.pack, FamilyOf(c.reader, families), kSize);

                // The buffer before: known bytes and their sums.
                std::string shifted;
                ASSERT_NO_FATAL_FAILURE(PutKnownBytes(0x5A, shifted));
                const uint16_t sumBefore = buf.BufferChecksum();

                ConfigOptions options;
                options.ClearFileLoad = clear ? TRUE : FALSE;
                // With this off, the cases that hold more than the buffer count on the size
                // question being asked and on the scripted No in OpenAnsweringNo.
                options.OverSizeFileLoad = FALSE;
                options.BufferEnd = kSize - 1;
                const BOOL ok = OpenAnsweringNo(options, path, c.kind, c.copyFailsAfter);
                // Leaves only this clearing setting; the other one is still tried. A loaded image
                // has nothing further to compare, as the former bytes are rightly gone.
                if (ok && c.imageKind) continue;
                EXPECT_EQ(ok, FALSE);

                const bool clearedFirst = ClearedFirst();
                const std::string now = Contents();
                if (clearedFirst) {
                    // DefaultData is left at what ConfigOptions starts with, and the cleared
                    // buffer is expected to hold 0xFF throughout.
                    EXPECT_TRUE(now == std::string(now.size(), '\xFF')) << "not cleared";
                } else {
                    EXPECT_EQ(now.size(), kSize);
                    // Comparing inside EXPECT_TRUE keeps two strings of 8192 bytes out of the
                    // failure text.
                    EXPECT_TRUE(now == shifted) << "the buffer changed";
                    // The end offset is kept in two places, the options and the device's view. A
                    // refused open must leave both at 8191, or later work would use a range taken
                    // from the refused file.
                    EXPECT_EQ(options.BufferEnd, kSize - 1);
                    EXPECT_EQ(catalog.View(0)->ChecksumEnd, static_cast<int64_t>(kSize) - 1);
                    EXPECT_EQ(buf.BufferChecksum(), sumBefore);
                }
                // The sums the buffer reports are those of its bytes.
                if (!buf.ChecksumCurrent()) {
                    ADD_FAILURE() << "no sums for the bytes left";
                    continue;
                }
                const uint16_t reported = buf.BufferChecksum();
                // A 32-bit total cannot overflow here: 8192 bytes of 0xFF add up to 0x1FE000. The
                // comparison keeps the low 16 bits, E000 in that case.
                uint32_t sum = 0;
                for (unsigned char ch : now) sum += ch;
                // Of the packs in the table, 275 and 290 skip the plain byte sum and are held only
                // to CalcChecksum below; 0 and 119 must meet both.
                if (c.pack < 259) {
                    EXPECT_EQ(reported, static_cast<uint16_t>(sum));
                }
                // Computed afresh from the buffer over an inclusive range, hence size - 1. It
                // would expose a reported sum that was kept although the bytes had changed.
                EXPECT_EQ(reported, static_cast<uint16_t>(tvbuf::CalcChecksum(buf, 0, now.size() - 1, 0, &run)));
            }
        }
    }

    // Every refusal of the silent open leaves its cause in the log: a line to
    // the owner window naming the file, or the control's log file when the
    // buffer has no owner window yet.
    void RunSaysWhy(const tvbuf::BufferModel& model, const ReaderFamilies& families) {
        buf.SetModel(model);
        Make(kSize);
        buf.SetLibrary(&catalog);
        const bool images = tvbuf::OpenRowOf(buf).packImageKinds && tvbuf::OpenRowOf(buf).sharedImageKinds;
        // An ordinary file of half the buffer's size, for the cases where the obstacle lies
        // outside the file.
        const std::string good = env.Path("good.bin");
        WriteFile(good, Pattern(kSize / 2));
        struct Why {
            const char* name;
            std::string path;
            uint16_t pack = 0;
            // Runs after the mapping is made and the host cleared, immediately before the open.
            // Run any earlier, the case that closes the mapping would have it created again.
            std::function<void()> before = [] {};
            bool ownerless = false;
            const char* cause = nullptr;  // what the line must say, where the case has one cause
            uint64_t fileOffset = 0;
            bool mayLoad = false;  // a row that takes any file as binary loads it
        };
        const std::string text = env.Path("text.dat");
        // A valid text file: 02 + 00 + 00 + 00 + 01 + 02 is 5, and 100 - 5 gives the FB at the
        // end. It is opened as binary below, so only its being text can be objected to.
        WriteFile(text, ":020000000102FB\n:00000001FF\n");
        const std::vector<Why> cases = {
            {"missing file", env.Path("missing.bin")},
            {"folder", env.root()},
            {"buffer without a mapping", good, 0, [this] { buf.CloseMapping(); }},
            {"buffer larger than its space", env.Path("big.bin"), 119,
             [this] {
                 // Written when the case runs, so models that skip the image packs never create
                 // it. At 32768 bytes it is four times the buffer. The hook is set after
                 // CreateMapping has succeeded, and from then on it answers reservations with
                 // ENOSPC until it is removed after the open.
                 WriteFile(env.Path("big.bin"), Pattern(4 * kSize));
                 CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
             }},
            {"no owner window", env.Path("missing.bin"), 0, [] {}, true},
            {"hexadecimal text opened as binary", text, 0, [] {}, false, "holds hexadecimal text, not binary data", 0,
             true},
            {"file offset past the file's end", good, 0, [] {}, false, "the file offset FFFFFFFFFFh lies past the file's",
             0xFFFFFFFFFFull},
        };
        for (const Why& c : cases) {
            if (c.pack && !images) continue;
            SCOPED_TRACE(c.name);
            catalog.Set("DEVICE", c.pack, families.binaryOrHex, kSize);
            // Made again for each case because one of them closes it. No bytes are written, since
            // this test looks at the log lines and not at the contents.
            ASSERT_TRUE(buf.CreateMapping(kSize));
            host.clear();
            c.before();
            if (c.ownerless) buf.SetOwnerWindow(nullptr);
            ConfigOptions options;
            options.OverSizeFileLoad = TRUE;
            options.FileOffset = c.fileOffset;
            tvbuf::FileOpenRequest request;
            request.device = 0;
            request.reporting = tvbuf::LoadReporting::Silent;
            request.path = c.path;
            request.kind = tvbuf::OpenKind::Binary;
            const BOOL ok = tvbuf::RunFileOpen(buf, options, request, &run).ok;
            // The hook and the owner window are put back before the first check, so that neither a
            // continue nor a failed expectation can carry them into the next case.
            CMemoryMapFile::SetReserveHookForTest({});
            buf.SetOwnerWindow(host.hwnd());
            if (ok && (c.pack || c.mayLoad)) continue;  // the model loads the file as it is
            EXPECT_EQ(ok, FALSE);
            if (c.ownerless) {
                // The log file's name is not assumed: each entry of the folder not starting with a
                // dot is read and joined. Directory order is not fixed, so the text is only
                // searched. If the folder does not exist the text stays empty and the check fails.
                std::string logged;
                const std::string folder = CMemoryMapFile::Folder() + "/Log";
                if (DIR* d = opendir(folder.c_str())) {
                    while (dirent* e = readdir(d))
                        if (e->d_name[0] != '.') logged += ReadFile(folder + "/" + e->d_name);
                    closedir(d);
                }
                EXPECT_NE(logged.find(c.path), std::string::npos) << logged;
                continue;
            }
            bool named = false;
            for (const std::string& line : host.Texts(MK_LOG)) named |= line.find(c.path) != std::string::npos;
            // An error text counts as the reason even when it does not name the file; a log line
            // counts only when it holds the path.
            for (const std::string& line : host.Texts(MK_ERROR)) named |= !line.empty();
            EXPECT_TRUE(named) << "no line says why";
            if (c.cause) {
                // Path and cause must stand in the same line here, so two lines that each hold one
                // of them do not pass.
                bool said = false;
                for (const std::string& line : host.Texts(MK_LOG))
                    said |= line.find(c.path) != std::string::npos && line.find(c.cause) != std::string::npos;
                EXPECT_TRUE(said) << ::testing::PrintToString(host.Texts(MK_LOG));
            }
        }
    }

    // A file that yields nothing (no record, no data byte, no byte inside
    // the buffer, no fuse in the map, no bytes at all) is refused by the
    // dialog open and the silent open alike, with a line naming the file and
    // one giving the cause; the buffer as the refused-open rule says, and a
    // file of no bytes refused before the buffer is cleared.
    void RunYieldsNothing(const tvbuf::BufferModel& model, const ReaderFamilies& families) {
        // Runs each file four ways, silent or dialog open with clearing off and on. Clearing may
        // or may not have happened by the time a file is refused, except for an empty file, which
        // must be refused first.
        buf.SetModel(model);
        Make(kSize);
        buf.SetLibrary(&catalog);
        OneFileDesktop desktop;
        platform::SetDesktop(&desktop);
        // Takes the desktop off again on any way out, including the return of a failed ASSERT.
        // Declared after the desktop, it is destroyed before it, so the platform never holds a
        // pointer to a dead object.
        struct DesktopBack {
            ~DesktopBack() { platform::SetDesktop(nullptr); }
        } back;
        const bool images = tvbuf::OpenRowOf(buf).packImageKinds && tvbuf::OpenRowOf(buf).sharedImageKinds;
        // The low byte comes first: le16(0x0011) is 11 00. Braces matter, because std::string with
        // two chars in parentheses would mean a count and a fill character.
        auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
        auto le32 = [&](uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); };
        // Lays a packet out as tag, 32-bit body length and body, with the length taken from the
        // body so the two always agree. packet(8, le16(0)) is 08 00 02 00 00 00 00 00.
        auto packet = [&](uint16_t tag, const std::string& body) {
            return le16(tag) + le32(static_cast<uint32_t>(body.size())) + body;
        };
        // The length 12 is given explicitly because the literal contains zero bytes and would
        // otherwise end after "POF".
        const std::string pofHeader = std::string("POF\0\0\0\1\0\3\0\0\0", 12);
        const std::string pofEnd = packet(8, le16(0));
        struct Nothing {
            const char* name;
            uint16_t pack;
            Reader reader;
            tvbuf::OpenKind kind;
            const char* extension;
            std::string file;
            const char* cause;
        };
        // The out-of-range cases start exactly at the edge. Record address 0x2000 is 8192, fuse
        // L8192 is one past the last fuse 8191, and POF fuse 8 x 8192 falls in byte 8192. In the
        // POF file without a fuse packet, a packet with tag 17 does exist, but behind the end
        // packet with tag 8, where it must not count.
        const std::vector<Nothing> cases = {
            {"empty hex file", 0, Reader::Text, tvbuf::OpenKind::HexText, ".hex", "",
             "holds no hexadecimal records."},
            {"a plain note", 0, Reader::Text, tvbuf::OpenKind::HexText, ".hex",
             "Shopping list\nmilk\neggs 12\nbread\n", "holds no hexadecimal records."},
            {"a text whose second line is no record", 0, Reader::Text, tvbuf::OpenKind::HexText, ".hex",
             "\x02$A0000,\n\x03$S0000,\n", "holds no hexadecimal records."},
            {"only address and end records", 0, Reader::Text, tvbuf::OpenKind::HexText, ".hex",
             ":020000040000FA\n:00000001FF\n",
             "holds no data records: its hexadecimal records carry no byte to load."},
            {"data records all past the buffer", 0, Reader::Text, tvbuf::OpenKind::HexText, ".hex",
             Intel(0xFFF0, Data(16, 0x21)) + Intel(0x2000, Data(4, 0x42)) + ":00000001FF\n",
             "holds no byte for the buffer: all its data records lie outside the buffer's 8192 bytes"},
            {"empty binary file", 0, Reader::Text, tvbuf::OpenKind::Binary, ".bin", "",
             "is empty: it holds nothing to load."},
            {"empty whole-file image", 119, Reader::Text, tvbuf::OpenKind::Binary, ".bin", "",
             "is empty: it holds nothing to load."},
            {"empty JEDEC file", 0, Reader::Jedec, tvbuf::OpenKind::Binary, ".jed", "",
             "is empty: it holds nothing to load."},
            {"JEDEC fuses all beyond the map", 0, Reader::Jedec, tvbuf::OpenKind::Binary, ".jed",
             "\x02*QF9000*F0*L8192 1*L9000 0110*\x03", "gives no fuse within the 8192 fuses the buffer takes"},
            {"empty POF file", 0, Reader::Pof, tvbuf::OpenKind::Binary, ".pof", "",
             "is empty: it holds nothing to load."},
            {"POF file without its tag", 0, Reader::Pof, tvbuf::OpenKind::Binary, ".pof",
             "PDF" + pofHeader.substr(3) + pofEnd, "does not start with the \"POF\" tag"},
            {"POF file without a fuse packet", 0, Reader::Pof, tvbuf::OpenKind::Binary, ".pof",
             pofHeader + packet(2, std::string("DEVICE", 7)) + pofEnd + packet(17, le32(0) + le16(0) + le32(8) + le16(1) + "\x42"),
             "holds no fuse packet"},
            {"POF fuses all past the buffer", 0, Reader::Pof, tvbuf::OpenKind::Binary, ".pof",
             pofHeader + packet(17, le32(8 * kSize) + le16(0) + le32(16) + le16(1) + "\x42\x43") + pofEnd,
             "place no fuse within the buffer's 8192 bytes"},
        };
        int n = 0;
        for (const Nothing& c : cases) {
            if (c.pack && !images) continue;
            for (const bool silent : {true, false}) {
                for (const bool clear : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + (silent ? ", silent open" : ", dialog open") +
                                 (clear ? ", clearing on" : ", clearing off"));
                    const std::string path = env.Path("nothing" + std::to_string(n++) + c.extension);
                    WriteFile(path, c.file);
                    catalog.Set("DEVICE", c.pack, FamilyOf(c.reader, families), kSize);
                    std::string before;
                    ASSERT_NO_FATAL_FAILURE(PutKnownBytes(0x3C, before));
                    const uint16_t sumBefore = buf.BufferChecksum();

                    ConfigOptions options;
                    options.ClearFileLoad = clear ? TRUE : FALSE;
                    options.OverSizeFileLoad = TRUE;
                    options.BinaryFileType = "*.bin";
                    options.BufferEnd = kSize - 1;
                    host.clear();
                    desktop.path = path;
                    tvbuf::FileOpenRequest request;
                    request.device = 0;
                    request.reporting = silent ? tvbuf::LoadReporting::Silent : tvbuf::LoadReporting::Boxes;
                    // For the dialog open the request carries neither path nor kind: the path
                    // comes from the desktop object. This is why each case also has an extension
                    // suited to its kind.
                    if (silent) {
                        request.path = path;
                        request.kind = c.kind;
                    }
                    EXPECT_EQ(tvbuf::RunFileOpen(buf, options, request, &run).ok, FALSE);

                    const std::vector<std::string> lines = host.Texts(MK_LOG);
                    // Naming the file and giving the cause may fall on two different lines, so
                    // they are looked for separately and both must be found.
                    bool named = false, said = false;
                    for (const std::string& line : lines) {
                        named |= line.find(path) != std::string::npos;
                        said |= line.find(c.cause) != std::string::npos;
                    }
                    EXPECT_TRUE(named && said) << ::testing::PrintToString(lines);

                    const bool clearedFirst = ClearedFirst();
                    // Fails only when both hold, an empty file and a cleared buffer. Any other
                    // file may be refused after the clearing.
                    EXPECT_FALSE(c.file.empty() && clearedFirst) << "an empty file cleared the buffer";
                    const std::string now = Contents();
                    if (clearedFirst) {
                        EXPECT_TRUE(now == std::string(now.size(), '\xFF')) << "not cleared";
                    } else {
                        EXPECT_TRUE(now == before) << "the buffer changed";
                        EXPECT_EQ(options.BufferEnd, kSize - 1);
                        EXPECT_EQ(catalog.View(0)->ChecksumEnd, static_cast<int64_t>(kSize) - 1);
                        EXPECT_EQ(buf.BufferChecksum(), sumBefore);
                    }
                    // Stops the whole test, unlike the table above, which records the failure and
                    // goes on with the next round.
                    ASSERT_TRUE(buf.ChecksumCurrent()) << "no sums for the bytes left";
                    EXPECT_EQ(buf.BufferChecksum(),
                              static_cast<uint16_t>(tvbuf::CalcChecksum(buf, 0, now.size() - 1, 0, &run)));
                }
            }
        }
    }

    // A read refused part-way by what the file holds, or by the No to the
    // size question, ends in one line naming the file and the cause, by the
    // dialog open and the silent one (the control's log file where there is
    // no window); the buffer stays as it was.
    void RunNamesTheCause(const tvbuf::BufferModel& model, const ReaderFamilies& families) {
        // Clearing stays off in all rounds, so the former bytes are the one accepted outcome and
        // ClearedFirst is not needed.
        buf.SetModel(model);
        Make(kSize);
        buf.SetLibrary(&catalog);
        OneFileDesktop desktop;
        platform::SetDesktop(&desktop);
        struct DesktopBack {
            ~DesktopBack() { platform::SetDesktop(nullptr); }
        } back;
        const std::string a = Data(16, 0x11), b = Data(16, 0x77);
        const std::string read = "could not be read into the buffer";
        struct Cause {
            const char* name;
            Reader reader;
            tvbuf::OpenKind kind;
            const char* extension;
            std::string file;
            std::string line;  // the refusal line after the file's path
            bool ownerless = false;
        };
        // Used twice, once with a window that answers No and once with no window to ask, so that
        // the two causes are told apart for the same file.
        const std::string pastEnd = Intel(0x0000, a) + Intel(0x0400, b) + Intel(0xFFF0, a);
        // In the text files the refusing record is the third line, which the messages must count
        // from 1. In the POF file the first packet follows the 12-byte header, hence offset 12,
        // and its length FF FF FF 7F reads as 2147483647.
        const std::vector<Cause> cases = {
            {"Intel record cut short", Reader::Text, tvbuf::OpenKind::HexText, ".hex",
             Intel(0x0000, a) + Intel(0x0400, b) + ":10080000AABB\n", read + ": line 3 holds a record cut short."},
            {"Intel record with a character not hex", Reader::Text, tvbuf::OpenKind::HexText, ".hex",
             Intel(0x0000, a) + Intel(0x0400, b) + ":0408000001G20304F2\n",
             read + ": line 3 holds a character that is not a hexadecimal digit."},
            {"Intel record past the buffer, answered No", Reader::Text, tvbuf::OpenKind::HexText, ".hex", pastEnd,
             read + ": it holds data past the buffer's end and the question to load it all the same was answered No."},
            {"Motorola record cut short", Reader::Text, tvbuf::OpenKind::HexText, ".hex",
             Motorola(0x0000, a) + Motorola(0x0400, b) + "S1130800AABB\n", read + ": line 3 holds a record cut short."},
            {"Tektronix record cut short", Reader::Text, tvbuf::OpenKind::HexText, ".hex",
             Tektronix(0x0000, a) + Tektronix(0x0400, b) + "/080010\n", read + ": line 3 holds a record cut short."},
            {"ASCII hex pair cut short", Reader::Text, tvbuf::OpenKind::HexText, ".hex",
             "$0000,01 02 03 04\n$0400,05 06 07 08\n$0800,09 0\n",
             read + ": line 3 holds an ASCII hex record cut short."},
            {"BlueCore pair cut short", Reader::Text, tvbuf::OpenKind::HexText, ".hex",
             "@000000 1234\n@000200 5678\n@000400 9A1\n", read + ": line 3 holds a BlueCore record cut short."},
            {"JEDEC file without a fuse list", Reader::Jedec, tvbuf::OpenKind::Binary, ".jed",
             std::string("\x02*QF64*F0*L-5 0101*\x03" "0000"),
             read + ". The JEDEC file holds no fuse field (L) that could be taken: it was not loaded."},
            {"POF file with a packet claiming bytes past its end", Reader::Pof, tvbuf::OpenKind::Binary, ".pof",
             std::string("POF\0\0\0\0\0\0\0\0\0\x11\x00\xFF\xFF\xFF\x7F", 18),
             read + ". POF file error: the packet at offset 12 claims 2147483647 bytes beyond the file end."},
            {"Intel record past the buffer, no window to ask", Reader::Text, tvbuf::OpenKind::HexText, ".hex", pastEnd,
             read + ": it holds data past the buffer's end and there was no window to ask whether to load it all the "
                    "same.",
             true},
        };
        int n = 0;
        for (const Cause& c : cases) {
            for (const bool silent : {true, false}) {
                // The case without an owner window is run for the silent open only.
                if (c.ownerless && !silent) continue;
                SCOPED_TRACE(std::string(c.name) + (silent ? ", silent open" : ", dialog open"));
                const std::string path = env.Path("cause" + std::to_string(n++) + c.extension);
                WriteFile(path, c.file);
                catalog.Set("DEVICE", 0, FamilyOf(c.reader, families), kSize);
                std::string before;
                ASSERT_NO_FATAL_FAILURE(PutKnownBytes(0x66, before));
                const uint16_t sumBefore = buf.BufferChecksum();

                ConfigOptions options;
                options.ClearFileLoad = FALSE;
                options.OverSizeFileLoad = FALSE;
                options.BinaryFileType = "*.bin";
                options.BufferEnd = kSize - 1;
                host.clear();
                host.ScriptAnswers({IDNO});
                desktop.path = path;
                tvbuf::FileOpenRequest request;
                request.device = 0;
                request.reporting = silent ? tvbuf::LoadReporting::Silent : tvbuf::LoadReporting::Boxes;
                if (silent) {
                    request.path = path;
                    request.kind = c.kind;
                }
                if (c.ownerless) buf.SetOwnerWindow(nullptr);
                const BOOL ok = tvbuf::RunFileOpen(buf, options, request, &run).ok;
                // Put back before the checks, since the next round prepares the buffer with its
                // window in place again.
                buf.SetOwnerWindow(host.hwnd());
                EXPECT_EQ(ok, FALSE);

                const std::string line = path + " " + c.line;
                if (c.ownerless) {
                    std::string logged;
                    const std::string folder = CMemoryMapFile::Folder() + "/Log";
                    if (DIR* d = opendir(folder.c_str())) {
                        while (dirent* e = readdir(d))
                            if (e->d_name[0] != '.') logged += ReadFile(folder + "/" + e->d_name);
                        closedir(d);
                    }
                    // Searched for as a part of the log, so other text may surround it. The path
                    // has a number of its own in each round, so a line written for another round
                    // of this table cannot satisfy the check.
                    EXPECT_NE(logged.find(line), std::string::npos) << logged;
                } else {
                    const std::vector<std::string> lines = host.Texts(MK_LOG);
                    // A whole line must be equal, so added or missing words fail the test, which a
                    // search for a part would let pass.
                    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
                        << ::testing::PrintToString(lines);
                }
                const std::string now = Contents();
                EXPECT_TRUE(now == before) << "the buffer changed";
                EXPECT_EQ(options.BufferEnd, kSize - 1);
                EXPECT_EQ(catalog.View(0)->ChecksumEnd, static_cast<int64_t>(kSize) - 1);
                EXPECT_EQ(buf.BufferChecksum(), sumBefore);
            }
        }
    }

    // A JEDEC or POF open whose buffer write fails (a full disk, an I/O
    // error; the clearing off, so the reader writes over the former image):
    // the open answers FALSE, its one failure line names the file, the
    // reader's failure, the offset and the system's text, no box is shown,
    // and the buffer holds its former bytes and their sums. Without the fault
    // the same open loads the file.
    void RunFuseWriteFails(const tvbuf::BufferModel& model, const ReaderFamilies& families) {
        // Each fault is tried with both kinds of open, and the same request is then repeated
        // without the fault. The second run shows that the refusal came from the failed write and
        // not from the file.
        buf.SetModel(model);
        Make(kSize);
        buf.SetLibrary(&catalog);
        OneFileDesktop desktop;
        platform::SetDesktop(&desktop);
        struct DesktopBack {
            ~DesktopBack() { platform::SetDesktop(nullptr); }
        } back;
        struct Fault {
            const char* name;
            Reader reader;
            const char* extension;
            std::string file;
            const char* what;
            // Buffer offset from which writes fail. The same value goes into the expected message,
            // so it must be the offset the reader reports.
            uint64_t from;
            int error;
        };
        // The literal is split after \x03 because a hex escape takes all the hex digits that
        // follow it; "\x030000" would be read as one oversized character.
        const std::string jedec = "\x02*QF8192*F0*\r\nL0 0101*\r\nL8000 1*\r\n\x03" "0000";
        // Lengths are fixed by hand: 0x0E is 12 bytes of fields plus 2 of data, 0x0D is 12 plus 1.
        // The second packet starts at fuse 0x400 = 1024, and 1024 / 8 is byte 128, the offset used
        // by the last fault below. Changing the data means changing the length bytes with it.
        const std::string pof = std::string("POF\0\0\0\1\0\3\0\0\0", 12) +
                                std::string("\x11\x00\x0E\x00\x00\x00", 6) + std::string("\0\0\0\0\0\0", 6) +
                                std::string("\x10\x00\x00\x00\x01\x00", 6) + "\xAB\xCD" +  // fuses 0-15
                                std::string("\x11\x00\x0D\x00\x00\x00", 6) + std::string("\x00\x04\x00\x00\0\0", 6) +
                                std::string("\x08\x00\x00\x00\x01\x00", 6) + "\xEF" +  // fuses 1024-1031: byte 128
                                std::string("\x08\x00\x02\x00\x00\x00\x00\x00", 8);
        // A fault at 128 lies beyond bytes 0 and 1, which the first POF packet fills. It thus
        // covers an open that fails after an earlier part could already be written and has to be
        // put back.
        const std::vector<Fault> faults = {
            {"JEDEC, full disk from the first byte", Reader::Jedec, ".jed", jedec, "JEDEC file load", 0, ENOSPC},
            {"JEDEC, I/O error in the middle of the map", Reader::Jedec, ".jed", jedec, "JEDEC file load", 512, EIO},
            {"POF, full disk from the first byte", Reader::Pof, ".pof", pof, "POF file load", 0, ENOSPC},
            {"POF, its second packet cannot be written", Reader::Pof, ".pof", pof, "POF file load", 128, ENOSPC},
        };
        int n = 0;
        for (const Fault& c : faults) {
            for (const bool silent : {true, false}) {
                SCOPED_TRACE(std::string(c.name) + (silent ? ", silent open" : ", dialog open"));
                const std::string path = env.Path("fuses" + std::to_string(n++) + c.extension);
                WriteFile(path, c.file);
                catalog.Set("DEVICE", 0, FamilyOf(c.reader, families), kSize);
                std::string before;
                ASSERT_NO_FATAL_FAILURE(PutKnownBytes(0x66, before));
                const uint16_t sumBefore = buf.BufferChecksum();

                ConfigOptions options;
                options.ClearFileLoad = FALSE;
                options.BufferEnd = kSize - 1;
                desktop.path = path;
                tvbuf::FileOpenRequest request;
                request.device = 0;
                request.reporting = silent ? tvbuf::LoadReporting::Silent : tvbuf::LoadReporting::Boxes;
                if (silent) {
                    request.path = path;
                    request.kind = tvbuf::OpenKind::Binary;
                }
                host.clear();
                BOOL ok;
                {
                    // The fault lasts until the closing brace, which is why the result is declared
                    // outside. With a wider scope it would still be in force for the second open
                    // below.
                    BufferWriteFault fault(c.from, c.error);
                    ok = tvbuf::RunFileOpen(buf, options, request, &run).ok;
                }
                EXPECT_EQ(ok, FALSE);
                const std::string failed = WriteFailedText(c.what, c.from, c.error);
                // Picks out the lines that speak of a failure and requires exactly one, equal to
                // the full expected text. A second line about the same failure is therefore an
                // error too; other log lines are left alone.
                std::vector<std::string> failures;
                for (const std::string& line : host.Texts(MK_LOG))
                    if (line.find(" failed: ") != std::string::npos || line.find("could not") != std::string::npos)
                        failures.push_back(line);
                EXPECT_EQ(failures, std::vector<std::string>{path + " could not be read into the buffer. " + failed});
                // Holds for the dialog open as well, although it is run with LoadReporting::Boxes.
                EXPECT_TRUE(host.Texts(MK_ERROR).empty());
                EXPECT_TRUE(host.Texts(MK_WARNING).empty());
                EXPECT_TRUE(Contents() == before) << "the buffer changed";
                EXPECT_EQ(buf.BufferChecksum(), sumBefore);

                // Room again: the same open loads the file.
                host.clear();
                EXPECT_EQ(tvbuf::RunFileOpen(buf, options, request, &run).ok, TRUE);
                // Only a change from the former bytes is asked for; the loaded fuses themselves
                // are not checked here.
                EXPECT_TRUE(Contents() != before);
            }
        }
    }

    // A member and not a local, because the buffer is given its address and the device is set anew
    // after that.
    RefusedOpenCatalog catalog;
};

}  // namespace tvtest
