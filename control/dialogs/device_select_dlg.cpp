/*
 * Lets the user pick one device record from a catalogue through a find text, a manufacturer list
 * and a device tree. A change of the find text refills both lists, a change of manufacturer
 * refills only the devices, and a change of device updates only the information text. The matching
 * itself is done by lists_, while the widgets carry positions and record indexes as item data. The
 * filling_ flag keeps list changes made by the dialog from running the selection handlers again.
 * Library has to be set before the dialog is shown, otherwise the lists stay empty.
 */
#include "control/dialogs/device_select_dlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QShowEvent>
#include <QTreeWidget>

#include "control/dialogs/dialog_base.h"

using dialogs::FromQt;
using dialogs::ToQt;

namespace {

// The length is passed along with the data, so a heading needs no terminating null.
QStringList Headings(const std::array<dialogs::DeviceColumn, 3>& columns) {
    QStringList headings;
    for (const dialogs::DeviceColumn& column : columns)
        headings << QString::fromLatin1(column.heading.data(), static_cast<qsizetype>(column.heading.size()));
    return headings;
}

}  // namespace

// The dialog gets no Qt parent; the owner is only remembered in a guarded pointer, which turns
// null if that widget is deleted first.
CSelectDeviceDlg::CSelectDeviceDlg(QWidget* owner) : QDialog(nullptr), owner_(owner) {
    setWindowTitle(QStringLiteral("Select Device"));
    resize(520, 372);

    auto* findLabel = new QLabel(QStringLiteral("Find"), this);
    find_ = new QLineEdit(this);
    findLabel->setBuddy(find_);

    makers_ = new QListWidget(this);
    makers_->setSelectionMode(QAbstractItemView::SingleSelection);

    devices_ = new QTreeWidget(this);
    devices_->setColumnCount(3);
    devices_->setHeaderLabels(Headings(Columns));
    devices_->setRootIsDecorated(false);
    devices_->setItemsExpandable(false);
    devices_->setUniformRowHeights(true);
    devices_->setSelectionMode(QAbstractItemView::SingleSelection);
    devices_->setSelectionBehavior(QAbstractItemView::SelectRows);

    info_ = new QPlainTextEdit(this);
    info_->setReadOnly(true);

    QHBoxLayout* buttons = dialogs::OkCancelRow(*this, [this] { OnOK(); });

    // textEdited reports only typing by the user, so the setText in UpdateFields does not start
    // another refill.
    connect(find_, &QLineEdit::textEdited, this, [this] { OnFindChanged(); });
    connect(makers_, &QListWidget::currentRowChanged, this, [this] {
        if (!filling_) OnManufacturerChanged();
    });
    connect(devices_, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (!filling_) OnDeviceChanged();
    });
    connect(devices_, &QTreeWidget::itemDoubleClicked, this, [this] { OnOK(); });

    auto* grid = new QGridLayout(this);
    auto* findRow = new QHBoxLayout;
    findRow->addWidget(findLabel);
    findRow->addWidget(find_);
    grid->addLayout(findRow, 0, 0);
    // Manufacturers span grid rows 1 and 2 under the find row; devices span rows 0 and 1, which
    // leaves row 2 of the wide column to the information text.
    grid->addWidget(makers_, 1, 0, 2, 1);
    grid->addWidget(devices_, 0, 1, 2, 1);
    grid->addWidget(info_, 2, 1);
    grid->addLayout(buttons, 3, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 3);
    grid->setRowStretch(1, 3);
    grid->setRowStretch(2, 1);
}

int CSelectDeviceDlg::DoModal() { return dialogs::RunModal(*this, "CSelectDeviceDlg", owner_.data()); }

BOOL CSelectDeviceDlg::MatchesFilter(const std::string& filter, const std::string& manufacturer,
                                     const std::string& device, const std::string& adapter) {
    return devsel::MatchesFilter(filter, manufacturer, device, adapter) ? TRUE : FALSE;
}

void CSelectDeviceDlg::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, for example on restoring a minimised
    // window; refilling then would lose the user's selection.
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CSelectDeviceDlg::OnInitDialog() {
    const int width = devices_->viewport()->width();
    // Columns is public and may have changed since the constructor set the headings.
    devices_->setHeaderLabels(Headings(Columns));
    for (size_t i = 0; i < Columns.size(); ++i) {
        const int divisor = Columns[i].divisor;
        // Each column gets a fraction of the visible width: 300 pixels with a divisor of 3 give
        // 100. A divisor of 0 or less gives width 0 instead of dividing by it.
        devices_->setColumnWidth(static_cast<int>(i), divisor > 0 ? width / divisor : 0);
    }
    FillLists(FindText, -1, TRUE);
    if (!FindText.empty()) SelectTopManufacturer();
}

// Asks for the item at the viewport's top left corner, so the result follows scrolling: with item
// 7 scrolled to the top it is 7. An empty list has no item there and gives 0.
int CSelectDeviceDlg::TopVisibleManufacturer() const {
    const int row = makers_->indexAt(QPoint(0, 0)).row();
    return row < 0 ? 0 : row;
}

void CSelectDeviceDlg::SelectTopManufacturer() {
    if (makers_->count() == 0) return;
    // The flag keeps this selection from reaching OnManufacturerChanged, so the device list stays
    // as FillLists left it.
    filling_ = true;
    makers_->setCurrentRow(TopVisibleManufacturer());
    filling_ = false;
}

// With rebuild set, both lists are replaced; without it the manufacturer list keeps its items,
// selection and scroll position. That matters for OnManufacturerChanged, which runs from a signal
// of that very list. Without a Library nothing changes.
void CSelectDeviceDlg::FillLists(const std::string& filter, int position, BOOL rebuild) {
    if (!Library) return;
    filling_ = true;
    lists_.SetCatalog(Library);
    // A refilled list box shows its first entry at the top.
    lists_.Fill(filter, position, rebuild != FALSE, rebuild ? 0 : TopVisibleManufacturer());
    if (rebuild) {
        makers_->clear();
        int n = 0;
        for (const auto& name : lists_.Manufacturers()) {
            auto* item = new QListWidgetItem(ToQt(name), makers_);
            // The item keeps its position in Manufacturers(), counted from 0;
            // OnManufacturerChanged hands it back as the position to fill for.
            item->setData(Qt::UserRole, n++);
        }
        makers_->scrollToTop();
    }
    devices_->clear();
    for (int record : lists_.Rows()) {
        const devsel::DeviceEntry& e = (*Library)[static_cast<size_t>(record)];
        auto* item = new QTreeWidgetItem(devices_, {ToQt(e.device), ToQt(e.package), ToQt(e.adapter)});
        // A row's number differs from its record index once a filter applies, so the record
        // travels with the row and OnOK can read it directly.
        item->setData(0, Qt::UserRole, record);
    }
    filling_ = false;
    InfoText = lists_.InfoText();
    UpdateFields();
}

void CSelectDeviceDlg::UpdateFields() {
    const QString find = ToQt(FindText);
    // setText moves the cursor to the end, which would disturb typing in the middle of the text,
    // so an equal text is left alone.
    if (find_->text() != find) find_->setText(find);
    info_->setPlainText(ToQt(InfoText));
}

void CSelectDeviceDlg::OnFindChanged() {
    FindText = FromQt(find_->text());
    FillLists(FindText, -1, TRUE);
    SelectTopManufacturer();
}

void CSelectDeviceDlg::OnManufacturerChanged() {
    QListWidgetItem* item = makers_->currentItem();
    if (!item) return;
    FillLists(FindText, item->data(Qt::UserRole).toInt(), FALSE);
}

void CSelectDeviceDlg::OnDeviceChanged() {
    const QList<QTreeWidgetItem*> selected = devices_->selectedItems();
    if (selected.isEmpty()) return;
    // The tree is filled in the order of lists_.Rows() and is not sorted, so the item's index is
    // also the row number that lists_ expects.
    lists_.SelectRow(devices_->indexOfTopLevelItem(selected.front()));
    InfoText = lists_.InfoText();
    UpdateFields();
}

void CSelectDeviceDlg::OnOK() {
    const QList<QTreeWidgetItem*> selected = devices_->selectedItems();
    // Without a selected device OK does nothing and the dialog stays open.
    if (selected.isEmpty()) return;
    SelectedDevice = selected.front()->data(0, Qt::UserRole).toInt();
    FindText = FromQt(find_->text());
    // accept() is overridden to call OnOK, so calling it here would recurse; done() closes the
    // dialog directly.
    done(QDialog::Accepted);
}
