// What engine code asks of the desktop: file and folder choosers, message
// boxes. The Qt dialogs provide the real implementation; tests install a
// scripted one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/message.h"

namespace platform {

struct FileDialogRequest {
    std::string title;
    // Filter in the Win32 form "Binary File(*.bin)|*.bin|All Files(*.*)|*.*||".
    std::string filter;
    std::string initialPath;
    std::string defaultExtension;
    bool mustExist = true;         // open dialogs
    bool overwritePrompt = true;   // save dialogs
    // When set, receives the 1-based filter entry the file was chosen (open
    // dialogs) or saved (save dialogs) under; left alone by a chooser that
    // cannot tell.
    int* filterIndex = nullptr;
};

// Called on every selection change of a folder chooser with the lower-cased
// selected path; returns whether OK may be pressed.
using FolderSelectionCheck = std::function<bool(const std::string& path)>;

enum class BoxKind { Error, Warning, Information, Question };

class IDesktop {
public:
    virtual ~IDesktop() = default;
    virtual std::optional<std::string> ChooseOpenFile(HWND owner, const FileDialogRequest& r) = 0;
    // Several existing files chosen at once, in the chooser's order; by
    // default the one-file chooser.
    virtual std::optional<std::vector<std::string>> ChooseOpenFiles(HWND owner, const FileDialogRequest& r);
    virtual std::optional<std::string> ChooseSaveFile(HWND owner, const FileDialogRequest& r) = 0;
    // Folder (or, with files listed, a file) chosen starting at initialPath.
    virtual std::optional<std::string> ChooseFolder(HWND owner, const std::string& title,
                                                    const std::string& initialPath, bool listFiles,
                                                    const FolderSelectionCheck& check) = 0;
    // Modal box; for Question returns IDYES or IDNO, otherwise IDOK.
    virtual int MessageBox(HWND owner, BoxKind kind, const std::string& caption, const std::string& text) = 0;
};

// The desktop in use. Defaults to one that cancels every chooser and answers
// IDNO / IDOK to every box, so headless runs never block.
IDesktop& Desktop();
// Installs a desktop (null: back to the default). Not owned.
void SetDesktop(IDesktop* desktop);

// A modal dialog as engine code sees it: run it, get IDOK or IDCANCEL.
class IModalDialog {
public:
    virtual ~IModalDialog() = default;
    virtual int DoModal() = 0;
};

// Tests can intercept modal dialogs by name: the hook returns the result to
// use instead of showing the dialog, or nothing to show it.
using ModalHook = std::function<std::optional<int>(const std::string& dialogName)>;
void SetModalHook(ModalHook hook);
std::optional<int> RunModalHook(const std::string& dialogName);

// A dialog form whose file paths a hook may fill, in the order of its rows.
class IPathForm {
public:
    virtual ~IPathForm() = default;
    virtual void SetPaths(const std::vector<std::string>& paths) = 0;
};

// Makes `form` the one ShownPathForm() returns on this thread while the
// scope lives (forms nest).
class PathFormScope {
public:
    explicit PathFormScope(IPathForm& form);
    ~PathFormScope();
    PathFormScope(const PathFormScope&) = delete;
    PathFormScope& operator=(const PathFormScope&) = delete;

private:
    IPathForm* previous_;
};
// The path form of the innermost dialog running on this thread, or null; a
// modal hook may fill it.
IPathForm* ShownPathForm();

}  // namespace platform
