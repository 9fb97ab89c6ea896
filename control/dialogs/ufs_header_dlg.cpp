/*
 * Edits a UFS header in memory and moves it between the device buffer, binary files and workbooks.
 * The editor owns the working block and the partition file names, and the two tab pages work on
 * them through plain pointers. Loads therefore change these objects in place and then redraw the
 * pages. A second copy, saved_, holds the block as last saved or first loaded, and OnOK compares
 * against it to decide whether the buffer still needs a save. The small save dialog only collects
 * two options for that save.
 */
#include "control/dialogs/ufs_header_dlg.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string_view>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/ufs/ufs_header_edit.h"
#include "control/buffer/ufs/ufs_texts.h"
#include "control/dialogs/dialog_base.h"
#include "control/dialogs/ufs_partition_dlg.h"
#include "control/dialogs/ufs_provision_dlg.h"
#include "control/dialogs/workbook/ufs_workbook.h"
#include "control/buffer/base/device_view.h"
#include "platform/desktop.h"

using dialogs::ToQt;

namespace {

constexpr const char* kFilter = "UFS Header Excel(*.xlsx)|*.xlsx|UFS Header Binary(*.*)|*.*||";
// Filter entries count from 1, so this is the first pair in kFilter. The two must be changed
// together.
constexpr int kWorkbookEntry = 1;
constexpr const char* kSavedCaption = "Complete UFS header save.";
// Image types of the UFS devices: 400 keeps the block in a file only.
constexpr uint32_t kFileOnlyAlgorithm = 400;
// For this type OnOK insists that changed edits reach the buffer before the editor closes.
constexpr uint32_t kBufferBlockAlgorithm = 401;

thread_local CUFSHeaderDlg* t_shownEditor = nullptr;
thread_local CUFSHeaderSaveDlg* t_shownSave = nullptr;

// Whether the chooser's answer means the workbook: its filter entry, or the
// file's extension when the chooser could not tell the entry.
bool IsWorkbookChoice(int filterIndex, const std::string& path) {
    // A known entry outweighs the name: entry 2 with "a.xlsx" is still handled as binary. An entry
    // of 0 means the chooser did not tell.
    if (filterIndex > 0) return filterIndex == kWorkbookEntry;
    constexpr std::string_view ext = ".xlsx";
    // Keeps the subtraction on the next line from wrapping for names shorter than the extension.
    if (path.size() < ext.size()) return false;
    const std::string_view tail = std::string_view(path).substr(path.size() - ext.size());
    // Letter case is ignored, so "A.XLSX" matches. The cast to unsigned char is needed because
    // tolower is undefined for negative values other than EOF.
    for (size_t i = 0; i < ext.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(tail[i])) != ext[i]) return false;
    return true;
}

// "/tmp/a.bin" gives "a.bin", and a path without a slash is returned whole.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Clears every name that would leave a folder.
void DropUnsafeNames(tvbuf::UfsPartitionFileNames& names) {
    for (size_t i = 0; i < tvbuf::kUfsMaxPartitions; ++i)
        if (!names.Name(i).empty() && !tvbuf::IsPlainFileName(names.Name(i))) names.SetName(i, "");
}

}  // namespace

// ---- Save dialog ------------------------------------------------------------------

CUFSHeaderSaveDlg::CUFSHeaderSaveDlg(QWidget* parent)
    : QDialog(parent), OptimizeText(tvbuf::kOptimizeSizeLabel), ClearText(tvbuf::kClearBufferLabel) {
    setWindowTitle(QStringLiteral("UFS Header Save"));
    optimize_ = new QCheckBox(this);
    clear_ = new QCheckBox(this);
    save_ = new QPushButton(QStringLiteral("Save"), this);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, [this] { OnSave(); });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(save_);
    buttons->addWidget(cancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(optimize_);
    layout->addWidget(clear_);
    layout->addStretch();
    layout->addLayout(buttons);
    setMinimumSize(dialogs::DialogUnitsX(*this, 273), dialogs::DialogUnitsY(*this, 82));
}

int CUFSHeaderSaveDlg::DoModal() {
    // Puts the outer save dialog's pointer back when this one ends, whichever way DoModal is left.
    struct Restore {
        CUFSHeaderSaveDlg* previous;
        ~Restore() { t_shownSave = previous; }
    } restore{t_shownSave};
    t_shownSave = this;
    return dialogs::RunModal(*this, "CUFSHeaderSaveDlg");
}

CUFSHeaderSaveDlg* CUFSHeaderSaveDlg::Shown() { return t_shownSave; }

void CUFSHeaderSaveDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

// Takes the texts the caller set before DoModal and clears both boxes, so neither option carries
// over from an earlier showing.
void CUFSHeaderSaveDlg::OnInitDialog() {
    optimize_->setText(ToQt(OptimizeText));
    clear_->setText(ToQt(ClearText));
    optimize_->setChecked(false);
    clear_->setChecked(false);
}

// The options are copied out here alone, so after a cancel they keep the values they had before.
void CUFSHeaderSaveDlg::OnSave() {
    OptimizeSize = optimize_->isChecked() ? TRUE : FALSE;
    ClearWholeBuffer = clear_->isChecked() ? TRUE : FALSE;
    QDialog::accept();
}

// ---- Editor -----------------------------------------------------------------------

CUFSHeaderDlg::CUFSHeaderDlg(CMemoryMapFile* buffer, int32_t deviceIndex, QWidget* parent)
    : QDialog(parent),
      buffer_(buffer),
      deviceIndex_(deviceIndex),
      block_(std::make_unique<tvbuf::UfsHeader>()),
      saved_(std::make_unique<tvbuf::UfsHeader>()),
      names_(std::make_unique<tvbuf::UfsPartitionFileNames>()) {
    // Both blocks are zeroed as raw bytes because OnOK compares them with memcmp, which also sees
    // any padding.
    std::memset(block_.get(), 0, sizeof(tvbuf::UfsHeader));
    std::memset(saved_.get(), 0, sizeof(tvbuf::UfsHeader));
    names_->Clear();

    setWindowTitle(QStringLiteral("UFS Header"));
    readFile_ = new QPushButton(QStringLiteral("Read from File"), this);
    readBuffer_ = new QPushButton(QStringLiteral("Read from Buffer"), this);
    saveFile_ = new QPushButton(QStringLiteral("Save to File"), this);
    saveBuffer_ = new QPushButton(QStringLiteral("Save to Buffer"), this);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    ok_->setDefault(true);
    connect(readFile_, &QPushButton::clicked, this, [this] { OnReadFromFile(); });
    connect(readBuffer_, &QPushButton::clicked, this, [this] { OnReadFromBuffer(); });
    connect(saveFile_, &QPushButton::clicked, this, [this] { OnSaveToFile(); });
    connect(saveBuffer_, &QPushButton::clicked, this, [this] { OnSaveToBuffer(); });
    connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });

    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {readFile_, readBuffer_, saveFile_, saveBuffer_, ok_}) buttons->addWidget(b);
    tabs_ = new QTabWidget(this);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(tabs_, 1);
    resize(dialogs::DialogUnitsX(*this, 420), dialogs::DialogUnitsY(*this, 460));
}

CUFSHeaderDlg::~CUFSHeaderDlg() = default;

int CUFSHeaderDlg::DoModal() {
    // Restores the previous editor on leaving, so Shown() is right again after nested runs.
    struct Restore {
        CUFSHeaderDlg* previous;
        ~Restore() { t_shownEditor = previous; }
    } restore{t_shownEditor};
    t_shownEditor = this;
    return dialogs::RunModal(*this, "CUFSHeaderDlg");
}

CUFSHeaderDlg* CUFSHeaderDlg::Shown() { return t_shownEditor; }

void CUFSHeaderDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

// Without a buffer or a device record the result is 0, which matches neither of the two types
// tested in this dialog.
uint32_t CUFSHeaderDlg::Algorithm() const {
    const DeviceView* device = buffer_ ? buffer_->DeviceRecord(deviceIndex_) : nullptr;
    return device ? device->Algorithm : 0;
}

// Settles a block just read into block_: a usable one is kept, any other is replaced by a reset
// header with no names. Passing true needs a non-null buffer_, which OnReadFromBuffer has already
// checked.
void CUFSHeaderDlg::TakeReadBlock(bool withPitNames) {
    if (tvbuf::IsUsableUfsHeader(*block_)) {
        if (withPitNames) tvbuf::ReadPitFileNames(*buffer_, *block_, *names_);
        return;
    }
    tvbuf::ResetUfsHeader(*block_);
    names_->Clear();
}

// Shows the current block after a load, once the device's values have been applied to it. The
// pages exist only after OnInitDialog, hence the null tests.
void CUFSHeaderDlg::ShowBlock() {
    if (buffer_) tvbuf::InitUfsHeader(*buffer_, deviceIndex_, *block_);
    if (provision_) provision_->RedrawGrid();
    if (partition_) partition_->RebuildPartitionGrid();
}

void CUFSHeaderDlg::OnInitDialog() {
    // Later showings keep the edits and the existing pages. Without this guard a second showing
    // would reload the block and add both tabs again.
    if (initialised_) return;
    initialised_ = true;
    // A block the buffer cannot give whole is read as far as it goes and
    // then judged like any other.
    if (buffer_) buffer_->ReadData(tvbuf::kUfsHeaderOffset, block_.get(), sizeof(tvbuf::UfsHeader));
    if (buffer_ && tvbuf::IsUsableUfsHeader(*block_)) {
        tvbuf::ReadPitFileNames(*buffer_, *block_, *names_);
    } else {
        tvbuf::ResetUfsHeader(*block_);
        names_->Clear();
    }
    // The device's values, as the partition page applies them when it opens,
    // already there for the first page.
    if (buffer_) tvbuf::InitUfsHeader(*buffer_, deviceIndex_, *block_);

    // The pages keep working on these same objects, so block_ and names_ must not be replaced
    // while the pages exist. Loads copy into them instead.
    provision_ = new CUFSProvisionDlg(block_.get(), buffer_, deviceIndex_, tabs_);
    tabs_->addTab(provision_, QStringLiteral("UFS Provision Table"));
    partition_ = new CUFSPartitionDlg(block_.get(), names_.get(), buffer_, deviceIndex_, tabs_);
    tabs_->addTab(partition_, QStringLiteral("UFS Partition Table"));
    // Wide enough for every column of the provision grid.
    const QTableView& grid = provision_->Grid();
    // Adds both frame edges, the vertical scroll bar and every column. The margins below cover
    // what the dialog needs around the tabs.
    int gridWidth = 2 * grid.frameWidth() + grid.verticalScrollBar()->sizeHint().width();
    for (int c = 0; c < grid.model()->columnCount(); ++c) gridWidth += grid.columnWidth(c);
    const int margins = width() - tabs_->width() + 2 * dialogs::DialogUnitsX(*this, 4) + 8;
    // Only ever widens: the current width is kept when the grid already fits.
    resize(std::max(width(), gridWidth + margins), height());

    // A file-only device gets no buffer buttons and no file reading, which leaves Save to File and
    // OK. saved_ is not filled in this case, and OnOK does not compare it for this type.
    if (Algorithm() == kFileOnlyAlgorithm) {
        for (QPushButton* b : {readFile_, readBuffer_, saveBuffer_}) b->setEnabled(false);
    } else {
        std::memcpy(saved_.get(), block_.get(), sizeof(tvbuf::UfsHeader));
    }
}

void CUFSHeaderDlg::OnReadFromBuffer() {
    // A buffer that ends inside the block cannot give it: a read stopped at
    // its end is no read.
    if (!buffer_ || buffer_->BufferSize() < tvbuf::kUfsHeaderOffset + sizeof(tvbuf::UfsHeader)) return;
    // Read into a separate block first, so that a failed read leaves the current edits untouched.
    auto read = std::make_unique<tvbuf::UfsHeader>();
    std::memset(read.get(), 0, sizeof(tvbuf::UfsHeader));
    if (!buffer_->ReadData(tvbuf::kUfsHeaderOffset, read.get(), sizeof(tvbuf::UfsHeader))) return;
    std::memcpy(block_.get(), read.get(), sizeof(tvbuf::UfsHeader));
    // The names are taken again from the buffer, because those in the editor belonged to the block
    // just replaced.
    TakeReadBlock(true);
    ShowBlock();
}

void CUFSHeaderDlg::OnReadFromFile() {
    platform::FileDialogRequest request;
    request.filter = kFilter;
    request.mustExist = true;
    // Stays 0 unless the chooser reports an entry, and IsWorkbookChoice then goes by the
    // extension.
    int entry = 0;
    request.filterIndex = &entry;
    const std::optional<std::string> path = platform::Desktop().ChooseOpenFile(nullptr, request);
    if (!path || path->empty()) return;

    if (IsWorkbookChoice(entry, *path)) {
        tvbuf::LoadUfsWorkbook(*path, *block_, *names_);
    } else {
        if (!tvbuf::ReadUfsHeaderFile(*path, *block_, *names_)) return;
        // ReadUfsHeaderFile has already supplied the names from the file, so the PIT in the buffer
        // is not consulted. An unusable block still clears them.
        TakeReadBlock(false);
        // The names come from a file that may hold any text, so those that are not plain file
        // names are emptied before the pages show them.
        DropUnsafeNames(*names_);
    }
    ShowBlock();
}

void CUFSHeaderDlg::OnSaveToFile() {
    platform::FileDialogRequest request;
    request.filter = kFilter;
    request.mustExist = false;
    request.overwritePrompt = true;
    int entry = 0;
    request.filterIndex = &entry;
    const std::optional<std::string> path = platform::Desktop().ChooseSaveFile(nullptr, request);
    if (!path || path->empty()) return;

    if (IsWorkbookChoice(entry, *path)) {
        if (tvbuf::SaveUfsWorkbook(*path, *block_, *names_))
            platform::Desktop().MessageBox(nullptr, platform::BoxKind::Information, kSavedCaption, *path);
    } else if (tvbuf::WriteUfsHeaderFile(*path, *block_, *names_)) {
        // The binary save reports just the file name, while the workbook save above reports the
        // whole path.
        platform::Desktop().MessageBox(nullptr, platform::BoxKind::Information, kSavedCaption, BaseName(*path));
    }
}

// Returns true once the whole header is in the buffer, and false on a cancel or a failed step. The
// order matters: a new mapping comes first, then the fill, then the header, because a later fill
// would overwrite the header.
bool CUFSHeaderDlg::OnSaveToBuffer() {
    if (!buffer_) return false;
    // Computed once, so the size offered in the dialog is the size the mapping is created with.
    const uint64_t newSize = tvbuf::ProposedBufferSize(*block_);
    CUFSHeaderSaveDlg dlg(this);
    dlg.OptimizeText = tvbuf::OptimizeSizeText(tvbuf::kOptimizeSizeLabel, buffer_->BufferSize(), newSize);
    dlg.ClearText = tvbuf::ClearBufferText(tvbuf::kClearBufferLabel, block_->BlankData);
    // OnOK relies on this false to keep the editor open when the save dialog is cancelled.
    if (dlg.DoModal() != IDOK) return false;

    if (dlg.OptimizeSize) {
        buffer_->CloseMapping();
        buffer_->CreateMapping(newSize);
        // The partition page is redrawn here because the buffer behind it has just been replaced
        // by one of another size.
        if (partition_) partition_->RedrawGrid();
    }
    // A clear whose write failed has said why; the header is not written.
    if (dlg.ClearWholeBuffer) {
        tvbuf::RunFlag run{1};
        // Only the low byte of BlankData is used: 0x1FF would fill with 0xFF.
        if (!tvbuf::FillBuffer(*buffer_, static_cast<uint8_t>(block_->BlankData & 0xFF), &run)) return false;
    }
    // The buffer's writes stop at its end: a buffer that cannot hold the
    // whole block gets none of it.
    if (buffer_->BufferSize() < tvbuf::kUfsHeaderOffset + sizeof(tvbuf::UfsHeader) ||
        !buffer_->WriteData(tvbuf::kUfsHeaderOffset, block_.get(), sizeof(tvbuf::UfsHeader)))
        return false;
    // Updated only after the write succeeded, so an OK right afterwards finds no difference and
    // closes without asking again.
    std::memcpy(saved_.get(), block_.get(), sizeof(tvbuf::UfsHeader));
    return true;
}

void CUFSHeaderDlg::OnOK() {
    // The comparison runs over the whole block, so edits that were later undone by hand count as
    // no change. Other image types close without a check.
    if (Algorithm() == kBufferBlockAlgorithm && std::memcmp(block_.get(), saved_.get(), sizeof(tvbuf::UfsHeader)) != 0) {
        // The edits stay in the editor unless they reached the buffer.
        if (!OnSaveToBuffer()) return;
    }
    QDialog::accept();
}
