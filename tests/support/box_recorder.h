// A desktop that records every message box ("caption|text") and answers OK,
// opens `openFile` (none unless set) and chooses no other file or folder;
// installed while it lives. `onBox`, when set, runs while a box is up, before
// it is answered.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace tvtest {

class BoxRecorder final : public platform::IDesktop {
public:
    BoxRecorder() { platform::SetDesktop(this); }
    ~BoxRecorder() override { platform::SetDesktop(nullptr); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return openFile; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind, const std::string& caption, const std::string& text) override {
        boxes.push_back(caption + "|" + text);
        if (onBox) onBox(caption + "|" + text);
        return IDOK;
    }
    std::vector<std::string> boxes;
    std::function<void(const std::string&)> onBox;
    std::optional<std::string> openFile;  // what every open dialog chooses
};

}  // namespace tvtest
