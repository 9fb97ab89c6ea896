/*
 * Shows the header fields in two columns, one line edit for each entry of header_info::Fields(),
 * and moves their text between the edits and the public Fields record. The constructor builds the
 * widgets, showing the dialog fills them from Fields, and OK collects them back. An edit's index
 * in edits_ is its index in header_info::Fields(), and that alone ties a text to its field.
 */
#include "control/dialogs/header_info_dlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QShowEvent>

#include "control/dialogs/dialog_base.h"
#include "platform/desktop.h"

using dialogs::FromQt;
using dialogs::ToQt;
using header_info::Typing;

namespace {

// Left column: Model, Country, Customer, Date, Manager, Remark; right column
// the rest, in the order of header_info::Fields().
constexpr int kLeftColumn[] = {0, 1, 2, 3, 4, 5};
constexpr int kRightColumn[] = {6, 7, 8, 9, 10, 11};

}  // namespace

// The dialog gets no Qt parent, so the owner does not delete it; owner_ turns null by itself if
// the owner goes first.
CHeaderInfo::CHeaderInfo(QWidget* owner) : QDialog(nullptr), owner_(owner) {
    setWindowTitle(QString::fromUtf8(header_info::kCaption));
    auto* grid = new QGridLayout(this);
    for (size_t i = 0; i < header_info::kFieldCount; ++i) {
        const header_info::FieldSpec& spec = header_info::Fields()[i];
        auto* edit = new QLineEdit(this);
        edit->setObjectName(QString::number(spec.editId));
        if (spec.typing == Typing::Limit4) edit->setMaxLength(4);
        edit->setReadOnly(spec.typing == Typing::ReadOnly);
        edits_[i] = edit;
        auto* label = new QLabel(QString::fromUtf8(spec.label), this);
        label->setBuddy(edit);
        const bool left = i < std::size(kLeftColumn);
        // Right-column fields count their rows from 0 again: index 7 lands in row 1, columns 2 and
        // 3.
        const int row = static_cast<int>(left ? i : i - std::size(kLeftColumn));
        grid->addWidget(label, row, left ? 0 : 2);
        grid->addWidget(edit, row, left ? 1 : 3);
    }
    static_assert(std::size(kLeftColumn) + std::size(kRightColumn) == header_info::kFieldCount);

    QHBoxLayout* buttons = dialogs::OkCancelRow(*this, [this] { OnOK(); });
    grid->addLayout(buttons, static_cast<int>(std::size(kLeftColumn)), 0, 1, 4);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
}

int CHeaderInfo::DoModal() { return dialogs::RunModal(*this, "CHeaderInfo", owner_.data()); }

void CHeaderInfo::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for example on restoring a minimized
    // window; loading then would overwrite what was typed.
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CHeaderInfo::OnInitDialog() {
    for (size_t i = 0; i < header_info::kFieldCount; ++i)
        edits_[i]->setText(ToQt(header_info::FieldText(Fields, header_info::Fields()[i].field)));
}

void CHeaderInfo::OnOK() {
    std::array<std::string, header_info::kFieldCount> texts;
    for (size_t i = 0; i < header_info::kFieldCount; ++i) texts[i] = FromQt(edits_[i]->text());
    const header_info::Collected collected = header_info::Collect(texts, DotsForEmptyNotes);
    // Stored before the completeness test, so Fields takes the texts even when the box refuses
    // them and the dialog stays open.
    Fields = collected.record;
    if (!collected.complete) {
        platform::Desktop().MessageBox(nullptr, platform::BoxKind::Warning, WarningCaption, header_info::kFillOutAll);
        return;
    }
    // Qualified on purpose: this class's accept() calls OnOK and would recurse.
    QDialog::accept();
}

QLineEdit* CHeaderInfo::Edit(int editId) const {
    for (size_t i = 0; i < header_info::kFieldCount; ++i)
        if (header_info::Fields()[i].editId == editId) return edits_[i];
    return nullptr;
}
