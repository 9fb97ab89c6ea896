// The MD5 edit dialog: the Include flags of an MD5 table as a column of check
// boxes labelled with the partitions of the PIT file.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTableWidget>
#include <array>
#include <string>
#include <vector>

#include "control/buffer/merges/binary_merge.h"
#include "control/buffer/files/package_variant.h"
#include "control/buffer/packages/pit_table.h"
#include "control/dialogs/logic/md5_edit.h"
#include "platform/wintypes.h"

class QPushButton;

// One check-box column, one row per table entry.
class CMD5EditGridCtrl : public QTableWidget {
public:
    explicit CMD5EditGridCtrl(QWidget* parent = nullptr);

    // The PIT file to list; set before the dialog opens.
    std::string PitPath;
    // Set by the listing when the PIT names both GPT partitions.
    BOOL GptMode = FALSE;
    // The model's differences; the PIT listing follows fixedPitTable.
    tvbuf::PackageVariant Variant;

    // Builds `rowCount` rows and lists the PIT.
    void OnSetup(int rowCount);
    // Sets a row's tick (value non-zero) and whether it can be changed.
    void SetRow(int row, int32_t value, bool locked);
    // 0 cleared, 1 ticked (a row without a check box keeps its value).
    int32_t RowState(int row) const;
    bool HasCheckBox(int row) const;
    bool IsLocked(int row) const;
    const std::vector<tvbuf::PitListItem>& Partitions() const { return partitions_; }

private:
    std::vector<tvbuf::PitListItem> partitions_;
    bool checkBoxes_ = false;
};

class CMD5EditDlg : public QDialog {
public:
    explicit CMD5EditDlg(QWidget* owner = nullptr);

    // Set by the caller before DoModal; OK copies the ticks into Value.
    std::array<md5_edit::RowPair, md5_edit::kMaxRows> Rows{};
    int32_t RowCount = 0;
    // The model's dialogs (the opener's row): the template and grid ids.
    binary_merge::DialogRow Dialogs{};

    CMD5EditGridCtrl& Grid() { return *grid_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }

    // IDOK or IDCANCEL, the modal hook "CMD5EditDlg" asked first.
    int DoModal();
    // The dialog whose DoModal runs on this thread (for a modal hook).
    static CMD5EditDlg* Shown();

    void OnInitDialog();
    void OnOK();
    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPointer<QWidget> owner_;
    CMD5EditGridCtrl* grid_;
    QPushButton* ok_;
    QPushButton* cancel_;
};
