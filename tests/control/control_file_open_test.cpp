// The file open with its dialog and its silent twin: one table per family of
// image types, each row run through both, the dialog open checked by the
// texts it sends, the silent open by their kinds.
#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/ufs/ufs_header.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/net/control_ctrl.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "control/core/dispatch_table.h"
#include "control/buffer/base/messages.h"
#include "platform/desktop.h"
#include "tests/support/byte_fixtures.h"
#include "tests/support/malformed_jedec.h"
#include "tests/buffer/container_fixtures.h"
#include "tests/control/control_fixture.h"
#include "tests/support/no_block.h"

namespace {

using tvtest::Bytes;
// Requests() cuts this many characters off the front of each formatted request without comparing
// them, so the text must match what RecordingHost::Format puts there. "UM_MESSAGE_REQUEST 5 26 -1"
// comes out as "5 26 -1", the form the tables use.
constexpr const char* kRequest = "UM_MESSAGE_REQUEST ";

// Returns the scripted file under the scripted filter entry, and keeps the
// filter it was shown.
class OpenDesktop final : public platform::IDesktop {
public:
    // The filter entry is written back only when the test has set a positive index. With index
    // left at 0 the caller's own value in r.filterIndex stands, as with a chooser that does not
    // tell the entry.
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest& r) override {
        ++opened;
        filter = r.filter;
        if (r.filterIndex && index > 0) *r.filterIndex = index;
        return path;
    }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind, const std::string&, const std::string&) override { return IDOK; }

    // While this holds no value the dialog answers as if the operator had pressed Cancel.
    std::optional<std::string> path;
    int index = 0;
    int opened = 0;
    std::string filter;
};

using tvtest::Pattern;
using tvtest::Put32;
using tvtest::Put64;
using tvtest::PutText;

// SelectDevice gives the first record this name, and the header builders write it where an image
// names its device. Tests that look for a stamped identity compare exactly its five characters.
constexpr const char* kDevice = "DEV_A";

// One image and what both opens must make of it. The expected sizes are tied to deviceSize: an
// open refused before its load leaves bufferSize at deviceSize and bufferEnd one below it, while a
// refusal after the load leaves the size the image asked for.
struct Row {
    const char* name;
    uint16_t algorithm;
    uint8_t family;
    uint64_t deviceSize;
    std::function<Bytes()> file;
    int filterIndex;  // the dialog entry chosen; 1 binary file in every family but 1
    BOOL ok;
    // RunRow replaces the first "{path}" in a line by the path of the file it has written, since
    // the tables are built before that path is known.
    std::vector<std::string> requests;  // the dialog open: kind and text (kind 5: code and state)
    uint64_t bufferSize;
    // The offset of the last byte in use, counted inclusively. It is mostly bufferSize - 1, but a
    // type-275 image may end earlier: its row expects 999 in a buffer of 2000 bytes. RunRow holds
    // both Options().BufferEnd and the record's ChecksumEnd to it.
    uint64_t bufferEnd;
    // The silent open: result, kinds of its requests, buffer size.
    BOOL silentOk;
    // For a refused row the closing log line may be left out here, because RunRow adds it when the
    // list does not already end with MK_LOG. An accepted row must list its kinds in full.
    std::vector<int> silentKinds;
    uint64_t silentBufferSize;
};

// The requests of a load without warnings, in the order they are sent. kLoadedKinds gives the
// kinds of the same four, so the two constants have to be changed together.
const std::vector<std::string> kLoaded = {"5 26 -1", "4 File Load ...", "5 16 -1", "5 17 -1"};
const std::vector<int> kLoadedKinds = {5, 4, 5, 5};

class FileOpenTest : public tvtest::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this test
        // the lines below would go on with a control that may not exist.
        if (HasFatalFailure()) return;
        platform::SetDesktop(&desktop);
        ctrl->Buffer().OpenBufferFile(-1);
        // Clearing this flag during an open stops it, which ClearingAroundABinaryLoad uses on
        // purpose, so the tests need it set before they start.
        ctrl->RunFlag = 1;
    }
    // The desktop pointer leads to a member of this fixture and must be withdrawn before the
    // fixture goes. The reserve hook is not bound to the fixture either, so the ENOSPC set by one
    // test would otherwise reach the next. Both are undone before the base class takes the control
    // down.
    void TearDown() override {
        platform::SetDesktop(nullptr);
        CMemoryMapFile::SetReserveHookForTest({});
        ControlTest::TearDown();
    }

    // Changes the selected record the way a library download would.
    void EditDevice(const std::function<void(TVKDeviceRecord&)>& edit) {
        // The edit is made on a copy of the tables, which then replaces the library's tables as a
        // whole. Record 0 is the one SelectDevice selects, so call this after SelectDevice, which
        // installs new records and would drop the edit.
        TVKLibraryTables tables = ctrl->Library().Tables();
        edit(tables.Devices[0]);
        ctrl->Library().SetTables(std::move(tables));
    }

    // Installs two records, selects the first, makes a buffer of its size and forgets the messages
    // sent so far. The size must be at least 1, because the range ends are inclusive and set to
    // size - 1. The ASSERT only leaves this function, so a caller that cannot go on without a
    // buffer has to test HasFatalFailure() itself.
    void SelectDevice(uint16_t algorithm, uint8_t family, uint64_t size) {
        TVKDeviceRecord r{};
        // The record was zeroed above, so copying at most one byte less than the field leaves a
        // terminating zero behind the name.
        std::strncpy(r.Name, kDevice, sizeof r.Name - 1);
        r.Algorithm = algorithm;
        r.FileFamily = family;
        r.Size = static_cast<int64_t>(size);
        r.Width = 8;
        r.ChecksumStart = 0;
        r.ChecksumEnd = static_cast<int64_t>(size - 1);
        r.BufferEnd = static_cast<int64_t>(size - 1);
        r.PinInfo = -1;
        r.FamilyId = 7;
        // The copy keeps FamilyId 7 and differs in its name only. The type-262 row needs it: its
        // image names DEV_B and is accepted while DEV_A is selected.
        TVKDeviceRecord sibling = r;
        std::strncpy(sibling.Name, "DEV_B", sizeof sibling.Name - 1);
        tvtest::SelectFirstDevice(*ctrl, {r, sibling});
        ASSERT_TRUE(ctrl->CreateDeviceBuffer(ctrl->DeviceSize()));
        // Drops whatever the selection and the buffer creation sent, so that Requests(), Kinds()
        // and the message counts see the open alone.
        host.clear();
    }
    // The default name is the same for each call, so a second file written in one test replaces
    // the first. Pass another name when both must exist, or when the extension matters.
    std::string WriteFile(const Bytes& bytes, const std::string& name = "input.bin") {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }
    std::vector<std::string> Requests() {
        std::vector<std::string> out;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST) out.push_back(tvtest::RecordingHost::Format(m).substr(std::strlen(kRequest)));
        return out;
    }
    // The kind of a request travels in wParam, so this gives the first number of each line
    // Requests() returns, without its text.
    std::vector<int> Kinds() {
        std::vector<int> out;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST) out.push_back(static_cast<int>(m.wParam));
        return out;
    }
    // The path goes in by reference, and the open writes the chosen file into it. Seeding it with
    // "untouched" lets a test see whether that happened. A refused open still returns S_OK from
    // Invoke; the refusal is in the boolean result alone.
    int32_t InvokeOpen(std::string* path) {
        Variant arg = Variant::BstrRef(path);
        Variant result;
        EXPECT_EQ(ctrl->Invoke(dispid_k::FileOpen, &arg, 1, &result), S_OK);
        return result.boolVal() ? TRUE : FALSE;
    }
    // The type is 1 for a binary file and 2 for hex text. As in InvokeOpen, S_OK is expected even
    // when the file is refused.
    int32_t InvokeSilent(const std::string& path, int16_t type) {
        Variant args[2] = {Variant::Bstr(path), Variant::I2(type)};
        Variant result;
        EXPECT_EQ(ctrl->Invoke(dispid_k::FileOpenSilentMode, args, 2, &result), S_OK);
        return result.boolVal() ? TRUE : FALSE;
    }
    // Takes the size the buffer has at the time of the call, so after an open that resized it the
    // result has the new length. Compare lengths too when the resize itself is under test.
    Bytes Contents() {
        Bytes out(ctrl->Buffer().BufferSize(), '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, out.data(), out.size()));
        return out;
    }
    // The sums over the record's checksum range, from their definitions.
    void ExpectSums() {
        // Reads the range from the record after the open, because a load moves ChecksumEnd to the
        // new end of the buffer.
        const TVKDeviceRecord& r = *ctrl->Library().Device(0);
        Bytes all = Contents();
        // The sums were taken before the type-269 identity was stamped.
        if (r.Algorithm == 269) std::memset(all.data() + 88, 0, 28);
        // Both ends belong to the range, hence the + 1. For the type-275 row that loads, the range
        // 0 to 999 gives 1000 bytes of the 2000 in the buffer.
        const Bytes range = all.substr(static_cast<size_t>(r.ChecksumStart),
                                       static_cast<size_t>(r.ChecksumEnd - r.ChecksumStart + 1));
        uint32_t sum = 0;
        // Where char is signed, a byte FFh would count as -1 without the cast and add FFFFh to the
        // low 16 bits instead of 00FFh.
        for (char c : range) sum += static_cast<uint8_t>(c);
        // zlib inverts the start value it is given and inverts the result again. Passing FFFFFFFFh
        // therefore starts the register at 0, unlike the usual call that passes 0 and starts it at
        // FFFFFFFFh. The control keeps only the low 16 bits.
        const uint32_t crc =
            static_cast<uint32_t>(crc32_z(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(range.data()), range.size()));
        EXPECT_EQ(ctrl->Buffer().BufferChecksum(), sum & 0xFFFF);
        EXPECT_EQ(ctrl->Buffer().BufferCRC(), crc & 0xFFFF);
    }

    // Runs a row through the dialog open, then through the silent open.
    void RunRow(const Row& row) {
        SCOPED_TRACE(row.name);
        SelectDevice(row.algorithm, row.family, row.deviceSize);
        if (HasFatalFailure()) return;
        const std::string file = WriteFile(row.file());
        desktop.path = file;
        desktop.index = row.filterIndex;
        std::string handed = "untouched";
        EXPECT_EQ(InvokeOpen(&handed), row.ok);
        std::vector<std::string> expected = row.requests;
        for (std::string& line : expected)
            if (const size_t at = line.find("{path}"); at != std::string::npos) line.replace(at, 6, file);
        // The whole list is compared, so a request too many, one too few or two in another order
        // fails the row.
        EXPECT_EQ(Requests(), expected);
        EXPECT_EQ(ctrl->Buffer().BufferSize(), row.bufferSize);
        EXPECT_EQ(Options().BufferEnd, row.bufferEnd);
        EXPECT_EQ(ctrl->Library().Device(0)->ChecksumEnd, static_cast<int64_t>(row.bufferEnd));
        // The path handed back is tested for accepted rows only, since refused rows differ: a
        // refusal before the file is read leaves the caller's path alone, and one after the
        // reading has already written it. Tests further down pin both cases.
        if (row.ok) {
            EXPECT_EQ(handed, file);
            ExpectSums();
        }

        // The dialog open may have resized the buffer, moved the range ends and left its messages.
        // Selecting the device anew gives the silent open the same start, which is why its refused
        // rows expect deviceSize again.
        SelectDevice(row.algorithm, row.family, row.deviceSize);
        if (HasFatalFailure()) return;
        // The silent open has no filter list, so its type argument is derived from the entry the
        // row chose. Entry 1 of family 1 is hex text and becomes type 2; entry 1 of family 2 is
        // binary and becomes type 1.
        const bool binary = tvbuf::KindOfFilterIndex(row.family, row.filterIndex) == tvbuf::OpenKind::Binary;
        EXPECT_EQ(InvokeSilent(file, binary ? 1 : 2), row.silentOk);
        // Every refusal of the silent open ends with a log line that says why.
        std::vector<int> silentKinds = row.silentKinds;
        // An empty list turns into {4}, and {3} into {3, 4}. A list such as {5, 4, 4, 4} already
        // ends with the log line and stays as it is.
        if (!row.silentOk && (silentKinds.empty() || silentKinds.back() != MK_LOG)) silentKinds.push_back(MK_LOG);
        EXPECT_EQ(Kinds(), silentKinds);
        EXPECT_EQ(ctrl->Buffer().BufferSize(), row.silentBufferSize);
        if (row.silentOk) ExpectSums();
    }

    OpenDesktop desktop;
};

std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// ---- Data files by file family ----------------------------------------------

TEST_F(FileOpenTest, DataFilesByFamily) {
    // The first row shows where the two opens part: the dialog open cuts the 4096-byte buffer to
    // the 3000 bytes of the file, the silent one keeps 4096. In the family 5 rows a buffer of 16
    // bytes takes 16 fuses, so fuse 4000000000 and a QF of 4294967295 lie beyond it. JEDEC sums
    // eight fuses to a byte, lowest bit first: 05h + 0Fh = 14h, the C0014 in the file. The warning
    // is still expected, because the file's sum is held against the buffer's.
    const Row rows[] = {
        {"type 119 sizes the buffer to the file", 119, 2, 4096, [] { return Pattern(3000); }, 1, TRUE, kLoaded,
         3000, 2999, TRUE, kLoadedKinds, 4096},
        {"a binary file as large as the device asks nothing", 1, 2, 4096, [] { return Pattern(4096); }, 1, TRUE,
         kLoaded, 4096, 4095, TRUE, kLoadedKinds, 4096},
        {"one byte more asks, and No refuses", 1, 2, 4096, [] { return Pattern(4097); }, 1, FALSE,
         {"3 The file size is bigger the buffer. Continues?", "4 {path} is larger than the buffer and is not loaded."},
         4096, 4095, FALSE, {3}, 4096},
        {"family 1, All Hex entry: Intel records", 1, 1, 4096,
         [] { return Bytes(":0400000001020304F2\n:00000001FF\n"); }, 1, TRUE, kLoaded, 4096, 4095, TRUE,
         kLoadedKinds, 4096},
        {"family 1, All Hex entry: a binary file is refused with its reason in the log", 1, 1, 4096,
         [] { return Pattern(600); }, 1, FALSE, {"4 {path} holds no hexadecimal records."}, 4096, 4095, FALSE, {},
         4096},
        {"family 0, hex entry: Intel records", 1, 0, 4096, [] { return Bytes(":0400000001020304F2\n:00000001FF\n"); },
         2, TRUE, kLoaded, 4096, 4095, TRUE, kLoadedKinds, 4096},
        {"family 5 compares no pattern, asks nothing, and a file checksum that differs is a warning only", 1, 5, 16,
         [] { return Bytes("\x02*L0 1010000011110000*\r\nC0015*\r\n\x03"); }, 1, TRUE,
         {"5 26 -1", "4 File Load ...", "5 16 -1",
          "1 The file checksum and the buffer checksum are not identically.", "5 17 -1"},
         16, 15, TRUE, {5, 4, 5, 4, 5}, 16},
        // The load stands with the fuses the buffer takes; the operator is
        // told what was left out, by a warning or, opened silently, a log line.
        {"family 5: a fuse list four billion fuses on is left out, and said so", 1, 5, 16,
         [] { return Bytes("\x02*QF16*L0 1010000011110000*L4000000000 1010*\r\nC0014*\r\n\x03"); }, 1, TRUE,
         {"5 26 -1", "4 File Load ...",
          "1 The JEDEC file gives 4 fuses beyond the 16 the buffer takes, the first at fuse 4000000000: they were "
          "not taken.",
          "5 16 -1", "1 The file checksum and the buffer checksum are not identically.", "5 17 -1"},
         16, 15, TRUE, {5, 4, 4, 5, 4, 5}, 16},
        {"family 5: a fuse count of 2^32 - 1 is said to be left out", 1, 5, 16,
         [] { return Bytes("\x02*QF4294967295*L0 1010000011110000*\r\nC0014*\r\n\x03"); }, 1, TRUE,
         {"5 26 -1", "4 File Load ...",
          "1 The JEDEC file is for 4294967295 fuses (QF), the buffer takes 16: fuses 16 to 4294967294 were not taken.",
          "5 16 -1", "1 The file checksum and the buffer checksum are not identically.", "5 17 -1"},
         16, 15, TRUE, {5, 4, 4, 5, 4, 5}, 16},
        // A record cut short stops the load, its text says so, and none of the
        // file's records stay in the buffer, cleared again.
        {"family 1, All Hex entry: a record cut short refuses the file", 1, 1, 4096,
         [] { return Bytes(":0400000001020304F2\n:0400100001020304\n:00000001FF\n"); }, 1, FALSE,
         {"5 26 -1", "4 File Load ...",
          "1 Line 2 holds a record cut short: its byte count runs past the end of the line; the file is not loaded.",
          "4 {path} could not be read into the buffer: line 2 holds a record cut short."},
         4096, 4095, FALSE, {5, 4, 4, 4}, 4096},
        {"family 4: POF fuse packets", 1, 4, 4096,
         [] {
             // One fuse packet (tag 17): first fuse 0, 16 fuses as bytes.
             Bytes f("POF\0\0\0\1\0\3\0\0\0", 12);
             // The packet has 6 bytes of head and 12 behind them. The length 14 written at offset
             // 2 also counts the two bytes appended after the packet: 6 + 14 is the 20 bytes that
             // follow the 12-byte file head. Changing the number of fuse bytes means changing that
             // length as well.
             Bytes packet(6 + 12, '\0');
             packet[0] = 17;
             Put32(packet, 2, 14);
             Put32(packet, 12, 16);
             packet[16] = 1;
             return f + packet + "\xAB\xCD";
         },
         1, TRUE, kLoaded, 4096, 4095, TRUE, kLoadedKinds, 4096},
    };
    // RunRow cannot return a failure, and its early returns leave only the row at hand, so the
    // rows after a failed one are still run.
    for (const Row& row : rows) RunRow(row);
}

// A malformed JEDEC field is named in the log with the file's own text, in
// either open: a file cut short and one without a fuse field are refused, a
// number past 64 bits is left out and the load stands.
TEST_F(FileOpenTest, MalformedJedecFilesAreNamed) {
    for (const bool n : {false, true}) {
        if (n) {
            // The same files through a Tarvel-N control.
            ctrl->Release();
            // The new control takes the place of the old one in the fixture's own pointer, so the
            // helpers and SelectDevice work on it without change.
            ctrl = new CTarvelKActiveXACtrl(TarvelNValues());
            ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
            // These two lines repeat what SetUp did for the first control; the new one has had
            // neither.
            ctrl->Buffer().OpenBufferFile(-1);
            ctrl->RunFlag = 1;
        }
        for (const tvtest::MalformedJedec& c : tvtest::MalformedJedecFiles()) {
            for (const bool silent : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (silent ? ", silent" : ", dialog") +
                             (n ? ", Tarvel-N" : ", Tarvel-K"));
                SelectDevice(1, 5, 16);
                const std::string path = WriteFile(Bytes(c.text), "in.jed");
                desktop.path = path;
                desktop.index = 1;
                std::string handed;
                // Family 5 has a single filter entry, so the silent open is given type 1 although
                // a JEDEC file is text.
                EXPECT_EQ(silent ? InvokeSilent(path, 1) : InvokeOpen(&handed), c.loads ? TRUE : FALSE);
                EXPECT_EQ(tvtest::JedecLogLines(Requests(), "4 "), c.lines);
                if (c.loads) {
                    // The length is given because the expected text holds a zero byte, where a
                    // plain literal would end.
                    EXPECT_EQ(Contents().substr(0, 2), Bytes("\x01\x00", 2));
                }
            }
        }
    }
}

// A hex file refused part-way leaves the buffer as the clearing left it.
TEST_F(FileOpenTest, RefusedHexFileLeavesNoneOfItsRecords) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "dialog");
        SelectDevice(1, 1, 4096);
        // The first record is whole and would put 01 02 03 04 at offset 0. The second announces
        // four data bytes at 0010h and then stops before its checksum. The reader thus has good
        // data in hand when it must refuse, and the FFh expected from offset 0 on shows that this
        // data was not kept.
        const std::string path = WriteFile(":0400000001020304F2\n:0400100001020304\n");
        desktop.path = path;
        desktop.index = 1;
        std::string handed;
        EXPECT_EQ(silent ? InvokeSilent(path, 2) : InvokeOpen(&handed), FALSE);
        EXPECT_EQ(Contents(), Bytes(4096, '\xFF'));
    }
}

// An operator's road on the control: a binary image in the buffer, then a hex
// file refused at its third record; the buffer and the sums the window reads
// are those of the image (or of the cleared buffer, with the clearing on).
TEST_F(FileOpenTest, RefusedHexFileLeavesTheImageAndTheSumsTheWindowReads) {
    for (const bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "clearing on" : "clearing off");
        SelectDevice(0, 0, 4096);
        Options().ClearFileLoad = clear ? TRUE : FALSE;
        Bytes image(4096, '\0');
        // The image starts 1, 8, 15, 22 and repeats every 256 bytes, so the same four values stand
        // at 0100h. The two good records would leave 1, 2, 3, 4 at 0 and 5, 6, 7, 8 at 0100h, so a
        // leftover of either shows in the comparison.
        for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 1);
        ASSERT_EQ(InvokeSilent(WriteFile(image), 1), TRUE);
        // Taken after the image is loaded and before the hex file is tried, so it holds the sums
        // the window must still show when the clearing is off.
        const std::string sumsBefore = ctrl->GetCheckSumGUI() + ctrl->GetCRCSumGUI();
        const std::string path = WriteFile(":0400000001020304F2\n:0401000005060708E1\n:0400100001020304\n");
        EXPECT_EQ(InvokeSilent(path, 2), FALSE);
        const Bytes now = Contents();
        EXPECT_EQ(now, clear ? Bytes(4096, '\xFF') : image);
        // The expected sum is worked out from the bytes now in the buffer and cut to 16 bits. It
        // covers both passes, while the comparison with sumsBefore makes sense only where the
        // image has survived.
        uint32_t sum = 0;
        for (unsigned char c : now) sum += c;
        EXPECT_EQ(ctrl->GetCheckSumGUI(), tvbuf::SumText(static_cast<uint16_t>(sum)));
        if (!clear) {
            EXPECT_EQ(ctrl->GetCheckSumGUI() + ctrl->GetCRCSumGUI(), sumsBefore);
        }
    }
}

TEST_F(FileOpenTest, HexFileLandsWhereItsRecordsSay) {
    SelectDevice(1, 1, 4096);
    // The record gives address 0010h, and its checksum is the two's complement of the bytes before
    // it: 04 + 10 + 01 + 02 + 03 + 04 is 1Eh, and 100h - 1Eh is E2h.
    desktop.path = WriteFile(":0400100001020304E2\n:00000001FF\n");
    desktop.index = 1;
    std::string handed;
    ASSERT_EQ(InvokeOpen(&handed), TRUE);
    const Bytes data = Contents();
    EXPECT_EQ(data.substr(0x10, 4), Bytes("\x01\x02\x03\x04", 4));
    EXPECT_EQ(static_cast<uint8_t>(data[0]), 0xFF);  // cleared first
}

// ---- Image types with a header that sizes the buffer ----------------------

Bytes Header269(uint64_t size, size_t fileBytes) {
    // The size goes to offset 64, and the 28 identity bytes at 88 are zeroed, so a name found
    // there later was put there by the open. A file under 88 + 28 = 116 bytes cannot hold both and
    // stays a bare pattern, which drops the size argument; the 40-byte row relies on that.
    Bytes b = Pattern(fileBytes);
    if (fileBytes < 116) return b;
    Put64(b, 64, size);
    std::memset(b.data() + 88, 0, 28);
    return b;
}
// Puts the count n at 0 and the pair a, b behind n entries of 64 bytes. For n = 15 the pair lies
// at 8 + 960 = 968 and at 972. With 900 bytes there is no room for it and it is left out, which
// makes the row that is too short. The last byte in use is a + b - 1: 100 and 900 give 999, while
// 0 and 5000 give 4999, outside a buffer of 2000.
Bytes CountTable(uint32_t n, uint32_t a, uint32_t b, size_t fileBytes) {
    Bytes f = Pattern(fileBytes);
    Put32(f, 0, n);
    if (8 + 64 * n + 8 <= fileBytes) {
        Put32(f, 8 + 64 * n, a);
        Put32(f, 12 + 64 * n, b);
    }
    return f;
}
// fileBytes must be at least 1024, as that much is zeroed without a test; the shorter type-401
// file is made by cutting down a longer one. The length 12 takes in the zero after the 11
// characters of the tag. Slot 30 starts at 32 + 960 = 992 and ends with the block at 1024. The
// second name goes to 1504, which is offset 480 of the image behind the block, and is left out
// when the file ends before 1534.
Bytes CommonTar(const std::string& slot30, const std::string& imageDevice, size_t fileBytes) {
    Bytes f = Pattern(fileBytes);
    std::memset(f.data(), 0, 1024);
    PutText(f, 0, std::string("COMMON_TAR2", 12));
    PutText(f, 32 + 32 * 30, slot30);
    if (fileBytes < 1534) return f;
    std::memset(f.data() + 1504, 0, 30);
    PutText(f, 1504, imageDevice);
    return f;
}

// A UFS image holding a valid header block with no partitions, behind a
// common block when `tagged`.
Bytes UfsImage(bool tagged) {
    Bytes image = Pattern(tvbuf::kUfsDataOffset + 4096);
    auto block = std::make_unique<tvbuf::UfsHeader>();
    tvbuf::ResetUfsHeader(*block);
    // Set to 1 so that a later 0 in the buffer can only mean that the open cleared it, which
    // UfsBlockStepClearsProvisioningOf401Only looks for.
    block->Provisioning = 1;
    std::memcpy(image.data() + tvbuf::kUfsHeaderOffset, block.get(), sizeof *block);
    // With the tag the file is 1024 bytes longer, but the type-400 row expects the same buffer
    // size as for type 401: the common block is not loaded into the buffer.
    return tagged ? CommonTar(kDevice, kDevice, 1024) + image : image;
}

TEST_F(FileOpenTest, ImageTypesSizedFromTheirHeaders) {
    const std::string bigger = "1 The file size is bigger the buffer.";
    const std::string tooShort = std::string("1 ") + tvbuf::kFileTooShort;
    // The refused rows are of two sorts. Those with a lone message are refused before the load and
    // keep the device's size. Those built with With(kLoaded, ...) run the whole load and fail on
    // the header's checksum afterwards, so the size taken from the image stands although the open
    // returns false. For type 290 that is 3000 - 1024 = 1976 bytes.
    const Row rows[] = {
        {"269 takes its size from offset 64 and stamps its identity", 269, 2, 4096,
         [] { return Header269(2048, 3000); }, 1, TRUE, kLoaded, 2048, 2047, TRUE, kLoadedKinds, 2048},
        {"269 larger than the device is refused", 269, 2, 4096, [] { return Header269(8192, 3000); }, 1, FALSE,
         {bigger}, 4096, 4095, FALSE, {}, 4096},
        {"269 without a size keeps its buffer", 269, 2, 4096, [] { return Header269(0, 40); }, 1, FALSE,
         {"0 Create buffer failed."}, 4096, 4095, FALSE, {}, 4096},
        {"275 with a count of 16", 275, 2, 4096, [] { return CountTable(16, 0, 0, 2000); }, 1, FALSE,
         {"0 Total Count Error."}, 4096, 4095, TRUE, kLoadedKinds, 4096},
        {"275 with a count of 15 reads the pair at 968 and 972", 275, 2, 4096,
         [] { return CountTable(15, 100, 900, 2000); }, 1, TRUE, kLoaded, 2000, 999, TRUE, kLoadedKinds, 4096},
        {"275 whose end lies outside the buffer", 275, 2, 4096, [] { return CountTable(0, 0, 5000, 2000); }, 1,
         FALSE, {"0 Total Count Error."}, 4096, 4095, TRUE, kLoadedKinds, 4096},
        {"275 too short for its pair", 275, 2, 4096, [] { return CountTable(15, 0, 100, 900); }, 1, FALSE,
         {tooShort}, 4096, 4095, TRUE, kLoadedKinds, 4096},
        {"268 whose sizes add up beyond the device", 268, 2, 4096,
         [] {
             // The sizes 4000 and 97 add up to 4097, one byte more than the device holds. The name
             // at 480 matches, so the device test cannot be what refuses this file.
             Bytes f = Pattern(1000);
             PutText(f, 480, std::string(kDevice) + std::string(15, '\0'));
             Put32(f, 40, 4000);
             Put32(f, 44, 97);
             return f;
         },
         1, FALSE, {bigger}, 4096, 4095, FALSE, {}, 4096},
        {"266 naming another device", 266, 2, 4096,
         [] {
             // The zeros behind the name overwrite pattern bytes that would otherwise run on as
             // part of it.
             Bytes f = Pattern(1000);
             PutText(f, 480, std::string("OTHER") + std::string(15, '\0'));
             return f;
         },
         1, FALSE, {"1 The device is different from Header information."}, 4096, 4095, FALSE, {}, 4096},
        {"266 too short for its identity", 266, 2, 4096, [] { return Pattern(500); }, 1, FALSE, {tooShort}, 4096,
         4095, FALSE, {}, 4096},
        {"290 without its block", 290, 2, 4096, [] { return Pattern(3000); }, 1, FALSE,
         {"1 Can not open the file because the common header not contains."}, 4096, 4095, FALSE, {}, 4096},
        {"290 under 1,024 bytes", 290, 2, 4096, [] { return Pattern(1000); }, 1, FALSE, {tooShort}, 4096, 4095,
         FALSE, {}, 4096},
        {"290 listing the device in slot 30 passes the device test", 290, 2, 4096,
         [] { return CommonTar(kDevice, "DEV_OTHER", 3000); }, 1, FALSE,
         With(kLoaded, {"1 The calculated Checksum/CRC value is different from Header information."}), 1976, 1975,
         FALSE, {}, 4096},
        {"401 under 1,024 bytes with the block tag", 401, 2, 4096,
         [] { return CommonTar(kDevice, kDevice, 1100).substr(0, 1000); }, 1, FALSE, {tooShort}, 4096, 4095, FALSE,
         {}, 4096},
        {"401 without the block is sized to the whole file, then its UFS step fails", 401, 2, 4096,
         [] { return Pattern(3000); }, 1, FALSE,
         {"5 26 -1", "4 File Load ...", "4 UFS Header Read Error.",
          "4 {path} could not be read into the buffer: its UFS header was refused."},
         3000, 2999, FALSE, {}, 4096},
        {"401 with a valid UFS block loads whole", 401, 2, 0x80000, [] { return UfsImage(false); }, 1, TRUE, kLoaded,
         tvbuf::kUfsDataOffset + 4096, tvbuf::kUfsDataOffset + 4095, FALSE, {}, 0x80000},
        {"400 with its common block and a valid UFS block", 400, 2, 0x80000, [] { return UfsImage(true); }, 1, TRUE,
         kLoaded, tvbuf::kUfsDataOffset + 4096, tvbuf::kUfsDataOffset + 4095, FALSE, {}, 0x80000},
        {"259 sized by the sixteen sizes of its header", 259, 2, 4096,
         [] {
             // All sixteen sizes are written, the zeros too, because the pattern bytes left in an
             // unwritten field would count as a size. The first and the last are the ones set, so
             // a loop that misses either end shows. The expected buffer is 1536 + 600 + 400 = 2536
             // bytes.
             Bytes f = Pattern(3000);
             for (int k = 0; k < 16; ++k) Put32(f, 16 + 64 * k, k == 0 ? 600 : k == 15 ? 400 : 0);
             PutText(f, 1072, std::string(kDevice) + std::string(15, '\0'));
             return f;
         },
         1, FALSE, With(kLoaded, {"1 The calculated Checksum/CRC value is different from Header information."}),
         2536, 2535, FALSE, {}, 4096},
        {"259 shorter than its header", 259, 2, 4096, [] { return Pattern(1000); }, 1, FALSE,
         {"1 eMMC File Open Failed."}, 4096, 4095, FALSE, {}, 4096},
        {"262 of a device of the same family is sized to the file and accepted", 262, 2, 4096,
         [] {
             Bytes f = Pattern(3000);
             PutText(f, 2096, std::string("DEV_B") + std::string(15, '\0'));
             return f;
         },
         1, TRUE, kLoaded, 3000, 2999, FALSE, {}, 4096},
        {"263 naming the device at 7680", 263, 2, 16384,
         [] {
             Bytes f = Pattern(8000);
             PutText(f, 7680, std::string(kDevice) + std::string(15, '\0'));
             return f;
         },
         1, FALSE, With(kLoaded, {"1 The calculated Checksum/CRC value is different from Header information."}),
         8000, 7999, FALSE, {}, 16384},
        {"277 sized by the values at 32 and 48", 277, 2, 4096,
         [] {
             // The buffer follows the header and not the file: 1500 + 500 = 2000 bytes are
             // expected for a file of only 1000, and the load still runs to its end before the
             // checksum test refuses it.
             Bytes f = Pattern(1000);
             PutText(f, 480, std::string(kDevice) + std::string(15, '\0'));
             Put64(f, 32, 1500);
             Put32(f, 48, 500);
             return f;
         },
         1, FALSE, With(kLoaded, {"1 The calculated Checksum/CRC value is different from Header information."}),
         2000, 1999, FALSE, {}, 4096},
        {"46 without its header", 46, 2, 4096, [] { return Pattern(3000); }, 1, FALSE,
         {"1 Can not open the file because the mass header not contains."}, 4096, 4095, FALSE, {}, 4096},
        {"255 without its header", 255, 2, 4096, [] { return Pattern(3000); }, 1, FALSE,
         {"1 Can not open the file because the mango header not contains."}, 4096, 4095, FALSE, {}, 4096},
        {"201 without its header", 201, 2, 0x20000, [] { return Pattern(3000); }, 1, FALSE,
         {"1 Can not open the file because the FAT32/MBR header not contains."}, 0x20000, 0x1FFFF, FALSE, {},
         0x20000},
    };
    for (const Row& row : rows) RunRow(row);
}

TEST_F(FileOpenTest, StampedIdentityOf269StaysInTheBuffer) {
    SelectDevice(269, 2, 4096);
    ASSERT_EQ(InvokeSilent(WriteFile(Header269(2048, 3000)), 1), TRUE);
    EXPECT_EQ(Contents().substr(88, 5), "DEV_A");
}

// A vendor header in front of a FAT image is loaded with it, so the buffer
// holds the image up to its last byte.
TEST_F(FileOpenTest, VendorHeadedFatImageKeepsItsLastBytes) {
    SelectDevice(201, 2, 0x20000);
    tvbuf::VendorHeaderFields fields{};
    tvbuf::SetFieldText(fields, tvbuf::VendorField::Memory, kDevice);
    const auto header = tvbuf::EncodeVendorHeader(fields);
    Bytes image = Pattern(0x11000, 5);
    std::memset(image.data(), 0, 64);
    PutText(image, 0, "FATHEAD");
    Put32(image, 16, 0x1000);
    // Offset 556 lies behind the 64 bytes zeroed above and would still hold pattern bytes without
    // this line.
    Put32(image, 556, 0);
    const Bytes file = Bytes(reinterpret_cast<const char*>(header.data()), header.size()) + image;
    desktop.path = WriteFile(file);
    desktop.index = 1;
    std::string handed;
    EXPECT_EQ(InvokeOpen(&handed), TRUE);
    // A buffer sized to the image alone would lose as many bytes at its end as the vendor header
    // is long, so the size is checked against header and image together.
    EXPECT_EQ(ctrl->Buffer().BufferSize(), file.size());
    EXPECT_TRUE(Contents() == file);
}

// ---- Containers ---------------------------------------------------------------

TEST_F(FileOpenTest, ContainerFileIsAssembledAndItsBufferImageReadAsIs) {
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent" : "dialog");
        // The two passes get folders of their own, so the silent pass does not meet files made by
        // the dialog pass.
        tvtest::ContainerFixture fx = tvtest::GptExtFatFixture(env.Path(silent ? "s" : "d"));
        // The container and the finished image must lead to the same buffer: the first is put
        // together by the open, the second is taken as it stands.
        for (const std::string* path : {&fx.containerPath, &fx.imagePath}) {
            SelectDevice(251, 2, 0x800000);
            desktop.path = *path;
            desktop.index = 1;
            std::string handed;
            EXPECT_EQ(silent ? InvokeSilent(*path, 1) : InvokeOpen(&handed), TRUE) << *path;
            EXPECT_EQ(ctrl->Buffer().BufferSize(), fx.imageSize);
            EXPECT_EQ(Options().BufferEnd, fx.imageSize - 1);
            // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both images in
            // full.
            EXPECT_TRUE(Contents() == fx.image);
            ExpectSums();
        }
    }
}

TEST_F(FileOpenTest, ExpandedQ8x60ContainerGetsTheDeviceStamped) {
    tvtest::ContainerFixture fx = tvtest::Q8x60M2KFixture(env.Path("q"));
    SelectDevice(261, 2, 0x800000);
    ASSERT_EQ(InvokeSilent(fx.containerPath, 1), TRUE);
    EXPECT_EQ(Contents().substr(1840, 5), "DEV_A");
}

// A Q8x60M2K buffer image is tested against the selected device before
// anything is loaded: another device's image is refused with the buffer left
// as it was.
TEST_F(FileOpenTest, Q8x60BufferImageOfAnotherDeviceIsRefusedBeforeLoading) {
    for (const uint16_t algorithm : {261, 265}) {
        tvtest::ContainerFixture fx = algorithm == 261 ? tvtest::Q8x60M2KFixture(env.Path("q"))
                                                       : tvtest::Q8x60M2KVarFixture(env.Path("v"));
        // Read once per type. The row's lambda refers to it, and to the loop's other locals, by
        // reference, so the row must be run before this pass of the loop ends.
        const Bytes image = tvtest::ReadFile(fx.imagePath);
        const Row row{"another device's name at 1840", algorithm, 2, 0x800000,
                      [&] {
                          Bytes f = image;
                          // Clears the 20 bytes of the name field first, so that nothing of the
                          // former name remains behind the new one.
                          std::memset(f.data() + 1840, 0, 20);
                          PutText(f, 1840, "DEV_OTHER");
                          return f;
                      },
                      1, FALSE, {"1 The device is different from Header information."}, 0x800000, 0x7FFFFF, FALSE,
                      {}, 0x800000};
        RunRow(row);
    }
}

TEST_F(FileOpenTest, ForeignFileForAContainerTypeIsRefused) {
    SelectDevice(253, 2, 0x800000);
    desktop.path = WriteFile(Pattern(5000));
    std::string handed = "untouched";
    EXPECT_EQ(InvokeOpen(&handed), FALSE);
    EXPECT_EQ(Requests(), std::vector<std::string>{"1 Can not open the file because the EMMCBOOTGPT header not contains."});
    // The refusal comes before the file is read into the buffer, so the caller's path keeps its
    // value.
    EXPECT_EQ(handed, "untouched");
}

// ---- The dialog, the path and the kinds ---------------------------------------

TEST_F(FileOpenTest, FiltersFollowTheFileFamily) {
    ConfigOptions o;
    EXPECT_EQ(tvbuf::OpenFileFilter(2, o), "Binary File(*.*)|*.*||");
    EXPECT_EQ(tvbuf::OpenFileFilter(4, o), "Pof File(*.pof)|*.pof||");
    EXPECT_EQ(tvbuf::OpenFileFilter(5, o), "Jed File(*.jed)|*.jed||");
    const std::string hex = "*.hex;*.prg;*.s0;*.s1;*.s2;*.s19;*.mot;*.hex;*.tek;*.asc;*.xdv;*.xpv";
    EXPECT_EQ(tvbuf::OpenFileFilter(1, o), "All Hex File(" + hex + ")|" + hex + ";|Binary File(*.*)|*.*||");
    EXPECT_EQ(tvbuf::OpenFileFilter(3, o), "All Hex File(" + hex + ")|" + hex + "||");
    EXPECT_EQ(tvbuf::OpenFileFilter(0, o), "Binary File(*.*)|*.*;|All Hex File(" + hex + ")|" + hex + "||");
    // A family without a filter of its own gets the one of family 0.
    EXPECT_EQ(tvbuf::OpenFileFilter(9, o), tvbuf::OpenFileFilter(0, o));

    // Family 1 lists hex text first: its entry 1 is hex, entry 2 binary.
    EXPECT_EQ(tvbuf::KindOfFilterIndex(1, 1), tvbuf::OpenKind::HexText);
    EXPECT_EQ(tvbuf::KindOfFilterIndex(1, 2), tvbuf::OpenKind::Binary);
    EXPECT_EQ(tvbuf::KindOfFilterIndex(0, 1), tvbuf::OpenKind::Binary);
    EXPECT_EQ(tvbuf::KindOfFilterIndex(0, 2), tvbuf::OpenKind::HexText);

    // A chooser that does not tell the entry: the first entry matching the name.
    EXPECT_EQ(tvbuf::FilterIndexOfPath(tvbuf::OpenFileFilter(1, o), "/x/a.HEX"), 1);
    EXPECT_EQ(tvbuf::FilterIndexOfPath(tvbuf::OpenFileFilter(1, o), "/x/a.bin"), 2);
    EXPECT_EQ(tvbuf::FilterIndexOfPath(tvbuf::OpenFileFilter(4, o), "/x/a.bin"), 0);
}

TEST_F(FileOpenTest, CancelAndEarlyRefusalsLeaveThePathAlone) {
    SelectDevice(1, 2, 4096);
    std::string handed = "untouched";
    EXPECT_EQ(InvokeOpen(&handed), FALSE);  // Cancel
    // Shows that the open came as far as the dialog, so the false result is the Cancel and not an
    // earlier refusal.
    EXPECT_EQ(desktop.opened, 1);
    EXPECT_EQ(handed, "untouched");
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(desktop.filter, "Binary File(*.*)|*.*||");
}

TEST_F(FileOpenTest, PathIsHandedBackOnceReadEvenWhenAChecksFails) {
    SelectDevice(290, 2, 4096);
    desktop.path = WriteFile(CommonTar("DEV_X", kDevice, 3000));
    std::string handed;
    EXPECT_EQ(InvokeOpen(&handed), FALSE);
    // The open returned false and still handed the path back, so a caller has to go by the result
    // and cannot take a changed path as a sign of success.
    EXPECT_EQ(handed, desktop.path);
}

// The UFS step clears the provisioning flag of a type-401 block only.
TEST_F(FileOpenTest, UfsBlockStepClearsProvisioningOf401Only) {
    // The second value is the Provisioning byte expected after the load. UfsImage writes 1, so 0
    // means cleared and 1 means left alone.
    for (const auto& [algorithm, kept] : {std::pair<uint16_t, char>{401, 0}, {400, 1}}) {
        SCOPED_TRACE(algorithm);
        SelectDevice(algorithm, 2, 0x80000);
        desktop.path = WriteFile(UfsImage(algorithm == 400));
        std::string handed;
        EXPECT_EQ(InvokeOpen(&handed), TRUE);
        const Bytes all = Contents();
        // The header is found at the same offset for both types, although the type-400 file
        // carries 1024 bytes more in front, because its common block stays out of the buffer.
        EXPECT_EQ(all.substr(tvbuf::kUfsHeaderOffset, 7), "UFSHEAD");
        EXPECT_EQ(all[tvbuf::kUfsHeaderOffset + offsetof(tvbuf::UfsHeader, Provisioning)], kept);
    }
}

// The UFS step follows the reader also when the reader fails, and the open
// fails after it; a refused open leaves nothing of it in the buffer, which
// the clearing before the read left cleared.
TEST_F(FileOpenTest, UfsBlockStepRunsAfterAFailedReader) {
    const Bytes file = UfsImage(false);
    SelectDevice(401, 2, 0x80000);
    // Zero takes the place of FFh as the clearing value, so the final comparison also shows that
    // the clearing follows this option.
    Options().DefaultData = 0x00;
    Options().FileOffset = file.size();  // nothing left to read
    desktop.path = WriteFile(file);
    std::string handed = "untouched";
    EXPECT_EQ(InvokeOpen(&handed), FALSE);
    char why[96];
    std::snprintf(why, sizeof why, ": the file offset %zXh lies past the file's %zu bytes.", file.size(), file.size());
    EXPECT_EQ(Requests(), (std::vector<std::string>{"5 26 -1", "4 File Load ...",
                                                    "4 " + *desktop.path + " could not be read into the buffer" + why}));
    EXPECT_EQ(handed, "untouched");
    const Bytes all = Contents();
    // The size comes from the file even though nothing of it could be read. The comparison below
    // builds its zeros from the buffer's own length and would not notice a wrong size, so it is
    // settled here.
    ASSERT_EQ(all.size(), file.size());
    EXPECT_TRUE(all == Bytes(all.size(), '\0'));
}

// Types with open commands of their own show their own dialog: its Cancel
// ends the open before the file dialog of the other types.
TEST_F(FileOpenTest, TypesWithOpenCommandsOfTheirOwnGoTheirOwnWay) {
    for (uint16_t algorithm : {260, 276, 289}) {
        SelectDevice(algorithm, 2, 4096);
        // Answers the modal dialogs of these types with Cancel, whichever one is shown.
        platform::SetModalHook([](const std::string&) -> std::optional<int> { return IDCANCEL; });
        std::string handed = "untouched";
        EXPECT_EQ(InvokeOpen(&handed), FALSE) << algorithm;
        EXPECT_EQ(handed, "untouched");
        EXPECT_TRUE(Requests().empty()) << algorithm;
    }
}

// The same types reach a finished load when their dialog names a file of
// their kind: two SMD images and a sparse image of one raw and one
// don't-care block.
TEST_F(FileOpenTest, TypesWithOpenCommandsOfTheirOwnLoadTheirFiles) {
    const Bytes data = Pattern(4096, 5);
    // Builds the two SMD forms: a header of 1536 bytes, or of 2560 with the longer tag, followed
    // by the data. The data length goes to offset 16 in both, and only the first form has 1536 at
    // offset 20. The buffer takes header and data, so 5632 and 6656 bytes are expected.
    const auto smd = [&](bool second) {
        Bytes f(second ? 2560 : 1536, '\0');
        PutText(f, 0, second ? "EMMCSMDIMG2" : "EMMCSMDIMG");
        Put32(f, 16, static_cast<uint32_t>(data.size()));
        if (!second) Put32(f, 20, 1536);
        return f + data;
    };
    // The 32/16 form: a 32-byte file header and 16-byte chunk headers.
    Bytes sparse(32, '\0');
    Put32(sparse, 0, 0xED26FF3A);
    Put32(sparse, 4, 1);              // version 1.0
    Put32(sparse, 8, 32 | 16 << 16);  // header and chunk header sizes
    Put32(sparse, 12, 4096);
    Put32(sparse, 16, 2);  // blocks
    Put32(sparse, 20, 2);  // chunks
    Bytes raw(16, '\0'), skip(16, '\0');
    Put32(raw, 0, 0xCAC1);
    Put32(raw, 4, 1);
    // A chunk's total length includes its own 16-byte header: 16 + 4096 for the raw chunk, and the
    // bare 16 for the don't-care chunk, which carries no data though it stands for one block.
    Put32(raw, 8, 16 + 4096);
    Put32(skip, 0, 0xCAC3);
    Put32(skip, 4, 1);
    Put32(skip, 8, 16);
    sparse += raw + data + skip;

    struct Case {
        uint16_t algorithm;
        Bytes file;
        uint64_t bufferSize;
        Bytes head;  // the buffer's first bytes
    } cases[] = {
        {260, smd(false), 1536 + 4096, smd(false)},
        {276, smd(true), 2560 + 4096, smd(true)},
        {289, sparse, 4096 + 8 + 516, data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        SelectDevice(c.algorithm, 2, 16384);
        // The ten characters begin both SMD tags, so one pattern serves types 260 and 276. The
        // type-289 record gets it too, and its sparse file is expected to load although it does
        // not start with them.
        EditDevice([](TVKDeviceRecord& r) {
            r.Id[0].Offset = 0;
            r.Id[0].Count = 10;
            std::memcpy(r.Id[0].Bytes, "EMMCSMDIMG", 10);
        });
        desktop.path = WriteFile(c.file, "image.img");
        std::string handed = "untouched";
        EXPECT_EQ(InvokeOpen(&handed), TRUE);
        EXPECT_EQ(handed, *desktop.path);
        EXPECT_EQ(ctrl->Buffer().BufferSize(), c.bufferSize);
        EXPECT_TRUE(Contents().substr(0, c.head.size()) == c.head);
        const std::vector<std::string> got = Requests();
        // Without this stop, got.end() - 2 would point before the start of a shorter list. Only
        // the closing two requests are compared, so what a type's own dialog sends earlier does
        // not matter here.
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()), (std::vector<std::string>{"5 16 -1", "5 17 -1"}));
        ExpectSums();
    }
}

TEST_F(FileOpenTest, MismatchingIdPatternRefuses) {
    SelectDevice(1, 2, 4096);
    EditDevice([](TVKDeviceRecord& r) {
        r.Id[0].Offset = 4;
        r.Id[0].Count = 2;
        r.Id[0].Bytes[0] = 0xAB;
        r.Id[0].Bytes[1] = 0xCD;
    });
    const std::string file = WriteFile(Pattern(100));
    desktop.path = file;
    std::string handed = "untouched";
    EXPECT_EQ(InvokeOpen(&handed), FALSE);
    EXPECT_EQ(Requests(), std::vector<std::string>{"1 Magic Code does not match."});
    // Both opens run on the same selection, so the dialog's request must be dropped before the
    // silent open is judged.
    host.clear();
    EXPECT_EQ(InvokeSilent(file, 1), FALSE);
    EXPECT_EQ(Requests(), std::vector<std::string>{"4 Magic Code does not match."});  // logged only
}

// ---- The silent open ------------------------------------------------------------

TEST_F(FileOpenTest, SilentOpenRefusesItsTypesBeforeAnything) {
    const std::string file = WriteFile(Pattern(3000));
    for (uint16_t algorithm : {259, 260, 262, 263, 264, 266, 267, 268, 272, 273, 274, 276, 277, 279, 280, 290, 400,
                               401}) {
        SelectDevice(algorithm, 2, 4096);
        EXPECT_EQ(InvokeSilent(file, 1), FALSE) << algorithm;
        // Nothing but the line that says why.
        EXPECT_EQ(Requests(), std::vector<std::string>{"4 " + file + " is not loaded: image type " +
                                                       std::to_string(algorithm) + " takes the open with its dialog."})
            << algorithm;
        // Requests() looks at one sort of message only. The full count also rules out progress
        // messages, so no clearing or loading can have begun.
        EXPECT_EQ(host.messages().size(), 1u) << algorithm;
    }
}

TEST_F(FileOpenTest, SilentMangoRefusalLeavesTheBufferUntouched) {
    SelectDevice(255, 2, 4096);
    // A clearing before the refusal would have overwritten these four bytes.
    ASSERT_TRUE(ctrl->Buffer().WriteData(0, "keep", 4));
    EXPECT_EQ(InvokeSilent(WriteFile(Pattern(3000)), 1), FALSE);
    EXPECT_EQ(Contents().substr(0, 4), "keep");
}

TEST_F(FileOpenTest, SilentHexProbeRunsBeforeTheOperationStarts) {
    SelectDevice(1, 3, 4096);
    const std::string file = WriteFile(Pattern(600));
    EXPECT_EQ(InvokeSilent(file, 2), FALSE);
    EXPECT_EQ(host.messages().size(), 1u);  // no operation start, only the reason
    EXPECT_EQ(Requests(), std::vector<std::string>{"4 " + file + " holds no hexadecimal records."});
}

// Every refusal of the silent open ends with a log line that says why: the
// open's own text where it has one, else ours.
TEST_F(FileOpenTest, SilentRefusalsSayWhy) {
    // The name is only made up and no file is written under it, which gives the system's "No such
    // file" text.
    const std::string missing = env.Path("missing.bin");
    const std::string folder = env.Path("folder.bin");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    struct Case {
        const char* name;
        uint16_t algorithm;
        uint8_t family;
        // Called after SelectDevice and just before the open, so a case can set its options at the
        // right moment. The last one sets FileOffset to 5000, which the message shows as 1388h.
        std::function<std::string()> path;
        std::string why;  // the last request, after "4 " and the path
    };
    const Case cases[] = {
        {"missing file", 1, 2, [&] { return missing; }, " cannot be opened: No such file or directory."},
        {"folder", 1, 2, [&] { return folder; }, " cannot be opened: it is a folder."},
        {"file offset past the end", 1, 2,
         [&] {
             Options().FileOffset = 5000;
             return WriteFile(Pattern(100));
         },
         " could not be read into the buffer: the file offset 1388h lies past the file's 100 bytes."},
    };
    // This part has to come before the first SelectDevice, which fills the library and would end
    // the state it is about.
    ASSERT_TRUE(ctrl->Library().IsEmpty());
    EXPECT_EQ(InvokeSilent(missing, 1), FALSE);
    EXPECT_EQ(Requests(), std::vector<std::string>{"4 No device library: run Upload Library first."});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelectDevice(c.algorithm, c.family, 4096);
        const std::string path = c.path();
        EXPECT_EQ(InvokeSilent(path, 1), FALSE);
        const std::vector<std::string> requests = Requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back(), "4 " + path + c.why);
        // The offset set by a case would otherwise carry over into the opens that follow.
        Options().FileOffset = 0;
    }
    // The open's own text, as a log line.
    SelectDevice(255, 2, 4096);
    EXPECT_EQ(InvokeSilent(WriteFile(Pattern(3000)), 1), FALSE);
    EXPECT_EQ(Requests().back(), "4 Can not open the file because the mango header not contains.");
}

TEST_F(FileOpenTest, SilentFamilyTwoReadsBinaryWhateverTheKind) {
    SelectDevice(1, 2, 4096);
    const Bytes data = Pattern(4096, 9);
    // Type 2 asks for hex text, and the pattern holds no records, so only a binary read can fill
    // the buffer with it.
    EXPECT_EQ(InvokeSilent(WriteFile(data), 2), TRUE);
    EXPECT_TRUE(Contents() == data);
}

TEST_F(FileOpenTest, SilentOpenAndFileDownloadRefuseAFifoAtOnce) {
    const std::string fifo = env.Path("pipe.hex");
    // Opening a FIFO for reading normally waits until a writer appears. Nobody writes here, so an
    // open that fails to look at the file type first would hang, and ReturnsWithoutBlocking is
    // there to catch that.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SelectDevice(1, 1, 4096);
    struct Case {
        const char* name;
        std::function<int32_t()> call;
    };
    const Case cases[] = {
        {"binary open", [&] { return InvokeSilent(fifo, 1); }},
        {"hex open", [&] { return InvokeSilent(fifo, 2); }},
        {"file download",
         [&] {
             Variant arg = Variant::Bstr(fifo);
             Variant result;
             EXPECT_EQ(ctrl->Invoke(dispid_k::DownloadFileSilentMode, &arg, 1, &result), S_OK);
             return result.boolVal() ? TRUE : FALSE;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as TRUE, so the check below fails if the call does not come back with a result of
        // its own.
        int32_t ok = TRUE;
        EXPECT_TRUE(tvtest::ReturnsWithoutBlocking(fifo, [&] { ok = c.call(); }));
        EXPECT_EQ(ok, FALSE);
    }
}

// ---- Faults ------------------------------------------------------------------------

TEST_F(FileOpenTest, FailedResizeMapsTheOldBufferAgain) {
    SelectDevice(119, 2, 2048);
    desktop.path = WriteFile(Pattern(4000));
    // Refuses only a reservation of exactly 4000 bytes, the size of the file. The buffer of 2048
    // bytes can still be reserved again, and the test depends on that way back being open.
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t size) { return size == 4000 ? ENOSPC : 0; });
    std::string handed = "untouched";
    // The file is larger than the device's 2048 bytes, and the open has to get as far as the
    // resize for the hook to matter.
    Options().OverSizeFileLoad = TRUE;
    EXPECT_EQ(InvokeOpen(&handed), FALSE);
    const std::vector<std::string> requests = Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back(), "0 Create buffer failed.");
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 2048u);
    EXPECT_EQ(Options().BufferEnd, 2047u);
    EXPECT_EQ(ctrl->Library().Device(0)->ChecksumEnd, 2047);
    // Writes to the end of the old range, 2040 to 2044 of 2048, to show that the buffer is mapped
    // again and does not merely report its old size.
    EXPECT_TRUE(ctrl->Buffer().WriteData(2040, "later", 5));
    EXPECT_EQ(handed, "untouched");
}

// The clearing before a binary load: the bytes around the file are cleared,
// the clearing sends what a whole-buffer fill sends, and a load that does
// not run leaves the buffer as a fill of the same reach would.
TEST_F(FileOpenTest, ClearingAroundABinaryLoad) {
    constexpr uint64_t W = tvbuf::kWindowSize;
    // Four whole windows and ten bytes, so the clearing also has to deal with a last window that
    // is not full.
    const uint64_t size = 4 * W + 10;
    enum Stop { kNone, kAtLoad, kInFill };
    struct Case {
        const char* name;
        uint16_t algorithm;  // 282: cleared to 0x00
        uint64_t fileSize, fileOffset, bufferOffset;
        Stop stop;
    } cases[] = {
        {"the whole buffer", 1, size, 0, 0, kNone},
        {"a short file at a buffer offset", 1, 2 * W + 3, 0, W - 5, kNone},
        {"file and buffer offsets, zeros", 282, 3 * W, 100, 7, kNone},
        {"a file longer than the room after the offset", 1, size, 0, 3 * W + 1, kNone},
        {"stopped as the load begins", 1, 2 * W, 0, W + 1, kAtLoad},
        {"stopped in the clearing, zeros", 282, 3 * W, 0, W / 2, kInFill},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SelectDevice(c.algorithm, 2, size);
        if (HasFatalFailure()) return;
        Options().FileOffset = c.fileOffset;
        Options().BufferOffset = c.bufferOffset;
        const Bytes before = Pattern(size, 3);
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, before.data(), size));
        const Bytes file = Pattern(c.fileSize, 5);
        const std::string path = WriteFile(file);
        int positions = 0;
        host.clear();
        // The host's message handler is the way into a running open. One stop clears RunFlag when
        // the load announces itself, the other at the second progress position of the clearing.
        // The counter sits last in its condition and therefore counts in that case only.
        host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
            if (c.stop == kAtLoad && m.msg == UM_MESSAGE_REQUEST && m.text == tvbuf::kFileLoad) ctrl->RunFlag = 0;
            if (c.stop == kInFill && m.msg == UM_PROGRESS_POS && m.lParam == CC_CLEAR_BUFFER && ++positions == 2)
                ctrl->RunFlag = 0;
            return 0;
        });
        // A case that was stopped has left the flag at 0, and the next open would not run without
        // this.
        ctrl->RunFlag = 1;
        EXPECT_EQ(InvokeSilent(path, 1), c.stop == kNone ? TRUE : FALSE);
        // The handler refers to locals of this pass and would also act on the whole-buffer fill
        // below, so it is taken off as soon as the open returns.
        host.OnMessage(nullptr);
        std::vector<std::pair<UINT, WPARAM>> clearing;
        for (const auto& m : host.messages())
            if ((m.msg == UM_PROGRESS_RANGE || m.msg == UM_PROGRESS_POS) && m.lParam == CC_CLEAR_BUFFER)
                clearing.emplace_back(m.msg, m.wParam);

        const char fill = c.algorithm == 282 ? '\0' : '\xFF';
        // Stopped at the second position, the clearing has done two windows. In the other cases it
        // covers the whole buffer, also where the load itself was then stopped.
        const uint64_t reach = c.stop == kInFill ? 2 * W : size;
        Bytes expected = before;
        for (uint64_t a = 0; a < reach; ++a) expected[a] = fill;
        if (c.stop == kNone) {
            // The smaller of what the file has left and what the buffer has room for. With the
            // offset 3 * W + 1 the room is W + 9 bytes, so the rest of the file is not loaded;
            // with the file offset 100, 3 * W - 100 bytes are.
            const uint64_t n = std::min(c.fileSize - c.fileOffset, size - c.bufferOffset);
            expected.replace(c.bufferOffset, n, file.substr(c.fileOffset, n));
        }
        EXPECT_TRUE(Contents() == expected);

        // The same buffer cleared whole, by the fill the open stands for.
        host.clear();
        tvbuf::RunFlag go{1};
        // This overwrites the buffer, so it has to come after the contents were compared. Its
        // messages are what the open's own clearing is measured against.
        tvbuf::FillBuffer(ctrl->Buffer(), static_cast<uint8_t>(fill), &go);
        std::vector<std::pair<UINT, WPARAM>> whole;
        for (const auto& m : host.messages())
            if (m.msg == UM_PROGRESS_RANGE || m.msg == UM_PROGRESS_POS) whole.emplace_back(m.msg, m.wParam);
        // The full fill is not stopped, so only its start can be compared: the range and the first
        // two positions, three messages.
        if (c.stop == kInFill) whole.resize(std::min<size_t>(whole.size(), 3));
        if (c.stop == kInFill && !clearing.empty()) clearing.pop_back();  // the final position after a stop
        EXPECT_EQ(clearing, whole);
    }
}

TEST_F(FileOpenTest, FileThatShrinksWhileLoadingEndsWithAClearedBuffer) {
    SelectDevice(1, 2, 4096);
    const std::string file = WriteFile(Pattern(4096));
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        if (m.msg == UM_MESSAGE_REQUEST && m.text == tvbuf::kFileLoad) {
            // The open has already accepted a file of 4096 bytes when it sends this text, so the
            // cut to 100 bytes happens between the size test and the end of the reading.
            EXPECT_EQ(truncate(file.c_str(), 100), 0);
        }
        return 0;
    });
    desktop.path = file;
    std::string handed = "untouched";
    EXPECT_EQ(InvokeOpen(&handed), FALSE);
    EXPECT_EQ(Requests().back(),
              "0 File Load failed: " + file + " changed while it was read. The buffer was cleared to 0xFF.");
    // The 100 bytes that could still be read must not remain either: the buffer is FFh from its
    // first byte on.
    EXPECT_TRUE(Contents() == Bytes(4096, '\xFF'));
    EXPECT_EQ(handed, "untouched");
}

// With the clearing off the buffer is put back as the open found it, and the
// line tells of no clearing.
TEST_F(FileOpenTest, FileThatShrinksWhileLoadingWithoutTheClearingIsPutBack) {
    SelectDevice(1, 2, 4096);
    Options().ClearFileLoad = FALSE;
    Bytes former(4096, '\0');
    // A content unlike both the clearing value and the file, so neither a cleared nor a partly
    // loaded buffer can pass for the restored one.
    for (size_t i = 0; i < former.size(); ++i) former[i] = static_cast<char>(i * 7 + 1);
    ASSERT_TRUE(ctrl->Buffer().WriteData(0, former.data(), former.size()));
    const std::string file = WriteFile(Pattern(4096));
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        if (m.msg == UM_MESSAGE_REQUEST && m.text == tvbuf::kFileLoad) {
            EXPECT_EQ(truncate(file.c_str(), 100), 0);
        }
        return 0;
    });
    desktop.path = file;
    std::string handed = "untouched";
    EXPECT_EQ(InvokeOpen(&handed), FALSE);
    EXPECT_EQ(Requests().back(), "0 File Load failed: " + file + " changed while it was read.");
    EXPECT_TRUE(Contents() == former);
    EXPECT_EQ(handed, "untouched");
}

}  // namespace
