/*
 * Shows a modal form that gathers the paths of the PIT, MD5 and TAR files in a grid, and edits or
 * saves the table of the MD5 package. Clicks and keys in the grid call the dialog's handlers,
 * which write the result back as cell text; the cells hold the working paths until "OPEN" collects
 * them into Paths. Md5Table is the state shared by selecting, clearing, editing and saving: all
 * zero means that no table has been taken over for the current package, so the package file is
 * read. The settings in Dialogs are read when the form is shown and again in the handlers, so they
 * must be set before DoModal.
 */
#include "control/dialogs/binary_merge_dlg.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QHelpEvent>
#include <QPushButton>
#include <QShowEvent>
#include <QStyleOptionHeader>
#include <QStylePainter>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "control/buffer/packages/md5_table.h"
#include "control/dialogs/dialog_base.h"
#include "control/dialogs/md5_edit_dlg.h"
#include "platform/desktop.h"

using binary_merge::kMd5Row;
using binary_merge::kRows;
using dialogs::FromQt;
using dialogs::ToQt;

namespace {

// The numbers follow the order of the column labels set in the constructor, and HintAt passes them
// on to CellHint, so a column can't be moved here alone.
enum Column { kPathColumn = 0, kSelectColumn = 1, kClearColumn = 2 };
constexpr int kHeadingHeight = 18;
constexpr int kSideHeadingWidth = 90;
constexpr int kPathWidth = 445;
constexpr int kRowHeight = 20;



}  // namespace

// The dialog creates the grid before its own buttons, so the constructor may only keep the
// reference; the dialog's members are first used from clicks and events that come later.
CEMMC273GridCtrl::CEMMC273GridCtrl(CEMMCFileOpenDlg273& dialog)
    : QTableWidget(kRows, 3, &dialog), dialog_(dialog), corner_(QStringLiteral("Content")) {
    setFont(dialogs::GridFont());
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setTabKeyNavigation(false);
    setTextElideMode(Qt::ElideLeft);  // a long path shows its end
    setWordWrap(false);
    setStyleSheet(QStringLiteral("QTableWidget { background: white; }"));

    setHorizontalHeaderLabels({QStringLiteral("Path"), QStringLiteral("Select"), QStringLiteral("Clear")});
    QStringList rowHeadings;
    for (int r = 0; r < kRows; ++r) rowHeadings << ToQt(binary_merge::RowHeading(r));
    setVerticalHeaderLabels(rowHeadings);
    horizontalHeader()->setFont(font());
    verticalHeader()->setFont(font());
    horizontalHeader()->setHighlightSections(false);
    verticalHeader()->setHighlightSections(false);
    horizontalHeader()->setFixedHeight(kHeadingHeight);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setFixedWidth(kSideHeadingWidth);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    // Three scroll bar widths, or what "Clear" needs where the font runs wider.
    const int buttonWidth = std::max(3 * style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 2,
                                     QFontMetrics(font()).horizontalAdvance(QStringLiteral("Clear")) + 12);
    setColumnWidth(kPathColumn, kPathWidth);
    setColumnWidth(kSelectColumn, buttonWidth);
    setColumnWidth(kClearColumn, buttonWidth);

    // Each lambda captures its row number by value, so a button stays tied to the row it was made
    // for. Sorting or inserting rows would break that link.
    for (int r = 0; r < kRows; ++r) {
        auto* path = new QTableWidgetItem;
        path->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        path->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        setItem(r, kPathColumn, path);
        // These cells lie under the buttons. They are enabled but not selectable, so the selection
        // highlight can only appear in the path column.
        for (int c : {kSelectColumn, kClearColumn}) {
            auto* cell = new QTableWidgetItem;
            cell->setFlags(Qt::ItemIsEnabled);
            setItem(r, c, cell);
        }
        auto* select = new QToolButton;
        select->setText(QStringLiteral("..."));
        // Without NoFocus a click would move the keyboard focus to the button, and the next key
        // would miss the grid's own key handling.
        select->setFocusPolicy(Qt::NoFocus);
        connect(select, &QToolButton::clicked, this, [this, r] { dialog_.OnSelect(r); });
        setCellWidget(r, kSelectColumn, select);
        auto* clear = new QPushButton(QStringLiteral("Clear"));
        clear->setFocusPolicy(Qt::NoFocus);
        // A QPushButton in a QDialog is auto-default unless told otherwise; switched off so that
        // Enter can't end up pressing a row's "Clear".
        clear->setAutoDefault(false);
        connect(clear, &QPushButton::clicked, this, [this, r] { dialog_.OnClear(r); });
        setCellWidget(r, kClearColumn, clear);
    }

    // The corner heading is painted over the table's corner button.
    cornerButton_ = findChild<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly);
    // Only direct children were searched: the cell buttons belong to the viewport, so they can't
    // be taken for the corner button. If none is found, the corner simply stays without its
    // heading.
    if (cornerButton_) cornerButton_->installEventFilter(this);

    const int frame = 2 * frameWidth();
    // Room for the headings and every cell. With the 18 rows "PIT", "MD5" and "Binary 1" to
    // "Binary 16" the height is 18 + 18 * 20 = 378 pixels plus the frame.
    setMinimumSize(kSideHeadingWidth + kPathWidth + 2 * buttonWidth + frame, kHeadingHeight + kRows * kRowHeight + frame);
}

QString CEMMC273GridCtrl::PathText(int row) const {
    const QTableWidgetItem* it = item(row, kPathColumn);
    return it ? it->text() : QString();
}

void CEMMC273GridCtrl::SetPathText(int row, const QString& text) {
    if (QTableWidgetItem* it = item(row, kPathColumn)) it->setText(text);
}

// The point is in viewport coordinates, as tool tip events deliver it. With cellHint set any cell
// can have a hint, and CellHint takes the column before the row; otherwise only the path column
// has one, its full text, since a long path is elided in the cell.
QString CEMMC273GridCtrl::HintAt(const QPoint& point) const {
    const QModelIndex index = indexAt(point);
    if (!index.isValid()) return {};
    if (dialog_.Dialogs.cellHint) return ToQt(binary_merge::CellHint(index.column(), index.row()));
    return index.column() == kPathColumn ? PathText(index.row()) : QString();
}

bool CEMMC273GridCtrl::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QString hint = HintAt(help->pos());
        if (hint.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), hint, viewport());
        // Returning true keeps QTableWidget from showing a tool tip of its own over this one.
        return true;
    }
    return QTableWidget::viewportEvent(event);
}

// The buttons are held only as cell widgets, one kind a QToolButton and the other a QPushButton,
// hence the common base class. A row outside the grid gives null.
QAbstractButton* CEMMC273GridCtrl::SelectButton(int row) const {
    return qobject_cast<QAbstractButton*>(cellWidget(row, kSelectColumn));
}

QAbstractButton* CEMMC273GridCtrl::ClearButton(int row) const {
    return qobject_cast<QAbstractButton*>(cellWidget(row, kClearColumn));
}

// Tab has to be caught here, because QWidget::event spends it on moving the focus before
// keyPressEvent would be called. Backtab goes forward to "OPEN" as well.
bool CEMMC273GridCtrl::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress && dialog_.Dialogs.keysEmptyPath) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab) {
            dialog_.OkButton()->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    return QTableWidget::event(event);
}

void CEMMC273GridCtrl::keyPressEvent(QKeyEvent* event) {
    if (!dialog_.Dialogs.keysEmptyPath) return QTableWidget::keyPressEvent(event);
    switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->ignore();  // the dialog's Cancel and default button
            return;
        // A modifier pressed alone must not empty the path.
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Alt:
        case Qt::Key_Meta:
            return;
        default:
            // Arrow and page keys end up here too, so with keysEmptyPath they empty the path of
            // the current row instead of moving to another one.
            dialog_.OnGridKey();
            event->accept();  // no keyboard navigation
    }
}

// Draws the corner as a header section with text, which the table's own corner button can't show.
// Returning true drops the button's own painting, while its other events pass through unchanged.
bool CEMMC273GridCtrl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == cornerButton_ && event->type() == QEvent::Paint) {
        QAbstractButton* corner = cornerButton_;
        QStylePainter painter(corner);
        QStyleOptionHeader option;
        option.initFrom(corner);
        option.state = QStyle::State_Enabled | QStyle::State_Raised;
        option.rect = corner->rect();
        option.position = QStyleOptionHeader::OnlyOneSection;
        option.text = corner_;
        option.textAlignment = Qt::AlignCenter;
        painter.drawControl(QStyle::CE_Header, option);
        return true;
    }
    return QTableWidget::eventFilter(watched, event);
}

// The owner is not made the Qt parent, so destroying it doesn't delete the dialog; the QPointer
// turns null in that case.
CEMMCFileOpenDlg273::CEMMCFileOpenDlg273(QWidget* owner) : QDialog(nullptr), owner_(owner) {
    setWindowTitle(QString::fromLatin1(binary_merge::kCaption));
    grid_ = new CEMMC273GridCtrl(*this);

    const dialogs::OkCancel pair = dialogs::AddOkCancel(*this, [this] { OnOK(); });
    ok_ = pair.ok;
    cancel_ = pair.cancel;
    ok_->setText(QStringLiteral("OPEN"));
    cancel_->setText(QStringLiteral("취소"));
    md5Edit_ = new QPushButton(QStringLiteral("MD5 EDIT"), this);
    md5Save_ = new QPushButton(QStringLiteral("MD5 SAVE"), this);
    md5Edit_->setAutoDefault(false);
    md5Save_->setAutoDefault(false);
    connect(md5Edit_, &QPushButton::clicked, this, [this] { OnMd5Edit(); });
    connect(md5Save_, &QPushButton::clicked, this, [this] { OnMd5Save(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    for (QPushButton* b : {ok_, md5Edit_, md5Save_, cancel_}) {
        b->setMinimumWidth(dialogs::DialogUnitsX(*this, 53));
        buttons->addWidget(b);
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(grid_, 1);
    layout->addLayout(buttons);
}

void CEMMCFileOpenDlg273::OnInitDialog() {
    const binary_merge::DialogRow& row = Dialogs;
    setObjectName(QString::number(row.mergeTemplate));
    ok_->setObjectName(QString::number(row.openId));
    cancel_->setObjectName(QString::number(row.cancelId));
    md5Edit_->setObjectName(QString::number(row.md5EditId));
    md5Save_->setObjectName(QString::number(row.md5SaveId));
    grid_->setObjectName(QString::number(row.mergeGridId));
}

void CEMMCFileOpenDlg273::showEvent(QShowEvent* event) {
    // A spontaneous show event comes from the window system, for example when a minimized window
    // is restored, and must not run the set-up again.
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

int CEMMCFileOpenDlg273::DoModal() {
    return Showing([this] { return dialogs::RunModal(*this, binary_merge::kDialogName, owner_.data()); });
}

void CEMMCFileOpenDlg273::ShowError(const std::string& text) {
    platform::Desktop().MessageBox(nullptr, platform::BoxKind::Error, ErrorCaption, text);
}

void CEMMCFileOpenDlg273::EmptyRow(int row) {
    grid_->SetPathText(row, QString());
    // The table belongs to the package whose path is going away; kept, it would be edited or saved
    // under the next package chosen.
    if (row == kMd5Row) Md5Table.fill(0);
}

void CEMMCFileOpenDlg273::OnSelect(int row) {
    if (row < 0 || row >= kRows) return;
    // Cancelling the file dialog returns no path and leaves both the old path and the edited table
    // in place.
    if (std::optional<std::string> path =
            platform::Desktop().ChooseOpenFile(nullptr, binary_merge::SelectRequest(row))) {
        grid_->SetPathText(row, ToQt(*path));
        // Zeroing makes the next "MD5 EDIT" or "MD5 SAVE" read the new package. Choosing the same
        // file again also drops the edits made so far.
        if (row == kMd5Row) Md5Table.fill(0);
    }
    grid_->viewport()->update();
}

void CEMMCFileOpenDlg273::OnClear(int row) {
    if (row < 0 || row >= kRows) return;
    EmptyRow(row);
    grid_->viewport()->update();
}

void CEMMCFileOpenDlg273::OnGridKey() {
    const int row = grid_->currentRow();
    // The current row is -1 while no cell is current; then there is nothing to empty.
    if (row < 0 || row >= kRows) return;
    EmptyRow(row);
    grid_->viewport()->update();
}

void CEMMCFileOpenDlg273::OnOK() {
    binary_merge::PathList cells;
    for (int r = 0; r < kRows; ++r) cells[r] = FromQt(grid_->PathText(r));
    if (std::optional<std::string> error = binary_merge::CollectPaths(cells, Paths)) {
        ShowError(*error);
        return;
    }
    // The base version is named on purpose: this class's accept() calls OnOK, so a plain accept()
    // would recurse without end.
    QDialog::accept();
}

// Works on a local copy of the table, so every early return, Cancel included, leaves Md5Table as
// it was.
void CEMMCFileOpenDlg273::OnMd5Edit() {
    const std::string md5Path = FromQt(grid_->PathText(kMd5Row));
    const std::string pitPath = FromQt(grid_->PathText(binary_merge::kPitRow));
    if (md5Path.empty()) return ShowError(binary_merge::kEditNoMd5);
    if (pitPath.empty()) return ShowError(binary_merge::kEditNoPit);
    Paths[kMd5Row] = md5Path;

    tvbuf::Md5TableBytes fileTable{};
    if (!tvbuf::ReadMd5PackageTable(md5Path, fileTable, Md5TarHeader)) return ShowError(binary_merge::kMd5ReadError);
    // The package's own table until an edit is confirmed.
    tvbuf::Md5TableBytes table = tvbuf::IsAllZero(Md5Table) ? fileTable : Md5Table;

    // The position found is used as the number of rows to edit; a negative one means the table
    // can't be edited.
    const int32_t rowCount = tvbuf::FindMd5Eop(table);
    if (rowCount < 0) return ShowError(binary_merge::kCannotEdit);

    CMD5EditDlg edit(this);
    // Values come from the edited table, locks from the package itself. If the package includes
    // entries 0 and 2 but not 1, only row 1 is locked; after entry 0 is switched off, a second
    // edit shows 0, 0, 1 and row 0 can still be switched on again.
    for (size_t k = 0; k < tvbuf::kMd5EditableEntries; ++k) {
        edit.Rows[k].Value = tvbuf::Md5EntryInclude(table, k);
        edit.Rows[k].Locked = tvbuf::Md5EntryInclude(fileTable, k) == 0 ? 1 : 0;
    }
    edit.RowCount = rowCount;
    edit.Dialogs = Dialogs;
    edit.Grid().PitPath = pitPath;
    edit.Grid().Variant = Variant;
    if (edit.DoModal() != IDOK) return;
    // Entries from rowCount on are switched off whatever the rows hold: with rowCount 5, entries 0
    // to 4 take the edited values and the others get 0.
    for (size_t k = 0; k < tvbuf::kMd5EditableEntries; ++k)
        tvbuf::SetMd5EntryInclude(table, k, static_cast<int32_t>(k) < rowCount ? edit.Rows[k].Value : 0);
    Md5Table = table;
}

void CEMMCFileOpenDlg273::OnMd5Save() {
    const std::string md5Path = FromQt(grid_->PathText(kMd5Row));
    if (tvbuf::IsAllZero(Md5Table)) {
        Paths[kMd5Row] = md5Path;
        tvbuf::Md5TableBytes read{};
        if (!tvbuf::ReadMd5PackageTable(md5Path, read, Md5TarHeader)) return ShowError(binary_merge::kMd5ReadError);
        // Taken over only after a complete read, so that a failed one leaves Md5Table zero and the
        // next try reads the file again.
        Md5Table = read;
    }
    if (md5Path.empty()) return ShowError(binary_merge::kSaveNoMd5);

    // "md5.img" beside the package when there is none yet, else a chosen target.
    const std::string image = binary_merge::Md5ImagePath(md5Path);
    // symlink_status doesn't follow links, so even a link to nowhere counts as existing and is not
    // written through. An error while looking counts as absent; the write below then decides.
    std::error_code ec;
    const bool exists =
        std::filesystem::symlink_status(image, ec).type() != std::filesystem::file_type::not_found && !ec;
    if (!exists) {
        const tvbuf::Md5WriteStatus status = tvbuf::WriteMd5ImageFile(image, Md5Table, Md5TarHeader, false);
        if (status == tvbuf::Md5WriteStatus::kOk) return;
        // Only an image that could not be created may lead on to the file dialog, and only when
        // the settings ask for it. Any other failure ends here with the error box.
        if (status != tvbuf::Md5WriteStatus::kNotCreated || !Dialogs.askWhenImageNotCreated)
            return ShowError(binary_merge::kMd5WriteError);
    }
    // Reached too when "md5.img" exists already, so that an earlier image is not replaced without
    // asking.
    const std::optional<std::string> chosen =
        platform::Desktop().ChooseSaveFile(nullptr, binary_merge::Md5SaveRequest());
    if (!chosen) return;
    if (!tvbuf::WriteMd5Image(*chosen, Md5Table, Md5TarHeader, binary_merge::HasTarExtension(*chosen)))
        ShowError(binary_merge::kMd5WriteError);
}

namespace dialogs {

void InstallBinaryMergeDialog() {
    binary_merge::SetMaker(MakeForm<CEMMCFileOpenDlg273, binary_merge::MergeFiles>);
}

}  // namespace dialogs
