/*
 * Edits the start sector and sector count of a read under one of two forms, which decide the
 * visible fields and the check applied. The command chooses the form with UseForm and sets Library
 * and DeviceIndex before DoModal. Each showing loads the members into the fields. OK parses the
 * fields, runs the form's check and either closes or shows the refusal and stays open.
 */
#include "control/dialogs/sector_dlg.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QShowEvent>

#include "control/dialogs/dialog_base.h"
#include "control/buffer/base/device_view.h"

namespace {

QLineEdit* NumberField(QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setAlignment(Qt::AlignRight);
    // The pattern also accepts an empty field, which the readers turn into 0. It sets no length
    // limit, so range is left to the checks in OnOK. The field is the validator's parent and
    // deletes it.
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), field));
    return field;
}

}  // namespace

CSectorSettingDlg::CSectorSettingDlg(std::string appTitle, QWidget* owner)
    : QDialog(nullptr), appTitle_(std::move(appTitle)), owner_(owner) {
    start_ = NumberField(this);
    count_ = NumberField(this);
    size_ = new QComboBox(this);
    size_->addItem(QString::number(sector::kSectorSize));
    boot_ = new QComboBox(this);
    for (const char* p : sector::kBootPartitions) boot_->addItem(QString::fromLatin1(p));

    auto* grid = new QGridLayout;
    int row = 0;
    for (auto [label, field] : {std::pair<const char*, QWidget*>{"Start Sector", start_},
                                {"Read Sectors", count_},
                                {"Sector Size", size_},
                                {"Boot Partition", boot_}}) {
        auto* l = new QLabel(QString::fromLatin1(label), this);
        l->setBuddy(field);
        grid->addWidget(l, row, 0);
        grid->addWidget(field, row++, 1);
        // The label is kept so that UseForm can hide it together with its combo.
        if (field == boot_) bootLabel_ = l;
    }
    dialogs::LayOutBesideOkCancel(*this, grid, [this] { OnOK(); });
}

void CSectorSettingDlg::UseForm(const sector::Form& form) {
    // Forms are compared by address, not by content, and the pointer is kept. The form passed in
    // must therefore outlive its use by the dialog, as the two inline constants do.
    if (&form == form_) return;
    form_ = &form;
    StartSector = 0;
    SectorCount = form.firstSectorCount;
    BootPartition.clear();
    boot_->setVisible(form.bootPartition);
    if (bootLabel_) bootLabel_->setVisible(form.bootPartition);
}

// A missing library, a negative index and a missing record all give 0. Under the device form
// CheckRange then refuses every start sector.
int32_t CSectorSettingDlg::MaxSectors() const {
    if (!Library || DeviceIndex < 0) return 0;
    const DeviceView* device = Library->View(DeviceIndex);
    return device ? device->MaxSectorCount : 0;
}

int CSectorSettingDlg::DoModal() { return dialogs::RunModal(*this, "CSectorSettingDlg", owner_.data()); }

void CSectorSettingDlg::showEvent(QShowEvent* event) {
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CSectorSettingDlg::OnInitDialog() {
    // Both combos return to their first entry at each opening, while the numbers come back from
    // the members.
    size_->setCurrentIndex(0);
    boot_->setCurrentIndex(0);
    setWindowTitle(dialogs::ToQt(sector::Caption(*form_, MaxSectors())));
    start_->setText(QString::number(StartSector));
    count_->setText(QString::number(SectorCount));
}

void CSectorSettingDlg::OnOK() {
    if (!form_->deviceLimits) {
        // Taken as wide numbers, so that no typed value wraps into range.
        const uint64_t start = sector::ReadWideNumber(dialogs::FromQt(start_->text()));
        const uint64_t count = sector::ReadWideNumber(dialogs::FromQt(count_->text()));
        if (auto refusal = sector::CheckReadRange(start, count, form_->mostSectors)) {
            platform::Desktop().MessageBox(nullptr, platform::BoxKind::Information, appTitle_, *refusal);
            return;
        }
        // The casts lose nothing: the check has held start within 32 bits and count within
        // mostSectors, itself a 32-bit value.
        StartSector = static_cast<uint32_t>(start);
        SectorCount = static_cast<uint32_t>(count);
        QDialog::accept();
        return;
    }
    StartSector = sector::ReadNumber(dialogs::FromQt(start_->text()));
    SectorCount = sector::ReadNumber(dialogs::FromQt(count_->text()));
    // A library supplies its own limit on the sectors of one read, and the constant stands in when
    // there is none.
    const uint32_t most = Library ? Library->MostReadSectors() : sector::kMostSectors;
    if (auto refusal = sector::CheckRange(StartSector, SectorCount, MaxSectors(), most)) {
        platform::Desktop().MessageBox(nullptr, platform::BoxKind::Information, appTitle_, *refusal);
        return;
    }
    // Stored after the check has passed, so a refused OK leaves the earlier partition name in
    // place.
    BootPartition = dialogs::FromQt(boot_->currentText());
    QDialog::accept();
}
