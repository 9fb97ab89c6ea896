#include "control/dialogs/config_dlg.h"

#include <QHBoxLayout>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include "control/dialogs/config_pages.h"
#include "control/dialogs/dialog_base.h"

CConfigDlg::CConfigDlg(ConfigDlgTexts texts, QWidget* owner)
    : QDialog(nullptr), texts_(std::move(texts)), owner_(owner) {
    setWindowTitle(QStringLiteral("Config"));
    tabs_ = new QTabWidget(this);
    file_ = new CConfigFile;
    buffer_ = new CConfigBuffer;
    fileType_ = new CConfigFileType;
    network_ = new CConfigNetwork(texts_.unitLabels);
    tabs_->addTab(file_, QStringLiteral("File"));
    tabs_->addTab(buffer_, QStringLiteral("Buffer"));
    tabs_->addTab(fileType_, QStringLiteral("File Type"));
    tabs_->addTab(network_, QStringLiteral("Network"));

    QHBoxLayout* buttons = dialogs::OkCancelRow(*this, [this] { OnOK(); }, [this] { OnCancel(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addLayout(buttons);
    opened_ = ReadPages();
}

int CConfigDlg::DoModal() { return dialogs::RunModal(*this, "CConfigDlg", owner_.data()); }

void CConfigDlg::SetSerialConfig(BOOL enable) { network_->SetSerialConfig(enable); }

void CConfigDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CConfigDlg::OnInitDialog() {
    file_->Load(FileValuesOf(options_));
    buffer_->Load(BufferValuesOf(options_));
    fileType_->Load(FileTypeValuesOf(options_));
    network_->Load(options_.Unit1, options_.Unit2, options_.UnitSelection);
    opened_ = ReadPages();
}

ConfigPagesRead CConfigDlg::ReadPages() const {
    return {file_->Read(), buffer_->Read(), fileType_->Read(), network_->Units(), network_->Texts()};
}

void CConfigDlg::OnOK() {
    if (auto refusal = ApplyConfigPages(opened_, ReadPages(), texts_.unitLabels, options_)) {
        tabs_->setCurrentWidget(network_);
        platform::Desktop().MessageBox(nullptr, platform::BoxKind::Warning, texts_.warningCaption, *refusal);
        return;
    }
    QDialog::accept();
}

void CConfigDlg::OnCancel() { reject(); }
