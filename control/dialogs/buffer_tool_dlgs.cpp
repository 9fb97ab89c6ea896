/*
 * Four modal dialogs that fill, search and byte-swap a buffer or move the editor to an address.
 * Fill, find and swap run their operation directly in the button handler, while a ProgressOwner
 * leads the buffer's progress messages to the dialog's bar. Each of these operations is handed the
 * address of run_, which is set to 1 before the start and to 0 by reject(), so Cancel can stop a
 * running one. Find and jump reach the editor only through the UM_JUMP_ADDRESS message. Fields get
 * their starting values at each show, not in the constructors.
 */
#include "control/dialogs/buffer_tool_dlgs.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QValidator>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cstdint>

#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/dialogs/dialog_base.h"
#include "control/dialogs/hex_edit.h"
#include "control/dialogs/logic/find_text.h"
#include "control/buffer/base/messages.h"
#include "platform/desktop.h"

namespace {

constexpr char kFillError[] = "Fill buffer error.";
constexpr char kNotFound[] = "Search pattern not found.";

// The bar as it is when a dialog opens: no range, no position. (A range of
// 0 to 0 would make Qt draw a busy bar.)
void ResetProgress(QProgressBar* bar) {
    bar->setRange(0, 1);
    bar->reset();
}

QProgressBar* MakeProgressBar(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setTextVisible(false);
    ResetProgress(bar);
    return bar;
}

// The buffer's progress messages applied to the bar; a zero wParam is ignored.
LRESULT ProgressMessage(QProgressBar* bar, UINT msg, WPARAM wParam) {
    if (wParam == 0) return 0;
    // WPARAM can be wider than the int the bar takes: 3,000,000,000 is cut to 2,147,483,647
    // instead of turning negative.
    const int value = static_cast<int>(std::min<WPARAM>(wParam, INT_MAX));
    // The position is capped at the maximum because QProgressBar ignores a value outside its
    // range, and the bar would stop short of its end.
    if (msg == UM_PROGRESS_RANGE) bar->setRange(0, value);
    else if (msg == UM_PROGRESS_POS) bar->setValue(std::min(value, bar->maximum()));
    return 0;
}

// For the time of one operation a window of the dialog's thread is the
// buffer's owner window and drives the dialog's progress bar; then the owner
// window the buffer had before is set back.
class ProgressOwner {
public:
    // The earlier owner is read before the new window is set. Without a buffer the window is still
    // made, but nothing is attached to it.
    ProgressOwner(CMemoryMapFile* buffer, QProgressBar* bar)
        : buffer_(buffer), previous_(buffer ? buffer->OwnerWindow() : nullptr) {
        // The progress is the dialog's; a line of the operation (a write that
        // failed) goes on to the buffer's owner.
        window_ = CreateMessageWindow([bar, previous = previous_](HWND, UINT msg, WPARAM wParam,
                                                                LPARAM lParam) -> LRESULT {
            if (msg == UM_PROGRESS_RANGE || msg == UM_PROGRESS_POS) return ProgressMessage(bar, msg, wParam);
            // The lambda holds its own copy of the earlier owner; without such an owner the line
            // is dropped and 0 is returned.
            if (msg == UM_MESSAGE_REQUEST && previous) return RelayMessageRequest(previous, wParam, lParam);
            return 0;
        });
        if (buffer_) buffer_->SetOwnerWindow(window_);
    }
    // The order matters: the buffer gets its old owner back first, so it never refers to a window
    // that has been destroyed.
    ~ProgressOwner() {
        if (buffer_) buffer_->SetOwnerWindow(previous_);
        if (window_) DestroyWindow(window_);
    }
    // A copy would set the owner back and destroy the window a second time.
    ProgressOwner(const ProgressOwner&) = delete;
    ProgressOwner& operator=(const ProgressOwner&) = delete;

private:
    CMemoryMapFile* buffer_;
    HWND previous_;
    HWND window_ = nullptr;
};

// A field label bound to its field.
QLabel* Label(const char* text, QWidget* field, QWidget* parent) {
    auto* label = new QLabel(QString::fromLatin1(text), parent);
    label->setBuddy(field);
    return label;
}

// The limit counts hex digits: 2 for one byte, 10 for an address up to FFFFFFFFFF, and two per
// byte for a search pattern.
CMyHexEdit* HexField(int limit, QWidget* parent) {
    auto* field = new CMyHexEdit(parent);
    field->SetLimitText(limit);
    return field;
}

// "Address" becomes "Address(h)".
void AddHexMark(QLabel* label) {
    // The test for the ending lets UseHexLabels be called more than once without adding a second
    // mark.
    if (!label->text().endsWith(QStringLiteral("(h)"))) label->setText(label->text() + QStringLiteral("(h)"));
}

QPushButton* Button(const char* text, QWidget* parent) { return new QPushButton(QString::fromLatin1(text), parent); }

// Each character of the text field stands for one byte: only Latin-1
// characters are taken, so every text converts back to the same bytes.
class ByteTextValidator final : public QValidator {
public:
    using QValidator::QValidator;
    // Invalid makes the line edit refuse the input: "é" (E9) is taken, "한" (D55C) is not. Without
    // this, toLatin1 would put a substitute character in its place and another byte would be
    // searched for.
    State validate(QString& input, int&) const override {
        for (QChar c : input)
            if (c.unicode() > 0xFF) return Invalid;
        return Acceptable;
    }
};

bool IsEnter(const QEvent* event) {
    if (event->type() != QEvent::KeyPress) return false;
    // Key_Return is the main key, Key_Enter the one on the keypad; both count.
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

}  // namespace

// ---- Fill Buffer ----

CEraseBufferDlg::CEraseBufferDlg(CMemoryMapFile* buffer, uint64_t size, QWidget* parent)
    : QDialog(parent), buffer_(buffer), size_(size) {
    setWindowTitle(QStringLiteral("Fill Buffer"));
    fill_ = HexField(2, this);
    random_ = new QCheckBox(QStringLiteral("Random"), this);
    start_ = HexField(10, this);
    end_ = HexField(10, this);
    progress_ = MakeProgressBar(this);
    // clicked is not emitted by setChecked, so code that sets the box itself has to call OnRandom
    // to bring the fields in line.
    connect(random_, &QCheckBox::clicked, this, [this] { OnRandom(); });

    // The byte field is as wide as a few digits, with "Random" beside it.
    fill_->setFixedWidth(fill_->fontMetrics().horizontalAdvance(QStringLiteral("0000")) + 12);
    auto* fillRow = new QHBoxLayout;
    fillRow->addWidget(fill_);
    fillRow->addSpacing(12);
    fillRow->addWidget(random_);
    fillRow->addStretch();
    auto* grid = new QGridLayout;
    labels_ = {Label("Fill Data", fill_, this), Label("Start Offset", start_, this), Label("End Offset", end_, this)};
    grid->addWidget(labels_[0], 0, 0);
    grid->addLayout(fillRow, 0, 1);
    grid->addWidget(labels_[1], 1, 0);
    grid->addWidget(start_, 1, 1);
    grid->addWidget(labels_[2], 2, 0);
    grid->addWidget(end_, 2, 1);
    grid->setColumnStretch(1, 1);

    const dialogs::OkCancel buttons = dialogs::AddOkCancel(*this, [this] { OnOK(); });
    auto* column = new QVBoxLayout;
    column->addWidget(buttons.ok);
    column->addWidget(buttons.cancel);
    column->addStretch();
    auto* top = new QHBoxLayout;
    top->addLayout(grid, 1);
    top->addLayout(column);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(progress_);
}

void CEraseBufferDlg::UseHexLabels() {
    for (QLabel* label : labels_) AddHexMark(label);
}

int CEraseBufferDlg::DoModal() { return dialogs::RunModal(*this, "CEraseBufferDlg", parentWidget()); }

void CEraseBufferDlg::showEvent(QShowEvent* event) {
    // Only a show made by the program sets the fields up. A spontaneous one, such as restoring a
    // minimized window, would otherwise wipe what the user has typed.
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CEraseBufferDlg::OnInitDialog() {
    fill_->SetValue8(0xFF);
    start_->SetValue64(0);
    // The end offset is inclusive: a size of 1000h gives 0 to FFF.
    end_->SetValue64(size_ - 1);
    ResetProgress(progress_);
}

void CEraseBufferDlg::OnRandom() {
    // A random fill takes neither a byte value nor a range, so the three fields mean nothing while
    // the box is checked.
    const bool enable = !random_->isChecked();
    for (QWidget* field : {static_cast<QWidget*>(fill_), static_cast<QWidget*>(start_), static_cast<QWidget*>(end_)})
        field->setEnabled(enable);
}

void CEraseBufferDlg::OnOK() {
    // Set anew for each run, since an earlier Cancel leaves the flag at 0.
    run_ = 1;
    int32_t result = 0;
    {
        // The inner block ends the ProgressOwner before the error box or accept(), so the buffer
        // has its own owner back by then.
        ProgressOwner owner(buffer_, progress_);
        if (!buffer_) {
            result = 0;
        } else if (random_->isChecked()) {
            result = tvbuf::FillRandom(*buffer_, &run_);
        } else {
            const uint64_t start = start_->GetValue64();
            const uint64_t end = end_->GetValue64();
            const uint8_t value = fill_->GetValue8();
            // For a size of 1000h, 0 to FFF goes to FillBuffer, 10 to 10 is a single FillData and
            // 10 to 1F goes to FillRange. The whole-buffer test comes first, so a buffer of one
            // byte takes that way too. The single byte is checked against BufferSize here; an
            // offset beyond it gives 0 and so the error box.
            if (start == 0 && end == size_ - 1)
                result = tvbuf::FillBuffer(*buffer_, value, &run_);
            else if (start == end)  // a range of one byte
                result = start < buffer_->BufferSize() && buffer_->FillData(start, 1, value) ? tvbuf::FlagValue(&run_)
                                                                                             : 0;
            else
                result = tvbuf::FillRange(*buffer_, start, end, value, &run_);
        }
    }
    if (result == 0) {
        platform::Desktop().MessageBox(nullptr, platform::BoxKind::Error, ErrorCaption, kFillError);
        // Leaves without accept(), so that after a failed fill the fields can be corrected and OK
        // pressed again.
        return;
    }
    QDialog::accept();
}

// Escape and the window's close button arrive here as well as Cancel. The flag is cleared first,
// so that a running fill learns of it.
void CEraseBufferDlg::reject() {
    run_ = 0;
    QDialog::reject();
}

// ---- Find Data ----

CFindBufferDlg::CFindBufferDlg(HWND editor, QWidget* parent) : QDialog(parent), editor_(editor) {
    setWindowTitle(QStringLiteral("Find Data"));
    text_ = new QLineEdit(this);
    // One character is one byte and one byte is two digits, so this limit and that of the HEX
    // field both stand for kMaxPattern bytes, the size of the arrays the pattern is read into.
    text_->setMaxLength(find_text::kMaxPattern);
    text_->setValidator(new ByteTextValidator(text_));
    pattern_ = HexField(2 * find_text::kMaxPattern, this);
    address_ = HexField(10, this);
    forward_ = new QRadioButton(QStringLiteral("Forward"), this);
    backward_ = new QRadioButton(QStringLiteral("Backward"), this);
    progress_ = MakeProgressBar(this);
    for (QLineEdit* field : {text_, static_cast<QLineEdit*>(pattern_), static_cast<QLineEdit*>(address_)})
        field->installEventFilter(this);
    // The two fields rewrite each other. textEdited is emitted for the user's input only, not for
    // setText, so one update doesn't set off the other in a loop.
    connect(text_, &QLineEdit::textEdited, this, [this] { OnTextEdited(); });
    connect(pattern_, &QLineEdit::textEdited, this, [this] { OnPatternEdited(); });

    auto* grid = new QGridLayout;
    grid->addWidget(Label("ASCII", text_, this), 0, 0);
    grid->addWidget(text_, 0, 1);
    grid->addWidget(Label("HEX", pattern_, this), 1, 0);
    grid->addWidget(pattern_, 1, 1);
    addressLabel_ = Label("Address", address_, this);
    grid->addWidget(addressLabel_, 2, 0);
    grid->addWidget(address_, 2, 1);
    auto* direction = new QGroupBox(QStringLiteral("Direction"), this);
    auto* directionRow = new QHBoxLayout(direction);
    directionRow->addWidget(forward_);
    directionRow->addWidget(backward_);
    directionRow->addStretch();
    grid->addWidget(direction, 3, 0, 1, 2);
    grid->setColumnStretch(1, 1);

    auto* find = Button("Find", this);
    find->setDefault(true);
    auto* next = Button("Find Next", this);
    cancel_ = Button("Cancel", this);
    connect(find, &QPushButton::clicked, this, [this] { OnFind(); });
    connect(next, &QPushButton::clicked, this, [this] { OnFindNext(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    auto* column = new QVBoxLayout;
    column->addWidget(find);
    column->addWidget(next);
    column->addWidget(cancel_);
    column->addStretch();
    auto* top = new QHBoxLayout;
    top->addLayout(grid, 1);
    top->addLayout(column);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(progress_);
}

// Call before the dialog is shown: OnInitDialog copies the start into the address field.
void CFindBufferDlg::SetBuffer(CMemoryMapFile* buffer, uint64_t start) {
    buffer_ = buffer;
    searchStart_ = start;
}

void CFindBufferDlg::UseHexLabels() { AddHexMark(addressLabel_); }

int CFindBufferDlg::DoModal() { return dialogs::RunModal(*this, "CFindBufferDlg", parentWidget()); }

void CFindBufferDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CFindBufferDlg::OnInitDialog() {
    // The last search is kept in the object, so showing the same dialog again offers it once more,
    // while the direction goes back to Forward.
    text_->setText(lastText_);
    pattern_->setText(lastPattern_);
    address_->SetValue64(searchStart_);
    forward_->setChecked(true);
    ResetProgress(progress_);
}

bool CFindBufferDlg::eventFilter(QObject* watched, QEvent* event) {
    if (IsEnter(event)) {
        if (watched == address_) {
            // Enter is what turns a typed address into the search start; Search reads
            // searchStart_, not the field.
            searchStart_ = address_->GetValue64();
            JumpEditor(searchStart_);
        }
        return true;  // Enter never reaches the default button from a field
    }
    return QDialog::eventFilter(watched, event);
}

// The byte of each Latin-1 character, as two digits.
void CFindBufferDlg::OnTextEdited() {
    // "AB" becomes 4142. The digits are what Search uses; the text is a second view of them.
    const QByteArray bytes = text_->text().toLatin1();
    pattern_->setText(QString::fromStdString(
        find_text::DigitsOfText(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())))));
}

void CFindBufferDlg::OnPatternEdited() {
    uint8_t bytes[find_text::kMaxPattern];
    // GetBytes returns how many bytes it stored, and only those are turned into text; the rest of
    // the array is uninitialised.
    const int n = pattern_->GetBytes(bytes);
    const std::string text = find_text::TextOfBytes(std::span<const uint8_t>(bytes, static_cast<size_t>(n)));
    text_->setText(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
}

void CFindBufferDlg::JumpEditor(uint64_t address) {
    // The message carries a pointer to the parameter on the stack. That works because SendMessage
    // returns only after the window has handled it; a posted message would find the variable gone.
    SendMessage(editor_, UM_JUMP_ADDRESS, reinterpret_cast<WPARAM>(&address), 0);
}

// Returns whether a search was run, not whether it hit: false means only that the pattern is
// empty. A missing buffer is reported as not found.
bool CFindBufferDlg::Search() {
    uint8_t pattern[find_text::kMaxPattern];
    const int n = pattern_->GetBytes(pattern);
    if (n == 0) return false;
    const bool forward = forward_->isChecked();
    run_ = 1;
    uint64_t found = tvbuf::kNotFound;
    if (buffer_) {
        ProgressOwner owner(buffer_, progress_);
        found = tvbuf::SearchPattern(*buffer_, searchStart_, pattern, static_cast<uint32_t>(n), forward ? TRUE : FALSE,
                                     &run_);
    }
    if (found == tvbuf::kNotFound) {
        platform::Desktop().MessageBox(nullptr, platform::BoxKind::Information, InformationCaption, kNotFound);
    } else {
        // The next search starts one byte past the hit, not after the whole pattern, so
        // overlapping hits are found: after 200h it goes on at 201h, or at 1FFh when searching
        // backward. The address field still shows the hit itself.
        searchStart_ = forward ? found + 1 : found - 1;
        JumpEditor(found);
        address_->SetValue64(found);
    }
    lastText_ = text_->text();
    lastPattern_ = pattern_->text();
    return true;
}

void CFindBufferDlg::OnFind() {
    // Guards against a second click that is handled while a search is still running; it would use
    // the same flag, bar and start address.
    if (busy_) return;
    busy_ = true;
    const bool searched = Search();
    busy_ = false;
    // The dialog closes after a search with or without a hit, and stays open only when the pattern
    // was empty.
    if (searched) QDialog::accept();
}

void CFindBufferDlg::OnFindNext() {
    if (busy_) return;
    busy_ = true;
    // The result is not needed, as the dialog stays open either way. Each further click goes on
    // from the start address that the last hit left behind.
    Search();
    busy_ = false;
}

void CFindBufferDlg::reject() {
    // The running search was given the address of this flag; clearing it comes before the dialog
    // closes.
    run_ = 0;
    QDialog::reject();
}

// ---- Jump Buffer ----

CJumpBufferDlg::CJumpBufferDlg(HWND editor, QWidget* parent) : QDialog(parent), editor_(editor) {
    setWindowTitle(QStringLiteral("Jump Buffer"));
    address_ = HexField(10, this);
    jump_ = Button("Jump", this);
    jump_->setDefault(true);
    close_ = Button("Close", this);
    // Jumping leaves the dialog open, so several addresses can be tried in turn; the "Close"
    // button ends it with accept().
    connect(jump_, &QPushButton::clicked, this, [this] { OnJump(); });
    connect(close_, &QPushButton::clicked, this, [this] { QDialog::accept(); });

    auto* row = new QHBoxLayout;
    row->addWidget(Label("Address(h)", address_, this));
    row->addWidget(address_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(jump_);
    buttons->addWidget(close_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addLayout(buttons);
}

int CJumpBufferDlg::DoModal() { return dialogs::RunModal(*this, "CJumpBufferDlg", parentWidget()); }

void CJumpBufferDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CJumpBufferDlg::OnInitDialog() { address_->SetValue64(0); }

void CJumpBufferDlg::OnJump() {
    uint64_t address = address_->GetValue64();
    // As in JumpEditor, the pointer is good only until SendMessage returns, so the receiver must
    // not keep it.
    SendMessage(editor_, UM_JUMP_ADDRESS, reinterpret_cast<WPARAM>(&address), 0);
}

// ---- Swap Data ----

CSwapBufferDlg::CSwapBufferDlg(CMemoryMapFile* buffer, QWidget* parent) : QDialog(parent), buffer_(buffer) {
    setWindowTitle(QStringLiteral("Swap Data"));
    // The index of a text is the mode number that OnOK switches on, so texts and cases must keep
    // the same order. By these texts, mode 0 turns the bytes 12 34 into 34 12, and mode 3 turns 12
    // into 21.
    static constexpr const char* kModeTexts[kModes] = {
        "Swap byte in 16bit block.", "Swap word in 32bit block.", "Swap double word in 64bit block.",
        "Swap nibbles in 8bit block."};
    auto* group = new QGroupBox(QStringLiteral("Swap Mode"), this);
    auto* groupColumn = new QVBoxLayout(group);
    for (int i = 0; i < kModes; ++i) {
        // Radio buttons with the same parent exclude each other, so the group box must be the
        // parent of all of them.
        modes_[i] = new QRadioButton(QString::fromLatin1(kModeTexts[i]), group);
        groupColumn->addWidget(modes_[i]);
    }
    progress_ = MakeProgressBar(this);

    const dialogs::OkCancel buttons = dialogs::AddOkCancel(*this, [this] { OnOK(); });
    ok_ = buttons.ok;
    cancel_ = buttons.cancel;
    auto* column = new QVBoxLayout;
    column->addWidget(ok_);
    column->addWidget(cancel_);
    column->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(group, 1);
    top->addLayout(column);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(progress_);
}

int CSwapBufferDlg::DoModal() { return dialogs::RunModal(*this, "CSwapBufferDlg", parentWidget()); }

QRadioButton* CSwapBufferDlg::ModeButton(int mode) const {
    // A number outside the modes gives null, so callers must check the result.
    return mode >= 0 && mode < kModes ? modes_[mode] : nullptr;
}

void CSwapBufferDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CSwapBufferDlg::OnInitDialog() {
    ResetProgress(progress_);
    modes_[0]->setChecked(true);
}

void CSwapBufferDlg::OnOK() {
    // A further OK handled during a swap is ignored; a second swap over a half-swapped buffer
    // would scramble the data.
    if (busy_) return;
    mode_ = -1;
    for (int i = 0; i < kModes; ++i)
        if (modes_[i]->isChecked()) mode_ = i;
    run_ = 1;
    // Starts as success: without a buffer nothing is swapped and the dialog still ends with OK,
    // unlike the fill dialog, which reports an error.
    int32_t result = 1;
    if (buffer_) {
        busy_ = true;
        // Lives until the end of this block, so the buffer's earlier owner is back before the
        // dialog is closed below.
        ProgressOwner owner(buffer_, progress_);
        switch (mode_) {
            case 0: result = tvbuf::SwapBytes(*buffer_, &run_); break;
            case 1: result = tvbuf::SwapWords(*buffer_, &run_); break;
            case 2: result = tvbuf::SwapDwords(*buffer_, &run_); break;
            case 3: result = tvbuf::SwapNibbles(*buffer_, &run_); break;
            default: break;
        }
        busy_ = false;
    }
    // Cancel during the swap has closed the dialog already; the result
    // stays "cancelled". A swap whose write failed has said why: not OK.
    if (run_.load() == 0 || result == 0) done(QDialog::Rejected);
    else QDialog::accept();
}

void CSwapBufferDlg::reject() {
    // OnOK reads this flag after the swap to tell a cancelled run from a finished one, so closing
    // without clearing it would let a cancelled swap end as OK.
    run_ = 0;
    QDialog::reject();
}
