// The unit EEPROM dialog of the Tarvel-Z control, offscreen: the units it
// works on, the frames a write sends and the check of a whole-image write.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "control/usb/setup_serial_num_dlg.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/tvz_control/tvz_fixture.h"

namespace {

using platform::BoxKind;

// Codes of the valid frames a unit took, polls left out.
std::vector<uint32_t> FrameCodes(const usbsim::Unit& unit) {
    // A frame that arrived damaged is dropped here too, so an empty result means that no valid
    // frame but polls came, not that nothing was sent.
    std::vector<uint32_t> codes;
    for (const usbsim::FrameRecord& f : unit.Frames())
        if (f.valid && f.code != usbsim::kPollCode) codes.push_back(f.code);
    return codes;
}

std::string EepromText(const usbsim::Unit& unit, size_t address, size_t count) {
    // Both iterators must come from one vector, so the image is held in a local. Nothing checks
    // the range: address + count must stay within the image. NUL bytes are kept in the result, so
    // padding can be compared too.
    const std::vector<uint8_t> image = unit.Eeprom();
    return std::string(image.begin() + static_cast<ptrdiff_t>(address),
                       image.begin() + static_cast<ptrdiff_t>(address + count));
}

class TvzEepromDialogTest : public tvztest::TvzDesktopTest<tvtest::ScriptedDesktop> {
protected:
    // The dialog on the control's units, shown, with the keys given held.
    std::unique_ptr<CSetupSerialNum> Show(Qt::KeyboardModifiers keys = Qt::NoModifier) {
        auto dlg = std::make_unique<CSetupSerialNum>(ctrl->Units(), -1);
        // The keys are captured by value because the dialog calls the query after Show has
        // returned.
        dlg->SetKeyQuery([keys] { return keys; });
        dlg->show();
        return dlg;
    }
};

TEST_F(TvzEepromDialogTest, ListsOnlyTheUnitsTheControlHolds) {
    // Two units; another unit list (another control) holds the second.
    auto mine = bus.Add(ZUnit(1, '0'));
    auto theirs = bus.Add(ZUnit(2, '1'));
    tvtest::WriteFile(env.moduleDir() + "/qlxmaster_tvz.bix", std::string(8192, '\x05'));
    tvusb::UsbTimings timings;
    // Waits return at once, so the search below costs no real time.
    timings.sleep = [](uint32_t) {};
    tvusb::CUSBLibrary other(TarvelZValues(), nullptr, env.moduleDir(), timings);
    // The other list searches first and so already holds its unit when the control searches.
    // FindTVZ must then count 1, although two units are on the bus.
    ASSERT_EQ(other.FindUsbUnits(1, TRUE), 1);
    ASSERT_EQ(Call(dispid_z::FindTVZ).iVal(), 1);
    // Records are cleared after both searches, so that the counts checked below come from the
    // dialog alone.
    mine->ResetRecords();
    theirs->ResetRecords();
    const std::vector<uint8_t> theirsBefore = theirs->Eeprom();

    auto dlg = Show();
    EXPECT_EQ(dlg->ListLabel()->text().toStdString(), "Tarvel-Z List");
    QComboBox* list = dlg->Combo(CSetupSerialNum::kUnitCombo);
    const tvusb::CUSBDevice& held = *ctrl->Units().units.at(0);
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->itemText(0).toStdString(),
              held.device->Info().friendlyName + " #" + std::to_string(held.slot));

    dlg->Button(CSetupSerialNum::kReadButton)->click();
    EXPECT_EQ(dlg->Combo(CSetupSerialNum::kUnitNumberCombo)->currentIndex(), 1);  // "0x00"
    // The entry index is the unit number plus one: 0x00 sits at 1, so 0x05 sits at 6.
    dlg->Combo(CSetupSerialNum::kUnitNumberCombo)->setCurrentIndex(6);            // "0x05"
    dlg->Button(CSetupSerialNum::kWriteButton)->click();
    EXPECT_EQ(desktop.BoxTexts(), std::vector<std::string>{"EEPROM write success."});
    EXPECT_EQ(EepromText(*mine, 0x1F30, 11), "SERIAL 0x05");
    // The unit the other list drives was neither read nor written, and that
    // list still holds it.
    EXPECT_EQ(theirs->Eeprom(), theirsBefore);
    // An unchanged image rules out only a write that altered it; this counter rules out a read.
    EXPECT_EQ(theirs->EepromCounters().readModes, 0u);
    ASSERT_EQ(other.units.size(), 1u);
    EXPECT_EQ(other.units[0]->unitNumber, 1);
}

TEST_F(TvzEepromDialogTest, WriteSendsNoQueryNorProtectFramesWhateverTheFirmware) {
    auto units = FindUnits("0");
    for (const char* firmware : {"TVW-1110-17Z", "TVW-1110-18A", "TVZ-2000-01A"}) {
        SCOPED_TRACE(firmware);
        tvusb::UsbUnitStatus s = ctrl->Units().units[0]->Status();
        // The id is zeroed first because the copy below leaves out the terminating NUL; otherwise
        // the tail of a longer id could remain.
        s.firmwareId = {};
        std::copy_n(firmware, std::strlen(firmware), s.firmwareId.begin());
        // The local s is a copy, so the changed id takes effect only once it is set back.
        ctrl->Units().units[0]->SetStatus(s);
        units[0]->ResetRecords();
        desktop.boxes.clear();
        auto dlg = Show();
        // In the first four lists entry 0 is a blank and entry n the digit n - 1: 3, 0, 10 and 1
        // give '2', ' ', '9' and '0', hence "HWREV 2. 90". Entry 8 of the last gives 0x07.
        const struct {
            int id, item;
        } picks[] = {{1033, 3}, {1034, 0}, {1035, 10}, {1036, 1}, {1037, 8}};
        for (const auto& p : picks) dlg->Combo(p.id)->setCurrentIndex(p.item);
        dlg->Button(CSetupSerialNum::kWriteButton)->click();

        EXPECT_TRUE(FrameCodes(*units[0]).empty());
        // The text takes 11 of the 16 bytes; the other five must be zero.
        EXPECT_EQ(EepromText(*units[0], 0x1F20, 16), std::string("HWREV 2. 90") + std::string(5, '\0'));
        EXPECT_EQ(EepromText(*units[0], 0x1F30, 16), std::string("SERIAL 0x07") + std::string(5, '\0'));
        ASSERT_EQ(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].kind, BoxKind::Information);
        EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-Z Information");
        EXPECT_EQ(desktop.boxes[0].text, "EEPROM write success.");
    }
}

TEST_F(TvzEepromDialogTest, WholeImageWriteChecksTheHeaderFirst) {
    auto units = FindUnits("0");
    usbsim::Unit& unit = *units[0];
    // The unit's own EEPROM with a changed revision: what a restore writes.
    std::vector<uint8_t> own = unit.Eeprom();
    // The revision text starts at 0x1F20 and "HWREV " takes six bytes, so this is its first digit.
    // The header stays the unit's own, while the image differs from what the unit holds, which
    // makes a write visible.
    own[0x1F26] = '7';
    std::vector<uint8_t> foreign = own;
    const uint8_t tarvelW[] = {0xC2, 0xB4, 0x04, 0x15, 0x00};
    std::copy(std::begin(tarvelW), std::end(tarvelW), foreign.begin());
    // It differs from the foreign header in the fourth byte alone, 0x13 against 0x15, and is
    // refused as well: the image has to match the header the unit holds, not just name the right
    // model.
    std::vector<uint8_t> chipHeader = own;  // a boot header with this model's ids
    const uint8_t tarvelZ[] = {0xC2, 0xB4, 0x04, 0x13, 0x00};
    std::copy(std::begin(tarvelZ), std::end(tarvelZ), chipHeader.begin());
    const std::vector<uint8_t> shortImage(own.begin(), own.end() - 1);

    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        bool headerUnreadable;
        const char* reply;  // the box after the question, or a part of it
        bool written;
    };
    const Case cases[] = {
        {"the unit's own header", own, false, "EEPROM write success", true},
        {"another model's boot header", foreign, false, "header", false},
        {"a header the unit does not hold", chipHeader, false, "header", false},
        {"one byte short", shortImage, false, "8191 bytes", false},
        {"the unit's header cannot be read", own, true, "cannot read", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = env.Path("image" + std::to_string(n++) + ".bin");
        tvtest::WriteFile(path, std::string(c.image.begin(), c.image.end()));
        const std::vector<uint8_t> before = unit.Eeprom();
        unit.ResetRecords();
        // A fresh desktop drops the boxes and any unused answers of the case before.
        desktop = tvtest::ScriptedDesktop{};
        desktop.answers = {IDYES};
        desktop.opens = {path};
        // The fault is set before the dialog opens and cleared after the click, so it covers
        // everything the dialog reads.
        unit.SetFault(usbsim::Fault::EepromReadFailure, c.headerUnreadable);
        // With Ctrl and Shift held, the Write button asks first and then writes a whole file;
        // without them it writes only the revision and serial texts, as in the tests above.
        auto dlg = Show(Qt::ControlModifier | Qt::ShiftModifier);
        dlg->Button(CSetupSerialNum::kWriteButton)->click();
        unit.ClearFaults();

        ASSERT_EQ(desktop.boxes.size(), 2u);
        EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-Z Question");
        EXPECT_EQ(desktop.boxes[0].text, "Are you sure you want to write EEPROM?");
        EXPECT_NE(desktop.boxes[1].text.find(c.reply), std::string::npos) << desktop.boxes[1].text;
        EXPECT_EQ(desktop.boxes[1].caption, c.written ? "Tarvel-Z Information" : "Tarvel-Z Error");
        EXPECT_TRUE(FrameCodes(unit).empty());
        if (c.written) {
            // This text has no full stop, unlike the "EEPROM write success." of the plain write.
            EXPECT_EQ(desktop.boxes[1].text, "EEPROM write success");
            EXPECT_EQ(unit.Eeprom(), c.image);
        } else {
            EXPECT_EQ(unit.Eeprom(), before);
            // The first case leaves the unit holding the same image that the last case offers, so
            // equal bytes prove nothing there. Only the packet count shows that the write was
            // refused.
            EXPECT_EQ(unit.EepromCounters().writePackets, 0u);
        }
    }
}

TEST_F(TvzEepromDialogTest, WithoutAUnitReadAndWriteSayNotFound) {
    // No search has run, so the control holds no unit and the list stays empty.
    auto dlg = Show();
    EXPECT_EQ(dlg->Combo(CSetupSerialNum::kUnitCombo)->count(), 0);
    dlg->Button(CSetupSerialNum::kReadButton)->click();
    dlg->Button(CSetupSerialNum::kWriteButton)->click();
    // One box for each click: without a unit, Write warns just as Read does and reports no
    // success.
    ASSERT_EQ(desktop.boxes.size(), 2u);
    for (const auto& box : desktop.boxes) {
        EXPECT_EQ(box.kind, BoxKind::Warning);
        EXPECT_EQ(box.caption, "Tarvel-Z Warning");
        EXPECT_EQ(box.text, "Not find Tarvel-Z.");
    }
}

}  // namespace
