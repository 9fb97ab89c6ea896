// "WIFI Display File Merge" of the Tarvel-Z control: the partition header
// file and the image data file of the NAND image merge, typed or chosen
// straight into their edits, then "Open" and "Cancel". It checks nothing;
// the merge reports what it cannot read.
#pragma once

#include <QDialog>
#include <QPointer>

#include "control/buffer/merges/wifi_files.h"
#include "models/tarvel_z/tvz_nand_merge.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace wifi_merge {

inline constexpr const char* kDialogName = "CWIFIFileMerge";
inline constexpr const char* kConfigLabel = "Partition Header File Example(image.conf)";
inline constexpr const char* kDataLabel = "Image Data File Example (image_data.bin)";
inline constexpr wifi_files::DialogIds kIds = tvz::kNandMergeIds;
static_assert(kIds.dialogName == kDialogName);

// The open-file request of a row's "Select" button.
platform::FileDialogRequest SelectRequest(wifi_files::Slot slot);

// Lets engine code open this dialog for kIds (wifi_files::MakeWifiFiles): on
// the GUI thread the widgets, elsewhere the form without widgets. Repeating
// it does no harm.
void InstallDialog();

}  // namespace wifi_merge

// ConfigFilePath and ImageFilePath (the data file) hold the edits' texts
// after Open.
class CWIFIFileMerge final : public QDialog, public wifi_files::WifiFiles {
public:
    explicit CWIFIFileMerge(QWidget* owner = nullptr);

    // Runs the dialog modally over its owner, the modal hook asked first.
    int DoModal() override;

    QLineEdit* Edit(int id) const;
    QPushButton* SelectButton(int id) const;
    QPushButton* OpenButton() const { return open_; }
    QPushButton* CancelButton() const { return cancel_; }

    // A file chooser for the row; on OK its path becomes the edit's text.
    void OnSelectConfig() { OnSelect(wifi_files::Slot::Config); }
    void OnSelectData() { OnSelect(wifi_files::Slot::Image); }
    // The edits' texts become the paths; closes with OK.
    void OnOK();
    void accept() override { OnOK(); }

private:
    void OnSelect(wifi_files::Slot slot);

    QPointer<QWidget> owner_;
    QLineEdit* configEdit_;
    QLineEdit* dataEdit_;
    QPushButton* configSelect_;
    QPushButton* dataSelect_;
    QPushButton* open_;
    QPushButton* cancel_;
};
