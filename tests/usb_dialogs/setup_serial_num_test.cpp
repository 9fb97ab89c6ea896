// The serial-number dialog against simulated units: what it shows, what it
// reads and writes, the protect commands around a write, the whole-image
// write and the EEPROM dump; and the member that opens it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/usb/setup_serial_num_dlg.h"
#include "platform/desktop.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/usb/eeprom_units.h"

namespace {

namespace fs = std::filesystem;
using tvtest::EepromBytes;
using tvtest::FrameCodes;
using Box = tvtest::ScriptedDesktop::Box;
using platform::BoxKind;

// Frame codes as FrameCodes() returns them. The query stands first in each expected list below;
// unprotect and protect follow it just for firmware that takes them, with the EEPROM write between
// the two.
constexpr uint32_t kQuery = 0xE001;
constexpr uint32_t kUnprotect = 0x10070;
constexpr uint32_t kProtect = 0x10060;
constexpr Qt::KeyboardModifiers kNoKeys = Qt::NoModifier;
constexpr Qt::KeyboardModifiers kCtrl = Qt::ControlModifier;
const Qt::KeyboardModifiers kCtrlShift = Qt::ControlModifier | Qt::ShiftModifier;

// Each test adds simulated units to sim, opens them and works the dialog over *sim.units by
// control id. What the dialog then does is checked in three places: its combos, the unit's EEPROM
// and frame record, and the boxes and chooser requests collected in desktop. Modifier keys come
// from keys_ and not from the keyboard. Tests that loop over cases build their own EepromUnits in
// each pass, so that one case's EEPROM and lock state do not reach the next.
class SetupSerialNumTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override { platform::SetDesktop(&desktop); }
    // The desktop pointer refers to a member and a modal hook may refer to a test's locals, so
    // both are taken back before the fixture goes.
    void TearDown() override {
        platform::SetDesktop(nullptr);
        platform::SetModalHook({});
    }

    // The dialog on the open units, shown, with the keys held as given.
    std::unique_ptr<CSetupSerialNum> Show(Qt::KeyboardModifiers keys = Qt::NoModifier) {
        // With -1 the dialog starts on the first unit, which OpensWithTheUnitsAndBlankDigits
        // checks.
        auto dlg = std::make_unique<CSetupSerialNum>(*sim.units, -1);
        // The lambda reads keys_ at the moment of the query, so Hold() also reaches a dialog that
        // is already shown. It holds this, so the dialog must not outlive the fixture.
        dlg->SetKeyQuery([this] { return keys_; });
        keys_ = keys;
        dlg->show();
        return dlg;
    }
    void Hold(Qt::KeyboardModifiers keys) { keys_ = keys; }

    // Takes an item index, not a digit. Item 0 is the blank and item n is the digit n - 1, so item
    // 5 stands for 4.
    static void Select(CSetupSerialNum& dlg, int id, int item) { dlg.Combo(id)->setCurrentIndex(item); }
    static int Item(CSetupSerialNum& dlg, int id) { return dlg.Combo(id)->currentIndex(); }

    // An 8 KB image file with the unit's boot header and a pattern.
    std::string ImageFile(const std::string& name, size_t size, bool header = true) {
        // The pattern runs 3, 10, 17 and so on. As 7 is odd, it takes all 256 byte values before
        // it repeats, so swapped or shifted bytes show up in a comparison unless they moved by a
        // multiple of 256.
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
        const char boot[] = {'\xC2', '\xB4', '\x04', '\x15', '\x00'};
        // The header overwrites the first bytes and leaves the size as asked; the min keeps this
        // within files shorter than five bytes. Without the header the file begins 3, 10, 17, 24,
        // 31, which the dialog must turn down.
        if (header) bytes.replace(0, std::min<size_t>(5, size), boot, std::min<size_t>(5, size));
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }

    tvtest::ScriptedDesktop desktop;
    tvtest::EepromUnits sim{env};
    Qt::KeyboardModifiers keys_ = Qt::NoModifier;
};

TEST_F(SetupSerialNumTest, OpensWithTheUnitsAndBlankDigits) {
    sim.Add('1', 1);
    sim.Add('2', 2);
    ASSERT_EQ(sim.Open(), 2);
    auto dlg = Show();
    EXPECT_EQ(dlg->windowTitle().toStdString(), "Setup EEPROM Serial Number");
    EXPECT_EQ(dlg->ListLabel()->text().toStdString(), "Tarvel-W List");

    QComboBox* units = dlg->Combo(CSetupSerialNum::kUnitCombo);
    ASSERT_EQ(units->count(), 2);
    EXPECT_EQ(units->itemText(0).toStdString(), "Tarvel-W Programmer #0");
    EXPECT_EQ(units->itemText(1).toStdString(), "Tarvel-W Programmer #1");
    EXPECT_EQ(units->currentIndex(), 0);

    // The first four combos hold the revision digits and 1037 the unit digit. The object names
    // equal the control ids.
    for (int id : {1033, 1034, 1035, 1036, 1037}) {
        SCOPED_TRACE(id);
        QComboBox* combo = dlg->Combo(id);
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(combo->objectName().toStdString(), std::to_string(id));
        // One blank and ten digits.
        ASSERT_EQ(combo->count(), 11);
        EXPECT_EQ(combo->currentIndex(), 0);
        // The unit combo shows its digit as it stands in the serial text, so its last item reads
        // 0x09 where the others read 9.
        const std::string prefix = id == 1037 ? "0x0" : "";
        EXPECT_EQ(combo->itemText(0).toStdString(), prefix + "_");
        EXPECT_EQ(combo->itemText(1).toStdString(), prefix + "0");
        EXPECT_EQ(combo->itemText(10).toStdString(), prefix + "9");
    }
    const struct {
        int id;
        const char* text;
    } buttons[] = {{1032, "Read"}, {1031, "Write"}, {1, "OK"}};
    for (const auto& b : buttons) {
        ASSERT_NE(dlg->Button(b.id), nullptr);
        EXPECT_EQ(dlg->Button(b.id)->text().toStdString(), b.text);
        EXPECT_EQ(dlg->Button(b.id)->objectName().toStdString(), std::to_string(b.id));
    }
    dlg->Button(1)->click();
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

TEST_F(SetupSerialNumTest, ReadShowsTheDigitsOfTheSelectedUnit) {
    const struct {
        const char* hwrev;
        char unit;
        // The characters at offsets 6, 8, 9 and 10 of the HWREV text, then the unit character. In
        // "HWREV 3.1 7" they are 3, 1, a space and 7, giving items 4, 2, 0 and 8; unit 5 gives
        // item 6. A character that is no digit selects the blank.
        int items[5];  // 1033 .. 1037
    } cases[] = {
        {"HWREV 3.1 7", '5', {4, 2, 0, 8, 6}},
        {"HWREV 0.900", '9', {1, 10, 1, 1, 10}},
        {"HWREV x.y?z", ' ', {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hwrev);
        tvtest::EepromUnits one(env);
        // A different unit stands first, so the expected digits can come only from a read that
        // follows the unit combo.
        one.Add('0', 1);
        one.Add(c.unit, 2, {}, c.hwrev);
        ASSERT_EQ(one.Open(), 2);
        // Declared after the units it refers to, so it is destroyed before them at the end of each
        // pass.
        CSetupSerialNum dlg(*one.units, -1);
        dlg.SetKeyQuery([] { return Qt::KeyboardModifiers(Qt::NoModifier); });
        dlg.show();
        // Stale digits from an earlier read are replaced, blanks included.
        for (int id : {1033, 1034, 1035, 1036, 1037}) Select(dlg, id, 3);
        Select(dlg, CSetupSerialNum::kUnitCombo, 1);
        dlg.Button(1032)->click();
        const int ids[5] = {1033, 1034, 1035, 1036, 1037};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Item(dlg, ids[i]), c.items[i]) << ids[i];
        EXPECT_TRUE(desktop.boxes.empty());
    }
}

TEST_F(SetupSerialNumTest, FailedReadSaysSoAndChangesNothing) {
    auto unit = sim.Add('4');
    ASSERT_EQ(sim.Open(), 1);
    // Ctrl is held so that the test also shows that a failed read leaves no dump file.
    auto dlg = Show(kCtrl);
    // Set after Open(), so the fault meets the dialog's read and not the opening of the unit.
    unit->SetFault(usbsim::Fault::EepromReadFailure);
    Select(*dlg, 1037, 2);
    dlg->Button(1032)->click();
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].kind, BoxKind::Error);
    EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-W Error");
    EXPECT_EQ(desktop.boxes[0].text, "EEPROM read failed.");
    // The item chosen before the read must survive; a read that cleared the combos first would
    // leave 0 here.
    EXPECT_EQ(Item(*dlg, 1037), 2);
    EXPECT_FALSE(fs::exists(sim.folder() + "/EEPROM.bin"));
}

TEST_F(SetupSerialNumTest, CtrlReadDumpsTheWholeEepromIntoTheControlFolder) {
    auto unit = sim.Add('6');
    ASSERT_EQ(sim.Open(), 1);
    const std::string dump = sim.folder() + "/EEPROM.bin";
    auto dlg = Show();
    dlg->Button(1032)->click();
    EXPECT_FALSE(fs::exists(dump)) << "a plain read leaves no file";

    // The old content differs from the image in length and bytes, so the comparison below fails if
    // the dump is appended to it or skipped.
    tvtest::WriteFile(dump, "an older dump");
    // The same dialog now sees Ctrl, because the key query is asked again at the click.
    Hold(kCtrl);
    dlg->Button(1032)->click();
    const std::vector<uint8_t> image = unit->Eeprom();
    EXPECT_EQ(tvtest::ReadFile(dump), std::string(image.begin(), image.end()));
    EXPECT_EQ(Item(*dlg, 1037), 7);
    EXPECT_TRUE(desktop.boxes.empty());
    // No temporary file is left beside the dump.
    for (const auto& entry : fs::directory_iterator(sim.folder())) {
        // rfind with position 0 matches at the start of the name only, so this is a test for the
        // prefix. Its final dot lets EEPROM.bin itself pass.
        EXPECT_NE(entry.path().filename().string().rfind("EEPROM.bin.", 0), 0u) << entry.path();
    }
}

// The inner folder keeps EEPROM.bin from being an empty directory, which a plain remove could
// clear away. The dialog has to report the failure, name the file and leave the folder with its
// content.
TEST_F(SetupSerialNumTest, DumpThatCannotBeWrittenIsAnError) {
    sim.Add('6');
    ASSERT_EQ(sim.Open(), 1);
    // A folder in the place of the file: it cannot be replaced.
    fs::create_directories(sim.folder() + "/EEPROM.bin/inside");
    auto dlg = Show(kCtrl);
    dlg->Button(1032)->click();
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].kind, BoxKind::Error);
    EXPECT_NE(desktop.boxes[0].text.find("EEPROM.bin"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(sim.folder() + "/EEPROM.bin/inside"));
}

TEST_F(SetupSerialNumTest, WriteStoresUnitNumberAndRevision) {
    // This firmware gets no protect commands, so the write is checked here without them.
    auto unit = sim.Add('0', 1, "TVW-1110-17Z");
    ASSERT_EQ(sim.Open(), 1);
    auto dlg = Show();
    Select(*dlg, 1033, 2);  // 1
    Select(*dlg, 1034, 0);  // blank
    Select(*dlg, 1035, 1);  // 0
    Select(*dlg, 1036, 3);  // 2
    Select(*dlg, 1037, 5);  // 4
    dlg->Button(1031)->click();
    // Eleven characters of text and five zero bytes fill the 16-byte field, so nothing of an older
    // text stays behind it. The blank second digit is stored as a space, which keeps the later
    // digits at their offsets.
    EXPECT_EQ(EepromBytes(*unit, 0x1F20, 16), std::string("HWREV 1. 02") + std::string(5, '\0'));
    // The serial field follows directly, at 0x1F20 + 16. Both fields are written by one click.
    EXPECT_EQ(EepromBytes(*unit, 0x1F30, 16), std::string("SERIAL 0x04") + std::string(5, '\0'));
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].kind, BoxKind::Information);
    EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-W Information");
    EXPECT_EQ(desktop.boxes[0].text, "EEPROM write success.");

    // The blank unit item writes a space.
    Select(*dlg, 1037, 0);
    dlg->Button(1031)->click();
    EXPECT_EQ(EepromBytes(*unit, 0x1F30, 16), std::string("SERIAL 0x0 ") + std::string(5, '\0'));
}

// In string order the four identifiers rise, and the commands begin at TVW-1110-18A. TVW-1110-18
// without a letter is the nearest case below that edge, and TVW-1200-01B shows that a low last
// part does not count against a higher middle part.
TEST_F(SetupSerialNumTest, ProtectCommandsFollowTheFirmwareIdentifier) {
    const struct {
        const char* firmware;
        bool protects;
    } cases[] = {{"TVW-1110-17Z", false}, {"TVW-1110-18", false}, {"TVW-1110-18A", true}, {"TVW-1200-01B", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firmware);
        tvtest::EepromUnits one(env);
        auto unit = one.Add('0', 1, c.firmware);
        ASSERT_EQ(one.Open(), 1);
        // A unit that takes the commands starts locked.
        unit->SetWriteProtected(c.protects);
        // Drops what opening the unit recorded, so that the frames compared below belong to the
        // write alone.
        unit->ResetRecords();
        desktop.boxes.clear();
        CSetupSerialNum dlg(*one.units, -1);
        dlg.SetKeyQuery([] { return Qt::KeyboardModifiers(Qt::NoModifier); });
        dlg.show();
        Select(dlg, 1037, 9);
        dlg.Button(1031)->click();

        const std::vector<uint32_t> expected =
            c.protects ? std::vector<uint32_t>{kQuery, kUnprotect, kProtect} : std::vector<uint32_t>{kQuery};
        EXPECT_EQ(FrameCodes(*unit), expected);
        EXPECT_EQ(EepromBytes(*unit, 0x1F30, 11), "SERIAL 0x08");
        // The lock ends as it began: set again by the protect frame for newer firmware, still off
        // for older.
        EXPECT_EQ(unit->WriteProtected(), c.protects);
        EXPECT_EQ(desktop.BoxTexts(), std::vector<std::string>{"EEPROM write success."});
    }
}

// A refused unprotect stops the data write but not the closing protect frame. A refused protect
// comes after the data is stored, so the success box is shown first and the error second. With no
// answer to the query nothing further is sent.
TEST_F(SetupSerialNumTest, FailuresAroundTheWrite) {
    // Each case: what goes wrong, the boxes shown, the frames sent, and
    // whether the EEPROM was written.
    const struct {
        const char* what;
        const char* firmware;
        std::function<void(usbsim::Unit&)> fault;
        std::vector<std::string> boxes;
        std::vector<uint32_t> frames;
        bool written;
    } cases[] = {
        {"no answer to the query", "TVW-1110-18A", [](usbsim::Unit& u) { u.SetFault(usbsim::Fault::NoReply); },
         {"Please Set USB Mode."}, {kQuery}, false},
        {"unprotect refused", "TVW-1110-18A",
         [](usbsim::Unit& u) {
             // The script is copied, changed in its reply state and set back, so the rest of the
             // command's behaviour stays as the simulator had it.
             usbsim::CommandScript s = u.Script(kUnprotect);
             s.replyState = usbsim::kStateFailed;
             u.SetScript(kUnprotect, s);
         },
         {"EEPROM Unprotection failed."}, {kQuery, kUnprotect, kProtect}, false},
        {"protect refused", "TVW-1110-18A",
         [](usbsim::Unit& u) {
             usbsim::CommandScript s = u.Script(kProtect);
             s.replyState = usbsim::kStateFailed;
             u.SetScript(kProtect, s);
         },
         {"EEPROM write success.", "EEPROM Protection failed."}, {kQuery, kUnprotect, kProtect}, true},
        {"locked unit with old firmware", "TVW-1110-17Z", [](usbsim::Unit& u) { u.SetWriteProtected(true); },
         {"EEPROM write failed."}, {kQuery}, false},
        {"writes ignored", "TVW-1110-18A", [](usbsim::Unit& u) { u.SetFault(usbsim::Fault::WriteProtected); },
         {"EEPROM write failed."}, {kQuery, kUnprotect, kProtect}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::EepromUnits one(env);
        auto unit = one.Add('0', 1, c.firmware);
        ASSERT_EQ(one.Open(), 1);
        unit->ResetRecords();
        c.fault(*unit);
        // Taken before the click, as the reference for the cases in which nothing may be written.
        const std::vector<uint8_t> before = unit->Eeprom();
        desktop.boxes.clear();
        CSetupSerialNum dlg(*one.units, -1);
        dlg.SetKeyQuery([] { return Qt::KeyboardModifiers(Qt::NoModifier); });
        dlg.show();
        Select(dlg, 1037, 4);
        dlg.Button(1031)->click();

        EXPECT_EQ(desktop.BoxTexts(), c.boxes);
        for (const Box& b : desktop.boxes) {
            // The caption depends on the kind of box, so the protect failure shows both captions
            // in one write.
            EXPECT_EQ(b.caption, b.kind == BoxKind::Error ? "Tarvel-W Error" : "Tarvel-W Information") << b.text;
        }
        EXPECT_EQ(FrameCodes(*unit), c.frames);
        if (c.written) {
            EXPECT_EQ(EepromBytes(*unit, 0x1F30, 11), "SERIAL 0x03");
        } else {
            // The faults are lifted first, so the comparison is made on the unit's memory without
            // them.
            unit->ClearFaults();
            EXPECT_EQ(unit->Eeprom(), before);
        }
    }
}

// The firmware used here takes the protect commands. The unit is unlocked and locked again even
// when the operator answers no or the file is turned down, so the expected frames are the same in
// all cases.
TEST_F(SetupSerialNumTest, WholeImageWriteAsksAndTakesOnlyAFullImage) {
    const std::string good = ImageFile("good.bin", 8192);
    const std::string fifo = env.Path("fifo.bin");
    // Opening a FIFO for reading blocks until a writer comes, and here none does. A dialog that
    // opened it in the ordinary way would hang the test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::deque<int> answers;
        // No value stands for a cancelled chooser.
        std::optional<std::string> file;
        bool chooserShown;
        std::vector<std::string> boxes;  // after the question
        bool written;
    } cases[] = {
        {"answered no", {IDNO}, good, false, {}, false},
        {"chooser cancelled", {IDYES}, std::nullopt, true, {}, false},
        {"one byte short", {IDYES}, ImageFile("short.bin", 8191), true, {"8191 bytes"}, false},
        {"one byte long", {IDYES}, ImageFile("long.bin", 8193), true, {"8193 bytes"}, false},
        {"foreign header", {IDYES}, ImageFile("foreign.bin", 8192, false), true, {"boot header"}, false},
        {"missing file", {IDYES}, env.Path("gone.bin"), true, {"cannot read"}, false},
        {"a FIFO, never waited on", {IDYES}, fifo, true, {"cannot read"}, false},
        {"full image", {IDYES}, good, true, {"EEPROM write success"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::EepromUnits one(env);
        auto unit = one.Add('0', 1, "TVW-1110-18A");
        ASSERT_EQ(one.Open(), 1);
        unit->ResetRecords();
        const std::vector<uint8_t> before = unit->Eeprom();
        // Assigned in place: boxes, requests and answers start afresh, while the object keeps its
        // address and the pointer given to SetDesktop() stays valid.
        desktop = tvtest::ScriptedDesktop{};
        desktop.answers = c.answers;
        // When the question is answered no, this entry is left unused; the count of open requests
        // below checks that.
        desktop.opens = {c.file};
        CSetupSerialNum dlg(*one.units, -1);
        dlg.SetKeyQuery([] { return kCtrlShift; });
        dlg.show();
        dlg.Button(1031)->click();

        ASSERT_GE(desktop.boxes.size(), 1u);
        EXPECT_EQ(desktop.boxes[0].kind, BoxKind::Question);
        EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-W Question");
        EXPECT_EQ(desktop.boxes[0].text, "Are you sure you want to write EEPROM?");
        ASSERT_EQ(desktop.openRequests.size(), c.chooserShown ? 1u : 0u);
        if (c.chooserShown) {
            EXPECT_EQ(desktop.openRequests[0].filter, "EEPROM Binary File(*.*)|*.*||");
            EXPECT_TRUE(desktop.openRequests[0].mustExist);
        }
        // Box 0 is the question, so the results begin at index 1. The ASSERT keeps the loop below
        // within the list.
        ASSERT_EQ(desktop.boxes.size(), 1 + c.boxes.size());
        for (size_t i = 0; i < c.boxes.size(); ++i) {
            EXPECT_NE(desktop.boxes[1 + i].text.find(c.boxes[i]), std::string::npos) << desktop.boxes[1 + i].text;
        }
        if (c.written) {
            // This text has no full stop, unlike the one after a write of the digits.
            EXPECT_EQ(desktop.boxes[1].text, "EEPROM write success");
            EXPECT_EQ(desktop.boxes[1].kind, BoxKind::Information);
            EXPECT_EQ(tvtest::ReadFile(good), EepromBytes(*unit, 0, 8192));
        } else {
            for (size_t i = 1; i < desktop.boxes.size(); ++i) EXPECT_EQ(desktop.boxes[i].kind, BoxKind::Error);
            EXPECT_EQ(unit->Eeprom(), before);
            // Equal bytes alone would not rule out packets that wrote the same values again.
            EXPECT_EQ(unit->EepromCounters().writePackets, 0u);
        }
        // The unit is locked again whatever happened.
        EXPECT_EQ(FrameCodes(*unit), (std::vector<uint32_t>{kQuery, kUnprotect, kProtect}));
    }
}

TEST_F(SetupSerialNumTest, WholeImageWriteNeedsBothKeys) {
    auto unit = sim.Add('0', 1, "TVW-1110-17Z");
    ASSERT_EQ(sim.Open(), 1);
    // No key, Ctrl alone and Shift alone must each lead to the ordinary write. A single success
    // box also means that the question was not asked.
    for (Qt::KeyboardModifiers keys : {kNoKeys, kCtrl, Qt::KeyboardModifiers(Qt::ShiftModifier)}) {
        desktop.boxes.clear();
        auto dlg = Show(keys);
        dlg->Button(1031)->click();
        EXPECT_EQ(desktop.BoxTexts(), std::vector<std::string>{"EEPROM write success."});
        EXPECT_TRUE(desktop.openRequests.empty());
    }
}

TEST_F(SetupSerialNumTest, SetupOpensTheDialogOnlyWithAUnitOpen) {
    std::vector<std::string> shown;
    // Answers for the dialog and notes its name, so the test needs no operator and can tell
    // whether a dialog was asked for.
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        shown.push_back(name);
        return IDOK;
    });
    // With no unit open the call ends in one message request: no dialog and no device change.
    tvusb::SetupEEPROM(*sim.units, 0);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(sim.Requests(), std::vector<std::string>{"UM_MESSAGE_REQUEST 1 Not find Tarvel-W."});
    EXPECT_TRUE(sim.Messages(UM_DEVICE_CHANGE).empty());

    sim.Add('1');
    ASSERT_EQ(sim.Open(), 1);
    // With a unit open the dialog is shown once, and after it one UM_DEVICE_CHANGE is posted.
    tvusb::SetupEEPROM(*sim.units, 2);
    EXPECT_EQ(shown, std::vector<std::string>{"CSetupSerialNum"});
    EXPECT_TRUE(sim.Requests().empty());
    EXPECT_EQ(sim.Messages(UM_DEVICE_CHANGE), std::vector<std::string>{"UM_DEVICE_CHANGE 0 0"});
}

}  // namespace
