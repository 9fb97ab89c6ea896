// The about box: the program's version and the version of each model's
// control file, read from the files without loading them.
#pragma once

#include <QDialog>
#include <QPointer>
#include <string>

#include "platform/desktop.h"

class QLabel;

// The host program's file name beside its control modules.
inline constexpr const char* kHostProgramFile = "Tarvel";

class CAboutDlg : public QDialog, public platform::IModalDialog {
public:
    // Label identifiers: the product line, the program's version line and
    // one version line per model, in the model table's order.
    enum : int { kProductLabel = 708, kHostLabel = 709 };
    static constexpr int kModelLabels[5] = {865, 866, 867, 872, 873};

    // `folder` holds the program and the control modules (empty: the
    // program's own folder); `owner` is the widget the box is shown over.
    explicit CAboutDlg(std::string folder = {}, QWidget* owner = nullptr);

    int DoModal() override;
    void OnInitDialog();

    // The label with the given identifier (null when there is none).
    QLabel* Label(int id) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::string folder_;
    QPointer<QWidget> owner_;
};

// The text of one version line: the name, a tab and the shown version of the
// file's version block (nothing after the tab when the file or its version
// is missing).
std::string AboutVersionLine(const std::string& name, const std::string& path);
