// The option dialog of the USB controls offscreen: defaults, pages, the round
// trip of every page through the dialog, OK against Cancel, the unit choice
// lock, the Default buttons; the small choice dialogs; the file-name masks
// as the file dialogs split them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

#include <functional>
#include <string>
#include <vector>

#include "control/buffer/files/file_open.h"
#include "control/dialogs/checksum_target_dlg.h"
#include "control/dialogs/choice_list_dlg.h"
#include "control/dialogs/config_dlg.h"
#include "control/dialogs/config_pages.h"
#include "control/dialogs/hex_edit.h"
#include "platform/desktop.h"
#include "tests/dialogs/scripted_desktop.h"

namespace {

// Searches root's descendants at any depth, not root itself, and gives the first exact match, or
// null. Two pages with the same text, such as their "Default" buttons, therefore need the page as
// root rather than the dialog.
template <class W>
W* ByText(QWidget* root, const QString& text) {
    for (W* w : root->findChildren<W*>())
        if (w->text() == text) return w;
    return nullptr;
}

// Goes from the label to its buddy, so finding a control this way also proves that the label is
// tied to it. Null if the label is missing, has no buddy, or its buddy is not a W.
template <class W = QLineEdit>
W* Field(QWidget* root, const QString& label) {
    QLabel* l = ByText<QLabel>(root, label);
    return l ? dynamic_cast<W*>(l->buddy()) : nullptr;
}

QStringList Items(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
    return items;
}

// In the order of ConfigOptions::FileTypeMasks(); the vectors are compared element by element, so
// a new file type needs its mask here and in kSemicolonMasks at the same place.
const std::vector<std::string> kCommaMasks = {"*.*",   "*.hex",       "*.s0,*.s1,*.s2,*.s19,*.mot",
                                              "*.hex,*.tek", "*.asc", "*.xdv,*.xpv", "*.jed", "*.pof",
                                              "*.prg"};
const std::vector<std::string> kSemicolonMasks = {"*.*",   "*.hex",       "*.s0;*.s1;*.s2;*.s19;*.mot",
                                                  "*.hex;*.tek", "*.asc", "*.xdv;*.xpv", "*.jed", "*.pof",
                                                  "*.prg"};

// Copies the strings out of the pointers, so that EXPECT_EQ compares the texts and not the
// addresses.
std::vector<std::string> MasksOf(const ConfigOptions& o) {
    std::vector<std::string> masks;
    for (const std::string* m : o.FileTypeMasks()) masks.push_back(*m);
    return masks;
}

// Each test gets its own desktop and dialog. The dialog is built before SetUp installs the
// desktop, and TearDown takes the desktop out again before either member is destroyed.
class UsbConfigDlgTest : public ::testing::Test {
protected:
    void SetUp() override { platform::SetDesktop(&desktop); }
    void TearDown() override { platform::SetDesktop(nullptr); }

    // A reference has to come back even when the tab is missing, so the failure is recorded and
    // the dialog itself stands in; the test then goes on and reports what else differs.
    QWidget& Page(const QString& tab) {
        QTabWidget* tabs = dlg.Tabs();
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->tabText(i) == tab) return *tabs->widget(i);
        ADD_FAILURE() << "no tab " << tab.toStdString();
        return dlg;
    }
    // Sends key events instead of calling setText, so the field's own key handling takes part.
    // With everything selected the first key replaces the old text. ASSERT_TRUE leaves only this
    // helper: a null field fails the test but does not stop the caller.
    void TypeInto(const QString& tab, QLineEdit* field, const QString& text) {
        dlg.Tabs()->setCurrentWidget(&Page(tab));
        ASSERT_TRUE(field);
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    // Space does what the kind of button calls for: it toggles a check box, selects a radio button
    // and presses a push button. A check box edit therefore depends on the state it starts from.
    void Click(const QString& tab, QAbstractButton* button) {
        dlg.Tabs()->setCurrentWidget(&Page(tab));
        ASSERT_TRUE(button);
        QTest::keyClick(button, Qt::Key_Space);
    }
    QComboBox* Units() { return dlg.UsbPage().UnitList(); }

    tvtest::ScriptedDesktop desktop;
    // The last argument gives the USB page its segmentation box; PagesAndTexts builds a row with
    // false and gets none.
    CConfigDlg dlg{UsbConfigDlgRow("Tarvel-W", "Tarvel-W Warning", true)};
};

TEST_F(UsbConfigDlgTest, Defaults) {
    const ConfigOptions& o = dlg.Options();
    EXPECT_EQ(o.DefaultData, 255);
    EXPECT_EQ(o.ClearFileLoad, TRUE);
    EXPECT_EQ(o.ClearSelectDevice, FALSE);
    EXPECT_EQ(o.FlushMMF, TRUE);
    EXPECT_EQ(o.CRCSumFileLoad, TRUE);
    EXPECT_EQ(o.ChecksumFileLoad, TRUE);
    EXPECT_EQ(o.OverSizeFileLoad, FALSE);
    EXPECT_EQ(o.FileOffset, 0u);
    EXPECT_EQ(o.BufferOffset, 0u);
    EXPECT_EQ(o.BufferStart, 0u);
    EXPECT_EQ(o.BufferEnd, 0u);
    // UnitSelection is the index in the unit list, where 0 is the entry for all units. Less one it
    // is the unit number: 0 gives -1 for all, 2 gives unit #1.
    EXPECT_EQ(o.UnitSelection - 1, -1);  // what GetSerialNO reports
    EXPECT_EQ(o.UsbDataSegmentation, FALSE);
    EXPECT_EQ(MasksOf(o), kCommaMasks);
    EXPECT_EQ(dlg.UsbPage().UnitChoiceEnabled(), TRUE);
    // The networked units' dialog keeps its own masks.
    CConfigDlg net{ConfigDlgTexts{"Tarvel-K Warning", {"Tarvel-K #1", "Tarvel-K #2"}}};
    EXPECT_EQ(MasksOf(net.Options()), kSemicolonMasks);
}

TEST_F(UsbConfigDlgTest, PagesAndTexts) {
    QTabWidget* tabs = dlg.Tabs();
    // Asserted, because the loop below indexes four tabs.
    ASSERT_EQ(tabs->count(), 4);
    const QStringList texts = {"File", "Buffer", "File Type", "USB"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(tabs->tabText(i), texts[i]);
    dlg.show();
    QWidget& usb = Page("USB");
    EXPECT_EQ(Field<QComboBox>(&usb, "Target Tarvel-W"), Units());
    EXPECT_EQ(Items(Units()), QStringList({"All Tarvel-W", "Tarvel-W #0", "Tarvel-W #1"}));
    QCheckBox* segmentation = ByText<QCheckBox>(&usb, "USB Data Segmentation");
    ASSERT_TRUE(segmentation);
    // isHidden() asks whether the box itself was hidden. isVisible() would be false as well for a
    // box on a page that is just not in front, and would prove nothing.
    EXPECT_TRUE(segmentation->isHidden());
    // The Buffer page offers no compression, only the networked units have it.
    QCheckBox* compression = ByText<QCheckBox>(&Page("Buffer"), "Data compression transmission.");
    ASSERT_TRUE(compression);
    EXPECT_TRUE(compression->isHidden());
    EXPECT_TRUE(ByText<QCheckBox>(&Page("Buffer"), "Buffer clear before selecting new device."));
    // Two hexadecimal digits hold one byte, up to FF; the ten digits of the file page's fields
    // hold 40 bits.
    EXPECT_EQ(Field<CMyHexEdit>(&Page("Buffer"), "Buffer Default Data(h)")->GetLimitText(), 2);
    EXPECT_EQ(Field<CMyHexEdit>(&Page("File"), "Buffer End(h)")->GetLimitText(), 10);
    dlg.OnCancel();

    // A model without the segmentation option.
    CConfigDlg z{UsbConfigDlgRow("Tarvel-Z", "Tarvel-Z Warning", false)};
    // Here the box does not exist at all, unlike the hidden one above, so callers of
    // SegmentationBox() have to allow for null.
    EXPECT_EQ(z.UsbPage().SegmentationBox(), nullptr);
    EXPECT_EQ(Items(z.UsbPage().UnitList()), QStringList({"All Tarvel-Z", "Tarvel-Z #0", "Tarvel-Z #1"}));
}

// Each page's values go into the controls when the dialog opens and come
// back unchanged on OK; an edit of each control is stored on OK only.
TEST_F(UsbConfigDlgTest, EachPageRoundTripsAndOkStoresEdits) {
    // Every value set below differs from the one a fresh dialog has, so a control that is not
    // filled from the options shows up as a difference.
    ConfigOptions start = dlg.Options();
    start.DefaultData = 0x5A;
    start.ClearFileLoad = FALSE;
    start.ClearSelectDevice = TRUE;
    start.FlushMMF = FALSE;
    start.CRCSumFileLoad = FALSE;
    start.ChecksumFileLoad = FALSE;
    start.OverSizeFileLoad = TRUE;
    // Ten digits and wider than 32 bits: cut to 32 bits anywhere on the way, it would come back as
    // 3456789A.
    start.FileOffset = 0x123456789A;
    start.BufferOffset = 0x10;
    start.BufferStart = 0x20;
    start.BufferEnd = 0x1FFFFF;
    start.UnitSelection = 2;
    start.UsbDataSegmentation = TRUE;
    start.MotorolaFileType = "*.s19";

    dlg.Options() = start;
    dlg.show();
    EXPECT_EQ(Units()->currentIndex(), 2);
    EXPECT_EQ(Field(&Page("File"), "File Offset(h)")->text(), "123456789A");
    EXPECT_EQ(Field(&Page("Buffer"), "Buffer Default Data(h)")->text(), "5A");
    // FlushMMF is shown as a pair of radio buttons: FALSE is this one, TRUE is "Using only files.
    // (default)".
    EXPECT_TRUE(ByText<QRadioButton>(&dlg, "With files and memory. (If you have enough memory.)")->isChecked());
    EXPECT_TRUE(dlg.UsbPage().SegmentationBox()->isChecked());
    EXPECT_EQ(Field(&Page("File Type"), "Motorola Hex")->text(), "*.s19");
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    // Compares the whole structure, which also covers the fields that have no check of their own
    // above.
    EXPECT_EQ(dlg.Options(), start);

    // `edit` works on the open dialog as a user would; `after` makes the same change to a plain
    // copy of the options, which is then what OK has to store.
    struct Case {
        const char* name;
        std::function<void()> edit;
        std::function<void(ConfigOptions&)> after;
    };
    // The widgets are looked up inside the lambdas, when the edit runs. Each edit must end in a
    // value other than the one in `start`, or the Cancel half would pass without testing anything.
    const std::vector<Case> cases = {
        {"unit choice",
         [&] {
             dlg.Tabs()->setCurrentWidget(&Page("USB"));
             // One step up from index 2, the selection in `start`, lands on 1.
             QTest::keyClick(Units(), Qt::Key_Up);
         }, [](ConfigOptions& o) { o.UnitSelection = 1; }},
        {"default data", [&] { TypeInto("Buffer", Field(&Page("Buffer"), "Buffer Default Data(h)"), "C3"); },
         [](ConfigOptions& o) { o.DefaultData = 0xC3; }},
        {"temporary location", [&] { Click("Buffer", ByText<QRadioButton>(&dlg, "Using only files. (default)")); },
         [](ConfigOptions& o) { o.FlushMMF = TRUE; }},
        {"clear select device",
         [&] { Click("Buffer", ByText<QCheckBox>(&dlg, "Buffer clear before selecting new device.")); },
         [](ConfigOptions& o) { o.ClearSelectDevice = FALSE; }},
        {"over size", [&] { Click("File", ByText<QCheckBox>(&dlg, "Open files that are larger than the device.")); },
         [](ConfigOptions& o) { o.OverSizeFileLoad = FALSE; }},
        {"buffer end", [&] { TypeInto("File", Field(&Page("File"), "Buffer End(h)"), "3FF"); },
         [](ConfigOptions& o) { o.BufferEnd = 0x3FF; }},
        {"jedec mask", [&] { TypeInto("File Type", Field(&Page("File Type"), "Jedec"), "*.jd1,*.jd2"); },
         [](ConfigOptions& o) { o.JedecFileType = "*.jd1,*.jd2"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigOptions expected = start;
        c.after(expected);
        // Cancel leaves the options as they were.
        dlg.Options() = start;
        dlg.show();
        c.edit();
        dlg.OnCancel();
        EXPECT_EQ(dlg.result(), QDialog::Rejected);
        EXPECT_EQ(dlg.Options(), start);
        // OK stores the edit and nothing else.
        dlg.show();
        // The options were not set again after Cancel, so show() has to refill the controls from
        // them. Had the cancelled edit stayed, Up would now go from 1 to 0 and a check box would
        // toggle back to its old state.
        c.edit();
        dlg.OnOK();
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(dlg.Options(), expected);
    }
    // None of the edits, nor OK or Cancel, brought up a message box.
    EXPECT_TRUE(desktop.boxes.empty());
}

// EnableUnitChoice only notes the state, and show() applies it to the list. The lock keeps the
// user from changing the choice; the stored choice is still shown and survives OK.
TEST_F(UsbConfigDlgTest, UnitChoiceLockTakesEffectWhenTheDialogOpens) {
    dlg.Options().UnitSelection = 1;
    dlg.show();
    EXPECT_TRUE(Units()->isEnabled());
    dlg.EnableUnitChoice(FALSE);
    EXPECT_TRUE(Units()->isEnabled());  // not while it is open
    dlg.OnCancel();
    dlg.show();
    EXPECT_FALSE(Units()->isEnabled());
    EXPECT_EQ(Units()->currentIndex(), 1);
    dlg.OnOK();
    EXPECT_EQ(dlg.Options().UnitSelection, 1);
    dlg.EnableUnitChoice(TRUE);
    dlg.show();
    EXPECT_TRUE(Units()->isEnabled());
    dlg.OnCancel();
}

// The list has three entries, so 7 selects none of them and the index is -1. OK must then leave
// the stored value alone instead of writing -1 over it.
TEST_F(UsbConfigDlgTest, UnknownUnitChoiceIsKept) {
    dlg.Options().UnitSelection = 7;
    dlg.show();
    EXPECT_EQ(Units()->currentIndex(), -1);
    dlg.OnOK();
    EXPECT_EQ(dlg.Options().UnitSelection, 7);
}

TEST_F(UsbConfigDlgTest, DefaultButtons) {
    ConfigOptions start = dlg.Options();
    start.DefaultData = 0x12;
    start.FlushMMF = FALSE;
    // The same as in a fresh dialog, yet the page's Default button checks this box: the button's
    // values are not simply those a new dialog starts with.
    start.ClearSelectDevice = FALSE;
    dlg.Options() = start;
    dlg.show();
    // Searched from the page, since the File Type page has a button with the same text.
    Click("Buffer", ByText<QPushButton>(&Page("Buffer"), "Default"));
    Click("File Type", ByText<QPushButton>(&Page("File Type"), "Default"));
    // The controls only, until OK.
    EXPECT_EQ(dlg.Options(), start);
    EXPECT_EQ(Field(&Page("Buffer"), "Buffer Default Data(h)")->text(), "FF");
    EXPECT_TRUE(ByText<QCheckBox>(&dlg, "Buffer clear before selecting new device.")->isChecked());
    EXPECT_TRUE(ByText<QRadioButton>(&dlg, "Using only files. (default)")->isChecked());
    dlg.OnOK();
    const ConfigOptions& o = dlg.Options();
    EXPECT_EQ(o.DefaultData, 0xFF);
    EXPECT_EQ(o.ClearSelectDevice, TRUE);
    EXPECT_EQ(o.FlushMMF, TRUE);
    // The page's defaults use ";" where a fresh control has ",".
    EXPECT_EQ(o.MotorolaFileType, "*.s0;*.s1;*.s2;*.s19;*.mot");
    EXPECT_EQ(MasksOf(o), kSemicolonMasks);
}

TEST(UsbChoiceDialogs, TextsAndChoices) {
    CComModeDlg com("USB", nullptr);
    EXPECT_EQ(com.windowTitle(), "ComMode Config");
    EXPECT_EQ(Items(com.ChoiceList()), QStringList({"USB", "UART"}));
    EXPECT_TRUE(com.findChild<QGroupBox*>() && com.findChild<QGroupBox*>()->title() == "Select ComMode");

    CAutoModeDlg autoMode;
    EXPECT_EQ(autoMode.windowTitle(), "AutoMode Config");
    EXPECT_EQ(Items(autoMode.ChoiceList()), QStringList({"Erase - Program - Verify", "Erase", "Verify"}));

    // The two dialogs are of different classes, so the list is spelled out with pointers to their
    // common base.
    for (CChoiceListDlg* d : std::initializer_list<CChoiceListDlg*>{&com, &autoMode}) {
        d->show();
        EXPECT_EQ(d->ChoiceList()->currentIndex(), 0);
        d->ChoiceList()->setCurrentIndex(1);
        d->OnOK();
        EXPECT_EQ(d->result(), QDialog::Accepted);
        // Choice is the index of the chosen entry, read after OnOK.
        EXPECT_EQ(d->Choice, 1);
    }

    CChecksumDlg sums("Tarvel-W");
    EXPECT_EQ(sums.windowTitle(), "Checksum/CRC");
    EXPECT_EQ(sums.UnitsButton()->text(), "Tarvel-W");
    EXPECT_EQ(sums.BufferButton()->text(), "GUI");
    sums.show();
    EXPECT_TRUE(sums.UnitsButton()->isChecked());
    // Moves the choice away from the units' button, which is checked at first; the buffer button
    // counts as 1.
    sums.BufferButton()->setChecked(true);
    sums.OnOK();
    EXPECT_EQ(sums.Choice, 1);
}

// Either separator works, also mixed in one mask. Blanks around a pattern are dropped, as in
// "*.hex, *.tek", and so are empty pieces: ";,*.a;;" has five pieces and only "*.a" is left.
TEST(FileMasks, SplitAtCommaAndSemicolon) {
    struct Case {
        std::string mask;
        std::vector<std::string> patterns;
    } cases[] = {
        {"*.s0,*.s1,*.s2,*.s19,*.mot", {"*.s0", "*.s1", "*.s2", "*.s19", "*.mot"}},
        {"*.s0;*.s1;*.s2;*.s19;*.mot", {"*.s0", "*.s1", "*.s2", "*.s19", "*.mot"}},
        {"*.hex, *.tek;*.x", {"*.hex", "*.tek", "*.x"}},
        {"*.asc", {"*.asc"}},
        {";,*.a;;", {"*.a"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitFileMask(c.mask), c.patterns) << c.mask;
    }
    EXPECT_EQ(FilterPatterns("*.hex,*.tek"), "*.hex;*.tek");
}

// The open dialog's filter built from the comma defaults matches the files
// the masks name.
TEST(FileMasks, CommaDefaultsMatchInTheFilter) {
    CConfigDlg dlg{UsbConfigDlgRow("Tarvel-W", "Tarvel-W Warning", true)};
    const ConfigOptions& o = dlg.Options();
    // Entries are pairs of a label and a mask, all separated by "|", with "||" at the end. The
    // label repeats the mask in parentheses, and the commas there must not be taken for patterns.
    const std::string filter = "Motorola Hex File(" + o.MotorolaFileType + ")|" + o.MotorolaFileType +
                               "|Tektronix Hex File(" + o.TektronixFileType + ")|" + o.TektronixFileType + "||";
    EXPECT_EQ(tvbuf::FilterEntryMasks(filter),
              (std::vector<std::vector<std::string>>{{"*.s0", "*.s1", "*.s2", "*.s19", "*.mot"}, {"*.hex", "*.tek"}}));
    // Entries count from 1, and case does not matter: S19 matches "*.s19". The .tek file matches
    // the second pattern of entry 2, and a file that no entry names gives 0.
    EXPECT_EQ(tvbuf::FilterIndexOfPath(filter, "/d/image.S19"), 1);
    EXPECT_EQ(tvbuf::FilterIndexOfPath(filter, "/d/image.mot"), 1);
    EXPECT_EQ(tvbuf::FilterIndexOfPath(filter, "/d/image.tek"), 2);
    EXPECT_EQ(tvbuf::FilterIndexOfPath(filter, "/d/image.bin"), 0);
}

}  // namespace
