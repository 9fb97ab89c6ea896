// The Tarvel-W file open with its dialog and its silent twin: one table per
// family, each row run through both opens (the dialog open checked by the
// texts it sends, the silent open by their kinds); the die swap, stamping and
// identity of SMD images; and the device selection by names.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "control/buffer/base/messages.h"
#include "control/buffer/formats/binary_files.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/buffer/storage/buffer_undo.h"
#include "tests/support/byte_fixtures.h"
#include "tests/support/malformed_jedec.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace {

using tvtest::Bytes;
using Texts = std::vector<std::string>;
// The trailing space belongs to the prefix, so what Requests() leaves after cutting it starts with
// the digit of the message kind, as in "4 File Load ...".
constexpr const char* kRequest = "UM_MESSAGE_REQUEST ";
constexpr const char* kDevice = "DEV_A";
constexpr uint8_t kDefault = 0x5A;

using tvtest::Pattern;
using tvtest::Put32;
using tvtest::Put64;
using tvtest::PutText;
// A file of `n` pattern bytes led by `tag`. The first 16 bytes are zeroed before the tag goes in,
// so a shorter tag is followed by zeros and not by pattern bytes; `n` must be at least 16.
Bytes Tagged(size_t n, const std::string& tag) {
    Bytes b = Pattern(n);
    std::memset(b.data(), 0, 16);
    PutText(b, 0, tag);
    return b;
}
// A file led by a vendor header.
Bytes VendorLed(size_t n) {
    // The mark takes only the first four bytes; the rest stays pattern, so such a file carries
    // none of the other tags the loaders look for.
    Bytes b = Pattern(n);
    Put32(b, 0, 0x7EAFAA7F);
    return b;
}

// The requests of a load that goes through with clearing and both sums switched on, each as kind,
// space, text. A test that switches those options off, or is refused midway, sees fewer lines.
const Texts kLoaded = {"5 26 -1", "4 File Load ...", "5 16 -1", "5 17 -1"};
// The kinds of the same four requests, for the silent open, which is checked by kinds alone.
// Change it together with kLoaded.
const std::vector<int> kLoadedKinds = {5, 4, 5, 5};
const char* const kBigger = "1 The file size is bigger the buffer.";

// One case for RunRow. The fields up to `bufferEnd` describe the dialog open and the next three
// the silent open; both start from a freshly set up device and the same file.
struct Row {
    const char* name;
    uint32_t pack;
    uint8_t family;
    uint32_t deviceSize;
    // A function and not the bytes themselves, so that each file is built only when its row runs.
    std::function<Bytes()> file;
    int filterIndex;  // the dialog entry chosen; 1 is the binary entry
    BOOL ok;
    Texts requests;  // of the dialog open: kind and text ({path}: the file)
    uint64_t bufferSize;
    // The last address and not a size: a full buffer of 4096 bytes ends at 4095. It may lie well
    // inside the buffer, as for pack 275, where 3000 bytes end at 0x17F.
    uint64_t bufferEnd;
    // The silent open (the binary kind for entry 1): result, kinds, buffer size.
    BOOL silentOk;
    // For a refusal, the closing log line may be left out: RunRow adds it when the list is empty
    // or does not end in a log, warning or error kind.
    std::vector<int> silentKinds;
    // Kept apart from `bufferSize` because some packs resize the buffer only in the dialog open:
    // 3000 against 4096 in the row of 275 with 15 entries.
    uint64_t silentBufferSize;
    // When on, a file larger than the buffer raises no question. Rows that set it show that the
    // size check of their own pack still refuses the file with kBigger.
    bool overSizeLoad = false;  // the OverSizeFileLoad option
};

// Device() writes a library of three devices and resets options, buffer and recorded messages;
// Written() makes the file; Open() or Silent() loads it; Requests(), Kinds() and the sum checks
// then look at the result. Device() has to come before every open whose messages are compared
// whole, because the recorder otherwise still holds those of the last one.
class TvwFileOpenTest : public tvwtest::TvwDesktopTest<tvtest::ScriptedDesktop> {
protected:
    // DEV_A of `pack` and `family` is selected; DEV_B shares its family id,
    // DEV_C, twice as large, has none.
    void Device(uint32_t pack, uint8_t family, uint32_t size) {
        std::string bytes;
        for (const char* name : {kDevice, "DEV_B", "DEV_C"}) {
            // True for DEV_C only. It gets twice the size and family id 0, where the other two
            // share id 7, so a header naming DEV_B can pass as a sibling of DEV_A while one naming
            // DEV_C cannot.
            const bool other = std::strcmp(name, "DEV_C") == 0;
            TvwDeviceRecord r = tvwtest::Record({"MAKER", name, pack, 3, 8, other ? 2 * size : size});
            r.FileFamily = family;
            r.FamilyId = other ? 0 : 7;
            bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
        // The library is the raw records one after another, closed by a trailer of kTrailerSize
        // zero bytes.
        tvtest::WriteFile(LibraryPath(0), bytes + std::string(tvwlib::kTrailerSize, '\0'));
        Options().UnitSelection = 0;
        Options().DefaultData = kDefault;
        Options().ClearFileLoad = TRUE;
        Options().ChecksumFileLoad = TRUE;
        Options().CRCSumFileLoad = TRUE;
        // Switched off on each call, so a test that wants oversize files taken must set it again
        // after Device(), never before.
        Options().OverSizeFileLoad = FALSE;
        Options().FileOffset = Options().BufferOffset = 0;
        ctrl->Buffer().OpenBufferFile(-1);
        // Index 0 is DEV_A, the first record written. It is set before the reload, so the reload
        // already finds it selected.
        ctrl->SelectedDevice = 0;
        // A failed ASSERT leaves only this helper, not the test that called it; that is why RunRow
        // asks HasFatalFailure() after each call.
        ASSERT_TRUE(ctrl->ReloadLibrary());
        ctrl->RunFlag = 1;
        // A mark for "no sums taken yet": tests of early refusals check that 0x1234 is still
        // there, and a load that computes its sums replaces it.
        ctrl->HostChecksum = ctrl->HostCRC = 0x1234;
        // Drops what the setup itself sent, so that later comparisons of the whole message list
        // see the open alone.
        host.clear();
    }
    std::string Written(const Bytes& bytes, const std::string& name = "input.bin") {
        // A second call with the same name overwrites the first file. Tests that need two files
        // side by side pass a name of their own.
        const std::string p = env.Path(name);
        tvtest::WriteFile(p, bytes);
        return p;
    }
    Texts Requests() const {
        Texts out;
        // Other messages are skipped, so the order is checked among the requests only.
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST)
                out.push_back(tvtest::RecordingHost::Format(m).substr(std::strlen(kRequest)));
        return out;
    }
    std::vector<int> Kinds() const {
        std::vector<int> out;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST) out.push_back(static_cast<int>(m.wParam));
        return out;
    }
    BOOL Open(const std::string& file, int entry, std::string* handed) {
        // The scripted desktop answers the next file dialog with this one path and this filter
        // entry. `handed` goes in by reference and receives the chosen path when the open
        // succeeds.
        desktop.opens = {file};
        desktop.filterEntries = {entry};
        Variant arg = Variant::BstrRef(handed);
        return Call(dispid_w::FileOpen, {arg}).boolVal() ? TRUE : FALSE;
    }
    BOOL Silent(const std::string& file, int16_t type) {
        // Type 1 is the binary kind; RunRow passes 2 for rows that choose another dialog entry.
        // The path goes in by value, so nothing is handed back.
        return Call(dispid_w::FileOpenSilentMode, {Variant::Bstr(file), Variant::I2(type)}).boolVal() ? TRUE : FALSE;
    }
    Bytes Contents() {
        // Sized by the buffer as it stands now, which a load may have changed, and not by the
        // device.
        Bytes out(ctrl->Buffer().BufferSize(), '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, out.data(), out.size()));
        return out;
    }
    // The host sums are those the checks computed; of the whole buffer for a
    // plain device.
    void ExpectHostSums(bool plain) {
        EXPECT_EQ(ctrl->HostChecksum, ctrl->Buffer().BufferChecksum());
        EXPECT_EQ(ctrl->HostCRC, ctrl->Buffer().BufferCRC());
        if (plain) ExpectWholeBufferSums();
    }
    void ExpectWholeBufferSums() {
        const Bytes all = Contents();
        uint32_t sum = 0;
        // The cast matters where char is signed: a byte 0xFF would otherwise add -1, which is
        // 0xFFFF in the low 16 bits, in place of 0x00FF.
        for (char c : all) sum += static_cast<uint8_t>(c);
        // zlib inverts the start value on entry and the result on return. Starting from 0xFFFFFFFF
        // therefore runs the CRC register from 0, unlike the usual start value 0, and still
        // inverts the end.
        const auto crc = static_cast<uint32_t>(
            crc32_z(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(all.data()), all.size()));
        // Both host sums are 16 bits wide, so the 32-bit results are cut to their low halves
        // before comparing.
        EXPECT_EQ(ctrl->HostChecksum, sum & 0xFFFF);
        EXPECT_EQ(ctrl->HostCRC, crc & 0xFFFF);
    }

    // `plainSums`: the device's pack index sums every byte alike.
    void RunRow(const Row& row, bool plainSums) {
        SCOPED_TRACE(row.name);
        Device(row.pack, row.family, row.deviceSize);
        if (HasFatalFailure()) return;
        Options().OverSizeFileLoad = row.overSizeLoad;
        const std::string file = Written(row.file());
        std::string handed = "untouched";
        EXPECT_EQ(Open(file, row.filterIndex, &handed), row.ok);
        Texts expected = row.requests;
        // The path is known only once the file is written, so rows carry the six characters {path}
        // and get the real one here. Only the first occurrence in a line is replaced.
        for (std::string& line : expected)
            if (const size_t at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, file);
        EXPECT_EQ(Requests(), expected);
        EXPECT_EQ(ctrl->Buffer().BufferSize(), row.bufferSize);
        EXPECT_EQ(Options().BufferEnd, row.bufferEnd);
        // After a refusal neither `handed` nor the sums are compared here; tests that care about
        // them check them on their own.
        if (row.ok) {
            EXPECT_EQ(handed, file);
            ExpectHostSums(plainSums);
        }

        // The first open may have resized, filled or stamped the buffer and moved its end. Setting
        // the device up again gives the silent open the same start and an empty message list.
        Device(row.pack, row.family, row.deviceSize);
        if (HasFatalFailure()) return;
        Options().OverSizeFileLoad = row.overSizeLoad;
        EXPECT_EQ(Silent(file, row.filterIndex == 1 ? 1 : 2), row.silentOk);
        std::vector<int> kinds = row.silentKinds;
        // Every refusal of the silent open ends with a log line or a box that
        // says why.
        const auto says = [](int kind) { return kind == MK_LOG || kind == MK_WARNING || kind == MK_ERROR; };
        // A row with {} thus expects a single log line, and one with {3}, the size question,
        // expects the question and then a log line. A row already ending in a log, warning or
        // error kind stays as it is.
        if (!row.silentOk && (kinds.empty() || !says(kinds.back()))) kinds.push_back(MK_LOG);
        EXPECT_EQ(Kinds(), kinds);
        EXPECT_EQ(ctrl->Buffer().BufferSize(), row.silentBufferSize);
        if (row.silentOk) ExpectHostSums(plainSums);
    }
};

// `head` is taken by value, so appending leaves shared lists such as kLoaded unchanged.
Texts With(Texts head, const Texts& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// One data record with the bytes 01 02 03 04 at address 0, then the end record. The record bytes
// 04 00 00 00 01 02 03 04 add up to 0E, whose two's complement F2 is the closing checksum.
const char* const kIntel = ":0400000001020304F2\n:00000001FF\n";

// ---- Data files by the family bit set ---------------------------------------

TEST_F(TvwFileOpenTest, DataFilesByFamilyBits) {
    const Texts noHex = {"4 {path} holds no hexadecimal records."};
    // In the JEDEC rows the L field gives 16 fuses, one buffer byte each. A buffer of 2 takes
    // fuses 0 and 1, so 14 are left over, the first being fuse 2. By the JEDEC rule the fuses add
    // up to 05 + 0F = 14 hex, so the stated C0015 differs, which brings a warning and no refusal.
    const Row rows[] = {
        {"bit 0, binary entry: a binary file, the sums over the whole buffer", 0, 1, 4096,
         [] { return Pattern(3000); }, 1, TRUE, kLoaded, 4096, 4095, TRUE, kLoadedKinds, 4096},
        {"bit 0, one byte more than the device asks, and No refuses", 0, 1, 4096, [] { return Pattern(4097); }, 1,
         FALSE, {"3 The file size is bigger the buffer. Continues?", "4 {path} is larger than the buffer and is not loaded."},
         4096, 4095, FALSE, {3}, 4096},
        {"bit 0, hex entry: Intel records", 0, 1, 4096, [] { return Bytes(kIntel); }, 2, TRUE, kLoaded, 4096, 4095,
         TRUE, kLoadedKinds, 4096},
        {"bit 0, hex entry: a binary file is refused", 0, 1, 4096, [] { return Pattern(600); }, 2, FALSE, noHex, 4096,
         4095, FALSE, {}, 4096},
        {"family 0 reads as bit 0", 0, 0, 4096, [] { return Bytes(kIntel); }, 2, TRUE, kLoaded, 4096, 4095, TRUE,
         kLoadedKinds, 4096},
        {"family 3 probes even the binary entry", 0, 3, 4096, [] { return Pattern(600); }, 1, FALSE, noHex, 4096, 4095,
         FALSE, {}, 4096},
        {"family 3 asks no size question", 0, 3, 16, [] { return Bytes(kIntel); }, 2, TRUE, kLoaded, 16, 15, TRUE,
         kLoadedKinds, 16},
        {"bit 1: JEDEC, a file checksum that differs is a warning only", 0, 2, 16,
         [] { return Bytes("\x02*L0 1010000011110000*\r\nC0015*\r\n\x03"); }, 1, TRUE,
         {"5 26 -1", "4 File Load ...", "5 16 -1", "1 The file checksum and the buffer checksum are not identically.",
          "5 17 -1"},
         16, 15, TRUE, {5, 4, 5, 4, 5}, 16},
        {"bit 1: JEDEC, fuses beyond the buffer are left out, and the operator told", 0, 2, 2,
         [] { return Bytes("\x02*L0 1010000011110000*\r\nC0015*\r\n\x03"); }, 1, TRUE,
         {"5 26 -1", "4 File Load ...",
          "1 The JEDEC file gives 14 fuses beyond the 2 the buffer takes, the first at fuse 2: they were not taken.",
          "5 16 -1", "1 The file checksum and the buffer checksum are not identically.", "5 17 -1"},
         2, 1, TRUE, {5, 4, 4, 5, 4, 5}, 2},
        {"bit 3: PRG files through the hex reader, without a probe", 0, 8, 4096, [] { return Bytes(kIntel); }, 1, TRUE,
         kLoaded, 4096, 4095, TRUE, kLoadedKinds, 4096},
    };
    // Pack index 0 sums all bytes alike, so each successful row is also held against sums worked
    // out here from the buffer contents.
    for (const Row& row : rows) RunRow(row, true);
}

TEST_F(TvwFileOpenTest, FiltersFollowTheFamilyBits) {
    Options().IntelFileType = "*.hex";
    // The hex entry joins six option lists with semicolons, in this order. The order is part of
    // the expected filter text.
    const std::string hex = "*.hex;" + Options().PrgFileType + ";" + Options().MotorolaFileType + ";" +
                            Options().TektronixFileType + ";" + Options().ASCIIFileType + ";" +
                            Options().BlueCoreFileType;
    struct Case {
        uint8_t family;
        std::string filter;
    };
    Device(0, 0, 64);
    const std::string bin = Options().BinaryFileType;
    // Each entry is a label, a bar, the patterns and a bar, with one more bar closing the filter.
    // The binary patterns carry an extra semicolon after them, but not inside the label.
    const std::string both = "Binary File(" + bin + ")|" + bin + ";|All Hex File(" + hex + ")|" + hex + "||";
    // Bit 1 alone or with bit 2 (2 and 6) gives the JEDEC filter, but together with bit 0 (3) it
    // gives the two-entry filter. Families with none of the lower four bits set, 0 and 16, get
    // that one too.
    const Case cases[] = {
        {0, both},
        {1, both},
        {3, both},
        {2, "Jed File(" + Options().JedecFileType + ")|" + Options().JedecFileType + "||"},
        {6, "Jed File(" + Options().JedecFileType + ")|" + Options().JedecFileType + "||"},
        {4, "Pof File(" + Options().PofFileType + ")|" + Options().PofFileType + "||"},
        {8, "Prg File(" + Options().PrgFileType + ")|" + Options().PrgFileType + "||"},
        {16, both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.family));
        // `hex` was built from this option, so its value is carried across the setup and put back
        // before the dialog is opened.
        const std::string intel = Options().IntelFileType;
        Device(0, c.family, 64);
        Options().IntelFileType = intel;
        desktop.openRequests.clear();
        std::string handed;
        // No path means the operator cancels. The open returns FALSE, but the dialog has been
        // shown by then and its filter recorded.
        desktop.opens = {std::nullopt};
        EXPECT_EQ(Call(dispid_w::FileOpen, {Variant::BstrRef(&handed)}).boolVal(), FALSE);
        // Fatal, because the next line indexes the first request.
        ASSERT_EQ(desktop.openRequests.size(), 1u);
        EXPECT_EQ(desktop.openRequests[0].filter, c.filter);
    }
}

// ---- Checks before loading by pack index ------------------------------------

Bytes WithName(Bytes b, size_t at, const std::string& name) {
    // The name field is 20 bytes, cleared first so that no pattern bytes trail the name. The file
    // must reach at least `at` + 20.
    std::memset(b.data() + at, 0, 20);
    PutText(b, at, name);
    return b;
}

TEST_F(TvwFileOpenTest, ChecksBeforeLoadingByPack) {
    const std::vector<int> refusedKinds = {1};
    // Where a header names a device, the offset given to WithName is where that pack looks for it:
    // 1072 for 259, 2096 for 262, 480 for 266. Rows with kBigger and the oversize option carry a
    // matching name, so that it is the size that refuses them. Many packs end differently in the
    // silent open, which may refuse the kind outright or load the file plainly.
    const Row rows[] = {
        {"40 to 50 refuse a file led by a vendor header", 44, 1, 4096, [] { return VendorLed(2048); }, 1, FALSE,
         {"1 Can not open the file because the samsung header contains."}, 4096, 4095, FALSE, {4}, 4096},
        {"46: the vendor header is refused before the mass header is looked at", 46, 1, 4096,
         [] { return VendorLed(2048); }, 1, FALSE, {"1 Can not open the file because the samsung header contains."},
         4096, 4095, FALSE, {4}, 4096},
        {"46 without a mass header", 46, 1, 4096, [] { return Pattern(2048); }, 1, FALSE,
         {"1 Can not open the file because the mass header not contains."}, 4096, 4095, FALSE, {4}, 4096},
        {"43 without a FAT header", 43, 1, 4096, [] { return Pattern(2048); }, 1, FALSE,
         {"1 Can not open the file because the FAT32/MBR header not contains."}, 4096, 4095, FALSE, {4}, 4096},
        {"208 without CAVHEAD0; the silent open loads it as a plain file", 208, 1, 4096,
         [] { return Pattern(2048); }, 1, FALSE, {"1 Magic Code does not match."}, 4096, 4095, TRUE, kLoadedKinds,
         4096},
        {"208 with CAVHEAD0", 208, 1, 4096, [] { return Tagged(2048, "CAVHEAD0"); }, 1, TRUE, kLoaded, 4096, 4095,
         TRUE, kLoadedKinds, 4096},
        {"255 without a mango header", 255, 1, 4096, [] { return Pattern(2048); }, 1, FALSE,
         {"1 Can not open the file because the mango header not contains."}, 4096, 4095, FALSE, {4}, 4096},
        {"259 without its tag; the silent open refuses the kind", 259, 1, 4096, [] { return Pattern(2048); }, 1,
         FALSE, {"1 The selected file is not eMMC SMD image file."}, 4096, 4095, FALSE, {}, 4096},
        {"259 whose header cannot be read", 259, 1, 4096, [] { return Tagged(1000, "EMMCSMDIMG"); }, 1, FALSE,
         {"1 Merge File Open Failed."}, 4096, 4095, FALSE, {}, 4096},
        {"259 of another device", 259, 1, 0x10000,
         [] { return WithName(Tagged(2048, "EMMCSMDIMG"), 1072, "DEV_C"); }, 1, FALSE,
         {"1 The device is different from Header information."}, 0x10000, 0xFFFF, FALSE, {}, 0x10000},
        {"262 of the selected device without its tag", 262, 1, 0x10000,
         [] { return WithName(Pattern(4096), 2096, kDevice); }, 1, FALSE,
         {"1 The selected file is not Merge SMD image file."}, 0x10000, 0xFFFF, FALSE, {}, 0x10000},
        {"262 larger than the device", 262, 1, 4096,
         [] { return WithName(Tagged(8192, "EMMCQCOM"), 2096, kDevice); }, 1, FALSE, {kBigger}, 4096, 4095, FALSE,
         {}, 4096, true},
        {"263 larger than the device", 263, 1, 8192, [] { return WithName(Pattern(9000), 7680, kDevice); }, 1, FALSE,
         {kBigger}, 8192, 8191, FALSE, {}, 8192, true},
        {"266 larger than the device", 266, 1, 1024, [] { return WithName(Pattern(2048), 480, kDevice); }, 1, FALSE,
         {kBigger}, 1024, 1023, FALSE, {}, 1024, true},
        {"268 whose two sizes pass 4 GiB only in 64 bits", 268, 1, 0x10000,
         [] {
             Bytes b = WithName(Pattern(2048), 480, kDevice);
             // 0xFFFFFFFF + 2 is 0x100000001. Added in 32 bits it would wrap to 1 and seem to fit
             // the device of 0x10000 bytes; only a 64-bit sum is refused.
             Put32(b, 40, 0xFFFFFFFF);
             Put32(b, 44, 2);
             return b;
         },
         1, FALSE, {kBigger}, 0x10000, 0xFFFF, FALSE, {}, 0x10000},
        {"277 of a device of the same family is sized from its header; its sums must still match", 277, 1,
         0x10000,
         [] {
             Bytes b = WithName(Pattern(2048), 480, "DEV_B");
             // The two sizes 0x3000 and 0x200 make a buffer of 0x3200 bytes ending at 0x31FF,
             // although the file holds only 2048. DEV_B passes as a sibling, so the load runs to
             // its end and the sums are what refuse it.
             Put64(b, 32, 0x3000);
             Put32(b, 48, 0x200);
             return b;
         },
         1, FALSE, With(kLoaded, {"1 The calculated Checksum/CRC value is different from Header information."}),
         0x3200, 0x31FF, FALSE, {}, 0x10000},
        {"269 without its tag", 269, 1, 0x10000, [] { return Pattern(2048); }, 1, FALSE,
         {"1 The selected file is not SMD image file."}, 0x10000, 0xFFFF, FALSE, {4}, 0x10000},
        {"269 larger than the device", 269, 1, 0x10000,
         [] {
             Bytes b = Tagged(2048, "EMMCQCOMBADA");
             // One byte more than the 0x10000 of the device, and taken from the header: the file
             // itself is only 2048 bytes long and would fit.
             Put64(b, 64, 0x10001);
             return b;
         },
         1, FALSE, {kBigger}, 0x10000, 0xFFFF, FALSE, {4}, 0x10000},
        {"269 shorter than its own header fails its verification", 269, 1, 0x10000,
         [] {
             Bytes b = Tagged(2048, "EMMCQCOMBADA");
             // The name and sums of this header lie at 88 to 115, so a size of 100 ends in the
             // middle of them. The buffer is already cut to 100 bytes when the verification
             // refuses the image, which is why both opens leave it at that size.
             Put64(b, 64, 100);
             return b;
         },
         1, FALSE, With(kLoaded, {"1 The device is different from Header information."}), 100, 99, FALSE,
         {5, 4, 5, 5, 4}, 100},
        {"271 larger than the device; the silent open loads it plainly", 271, 1, 4096,
         [] { return WithName(Tagged(4097, "QCOMMSM7X27A"), 2530, kDevice); }, 1, FALSE, {kBigger}, 4096, 4095,
         TRUE, kLoadedKinds, 4096, true},
        {"275 with 16 entries", 275, 1, 4096,
         [] {
             Bytes b = Pattern(2048);
             // The entry count sits in the first four bytes. 16 is refused and the next row takes
             // 15, so the two rows pin the limit from both sides.
             Put32(b, 0, 16);
             return b;
         },
         1, FALSE, {"0 Total Count Error."}, 4096, 4095, TRUE, kLoadedKinds, 4096},
        {"275 with 15 entries ends at the last one", 275, 1, 4096,
         [] {
             Bytes b = Pattern(3000);
             Put32(b, 0, 15);
             // Start 0x100 and length 0x80 of the last entry put the buffer end at 0x100 + 0x80 -
             // 1 = 0x17F. The silent open ignores the table.
             Put32(b, 968, 0x100);
             Put32(b, 972, 0x80);
             return b;
         },
         1, TRUE, kLoaded, 3000, 0x17F, TRUE, kLoadedKinds, 4096},
        {"275 whose last entry is empty has no end", 275, 1, 4096,
         [] {
             Bytes b = Pattern(3000);
             Put32(b, 0, 15);
             // Start 0 and length 0 add up to 0, and there is no last address before 0; the file
             // is refused with the same text as a bad count.
             Put32(b, 968, 0);
             Put32(b, 972, 0);
             return b;
         },
         1, FALSE, {"0 Total Count Error."}, 4096, 4095, TRUE, kLoadedKinds, 4096},
    };
    // Only these two packs are held against sums over the whole buffer. A row of another pack that
    // loads, such as the silent open of 271, is compared with the buffer's own sums only.
    for (const Row& row : rows) RunRow(row, row.pack == 208 || row.pack == 275);
}

// A device of 4 GiB: its bytes are counted in 64 bits, so a small file asks
// no size question.
TEST_F(TvwFileOpenTest, DeviceBytesBeyond32Bits) {
    // The buffer file stays sparse.
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return 0; });
    std::string bytes;
    // 0x80000000 units of 16 bits are 0x100000000 bytes. Held in 32 bits that would be 0, and the
    // file of 4097 bytes would look too large.
    TvwDeviceRecord r = tvwtest::Record({"MAKER", kDevice, 0, 3, 16, 0x80000000u});
    bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
    tvtest::WriteFile(LibraryPath(0), bytes + std::string(tvwlib::kTrailerSize, '\0'));
    Options().UnitSelection = 0;
    // Clearing and summing would walk all 4 GiB. With them off, their kind 5 requests are missing
    // as well, so "File Load ..." is the only line expected.
    Options().ClearSelectDevice = Options().ClearFileLoad = FALSE;
    Options().ChecksumFileLoad = Options().CRCSumFileLoad = FALSE;
    Options().OverSizeFileLoad = FALSE;
    ctrl->Buffer().OpenBufferFile(-1);
    ctrl->SelectedDevice = 0;
    ASSERT_TRUE(ctrl->ReloadLibrary());
    ASSERT_EQ(ctrl->Buffer().BufferSize(), 0x100000000ull);
    ctrl->RunFlag = 1;
    host.clear();
    std::string handed;
    EXPECT_EQ(Open(Written(Pattern(4097)), 1, &handed), TRUE);
    EXPECT_EQ(Requests(), (Texts{"4 File Load ..."}));
    // The hook is shared by every buffer file of the process, so it is taken off again for the
    // tests that follow.
    CMemoryMapFile::SetReserveHookForTest({});
}

// ---- Kinds with loaders of their own, silent refusals ----------------------

TEST_F(TvwFileOpenTest, KindsWithDialogsOfTheirOwn) {
    struct Case {
        uint32_t pack;
        std::string filter;
    };
    const Case cases[] = {
        {260, "eMMC SMD Image File(*.*)|*.*||"},
        {276, "eMMC SMD Image File(*.*)|*.*||"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pack);
        Device(c.pack, 1, 4096);
        desktop.openRequests.clear();
        // Cancelling is enough here: the filter shows which dialog was chosen, and `handed` must
        // keep its old text.
        desktop.opens = {std::nullopt};
        std::string handed = "untouched";
        EXPECT_EQ(Call(dispid_w::FileOpen, {Variant::BstrRef(&handed)}).boolVal(), FALSE);
        ASSERT_EQ(desktop.openRequests.size(), 1u);
        EXPECT_EQ(desktop.openRequests[0].filter, c.filter);
        EXPECT_EQ(handed, "untouched");
        // The silent open reads them as plain files.
        const std::string file = Written(Pattern(100));
        // The setup is not repeated, so what the cancelled dialog open sent has to be dropped by
        // hand.
        host.clear();
        EXPECT_EQ(Silent(file, 1), TRUE);
        EXPECT_EQ(Kinds(), kLoadedKinds);
    }
    // The silent open refuses the moviNAND kind before anything else.
    Device(56, 1, 4096);
    EXPECT_EQ(Silent(Written(Pattern(100)), 1), FALSE);
    EXPECT_EQ(Kinds(), std::vector<int>{MK_LOG});
    // The refusal comes before any sum is taken, so the mark left by Device() still stands.
    EXPECT_EQ(ctrl->HostChecksum, 0x1234);
}

TEST_F(TvwFileOpenTest, EmptyLibraryOpensNothing) {
    Device(0, 1, 4096);
    // Emptied after the setup, so a device is still selected by index while the library no longer
    // holds one. The open must then stop before it shows a dialog or reports an operation state.
    ctrl->Library().count = 0;
    std::string handed = "untouched";
    EXPECT_EQ(Call(dispid_w::FileOpen, {Variant::BstrRef(&handed)}).boolVal(), FALSE);
    EXPECT_TRUE(desktop.openRequests.empty());
    for (const auto& m : host.messages()) EXPECT_NE(m.msg, UM_OPERATION_STATE);
}

// ---- SMD images: die swap, stamping, identity ------------------------------

constexpr uint64_t kHalf512 = 0x2000000;

// Adds SMD images to the fixture. The large ones are sparse files with a four-byte marker at the
// start of each die, so a swap can be seen by reading two short places and not 64 MiB.
class TvwSmdOpenTest : public TvwFileOpenTest {
protected:
    // An unstamped SMD header of `dieSize` with the swap flag `swap`.
    static Bytes SmdHeader(uint32_t dieSize, uint32_t swap) {
        // The header is 160 bytes, and the dies follow it directly. The stamp field from 133 to
        // its end stays zero, which is what makes the image unstamped.
        Bytes h(160, '\0');
        PutText(h, 0, "SMDHEADA");
        PutText(h, 8, "MODEL-1");
        Put32(h, 108, dieSize);
        Put32(h, 116, swap);
        return h;
    }
    // A sparse file of `size` bytes: the header, then a marker at the start
    // of each die.
    std::string SparseSmd(uint64_t size, uint32_t dieSize) {
        const std::string p = env.Path("smd.bin");
        const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        const Bytes h = SmdHeader(dieSize, 1);
        EXPECT_EQ(pwrite(fd, h.data(), h.size(), 0), 160);
        EXPECT_EQ(pwrite(fd, "AAAA", 4, 160), 4);
        // The marker of the second die is written only if the file reaches that far; otherwise the
        // write would lengthen the file past the size asked for.
        if (size >= 160 + kHalf512 + 4) {
            EXPECT_EQ(pwrite(fd, "BBBB", 4, static_cast<off_t>(160 + kHalf512)), 4);
        }
        // Sets the final length. The stretches never written read as zeros and need no disk blocks
        // on file systems that support holes.
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        close(fd);
        return p;
    }
    Bytes At(uint64_t offset, size_t n) {
        Bytes out(n, '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(offset, out.data(), n));
        return out;
    }
};

TEST_F(TvwSmdOpenTest, UnstampedSmdIsSwappedAndStamped) {
    // The header and two dies of 0x2000000 bytes are 0x40000A0 bytes. The device is given exactly
    // that size, so no size question comes up.
    const uint64_t whole = 160 + 2 * kHalf512;
    Device(0, 1, static_cast<uint32_t>(whole));
    const std::string file = SparseSmd(whole, 0x4000000);
    std::string handed;
    ASSERT_EQ(Open(file, 1, &handed), TRUE);
    // The swap line stands between the load and the two sum lines, so the sums are taken over the
    // dies in their new order.
    EXPECT_EQ(Requests(), With({"5 26 -1", "4 File Load ...", "4 512Mbit SMD Binary Swap ..."}, {"5 16 -1", "5 17 -1"}));
    EXPECT_EQ(At(160, 4), "BBBB");
    EXPECT_EQ(At(160 + kHalf512, 4), "AAAA");
    // The stamp carries the device and the host sums.
    char sums[9];
    // Two sums of four hex digits and the closing zero fill the nine bytes exactly.
    std::snprintf(sums, sizeof sums, "%04X%04X", ctrl->HostChecksum, ctrl->HostCRC);
    // The stamp fills the end of the header: 19 bytes of zero-padded name from 133, then eight
    // digits from 152 up to 160, where the first die begins.
    EXPECT_EQ(At(133, 19), Bytes(kDevice) + Bytes(19 - std::strlen(kDevice), '\0'));
    EXPECT_EQ(At(152, 8), sums);
    EXPECT_EQ(Call(dispid_w::GetSMDDevice).bstrVal(), kDevice);
}

TEST_F(TvwSmdOpenTest, SwapNeedsBothDiesInFileAndBuffer) {
    struct Case {
        const char* name;
        uint64_t deviceSize, fileSize;
    };
    const uint64_t whole = 160 + 2 * kHalf512;
    // In the first case the file has only 16 bytes of its second die. In the second the file is
    // whole, but the buffer of 1 MiB does not hold even one die.
    const Case cases[] = {
        {"file shorter than its two dies", whole, 160 + kHalf512 + 16},
        {"buffer shorter than the two dies", 0x100000, whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Device(0, 1, static_cast<uint32_t>(c.deviceSize));
        // The second case has a file larger than its buffer. Without this the size question would
        // end the open before the header is looked at.
        Options().OverSizeFileLoad = TRUE;
        const std::string file = SparseSmd(c.fileSize, 0x4000000);
        std::string handed;
        EXPECT_EQ(Open(file, 1, &handed), FALSE);
        EXPECT_EQ(Requests(), With({"5 26 -1", "4 File Load ..."}, {"1 The SMD header is invalid."}));
        Device(0, 1, static_cast<uint32_t>(c.deviceSize));
        Options().OverSizeFileLoad = TRUE;
        EXPECT_EQ(Silent(file, 1), FALSE);
        // The silent open stops at the same point with the same text, but sends it as kind 4 where
        // the dialog open uses the warning kind 1.
        EXPECT_EQ(Requests(), With({"5 26 -1", "4 File Load ..."}, {"4 The SMD header is invalid."}));
    }
}

TEST_F(TvwSmdOpenTest, Unstamped269IsStampedAndASecondOpenVerifies) {
    Bytes image = Tagged(2048, "EMMCQCOMBADA");
    // Offset 64 holds the image size that the buffer takes over, hence 2048 bytes below and not
    // the 0x10000 of the device. The 28 bytes from 88 are the stamp, zeroed here to make the image
    // unstamped.
    Put64(image, 64, 2048);
    std::memset(image.data() + 88, 0, 28);
    const std::string file = Written(image);
    Device(269, 1, 0x10000);
    std::string handed;
    ASSERT_EQ(Open(file, 1, &handed), TRUE);
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 2048u);
    char stamp[9];
    std::snprintf(stamp, sizeof stamp, "%04X%04X", ctrl->HostChecksum, ctrl->HostCRC);
    const Bytes stamped = At(88, 28);
    // Unlike the SMD header tagged SMDHEADA, this one has a name field of 20 bytes, 88 to 107,
    // followed by the eight digits at 108.
    EXPECT_EQ(stamped, Bytes(kDevice) + Bytes(20 - std::strlen(kDevice), '\0') + stamp);

    // The stamped image verifies; a sibling of the device's family needs the
    // same sums; another device's does not. The dialog open warns, the silent
    // open logs why.
    std::memcpy(image.data() + 88, stamped.data(), 28);
    struct Again {
        const char* name;
        bool stampedSums;  // else "0000" twice
        BOOL ok;
        const char* why;
    };
    const char* const sumsDiffer = "The calculated Checksum/CRC value is different from Header information.";
    const char* const otherDevice = "The device is different from Header information.";
    // Name and sums are varied apart. DEV_B with the right sums passes, so the family id is enough
    // for the name; DEV_C fails even with the right sums, and the text shows that the device is
    // what refused it. The passing rows also need sums that come out the same with the stamp
    // filled in.
    for (const Again& a : {Again{kDevice, true, TRUE, nullptr}, Again{"DEV_B", true, TRUE, nullptr},
                           Again{"DEV_B", false, FALSE, sumsDiffer}, Again{kDevice, false, FALSE, sumsDiffer},
                           Again{"DEV_C", true, FALSE, otherDevice}}) {
        SCOPED_TRACE(std::string(a.name) + (a.stampedSums ? "" : ", sums 0000"));
        Bytes other = image;
        std::memset(other.data() + 88, 0, 20);
        PutText(other, 88, a.name);
        if (!a.stampedSums) std::memcpy(other.data() + 108, "00000000", 8);
        const std::string again = Written(other, "again.bin");
        Device(269, 1, 0x10000);
        EXPECT_EQ(Open(again, 1, &handed), a.ok);
        if (a.why) {
            // Only the last request is compared, since the lines of the load itself come before
            // the reason.
            EXPECT_EQ(Requests().back(), std::string("1 ") + a.why);
        }
        Device(269, 1, 0x10000);
        EXPECT_EQ(Silent(again, 1), a.ok);
        if (a.why) {
            EXPECT_EQ(Requests().back(), std::string("4 ") + a.why);
        }
    }
}

// A Q8x60M2K container of another device is refused before loading: by a
// warning box in both opens.
TEST_F(TvwSmdOpenTest, ContainerOfAnotherDeviceIsRefusedWithAWarning) {
    // The header without EXT4 entries, then its empty part-header area.
    for (const auto& [pack, tag] : {std::pair<uint32_t, const char*>{261, "Q8x60M2K_EMMCSMD"},
                                    {265, "Q8x60M2K_EMMC_Va"}}) {
        SCOPED_TRACE(pack);
        Bytes image(8192, '\0');
        PutText(image, 0, tag);
        // This kind of container keeps its device name at 1840. DEV_C is in the library but has no
        // family id in common with DEV_A.
        PutText(image, 1840, "DEV_C");
        const std::string file = Written(image);
        Device(pack, 1, 0x10000);
        std::string handed;
        EXPECT_EQ(Open(file, 1, &handed), FALSE);
        // The whole list is compared, so a "File Load ..." line would fail the test: the refusal
        // must come before loading starts.
        EXPECT_EQ(Requests(), Texts{"1 The device is different from Header information."});
        Device(pack, 1, 0x10000);
        EXPECT_EQ(Silent(file, 1), FALSE);
        EXPECT_EQ(Requests(), Texts{"1 The device is different from Header information."});
        EXPECT_EQ(ctrl->HostChecksum, 0x1234);
    }
}

// The identity in a merge image: the sums of the header-less part must match.
TEST_F(TvwSmdOpenTest, IdentityOfMergeImages) {
    Bytes image = Pattern(4096);
    // Clears name and sums together: 20 bytes of name from 480, then two fields of five bytes at
    // 500 and 505.
    std::memset(image.data() + 480, 0, 30);
    PutText(image, 480, kDevice);
    Device(266, 1, 0x10000);
    std::string handed;
    EXPECT_EQ(Open(Written(image), 1, &handed), FALSE);
    EXPECT_EQ(Requests().back(), "1 The calculated Checksum/CRC value is different from Header information.");
    // The sums of that load, written into the image, let it pass.
    char sums[11] = {};
    // Each sum takes four digits and a zero byte, which fills its field of five. The host sums can
    // be used although the open was refused, because that load had computed them before the
    // comparison failed.
    std::snprintf(sums, 6, "%04X", ctrl->HostChecksum);
    std::snprintf(sums + 5, 6, "%04X", ctrl->HostCRC);
    std::memcpy(image.data() + 500, sums, 10);
    Device(266, 1, 0x10000);
    // Stamping changed bytes of the image, yet the sums still match, because they leave out the
    // header that holds them.
    EXPECT_EQ(Open(Written(image, "stamped.bin"), 1, &handed), TRUE);
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 4096u);
}

// ---- Device selection by names ----------------------------------------------

TEST_F(TvwFileOpenTest, SelectDeviceSilentModeSizesTheBufferAndTellsTheUnits) {
    Device(0, 1, 4096);
    auto select = [&](const std::string& maker, const std::string& name) {
        return Call(dispid_w::SelectDeviceSilentMode, {Variant::Bstr(maker), Variant::Bstr(name)}).boolVal();
    };
    // Without units.
    EXPECT_EQ(select("MAKER", "DEV_B"), TRUE);
    EXPECT_EQ(ctrl->SelectedDevice, 1);
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 4096u);
    // An unknown name must leave the earlier selection in place, here index 1.
    EXPECT_EQ(select("MAKER", "DEV_X"), FALSE);
    EXPECT_EQ(ctrl->SelectedDevice, 1);

    // Every open unit gets the select frame.
    const auto units = FindUnits("12");
    // Clears the messages of the earlier selections, so that exactly one operation state is
    // counted for this one.
    host.clear();
    EXPECT_EQ(select("MAKER", "DEV_C"), TRUE);
    EXPECT_EQ(ctrl->SelectedDevice, 2);
    EXPECT_EQ(Count("UM_OPERATION_STATE 0 0"), 1u);
    for (const auto& unit : units) {
        const auto frames = unit->Frames();
        // Fatal, because the last frame is read next; finding the units may already have sent
        // others before it.
        ASSERT_FALSE(frames.empty());
        const auto& f = frames.back();
        EXPECT_EQ(f.code, 0x4001u);
        EXPECT_EQ(f.parameter, 0u);
        EXPECT_EQ(f.count, 1u);
        EXPECT_EQ(f.extra[0], 18u);
        EXPECT_EQ(f.extra[1], 0u);  // pack index
        // The number comes from the record Device() wrote, where all three devices have 3. It is
        // not the index 2 at which DEV_C stands in the library.
        EXPECT_EQ(f.extra[2], 3u);  // device number
    }
}

TEST_F(TvwFileOpenTest, SelectDeviceSilentModeFailsWhenTheBufferCannotBeMade) {
    Device(0, 1, 4096);
    // Set only after Device(), whose own buffer has to be made. DEV_C is twice as large as DEV_A,
    // so selecting it needs a new reservation, and that one fails.
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
    const BOOL ok = Call(dispid_w::SelectDeviceSilentMode, {Variant::Bstr("MAKER"), Variant::Bstr("DEV_C")}).boolVal();
    // Taken off before the checks, so the hook is gone whatever they find.
    CMemoryMapFile::SetReserveHookForTest({});
    EXPECT_EQ(ok, FALSE);
    // The system's reason comes first, then the general failure, both as kind 0.
    EXPECT_EQ(Requests(), (Texts{"0 No space left on device", "0 Create buffer failed."}));
}

// A malformed JEDEC field is named in the log with the file's own text, in
// either open: a file cut short and one without a fuse field are refused, a
// number past 64 bits is left out and the load stands.
TEST_F(TvwFileOpenTest, MalformedJedecFilesAreNamed) {
    for (const tvtest::MalformedJedec& c : tvtest::MalformedJedecFiles()) {
        for (const bool silent : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (silent ? ", silent" : ", dialog"));
            // Set up anew for each file and each mode, so that nothing a former load left in the
            // buffer or the message list can pass for a result of this one.
            Device(0, 2, 16);
            const std::string path = Written(Bytes(c.text), "in.jed");
            std::string handed;
            EXPECT_EQ(silent ? Silent(path, 1) : Open(path, 1, &handed), c.loads ? TRUE : FALSE);
            EXPECT_EQ(tvtest::JedecLogLines(Requests(), "4 "), c.lines);
            if (c.loads) {
                // The first two fuses are 1 and 0, one byte each. The length is given because a
                // string built from the literal alone would stop at the zero byte.
                EXPECT_EQ(Contents().substr(0, 2), Bytes("\x01\x00", 2));
            }
        }
    }
}

// With the clearing off, a binary open over a buffer that holds data, on a
// disk with room for only part of a run kept ahead, refused by a read error:
// the buffer is put back byte for byte and the line names the cause.
TEST_F(TvwFileOpenTest, RefusedBinaryOpenOnAFullDiskPutsTheBufferBack) {
    constexpr uint32_t kSize = 8 << 20;
    Device(0, 1, kSize);
    // Switched off after Device(), which turns it on. With clearing on, the old contents would be
    // gone by design and there would be nothing to put back.
    Options().ClearFileLoad = FALSE;
    ASSERT_EQ(ctrl->Buffer().BufferSize(), kSize);
    const Bytes before = Pattern(kSize);
    ASSERT_TRUE(ctrl->Buffer().WriteData(0, before.data(), before.size()));
    // As long as the buffer, but with the pattern started three bytes later. A file equal to the
    // buffer would hide a part that was overwritten and not restored.
    const std::string file = Written(Pattern(kSize + 3).substr(3));
    host.clear();
    // The run kept ahead is 4 MiB and the scratch room 3 MiB, so the room gives out before one run
    // is complete. The last value of the read fault, 5 << 19, is 2.5 MiB and lies below both.
    tvbuf::SetKeepAheadForTest(4 << 20);
    tvbuf::BufferUndo::SetScratchRoomForTest(3 << 20);
    tvbuf::SetCopyFaultForTest({EIO, EIO, 5 << 19});
    std::string handed = "untouched";
    const BOOL ok = Open(file, 1, &handed);
    // All three settings are undone before the checks, so that reading the buffer back and later
    // tests run without them.
    tvbuf::SetCopyFaultForTest({});
    tvbuf::BufferUndo::SetScratchRoomForTest(UINT64_MAX);
    tvbuf::SetKeepAheadForTest(0);
    EXPECT_EQ(ok, FALSE);
    EXPECT_EQ(Requests(), (Texts{"4 File Load ...",
                                 "4 " + file + " could not be read into the buffer (Input/output error)."}));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a mismatch.
    EXPECT_TRUE(Contents() == before) << "the buffer changed";
}

}  // namespace
