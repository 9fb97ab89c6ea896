// The UFS header editor: the UFS header block of the buffer, read from and
// written to the buffer, a binary header file or a workbook.
#pragma once

#include <QDialog>
#include <cstdint>
#include <memory>
#include <string>

#include "control/buffer/ufs/ufs_header.h"
#include "platform/wintypes.h"

class CMemoryMapFile;
class CUFSPartitionDlg;
class CUFSProvisionDlg;
class QCheckBox;
class QPushButton;
class QTabWidget;

// Asks how "Save to Buffer" treats the buffer: resized to the partitions,
// cleared first, both or neither.
class CUFSHeaderSaveDlg : public QDialog {
public:
    explicit CUFSHeaderSaveDlg(QWidget* parent = nullptr);

    // Check-box texts, set before the dialog opens.
    std::string OptimizeText;
    std::string ClearText;
    // The check states "Save" took.
    BOOL OptimizeSize = FALSE;
    BOOL ClearWholeBuffer = FALSE;

    QCheckBox* OptimizeBox() const { return optimize_; }
    QCheckBox* ClearBox() const { return clear_; }
    QPushButton* SaveButton() const { return save_; }
    QPushButton* CancelButton() const { return cancel_; }

    // IDOK or IDCANCEL, the modal hook "CUFSHeaderSaveDlg" asked first.
    int DoModal();
    // The dialog whose DoModal runs on this thread (for a modal hook).
    static CUFSHeaderSaveDlg* Shown();

    void OnInitDialog();
    void OnSave();
    void accept() override { OnSave(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCheckBox* optimize_;
    QCheckBox* clear_;
    QPushButton* save_;
    QPushButton* cancel_;
};

class CUFSHeaderDlg : public QDialog {
public:
    CUFSHeaderDlg(CMemoryMapFile* buffer, int32_t deviceIndex, QWidget* parent = nullptr);
    ~CUFSHeaderDlg() override;

    // IDOK or IDCANCEL, the modal hook "CUFSHeaderDlg" asked first.
    int DoModal();
    // The dialog whose DoModal runs on this thread (for a modal hook).
    static CUFSHeaderDlg* Shown();

    // The working block and names the pages edit.
    tvbuf::UfsHeader& Block() { return *block_; }
    tvbuf::UfsPartitionFileNames& Names() { return *names_; }

    QPushButton* ReadFileButton() const { return readFile_; }
    QPushButton* ReadBufferButton() const { return readBuffer_; }
    QPushButton* SaveFileButton() const { return saveFile_; }
    QPushButton* SaveBufferButton() const { return saveBuffer_; }
    QPushButton* OkButton() const { return ok_; }
    QTabWidget* Tabs() const { return tabs_; }
    CUFSProvisionDlg* ProvisionPage() const { return provision_; }
    CUFSPartitionDlg* PartitionPage() const { return partition_; }

    // Reads the block and builds the pages (once, when first shown).
    void OnInitDialog();
    void OnReadFromFile();
    void OnReadFromBuffer();
    void OnSaveToFile();
    // Asks how to treat the buffer and writes the block; false when the
    // operator cancelled or the block could not be written.
    bool OnSaveToBuffer();
    // Saves a changed block to the buffer first (UFS image devices); stays
    // open when that does not happen.
    void OnOK();
    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    uint32_t Algorithm() const;
    // The block just read: taken when usable, else the defaults without names
    // (`withPitNames`: names from the buffer's PIT for a usable block).
    void TakeReadBlock(bool withPitNames);
    // The device's values on the block, then both pages shown again.
    void ShowBlock();

    CMemoryMapFile* buffer_;
    int32_t deviceIndex_;
    std::unique_ptr<tvbuf::UfsHeader> block_;
    std::unique_ptr<tvbuf::UfsHeader> saved_;
    std::unique_ptr<tvbuf::UfsPartitionFileNames> names_;
    bool initialised_ = false;

    QPushButton* readFile_;
    QPushButton* readBuffer_;
    QPushButton* saveFile_;
    QPushButton* saveBuffer_;
    QPushButton* ok_;
    QTabWidget* tabs_;
    CUFSProvisionDlg* provision_ = nullptr;
    CUFSPartitionDlg* partition_ = nullptr;
};
