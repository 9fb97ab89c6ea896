// The Binary Merge dialog: the PIT file, the MD5 package and up to sixteen
// TAR packages of the PIT, MD5 and TAR merges, in a grid of paths with a
// "..." and a "Clear" button per row; "MD5 EDIT" switches partitions of the
// MD5 table on and off, "MD5 SAVE" writes the table out as "md5.img".
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTableWidget>

#include "control/buffer/merges/binary_merge.h"

class CEMMCFileOpenDlg273;
class QAbstractButton;
class QPushButton;

// The grid of paths: rows "PIT", "MD5", "Binary 1" to "Binary 16"; columns
// "Path", "Select" and "Clear". Paths are never edited in place: every key
// empties the current row's path, Tab moves to "OPEN".
class CEMMC273GridCtrl : public QTableWidget {
public:
    explicit CEMMC273GridCtrl(CEMMCFileOpenDlg273& dialog);

    QString PathText(int row) const;
    void SetPathText(int row, const QString& text);
    QAbstractButton* SelectButton(int row) const;
    QAbstractButton* ClearButton(int row) const;
    QString CornerHeading() const { return corner_; }
    // The hint at a point of the grid's viewport (empty: none).
    QString HintAt(const QPoint& point) const;

protected:
    bool event(QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CEMMCFileOpenDlg273& dialog_;
    QString corner_;
    QAbstractButton* cornerButton_ = nullptr;
};

class CEMMCFileOpenDlg273 final : public binary_merge::MergeFiles, public QDialog {
public:
    // `owner` is the widget the dialog is shown over; it does not own the dialog.
    explicit CEMMCFileOpenDlg273(QWidget* owner = nullptr);

    // IDOK or IDCANCEL, the modal hook "CEMMCFileOpenDlg273" asked first.
    int DoModal() override;

    CEMMC273GridCtrl& Grid() { return *grid_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* Md5EditButton() const { return md5Edit_; }
    QPushButton* Md5SaveButton() const { return md5Save_; }
    QPushButton* CancelButton() const { return cancel_; }

    // "..." of a row: the open-file dialog of its kind fills the path.
    void OnSelect(int row);
    // "Clear" of a row.
    void OnClear(int row);
    // A key pressed in the grid: the current row's path is emptied.
    void OnGridKey();
    // "OPEN": every path checked, then OK.
    void OnOK();
    void OnMd5Edit();
    void OnMd5Save();
    void accept() override { OnOK(); }
    // Gives the dialog and its controls the ids of the form's dialog row.
    void OnInitDialog();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void ShowError(const std::string& text);
    // Empties a row's path; the MD5 row's table goes back to zero.
    void EmptyRow(int row);

    QPointer<QWidget> owner_;
    CEMMC273GridCtrl* grid_;
    QPushButton* ok_;
    QPushButton* md5Edit_;
    QPushButton* md5Save_;
    QPushButton* cancel_;
};

namespace dialogs {

// Lets engine code open the Binary Merge dialog (binary_merge::MakeMergeFiles):
// on the GUI thread the widgets, elsewhere the form without widgets. Call on
// the GUI thread; repeating it does no harm.
void InstallBinaryMergeDialog();

}  // namespace dialogs
