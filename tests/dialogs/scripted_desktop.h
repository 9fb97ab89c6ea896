// A desktop for dialog tests: no file or folder is chosen, and every message
// box is recorded and answered IDOK.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace tvtest {

class ScriptedDesktop final : public platform::IDesktop {
public:
    struct Box {
        platform::BoxKind kind;
        std::string caption, text;
    };
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind kind, const std::string& caption, const std::string& text) override {
        boxes.push_back({kind, caption, text});
        return IDOK;
    }
    std::vector<Box> boxes;
};

}  // namespace tvtest
