/*
 * Lets the user give either a pair of files or one merge file, and hands the paths back through
 * the object's own members. SetMode is the centre: it records the mode and enables the widgets
 * that belong to it. Opening the dialog copies the member paths into the edits and selects merge
 * mode. Open copies the edits of the current mode back, and closes the dialog only when
 * ModePathsGiven accepts them. The paths of the other mode keep their member values.
 */
#include "control/dialogs/movinand_file_dlg.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <utility>

#include "control/dialogs/dialog_base.h"
#include "control/dialogs/emmc_file_dlg.h"
#include "platform/desktop.h"

using dialogs::FromQt;
using dialogs::ToQt;
using movinand_files::Slot;

namespace {

constexpr int kEditUnits = 240;
constexpr int kButtonUnits = 50;

}  // namespace

CmoviNANDFileSelectDlg::CmoviNANDFileSelectDlg(QWidget* owner) : QDialog(nullptr), owner_(owner) {
    setWindowTitle(QString::fromLatin1(movinand_files::kCaption));
    const int buttonWidth = dialogs::DialogUnitsX(*this, kButtonUnits);

    pairRadio_ = new QRadioButton(QString::fromLatin1(movinand_files::kPairRadioText), this);
    mergeRadio_ = new QRadioButton(QString::fromLatin1(movinand_files::kMergeRadioText), this);
    // The two radios are set by the handlers, not by Qt's exclusive group.
    pairRadio_->setAutoExclusive(false);
    mergeRadio_->setAutoExclusive(false);
    // clicked is emitted for a user's click and not for setChecked, so SetMode can set both radios
    // without calling itself again.
    connect(pairRadio_, &QRadioButton::clicked, this, [this] { OnPairMode(); });
    connect(mergeRadio_, &QRadioButton::clicked, this, [this] { OnMergeMode(); });

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(dialogs::DialogUnitsX(*this, 4));
    int line = 0;
    auto row = [&](const char* text, Slot slot, QLineEdit*& edit, QPushButton*& select) {
        auto* label = new QLabel(QString::fromLatin1(text), this);
        edit = new QLineEdit(this);
        edit->setMinimumWidth(dialogs::DialogUnitsX(*this, kEditUnits));
        label->setBuddy(edit);
        select = new QPushButton(QStringLiteral("Select"), this);
        // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then
        // press Select instead of Open.
        select->setAutoDefault(false);
        select->setMinimumWidth(buttonWidth);
        // The slot is captured by value because the parameter is gone by the time the button is
        // clicked.
        connect(select, &QPushButton::clicked, this, [this, slot] { OnSelect(slot); });
        grid->addWidget(label, line++, 0, 1, 2);
        grid->addWidget(edit, line, 0);
        grid->addWidget(select, line++, 1);
    };
    grid->addWidget(pairRadio_, line++, 0, 1, 2);
    row(movinand_files::kMoviNandLabel, Slot::MoviNand, moviNandEdit_, moviNandSelect_);
    row(movinand_files::kNandLabel, Slot::Nand, nandEdit_, nandSelect_);
    // An empty line half a radio button high separates the two modes.
    grid->setRowMinimumHeight(line++, pairRadio_->sizeHint().height() / 2);
    grid->addWidget(mergeRadio_, line++, 0, 1, 2);
    row(movinand_files::kMergeLabel, Slot::Merge, mergeEdit_, mergeSelect_);
    grid->setColumnStretch(0, 1);

    const dialogs::OkCancel pair = dialogs::LayOutFileDialog(*this, grid, buttonWidth, [this] { OnOK(); });
    open_ = pair.ok;
    cancel_ = pair.cancel;
    // Filled here as well as on showing, so the widgets have their object names and a mode before
    // the dialog is first shown.
    OnInitDialog();
    setFixedHeight(sizeHint().height());
}

int CmoviNANDFileSelectDlg::DoModal() {
    return Showing([this] { return dialogs::RunModal(*this, movinand_files::kDialogName, owner_.data()); });
}

// Compares with the ids held in Ids, so the answer follows the values set there. An id of another
// kind of widget gives null.
QRadioButton* CmoviNANDFileSelectDlg::Radio(int id) const {
    return id == Ids.pairRadio ? pairRadio_ : id == Ids.mergeRadio ? mergeRadio_ : nullptr;
}

QLineEdit* CmoviNANDFileSelectDlg::Edit(int id) const {
    return id == Ids.moviNandEdit ? moviNandEdit_
           : id == Ids.nandEdit   ? nandEdit_
           : id == Ids.mergeEdit  ? mergeEdit_
                                  : nullptr;
}

QPushButton* CmoviNANDFileSelectDlg::SelectButton(int id) const {
    return id == Ids.moviNandSelect ? moviNandSelect_
           : id == Ids.nandSelect   ? nandSelect_
           : id == Ids.mergeSelect  ? mergeSelect_
                                    : nullptr;
}

QLineEdit* CmoviNANDFileSelectDlg::EditOf(Slot slot) const {
    switch (slot) {
        case Slot::MoviNand: return moviNandEdit_;
        case Slot::Nand: return nandEdit_;
        case Slot::Merge: return mergeEdit_;
    }
    return nullptr;
}

void CmoviNANDFileSelectDlg::showEvent(QShowEvent* event) {
    // Each showing by the program reloads the edits from the members and returns to merge mode. A
    // spontaneous event skips this, which keeps the text being typed.
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CmoviNANDFileSelectDlg::OnInitDialog() {
    setObjectName(QString::number(Ids.templateId));
    const std::pair<QWidget*, int> named[] = {
        {pairRadio_, Ids.pairRadio},     {mergeRadio_, Ids.mergeRadio},         {moviNandEdit_, Ids.moviNandEdit},
        {nandEdit_, Ids.nandEdit},       {mergeEdit_, Ids.mergeEdit},           {moviNandSelect_, Ids.moviNandSelect},
        {nandSelect_, Ids.nandSelect},   {mergeSelect_, Ids.mergeSelect}};
    for (const auto& [widget, id] : named) widget->setObjectName(QString::number(id));
    moviNandEdit_->setText(ToQt(MoviNandFilePath));
    nandEdit_->setText(ToQt(NandFilePath));
    mergeEdit_->setText(ToQt(MergeFilePath));
    SetMode(movinand_files::kMergeMode);
}

// Any value other than kPairMode is treated as merge mode. With auto-exclusion off, clicking a
// checked radio clears it, and the setChecked calls here tick it again.
void CmoviNANDFileSelectDlg::SetMode(int mode) {
    Mode = mode;
    const bool pair = mode == movinand_files::kPairMode;
    pairRadio_->setChecked(pair);
    mergeRadio_->setChecked(!pair);
    for (QWidget* w : {static_cast<QWidget*>(moviNandEdit_), static_cast<QWidget*>(nandEdit_),
                       static_cast<QWidget*>(moviNandSelect_), static_cast<QWidget*>(nandSelect_)})
        w->setEnabled(pair);
    mergeEdit_->setEnabled(!pair);
    mergeSelect_->setEnabled(!pair);
}

void CmoviNANDFileSelectDlg::OnSelect(Slot slot) {
    const std::optional<std::string> path =
        platform::Desktop().ChooseOpenFile(nullptr, movinand_files::SelectRequest(slot));
    // A cancelled chooser gives no path and leaves the edit as it was.
    if (path) EditOf(slot)->setText(ToQt(*path));
}

void CmoviNANDFileSelectDlg::OnOK() {
    // The members are filled before ModePathsGiven is asked, since it takes no arguments and
    // judges the object's own state. They keep the new text even when the dialog then stays open.
    if (Mode == movinand_files::kPairMode) {
        MoviNandFilePath = FromQt(moviNandEdit_->text());
        NandFilePath = FromQt(nandEdit_->text());
    } else {
        MergeFilePath = FromQt(mergeEdit_->text());
    }
    if (!ModePathsGiven()) {
        // The caller's BoxCaption titles the warning when it is set, otherwise the dialog's own
        // caption does.
        platform::Desktop().MessageBox(nullptr, platform::BoxKind::Warning,
                                       BoxCaption.empty() ? movinand_files::kCaption : BoxCaption,
                                       movinand_files::kSelectTheFile);
        return;
    }
    // Calls the base class directly, because this class's accept() leads back to OnOK.
    QDialog::accept();
}

namespace dialogs {

void InstallMoviNandFileDialog() {
    // Registers the maker that builds this widget dialog behind the MoviNandFiles interface, so
    // users of the interface need not know the widget class.
    movinand_files::SetMaker(MakeForm<CmoviNANDFileSelectDlg, movinand_files::MoviNandFiles>);
}

}  // namespace dialogs
