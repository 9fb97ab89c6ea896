/*
 * Shows one page of a buffer as a hex grid and a character grid side by side, and writes typed
 * digits or characters straight into the buffer. topLine_ is the state the rest hangs on:
 * scrolling, jumping and filling change it, then the bar is brought in line and the page drawn
 * from it. The selected cell is held in HexRow, HexCol, TextRow and TextCol, and SelectedAddress
 * is worked out from topLine_ and the hex pair. A selection made in the focused grid is copied to
 * the other one, with syncing_ holding back the echo. Thumb and wheel moves redraw only the
 * addresses at once and leave the bytes to a short timer.
 */
#include "control/dialogs/view_buffer_dlg.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "control/buffer/storage/memory_map_file.h"
#include "control/dialogs/corner_heading.h"
#include "control/dialogs/dialog_base.h"
#include "control/dialogs/hex_edit.h"
#include "control/buffer/base/messages.h"

namespace {

using tvbuf::kLineBytes;
using tvbuf::kPageLines;

constexpr int kRestMs = 10;  // the thumb rests this long before the page follows
const char* const kHexDigits = "0123456789ABCDEF";

// The length is passed along because a string_view need not end in a zero.
QString ViewText(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

QString AddressText(uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "%010" PRIX64, address);
    return QString::fromLatin1(text);
}

QString ByteText(uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value);
    return QString::fromLatin1(text);
}

// The byte as one character; a zero byte shows nothing.
QString CharText(uint8_t value) { return value ? QString(QChar(static_cast<char16_t>(value))) : QString(); }

// Returns 0 to 15, with either letter case accepted, or -1 for a character that is no hex digit.
int HexDigitValue(QChar ch) {
    const char16_t c = ch.unicode();
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Every cell gets its item here, so the drawing code can call item() on any cell of the page
// without a null check.
QTableWidget* MakeGrid(QWidget* parent, int rows, int cols) {
    auto* grid = new QTableWidget(rows, cols, parent);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setSelectionBehavior(QAbstractItemView::SelectItems);
    grid->setTabKeyNavigation(false);
    grid->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    for (QHeaderView* header : {grid->horizontalHeader(), grid->verticalHeader()}) {
        header->setSectionsClickable(false);
        header->setHighlightSections(false);
        // With the minimum at 1 and the mode Fixed, the sections take just the sizes set later and
        // the user cannot drag them.
        header->setMinimumSectionSize(1);
        header->setSectionResizeMode(QHeaderView::Fixed);
        header->setDefaultAlignment(Qt::AlignCenter);
    }
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            auto* item = new QTableWidgetItem;
            item->setTextAlignment(Qt::AlignCenter);
            grid->setItem(r, c, item);
        }
    return grid;
}

// Width and height of a grid that shows every cell without scrolling.
void FitGrid(QTableWidget* grid) {
    const int frame = 2 * grid->frameWidth();
    int width = frame, height = frame;
    // isHidden() asks whether a header was hidden on purpose. isVisible() would be false for both
    // headers at this point, as the dialog is not on screen yet.
    if (!grid->verticalHeader()->isHidden()) width += grid->verticalHeader()->width();
    if (!grid->horizontalHeader()->isHidden()) height += grid->horizontalHeader()->height();
    for (int c = 0; c < grid->columnCount(); ++c) width += grid->columnWidth(c);
    for (int r = 0; r < grid->rowCount(); ++r) height += grid->rowHeight(r);
    grid->setFixedSize(width, height);
}

}  // namespace

CViewBufferDlg::CViewBufferDlg(CMemoryMapFile* buffer, uint64_t size, QWidget* parent)
    : CViewBufferDlg(buffer, size, dialogs::EditorRules{}, parent) {}

// CreateJumpWindow() runs while the members are being initialised, because FindDialog needs the
// handle. It also stores that handle in jumpWindow_, so a default initialiser on a jumpWindow_
// declared after FindDialog would overwrite it.
CViewBufferDlg::CViewBufferDlg(CMemoryMapFile* buffer, uint64_t size, const dialogs::EditorRules& rules,
                               QWidget* parent)
    : QDialog(parent),
      Buffer(buffer),
      ViewSize(size),
      Rules(rules),
      FindDialog(CreateJumpWindow(), this),
      range_(size) {
    if (Rules.hexFieldLabels) FindDialog.UseHexLabels();
    setWindowTitle(QStringLiteral("Buffer Editor"));
    timer_.setSingleShot(true);
    timer_.setInterval(kRestMs);
    connect(&timer_, &QTimer::timeout, this, [this] { OnTimer(); });

    // Opening.
    SetupGrids();
    // Must follow SetupGrids(), since the scroll bar takes its height from the finished hex grid.
    SetupLayout();
    addressEdit_->SetLimitText(10);
    scrollBar_->setMinimum(0);
    scrollBar_->setMaximum(range_.BarMaximum());
    scrollBar_->setPageStep(range_.BarPage());
    scrollBar_->setSingleStep(1);
    scrollBar_->setValue(0);
    // Focus comes first: SelectHexCell() and ShowPage() look at which grid has it, and only with
    // the hex grid focused do they carry the selection over to the members and the character grid.
    hexGrid_->setFocus();
    SelectHexCell(1, 1);
    ShowPage(0);
    OnEnterCellHexGrid();
    sizeLabel_->setText(QString::asprintf("Buffer Size : 0x%010" PRIX64 " (%" PRId64 ")", ViewSize,
                                          static_cast<int64_t>(ViewSize)));
    addressEdit_->SetValue64(0);
}

CViewBufferDlg::~CViewBufferDlg() {
    timer_.stop();
    // The window's message handler captures this object, so the window goes while the members it
    // uses still exist.
    if (jumpWindow_) DestroyWindow(jumpWindow_);
    // The children go after this object's own parts: nothing of theirs may
    // call back into it.
    for (QObject* child : findChildren<QObject*>()) {
        child->removeEventFilter(this);
        QObject::disconnect(child, nullptr, this, nullptr);
    }
}

HWND CViewBufferDlg::CreateJumpWindow() {
    // Jump requests arrive as messages and end in OnJumpAddress(); any other message is answered
    // with 0.
    jumpWindow_ = CreateMessageWindow([this](HWND, UINT msg, WPARAM wParam, LPARAM) -> LRESULT {
        return msg == UM_JUMP_ADDRESS ? OnJumpAddress(wParam) : 0;
    });
    return jumpWindow_;
}

int CViewBufferDlg::DoModal() { return dialogs::RunModal(*this, "CViewBufferDlg", nullptr); }

void CViewBufferDlg::SetupGrids() {
    hexGrid_ = MakeGrid(this, kPageLines, 16);
    textGrid_ = MakeGrid(this, kPageLines, 16);
    hexGrid_->setObjectName(QStringLiteral("HexGrid"));
    textGrid_->setObjectName(QStringLiteral("AsciiGrid"));

    QStringList hexHeadings, textHeadings, addresses;
    for (int c = 0; c < 16; ++c) hexHeadings << QString(QChar::fromLatin1(kHexDigits[c]));
    textHeadings = hexHeadings;
    // The labels are empty, but setting them creates the header items that DrawPage() and
    // ShowAddressColumn() later write to.
    for (uint32_t r = 0; r < kPageLines; ++r) addresses << QString();
    hexGrid_->setHorizontalHeaderLabels(hexHeadings);
    hexGrid_->setVerticalHeaderLabels(addresses);
    textGrid_->setHorizontalHeaderLabels(textHeadings);
    textGrid_->verticalHeader()->hide();
    // The corner selects nothing in single selection: it only heads the column.
    if (auto* corner = hexGrid_->findChild<QAbstractButton*>()) new dialogs::CornerHeading(corner, QStringLiteral("Address"));

    // Widths from the texts the cells hold.
    const QFontMetrics cells(hexGrid_->font());
    const QFontMetrics headings(hexGrid_->horizontalHeader()->font());
    // Room the item views keep around a cell's text.
    const int margin = 2 * (hexGrid_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, hexGrid_) + 1);
    const int pad = cells.horizontalAdvance(QLatin1Char('0')) / 2 + margin;
    const int rowHeight = std::max(cells.height(), headings.height()) + 4;
    // The column must fit both its heading and a full address, whichever is wider in the heading
    // font.
    const int addressWidth =
        std::max(headings.horizontalAdvance(QStringLiteral("Address")), headings.horizontalAdvance(AddressText(0))) +
        2 * pad;
    hexGrid_->verticalHeader()->setFixedWidth(addressWidth);
    hexGrid_->horizontalHeader()->setDefaultSectionSize(cells.horizontalAdvance(QStringLiteral("WW")) + pad);
    textGrid_->horizontalHeader()->setDefaultSectionSize(cells.horizontalAdvance(QStringLiteral("W")) + pad);
    for (QTableWidget* grid : {hexGrid_, textGrid_}) {
        grid->verticalHeader()->setDefaultSectionSize(rowHeight);
        grid->horizontalHeader()->setFixedHeight(rowHeight);
        FitGrid(grid);
        grid->installEventFilter(this);
        // Keys and focus changes arrive at the grid itself, wheel turns over the cells at its
        // viewport, so both need the filter.
        grid->viewport()->installEventFilter(this);
    }

    // The handler acts only on moves in the focused grid. Changes the program makes in the other
    // grid are held back by syncing_, or the two grids would keep answering each other.
    connect(hexGrid_, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
        if (row >= 0 && !syncing_ && HasFocus(hexGrid_)) OnEnterCellHexGrid();
    });
    connect(textGrid_, &QTableWidget::currentCellChanged, this, [this](int row, int, int, int) {
        if (row >= 0 && !syncing_ && HasFocus(textGrid_)) OnEnterCellAsciiGrid();
    });
}

void CViewBufferDlg::SetupLayout() {
    scrollBar_ = new QScrollBar(Qt::Vertical, this);
    scrollBar_->setContextMenuPolicy(Qt::NoContextMenu);
    scrollBar_->setFixedHeight(hexGrid_->height());
    scrollBar_->installEventFilter(this);
    // actionTriggered comes before the bar's value changes, which lets OnScrollAction() replace
    // the new position with its own. Thumb drags are taken from sliderMoved instead.
    connect(scrollBar_, &QScrollBar::actionTriggered, this, [this](int action) { OnScrollAction(action); });
    connect(scrollBar_, &QScrollBar::sliderMoved, this, [this](int position) { OnThumbTrack(position); });

    sizeLabel_ = new QLabel(QStringLiteral("Buffer Size : "), this);
    auto* addressLabel = new QLabel(ViewText(Rules.addressLabel), this);
    addressEdit_ = new CMyHexEdit(this);
    addressEdit_->setReadOnly(true);
    addressLabel->setBuddy(addressEdit_);
    addressEdit_->setFixedWidth(addressEdit_->fontMetrics().horizontalAdvance(QStringLiteral("0000000000WW")) + 8);

    auto* grids = new QHBoxLayout;
    grids->setSpacing(4);
    grids->addWidget(hexGrid_);
    grids->addWidget(textGrid_);
    grids->addWidget(scrollBar_);
    grids->addStretch();

    auto* info = new QHBoxLayout;
    info->addWidget(sizeLabel_);
    info->addStretch();
    info->addWidget(addressLabel);
    info->addWidget(addressEdit_);

    auto* buttons = new QHBoxLayout;
    struct {
        const char* text;
        void (CViewBufferDlg::*handler)();
    } const tools[] = {{"Fill Buffer", &CViewBufferDlg::OnFillBuffer},
                       {"Find", &CViewBufferDlg::OnFind},
                       {"Swap", &CViewBufferDlg::OnSwap},
                       {"Jump", &CViewBufferDlg::OnJump}};
    for (const auto& tool : tools) {
        auto* button = new QPushButton(QString::fromLatin1(tool.text), this);
        // Push buttons inside a QDialog are auto-default unless told otherwise, which would make
        // one of them the target of Enter.
        button->setAutoDefault(false);
        button->installEventFilter(this);
        connect(button, &QPushButton::clicked, this, tool.handler);
        buttons->addWidget(button);
    }
    buttons->addStretch();
    auto* ok = new QPushButton(ViewText(Rules.closeButton), this);
    ok->setAutoDefault(false);
    ok->installEventFilter(this);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(ok);
    addressEdit_->installEventFilter(this);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grids);
    layout->addLayout(info);
    layout->addLayout(buttons);
    // Holds the dialog at the layout's size hint, in keeping with the fixed-size grids.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Finds a button by its exact caption among the dialog's direct children and returns null when
// none matches.
QPushButton* CViewBufferDlg::Button(const QString& text) const {
    for (QPushButton* b : findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
        if (b->text() == text) return b;
    return nullptr;
}

// Row 0 is the heading line and column 0 the address column, so HexCell(1, 1) is the first byte of
// the page. Callers must stay within kPageLines rows and 16 columns.
QString CViewBufferDlg::HexCell(int row, int col) const {
    if (row == 0) return col == 0 ? QStringLiteral("Address") : hexGrid_->horizontalHeaderItem(col - 1)->text();
    if (col == 0) return hexGrid_->verticalHeaderItem(row - 1)->text();
    return hexGrid_->item(row - 1, col - 1)->text();
}

// Columns count from 0 here because this grid shows no address column: TextCell(1, 0) is the same
// byte as HexCell(1, 1).
QString CViewBufferDlg::TextCell(int row, int col) const {
    if (row == 0) return textGrid_->horizontalHeaderItem(col)->text();
    return textGrid_->item(row - 1, col)->text();
}

// focusWidget() is the child that last took focus within this dialog, so the answer also holds
// before the dialog is shown or while another window is active.
bool CViewBufferDlg::HasFocus(const QWidget* grid) const { return focusWidget() == grid; }

// Draws the page at `address` and then refreshes the selection, since the same cell now stands for
// another byte. With keepPagePastEnd set, an address at or past ViewSize leaves the cells as they
// were, but the selection is still refreshed.
void CViewBufferDlg::ShowPage(uint64_t address) {
    if (!Rules.keepPagePastEnd || address < ViewSize) DrawPage(address);
    if (HasFocus(hexGrid_)) {
        OnEnterCellHexGrid();
    } else {
        // The selected address follows the page whichever grid is active, so
        // typing reaches the byte the selection shows.
        if (HexActive) SecondDigit = FALSE;
        ShowSelectedAddress();
    }
}

void CViewBufferDlg::DrawPage(uint64_t address) {
    const tvbuf::BufferPage page =
        Buffer ? tvbuf::FetchPage(*Buffer, address) : tvbuf::BufferPage{};
    for (uint32_t r = 0; r < kPageLines; ++r) {
        // The addresses are written for all lines, even those without bytes, whereas
        // ShowAddressColumn() blanks the lines past the end.
        hexGrid_->verticalHeaderItem(static_cast<int>(r))->setText(AddressText(address + r * kLineBytes));
        for (uint32_t c = 0; c < kLineBytes; ++c) {
            const uint32_t i = r * kLineBytes + c;
            // Cells beyond the bytes actually read are cleared, or they would keep text from the
            // page before.
            const bool shown = i < page.read;
            hexGrid_->item(static_cast<int>(r), static_cast<int>(c))->setText(shown ? ByteText(page.bytes[i]) : QString());
            textGrid_->item(static_cast<int>(r), static_cast<int>(c))->setText(shown ? CharText(page.bytes[i]) : QString());
        }
    }
}

void CViewBufferDlg::ShowAddressColumn(uint64_t address) {
    for (uint32_t r = 0; r < kPageLines; ++r) {
        const uint64_t line = address + r * kLineBytes;
        hexGrid_->verticalHeaderItem(static_cast<int>(r))->setText(line < ViewSize ? AddressText(line) : QString());
    }
}

// Rows and columns count from 1, and 0 adds nothing. With 16-byte lines, topLine_ 2, HexRow 3 and
// HexCol 5 give 32 + 32 + 4 = 68. topLine_ and the hex pair must be up to date before the call.
uint64_t CViewBufferDlg::UpdateSelectedAddress() {
    SelectedAddress = topLine_ * kLineBytes;
    if (HexRow > 0) SelectedAddress += static_cast<uint64_t>(HexRow - 1) * kLineBytes;
    if (HexCol > 0) SelectedAddress += static_cast<uint64_t>((HexCol - 1) % 16);
    return SelectedAddress;
}

void CViewBufferDlg::ShowSelectedAddress() { addressEdit_->SetValue64(UpdateSelectedAddress()); }

void CViewBufferDlg::SetGridColours(bool hexActive) {
    const QColor window = palette().color(QPalette::Base);
    const QColor light = palette().color(QPalette::Midlight);
    for (QTableWidget* grid : {hexGrid_, textGrid_}) {
        QPalette p = grid->palette();
        // True for the active grid in both cases: the hex grid when hexActive is set, the
        // character grid when it is not. The other one gets the Midlight shade.
        p.setColor(QPalette::Base, (grid == hexGrid_) == hexActive ? window : light);
        grid->setPalette(p);
    }
}

// Makes the hex grid the one typed into and takes the position from its current cell. The members
// are set before SelectTextCell() and ShowSelectedAddress(), which work from them. Clearing
// SecondDigit means a newly entered cell starts with its high digit.
void CViewBufferDlg::OnEnterCellHexGrid() {
    HexActive = TRUE;
    SecondDigit = FALSE;
    HexRow = hexGrid_->currentRow() + 1;
    HexCol = hexGrid_->currentColumn() + 1;
    TextRow = HexRow;
    TextCol = HexCol - 1;
    SelectTextCell(TextRow, TextCol);
    ShowSelectedAddress();
    SetGridColours(true);
}

// The mirror of OnEnterCellHexGrid(), with the character grid leading. Its column counts from 0,
// so HexCol is one more.
void CViewBufferDlg::OnEnterCellAsciiGrid() {
    HexActive = FALSE;
    TextRow = textGrid_->currentRow() + 1;
    TextCol = textGrid_->currentColumn();
    HexRow = TextRow;
    HexCol = TextCol + 1;
    SelectHexCell(HexRow, HexCol);
    ShowSelectedAddress();
    SetGridColours(false);
}

// Takes a row and column counted from 1. If the hex grid has the focus, the change signal runs
// OnEnterCellHexGrid() and the members follow; if not, syncing_ keeps it a mere change of
// highlight and the members must already be right.
void CViewBufferDlg::SelectHexCell(int row, int col) {
    syncing_ = !HasFocus(hexGrid_);
    hexGrid_->setCurrentCell(row - 1, col - 1);
    syncing_ = false;
}

// Works as SelectHexCell() does, but `col` counts from 0.
void CViewBufferDlg::SelectTextCell(int row, int col) {
    syncing_ = !HasFocus(textGrid_);
    textGrid_->setCurrentCell(row - 1, col);
    syncing_ = false;
}

// wParam is the address of a uint64_t holding the target, so that variable must stay alive until
// the message is handled. A null pointer is ignored.
LRESULT CViewBufferDlg::OnJumpAddress(WPARAM wParam) {
    if (!wParam) return 0;
    addressEdit_->SetValue64(*reinterpret_cast<const uint64_t*>(wParam));
    const uint64_t a = addressEdit_->GetValue64();
    const uint64_t maximum = range_.Lines();
    const uint64_t line = std::min(a / kLineBytes, maximum);
    // Near the end the target line cannot be the top one. If line is 100 and TopMax() is 95, the
    // page starts at 95 and the target goes to HexRow 6.
    topLine_ = std::min(line, range_.TopMax());
    SyncScrollBar();
    const uint64_t p = topLine_;
    // Must come before the members are set: with the hex grid focused, ShowPage() fills them from
    // the cell that is still current and would overwrite the target.
    ShowPage(p * kLineBytes);
    if (a < ViewSize) {
        HexRow = static_cast<int>(line - p + 1);
        HexCol = static_cast<int>(a % kLineBytes) + 1;
    } else {
        // A target past the end selects the last byte instead. For a ViewSize of 40 that is
        // address 39, in column 39 % 16 + 1 = 8 with 16-byte lines. An empty view falls back to
        // address 0, and the row is kept at 1 or more.
        const uint64_t last = ViewSize ? ViewSize - 1 : 0;
        addressEdit_->SetValue64(last);
        HexRow = static_cast<int>(std::max<uint64_t>(maximum - p, 1));
        HexCol = static_cast<int>(last % kLineBytes) + 1;
    }
    TextRow = HexRow;
    TextCol = HexCol - 1;
    // Both cells are selected by the program: only the members say where.
    syncing_ = true;
    hexGrid_->setCurrentCell(HexRow - 1, HexCol - 1);
    textGrid_->setCurrentCell(TextRow - 1, TextCol);
    syncing_ = false;
    ShowSelectedAddress();
    return 0;
}

// Lines are 64-bit while the bar works in int, so range_ translates between them. Moving the
// slider can itself raise SliderMove, which OnScrollAction() ignores, so no second scroll follows.
void CViewBufferDlg::SyncScrollBar() {
    const int position = range_.PositionOf(topLine_);
    if (scrollBar_->sliderPosition() != position) scrollBar_->setSliderPosition(position);
    if (scrollBar_->value() != position) scrollBar_->setValue(position);
}

// Moves the view by a line or a page and draws it at once, unlike the thumb and the wheel, which
// wait for the timer. Step() supplies the new top line, and the bar and the page are both set from
// it.
void CViewBufferDlg::OnScroll(Scroll action) {
    static constexpr int64_t kPage = kPageLines;
    const int64_t delta = action == Scroll::LineUp     ? -1
                          : action == Scroll::LineDown ? 1
                          : action == Scroll::PageUp   ? -kPage
                                                       : kPage;
    topLine_ = range_.Step(topLine_, delta);
    SyncScrollBar();
    ShowPage(topLine_ * kLineBytes);
}

void CViewBufferDlg::OnScrollAction(int action) {
    switch (action) {
        case QAbstractSlider::SliderSingleStepSub: return OnScroll(Scroll::LineUp);
        case QAbstractSlider::SliderSingleStepAdd: return OnScroll(Scroll::LineDown);
        case QAbstractSlider::SliderPageStepSub: return OnScroll(Scroll::PageUp);
        case QAbstractSlider::SliderPageStepAdd: return OnScroll(Scroll::PageDown);
        case QAbstractSlider::SliderMove: return;  // the thumb: sliderMoved
        default:
            // Nothing else moves the view, so the bar stays where it was.
            scrollBar_->setSliderPosition(range_.PositionOf(topLine_));
            return;
    }
}

void CViewBufferDlg::OnThumbTrack(int position) {
    topLine_ = range_.LineOf(position);
    // Starting a running timer begins its wait again, so during a steady drag the buffer is not
    // read for each step; the bytes follow once the thumb has rested for kRestMs.
    timer_.start();
    ShowAddressColumn(topLine_ * kLineBytes);
}

// Only the sign of delta counts: a positive turn goes up, and 120 and 240 both move one line. With
// ctrlOnly the step is a whole page.
void CViewBufferDlg::OnWheel(int delta, bool ctrlOnly) {
    if (delta == 0) return;
    const int64_t lines = ctrlOnly ? static_cast<int64_t>(kPageLines) : 1;
    topLine_ = range_.Step(topLine_, delta > 0 ? -lines : lines);
    SyncScrollBar();
    timer_.start();
    ShowAddressColumn(topLine_ * kLineBytes);
}

void CViewBufferDlg::OnTimer() {
    timer_.stop();
    // Uses topLine_ as it stands now, so several quick moves end in one drawing of the last
    // position.
    ShowPage(topLine_ * kLineBytes);
}

void CViewBufferDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        // Left to QDialog, Escape would reject the dialog and Enter could click a button; here
        // both are used up, as they are typed easily while editing.
        case Qt::Key_Escape: event->accept(); return;
        default: QDialog::keyPressEvent(event);
    }
}

void CViewBufferDlg::wheelEvent(QWheelEvent* event) {
    // The comparison is exact: Ctrl together with another modifier, or with a mouse button held,
    // scrolls by single lines.
    OnWheel(event->angleDelta().y(), event->modifiers() == Qt::ControlModifier && event->buttons() == Qt::NoButton);
    event->accept();
}

// Sees the events of the grids, their viewports, the bar, the buttons and the address field before
// they do. Returning true ends an event here; false lets the widget handle it as well.
bool CViewBufferDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel) {
        // Taken away from the child, so neither the grids nor the bar scroll on their own and
        // topLine_ remains the one position.
        wheelEvent(static_cast<QWheelEvent*>(event));
        return true;
    }
    if (event->type() == QEvent::FocusIn) {
        // Entering a grid makes it the one typed into.
        if (watched == hexGrid_ && hexGrid_->currentRow() >= 0) OnEnterCellHexGrid();
        else if (watched == textGrid_ && textGrid_->currentRow() >= 0) OnEnterCellAsciiGrid();
        return false;
    }
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter || key->key() == Qt::Key_Escape) return true;
    if (watched == hexGrid_ || watched == textGrid_) return OnGridKey(key);
    return false;
}

// Returns false to let the grid move its own selection, and true when the key was used up as
// typing. The hex grid's row serves for both grids because their selections are kept in step.
bool CViewBufferDlg::OnGridKey(QKeyEvent* event) {
    const int row = hexGrid_->currentRow() + 1;
    switch (event->key()) {
        case Qt::Key_PageUp:
            // The view scrolls only when the selection already stands on the edge row; from other
            // rows the key just moves the selection within the page.
            if (row == 1) OnScroll(Scroll::PageUp);
            return false;
        case Qt::Key_PageDown:
            if (row == static_cast<int>(kPageLines)) OnScroll(Scroll::PageDown);
            return false;
        case Qt::Key_Up:
            if (row == 1) OnScroll(Scroll::LineUp);
            return false;
        case Qt::Key_Down:
            if (row == static_cast<int>(kPageLines)) OnScroll(Scroll::LineDown);
            return false;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Delete: return false;
        default: break;
    }
    const QString text = event->text();
    // Arrows, function keys and the like carry no single character and go on to the grid, as do
    // combinations with Alt or Meta.
    if (text.size() != 1 || (event->modifiers() & (Qt::AltModifier | Qt::MetaModifier))) return false;
    OnChar(text.front());
    return true;  // the grid does not search by typed text
}

void CViewBufferDlg::OnChar(QChar ch) {
    // Cells past the end of the view can be selected but not typed into.
    if (!Buffer || SelectedAddress >= ViewSize) return;
    if (HexActive) {
        const int digit = HexDigitValue(ch);
        if (digit < 0) return;
        const bool second = SecondDigit;
        // Each digit is written at once and replaces one half of the byte: over 3C, typing A gives
        // AC, and 5 after it gives A5. If the edit fails, the cell, the selection and SecondDigit
        // all stay as they were.
        std::optional<uint8_t> value = tvbuf::EditByte(*Buffer, SelectedAddress, [&](uint8_t old) {
            return static_cast<uint8_t>(second ? (old & 0xF0) | digit : (digit << 4) | (old & 0x0F));
        });
        if (!value) return;
        ShowByte(*value);
        SecondDigit = second ? FALSE : TRUE;
        // The selection moves on only after the low digit, so both digits land in the same byte.
        if (second) MoveHexSelectionRight();
        return;
    }
    if (ch.unicode() > 0xFF) return;  // one byte per character
    const uint8_t value = static_cast<uint8_t>(ch.unicode());
    if (!tvbuf::WriteByte(*Buffer, SelectedAddress, value)) return;
    ShowByte(value);
    MoveTextSelectionRight();
}

// Updates the two cells of the selected byte without reading the page again. The row and column
// members must still name the cell that SelectedAddress was worked out from.
void CViewBufferDlg::ShowByte(uint8_t value) {
    hexGrid_->item(HexRow - 1, HexCol - 1)->setText(ByteText(value));
    textGrid_->item(TextRow - 1, TextCol)->setText(CharText(value));
}

// Goes to the next cell, from column 16 to the start of the next row. On the last row the view
// scrolls down a line first, and the selection then goes to column 1 of that same row, which now
// shows the following line.
void CViewBufferDlg::MoveHexSelectionRight() {
    const int last = static_cast<int>(kPageLines);
    if (HexCol == 16 && HexRow == last) {
        OnScroll(Scroll::LineDown);
        SelectHexCell(last, 1);
    } else if (HexCol == 16) {
        SelectHexCell(HexRow + 1, 1);
    } else {
        SelectHexCell(HexRow, HexCol + 1);
    }
}

void CViewBufferDlg::MoveTextSelectionRight() {
    const int last = static_cast<int>(kPageLines);
    // The last column is 15 here, not 16, because TextCol counts from 0.
    if (TextCol == 15 && TextRow == last) {
        OnScroll(Scroll::LineDown);
        SelectTextCell(last, 0);
    } else if (TextCol == 15) {
        SelectTextCell(TextRow + 1, 0);
    } else {
        SelectTextCell(TextRow, TextCol + 1);
    }
}

void CViewBufferDlg::OnFillBuffer() {
    CEraseBufferDlg dlg(Buffer, ViewSize, this);
    dlg.ErrorCaption = ErrorCaption;
    if (Rules.hexFieldLabels) dlg.UseHexLabels();
    // A fill that failed part way changed bytes too: the page is read again.
    if (dlg.DoModal() != IDOK) {
        ShowPage(topLine_ * kLineBytes);
        return;
    }
    // After a completed fill the view returns to the top; a cancelled or failed one keeps its
    // place.
    topLine_ = 0;
    SyncScrollBar();
    ShowPage(0);
}

void CViewBufferDlg::OnFind() {
    FindDialog.InformationCaption = InformationCaption;
    // FindDialog is a member and lives on between searches, so the buffer and the current address
    // are handed over anew each time.
    FindDialog.SetBuffer(Buffer, SelectedAddress);
    FindDialog.DoModal();
}

void CViewBufferDlg::OnSwap() {
    CSwapBufferDlg dlg(Buffer, this);
    // A cancelled swap leaves the windows it finished swapped: read the page
    // again either way.
    dlg.DoModal();
    ShowPage(topLine_ * kLineBytes);
}

void CViewBufferDlg::OnJump() {
    // The dialog is given the jump window's handle, and UM_JUMP_ADDRESS sent there moves the view
    // through OnJumpAddress(), so nothing needs drawing here afterwards.
    CJumpBufferDlg dlg(jumpWindow_, this);
    dlg.DoModal();
}
