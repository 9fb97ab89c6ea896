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
// - A dialog object that outlives its owner widget (the option dialog lives
//   as long as the control) has no Qt parent; RunModal places it over its
//   owner only while it runs.
#pragma once

#include <QString>
#include <functional>
#include <string>

class QDialog;
class QFont;
class QHBoxLayout;
class QLayout;
class QPushButton;
class QWidget;

namespace dialogs {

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
