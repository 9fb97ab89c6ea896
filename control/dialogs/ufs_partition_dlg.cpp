/*
 * Shows the partition entries of a UFS header block as an editable table and moves partition
 * contents between the buffer and files. The page hands its block, names and buffer pointers to
 * the grid, so an edit goes straight into the shared block and the cells are then refilled from
 * it. The delegate makes the editors but stores nothing itself; it passes the typed text back to
 * the grid, which checks it again. Imports and exports run inside a ProgressScope, which turns the
 * buffer's progress messages into a bar in the file name cell and blocks edits and menu commands
 * until it ends.
 */
#include "control/dialogs/ufs_partition_dlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <set>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/ufs/ufs_partition_table.h"
#include "control/buffer/ufs/ufs_texts.h"
#include "control/dialogs/corner_heading.h"
#include "control/dialogs/dialog_base.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/base/device_view.h"
#include "platform/desktop.h"

using dialogs::FromQt;
using dialogs::ToQt;

namespace {

constexpr int kSideWidth = 50;
// Pixel widths in the same column order as kHeadings and the texts array in FillRow; a column that
// moves has to move in all three.
constexpr int kColumnWidths[CUFSPartitionGridCtrl::kColumns] = {120, 100, 120, 120, 200};
constexpr const char* kHeadings[CUFSPartitionGridCtrl::kColumns] = {"Data Offset", "LUN[I2]", "Start[S*8]", "Size[L*8]",
                                                                    "File Name[M]"};
constexpr int kTopHeadingHeight = 28;
// INT32_MAX, 2147483647, has ten digits, but so do larger numbers, so this limit alone does not
// keep a value in range; OnEditFinished also compares the value itself.
constexpr int kNumberDigits = 10;
// Counts characters of the Qt string, not bytes. A name with non-ASCII characters can pass this
// limit and still be too long for its slot, which is why OnEditFinished trims by bytes as well.
constexpr int kNameCharacters = 31;
constexpr int kLunEntries = 8;
// Under this algorithm the table is read-only: CanEdit is false, the menus offer exports alone and
// the page disables its buttons.
constexpr uint16_t kAlgorithmFileOnly = 400;
// The one algorithm under which the LUN column can be edited; the other columns do not depend on
// it.
constexpr uint16_t kAlgorithmLunList = 401;

const QColor kRed(255, 0, 0);
const QColor kBlack(0, 0, 0);

// The characters a file name never holds.
const QString kNotInNames = QStringLiteral("\"*/:<>?\\|");

constexpr char kOutOfBuffer[] = "The partition is out of the buffer.\nPlease try again.";
constexpr char kImportFailCaption[] = "Fail partition import";
constexpr char kExportFailCaption[] = "Fail partition export";
constexpr char kTooLarge[] = "The file size is too larger than the partition size.\nPlease try again.";
constexpr char kImported[] = "Complete partition import.";
constexpr char kSaved[] = "Complete partition save.";
constexpr char kMultiTitle[] = "Export Multi Partition.";
constexpr char kMultiDone[] = "Complete multi partition export.";
constexpr char kAllTitle[] = "Export All Partition.";
constexpr char kAllDone[] = "Complete all partition export.";
constexpr char kBinaryFilter[] = "Binary File(*.*)|*.*||";
constexpr char kPitFilter[] = "PIT File(*.*)|*.*||";
constexpr char kAnyExtension[] = "*.*";
constexpr char kInvalidPit[] = "Selected Invalid PIT File.\nPlease try again.";
constexpr char kInvalidPitCaption[] = "Invalid PIT File";

// A cell of the progress row shows a bar with its text while this holds.
constexpr int kProgressRole = Qt::UserRole + 1;

QString Number(int32_t v) { return QString::number(v); }

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The caption comes before the text. The completion boxes put the message in the caption and the
// file or folder name in the text, so swapping the two arguments compiles but reads wrongly.
void ShowBox(platform::BoxKind kind, const std::string& caption, const std::string& text) {
    platform::Desktop().MessageBox(nullptr, kind, caption, text);
}

// Paints the red and black texts and the progress cell, and makes the
// editors: digits, file-name characters, or the list of logical units.
class PartitionDelegate final : public QStyledItemDelegate {
public:
    // The grid is also the Qt parent, so the delegate is destroyed with the grid and the reference
    // stays valid for as long as the delegate lives.
    explicit PartitionDelegate(CUFSPartitionGridCtrl& grid) : QStyledItemDelegate(&grid), grid_(grid) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override {
        if (index.column() == CUFSPartitionGridCtrl::kLun) {
            auto* list = new QComboBox(parent);
            // The entries are 0 to 7 in order, so the list index is the LUN itself; setEditorData
            // and setModelData rely on that and never parse the entry text.
            for (int k = 0; k < kLunEntries; ++k) list->addItem(QString::number(k));
            list->setFrame(false);
            // Choosing an entry ends the edit at once.
            auto* self = const_cast<PartitionDelegate*>(this);
            // The commit has to come before the close, because the value is read out of the list.
            // The activated signal comes from a choice by the operator, so the setCurrentIndex
            // call in setEditorData does not end the edit. The list is the context object, so the
            // connection goes when the list does.
            QObject::connect(list, &QComboBox::activated, list, [self, list](int) {
                emit self->commitData(list);
                emit self->closeEditor(list);
            });
            return list;
        }
        auto* field = new QLineEdit(parent);
        field->setFrame(false);
        field->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        if (index.column() == CUFSPartitionGridCtrl::kFileName) {
            field->setMaxLength(kNameCharacters);
            field->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QStringLiteral("[^\"*/:<>?\\\\|]{0,%1}").arg(kNameCharacters)), field));
        } else {
            field->setMaxLength(kNumberDigits);
            field->setValidator(new QRegularExpressionValidator(
                QRegularExpression(QStringLiteral("[0-9]{0,%1}").arg(kNumberDigits)), field));
        }
        return field;
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override {
        if (auto* list = qobject_cast<QComboBox*>(editor)) {
            const int lun = index.data().toInt();
            // A LUN outside 0 to 7 leaves the list without a selection. With a stored LUN of 9 the
            // index is -1, and setModelData then writes nothing, so opening and leaving the editor
            // keeps the 9.
            list->setCurrentIndex(lun >= 0 && lun < kLunEntries ? lun : -1);
            return;
        }
        if (auto* field = qobject_cast<QLineEdit*>(editor)) field->setText(grid_.CellText(index.row(), index.column()));
    }

    // The model parameter is left unused on purpose of the data flow: the grid writes the value to
    // the block and refills the cell from there, so a refused value never reaches the table.
    void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
        if (auto* list = qobject_cast<QComboBox*>(editor)) {
            if (list->currentIndex() >= 0) grid_.OnLunChosen(index.row(), list->currentIndex());
            return;
        }
        if (auto* field = qobject_cast<QLineEdit*>(editor))
            grid_.OnEditFinished(index.row(), index.column(), field->text());
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        if (!index.data(kProgressRole).toBool()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionProgressBar bar;
        bar.rect = option.rect.adjusted(1, 1, -1, -1);
        bar.minimum = 0;
        bar.maximum = 100;
        // The bar needs a value within its range, so a position past the end still draws as a full
        // bar, while the text shows the number as it was set.
        bar.progress = std::clamp(index.data().toInt(), 0, 100);
        bar.text = index.data().toString();
        bar.textVisible = true;
        bar.textAlignment = Qt::AlignCenter;
        bar.state = option.state | QStyle::State_Horizontal;
        QApplication::style()->drawControl(QStyle::CE_ProgressBar, &bar, painter);
    }

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QColor colour = grid_.TextColour(index.row(), index.column());
        option->palette.setColor(QPalette::Text, colour);
        // A selected cell is drawn with HighlightedText instead of Text, so red has to be set
        // there too or the warning would vanish on selection. Black cells keep the style's own
        // highlight colour.
        if (colour == kRed) option->palette.setColor(QPalette::HighlightedText, colour);
    }

private:
    CUFSPartitionGridCtrl& grid_;
};

QFont HeadingFont() {
    QFont font(QStringLiteral("System"));
    font.setPixelSize(16);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont CellFont() {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(14);
    return font;
}

}  // namespace

// ---- Grid ----------------------------------------------------------------------------

CUFSPartitionGridCtrl::CUFSPartitionGridCtrl(QWidget* parent) : QTableWidget(0, kColumns, parent) {
    setItemDelegate(new PartitionDelegate(*this));
    setFont(CellFont());
    QStringList headings;
    for (const char* h : kHeadings) headings << QString::fromLatin1(h);
    setHorizontalHeaderLabels(headings);
    for (QHeaderView* header : {horizontalHeader(), verticalHeader()}) {
        header->setFont(HeadingFont());
        header->setDefaultAlignment(Qt::AlignCenter);
        header->setSectionResizeMode(QHeaderView::Interactive);
    }
    for (int c = 0; c < kColumns; ++c) setColumnWidth(c, kColumnWidths[c]);
    horizontalHeader()->setFixedHeight(kTopHeadingHeight);
    verticalHeader()->setFixedWidth(kSideWidth);
    // QTableView has no accessor for its corner button, so it is looked up as a child widget.
    if (auto* corner = findChild<QAbstractButton*>()) {
        new dialogs::CornerHeading(corner, QStringLiteral("Index"));
        corner->setContextMenuPolicy(Qt::PreventContextMenu);
    }
    // Menus: the top heading counts as outside the cells; the side heading has none.
    horizontalHeader()->setContextMenuPolicy(Qt::CustomContextMenu);
    // The position arrives in the header's coordinates, so the header has to map it. Row and
    // column are -1 because no cell was clicked, and RunMenuCommand skips the commands that need
    // one.
    connect(horizontalHeader(), &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { ShowMenu(MenuPlace::kOutside, -1, -1, horizontalHeader()->mapToGlobal(pos)); });
    verticalHeader()->setContextMenuPolicy(Qt::PreventContextMenu);

    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Single cells are selected, not whole rows. DeletePartitions and ExportPartition therefore
    // take their rows from the cells selected in the clicked column, through SelectedRowsIn.
    setSelectionBehavior(QAbstractItemView::SelectItems);
    // These triggers only propose an edit; the edit override below decides by column, algorithm
    // and typed key whether an editor opens.
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::AnyKeyPressed);
}

CUFSPartitionGridCtrl::~CUFSPartitionGridCtrl() = default;

// Gives 0 when there is no buffer or no record for the device. That is neither of the two special
// algorithms, so the table is then editable except for the LUN column.
int CUFSPartitionGridCtrl::Algorithm() const {
    const DeviceView* record = Buffer ? Buffer->DeviceRecord(DeviceIndex) : nullptr;
    return record ? record->Algorithm : 0;
}

bool CUFSPartitionGridCtrl::CanEdit() const { return Algorithm() != kAlgorithmFileOnly; }
bool CUFSPartitionGridCtrl::IsExportOnly() const { return !CanEdit(); }

// The row count of the block is the authority and rowCount() follows it. The two differ for a
// moment while a partition is added, inserted or deleted, so code that runs in between has to
// respect both.
int CUFSPartitionGridCtrl::Rows() const { return Block ? static_cast<int>(tvbuf::UfsPartitionRows(*Block)) : 0; }

void CUFSPartitionGridCtrl::RebuildPartitionGrid() {
    // Ends the progress display first, while its cell still exists; setting the row count to 0
    // then drops the old items together with their progress role.
    EndProgressCell();
    setRowCount(0);
    const int rows = Rows();
    setRowCount(rows);
    for (int r = 0; r < rows; ++r) FillRow(r);
    RenumberRows();
    viewport()->update();
}

// Relabels every row, since an inserted or removed row shifts the ones after it and the labels
// must stay equal to the indices in the block, counted from 0.
void CUFSPartitionGridCtrl::RenumberRows() {
    QStringList labels;
    for (int r = 0; r < rowCount(); ++r) labels << QString::number(r);
    setVerticalHeaderLabels(labels);
}

void CUFSPartitionGridCtrl::FillRow(int row) {
    // Checks the table and the block separately, because either can be one step ahead of the
    // other. A row that is missing in one of them is left alone.
    if (!Block || !Names || row < 0 || row >= rowCount() || row >= Rows()) return;
    const tvbuf::UfsPartitionEntry& e = Block->Entries[row];
    const QString texts[kColumns] = {Number(e.DataOffset), Number(e.LUN), Number(e.Start), Number(e.Size),
                                     ToQt(Names->Name(static_cast<size_t>(row)))};
    for (int c = 0; c < kColumns; ++c) {
        QTableWidgetItem* cell = item(row, c);
        if (!cell) {
            cell = new QTableWidgetItem;
            cell->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            setItem(row, c, cell);
        }
        if (c == kFileName && row == progressRow_) continue;  // the progress shows there
        cell->setText(texts[c]);
    }
}

// The whole viewport is repainted, not just this row: the text colours are worked out while
// painting from the entire block, so a change here may turn cells of other rows red or black.
void CUFSPartitionGridCtrl::RedrawRow(int row) {
    FillRow(row);
    viewport()->update();
}

void CUFSPartitionGridCtrl::RedrawGrid() {
    for (int r = 0; r < rowCount(); ++r) FillRow(r);
    viewport()->update();
}

QString CUFSPartitionGridCtrl::CellText(int row, int column) const {
    const QTableWidgetItem* cell = item(row, column);
    return cell ? cell->text() : QString();
}

bool CUFSPartitionGridCtrl::ShowsProgress(int row) const {
    const QTableWidgetItem* cell = item(row, kFileName);
    return cell && cell->data(kProgressRole).toBool();
}

QColor CUFSPartitionGridCtrl::TextColour(int row, int column) const {
    // The delegate can ask about a row that the block no longer has, for instance between a
    // deletion in the block and the removal of the table row; such a row is drawn black without
    // touching the entries.
    if (!Block || row < 0 || row >= Rows()) return kBlack;
    const auto r = static_cast<size_t>(row);
    bool red = false;
    switch (column) {
        case kDataOffset: red = tvbuf::UfsDataOffsetIsRed(*Block, r, Buffer ? Buffer->BufferSize() : 0); break;
        case kLun: red = tvbuf::UfsLunIsRed(*Block, r); break;
        case kStart: red = tvbuf::UfsStartIsRed(*Block, r); break;
        default: break;
    }
    return red ? kRed : kBlack;
}

// ---- Editing -------------------------------------------------------------------------

bool CUFSPartitionGridCtrl::EditStarts(int column, const QString& typed, bool byKey) const {
    if (!CanEdit() || busy_) return false;
    switch (column) {
        // The typed key does not matter here, because the editor is a list and not a text field.
        case kLun: return Algorithm() == kAlgorithmLunList;
        case kDataOffset:
        case kStart:
        case kSize:
            // A double click opens the editor whatever is typed, but a key has to be one digit:
            // "5" starts an edit, while "a" or a key that yields no text does not.
            return !byKey || (typed.size() == 1 && typed[0] >= QLatin1Char('0') && typed[0] <= QLatin1Char('9'));
        case kFileName: return !byKey || (typed.size() == 1 && typed[0].isPrint() && !kNotInNames.contains(typed[0]));
        default: return false;
    }
}

bool CUFSPartitionGridCtrl::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    // Qt also calls this with NoEditTriggers when an event merely passes through the cell. Those
    // calls go to the base class unchecked, since they do not ask for an editor.
    if (index.isValid() && trigger != NoEditTriggers) {
        const bool byKey = trigger == AnyKeyPressed;
        QString typed;
        if (byKey && event && event->type() == QEvent::KeyPress) typed = static_cast<QKeyEvent*>(event)->text();
        if (!EditStarts(index.column(), typed, byKey)) return false;
    }
    return QTableWidget::edit(index, trigger, event);
}

void CUFSPartitionGridCtrl::OnEditFinished(int row, int column, const QString& text) {
    // Asks EditStarts again as if for a double click, because an editor that was opened earlier
    // can still deliver its text after busy_ has been set or the algorithm has changed.
    if (!Block || !Names || row < 0 || row >= Rows() || !EditStarts(column, QString(), false)) return;
    tvbuf::UfsPartitionEntry& e = Block->Entries[row];
    if (column == kFileName) {
        // What the editor refuses is not taken from elsewhere either.
        if (text.size() > kNameCharacters ||
            std::any_of(text.begin(), text.end(), [](QChar ch) { return kNotInNames.contains(ch); })) {
            // Nothing has been written yet, so refilling the row from the block and names shows
            // the old value again.
            RedrawRow(row);
            return;
        }
        std::string name = FromQt(text);
        // Whole characters up to the slot's 31 bytes.
        while (name.size() > tvbuf::UfsPartitionFileNames::kSlotSize - 1) {
            // The bit tests follow UTF-8: 10xxxxxx is a continuation byte, and 0xC0 or above
            // starts a multi-byte character. Eleven three-byte characters take 33 bytes: the first
            // pop leaves 32, the inner loop drops the second byte and the next line the lead byte,
            // leaving ten whole characters in 30 bytes.
            name.pop_back();
            while (!name.empty() && (static_cast<unsigned char>(name.back()) & 0xC0) == 0x80) name.pop_back();
            if (!name.empty() && static_cast<unsigned char>(name.back()) >= 0xC0) name.pop_back();
        }
        // A name that IsPlainFileName refuses is stored as an empty name; the previous name is not
        // kept.
        Names->SetName(static_cast<size_t>(row), tvbuf::IsPlainFileName(name) ? name : std::string());
    } else if (column == kDataOffset || column == kStart || column == kSize) {
        QString digits = text;
        // Group separators are taken out before the digits are counted, so "1,000" is read as 1000
        // and commas do not use up the ten-digit limit.
        digits.remove(QLatin1Char(','));
        const bool allDigits = digits.size() <= kNumberDigits &&
                               std::all_of(digits.begin(), digits.end(),
                                           [](QChar ch) { return ch >= QLatin1Char('0') && ch <= QLatin1Char('9'); });
        // An empty field means 0. Ten digits fit in 64 bits without overflow, so the comparison
        // below sees the true number: 4294967295 passes the digit test but is above 2147483647,
        // and the row keeps its old value.
        const qulonglong value = allDigits && !digits.isEmpty() ? digits.toULongLong() : 0;
        // A value the field cannot hold is not taken.
        if (!allDigits || value > static_cast<qulonglong>(INT32_MAX)) {
            RedrawRow(row);
            return;
        }
        const auto v = static_cast<int32_t>(value);
        if (column == kDataOffset)
            e.DataOffset = v;
        else if (column == kStart)
            e.Start = v;
        else
            e.Size = v;
    }
    RedrawRow(row);
}

// The way in for the LUN list. OnEditFinished has no branch for that column, so a LUN is written
// here and nowhere else in the grid.
void CUFSPartitionGridCtrl::OnLunChosen(int row, int lun) {
    if (!Block || row < 0 || row >= Rows() || lun < 0 || lun >= kLunEntries || !EditStarts(kLun, QString(), false))
        return;
    Block->Entries[row].LUN = lun;
    RedrawRow(row);
}

// ---- Context menu --------------------------------------------------------------------

QMenu* CUFSPartitionGridCtrl::BuildMenu(MenuPlace place, QWidget* parent) const {
    auto* menu = new QMenu(parent);
    // The command travels as the action's data and ShowMenu reads it back. ShowMenu uses 0 for
    // "nothing chosen", so a command numbered 0 would never run.
    auto add = [menu](const char* text, int command) { menu->addAction(QString::fromLatin1(text))->setData(command); };
    const bool hasRows = rowCount() > 0;
    switch (place) {
        case MenuPlace::kCell:
            if (IsExportOnly()) {
                add("Export Partition", kExportPartition);
                add("Export All Partition", kExportAllPartition);
                break;
            }
            add("Add Partition", kAddPartition);
            add("Insert Partition", kInsertPartition);
            menu->addSeparator();
            add("Delete Partition", kDeletePartition);
            add("Delete All Partition", kDeleteAllPartition);
            menu->addSeparator();
            add("Import Partition", kImportPartition);
            add("Export Partition", kExportPartition);
            add("Export All Partition", kExportAllPartition);
            break;
        case MenuPlace::kOutside:
            // Adding needs no existing row, so an empty editable table still offers this entry;
            // the other two appear once there are rows.
            if (!IsExportOnly()) add("Add Partition", kAddPartition);
            if (hasRows && !IsExportOnly()) add("Delete All Partition", kDeleteAllPartition);
            if (hasRows) add("Export All Partition", kExportAllPartition);
            break;
        case MenuPlace::kElsewhere: break;
    }
    return menu;
}

void CUFSPartitionGridCtrl::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex index = indexAt(event->pos());
    if (index.isValid()) {
        // Selects before the menu opens, so the operator sees what the command will act on. A cell
        // that is already part of a selection leaves it as it is, which is what makes deleting or
        // exporting several rows possible.
        SelectCell(index.row(), index.column());
        ShowMenu(MenuPlace::kCell, index.row(), index.column(), event->globalPos());
    } else {
        ShowMenu(MenuPlace::kOutside, -1, -1, event->globalPos());
    }
    event->accept();
}

void CUFSPartitionGridCtrl::ShowMenu(MenuPlace place, int row, int column, const QPoint& globalPos) {
    if (busy_) return;
    QMenu* menu = BuildMenu(place, this);
    // An empty menu is not opened at all. The chosen action belongs to the menu, so its number has
    // to be copied out before the menu is deleted.
    const QAction* chosen = menu->actions().isEmpty() ? nullptr : menu->exec(globalPos);
    const int command = chosen ? chosen->data().toInt() : 0;
    delete menu;
    if (command) RunMenuCommand(command, row, column);
}

void CUFSPartitionGridCtrl::SelectCell(int row, int column) {
    const QModelIndex index = model()->index(row, column);
    if (!index.isValid() || selectionModel()->isSelected(index)) return;
    selectionModel()->select(index, QItemSelectionModel::ClearAndSelect);
    // Moves the current cell without changing the selection that the line above has just made.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
}

std::vector<int> CUFSPartitionGridCtrl::SelectedRowsIn(int column) const {
    // The set gives each row once and in ascending order. DeletePartitions needs that order to
    // remove from the end, and ExportPartition takes the front as the first row.
    std::set<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes())
        if (index.column() == column) rows.insert(index.row());
    return {rows.begin(), rows.end()};
}

void CUFSPartitionGridCtrl::RunMenuCommand(int command, int row, int column) {
    if (!Block || !Names || busy_) return;
    const bool onCell = row >= 0 && row < rowCount() && column >= 0 && column < kColumns;
    // Repeats the restriction of the menus, so a command that arrives by another path cannot
    // change a read-only block either.
    if (IsExportOnly() && command != kExportPartition && command != kExportAllPartition) return;
    if (onCell) SelectCell(row, column);
    switch (command) {
        case kAddPartition: AddPartition(); break;
        case kInsertPartition:
            if (onCell) InsertPartition(row);
            break;
        case kDeletePartition:
            if (onCell) DeletePartitions(column);
            break;
        case kDeleteAllPartition: DeleteAllPartitions(); break;
        case kImportPartition:
            if (onCell) ImportPartition(row);
            break;
        case kExportPartition:
            if (onCell) ExportPartition(row, column);
            break;
        case kExportAllPartition: ExportAllPartitions(); break;
        default: break;
    }
    viewport()->update();
}

void CUFSPartitionGridCtrl::AddPartition() {
    if (!tvbuf::AddUfsPartition(*Block, *Names)) return;
    // The block has already grown at this point, so its last row is the index at which the table
    // has to insert. The table row must exist before FillRow, which ignores rows beyond
    // rowCount().
    const int row = Rows() - 1;
    insertRow(row);
    FillRow(row);
    RenumberRows();
    clearSelection();
    selectRow(row);
}

void CUFSPartitionGridCtrl::InsertPartition(int row) {
    if (!tvbuf::InsertUfsPartition(*Block, *Names, static_cast<size_t>(row))) return;
    // The new row goes in above the clicked one. Only that row needs filling, because the table
    // moves the items of the rows below along with them.
    insertRow(row);
    FillRow(row);
    RenumberRows();
}

void CUFSPartitionGridCtrl::DeletePartitions(int column) {
    const std::vector<int> selected = SelectedRowsIn(column);
    std::vector<size_t> rows(selected.begin(), selected.end());
    tvbuf::DeleteUfsPartitions(*Block, *Names, rows);
    // Removes from the last row to the first so that the remaining indices stay valid. With rows 2
    // and 5 selected, removing 2 first would move 5 to 4, and the next call would take the wrong
    // row.
    for (auto it = selected.rbegin(); it != selected.rend(); ++it) removeRow(*it);
    RenumberRows();
    clearSelection();
}

void CUFSPartitionGridCtrl::DeleteAllPartitions() {
    tvbuf::DeleteAllUfsPartitions(*Block, *Names);
    setRowCount(0);
}

// ---- Imports and exports -------------------------------------------------------------

CUFSPartitionGridCtrl::ProgressScope::ProgressScope(CUFSPartitionGridCtrl& grid, int row) : grid_(grid) {
    // The buffer reports progress to its owner window, so that window is replaced for the length
    // of the operation and remembered here for the destructor to put back.
    previous_ = grid_.Buffer ? grid_.Buffer->OwnerWindow() : nullptr;
    CUFSPartitionGridCtrl* target = &grid_;
    window_ = CreateMessageWindow(
        [target](HWND, UINT msg, WPARAM wParam, LPARAM) -> LRESULT { return target->OnProgress(msg, wParam); });
    if (grid_.Buffer) grid_.Buffer->SetOwnerWindow(window_);
    // OnProgress pumps messages during the transfer, so clicks and keys can arrive in the middle
    // of it. This flag makes EditStarts, ShowMenu and RunMenuCommand refuse them while the block
    // is in use.
    grid_.busy_ = true;
    SetRow(row);
}

CUFSPartitionGridCtrl::ProgressScope::~ProgressScope() {
    grid_.EndProgressCell();
    // The earlier owner goes back before the window is destroyed, so the buffer is never left
    // holding the handle of a window that is gone.
    if (grid_.Buffer) grid_.Buffer->SetOwnerWindow(previous_);
    if (window_) DestroyWindow(window_);
    grid_.busy_ = false;
}

// Clears the bar of the previous row before moving on, and resets the range so that the old one is
// not applied to the new row. A row of -1 means that no cell shows progress.
void CUFSPartitionGridCtrl::ProgressScope::SetRow(int row) {
    grid_.EndProgressCell();
    grid_.progressRow_ = row;
    grid_.progressRange_ = 0;
}

void CUFSPartitionGridCtrl::EndProgressCell() {
    const int row = progressRow_;
    // Cleared before FillRow runs: FillRow skips the name cell of the progress row, so with the
    // old value still set the file name would not come back over the percentage.
    progressRow_ = -1;
    progressRange_ = 0;
    if (row < 0 || row >= rowCount()) return;
    if (QTableWidgetItem* cell = item(row, kFileName)) cell->setData(kProgressRole, QVariant());
    FillRow(row);
    viewport()->update();
}

LRESULT CUFSPartitionGridCtrl::OnProgress(UINT msg, WPARAM wParam) {
    if (msg != UM_PROGRESS_RANGE && msg != UM_PROGRESS_POS) return 0;
    QTableWidgetItem* cell = progressRow_ >= 0 ? item(progressRow_, kFileName) : nullptr;
    if (msg == UM_PROGRESS_RANGE) {
        // The range message comes before the positions and switches the cell from text to bar; the
        // positions that follow are measured against this value.
        progressRange_ = static_cast<uint32_t>(wParam);
        if (cell) {
            cell->setData(kProgressRole, true);
            cell->setText(QStringLiteral("0"));
        }
    } else if (cell) {
        // Without a range there is no share to show.
        const int percent = progressRange_ ? static_cast<int>(static_cast<double>(wParam) / progressRange_ * 100.0) : 0;
        // Position 50 in a range of 200 shows 25. The division is done in double because 50 / 200
        // in integers would give 0 until the very end.
        cell->setText(QString::number(percent));
    }
    if (cell) viewport()->update(visualItemRect(cell));
    // The transfer occupies this thread, so pending messages get their turn here between two
    // steps; busy_ keeps the operator's input from starting anything new meanwhile.
    CMemoryMapFile::PumpMessages();
    return 0;
}

void CUFSPartitionGridCtrl::ImportPartition(int row) {
    const auto r = static_cast<size_t>(row);
    // Tested before the file dialog opens, so the operator is not asked for a file that could not
    // be placed. The import can still report the same condition, which is handled below.
    if (!Buffer || !tvbuf::UfsPartitionInBuffer(*Block, r, Buffer->BufferSize())) {
        ShowBox(platform::BoxKind::Error, kImportFailCaption, kOutOfBuffer);
        return;
    }
    platform::FileDialogRequest request;
    request.filter = kBinaryFilter;
    request.defaultExtension = kAnyExtension;
    request.initialPath = Names->Name(r);
    request.mustExist = true;
    const std::optional<std::string> path = platform::Desktop().ChooseOpenFile(nullptr, request);
    if (!path) return;

    tvbuf::UfsImportResult result;
    {
        // The inner block ends the scope before a result box opens. By then the file name is back
        // in its cell, the buffer has its former owner window and the grid accepts input again.
        ProgressScope scope(*this, row);
        tvbuf::RunFlag run{1};
        result = tvbuf::ImportUfsPartitionFile(*Buffer, *Block, r, *path, &run);
    }
    switch (result) {
        case tvbuf::UfsImportResult::kDone: ShowBox(platform::BoxKind::Information, kImported, BaseName(*path)); break;
        case tvbuf::UfsImportResult::kTooLarge: ShowBox(platform::BoxKind::Error, BaseName(*path), kTooLarge); break;
        case tvbuf::UfsImportResult::kOutOfBuffer:
            ShowBox(platform::BoxKind::Error, kImportFailCaption, kOutOfBuffer);
            break;
        case tvbuf::UfsImportResult::kNoFile:
        case tvbuf::UfsImportResult::kFailed: break;
    }
}

void CUFSPartitionGridCtrl::ExportPartition(int row, int column) {
    // Has to be read before clearSelection below, which would leave nothing to count.
    const std::vector<int> selected = SelectedRowsIn(column);
    const int n = static_cast<int>(selected.size());
    clearSelection();
    if (n > 1) {
        const int first = selected.front();
        // Several selected rows are exported as one run that starts at the first of them and is as
        // long as their number: rows 1, 3 and 6 give rows 1 to 3. The run is then selected across
        // all columns, so the table shows what will be written before the folder is chosen.
        const int count = std::min(n, rowCount() - first);
        const QItemSelection rows(model()->index(first, 0), model()->index(first + count - 1, kColumns - 1));
        selectionModel()->select(rows, QItemSelectionModel::Select);
        const std::optional<std::string> folder =
            platform::Desktop().ChooseFolder(nullptr, kMultiTitle, std::string(), false, nullptr);
        if (!folder || !std::filesystem::is_directory(*folder)) return;
        if (ExportSeries(first, count, *folder)) ShowBox(platform::BoxKind::Information, kMultiDone, *folder);
        return;
    }

    // The cell selection was cleared above, so the whole row is marked to show which partition the
    // save dialog is about.
    selectRow(row);
    const auto r = static_cast<size_t>(row);
    if (!Buffer || !tvbuf::UfsPartitionInBuffer(*Block, r, Buffer->BufferSize())) {
        ShowBox(platform::BoxKind::Error, kExportFailCaption, kOutOfBuffer);
        return;
    }
    platform::FileDialogRequest request;
    request.filter = kBinaryFilter;
    request.defaultExtension = kAnyExtension;
    request.initialPath = Names->Name(r);
    request.overwritePrompt = true;
    const std::optional<std::string> path = platform::Desktop().ChooseSaveFile(nullptr, request);
    if (!path) return;
    int32_t saved;
    {
        ProgressScope scope(*this, row);
        tvbuf::RunFlag run{1};
        saved = tvbuf::ExportUfsPartitionFile(*Buffer, *Block, r, *path, &run);
    }
    if (saved) ShowBox(platform::BoxKind::Information, kSaved, BaseName(*path));
}

void CUFSPartitionGridCtrl::ExportAllPartitions() {
    const std::optional<std::string> folder =
        platform::Desktop().ChooseFolder(nullptr, kAllTitle, std::string(), false, nullptr);
    if (!folder || !std::filesystem::is_directory(*folder)) return;
    // With no partitions ExportSeries returns false, so no completion box appears.
    if (ExportSeries(0, Rows(), *folder)) ShowBox(platform::BoxKind::Information, kAllDone, *folder);
}

bool CUFSPartitionGridCtrl::ExportSeries(int first, int count, const std::string& folder) {
    if (!Buffer || count <= 0) return false;
    // Starts without a row because the series picks the rows itself. The callback moves the bar to
    // each partition as it starts and passes -1 when it is done, which brings the file name back.
    ProgressScope scope(*this, -1);
    tvbuf::RunFlag run{1};
    const tvbuf::UfsSeriesResult result = tvbuf::ExportUfsPartitionSeries(
        *Buffer, *Block, *Names, static_cast<size_t>(first), static_cast<size_t>(count), folder, &run,
        [&scope](size_t row, bool starting) { scope.SetRow(starting ? static_cast<int>(row) : -1); });
    return !result.failed;
}

// ---- Page ----------------------------------------------------------------------------

CUFSPartitionDlg::CUFSPartitionDlg(tvbuf::UfsHeader* block, tvbuf::UfsPartitionFileNames* names, CMemoryMapFile* buffer,
                                   int32_t deviceIndex, QWidget* parent)
    : QWidget(parent), block_(block), names_(names), buffer_(buffer), deviceIndex_(deviceIndex) {
    resize(dialogs::DialogUnitsX(*this, 401), dialogs::DialogUnitsY(*this, 411));
    frame_ = new QFrame(this);
    frame_->setFrameShape(QFrame::StyledPanel);
    grid_ = new CUFSPartitionGridCtrl(frame_);
    // These are the same objects the page was given, not copies, so they have to outlive the grid,
    // and an edit is at once visible to whoever else holds the block.
    grid_->Block = block_;
    grid_->Names = names_;
    grid_->Buffer = buffer_;
    grid_->DeviceIndex = deviceIndex_;
    auto* frameLayout = new QVBoxLayout(frame_);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->addWidget(grid_);

    readPit_ = new QPushButton(QStringLiteral("Read from PIT"), this);
    readPit_->hide();
    optimize_ = new QPushButton(QStringLiteral("Data Offet Optimize"), this);
    connect(readPit_, &QPushButton::clicked, this, [this] { OnReadFromPit(); });
    connect(optimize_, &QPushButton::clicked, this, [this] { OnDataOffsetOptimize(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(readPit_);
    buttons->addWidget(optimize_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame_, 1);
    layout->addLayout(buttons);

    // Runs before the first rebuild, so the table is filled from the block as InitUfsHeader leaves
    // it. It writes to the caller's block, so creating the page may already change it.
    if (block_ && buffer_) tvbuf::InitUfsHeader(*buffer_, deviceIndex_, *block_);
    RebuildPartitionGrid();
    // EditStarts and the menus already refuse changes under this algorithm; the buttons act on the
    // block without passing through them and are disabled separately.
    if (grid_->Algorithm() == kAlgorithmFileOnly) {
        readPit_->setEnabled(false);
        optimize_->setEnabled(false);
    }
}

CUFSPartitionDlg::~CUFSPartitionDlg() = default;

void CUFSPartitionDlg::RebuildPartitionGrid() { grid_->RebuildPartitionGrid(); }

void CUFSPartitionDlg::RedrawGrid() { grid_->RedrawGrid(); }

void CUFSPartitionDlg::OnReadFromPit() {
    if (!block_ || !names_ || grid_->Algorithm() == kAlgorithmFileOnly) return;
    platform::FileDialogRequest request;
    request.filter = kPitFilter;
    request.defaultExtension = kAnyExtension;
    request.mustExist = true;
    const std::optional<std::string> path = platform::Desktop().ChooseOpenFile(nullptr, request);
    if (!path) return;
    if (!tvbuf::ReadUfsPitFile(*path, *block_, *names_)) {
        ShowBox(platform::BoxKind::Error, kInvalidPitCaption, kInvalidPit);
        return;
    }
    // The block now holds what came from the file, so the device setup done in the constructor is
    // repeated before the table is shown. The rebuild is needed because the number of rows may
    // have changed.
    if (buffer_) tvbuf::InitUfsHeader(*buffer_, deviceIndex_, *block_);
    RebuildPartitionGrid();
}

void CUFSPartitionDlg::OnDataOffsetOptimize() {
    // Tests the algorithm again although the button is disabled for it, since this method can also
    // be called directly.
    if (!block_ || grid_->Algorithm() == kAlgorithmFileOnly) return;
    tvbuf::PackUfsDataOffsets(*block_);
    RebuildPartitionGrid();
}
