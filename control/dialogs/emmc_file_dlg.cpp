/*
 * Shows a file form as a dialog with one label, edit box and Select button for each row of the
 * form's spec. The widgets are built on first use, and everything that needs them goes through
 * Built(). Select puts a chosen path into the edit box only; the form's own paths change when OK
 * is handled. The helpers at the end lay out file dialogs of this style and register makers that
 * create the right form for the calling thread.
 */
#include "control/dialogs/emmc_file_dlg.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "control/dialogs/dialog_base.h"
#include "platform/desktop.h"

using dialogs::FromQt;
using dialogs::ToQt;

namespace {

// Widths of the templates in dialog units: edit boxes 267, buttons 50.
constexpr int kEditUnits = 267;
constexpr int kButtonUnits = 50;


}  // namespace

// Neither reads the spec nor creates row widgets; that waits for the first call of Built().
CEmmcFileDlg::CEmmcFileDlg(emmc_files::FileForm& form, QWidget* owner)
    : QDialog(nullptr), form_(form), owner_(owner) {}

CEmmcFileDlg& CEmmcFileDlg::Built() {
    // The Open button doubles as the mark that the widgets exist, so later calls return at once
    // and rows are never added twice.
    if (open_) return *this;
    const emmc_files::FormSpec& spec = form_.Spec();
    setWindowTitle(QString::fromLatin1(spec.caption));
    const int buttonWidth = dialogs::DialogUnitsX(*this, kButtonUnits);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(dialogs::DialogUnitsX(*this, 4));
    int line = 0;
    for (const emmc_files::Row& row : spec.rows) {
        auto* label = new QLabel(QString::fromLatin1(row.label), this);
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::number(row.editId));
        // At an average character width of 6 pixels, 267 units give 6 * 267 / 4 = 400 pixels,
        // rounded down.
        edit->setMinimumWidth(dialogs::DialogUnitsX(*this, kEditUnits));
        label->setBuddy(edit);
        auto* select = new QPushButton(QStringLiteral("Select"), this);
        select->setObjectName(QString::number(row.buttonId));
        // Buttons in a dialog are auto-default unless told otherwise, and Enter could then press
        // Select instead of Open.
        select->setAutoDefault(false);
        select->setMinimumWidth(buttonWidth);
        if (row.labelId) label->setObjectName(QString::number(row.labelId));
        // The slot is copied into the handler, because row refers to the loop's current element.
        connect(select, &QPushButton::clicked, this, [this, slot = row.slot] { OnSelect(slot); });

        if (line) grid->setRowMinimumHeight(line++, label->sizeHint().height() / 2);
        grid->addWidget(label, line++, 0, 1, 2);
        // The line is not advanced here, since the button shares it with the edit box.
        grid->addWidget(edit, line, 0);
        grid->addWidget(select, line++, 1);
        rows_.push_back({row, label, edit, select});
    }
    grid->setColumnStretch(0, 1);

    const dialogs::OkCancel pair = dialogs::LayOutFileDialog(*this, grid, buttonWidth, [this] { OnOK(); });
    open_ = pair.ok;
    cancel_ = pair.cancel;
    // A modal frame: wider paths may widen it, nothing makes it taller.
    setFixedHeight(sizeHint().height());
    return *this;
}

// Builds the widgets if needed, so a caller can reach the fields before the dialog is shown; an
// unknown id gives null.
QLineEdit* CEmmcFileDlg::Edit(int editId) {
    for (const RowWidgets& r : Built().rows_)
        if (r.row.editId == editId) return r.edit;
    return nullptr;
}

QPushButton* CEmmcFileDlg::SelectButton(int buttonId) {
    for (const RowWidgets& r : Built().rows_)
        if (r.row.buttonId == buttonId) return r.select;
    return nullptr;
}

// The condition calls Built() before rows_ is indexed, so the order matters; a row past the end
// gives null.
QLabel* CEmmcFileDlg::RowLabel(size_t row) { return row < Built().rows_.size() ? rows_[row].label : nullptr; }

int CEmmcFileDlg::RunDialog() {
    // RunModal may return a hook's answer without showing anything, so the widgets are built
    // beforehand rather than left to the show event.
    Built();
    return dialogs::RunModal(*this, form_.Spec().name, owner_.data());
}

void CEmmcFileDlg::showEvent(QShowEvent* event) {
    Built();
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CEmmcFileDlg::OnInitDialog() {
    // The labels are asked for again at each opening, replacing the spec's texts with what the
    // form currently reports.
    for (const RowWidgets& r : Built().rows_) r.label->setText(ToQt(form_.LabelOf(r.row)));
}

void CEmmcFileDlg::OnSelect(emmc_files::Slot slot) {
    for (const RowWidgets& r : Built().rows_) {
        if (r.row.slot != slot) continue;
        const platform::FileDialogRequest request = emmc_files::SelectRequest(form_.FilterOf(slot));
        // A cancelled chooser returns no path, and the edit box keeps its text.
        if (std::optional<std::string> path = platform::Desktop().ChooseOpenFile(nullptr, request))
            r.edit->setText(ToQt(*path));
        return;
    }
}

void CEmmcFileDlg::OnOK() {
    for (const RowWidgets& r : Built().rows_)
        if (std::string* path = form_.PathOf(r.row.slot)) *path = FromQt(r.edit->text());
    QDialog::accept();
}

namespace dialogs {

// Takes the rows' layout into the dialog's own and returns the buttons, so the caller can keep
// them; the OK button is relabelled but remains the default.
OkCancel LayOutFileDialog(QDialog& dialog, QLayout* rows, int buttonWidth, const std::function<void()>& onOpen) {
    const OkCancel pair = AddOkCancel(dialog, onOpen);
    pair.ok->setText(QStringLiteral("Open"));
    for (QPushButton* b : {pair.ok, pair.cancel}) b->setMinimumWidth(buttonWidth);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(pair.ok);
    buttons->addWidget(pair.cancel);

    auto* layout = new QVBoxLayout(&dialog);
    layout->addLayout(rows);
    layout->addSpacing(pair.ok->sizeHint().height() / 2);
    layout->addLayout(buttons);
    return pair;
}

// The three widgets are children of the dialog, which deletes them; placing them, setting the
// label text and connecting Select are left to the caller.
FileRow MakeFileRow(QDialog& dialog, int editWidth, int buttonWidth) {
    FileRow row{new QLabel(&dialog), new QLineEdit(&dialog), new QPushButton(QStringLiteral("Select"), &dialog)};
    row.edit->setMinimumWidth(editWidth);
    row.label->setBuddy(row.edit);
    row.select->setAutoDefault(false);
    row.select->setMinimumWidth(buttonWidth);
    return row;
}

// Uses the same grid lines as Built() does for two rows: 0 and 1, a gap at 2, then 3 and 4. The
// returned grid has no parent until the caller adds it to a layout.
QGridLayout* LayOutTwoFileRows(QDialog& dialog, const FileRow& first, const FileRow& second) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(DialogUnitsX(dialog, 4));
    grid->addWidget(first.label, 0, 0, 1, 2);
    grid->addWidget(first.edit, 1, 0);
    grid->addWidget(first.select, 1, 1);
    grid->setRowMinimumHeight(2, first.label->sizeHint().height() / 2);
    grid->addWidget(second.label, 3, 0, 1, 2);
    grid->addWidget(second.edit, 4, 0);
    grid->addWidget(second.select, 4, 1);
    grid->setColumnStretch(0, 1);
    return grid;
}

namespace {

// The widget dialog of `forms` on the GUI thread; on a worker the form that
// shows it on the owner window's thread, with the set copied in before it is
// built there.
template <class Dialog, class Form>
std::unique_ptr<Form> MakeEmmcForm(HWND owner, const emmc_files::FormSet& forms) {
    if (OnGuiThread()) return std::make_unique<Dialog>(QApplication::activeWindow(), forms);
    std::unique_ptr<Form> form = MakeForm<Dialog, Form>(owner);
    // A worker without an owner window gets null from MakeForm, which is passed on. Otherwise the
    // set goes into the form now, and its DoModal copies it to the dialog before running it.
    if (form) form->UseForms(forms);
    return form;
}

}  // namespace

void InstallEmmcFileDialogs() {
    // The makers are matched by position, so their order must not change.
    emmc_files::SetMakers({
        MakeEmmcForm<CEMMCFileOpenDlg, emmc_files::SmdFiles>,
        MakeEmmcForm<CEMMCFileOpenDlg262, emmc_files::SmdModemFiles>,
        MakeEmmcForm<CEMMCFileOpenDlg263, emmc_files::TarFiles>,
    });
}

}  // namespace dialogs
