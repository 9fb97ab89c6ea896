/*
 * Builds the option pages of the configuration dialog and moves values between them and plain
 * value structs. Each page follows the same round: the constructor creates the controls, Load
 * fills them, and the dialog reads them back on opening and on OK. The Default buttons change only
 * the controls, so nothing reaches the options until the dialog is accepted. The network page
 * differs in that its check boxes mirror units_, which decides what is checked and which fields
 * can be edited.
 */
#include "control/dialogs/config_pages.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "control/dialogs/dialog_base.h"
#include "control/dialogs/hex_edit.h"

namespace {

// Ten hex digits reach FFFFFFFFFF, which is 40 bits, although the fields are read and set as
// 64-bit values.
constexpr int kOffsetDigits = 10;
// Two hex digits hold one byte, 00 to FF, matching the 8-bit value the field is loaded with.
constexpr int kDefaultDataDigits = 2;

CMyHexEdit* NewHexEdit(int limit, QWidget* parent) {
    auto* edit = new CMyHexEdit(parent);
    edit->SetLimitText(limit);
    return edit;
}

QPushButton* NewDefaultButton(QWidget* page) { return new QPushButton(QStringLiteral("Default"), page); }

// A BOOL is an integer, so any nonzero value counts as checked; Checked gives back only TRUE or
// FALSE, and a 2 loaded into a box therefore reads back as 1.
void SetCheck(QCheckBox* box, BOOL value) { box->setChecked(value != FALSE); }
BOOL Checked(const QCheckBox* box) { return box->isChecked() ? TRUE : FALSE; }

// The IP address field: four decimal parts from 0 to 255.
class AddressValidator final : public QValidator {
public:
    using QValidator::QValidator;
    // Intermediate lets an unfinished address stand in the field so that it can be typed part by
    // part, while Invalid makes the line edit refuse the keystroke. Texts can therefore return an
    // unfinished address.
    State validate(QString& input, int&) const override {
        switch (CheckAddressText(input.toStdString())) {
            case TextState::Acceptable: return Acceptable;
            case TextState::Intermediate: return Intermediate;
            default: return Invalid;
        }
    }
};

class PasswordValidator final : public QValidator {
public:
    using QValidator::QValidator;
    // There is no Intermediate state here, so each text that arises while typing has to pass
    // IsPasswordText by itself, including the empty one left when the field is cleared.
    State validate(QString& input, int&) const override {
        return IsPasswordText(input.toStdString()) ? Acceptable : Invalid;
    }
};

}  // namespace

// File page.

CConfigFile::CConfigFile(QWidget* parent) : QWidget(parent) {
    clearFileLoad_ = new QCheckBox(QStringLiteral("Buffer clear before file loading."), this);
    checksumFileLoad_ = new QCheckBox(QStringLiteral("Checksum after file loading."), this);
    crcSumFileLoad_ = new QCheckBox(QStringLiteral("CRC checksum after file loading."), this);
    overSizeFileLoad_ = new QCheckBox(QStringLiteral("Open files that are larger than the device."), this);
    fileOffset_ = NewHexEdit(kOffsetDigits, this);
    bufferOffset_ = NewHexEdit(kOffsetDigits, this);

    auto* offsets = new QFormLayout;
    offsets->addRow(QStringLiteral("File Offset(h)"), fileOffset_);
    offsets->addRow(QStringLiteral("Buffer Offset(h)"), bufferOffset_);

    auto* save = new QGroupBox(QStringLiteral("File Save Option"), this);
    bufferStart_ = NewHexEdit(kOffsetDigits, save);
    bufferEnd_ = NewHexEdit(kOffsetDigits, save);
    auto* saveForm = new QFormLayout(save);
    saveForm->addRow(QStringLiteral("Buffer Start(h)"), bufferStart_);
    saveForm->addRow(QStringLiteral("Buffer End(h)"), bufferEnd_);

    auto* defaults = NewDefaultButton(this);
    connect(defaults, &QPushButton::clicked, this, &CConfigFile::OnDefault);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(clearFileLoad_);
    layout->addWidget(checksumFileLoad_);
    layout->addWidget(crcSumFileLoad_);
    layout->addWidget(overSizeFileLoad_);
    layout->addLayout(offsets);
    layout->addWidget(save);
    layout->addWidget(defaults, 0, Qt::AlignRight);
    layout->addStretch();
}

// Remembers the loaded buffer end for the Default button and then shows the values. Show is
// separate so that Default can refill the controls without touching defaultEnd_.
void CConfigFile::Load(const FilePageValues& values) {
    defaultEnd_ = values.BufferEnd;
    Show(values);
}

void CConfigFile::Show(const FilePageValues& values) {
    SetCheck(clearFileLoad_, values.ClearFileLoad);
    SetCheck(checksumFileLoad_, values.ChecksumFileLoad);
    SetCheck(crcSumFileLoad_, values.CRCSumFileLoad);
    SetCheck(overSizeFileLoad_, values.OverSizeFileLoad);
    fileOffset_->SetValue64(values.FileOffset);
    bufferOffset_->SetValue64(values.BufferOffset);
    bufferStart_->SetValue64(values.BufferStart);
    bufferEnd_->SetValue64(values.BufferEnd);
}

FilePageValues CConfigFile::Read() const {
    FilePageValues v;
    v.ClearFileLoad = Checked(clearFileLoad_);
    v.ChecksumFileLoad = Checked(checksumFileLoad_);
    v.CRCSumFileLoad = Checked(crcSumFileLoad_);
    v.OverSizeFileLoad = Checked(overSizeFileLoad_);
    v.FileOffset = fileOffset_->GetValue64();
    v.BufferOffset = bufferOffset_->GetValue64();
    v.BufferStart = bufferStart_->GetValue64();
    v.BufferEnd = bufferEnd_->GetValue64();
    return v;
}

// The end offset handed over is the one from the last Load, not the one in the field. If the page
// was loaded with FFFF and the operator typed 1FF, FilePageDefaults still receives FFFF.
void CConfigFile::OnDefault() { Show(FilePageDefaults(defaultEnd_)); }

// Buffer page.

CConfigBuffer::CConfigBuffer(bool compressionOption, QWidget* parent) : QWidget(parent) {
    defaultData_ = NewHexEdit(kDefaultDataDigits, this);
    clearSelectDevice_ = new QCheckBox(QStringLiteral("Buffer clear before selecting new device."), this);
    compTrans_ = new QCheckBox(QStringLiteral("Data compression transmission."), this);
    // The box is hidden when the model lacks the option, but it still exists, so Load and Read
    // carry its value through unchanged.
    compTrans_->setVisible(compressionOption);

    auto* location = new QGroupBox(QStringLiteral("Temporary location of the buffer."), this);
    // Both buttons share the group box as parent, which makes them exclude each other; Load
    // therefore only has to check one of them.
    onlyFiles_ = new QRadioButton(QStringLiteral("Using only files. (default)"), location);
    withMemory_ = new QRadioButton(QStringLiteral("With files and memory. (If you have enough memory.)"), location);
    auto* locationLayout = new QVBoxLayout(location);
    locationLayout->addWidget(onlyFiles_);
    locationLayout->addWidget(withMemory_);

    auto* defaults = NewDefaultButton(this);
    connect(defaults, &QPushButton::clicked, this, &CConfigBuffer::OnDefault);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("Buffer Default Data(h)"), defaultData_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(clearSelectDevice_);
    layout->addWidget(compTrans_);
    layout->addWidget(location);
    layout->addWidget(defaults, 0, Qt::AlignRight);
    layout->addStretch();
}

void CConfigBuffer::Load(const BufferPageValues& values) {
    defaultData_->SetValue8(values.DefaultData);
    SetCheck(clearSelectDevice_, values.ClearSelectDevice);
    SetCheck(compTrans_, values.CompTrans);
    (values.FlushMMF ? onlyFiles_ : withMemory_)->setChecked(true);
}

BufferPageValues CConfigBuffer::Read() const {
    BufferPageValues v;
    v.DefaultData = defaultData_->GetValue8();
    v.ClearSelectDevice = Checked(clearSelectDevice_);
    v.CompTrans = Checked(compTrans_);
    // Before the first Load neither button is checked, and this reads as FALSE.
    v.FlushMMF = onlyFiles_->isChecked() ? TRUE : FALSE;
    return v;
}

// The present state of the compression box goes into the defaults, hidden or not. Load keeps no
// state besides the controls, so it can be reused here, unlike on the file page.
void CConfigBuffer::OnDefault() { Load(BufferPageDefaults(Checked(compTrans_))); }

// File Type page.

CConfigFileType::CConfigFileType(QWidget* parent) : QWidget(parent) {
    // The labels are paired with the masks by index, so their order has to match that of
    // FileTypePageValues; moving one label alone would put a mask under the wrong file type.
    static const std::array<const char*, config_defaults::kMaskCount> kLabels = {
        "Binary", "Intel Hex", "Motorola Hex", "Tektronix Hex", "ASCII Hex", "BlueCore Hex", "Jedec", "Pof", "Prg",
    };
    auto* form = new QFormLayout;
    for (size_t i = 0; i < masks_.size(); ++i) {
        masks_[i] = new QLineEdit(this);
        form->addRow(QString::fromLatin1(kLabels[i]), masks_[i]);
    }
    auto* defaults = NewDefaultButton(this);
    connect(defaults, &QPushButton::clicked, this, &CConfigFileType::OnDefault);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(defaults, 0, Qt::AlignRight);
    layout->addStretch();
}

void CConfigFileType::Load(const FileTypePageValues& values) {
    for (size_t i = 0; i < masks_.size(); ++i) masks_[i]->setText(dialogs::ToQt(values[i]));
}

FileTypePageValues CConfigFileType::Read() const {
    FileTypePageValues v;
    for (size_t i = 0; i < masks_.size(); ++i) v[i] = dialogs::FromQt(masks_[i]->text());
    return v;
}

void CConfigFileType::OnDefault() { Load(FileTypePageDefaults()); }

// Network page.

CConfigNetwork::CConfigNetwork(const std::array<std::string, 2>& unitLabels, QWidget* parent) : QWidget(parent) {
    auto* grid = new QGridLayout(this);
    auto* portLabel = new QLabel(QStringLiteral("Port"), this);
    auto* passwordLabel = new QLabel(QStringLiteral("PW"), this);
    grid->addWidget(portLabel, 0, 2);
    grid->addWidget(passwordLabel, 0, 3);

    for (int i = 0; i < 2; ++i) {
        const QString unit = QString::number(i + 1);
        UnitFields& f = fields_[i];
        f.box = new QCheckBox(dialogs::ToQt(unitLabels[i]), this);
        f.address = new QLineEdit(this);
        f.address->setObjectName(QStringLiteral("Unit%1Address").arg(unit));
        // Each validator is a child of its field and is deleted with it.
        f.address->setValidator(new AddressValidator(f.address));
        f.port = new QLineEdit(this);
        f.port->setObjectName(QStringLiteral("Unit%1Port").arg(unit));
        f.port->setMaxLength(kMaxPortDigits);
        // The pattern also matches an empty text, so the port can be cleared and Texts may return
        // an empty string for it.
        f.port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), f.port));
        f.password = new QLineEdit(this);
        f.password->setObjectName(QStringLiteral("Unit%1Password").arg(unit));
        f.password->setEchoMode(QLineEdit::Password);
        f.password->setMaxLength(kMaxPasswordLength);
        f.password->setValidator(new PasswordValidator(f.password));

        grid->addWidget(f.box, i + 1, 0);
        grid->addWidget(f.address, i + 1, 1);
        grid->addWidget(f.port, i + 1, 2);
        grid->addWidget(f.password, i + 1, 3);
        // The clicked signal comes from the operator and not from setChecked, so redrawing the
        // boxes does not lead back into OnUnitClicked. Units count from 1 there, while fields_
        // counts from 0.
        connect(f.box, &QCheckBox::clicked, this, [this, i](bool checked) { OnUnitClicked(i + 1, checked); });
    }
    portLabel->setBuddy(fields_[0].port);
    passwordLabel->setBuddy(fields_[0].password);
    // The empty row below the two units takes the spare height and keeps them at the top.
    grid->setRowStretch(3, 1);
}

void CConfigNetwork::Load(const UnitNetOptions& unit1, const UnitNetOptions& unit2, int32_t unitSelection) {
    const std::array<const UnitNetOptions*, 2> options{&unit1, &unit2};
    // The limits bound what the operator enters; a value set by the host
    // beyond them is shown whole.
    auto show = [](QLineEdit* field, const QString& text, int limit) {
        // The length has to be set before the text, because setText cuts what exceeds the maximum.
        // A text three characters over the limit raises the maximum by three, and a later Load
        // with a short text brings it back to the limit.
        field->setMaxLength(std::max<int>(limit, static_cast<int>(text.size())));
        field->setText(text);
    };
    for (int i = 0; i < 2; ++i) {
        fields_[i].address->setText(dialogs::ToQt(options[i]->Address));
        show(fields_[i].port, QString::number(options[i]->Port), kMaxPortDigits);
        show(fields_[i].password, dialogs::ToQt(options[i]->Password), kMaxPasswordLength);
    }
    // The selection is loaded last and then applied, which sets the boxes and enables or disables
    // the fields just filled.
    units_.Load(unitSelection);
    ApplyUnitStates();
}

// Returns the fields as typed, disabled ones included; the port stays text and is not converted
// here.
std::array<UnitNetTexts, 2> CConfigNetwork::Texts() const {
    std::array<UnitNetTexts, 2> texts;
    for (int i = 0; i < 2; ++i) {
        texts[i].Address = dialogs::FromQt(fields_[i].address->text());
        texts[i].Port = dialogs::FromQt(fields_[i].port->text());
        texts[i].Password = dialogs::FromQt(fields_[i].password->text());
    }
    return texts;
}

void CConfigNetwork::SetSerialConfig(BOOL enable) {
    // The flag is kept because ApplyUnitStates sets the boxes' enabled state again after each load
    // and click; without it the next redraw would lose the setting.
    serialConfigEnable_ = enable;
    for (UnitFields& f : fields_) f.box->setEnabled(enable != FALSE);
}

// Qt has already toggled the box when this runs. The click is passed to units_, and both rows are
// then redrawn from it, so the boxes show what units_ settled on and not merely what was clicked.
void CConfigNetwork::OnUnitClicked(int unit, bool checked) {
    units_.SetChecked(unit, checked);
    ApplyUnitStates();
}

void CConfigNetwork::ApplyUnitStates() {
    for (int i = 0; i < 2; ++i) {
        UnitFields& f = fields_[i];
        // Keeps setChecked from sending signals of the box while it is only being brought in line
        // with units_.
        const QSignalBlocker block(f.box);
        f.box->setChecked(units_.Checked(i + 1));
        f.box->setEnabled(serialConfigEnable_ != FALSE);
        // The address, port and password depend on units_ alone; serialConfigEnable_ locks only
        // the check boxes.
        const bool enabled = units_.FieldsEnabled(i + 1);
        f.address->setEnabled(enabled);
        f.port->setEnabled(enabled);
        f.password->setEnabled(enabled);
    }
}

// USB page.

CConfigUSB::CConfigUSB(const std::string& modelName, bool segmentationOption, QWidget* parent) : QWidget(parent) {
    auto* label = new QLabel(dialogs::ToQt(UsbTargetText(modelName)), this);
    units_ = new QComboBox(this);
    for (const std::string& text : UsbUnitChoiceTexts(modelName)) units_->addItem(dialogs::ToQt(text));
    label->setBuddy(units_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(units_);
    // Without the option segmentation_ gets no box, so Load and Segmentation test the pointer
    // first.
    if (segmentationOption) {
        segmentation_ = new QCheckBox(QStringLiteral("USB Data Segmentation"), this);
        // The box is hidden even when the option exists, yet it still holds the loaded value and
        // gives it back on reading.
        segmentation_->setVisible(false);
        layout->addWidget(segmentation_);
    }
    layout->addStretch();
}

void CConfigUSB::Load(int32_t unitChoice, BOOL segmentation) {
    // An index outside the list clears the selection. With two entries, 0 and 1 are selected,
    // while 2 or -1 gives -1, which Choice then returns.
    units_->setCurrentIndex(unitChoice >= 0 && unitChoice < units_->count() ? unitChoice : -1);
    // The enabled state is taken from the flag on each load, so a change made to the flag alone
    // shows at the next opening.
    units_->setEnabled(unitChoiceEnabled_ != FALSE);
    if (segmentation_) SetCheck(segmentation_, segmentation);
}

int32_t CConfigUSB::Choice() const { return units_->currentIndex(); }

// Reads as FALSE without the box, whatever value Load was given.
BOOL CConfigUSB::Segmentation() const { return segmentation_ ? Checked(segmentation_) : FALSE; }
