/*
 * Shows a block's fields as a table and writes edits straight back into the block. The model keeps
 * no copy of the values: it works out each cell when the view asks, and caches only the device
 * facts, which decide colours, list entries and how a row is edited. An edit starts in the grid,
 * which filters the typed key; the delegate then opens an editor to suit the row, fills it from
 * the block and stores the result. A successful store makes the model announce all cells as
 * changed, since one value can alter the look of other rows. The block is not owned here and may
 * be null, in which case value cells are empty and nothing can be edited.
 */
#include "control/dialogs/ufs_provision_dlg.h"

#include <algorithm>

#include <QComboBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/ufs/ufs_texts.h"
#include "control/dialogs/dialog_base.h"
#include "control/dialogs/hex_edit.h"

using namespace tvbuf;

namespace {

constexpr int kHeadingHeight = 28;
// Starting widths in pixels. The grid's constructor treats those of the side, name and value
// columns (110, 150, 350) as minimums and widens them to fit their texts; offset and size keep 80
// and 50.
constexpr int kColumnWidths[CUFSProvisionModel::kColumns] = {110, 80, 50, 150, 350};
const char* const kHeadings[CUFSProvisionModel::kColumns] = {"", "Offset", "Size", "Name", "Value"};

// The Partitions field: digits only, and no further digit once the text
// reads the limit or more.
class CPartitionsEdit : public QLineEdit {
public:
    explicit CPartitionsEdit(QWidget* parent) : QLineEdit(parent) {
        // Covers text that arrives without a key press, such as a paste. The star also lets the
        // field be emptied while editing.
        setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    }

protected:
    // Tests only single printable characters. Backspace, arrows and shortcuts carry no printable
    // text and go on to the line edit as usual.
    void keyPressEvent(QKeyEvent* event) override {
        const QString text = event->text();
        if (text.size() == 1 && text[0].isPrint()) {
            const QChar c = text[0];
            // The limit test sees the text as it stands before the new digit goes in. A refused
            // key is accepted as an event so that it ends here and does not travel on to the
            // parent widget.
            if (c < u'0' || c > u'9' || !UfsPartitionsTakesDigit(dialogs::FromQt(this->text()))) {
                event->accept();
                return;
            }
        }
        QLineEdit::keyPressEvent(event);
    }
};

}  // namespace

// ---- CUFSProvisionModel -----------------------------------------------------------------

const QColor CUFSProvisionModel::kRed(255, 0, 0);
const QColor CUFSProvisionModel::kBlack(0, 0, 0);

CUFSProvisionModel::CUFSProvisionModel(UfsHeader* block, CMemoryMapFile* buffer, int32_t deviceIndex, QObject* parent)
    : QAbstractTableModel(parent), block_(block), buffer_(buffer), deviceIndex_(deviceIndex) {
    // Without a buffer the facts keep their default values. They are a snapshot that stays as
    // taken until Refresh.
    if (buffer_) device_ = UfsDeviceFactsOf(*buffer_, deviceIndex_);
}

// Font sizes here are in pixels rather than points, the same unit as the column widths and the
// heading height.
QFont CUFSProvisionModel::HeadingFont() {
    QFont font(QStringLiteral("System"));
    font.setPixelSize(16);
    font.setWeight(QFont::DemiBold);
    return font;
}

QFont CUFSProvisionModel::CellFont() {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(14);
    font.setWeight(QFont::Normal);
    return font;
}

QFont CUFSProvisionModel::ExtraLightFont() {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(12);
    font.setWeight(QFont::ExtraLight);
    return font;
}

QFont CUFSProvisionModel::StruckOutFont() {
    QFont font = CellFont();
    font.setStrikeOut(true);
    return font;
}

// A valid parent means a cell, and cells of a flat table have no children, so the count is zero
// there.
int CUFSProvisionModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kUfsProvisionRows;
}

int CUFSProvisionModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

// Side heading, offset, size and name depend on the row alone and show even without a block; only
// the value needs one.
QVariant CUFSProvisionModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const int row = index.row();
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            switch (column) {
                case kSideColumn:
                    // Only the first row of a group carries the text. The grid joins the group's
                    // side cells into one, which shows the content of that first row.
                    return UfsRowGroupFirst(row) == row ? dialogs::ToQt(UfsRowGroupText(row)) : QString();
                case kOffsetColumn:
                    return dialogs::ToQt(UfsRowAddressText(row));
                case kSizeColumn:
                    return QString::number(UfsRowSize(row));
                case kNameColumn:
                    return dialogs::ToQt(std::string(UfsRowName(row)));
                case kValueColumn:
                    return block_ ? dialogs::ToQt(UfsRowValueText(*block_, row)) : QString();
            }
            return {};
        case Qt::ForegroundRole:
            return column == kValueColumn && block_ && UfsRowIsRed(*block_, row, device_) ? kRed : kBlack;
        case Qt::FontRole:
            if (column == kSideColumn) return HeadingFont();
            // The row's font applies to offset, size, name and value alike; the side heading has
            // left with its own font already. Without a block the row counts as normal.
            switch (block_ ? UfsRowFontOf(*block_, row) : UfsRowFont::Normal) {
                case UfsRowFont::StruckOut:
                    return StruckOutFont();
                case UfsRowFont::ExtraLight:
                    return ExtraLightFont();
                case UfsRowFont::Normal:
                    break;
            }
            return CellFont();
        case Qt::BackgroundRole:
            // All columns but the value are tinted like headings, once a colour has been set;
            // until then the view's own background shows.
            if (column != kValueColumn && headingBackground_.isValid()) return headingBackground_;
            return {};
        case Qt::TextAlignmentRole:
            if (column == kSideColumn) return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        default:
            return {};
    }
}

QVariant CUFSProvisionModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // The range check also protects the index into the heading array below.
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumns) return {};
    switch (role) {
        case Qt::DisplayRole:
            return QString::fromLatin1(kHeadings[section]);
        case Qt::FontRole:
            return HeadingFont();
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        default:
            return {};
    }
}

// The editable flag is what the view checks before it asks the delegate for an editor, so a row
// whose edit kind is None stays closed to a double click too.
Qt::ItemFlags CUFSProvisionModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    if (index.column() == kSideColumn) return Qt::ItemIsEnabled;  // a heading
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == kValueColumn && EditOf(index.row()).Kind != UfsEditKind::None) f |= Qt::ItemIsEditable;
    return f;
}

// The algorithm of the device takes part in the choice, so the edit kind of a row may differ after
// Refresh.
UfsRowEdit CUFSProvisionModel::EditOf(int row) const {
    if (!block_) return {};
    return UfsRowEditOf(row, device_.Algorithm);
}

void CUFSProvisionModel::Refresh() {
    // The facts must be renewed before the change is announced, because the views answer the
    // signal by asking for colours that depend on them.
    device_ = buffer_ ? UfsDeviceFactsOf(*buffer_, deviceIndex_) : UfsDeviceFacts{};
    BlockChanged();
}

void CUFSProvisionModel::BlockChanged() {
    // One range from the first to the last cell, with no roles named, so text, font and colour all
    // count as changed. The number of rows is fixed, so no model reset is needed.
    emit dataChanged(index(0, 0), index(kUfsProvisionRows - 1, kColumns - 1));
}

// ---- CUFSProvisionDelegate --------------------------------------------------------------

CUFSProvisionDelegate::CUFSProvisionDelegate(CUFSProvisionGridCtrl* grid) : QStyledItemDelegate(grid), grid_(grid) {
    // The view deletes a closed editor later, not at once, so the guarded pointer alone would
    // still name it for a while. The comparison keeps a newer editor from being forgotten when an
    // older one closes.
    connect(this, &QAbstractItemDelegate::closeEditor, this, [this](QWidget* editor) {
        if (editor_ == editor) editor_ = nullptr;
    });
}

QWidget* CUFSProvisionDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                             const QModelIndex& index) const {
    // The editor is remembered as well as returned, which lets the grid reach it as soon as the
    // base class's edit call comes back.
    const CUFSProvisionModel& model = grid_->Model();
    const UfsRowEdit edit = model.EditOf(index.row());
    QWidget* editor = nullptr;
    switch (edit.Kind) {
        case UfsEditKind::Hex: {
            auto* hex = new CMyHexEdit(parent);
            hex->SetLimitText(edit.Limit);
            editor = hex;
            break;
        }
        case UfsEditKind::Text: {
            auto* text = new QLineEdit(parent);
            text->setMaxLength(edit.Limit);
            editor = text;
            break;
        }
        case UfsEditKind::Decimal:
            editor = new CPartitionsEdit(parent);
            break;
        case UfsEditKind::List: {
            auto* list = new QComboBox(parent);
            // Entries are known only by their position. This list, the index selected in
            // setEditorData and the index stored in setModelData must therefore rest on the same
            // device facts.
            for (const std::string& entry : UfsRowListEntries(index.row(), model.Device()))
                list->addItem(dialogs::ToQt(entry));
            // Choosing an entry takes it at once.
            auto* self = const_cast<CUFSProvisionDelegate*>(this);
            // The activated signal comes only from the user's choice, so selecting the current
            // entry in setEditorData stores nothing. The commit must precede the close, while the
            // editor still holds the choice.
            QObject::connect(list, &QComboBox::activated, self, [self, list](int) {
                emit self->commitData(list);
                emit self->closeEditor(list);
            });
            editor = list;
            break;
        }
        case UfsEditKind::None:
            // A null editor tells the view that this cell cannot be edited.
            return nullptr;
    }
    editor->setFont(model.data(index, Qt::FontRole).value<QFont>());
    editor_ = editor;
    return editor;
}

void CUFSProvisionDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
    const CUFSProvisionModel& model = grid_->Model();
    if (!model.Block()) return;
    if (auto* list = qobject_cast<QComboBox*>(editor)) {
        list->setCurrentIndex(UfsRowListIndex(*model.Block(), index.row(), model.Device()));
        return;
    }
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        // A typed character replaces the old value as the starting text. It is set only while the
        // grid's edit call runs; a double click finds none and loads the value from the block.
        const auto& typed = grid_->TypedStart();
        line->setText(typed ? *typed : dialogs::ToQt(UfsRowEditText(*model.Block(), index.row())));
    }
}

// Writes to the block directly instead of through the model's setData, so the change has to be
// announced here. Nothing is announced when the store function returns false.
void CUFSProvisionDelegate::setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const {
    CUFSProvisionModel& model = grid_->Model();
    UfsHeader* block = model.Block();
    if (!block) return;
    const int row = index.row();
    bool stored = false;
    if (auto* list = qobject_cast<QComboBox*>(editor)) {
        // An index of -1 means that no entry is selected, and then nothing is stored.
        stored = list->currentIndex() >= 0 && UfsStoreListEntry(*block, row, list->currentIndex(), model.Device());
    } else if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        const std::string text = dialogs::FromQt(line->text());
        switch (model.EditOf(row).Kind) {
            case UfsEditKind::Hex:
                stored = UfsStoreHex(*block, row, text);
                break;
            case UfsEditKind::Text:
                stored = UfsStoreText(*block, row, text);
                break;
            case UfsEditKind::Decimal:
                stored = UfsStoreDecimal(*block, row, text);
                break;
            case UfsEditKind::List:
            case UfsEditKind::None:
                break;
        }
    }
    // The colours of other rows may follow the value (a unit's enable, the
    // allocation units' sum): every value is drawn again.
    if (stored) model.BlockChanged();
}

// ---- CUFSProvisionGridCtrl --------------------------------------------------------------

CUFSProvisionGridCtrl::CUFSProvisionGridCtrl(UfsHeader* block, CMemoryMapFile* buffer, int32_t deviceIndex,
                                             QWidget* parent)
    : QTableView(parent),
      model_(new CUFSProvisionModel(block, buffer, deviceIndex, this)),
      delegate_(new CUFSProvisionDelegate(this)) {
    model_->SetHeadingBackground(palette().color(QPalette::Button));
    // The model has to be in place before the widths below are set, since the header has no
    // columns without it.
    setModel(model_);
    setItemDelegate(delegate_);
    setFont(CUFSProvisionModel::CellFont());
    // Key presses must be among the triggers for the grid's own edit to see the typed character.
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::AnyKeyPressed);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    verticalHeader()->hide();
    QHeaderView* top = horizontalHeader();
    top->setFont(CUFSProvisionModel::HeadingFont());
    top->setDefaultAlignment(Qt::AlignCenter);
    top->setFixedHeight(kHeadingHeight);
    for (int c = 0; c < CUFSProvisionModel::kColumns; ++c) setColumnWidth(c, kColumnWidths[c]);
    // The joined side headings are as wide as their longest line at least.
    const QFontMetrics heading(CUFSProvisionModel::HeadingFont());
    int sideWidth = kColumnWidths[CUFSProvisionModel::kSideColumn];
    // Steps from group to group, not row by row. A group of rows 4 to 9, for example, gets a span
    // of 9 - 4 + 1 = 6 rows, and the next turn starts at row 10.
    for (int row = 0; row < kUfsProvisionRows; row = UfsRowGroupLast(row) + 1) {
        setSpan(row, CUFSProvisionModel::kSideColumn, UfsRowGroupLast(row) - row + 1, 1);
        // Each line is measured by itself, because the width of a text with line breaks would not
        // be that of its longest line. With the margin of 12, a line of 130 pixels widens the
        // column to 142, while one of 90 gives 102 and leaves the 110.
        for (const QString& line : dialogs::ToQt(UfsRowGroupText(row)).split(QLatin1Char('\n')))
            sideWidth = std::max(sideWidth, heading.horizontalAdvance(line) + 12);
    }
    setColumnWidth(CUFSProvisionModel::kSideColumn, sideWidth);
    // Names and choice texts are shown whole.
    const QFontMetrics cell(CUFSProvisionModel::CellFont());
    int nameWidth = kColumnWidths[CUFSProvisionModel::kNameColumn];
    for (int row = 0; row < kUfsProvisionRows; ++row)
        nameWidth = std::max(nameWidth, cell.horizontalAdvance(dialogs::ToQt(std::string(UfsRowName(row)))) + 12);
    setColumnWidth(CUFSProvisionModel::kNameColumn, nameWidth);
    int valueWidth = kColumnWidths[CUFSProvisionModel::kValueColumn];
    // Only the fixed choice texts are measured, not the block's present values, so the width does
    // not depend on the block's content.
    for (const UfsChoiceText& choice : kUfsChoiceTexts)
        valueWidth = std::max(valueWidth, cell.horizontalAdvance(dialogs::ToQt(std::string(choice.Text))) + 12);
    setColumnWidth(CUFSProvisionModel::kValueColumn, valueWidth);
}

bool CUFSProvisionGridCtrl::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
    // Clears any earlier typed character, so that an editor opened by other means starts with the
    // stored value.
    typedStart_.reset();
    bool opened = false;
    if (trigger != AnyKeyPressed) {
        opened = QTableView::edit(index, trigger, event);
    } else {
        // Typing starts an editor only with a character the row takes; a
        // list opens on any character.
        if (!index.isValid() || index.column() != CUFSProvisionModel::kValueColumn || !event ||
            event->type() != QEvent::KeyPress)
            return false;
        const UfsRowEdit rowEdit = model_->EditOf(index.row());
        // The cast rests on the KeyPress test just above.
        const QString text = static_cast<QKeyEvent*>(event)->text();
        if (text.size() != 1 || !UfsEditStartsWith(rowEdit, text[0].unicode())) return false;
        // A list has no text to begin with; the key merely opens it.
        if (rowEdit.Kind != UfsEditKind::List) typedStart_ = text;
        // The key itself is not passed on: the editor starts with it already.
        opened = QTableView::edit(index, trigger, nullptr);
        // The delegate has read the character during the call above. Left set, it would stand in
        // for the value at a later fill.
        typedStart_.reset();
        if (auto* line = qobject_cast<QLineEdit*>(ActiveEditor()); opened && line) {
            // The view selects the whole text of a line edit it opens. Without this, the next key
            // would replace the first: typing 4 and then 5 would leave 5, not 45.
            line->deselect();
            line->end(false);
        }
    }
    // Drops the list open at once, after a double click as after a key, so that one action leads
    // straight to the entries.
    if (auto* list = qobject_cast<QComboBox*>(ActiveEditor()); opened && list) list->showPopup();
    return opened;
}

// ---- CUFSProvisionDlg -------------------------------------------------------------------

CUFSProvisionDlg::CUFSProvisionDlg(UfsHeader* block, CMemoryMapFile* buffer, int32_t deviceIndex, QWidget* parent)
    : QWidget(parent), grid_(new CUFSProvisionGridCtrl(block, buffer, deviceIndex, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(grid_);
}

CUFSProvisionDlg::~CUFSProvisionDlg() = default;

// For changes to the block or the buffer made outside this grid, of which the model gets no
// notice. Edits made in the grid announce themselves.
void CUFSProvisionDlg::RedrawGrid() {
    grid_->Model().Refresh();
    grid_->viewport()->update();
}
