/*
 * Drives the configuration dialog through its real Qt widgets: a test assigns the options, shows
 * the dialog, acts as the operator and compares the options after OK or Cancel with the expected
 * ones. Controls are found by visible text, by the label they are the buddy of, or by object name,
 * so a changed caption shows up as a failure. Options have to be assigned before show, because the
 * tests expect the controls to be loaded at that point. Two option sets carry much of the load:
 * one unlike the defaults, and one with values the controls cannot represent. Message boxes land
 * in a scripted desktop, where the tests count and read them.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "control/dialogs/config_dlg.h"
#include "control/dialogs/config_pages.h"
#include "control/dialogs/hex_edit.h"
#include "platform/desktop.h"
#include "tests/dialogs/scripted_desktop.h"

// Failures name the options that differ.
void PrintTo(const ConfigOptions& o, std::ostream* os) {
    *os << "{DefaultData " << o.DefaultData << ", ClearFileLoad " << o.ClearFileLoad << ", ClearSelectDevice "
        << o.ClearSelectDevice << ", CompTrans " << o.CompTrans << ", FlushMMF " << o.FlushMMF << ", CRCSumFileLoad "
        << o.CRCSumFileLoad << ", ChecksumFileLoad " << o.ChecksumFileLoad << ", OverSizeFileLoad "
        << o.OverSizeFileLoad << std::hex << ", FileOffset " << o.FileOffset << ", BufferOffset " << o.BufferOffset
        << ", BufferStart " << o.BufferStart << ", BufferEnd " << o.BufferEnd << std::dec << ", UnitSelection "
        << o.UnitSelection << ", masks";
    // Cut to 40 characters, since HostOptions holds a mask of 40000 that would bury the rest of a
    // failure message.
    for (const std::string* mask : o.FileTypeMasks()) *os << " '" << mask->substr(0, 40) << "'";
    for (const UnitNetOptions* u : {&o.Unit1, &o.Unit2})
        *os << ", unit '" << u->Address << "' " << u->Port << " '" << u->Password << "'";
    *os << "}";
}

namespace {

using tvtest::ScriptedDesktop;

// Returns the first child of type W whose text is exactly the wanted one. findChildren walks the
// whole subtree, so passing a page as root confines the search to that page, which matters for
// captions such as "Default" that several pages share. A miss records a failure but does not stop
// the test, and the caller gets null.
template <class W>
W* ByText(QWidget* root, const QString& text) {
    for (W* w : root->findChildren<W*>())
        if (w->text() == text) return w;
    ADD_FAILURE() << "no control with the text " << text.toStdString();
    return nullptr;
}

// The field a label names.
template <class W = QLineEdit>
W* Field(QWidget* root, const QString& label) {
    // Going through the buddy also proves that the label is tied to its field. The dynamic_cast
    // gives null for a buddy of another class, so asking for CMyHexEdit checks the kind of field
    // as well.
    QLabel* l = ByText<QLabel>(root, label);
    W* field = l ? dynamic_cast<W*>(l->buddy()) : nullptr;
    // A missing label is reported twice, once by ByText and once here, while a label with a wrong
    // buddy is reported only here.
    if (!field) ADD_FAILURE() << "no field labelled " << label.toStdString();
    return field;
}

// Options unlike every default.
ConfigOptions ChangedOptions() {
    // Each value here can be shown by its control without loss, so a plain round trip has to give
    // it back.
    ConfigOptions o;
    o.DefaultData = 0x5A;
    o.ClearFileLoad = FALSE;
    o.ClearSelectDevice = TRUE;
    o.CompTrans = FALSE;
    o.FlushMMF = FALSE;
    o.CRCSumFileLoad = FALSE;
    o.ChecksumFileLoad = FALSE;
    o.OverSizeFileLoad = TRUE;
    // Ten hex digits, which fill an offset field to its limit, as BufferStart does. BufferOffset
    // and BufferEnd are shorter and so test the padded form.
    o.FileOffset = 0x123456789A;
    o.BufferOffset = 0x10;
    o.BufferStart = 0xFFFFFFFFFF;
    o.BufferEnd = 0x1FFFFF;
    o.UnitSelection = 2;
    // Numbering the masks "*.m0", "*.m1" and so on makes them differ from each other, so two
    // exchanged fields cannot go unnoticed.
    int n = 0;
    for (std::string* mask : o.FileTypeMasks()) *mask = "*.m" + std::to_string(n++);
    // The ports 1 and 65535 are the two ends of the accepted range, and the empty password of the
    // second unit is acceptable too.
    o.Unit1 = {"127.0.0.2", 1, "pw1"};
    o.Unit2 = {"127.0.0.3", 65535, ""};
    return o;
}

// Options the host can set but the controls cannot show as they are: BOOLs
// other than 0 and 1, a default data value past a byte, 64-bit offsets, an
// unknown unit selection, masks that are not UTF-8 or longer than a line
// edit holds, and unit settings past the fields' limits and checks.
ConfigOptions HostOptions() {
    ConfigOptions o;
    // Three hex digits against a field of two: reading the field back would lose part of the
    // value.
    o.DefaultData = 0x1A5;
    // A check box yields only checked or not, so -1, 2, 7 and 3 survive only if an untouched box
    // is not written back.
    o.ClearFileLoad = -1;
    o.ClearSelectDevice = 2;
    o.CompTrans = -1;
    o.FlushMMF = 7;
    o.CRCSumFileLoad = -1;
    o.ChecksumFileLoad = 3;
    o.OverSizeFileLoad = -1;
    // Sixteen hex digits, six more than the offset fields let the operator type.
    o.FileOffset = 0xFEDCBA9876543210;
    o.BufferOffset = 0x123456789AB;
    o.BufferStart = 0x1;
    o.BufferEnd = 0xFFFFFFFFFFFFFFFF;
    o.UnitSelection = 7;
    int n = 0;
    for (std::string* mask : o.FileTypeMasks()) *mask = "*.h" + std::to_string(n++);
    // Replaces the numbered text from the loop, so it has to follow it. The byte FF never occurs
    // in UTF-8, so decoding this mask as UTF-8 and encoding it again would change it.
    o.ASCIIFileType = "*.\xB0\xA1;*.\xFF";  // code page 949 text
    // QLineEdit holds 32767 characters unless told otherwise, so this mask would come back
    // shortened.
    o.PrgFileType = std::string(40000, 'p');
    // The address is not a dotted number, the port is above 65535 and the password has 16
    // characters where 14 are allowed, so each of the three would be refused if it were checked.
    o.Unit1 = {"unit-one.local", 123456, "0123456789ABCDEF"};
    o.Unit2 = {"", -5, "pass:w&rd"};
    return o;
}

// Googletest builds a new fixture for each test, so neither options nor widget states carry over
// from one test to the next. Within a test the same dialog is often shown several times, which
// covers reopening as well.
class ConfigDlgTest : public ::testing::Test {
protected:
    // From here on a refusal adds an entry to desktop.boxes, which tests read to learn what the
    // operator would have been told.
    void SetUp() override { platform::SetDesktop(&desktop); }
    // The global desktop pointer refers to a member that dies with the fixture, and a modal hook
    // may refer to locals of the test body. Both are taken back here, which also happens when an
    // ASSERT ended the test early.
    void TearDown() override {
        platform::SetDesktop(nullptr);
        platform::SetModalHook({});
    }

    // Finds a page by its tab caption, so tests do not depend on the tab order, which
    // PagesAndTexts checks separately.
    QWidget& Page(const QString& tab) {
        QTabWidget* tabs = dlg.Tabs();
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabText(i) == tab) return *tabs->widget(i);
        ADD_FAILURE() << "no tab " << tab.toStdString();
        // The dialog itself stands in for a missing page: the caller needs a valid reference, and
        // the recorded failure already marks the test.
        return dlg;
    }
    // Looks up by object name, because a label such as "Port" leads to the field of unit 1 and
    // cannot reach that of unit 2. Unlike ByText, a miss gives null without recording a failure.
    QLineEdit* Net(const char* name) { return dlg.findChild<QLineEdit*>(name); }
    // What the operator does on a page.
    void TypeInto(const QString& tab, QLineEdit* field, const QString& text) {
        // The page is brought to the front first, as an operator has to do before reaching the
        // field.
        dlg.Tabs()->setCurrentWidget(&Page(tab));
        ASSERT_TRUE(field);
        // With everything selected, the first key replaces the old text. Typing "abc" over
        // FEDCBA9876543210 thus leaves three digits instead of adding to a text that is already
        // past the limit.
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    void Click(const QString& tab, QAbstractButton* button) {
        dlg.Tabs()->setCurrentWidget(&Page(tab));
        ASSERT_TRUE(button);
        // Space goes through the button's own key handling, so a disabled button does not react.
        // UnitCheckBoxes relies on the same behaviour for its locked boxes.
        QTest::keyClick(button, Qt::Key_Space);
    }
    // The captions must match the unit names handed to the dialog member below; change them
    // together.
    QCheckBox* UnitBox(int unit) {
        return ByText<QCheckBox>(&dlg, unit == 1 ? QStringLiteral("Tarvel-K #1") : QStringLiteral("Tarvel-K #2"));
    }

    // Declared before the dialog, so it is built first and destroyed last.
    ScriptedDesktop desktop;
    // The first text is the caption of the warning boxes. The pair names the units, both on their
    // check boxes and in the refusals.
    CConfigDlg dlg{ConfigDlgTexts{"Tarvel-K Warning", {"Tarvel-K #1", "Tarvel-K #2"}}};
};

// Checks captions, tab order and limits without ever showing the dialog, so the controls have to
// exist as soon as it is constructed.
TEST_F(ConfigDlgTest, PagesAndTexts) {
    EXPECT_EQ(dlg.windowTitle(), "Config");
    QTabWidget* tabs = dlg.Tabs();
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->tabText(0), "File");
    EXPECT_EQ(tabs->tabText(1), "Buffer");
    EXPECT_EQ(tabs->tabText(2), "File Type");
    EXPECT_EQ(tabs->tabText(3), "Network");
    EXPECT_TRUE(ByText<QPushButton>(&dlg, "OK"));
    EXPECT_TRUE(ByText<QPushButton>(&dlg, "Cancel"));
    // Searched page by page, because a search over the whole dialog would be satisfied by a single
    // "Default" button.
    for (const char* tab : {"File", "Buffer", "File Type"}) EXPECT_TRUE(ByText<QPushButton>(&Page(tab), "Default"));
    // The network page has no button at all, hence no "Default" either.
    EXPECT_EQ(Page("Network").findChildren<QPushButton*>().size(), 0);

    QWidget& file = Page("File");
    for (const char* check : {"Buffer clear before file loading.", "Checksum after file loading.",
                              "CRC checksum after file loading.", "Open files that are larger than the device."})
        EXPECT_TRUE(ByText<QCheckBox>(&file, check));
    for (const char* label : {"File Offset(h)", "Buffer Offset(h)", "Buffer Start(h)", "Buffer End(h)"}) {
        // Naming the class makes Field fail for a plain line edit. The limit of ten hex digits
        // lets the operator type at most FFFFFFFFFF.
        auto* field = Field<CMyHexEdit>(&file, label);
        ASSERT_TRUE(field);
        EXPECT_EQ(field->GetLimitText(), 10) << label;
    }
    // Reads the group title through Qt's property system, which needs no cast of the parent to its
    // real class.
    EXPECT_EQ(Field(&file, "Buffer Start(h)")->parentWidget()->property("title").toString(), "File Save Option");

    QWidget& buffer = Page("Buffer");
    auto* data = Field<CMyHexEdit>(&buffer, "Buffer Default Data(h)");
    ASSERT_TRUE(data);
    // Two hex digits are one byte, 00 to FF.
    EXPECT_EQ(data->GetLimitText(), 2);
    EXPECT_TRUE(ByText<QCheckBox>(&buffer, "Buffer clear before selecting new device."));
    EXPECT_TRUE(ByText<QCheckBox>(&buffer, "Data compression transmission."));
    QRadioButton* files = ByText<QRadioButton>(&buffer, "Using only files. (default)");
    // Stops here on a miss, because the parent of this button is used below.
    ASSERT_TRUE(files);
    EXPECT_TRUE(ByText<QRadioButton>(&buffer, "With files and memory. (If you have enough memory.)"));
    EXPECT_EQ(files->parentWidget()->property("title").toString(), "Temporary location of the buffer.");

    for (const char* label :
         {"Binary", "Intel Hex", "Motorola Hex", "Tektronix Hex", "ASCII Hex", "BlueCore Hex", "Jedec", "Pof", "Prg"})
        EXPECT_TRUE(Field(&Page("File Type"), label));

    QWidget& net = Page("Network");
    // Compares the widgets themselves: the label leads to the very field that carries the object
    // name.
    EXPECT_EQ(Field(&net, "Port"), Net("Unit1Port"));
    EXPECT_EQ(Field(&net, "PW"), Net("Unit1Password"));
    for (const char* pw : {"Unit1Password", "Unit2Password"}) {
        EXPECT_EQ(Net(pw)->echoMode(), QLineEdit::Password);
        EXPECT_EQ(Net(pw)->maxLength(), 14);
    }
}

// Sends the options into the controls and back without an edit. The second pass uses the same
// dialog again, so controls still holding the defaults of the first pass would show up as a
// difference.
TEST_F(ConfigDlgTest, OpenThenOkLeavesEveryOptionUnchanged) {
    for (const ConfigOptions& start : {ConfigOptions{}, ChangedOptions()}) {
        dlg.Options() = start;
        dlg.show();
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.Options(), start);
        EXPECT_TRUE(desktop.boxes.empty());
    }
    // The controls showed the options as the fields write them.
    EXPECT_EQ(Field(&Page("File"), "File Offset(h)")->text(), "123456789A");
    // Shorter values are padded with zeros to the ten digits of the field, so 0x1FFFFF reads
    // 00001FFFFF. The dialog is closed by now, but its controls keep the texts of the last pass.
    EXPECT_EQ(Field(&Page("File"), "Buffer End(h)")->text(), "00001FFFFF");
    EXPECT_EQ(Field(&Page("Buffer"), "Buffer Default Data(h)")->text(), "5A");
    // FlushMMF is FALSE in the changed options, which selects the button for files and memory.
    EXPECT_TRUE(ByText<QRadioButton>(&dlg, "With files and memory. (If you have enough memory.)")->isChecked());
    EXPECT_EQ(Net("Unit2Port")->text(), "65535");
}

// Passes only if OK stores and checks just those fields that changed since opening. Reading every
// control would cut 0x1A5 to a byte, turn -1 into 1 and refuse the port -5. The result must be the
// same whether the unit boxes are enabled or locked.
TEST_F(ConfigDlgTest, OkWithoutEditsKeepsWhatTheHostSet) {
    for (BOOL serialConfig : {TRUE, FALSE}) {
        SCOPED_TRACE(serialConfig);
        dlg.Options() = HostOptions();
        dlg.SetSerialConfig(serialConfig);
        dlg.show();
        // Values past the fields' limits are shown whole.
        EXPECT_EQ(Net("Unit1Password")->text(), "0123456789ABCDEF");
        // The port field lets the operator type five digits at most, yet it has to show all six
        // the host set.
        EXPECT_EQ(Net("Unit1Port")->text(), "123456");
        EXPECT_EQ(Net("Unit2Port")->text(), "-5");
        EXPECT_EQ(Field(&Page("File"), "File Offset(h)")->text(), "FEDCBA9876543210");
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_TRUE(desktop.boxes.empty());
        // HostOptions builds a new set for each call, so the comparison shares nothing with the
        // dialog.
        EXPECT_EQ(dlg.Options(), HostOptions());
    }
}

// Every control of every page: the option set before opening, what the
// operator does to its control, and the option after OK. The other options
// keep the host's values exactly.
TEST_F(ConfigDlgTest, OkStoresEachEditedField) {
    using Set = std::function<void(ConfigOptions&)>;
    // These helpers return an action instead of performing it, because the table is filled before
    // the dialog is shown. The widget is looked up when the action runs, and the captures by value
    // keep the text alive until then.
    auto type = [this](const char* tab, const char* label, const QString& text) -> std::function<void()> {
        return [=, this] { TypeInto(tab, Field(&Page(tab), label), text); };
    };
    auto typeNet = [this](const char* name, const QString& text) -> std::function<void()> {
        return [=, this] { TypeInto("Network", Net(name), text); };
    };
    // Searching for QAbstractButton lets one helper serve both check boxes and radio buttons.
    auto click = [this](const char* tab, const char* text) -> std::function<void()> {
        return [=, this] { Click(tab, ByText<QAbstractButton>(&Page(tab), text)); };
    };
    auto clickUnit = [this](int unit) -> std::function<void()> {
        return [=, this] { Click("Network", UnitBox(unit)); };
    };
    // Two characters longer than a password may be.
    const std::string sixteen = "0123456789ABCDEF";
    // The first setter prepares the host's options, the edit plays the operator, and the second
    // setter is applied to a copy of the prepared options. It therefore names only the one option
    // that may differ.
    struct Case {
        std::string name;
        Set before;
        std::function<void()> edit;
        Set after;
    };
    // Nonzero BOOLs such as -1 or 7 show as set, so one click on such a box has to give FALSE.
    // Typing past a limit keeps the leading digits: 123456789ABC in a ten-digit field gives
    // 0x123456789A, and 123 in a two-digit field gives 0x12. For the units, 0 means both, so
    // clearing unit 2 gives 1, and checking unit 1 while the selection is 2 gives 0.
    std::vector<Case> cases = {
        {"clear file load", [](ConfigOptions& o) { o.ClearFileLoad = -1; },
         click("File", "Buffer clear before file loading."), [](ConfigOptions& o) { o.ClearFileLoad = FALSE; }},
        {"checksum file load", [](ConfigOptions& o) { o.ChecksumFileLoad = FALSE; },
         click("File", "Checksum after file loading."), [](ConfigOptions& o) { o.ChecksumFileLoad = TRUE; }},
        {"CRC file load", [](ConfigOptions& o) { o.CRCSumFileLoad = -1; },
         click("File", "CRC checksum after file loading."), [](ConfigOptions& o) { o.CRCSumFileLoad = FALSE; }},
        {"over size", [](ConfigOptions& o) { o.OverSizeFileLoad = FALSE; },
         click("File", "Open files that are larger than the device."),
         [](ConfigOptions& o) { o.OverSizeFileLoad = TRUE; }},
        {"file offset", [](ConfigOptions& o) { o.FileOffset = 0xFEDCBA9876543210; },
         type("File", "File Offset(h)", "abc"), [](ConfigOptions& o) { o.FileOffset = 0xABC; }},
        {"buffer offset", [](ConfigOptions& o) { o.BufferOffset = 0; },
         type("File", "Buffer Offset(h)", "12345678"), [](ConfigOptions& o) { o.BufferOffset = 0x12345678; }},
        {"buffer start", [](ConfigOptions& o) { o.BufferStart = 1; },
         type("File", "Buffer Start(h)", "FFFFFFFFFF"), [](ConfigOptions& o) { o.BufferStart = 0xFFFFFFFFFF; }},
        {"buffer end, typed past the limit", [](ConfigOptions& o) { o.BufferEnd = ~0ull; },
         type("File", "Buffer End(h)", "123456789ABC"), [](ConfigOptions& o) { o.BufferEnd = 0x123456789A; }},
        {"default data", [](ConfigOptions& o) { o.DefaultData = 0x1A5; },
         type("Buffer", "Buffer Default Data(h)", "3c"), [](ConfigOptions& o) { o.DefaultData = 0x3C; }},
        {"default data, typed past the limit", [](ConfigOptions& o) { o.DefaultData = 0; },
         type("Buffer", "Buffer Default Data(h)", "123"), [](ConfigOptions& o) { o.DefaultData = 0x12; }},
        {"clear select device", [](ConfigOptions& o) { o.ClearSelectDevice = 2; },
         click("Buffer", "Buffer clear before selecting new device."),
         [](ConfigOptions& o) { o.ClearSelectDevice = FALSE; }},
        {"compression", [](ConfigOptions& o) { o.CompTrans = FALSE; },
         click("Buffer", "Data compression transmission."), [](ConfigOptions& o) { o.CompTrans = TRUE; }},
        {"only files", [](ConfigOptions& o) { o.FlushMMF = FALSE; },
         click("Buffer", "Using only files. (default)"), [](ConfigOptions& o) { o.FlushMMF = TRUE; }},
        {"files and memory", [](ConfigOptions& o) { o.FlushMMF = 7; },
         click("Buffer", "With files and memory. (If you have enough memory.)"),
         [](ConfigOptions& o) { o.FlushMMF = FALSE; }},
        {"unit 2 box cleared", [](ConfigOptions& o) { o.UnitSelection = 0; }, clickUnit(2),
         [](ConfigOptions& o) { o.UnitSelection = 1; }},
        {"unit 1 box checked", [](ConfigOptions& o) { o.UnitSelection = 2; }, clickUnit(1),
         [](ConfigOptions& o) { o.UnitSelection = 0; }},
        {"unit 1 address", [](ConfigOptions& o) { o.Unit1.Address = "unit-one.local"; },
         typeNet("Unit1Address", "127.0.0.5"), [](ConfigOptions& o) { o.Unit1.Address = "127.0.0.5"; }},
        {"unit 2 address", [](ConfigOptions& o) { o.Unit2.Address = ""; }, typeNet("Unit2Address", "127.0.0.6"),
         [](ConfigOptions& o) { o.Unit2.Address = "127.0.0.6"; }},
        {"unit 1 port", [](ConfigOptions& o) { o.Unit1.Port = 123456; }, typeNet("Unit1Port", "8080"),
         [](ConfigOptions& o) { o.Unit1.Port = 8080; }},
        {"unit 2 port", [](ConfigOptions& o) { o.Unit2.Port = -5; }, typeNet("Unit2Port", "65535"),
         [](ConfigOptions& o) { o.Unit2.Port = 65535; }},
        {"unit 1 password", [&](ConfigOptions& o) { o.Unit1.Password = sixteen; },
         typeNet("Unit1Password", "newpw"), [](ConfigOptions& o) { o.Unit1.Password = "newpw"; }},
        {"unit 1 password shortened to the limit", [&](ConfigOptions& o) { o.Unit1.Password = sixteen; },
         [this] {
             // TypeInto would replace the whole password, so this case sends its keys itself.
             dlg.Tabs()->setCurrentWidget(&Page("Network"));
             // Puts the cursor behind the last character without selecting anything, so each
             // Backspace removes one character. Two of them bring 16 down to 14, the longest
             // password accepted.
             Net("Unit1Password")->end(false);
             QTest::keyClick(Net("Unit1Password"), Qt::Key_Backspace);
             QTest::keyClick(Net("Unit1Password"), Qt::Key_Backspace);
         },
         [&](ConfigOptions& o) { o.Unit1.Password = sixteen.substr(0, 14); }},
        {"unit 2 password", [](ConfigOptions& o) { o.Unit2.Password = "pass:w&rd"; }, typeNet("Unit2Password", "ok"),
         [](ConfigOptions& o) { o.Unit2.Password = "ok"; }},
    };
    // The order has to be that of FileTypeMasks, because the same index picks the label here and
    // the mask in the options.
    const char* maskLabels[] = {"Binary",       "Intel Hex", "Motorola Hex", "Tektronix Hex", "ASCII Hex",
                                "BlueCore Hex", "Jedec",     "Pof",          "Prg"};
    // Each mask gets a text of its own, "*.x3;*.y" for Tektronix Hex, so a label tied to another
    // mask fails. The setter copies i, since the loop is over by the time it runs.
    for (size_t i = 0; i < std::size(maskLabels); ++i)
        cases.push_back({std::string("mask ") + maskLabels[i], [](ConfigOptions&) {},
                         type("File Type", maskLabels[i], QString("*.x%1;*.y").arg(i)),
                         [i](ConfigOptions& o) { *o.FileTypeMasks()[i] = "*.x" + std::to_string(i) + ";*.y"; }});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Boxes of an earlier case would otherwise be counted against this one.
        desktop.boxes.clear();
        ConfigOptions start = HostOptions();
        // Applied on top of the host's options, so the fields the case does not touch still hold
        // values the controls cannot represent.
        c.before(start);
        dlg.Options() = start;
        dlg.show();
        c.edit();
        dlg.OnOK();
        // Comparing the complete set also catches an edit that spills into another option and an
        // untouched host value that was rewritten.
        ConfigOptions expected = start;
        c.after(expected);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_TRUE(desktop.boxes.empty());
        EXPECT_EQ(dlg.Options(), expected);
        // Closes a dialog that a refusal kept open, so that the next case opens it anew with its
        // own options.
        if (dlg.isVisible()) dlg.OnCancel();
    }
}

// An edited field goes through its checks even when the host's value did not.
TEST_F(ConfigDlgTest, EditedPasswordStillTooLongIsRefused) {
    dlg.Options() = HostOptions();
    dlg.show();
    // One Backspace leaves 15 characters, still one too many. Two of them would pass, as the table
    // of the test above shows.
    Net("Unit1Password")->end(false);
    QTest::keyClick(Net("Unit1Password"), Qt::Key_Backspace);  // 15 characters
    dlg.OnOK();
    EXPECT_TRUE(dlg.isVisible());
    // Stops on a wrong count, because the next line reads the first box.
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_NE(desktop.boxes[0].text.find("Tarvel-K #1"), std::string::npos);
    // A refusal stores nothing, not even the options of other pages.
    EXPECT_EQ(dlg.Options(), HostOptions());
    dlg.OnCancel();
}

// Reads the options of a dialog that was never shown, so these values come from construction
// alone.
TEST_F(ConfigDlgTest, DefaultOptions) {
    const ConfigOptions& o = dlg.Options();
    EXPECT_EQ(o.DefaultData, 0xFF);
    EXPECT_EQ(o.ClearFileLoad, TRUE);
    EXPECT_EQ(o.ClearSelectDevice, FALSE);
    EXPECT_EQ(o.CompTrans, TRUE);
    EXPECT_EQ(o.FlushMMF, TRUE);
    EXPECT_EQ(o.OverSizeFileLoad, FALSE);
    EXPECT_EQ(o.UnitSelection, 0);
    EXPECT_EQ(o.MotorolaFileType, "*.s0;*.s1;*.s2;*.s19;*.mot");
    EXPECT_EQ(o.Unit1.Port, 8678);
    EXPECT_EQ(o.Unit2.Port, 8678);
    // The units start with different addresses but with the same port and password.
    EXPECT_NE(o.Unit1.Address, o.Unit2.Address);
    EXPECT_EQ(o.Unit1.Password, o.Unit2.Password);
    EXPECT_EQ(o.Unit1.Password.size(), 8u);
    // Finding no other character means the password consists of digits and capital A to F. Only
    // its length and alphabet are fixed here, not its value.
    EXPECT_EQ(o.Unit1.Password.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

// A selection of 0 stands for both units, 1 and 2 for that unit alone. The boxes have to keep at
// least one unit selected, and the network fields of a unit are enabled only while its box is
// checked.
TEST_F(ConfigDlgTest, UnitCheckBoxes) {
    // Row {0, {1, 2}}: the first click clears unit 1 and gives 2, the second meets the last unit
    // left and changes nothing. Row {2, {1, 2}}: checking unit 1 gives 0, then clearing unit 2
    // gives 1. With serialConfig FALSE the boxes are disabled, so clicks leave the selection as it
    // was.
    struct Case {
        int32_t selection;
        BOOL serialConfig;
        std::vector<int> clicks;  // unit boxes clicked in turn
        int32_t after;
        bool checked1, checked2;
    } cases[] = {
        {0, TRUE, {}, 0, true, true},
        {0, TRUE, {1}, 2, false, true},
        {0, TRUE, {2}, 1, true, false},
        {0, TRUE, {1, 2}, 2, false, true},  // the last unit cannot be cleared
        {1, TRUE, {}, 1, true, false},
        {1, TRUE, {1}, 1, true, false},
        {1, TRUE, {2}, 0, true, true},
        {2, TRUE, {1, 2}, 1, true, false},
        {2, FALSE, {1}, 2, false, true},
        {0, FALSE, {2, 1}, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "selection " << c.selection << " serial " << c.serialConfig << " clicks "
                                        << c.clicks.size());
        dlg.Options() = ConfigOptions{};
        dlg.Options().UnitSelection = c.selection;
        dlg.SetSerialConfig(c.serialConfig);
        dlg.show();
        for (int unit : c.clicks) QTest::keyClick(UnitBox(unit), Qt::Key_Space);
        const bool checked[2] = {c.checked1, c.checked2};
        for (int unit = 1; unit <= 2; ++unit) {
            const std::string n = std::to_string(unit);
            EXPECT_EQ(UnitBox(unit)->isChecked(), checked[unit - 1]) << unit;
            // The boxes depend on the serial setting alone, the fields below on the check mark
            // alone. With selection 0 and serialConfig FALSE the boxes are locked while the fields
            // of both units stay open to editing.
            EXPECT_EQ(UnitBox(unit)->isEnabled(), c.serialConfig != FALSE) << unit;
            for (const char* field : {"Address", "Port", "Password"})
                EXPECT_EQ(Net(("Unit" + n + field).c_str())->isEnabled(), checked[unit - 1]) << unit << field;
        }
        dlg.OnOK();
        EXPECT_EQ(dlg.Options().UnitSelection, c.after);
    }
}

// The buffer end has no fixed default: the button brings back the value loaded at opening. Two
// different ends rule out a constant, and the second one also rules out a value remembered from
// the first opening.
TEST_F(ConfigDlgTest, FileDefaultRestoresTheEndTheDialogOpenedWith) {
    for (uint64_t openedEnd : {0x1FFFFFull, 0x3FFull}) {
        dlg.Options() = ChangedOptions();
        dlg.Options().BufferEnd = openedEnd;
        dlg.show();
        QWidget& file = Page("File");
        CMyHexEdit* end = Field<CMyHexEdit>(&file, "Buffer End(h)");
        // Differs from both opening values, so the button has real work to do.
        end->SetValue64(0x777);
        ByText<QPushButton>(&file, "Default")->click();
        for (const char* on : {"Buffer clear before file loading.", "Checksum after file loading.",
                               "CRC checksum after file loading."})
            EXPECT_TRUE(ByText<QCheckBox>(&file, on)->isChecked()) << on;
        EXPECT_FALSE(ByText<QCheckBox>(&file, "Open files that are larger than the device.")->isChecked());
        dlg.OnOK();
        const ConfigOptions& o = dlg.Options();
        EXPECT_EQ(o.BufferEnd, openedEnd);
        EXPECT_EQ(o.FileOffset, 0u);
        EXPECT_EQ(o.BufferOffset, 0u);
        EXPECT_EQ(o.BufferStart, 0u);
        EXPECT_EQ(o.ClearFileLoad, TRUE);
        EXPECT_EQ(o.OverSizeFileLoad, FALSE);
        EXPECT_EQ(o.DefaultData, 0x5A);  // other pages untouched
    }
}

// The button resets the default data, the clear box and the buffer location, but not compression.
// Running with both values matters because TRUE alone could not be told from a reset to its
// default.
TEST_F(ConfigDlgTest, BufferDefaultKeepsCompression) {
    for (BOOL comp : {FALSE, TRUE}) {
        dlg.Options() = ChangedOptions();
        // ChangedOptions has TRUE here, which would hide the effect of the button. The button
        // checks this box although newly built options have it FALSE, so its values are not simply
        // those of ConfigOptions.
        dlg.Options().ClearSelectDevice = FALSE;
        dlg.Options().DefaultData = 0x00;
        dlg.Options().CompTrans = comp;
        dlg.show();
        QWidget& buffer = Page("Buffer");
        ByText<QPushButton>(&buffer, "Default")->click();
        EXPECT_EQ(Field(&buffer, "Buffer Default Data(h)")->text(), "FF");
        EXPECT_TRUE(ByText<QCheckBox>(&buffer, "Buffer clear before selecting new device.")->isChecked());
        EXPECT_TRUE(ByText<QRadioButton>(&buffer, "Using only files. (default)")->isChecked());
        dlg.OnOK();
        EXPECT_EQ(dlg.Options().DefaultData, 0xFF);
        EXPECT_EQ(dlg.Options().ClearSelectDevice, TRUE);
        EXPECT_EQ(dlg.Options().FlushMMF, TRUE);
        EXPECT_EQ(dlg.Options().CompTrans, comp);
        // An option of another page stays as it was. The suffix leaves the compiler to pick an
        // unsigned type wide enough for the ten digits.
        EXPECT_EQ(dlg.Options().FileOffset, 0x123456789Au);
    }
}

TEST_F(ConfigDlgTest, FileTypeDefault) {
    dlg.Options() = ChangedOptions();
    dlg.show();
    ByText<QPushButton>(&Page("File Type"), "Default")->click();
    // The field shows the default mask right after the click, before OK stores it.
    EXPECT_EQ(Field(&Page("File Type"), "Tektronix Hex")->text(), "*.hex;*.tek");
    dlg.OnOK();
    ConfigOptions defaults;
    EXPECT_EQ(dlg.Options().FileTypeMasks().size(), 9u);
    // The elements are pointers to the mask strings. Without the dereference the test would
    // compare addresses in two separate option sets.
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(*dlg.Options().FileTypeMasks()[i], *defaults.FileTypeMasks()[i]) << i;
    EXPECT_EQ(dlg.Options().UnitSelection, 2);
}

// Changes all four pages by button, key and direct text, then cancels. The edits may live only in
// the controls until OK, so the options must come out identical.
TEST_F(ConfigDlgTest, CancelLeavesOptionsUnchanged) {
    dlg.Options() = ChangedOptions();
    dlg.show();
    for (const char* tab : {"File", "Buffer", "File Type"}) ByText<QPushButton>(&Page(tab), "Default")->click();
    QTest::keyClicks(Field(&Page("File"), "File Offset(h)"), "ab");
    QTest::keyClick(UnitBox(1), Qt::Key_Space);
    Net("Unit2Address")->setText("127.0.0.9");
    Net("Unit2Port")->setText("99");
    dlg.OnCancel();
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.Options(), ChangedOptions());
}

// A refusal has to do four things together: keep the dialog open, show exactly one warning naming
// the unit, bring the Network tab to the front and leave the options as they were.
TEST_F(ConfigDlgTest, BadPortOrAddressKeepsTheDialogOpen) {
    struct Case {
        int32_t selection;
        const char* field;
        QString text;
        bool refused;
    } cases[] = {
        {0, "Unit1Port", "", true},
        {0, "Unit2Port", "0", true},
        {0, "Unit1Port", "70000", true},
        {0, "Unit2Address", "127.0.0", true},
        {0, "Unit1Address", "", true},
        {0, "Unit2Password", "a:b", true},
        {1, "Unit1Port", "65535", false},
        {2, "Unit1Port", "", false},  // unit 1 unused: its port keeps its value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.field << " '" << c.text.toStdString() << "'");
        desktop.boxes.clear();
        ConfigOptions start;
        start.UnitSelection = c.selection;
        dlg.Options() = start;
        dlg.show();
        // Starts on the first tab, so that finding "Network" in front after a refusal proves the
        // dialog switched to it.
        dlg.Tabs()->setCurrentIndex(0);
        // setText puts in texts that typing cannot produce, such as "a:b", whose colon the field
        // would drop as a key. The check made by OK is thus tested apart from the filter on
        // typing.
        Net(c.field)->setText(c.text);
        dlg.OnOK();
        EXPECT_EQ(dlg.isVisible(), c.refused);
        if (c.refused) {
            ASSERT_EQ(desktop.boxes.size(), 1u);
            EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Warning);
            EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-K Warning");
            // The fifth character of the object name is the unit number, the 1 in "Unit1Port".
            EXPECT_NE(desktop.boxes[0].text.find(c.field[4] == '1' ? "Tarvel-K #1" : "Tarvel-K #2"), std::string::npos);
            EXPECT_EQ(dlg.Tabs()->tabText(dlg.Tabs()->currentIndex()), "Network");
            EXPECT_EQ(dlg.Options(), start);
            // The refused dialog is still open and has to be closed before the next case shows it
            // again.
            dlg.OnCancel();
        } else {
            EXPECT_TRUE(desktop.boxes.empty());
            // An empty port of the unused unit 1 neither blocks OK nor overwrites the stored port,
            // while 65535 is stored as typed.
            EXPECT_EQ(dlg.Options().Unit1.Port, c.text.isEmpty() ? start.Unit1.Port : c.text.toInt());
        }
    }
}

TEST_F(ConfigDlgTest, NetworkFieldsRefuseWhatTheLinkCannotCarry) {
    struct Case {
        const char* field;
        QString typed;
        QString shown;
    } cases[] = {
        {"Unit1Port", "8a0b8", "808"},
        {"Unit2Port", "1234567", "12345"},
        {"Unit1Password", "ab&c:d", "abcd"},
        {"Unit2Password", QString(40, 'x'), QString(14, 'x')},
        {"Unit1Address", "127.0.0.300", "127.0.0.30"},
        {"Unit2Address", "12x7.0.0.1", "127.0.0.1"},
        {"Unit1Address", "1.2.3.4.5", "1.2.3.45"},
    };
    // The default selection 0 has both units checked, so the fields of both are enabled and take
    // keys.
    dlg.show();
    for (const auto& c : cases) {
        QLineEdit* field = Net(c.field);
        field->clear();
        QTest::keyClicks(field, c.typed);
        EXPECT_EQ(field->text(), c.shown) << c.field;
    }
}

TEST_F(ConfigDlgTest, DoModal) {
    // A hook answers without showing; the options stay as they are.
    std::vector<std::string> asked;
    for (int answer : {IDOK, IDCANCEL}) {
        // The answer of the hook becomes the result of DoModal, and the name it receives is
        // recorded to show which dialog asked. The hook refers to the loop variable, so each pass
        // installs its own.
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            asked.push_back(name);
            return answer;
        });
        dlg.Options() = ChangedOptions();
        EXPECT_EQ(dlg.DoModal(), answer);
        EXPECT_EQ(dlg.Options(), ChangedOptions());
    }
    // Exactly one question for each call of DoModal.
    EXPECT_EQ(asked, (std::vector<std::string>{"CConfigDlg", "CConfigDlg"}));

    // Without a hook the dialog runs modally.
    platform::SetModalHook({});
    // An empty hook means none is installed, so DoModal really shows the dialog.
    for (const char* button : {"OK", "Cancel"}) {
        dlg.Options() = ConfigOptions{};
        // DoModal returns only once the dialog is closed, so the operator's part has to be queued
        // beforehand. It runs from the modal event loop, while the locals it refers to are still
        // alive.
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(dlg.isVisible());
            Field(&Page("Buffer"), "Buffer Default Data(h)")->setText("3C");
            ByText<QPushButton>(&dlg, button)->click();
        });
        const bool ok = std::string(button) == "OK";
        EXPECT_EQ(dlg.DoModal(), ok ? IDOK : IDCANCEL);
        // OK stores the 3C put into the field; Cancel leaves the default FF.
        EXPECT_EQ(dlg.Options().DefaultData, ok ? 0x3C : 0xFF);
    }
}

}  // namespace
