// The desktop's folder browser: folders and their files in one tree from the
// file system's root; OK is enabled only while the selected item passes the
// caller's check.
#pragma once

#include <QDialog>
#include <QString>

#include "platform/desktop.h"

class QFileSystemModel;
class QPushButton;
class QTreeView;

class CFolderBrowserDlg : public QDialog {
public:
    // `listFiles`: files are listed beside the folders and may be chosen.
    CFolderBrowserDlg(const QString& title, const QString& initialPath, bool listFiles,
                      platform::FolderSelectionCheck check, QWidget* parent = nullptr);

    // Selects the item at `path` and shows it; false when there is none.
    bool Select(const QString& path);
    // The selected item's path (empty: none).
    QString SelectedPath() const;

    QTreeView* Tree() const { return tree_; }
    QPushButton* OkButton() const { return ok_; }

private:
    void OnSelectionChanged();

    platform::FolderSelectionCheck check_;
    QFileSystemModel* model_;
    QTreeView* tree_;
    QPushButton* ok_;
};
