/*
 * Runs the model choice from the preset to the first search. RunModelSelection copies the facade's
 * state into the dialog's public members, showEvent puts them on the controls, and OnOK reads the
 * controls back before the dialog closes. On IDOK, ApplyModelSelection stores the choice in the
 * facade and asks the frame, through its callbacks, for a search and perhaps a Clear Buffer. Radio
 * indexes travel through all of this and become model codes only on entering the facade.
 */
#include "host/model_dlg.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QThread>
#include <QVBoxLayout>

#include "control/dialogs/dialog_base.h"
#include "host/host_models.h"
#include "host/model_facade.h"

namespace {

constexpr int kCommandFind = 0;
constexpr int kCommandClearBuffer = 26;

// Model codes by radio index.
constexpr int kModelOfRadio[CSelectModelDlg::kRadioCount] = {MODEL_TVZ, MODEL_TVW, MODEL_TVP, MODEL_TVN, 0,
                                                             MODEL_TVK};

}  // namespace

// The owner is kept apart from the Qt parent, which stays null, so the owner does not delete the
// dialog; the QPointer turns null if the owner goes first.
CSelectModelDlg::CSelectModelDlg(QWidget* owner) : QDialog(nullptr), owner_(owner) {
    setWindowTitle(QStringLiteral("Select Tarvel"));
    auto* box = new QGroupBox(QStringLiteral("Tarvel"), this);
    group_ = new QButtonGroup(this);
    // The models together, Auto Select last; the buttons keep their radio
    // indexes as ids.
    const char* const texts[kRadioCount] = {TarvelZModel().modelName, TarvelWModel().modelName,
                                            TarvelPModel().modelName, TarvelNModel().modelName,
                                            "Auto Select",            TarvelKModel().modelName};
    auto* boxLayout = new QVBoxLayout(box);
    // Display order differs from index order: kTVK (5) comes before kAuto (4). The explicit ids
    // keep checkedId() equal to the radio index.
    for (int radio : {kTVZ, kTVW, kTVP, kTVN, kTVK, kAuto}) {
        auto* button = new QRadioButton(texts[radio], box);
        group_->addButton(button, radio);
        boxLayout->addWidget(button);
    }
    bufferClear_ = new QCheckBox(QStringLiteral("Buffer Clear"), this);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(box);
    layout->addWidget(bufferClear_);
    layout->addStretch();
    layout->addLayout(buttons);
}

QRadioButton* CSelectModelDlg::RadioButton(int radio) const {
    return qobject_cast<QRadioButton*>(group_->button(radio));
}

// The automatic flag wins over the model code, and only the value 1 counts as set.
int CSelectModelDlg::RadioOfModel(int modelCode, int autoSelect) {
    if (autoSelect == 1) return kAuto;
    // Skipping kAuto keeps code 0 from matching the 0 in its table slot; code 0 therefore gives
    // kNone, not 4.
    for (int radio = 0; radio < kRadioCount; ++radio)
        if (radio != kAuto && kModelOfRadio[radio] == modelCode) return radio;
    return kNone;
}

int CSelectModelDlg::ModelOfRadio(int radio) {
    return radio >= 0 && radio < kRadioCount ? kModelOfRadio[radio] : 0;
}

int CSelectModelDlg::DoModal() { return dialogs::RunModal(*this, "CSelectModelDlg", owner_); }

void CSelectModelDlg::showEvent(QShowEvent* event) {
    // Spontaneous show events come from the window system, as after a restore; loading the presets
    // again then would undo the user's clicks.
    if (!event->spontaneous()) OnInitDialog();
    QDialog::showEvent(event);
}

void CSelectModelDlg::OnInitDialog() {
    // An exclusive group cannot show "none chosen" once a button is checked.
    group_->setExclusive(false);
    // With m_nSelect at kNone, button(-1) is null, so no button matches and all end up unchecked.
    for (QAbstractButton* button : group_->buttons()) button->setChecked(button == group_->button(m_nSelect));
    group_->setExclusive(true);
    bufferClear_->setChecked(m_bBufferClear != FALSE);
    if (QAbstractButton* chosen = group_->checkedButton()) chosen->setFocus();
}

void CSelectModelDlg::OnOK() {
    m_nSelect = group_->checkedId();  // -1 when none is checked
    m_bBufferClear = bufferClear_->isChecked() ? TRUE : FALSE;
    // The base version is named because this class's accept() calls OnOK; a plain accept() here
    // would recurse without end.
    QDialog::accept();
}

void ApplyModelSelection(CModelFacade& facade, const ModelSelectionFrame& frame, int presetRadio, int chosenRadio,
                         BOOL bufferClear) {
    facade.SetBufferClear(bufferClear ? 1 : 0);
    // Must run before SetModelCode, while GetModelCode still names the old model. Indexes are
    // compared, so going from a fixed model to Auto Select (say 0 to 4) releases too.
    if (chosenRadio != presetRadio) facade.ReleaseBufferFile(facade.GetModelCode());
    if (chosenRadio < 0 || chosenRadio >= CSelectModelDlg::kRadioCount) return;

    if (chosenRadio == CSelectModelDlg::kAuto) {
        // The model code stays as it is; the automatic search sets it once a unit answers.
        facade.SetAutoSelect(1);
        if (frame.clearFirmwareVersion) frame.clearFirmwareVersion();
    } else {
        facade.SetAutoSelect(0);
        facade.SetModelCode(CSelectModelDlg::ModelOfRadio(chosenRadio));
        if (frame.clearFirmwareVersion) frame.clearFirmwareVersion();
        if (frame.refreshTitleAndDevice) frame.refreshTitleAndDevice();
    }
    if (frame.startCommand) {
        // A command still running (the previous model's queued Clear Buffer)
        // would drop the search: it then waits for that command's end, and
        // the Clear Buffer follows the search instead of taking its slot.
        if (frame.startCommand(kCommandFind, FALSE)) {
            if (facade.GetBufferClear()) frame.startCommand(kCommandClearBuffer, TRUE);
        } else {
            frame.startCommand(kCommandFind, TRUE);
            if (facade.GetBufferClear() && frame.clearAfterQueuedSearch) frame.clearAfterQueuedSearch();
        }
    }
}

int RunModelSelection(CModelFacade& facade, const ModelSelectionFrame& frame, QWidget* owner) {
    CSelectModelDlg dlg(owner);
    // Kept in its own variable because OnOK overwrites m_nSelect, and the change can only be seen
    // against the old index.
    const int preset = CSelectModelDlg::RadioOfModel(facade.GetModelCode(), facade.GetAutoSelect());
    dlg.m_nSelect = preset;
    dlg.m_bBufferClear = facade.GetBufferClear() ? TRUE : FALSE;
    const int result = dlg.DoModal();
    if (result == IDOK) ApplyModelSelection(facade, frame, preset, dlg.m_nSelect, dlg.m_bBufferClear);
    return result;
}
