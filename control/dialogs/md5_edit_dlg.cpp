/*
 * Shows one row per MD5 table entry and writes the edited states back to the caller's Rows. When
 * the dialog is first shown, the grid builds its rows from the partition listing and then takes
 * each row's value and lock from Rows. OK reads the grid back into Rows, while a cancel leaves
 * them alone. Rows, RowCount, Dialogs and the grid's PitPath and Variant must therefore be set
 * before DoModal.
 */
#include "control/dialogs/md5_edit_dlg.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>

#include "control/dialogs/dialog_base.h"

using dialogs::ToQt;

namespace {

constexpr int kColumnWidth = 300;
constexpr int kRowHeight = 20;
const QColor kLockedText(0x80, 0x80, 0x80);
// Value of a row without a check box.
constexpr int kValueRole = Qt::UserRole + 1;

// One pointer per thread, so Shown() answers for the dialog running on the calling thread.
thread_local CMD5EditDlg* t_shown = nullptr;



}  // namespace

CMD5EditGridCtrl::CMD5EditGridCtrl(QWidget* parent) : QTableWidget(parent) {
    setFont(dialogs::GridFont());
    setColumnCount(1);
    horizontalHeader()->hide();
    verticalHeader()->hide();
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setStyleSheet(QStringLiteral("QTableWidget { background: white; }"));
}

// Rebuilds the grid from nothing in two passes: plain rows first, then labels and check boxes if
// the listing can be read. The plain rows stay usable when it cannot.
void CMD5EditGridCtrl::OnSetup(int rowCount) {
    clear();
    partitions_.clear();
    checkBoxes_ = false;
    // The upper bound matches the size of the Rows array, which OnInitDialog indexes by grid row.
    // A negative count gives no rows.
    const int rows = std::clamp(rowCount, 0, md5_edit::kMaxRows);
    setRowCount(rows);
    setColumnCount(1);
    setColumnWidth(0, kColumnWidth);
    for (int r = 0; r < rows; ++r) {
        auto* item = new QTableWidgetItem;
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        item->setData(kValueRole, 0);
        setItem(r, 0, item);
    }

    std::vector<tvbuf::PitListItem> listed;
    if (Variant.fixedPitTable) GptMode = FALSE;
    const bool read = Variant.fixedPitTable ? tvbuf::ListPitTable(PitPath, listed)
                                            : tvbuf::ListPitPartitions(PitPath, listed);
    // checkBoxes_ is still false here, so SetRow and RowState work on the number stored under
    // kValueRole instead of a tick.
    if (!read) return;  // rows stay unlabelled
    partitions_ = std::move(listed);
    const md5_edit::Listing listing = md5_edit::ListRows(partitions_, rows);
    if (listing.gptMode) GptMode = TRUE;
    checkBoxes_ = true;
    for (int r = 0; r < rows; ++r) {
        QTableWidgetItem* it = item(r, 0);
        it->setText(ToQt(listing.labels[static_cast<size_t>(r)]));
        it->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        it->setCheckState(Qt::Unchecked);
        it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    }
}

// With check boxes a value of 5 becomes a tick and RowState returns 1. Without them the same 5
// comes back unchanged.
void CMD5EditGridCtrl::SetRow(int row, int32_t value, bool locked) {
    QTableWidgetItem* it = item(row, 0);
    if (!it) return;
    it->setData(kValueRole, value);
    if (checkBoxes_) {
        it->setCheckState(value ? Qt::Checked : Qt::Unchecked);
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        if (!locked) flags |= Qt::ItemIsUserCheckable;
        it->setFlags(flags);
    }
    it->setForeground(locked ? QBrush(kLockedText) : QBrush(Qt::black));
}

int32_t CMD5EditGridCtrl::RowState(int row) const {
    const QTableWidgetItem* it = item(row, 0);
    if (!it) return 0;
    if (checkBoxes_) return it->checkState() == Qt::Checked ? 1 : 0;
    return it->data(kValueRole).toInt();
}

bool CMD5EditGridCtrl::HasCheckBox(int row) const { return checkBoxes_ && item(row, 0) != nullptr; }

// Tests the item's flag rather than a stored lock. Rows without check boxes lack that flag too, so
// they also count as locked.
bool CMD5EditGridCtrl::IsLocked(int row) const {
    const QTableWidgetItem* it = item(row, 0);
    return it && !(it->flags() & Qt::ItemIsUserCheckable);
}

CMD5EditDlg::CMD5EditDlg(QWidget* owner) : QDialog(nullptr), owner_(owner) {
    setWindowTitle(QString::fromLatin1(md5_edit::kCaption));
    grid_ = new CMD5EditGridCtrl(this);
    grid_->setMinimumSize(dialogs::DialogUnitsX(*this, 216), dialogs::DialogUnitsY(*this, 241));

    const dialogs::OkCancel pair = dialogs::AddOkCancel(*this, [this] { OnOK(); });
    ok_ = pair.ok;
    cancel_ = pair.cancel;
    cancel_->setText(QStringLiteral("CANCEL"));
    for (QPushButton* b : {ok_, cancel_}) b->setMinimumWidth(dialogs::DialogUnitsX(*this, 50));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(grid_, 1);
    layout->addLayout(buttons);
}

int CMD5EditDlg::DoModal() {
    // The destructor puts the previous pointer back however DoModal ends, so a nested dialog gives
    // way to the outer one again.
    struct Restore {
        CMD5EditDlg* previous;
        ~Restore() { t_shown = previous; }
    } restore{t_shown};
    t_shown = this;
    return dialogs::RunModal(*this, md5_edit::kDialogName, owner_.data());
}

CMD5EditDlg* CMD5EditDlg::Shown() { return t_shown; }

void CMD5EditDlg::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for example after a minimise. Setting
    // up again then would discard the ticks made so far.
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CMD5EditDlg::OnInitDialog() {
    setObjectName(QString::number(Dialogs.editTemplate));
    grid_->setObjectName(QString::number(Dialogs.editGridId));
    ok_->setObjectName(QStringLiteral("1"));
    cancel_->setObjectName(QStringLiteral("2"));
    grid_->OnSetup(RowCount);
    const int rows = grid_->rowCount();
    // Read after OnSetup, because the listing can change GptMode and the locks depend on it.
    const bool gpt = grid_->GptMode != FALSE;
    for (int r = 0; r < rows; ++r) {
        const md5_edit::RowPair& pair = Rows[static_cast<size_t>(r)];
        grid_->SetRow(r, pair.Value, md5_edit::IsLocked(r, pair, gpt));
    }
    grid_->viewport()->update();
}

void CMD5EditDlg::OnOK() {
    // RowCount may exceed the rows the grid clamped to, so the smaller count bounds the copy.
    const int rows = std::min<int>(RowCount, grid_->rowCount());
    for (int r = 0; r < rows; ++r) Rows[static_cast<size_t>(r)].Value = grid_->RowState(r);
    // The base class is named explicitly: accept() is overridden to call OnOK, and a plain call
    // would recurse without end.
    QDialog::accept();
}
