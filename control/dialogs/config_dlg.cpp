/*
 * Keeps a control's option values and lets the operator edit them on tabbed pages. The constructor
 * adds either the USB or the network page to the three common ones, so one of usb_ and network_
 * stays null and the methods test both. Opening loads the options into the controls and records
 * how they then read. OK passes that record and a fresh reading to ApplyConfigPages, whose
 * returned text, if there is one, is shown as a warning.
 */
#include "control/dialogs/config_dlg.h"

#include <QHBoxLayout>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include "control/dialogs/config_pages.h"
#include "control/dialogs/dialog_base.h"

namespace {

ConfigDlgRow NetworkRow(ConfigDlgTexts texts) {
    ConfigDlgRow row;
    row.warningCaption = std::move(texts.warningCaption);
    row.unitLabels = std::move(texts.unitLabels);
    return row;
}

}  // namespace

CConfigDlg::CConfigDlg(ConfigDlgTexts texts, QWidget* owner) : CConfigDlg(NetworkRow(std::move(texts)), owner) {}

// options_ is built from row_.defaultMasks, which works because row_ is declared before options_
// in the class; keep that order.
CConfigDlg::CConfigDlg(ConfigDlgRow row, QWidget* owner)
    : QDialog(nullptr), row_(std::move(row)), owner_(owner), options_(ConfigOptionsWithMasks(row_.defaultMasks)) {
    setWindowTitle(QStringLiteral("Config"));
    tabs_ = new QTabWidget(this);
    // The pages are created without a parent; addTab gives them to the tab widget, which then
    // deletes them.
    file_ = new CConfigFile;
    buffer_ = new CConfigBuffer(row_.compressionOption);
    fileType_ = new CConfigFileType;
    tabs_->addTab(file_, QStringLiteral("File"));
    tabs_->addTab(buffer_, QStringLiteral("Buffer"));
    tabs_->addTab(fileType_, QStringLiteral("File Type"));
    if (row_.usbPage) {
        usb_ = new CConfigUSB(row_.usbModelName, row_.segmentationOption);
        tabs_->addTab(usb_, QStringLiteral("USB"));
    } else {
        network_ = new CConfigNetwork(row_.unitLabels);
        tabs_->addTab(network_, QStringLiteral("Network"));
    }

    QHBoxLayout* buttons = dialogs::OkCancelRow(*this, [this] { OnOK(); }, [this] { OnCancel(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs_);
    layout->addLayout(buttons);
    opened_ = ReadPages();
}

int CConfigDlg::DoModal() { return dialogs::RunModal(*this, "CConfigDlg", owner_.data()); }

void CConfigDlg::SetSerialConfig(BOOL enable) {
    if (network_) network_->SetSerialConfig(enable);
    if (usb_) usb_->EnableUnitChoice(enable);
}

void CConfigDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CConfigDlg::OnInitDialog() {
    file_->Load(FileValuesOf(options_));
    buffer_->Load(BufferValuesOf(options_));
    fileType_->Load(FileTypeValuesOf(options_));
    if (network_) network_->Load(options_.Unit1, options_.Unit2, options_.UnitSelection);
    if (usb_) usb_->Load(options_.UnitSelection, options_.UsbDataSegmentation);
    // The record is read from the controls and not taken from the options, because the two can
    // differ: a USB choice outside the list reads back as -1, and that must not pass for an edit
    // by the operator.
    opened_ = ReadPages();
}

ConfigPagesRead CConfigDlg::ReadPages() const {
    ConfigPagesRead read{file_->Read(), buffer_->Read(), fileType_->Read(), {}, {}};
    if (network_) {
        read.Units = network_->Units();
        read.Network = network_->Texts();
    }
    if (usb_) {
        read.UsbUnit = usb_->Choice();
        read.UsbDataSegmentation = usb_->Segmentation();
    }
    return read;
}

void CConfigDlg::OnOK() {
    if (auto refusal = ApplyConfigPages(opened_, ReadPages(), row_.unitLabels, options_)) {
        // The refused dialog stays open with opened_ unchanged, so the next OK again compares with
        // the state at opening.
        if (network_) tabs_->setCurrentWidget(network_);
        platform::Desktop().MessageBox(nullptr, platform::BoxKind::Warning, row_.warningCaption, *refusal);
        return;
    }
    QDialog::accept();
}

void CConfigDlg::OnCancel() { reject(); }
