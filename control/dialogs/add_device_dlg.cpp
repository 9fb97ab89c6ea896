/*
 * Shows a modal dialog in which devices from a library are added to or removed from a block's
 * selection. The left list shows library rows that match the find text, and the right list is
 * redrawn from selected_, which holds the working selection. Showing the dialog loads selected_
 * from Block, the buttons change it, and Save writes it back. Library and Block therefore have to
 * be set before the dialog is shown.
 */
#include "control/dialogs/add_device_dlg.h"

#include <QBrush>
#include <QColor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "control/dialogs/dialog_base.h"
#include "platform/desktop.h"

using dialogs::FromQt;
using dialogs::ToQt;

namespace {

// Text colour of selected rows whose itemValue is not kAdded.
const QColor kLockedText(128, 128, 128);

// Sets a tree widget up as a flat table: no expanders, whole-row selection and several rows at
// once. The parent widget owns the result.
QTreeWidget* MakeList(QWidget* parent, const QStringList& columns) {
    auto* list = new QTreeWidget(parent);
    list->setColumnCount(static_cast<int>(columns.size()));
    list->setHeaderLabels(columns);
    list->setRootIsDecorated(false);
    list->setItemsExpandable(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setAllColumnsShowFocus(true);
    return list;
}

}  // namespace

// The owner is not made the Qt parent, so it does not delete this dialog; DoModal passes it on
// separately. The lists stay empty until the dialog is shown.
CAddDeviceDlg::CAddDeviceDlg(QWidget* owner) : QDialog(nullptr), owner_(owner) {
    setWindowTitle(QStringLiteral("Add Device"));
    resize(760, 420);

    auto* findLabel = new QLabel(QStringLiteral("Find"), this);
    find_ = new QLineEdit(this);
    find_->setObjectName(QStringLiteral("1007"));
    findLabel->setBuddy(find_);

    auto* devicesLabel = new QLabel(QStringLiteral("COMMON TAR2 Devices"), this);
    devices_ = MakeList(this, {QStringLiteral("Device"), QStringLiteral("Package"), QStringLiteral("Adapter")});
    devices_->setObjectName(QStringLiteral("239"));
    devicesLabel->setBuddy(devices_);

    auto* chosenLabel = new QLabel(QStringLiteral("Selected Device(MAX 31)"), this);
    chosen_ = MakeList(this, {QStringLiteral("Index"), QStringLiteral("Device")});
    chosen_->setObjectName(QStringLiteral("240"));
    chosenLabel->setBuddy(chosen_);

    add_ = new QPushButton(QStringLiteral("ADD >>"), this);
    remove_ = new QPushButton(QStringLiteral("<< Remove"), this);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    cancel_ = new QPushButton(QString::fromUtf8("취소"), this);
    // Nothing is selected yet. UpdateAdd and UpdateRemove switch these buttons as the selections
    // change.
    add_->setEnabled(false);
    remove_->setEnabled(false);
    // Buttons in a QDialog are auto-default unless told otherwise, and Enter would press whichever
    // had the focus. With that off, Save remains the default button.
    for (QPushButton* b : {add_, remove_, save_, cancel_}) b->setAutoDefault(false);
    save_->setDefault(true);

    connect(find_, &QLineEdit::textChanged, this, [this] { OnFindChanged(); });
    connect(devices_, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateAdd(); });
    connect(chosen_, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateRemove(); });
    // Double-clicks call the same handlers as the buttons but do not depend on whether the button
    // is enabled.
    connect(devices_, &QTreeWidget::itemDoubleClicked, this, [this] { OnAdd(); });
    connect(chosen_, &QTreeWidget::itemDoubleClicked, this, [this] { OnRemove(); });
    connect(add_, &QPushButton::clicked, this, [this] { OnAdd(); });
    connect(remove_, &QPushButton::clicked, this, [this] { OnRemove(); });
    connect(save_, &QPushButton::clicked, this, [this] { OnOK(); });
    // Cancel closes without touching Block, so changes made in selected_ are not written back.
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    auto* findRow = new QHBoxLayout;
    findRow->addWidget(findLabel);
    findRow->addWidget(find_, 1);

    auto* middle = new QVBoxLayout;
    middle->addStretch();
    middle->addWidget(add_);
    middle->addWidget(remove_);
    middle->addStretch();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save_);
    buttons->addWidget(cancel_);

    auto* grid = new QGridLayout(this);
    grid->addLayout(findRow, 0, 0);
    grid->addWidget(devicesLabel, 1, 0);
    grid->addWidget(chosenLabel, 1, 2);
    grid->addWidget(devices_, 2, 0);
    grid->addLayout(middle, 2, 1);
    grid->addWidget(chosen_, 2, 2);
    grid->addLayout(buttons, 3, 0, 1, 3);
    // Extra width is shared 3 to 2 between the lists, and extra height goes to the list row.
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(2, 2);
    grid->setRowStretch(2, 1);
}

int CAddDeviceDlg::DoModal() { return dialogs::RunModal(*this, "CAddDeviceDlg", owner_.data()); }

// Spontaneous show events come from the window system, for instance when a minimised window is
// restored. Reloading on those would throw away the choices made so far.
void CAddDeviceDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

// Runs at each programmatic show, so a reused dialog starts again from Block. The find text is not
// reset and still filters the list. Without a Library both lists stay empty and selected_ is not
// loaded.
void CAddDeviceDlg::OnInitDialog() {
    devices_->clear();
    chosen_->clear();
    if (!Library) return;
    const int left = devices_->viewport()->width();
    devices_->setColumnWidth(0, left / 2);
    devices_->setColumnWidth(1, left / 5);
    devices_->setColumnWidth(2, left / 3);
    const int right = chosen_->viewport()->width();
    chosen_->setColumnWidth(0, right / 5);
    chosen_->setColumnWidth(1, static_cast<int>(right / 1.3));
    FillDevices();
    if (Block) selected_.Load(*Block);
    FillSelected();
}

void CAddDeviceDlg::FillDevices() {
    devices_->clear();
    if (!Library) return;
    for (size_t index : add_device::FindRows(*Library, FromQt(find_->text()))) {
        const add_device::LibraryRow& row = (*Library)[index];
        auto* item = new QTreeWidgetItem(devices_, {ToQt(row.device), ToQt(row.package), ToQt(row.adapter)});
        // A filtered row number is not a library index, so the index travels with the item. If
        // FindRows yields 4 and 9, rows 0 and 1 carry 4 and 9, and OnAdd reads those back.
        item->setData(0, Qt::UserRole, static_cast<qulonglong>(index));
    }
}

// List rows follow selected_.Rows() one to one. UpdateRemove and OnRemove depend on this, since
// they pass row positions back to selected_.
void CAddDeviceDlg::FillSelected() {
    chosen_->clear();
    const std::vector<add_device::SelectedRow>& rows = selected_.Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
        auto* item = new QTreeWidgetItem(chosen_, {ToQt(add_device::SelectedDevices::IndexText(i)),
                                                   ToQt(rows[i].device)});
        item->setData(0, Qt::UserRole, rows[i].itemValue);
        const QColor text = rows[i].itemValue == add_device::kAdded ? QColor(Qt::black) : kLockedText;
        for (int column = 0; column < item->columnCount(); ++column) {
            item->setForeground(column, QBrush(text));
            item->setBackground(column, QBrush(Qt::white));
        }
    }
    // The rebuilt list has no selection, so the Remove button has to be judged anew.
    UpdateRemove();
}

std::vector<size_t> CAddDeviceDlg::SelectedRows(const QTreeWidget* list) const {
    std::vector<size_t> rows;
    for (QTreeWidgetItem* item : list->selectedItems()) {
        const int row = list->indexOfTopLevelItem(item);
        if (row >= 0) rows.push_back(static_cast<size_t>(row));
    }
    // Qt does not promise selected items in list order. Picking row 5 and then row 2 gives {2, 5}
    // here.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CAddDeviceDlg::UpdateAdd() { add_->setEnabled(!devices_->selectedItems().isEmpty()); }

void CAddDeviceDlg::UpdateRemove() { remove_->setEnabled(selected_.CanRemove(SelectedRows(chosen_))); }

// Refilling drops the selection in the left list, so Add goes off until a row is picked again.
void CAddDeviceDlg::OnFindChanged() {
    FillDevices();
    UpdateAdd();
}

// Turns the selected rows into library indexes and leaves the decision to selected_.Add, which
// gets callbacks for its questions. The mismatch callback returns true on Yes, while the name
// callback just shows a warning.
void CAddDeviceDlg::OnAdd() {
    if (!Library) return;
    std::vector<size_t> picked;
    for (size_t row : SelectedRows(devices_)) {
        const QTreeWidgetItem* item = devices_->topLevelItem(static_cast<int>(row));
        picked.push_back(static_cast<size_t>(item->data(0, Qt::UserRole).toULongLong()));
    }
    if (picked.empty()) return;
    add_device::AddQuestions questions;
    questions.packageMismatch = [this] {
        return platform::Desktop().MessageBox(nullptr, platform::BoxKind::Question, WarningCaption,
                                              add_device::kPackageMismatch) == IDYES;
    };
    questions.nameTooLong = [this](const std::string& name) {
        platform::Desktop().MessageBox(nullptr, platform::BoxKind::Warning, WarningCaption,
                                       add_device::NameTooLongText(name));
    };
    // Redraws when at least one device went in; otherwise the right list and its selection stay as
    // they were.
    if (selected_.Add(*Library, picked, questions).added > 0) FillSelected();
}

void CAddDeviceDlg::OnRemove() {
    if (selected_.Remove(SelectedRows(chosen_)) > 0) FillSelected();
}

// The one place where the selection is written to Block. Without a Block the dialog still closes
// as accepted.
void CAddDeviceDlg::OnOK() {
    if (Block) selected_.SaveInto(*Block);
    QDialog::accept();
}
