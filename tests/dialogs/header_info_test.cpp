/*
 * Checks the header information dialog from its edits to the stored vendor fields and back. Texts
 * put into Fields before show() appear in the edits, and OnOK() collects the edits into Fields,
 * cut to each field's length. An empty required field brings up a warning box instead and keeps
 * the dialog open. A scripted desktop catches that box. These are plain tests without a fixture,
 * so each one installs the desktop before the dialog is used and takes it out at the end.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/formats/vendor_header.h"
#include "control/dialogs/header_info_dlg.h"
#include "control/dialogs/logic/header_info.h"
#include "platform/desktop.h"
#include "tests/dialogs/scripted_desktop.h"

namespace {

using tvbuf::VendorField;
using tvtest::ScriptedDesktop;

// Longer than the largest stored field, 40 characters, so every field it is typed into gets cut.
const std::string kLong(50, 'x');

// Every field's label, edit id, typing and the characters OK keeps of a long text.
TEST(HeaderInfoDialog, FieldsKeepTheirLimits) {
    struct Case {
        const char* label;
        int editId;
        VendorField field;
        int maxLength;  // 32767: free typing
        bool readOnly;
        std::string typed;
        // What Fields holds after OK. For Checksum the edit's limit of 4 cuts "ab12ff" to "ab12",
        // and it is stored in capitals as "AB12".
        std::string stored;
    } cases[] = {
        {"Model Name", 1024, VendorField::Model, 32767, false, kLong, std::string(20, 'x')},
        {"Nation / Customer", 1025, VendorField::Country, 32767, false, kLong, std::string(40, 'x')},
        {"Customer Code", 1026, VendorField::Customer, 32767, false, kLong, std::string(8, 'x')},
        {"Apply date", 1027, VendorField::Date, 32767, false, kLong, std::string(14, 'x')},
        {"The person in charge", 1028, VendorField::Manager, 32767, false, kLong, std::string(24, 'x')},
        {"S/W VER", 1030, VendorField::Version, 32767, false, kLong, std::string(20, 'x')},
        {"Checksum", 1017, VendorField::CheckSum, 4, false, "ab12ff", "AB12"},
        {"CRC", 1032, VendorField::CRCSum, 4, false, "c0de9", "C0DE"},
        {"Production NO", 1033, VendorField::ProductNo, 32767, true, kLong, std::string(20, 'x')},
        {"Device Name", 1010, VendorField::Memory, 32767, true, kLong, std::string(20, 'x')},
        {"Counter", 1035, VendorField::SecCode, 32767, true, kLong, std::string(20, 'x')},
        {"Remark", 1029, VendorField::Etc, 32767, true, kLong, std::string(40, 'x')},
    };
    ScriptedDesktop desktop;
    platform::SetDesktop(&desktop);
    CHeaderInfo dlg;
    EXPECT_EQ(dlg.windowTitle(), "Vizuvuv Header Information");
    dlg.show();
    for (const auto& c : cases) {
        QLineEdit* edit = dlg.Edit(c.editId);
        ASSERT_NE(edit, nullptr) << c.label;
        bool labelled = false;
        // The text alone is not enough: the label must also have this edit as its buddy, which
        // ties the caption to the right field.
        for (QLabel* l : dlg.findChildren<QLabel*>()) labelled |= l->text() == c.label && l->buddy() == edit;
        EXPECT_TRUE(labelled) << c.label;
        EXPECT_EQ(edit->maxLength(), c.maxLength) << c.label;
        EXPECT_EQ(edit->isReadOnly(), c.readOnly) << c.label;
        edit->setText(QString::fromStdString(c.typed));  // read-only edits are filled by the caller
    }
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_TRUE(desktop.boxes.empty());
    for (const auto& c : cases) EXPECT_EQ(tvbuf::FieldText(dlg.Fields, c.field), c.stored) << c.label;
    // The desktop is a local object, so the global pointer to it must be cleared before the test
    // returns.
    platform::SetDesktop(nullptr);
}

TEST(HeaderInfoDialog, OkRefusesAnEmptyRequiredField) {
    std::array<std::string, header_info::kFieldCount> full;
    full.fill("1");
    EXPECT_TRUE(header_info::Collect(full).complete);
    // Empties one field at a time in an otherwise full set, so the result depends on that field's
    // `required` flag alone.
    for (size_t i = 0; i < header_info::kFieldCount; ++i) {
        const header_info::FieldSpec& spec = header_info::Fields()[i];
        auto texts = full;
        texts[i].clear();
        EXPECT_EQ(header_info::Collect(texts).complete, !spec.required) << spec.label;
    }

    // The widget: the box, and the dialog stays open.
    ScriptedDesktop desktop;
    platform::SetDesktop(&desktop);
    CHeaderInfo dlg;
    // Fills eight fields before show() and leaves out Device Name, the one whose absence OK must
    // report.
    for (VendorField f : {VendorField::Model, VendorField::Country, VendorField::Customer, VendorField::Date,
                          VendorField::Manager, VendorField::Version, VendorField::CheckSum, VendorField::CRCSum})
        tvbuf::SetFieldText(dlg.Fields, f, "ab");
    dlg.show();
    // Still in small letters: loading does not change the case, while the OK below stores "AB".
    EXPECT_EQ(dlg.Edit(1017)->text(), "ab");
    dlg.OnOK();  // no Device Name
    EXPECT_TRUE(dlg.isVisible());
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Warning);
    EXPECT_EQ(desktop.boxes[0].caption, "Tarvel-K Warning");
    EXPECT_EQ(desktop.boxes[0].text, "Please, fill out all columns.");

    dlg.Edit(1010)->setText("GAL16V8");
    dlg.OnOK();
    // Production NO, Counter and Remark were not filled in by this test, and OK accepts the dialog
    // all the same.
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(tvbuf::FieldText(dlg.Fields, VendorField::CheckSum), "AB");
    // Still the one box from the first try; the accepted OK added none.
    EXPECT_EQ(desktop.boxes.size(), 1u);
    platform::SetDesktop(nullptr);
}

}  // namespace
