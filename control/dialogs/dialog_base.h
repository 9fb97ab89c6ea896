// Conventions of the control's dialogs.
//
// - Logic first: what a dialog decides (defaults, rules between controls,
//   reading values back from texts) lives in a widget-free class under
//   control/dialogs/logic/ and is tested there; the widget only copies values
//   between that class and its controls.
// - Widgets are tested offscreen with QTest: open with show() and call the
//   OK and Cancel handlers, or drive exec() from QTimer::singleShot.
// - File and folder choosers and message boxes go through
//   platform::Desktop(), so tests script them; never a QFileDialog or
//   QMessageBox directly.
// - Every modal run goes through RunModal, which first asks
//   platform::RunModalHook(name) and shows nothing when the hook answers.
// - Controls carry their label texts exactly; hexadecimal fields are
//   CMyHexEdit.
// - Widgets live on the GUI thread only. A control member that runs on
//   another thread (the host's worker) has its dialog built, run, read and
//   dropped on the thread of its window (platform::CallOnWindowThread); an
//   engine-side form made there is a CWindowThreadForm.
// - A dialog object that outlives its owner widget (the option dialog lives
//   as long as the control) has no Qt parent; RunModal places it over its
//   owner only while it runs.
#pragma once

#include <QApplication>
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "platform/message.h"
#include "platform/wintypes.h"

class QDialog;
class QFont;
class QHBoxLayout;
class QLayout;
class QPushButton;
class QWidget;

namespace dialogs {

// Whether the calling thread is the GUI thread of a widget application.
bool OnGuiThread();

// An engine-side form without widgets whose DoModal shows the widget dialog
// `Dialog` (derived from `Form`) on the thread of window `owner`: the dialog
// is built there over the active window with this form's values, run, its
// values copied back, and dropped there. When that thread is no GUI thread
// the form runs without widgets; a window that went gives IDCANCEL.
template <class Dialog, class Form>
class CWindowThreadForm final : public Form {
public:
    explicit CWindowThreadForm(HWND owner) : owner_(owner) {}

    int DoModal() override {
        int result = IDCANCEL;
        platform::CallOnWindowThread(owner_, [this, &result] {
            if (!OnGuiThread()) {
                result = Form::DoModal();
                return;
            }
            Dialog dlg(QApplication::activeWindow());
            static_cast<Form&>(dlg) = static_cast<const Form&>(*this);
            result = dlg.DoModal();
            static_cast<Form&>(*this) = static_cast<const Form&>(dlg);
        });
        return result;
    }

private:
    HWND owner_;
};

// The maker of an engine-side form: the widget dialog itself on the GUI
// thread, a CWindowThreadForm for a worker with an owner window, else null
// (the form without widgets).
template <class Dialog, class Form>
std::unique_ptr<Form> MakeForm(HWND owner) {
    if (OnGuiThread()) return std::make_unique<Dialog>(QApplication::activeWindow());
    if (owner) return std::make_unique<CWindowThreadForm<Dialog, Form>>(owner);
    return nullptr;
}

// Runs `dialog` modally over `owner` (may be null) and returns IDOK or
// IDCANCEL, or the modal hook's answer for `name` without showing anything.
// Off the GUI thread nothing is shown and the result is IDCANCEL.
int RunModal(QDialog& dialog, const std::string& name, QWidget* owner = nullptr);

// Dialog units of `w`'s font in pixels: a quarter of the average character
// width across, an eighth of the line height down.
int DialogUnitsX(const QWidget& w, int units);
int DialogUnitsY(const QWidget& w, int units);

// The heavy 14-pixel Tahoma of the file grids.
QFont GridFont();

// Text conversions between the 8-bit texts of the options and Qt.
QString ToQt(const std::string& text);
std::string FromQt(const QString& text);

// The OK and Cancel buttons of `dialog`: OK is the default button and calls
// `onOk`; Cancel calls `onCancel`, or rejects the dialog when there is none.
struct OkCancel {
    QPushButton* ok;
    QPushButton* cancel;
};
OkCancel AddOkCancel(QDialog& dialog, const std::function<void()>& onOk,
                     const std::function<void()>& onCancel = nullptr);

// OK and Cancel in a right-aligned row, for the caller to place.
QHBoxLayout* OkCancelRow(QDialog& dialog, const std::function<void()>& onOk,
                         const std::function<void()>& onCancel = nullptr);

// Gives `dialog` its layout: `content` on the left, taking the spare width,
// and OK and Cancel stacked at the top right.
void LayOutBesideOkCancel(QDialog& dialog, QWidget* content, const std::function<void()>& onOk);
void LayOutBesideOkCancel(QDialog& dialog, QLayout* content, const std::function<void()>& onOk);

}  // namespace dialogs
