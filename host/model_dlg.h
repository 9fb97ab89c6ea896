// The model selection dialog: one radio button per model plus "Auto Select",
// and the "Buffer Clear" check box; and what the frame does with the choice.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>

#include "platform/desktop.h"
#include "platform/wintypes.h"

class QButtonGroup;
class QCheckBox;
class QRadioButton;
class CModelFacade;

class CSelectModelDlg : public QDialog, public platform::IModalDialog {
public:
    // Radio indexes of the buttons; -1 when none is chosen.
    enum : int { kTVZ = 0, kTVW = 1, kTVP = 2, kTVN = 3, kAuto = 4, kTVK = 5, kRadioCount = 6, kNone = -1 };

    // `owner` is the widget the dialog is shown over (not its parent).
    explicit CSelectModelDlg(QWidget* owner = nullptr);

    int m_nSelect = kNone;   // radio index, preset before and read after IDOK
    BOOL m_bBufferClear = FALSE;

    int DoModal() override;
    void OnInitDialog();  // the controls take m_nSelect and m_bBufferClear
    void OnOK();          // and give them back

    // The preset radio index for a model code and the automatic-choice flag,
    // and the model code of a radio index (0 for Auto Select and none).
    static int RadioOfModel(int modelCode, int autoSelect);
    static int ModelOfRadio(int radio);

    QRadioButton* RadioButton(int radio) const;
    QCheckBox* BufferClearBox() const { return bufferClear_; }
    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPointer<QWidget> owner_;
    QButtonGroup* group_;
    QCheckBox* bufferClear_;
};

// What the model choice asks of the main frame.
struct ModelSelectionFrame {
    std::function<void()> clearFirmwareVersion;
    std::function<void()> refreshTitleAndDevice;
    std::function<BOOL(int code, BOOL queue)> startCommand;
    // Asks for a Clear Buffer behind the search that had to be queued.
    std::function<void()> clearAfterQueuedSearch = nullptr;
};

// Applies a confirmed choice: the buffer-clear flag, the release of the
// current model's buffer file when the radio index changed, the new model or
// automatic choice, and the search (with a queued Clear Buffer when asked).
void ApplyModelSelection(CModelFacade& facade, const ModelSelectionFrame& frame, int presetRadio, int chosenRadio,
                         BOOL bufferClear);

// The whole "Select Tarvel" command: presets the dialog from the facade, runs
// it and applies the choice on OK. Returns IDOK or IDCANCEL.
int RunModelSelection(CModelFacade& facade, const ModelSelectionFrame& frame, QWidget* owner = nullptr);
