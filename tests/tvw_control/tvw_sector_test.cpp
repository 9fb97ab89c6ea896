// The device selection and sector dialogs over a Tarvel-W library, the
// sector setting of a moviNAND read and the adapter check on simulated units.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/dialogs/device_select_dlg.h"
#include "control/dialogs/logic/device_filter.h"
#include "control/dialogs/logic/sector_settings.h"
#include "control/dialogs/sector_dlg.h"
#include "tests/support/box_recorder.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace {

// Rows are written as bare brace lists, so the field order is part of the seeds in the tests
// below, and fields left off the end keep these defaults.
struct Device {
    std::string maker;
    std::string name;
    uint32_t pack = 1;
    uint16_t width = 8;
    uint32_t size = 0x100;
    uint32_t maxSector = 0;
    std::string package = "TSOP48";
    std::string adapter = "AD-48";
};

// The SetSector tests combine three helpers: SeedLibrary gives the control a chosen device,
// AnswerSectorDialog stands in for the operator, and Reports and CodeCount tell what reached the
// host and the units. host.clear() comes just before the call under test, so that lines from
// seeding and searching are not counted.
class TvwSectorTest : public tvwtest::TvwControlTest {
protected:
    // The library file of all units with these records, loaded for all
    // units, record `selected` chosen.
    void SeedLibrary(const std::vector<Device>& devices, int32_t selected = 0) {
        std::string bytes;
        for (const Device& d : devices) {
            // The braces fill DeviceSpec in its field order; the literal 1 is the device number,
            // the same for each record. Record() sets neither the package nor the sector limit, so
            // both are patched in afterwards.
            TvwDeviceRecord r = tvwtest::Record({d.maker, d.name, d.pack, 1, d.width, d.size, d.adapter});
            // Unlike the copies in Record(), this one may fill the field to its last byte, which
            // leaves a long package name without a NUL.
            std::memcpy(r.Package, d.package.data(), std::min(d.package.size(), sizeof r.Package));
            r.MaxSector = d.maxSector;
            bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
        // The version is exactly 12 characters, so replacing 12 bytes keeps the trailer at
        // kTrailerSize with zeros behind the text.
        std::string trailer(tvwlib::kTrailerSize, '\0');
        trailer.replace(0, 12, "TVW-1110-18A");
        tvtest::WriteFile(LibraryPath(0), bytes + trailer);
        Call(dispid_w::InitTVW, {Variant::I2(-1), Variant::I4(selected)});
        // A failed ASSERT leaves only this helper; the calling test still goes on.
        ASSERT_EQ(ctrl->SelectedDevice, selected);
        ASSERT_EQ(ctrl->Library().DeviceCount(), static_cast<int32_t>(devices.size()));
    }

    // The sector dialog as the operator fills it, or cancelled.
    void AnswerSectorDialog(std::string start, std::string count, int boot, bool ok = true) {
        // The texts are captured by copy because the hook runs later, inside the SetSector call,
        // when the arguments of this function are gone. It stays installed until another call
        // replaces it.
        platform::SetModalHook([=, this](const std::string& name) -> std::optional<int> {
            // A dialog of another name is cancelled too, so an unexpected one cannot pass for an
            // accepted sector setting.
            if (name != "CSectorSettingDlg" || !ok) return IDCANCEL;
            CSectorSettingDlg& dlg = ctrl->SectorDlg();
            // The hook takes the place of the modal run, so initialisation is called by hand, and
            // before the fields are set, so that it cannot overwrite the operator's entries.
            dlg.OnInitDialog();
            dlg.StartField()->setText(QString::fromStdString(start));
            dlg.CountField()->setText(QString::fromStdString(count));
            dlg.BootList()->setCurrentIndex(boot);
            dlg.OnOK();
            // A range that OnOK refuses leaves the dialog unaccepted and so reaches the control as
            // a cancel.
            return dlg.result() == QDialog::Accepted ? IDOK : IDCANCEL;
        });
    }

    std::string BufferBytes(size_t n) {
        std::string bytes(n, '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, bytes.data(), bytes.size()));
        return bytes;
    }

    // Log lines, boxes and operation states, without the firmware reports of
    // the frames.
    std::vector<std::string> Reports() const {
        // rfind with position 0 matches only at the start of a line, so it serves as a prefix
        // test; the lines keep the order in which the host got them.
        std::vector<std::string> lines;
        for (const std::string& l : Lines())
            if (l.rfind("UM_MESSAGE_REQUEST", 0) == 0 || l.rfind("UM_OPERATION_STATE", 0) == 0) lines.push_back(l);
        return lines;
    }

    static size_t CodeCount(const usbsim::Unit& unit, uint32_t code) {
        size_t n = 0;
        for (const auto& f : unit.Frames()) n += f.code == code;
        return n;
    }
};

// The sector block as the unit reads it: 32768 + P bytes, an 80-byte header
// of text fields, the fill byte behind it.
std::vector<uint8_t> ExpectedSectorBlock(size_t p, uint8_t fill, const std::string& start, const std::string& count,
                                         const std::string& boot) {
    // The fill goes over the whole block first and the header is zeroed after it. The texts are
    // then copied without a terminator: the zeros left around them end each field, so a text must
    // stay under 16 characters to keep clear of the next one.
    std::vector<uint8_t> block(32768 + p, fill);
    std::fill(block.begin(), block.begin() + 80, uint8_t{0});
    auto put = [&](size_t at, const std::string& text) { std::memcpy(block.data() + at, text.data(), text.size()); };
    put(0, "DORAVEVIDURI");
    put(16, start);
    put(32, count);
    // Hexadecimal for 512, the sector size by which SetSector's buffer length is reckoned below.
    put(48, "0X200");
    put(64, boot);
    return block;
}

// ---- the dialogs with the Tarvel-W library ----

TEST_F(TvwSectorTest, SelectionDialogListsEachManufacturerByItsExactName) {
    SeedLibrary({
        {"ABCD", "ABCD-1", 1, 16, 0x100, 0, "BGA153", "AD-153"},
        {"ABC", "ABC-2", 1, 8, 0x1000, 0, "TSOP48", "AD-48"},
        {"abc", "LOW-3", 1, 8, 0x10, 0, "SOP8", "AD-8"},
        {"ABC", "ABC-4", 1, 32, 0x40000000, 0, "QFN", "AD-QFN"},
    });
    // The dialog keeps a pointer to the catalog, so the catalog is declared first and is destroyed
    // after the dialog.
    const devsel::DeviceCatalog catalog = devsel::EntriesOf(ctrl->Library());
    CSelectDeviceDlg dlg;
    dlg.Library = &catalog;
    dlg.show();

    // "ABC" and "abc" both begin like "ABCD": each keeps its own entry.
    QListWidget* makers = dlg.ManufacturerList();
    QTreeWidget* rows = dlg.DeviceList();
    // Four records give three entries because the two \"ABC\" records share one; the entries stand
    // in the order in which the library first names them.
    ASSERT_EQ(makers->count(), 3);
    EXPECT_EQ(makers->item(0)->text(), "ABCD");
    EXPECT_EQ(makers->item(1)->text(), "ABC");
    EXPECT_EQ(makers->item(2)->text(), "abc");
    // Showing the dialog already selects the first manufacturer, so its single device is listed
    // before any row is chosen here.
    ASSERT_EQ(rows->topLevelItemCount(), 1);
    EXPECT_EQ(dlg.InfoField()->toPlainText(), "Total Selected Device: 4, Select: 1");

    makers->setCurrentRow(1);
    ASSERT_EQ(rows->topLevelItemCount(), 2);
    EXPECT_EQ(rows->topLevelItem(0)->text(0), "ABC-2");
    EXPECT_EQ(rows->topLevelItem(0)->text(1), "TSOP48");  // the package name alone
    EXPECT_EQ(rows->topLevelItem(0)->text(2), "AD-48");
    EXPECT_EQ(rows->topLevelItem(1)->text(0), "ABC-4");

    // The size in eight hex digits at least: (width / 8) * size.
    const std::pair<int, const char*> details[] = {
        {0, "Device : ABC-2\r\nManufacture : ABC\r\nDevice Size : 0x00001000(4096)\r\nAdapter : AD-48"},
        {1, "Device : ABC-4\r\nManufacture : ABC\r\nDevice Size : 0x100000000(4294967296)\r\nAdapter : AD-QFN"},
    };
    // ABC-2 is 8 bits wide: 1 * 0x1000 = 4096 bytes. ABC-4 is 32 bits wide: 4 * 0x40000000 =
    // 0x100000000, one more than 32 bits hold, so the product has to be formed in 64 bits, and it
    // takes nine digits.
    for (auto [row, text] : details) {
        rows->setCurrentItem(rows->topLevelItem(row));
        EXPECT_EQ(dlg.InfoText, text);
    }

    // A lower-case find text: the manufacturers with a match in any case.
    dlg.FindField()->setText("low");
    // The text is found in the device name LOW-3, not in a manufacturer's name; the manufacturer
    // stays listed because one of its devices matches.
    dlg.OnFindChanged();
    ASSERT_EQ(makers->count(), 1);
    EXPECT_EQ(makers->item(0)->text(), "abc");
    ASSERT_EQ(rows->topLevelItemCount(), 1);
    rows->setCurrentItem(rows->topLevelItem(0));
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // The result is the index of the record in the library, not the row in the filtered list,
    // which is 0 here.
    EXPECT_EQ(dlg.SelectedDevice, 2);
}

// For a limit M the cases pin these rules: a start up to M - 2 passes, start + count may reach M
// but not pass it, and the count lies between 1 and 3145727. With M = 1000, 997 + 3 = 1000 is
// accepted and 997 + 4 = 1001 is refused. The start is judged before the end: with M = 0 both are
// out of range and the start is reported.
TEST_F(TvwSectorTest, SectorDialogRangesWithTheRecordsSectorLimit) {
    SeedLibrary({
        {"SAMSUNG", "MOVI-1000", 300, 8, 0x100, 1000},
        {"SAMSUNG", "MOVI-BIG", 300, 8, 0x100, 4000000},
        {"SAMSUNG", "MOVI-0", 300, 8, 0x100, 0},
        {"SAMSUNG", "MOVI-1", 300, 8, 0x100, 1},
    });
    tvtest::BoxRecorder boxes;
    CSectorSettingDlg& dlg = ctrl->SectorDlg();
    dlg.Library = &ctrl->Library();

    struct Case {
        int device;
        const char* start;
        const char* count;
        const char* refusal;  // null: accepted
    } cases[] = {
        {0, "999", "1", "Start sector is less than 998"},
        {0, "998", "3", "End sector is less than 1000"},
        {0, "997", "3", nullptr},
        {0, "997", "4", "End sector is less than 1000"},
        {0, "0", "0", "Read sectors is larger than 1."},
        {1, "0", "3145728", "Read sectors is less than 3145727."},
        {1, "0", "3145727", nullptr},
        // A limit of 0 or 1 takes no read at all: nothing wraps.
        {2, "0", "1", "Start sector is less than -2"},
        {3, "0", "1", "Start sector is less than -1"},
    };
    // One dialog object serves all cases, so the recorded boxes, the device and the result are set
    // anew each time.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.device) + ": " + c.start + " + " + c.count);
        boxes.boxes.clear();
        dlg.DeviceIndex = c.device;
        // Without this an Accepted left by an earlier case would pass for the answer to the
        // present one.
        dlg.setResult(QDialog::Rejected);
        dlg.OnInitDialog();
        dlg.StartField()->setText(c.start);
        dlg.CountField()->setText(c.count);
        dlg.OnOK();
        if (c.refusal) {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            // Only the part behind the first '|' of a recorded box is compared. If there is no
            // '|', npos + 1 is 0 and the whole text is compared.
            EXPECT_EQ(boxes.boxes[0].substr(boxes.boxes[0].find('|') + 1), c.refusal);
            EXPECT_NE(dlg.result(), QDialog::Accepted);
        } else {
            EXPECT_TRUE(boxes.boxes.empty());
            EXPECT_EQ(dlg.result(), QDialog::Accepted);
            // No case touches the boot list, so this is the choice the dialog starts with.
            EXPECT_EQ(dlg.BootPartition, "USER");
        }
    }
    dlg.DeviceIndex = 0;
    dlg.OnInitDialog();
    EXPECT_EQ(dlg.windowTitle(), "Read Sector Setting. (MAX : 1000)");
}

TEST(TvwSectorBlock, StartGoesOutUnsigned) {
    // 0x80000000 is the smallest start whose top bit is set: printed as a signed number it would
    // come out as -2147483648.
    const std::vector<uint8_t> block = sector::BuildBlock({0x80000000u, 1, 512, "USER"}, 0xFF, 32768 + 64);
    ASSERT_EQ(block.size(), 32768u + 64);
    // Reading the field as a C string also shows that it is terminated: ten digits leave zero
    // bytes before the next field at 32.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + 16), "2147483648");
}

// ---- SetSector ----

TEST_F(TvwSectorTest, SetSectorSendsTheBlockToEveryUnitAndResizesTheBuffer) {
    SeedLibrary({{"SAMSUNG", "MOVI", 300, 8, 0x1000, 100000}});
    // The pattern is written before the call, so the last check of this test can tell a resized
    // buffer from a cleared one.
    ASSERT_TRUE(ctrl->Buffer().WriteData(0, std::string(0x1000, '\x11').data(), 0x1000));
    const auto units = FindUnits("01");
    Options().DefaultData = 0x5A;
    // 4096 + 2048 = 6144 lies well inside the limit of 100000; index 2 of the boot list is the one
    // sent as BOOT1.
    AnswerSectorDialog("4096", "2048", 2);
    host.clear();

    ASSERT_EQ(Call(dispid_w::SetSector).boolVal(), true);
    EXPECT_EQ(Reports(), std::vector<std::string>{"UM_OPERATION_STATE 0 0"});
    for (const auto& unit : units) {
        SCOPED_TRACE(unit->Info().friendlyName);
        const auto frames = unit->Frames();
        ASSERT_FALSE(frames.empty());
        // Only the last recorded frame is compared, so frames from the search before it do not
        // matter.
        EXPECT_EQ(frames.back().code, 0xF001u);
        EXPECT_EQ(frames.back().parameter, 0x34000000u);
        EXPECT_EQ(frames.back().count, 1u);
        const auto blocks = unit->SectorBlocks();
        ASSERT_EQ(blocks.size(), 1u);
        // The block length follows the packet size of each unit, so the expected block is built
        // per unit.
        EXPECT_EQ(blocks[0], ExpectedSectorBlock(unit->FramePackets(), 0x5A, "4096", "2048", "BOOT1"));
        // The size condition picks the large block transfer out of the short ones on the same
        // endpoint. Its timeout lies under a shared 3000 ms limit, so a range is checked and not
        // one value.
        bool asked = false;
        for (const auto& t : unit->Transfers())
            if (t.endpoint == 0x02 && t.requested > 4u * unit->FramePackets())
                asked |= t.timeoutMs > 2000 && t.timeoutMs <= 3000;  // what is left of 3000 ms
        EXPECT_TRUE(asked);
    }
    // The buffer at the sectors' size, not cleared.
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 2048u * 512);
    // BufferEnd is the last address, not the length: 2048 * 512 = 1048576 bytes end at 1048575.
    EXPECT_EQ(Options().BufferEnd, 2048 * 512 - 1);
    EXPECT_EQ(BufferBytes(0x1000), std::string(0x1000, '\x11'));
}

TEST_F(TvwSectorTest, SetSectorRefusals) {
    SeedLibrary({{"SAMSUNG", "MOVI", 300, 8, 0x1000, 100000}, {"SAMSUNG", "EMMC", 47, 8, 0x1000, 100000}});
    // Remembered so that each refusal can be shown to leave the buffer at its old size.
    const uint64_t size = ctrl->Buffer().BufferSize();

    // No unit open.
    AnswerSectorDialog("0", "16", 0);
    host.clear();
    EXPECT_EQ(Call(dispid_w::SetSector).boolVal(), false);
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 4 Not find Tarvel-W."});

    const auto units = FindUnits("01");
    // The block counts show that the units are served in turn: when unit 2 fails, unit 1 already
    // holds its block. A block cut off midway is not counted for unit 2.
    struct Case {
        const char* what;
        int32_t device;
        bool ok;  // the dialog's answer
        std::optional<usbsim::Fault> fault;  // of unit 2
        size_t blocks1, blocks2;
        std::vector<std::string> lines;
    } cases[] = {
        {"not a moviNAND device", 1, true, std::nullopt, 0, 0, {"UM_MESSAGE_REQUEST 4 Not supported device."}},
        {"cancelled", 0, false, std::nullopt, 0, 0, {"UM_OPERATION_STATE 0 0"}},
        {"frame refused", 0, true, usbsim::Fault::NoReply, 1, 0, {"UM_MESSAGE_REQUEST 4 Command send fail."}},
        {"block cut", 0, true, usbsim::Fault::RemovalMidBlock, 1, 0, {"UM_MESSAGE_REQUEST 4 Data send fail."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Units plugged in afresh: a reply the last case left owed is not.
        for (const auto& u : units) {
            bus.Remove(u);
            bus.Plug(u);
            u->ClearFaults();
        }
        ASSERT_EQ(Call(dispid_w::FindTVW).lVal(), 2);  // search again: both units open
        // The search sends frames of its own; the records are emptied after it so that the counts
        // below belong to SetSector alone.
        for (const auto& u : units) u->ResetRecords();
        // The fault is set only after the search, which needs an answer from both units to return
        // 2.
        if (c.fault) units[1]->SetFault(*c.fault);
        ctrl->SelectedDevice = c.device;
        AnswerSectorDialog("0", "16", 0, c.ok);
        host.clear();

        EXPECT_EQ(Call(dispid_w::SetSector).boolVal(), false);
        const auto lines = Reports();
        for (const std::string& l : c.lines) EXPECT_EQ(Count(l), 1u) << l;
        // Only this case compares the full list, which shows that an unsupported device is refused
        // before any operation state is reported. The other cases ask just that their line occurs
        // once.
        if (c.lines.front().find("Not supported") != std::string::npos) {
            EXPECT_EQ(lines, c.lines);
        }
        if (c.blocks1 == 0) {
            EXPECT_EQ(CodeCount(*units[0], 0xF001) + CodeCount(*units[1], 0xF001), 0u);  // no frame either
        }
        EXPECT_EQ(units[0]->SectorBlocks().size(), c.blocks1);
        EXPECT_EQ(units[1]->SectorBlocks().size(), c.blocks2);
        // The buffer takes its new size only when all units have their block, so a failure at unit
        // 2 leaves it alone.
        EXPECT_EQ(ctrl->Buffer().BufferSize(), size);
    }
}

TEST_F(TvwSectorTest, SetSectorReportsABufferThatCannotBeMade) {
    SeedLibrary({{"SAMSUNG", "MOVI", 300, 8, 0x1000, 100000}});
    const auto units = FindUnits("0");
    AnswerSectorDialog("0", "4096", 0);
    // The hook makes each reservation fail as if the disk were full.
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
    host.clear();
    EXPECT_EQ(Call(dispid_w::SetSector).boolVal(), false);
    // The hook is static and would fail later tests too, so it is taken off before the remaining
    // checks. The call above uses EXPECT, which goes on after a failure and still reaches this
    // line.
    CMemoryMapFile::SetReserveHookForTest({});
    // The unit received its block although the call failed: sending comes before the buffer is
    // made.
    EXPECT_EQ(units[0]->SectorBlocks().size(), 1u);
    EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 Create buffer failed."), 1u);
}

// ---- AdapterCheck ----

std::vector<std::string> UnitLines(const std::string& title, const std::array<std::array<uint16_t, 2>, 16>& counts) {
    // Builds the log of one unit: the title, then sixteen lines, with gang n taken from index n -
    // 1.
    std::vector<std::string> lines{"UM_MESSAGE_REQUEST 4 " + title};
    char text[64];
    for (int n = 1; n <= 16; ++n) {
        const auto [pass, fail] = counts[static_cast<size_t>(n - 1)];
        // One count of 0xFFFF is enough to mark a site as empty, even if the other count is an
        // ordinary number.
        if (pass == 0xFFFF || fail == 0xFFFF) std::snprintf(text, sizeof text, "GANG %02d  No Adapter", n);
        else std::snprintf(text, sizeof text, "GANG %02d  PASS:%05u  FAIL:%05u", n, pass, fail);
        lines.push_back(std::string("UM_MESSAGE_REQUEST 4 ") + text);
    }
    return lines;
}

TEST_F(TvwSectorTest, AdapterCheckLogsEveryUnitAndClearsEmptySites) {
    host.clear();
    EXPECT_EQ(Call(dispid_w::AdapterCheck).boolVal(), false);
    EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{"Not find Tarvel-W."});
    EXPECT_EQ(host.count(), 1u);

    const auto units = FindUnits("01");
    std::array<std::array<uint16_t, 2>, 16> counts{};
    // Each site gets its own pair, for example 107 and 1 for gang 2, so swapped sites or swapped
    // counts would show.
    for (uint16_t n = 0; n < 16; ++n) counts[n] = {static_cast<uint16_t>(100 * n + 7), n};
    counts[2] = {0xFFFF, 0xFFFF};  // site 3
    counts[15] = {12, 0xFFFF};     // site 16: a fail count of 0xFFFF alone
    // 65534 is the largest count that is not the empty mark, and it must still be printed as a
    // number.
    counts[0] = {65534, 0};
    units[0]->SetAdapterCounts(counts);
    // Unit 2 holds no adapter: every count reads 0xFFFF.
    std::array<std::array<uint16_t, 2>, 16> none;
    none.fill({0xFFFF, 0xFFFF});
    host.clear();

    ASSERT_EQ(Call(dispid_w::AdapterCheck).boolVal(), true);
    // The opening state is reported once for the whole check, the closing state once after each
    // unit.
    std::vector<std::string> expected{"UM_OPERATION_STATE 0 0"};
    for (const auto& [index, c] : {std::pair{0, counts}, std::pair{1, none}}) {
        const auto lines = UnitLines(units[static_cast<size_t>(index)]->Info().friendlyName + " #" +
                                         std::to_string(ctrl->Units().units[static_cast<size_t>(index)]->slot),
                                     c);
        expected.insert(expected.end(), lines.begin(), lines.end());
        expected.push_back("UM_OPERATION_STATE 1 0");
    }
    EXPECT_EQ(Reports(), expected);
    // These two literal lines check the helper as well; otherwise an error shared by UnitLines and
    // the control's format would go unseen.
    EXPECT_EQ(expected[1], "UM_MESSAGE_REQUEST 4 Tarvel-W #0");
    EXPECT_EQ(expected[2], "UM_MESSAGE_REQUEST 4 GANG 01  PASS:65534  FAIL:00000");

    // Gang n is bit n - 1: clearing bit 2 for site 3 and bit 15 for site 16 gives 0x7FFB.
    const uint16_t mask1 = 0xFFFF & ~(1u << 2) & ~(1u << 15);
    EXPECT_EQ(static_cast<uint16_t>(Call(dispid_w::GetUSBDeviceGangStatus, {Variant::I4(0)}).iVal()), mask1);
    EXPECT_EQ(static_cast<uint16_t>(Call(dispid_w::GetUSBDeviceStartGangStatus, {Variant::I4(0)}).iVal()), mask1);
    EXPECT_EQ(Call(dispid_w::GetUSBDeviceGangStatus, {Variant::I4(1)}).iVal(), 0);
    EXPECT_EQ(Call(dispid_w::GetUSBDeviceStartGangStatus, {Variant::I4(1)}).iVal(), 0);
    for (const auto& unit : units) {
        const auto frames = unit->Frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back().code, 0x10050u);
        EXPECT_EQ(frames.back().parameter, 0u);
        EXPECT_EQ(frames.back().count, 1u);
    }
}

TEST_F(TvwSectorTest, AdapterCheckStopsAtAShortOrMissingBlock) {
    const auto units = FindUnits("01");
    // Counts of zero are valid counts, so all sites of unit 1 hold an adapter here.
    std::array<std::array<uint16_t, 2>, 16> counts{};
    units[0]->SetAdapterCounts(counts);
    struct Case {
        const char* what;
        // Kept as a function because the damage must come after the search in the loop; done
        // earlier, it could keep unit 2 from opening.
        std::function<void()> breakUnit2;
        const char* box;  // error box, or none
    } cases[] = {
        {"short block", [&] { units[1]->SetAdapterCounts(counts, 40); }, "USB Data Receive Timeout Error."},
        {"frame refused", [&] { units[1]->SetFault(usbsim::Fault::NoReply); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes back what the last case did to unit 2 before the units are searched for again.
        units[1]->ClearFaults();
        units[1]->SetAdapterCounts(counts);
        ASSERT_EQ(Call(dispid_w::FindTVW).lVal(), 2);
        c.breakUnit2();
        host.clear();
        EXPECT_EQ(Call(dispid_w::AdapterCheck).boolVal(), false);
        // Unit 1 was logged whole, unit 2 not at all.
        EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 Tarvel-W #0"), 1u);
        EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 Tarvel-W #1"), 0u);
        EXPECT_EQ(Count("UM_OPERATION_STATE 1 0"), 1u);
        // For the refused frame no box text is laid down; that case checks only the result and the
        // log.
        if (c.box) {
            EXPECT_EQ(host.Texts(MK_ERROR), std::vector<std::string>{c.box});
        }
    }
}

}  // namespace
