// A desktop whose open-file dialog always chooses one path.
#pragma once

#include <optional>
#include <string>

#include "platform/desktop.h"

namespace tvtest {

// Chooses `path` in every open-file dialog, cancels the other dialogs and
// answers every box with OK.
class OneFileDesktop final : public platform::IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return path; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind, const std::string&, const std::string&) override { return IDOK; }
    std::string path;
};

}  // namespace tvtest
