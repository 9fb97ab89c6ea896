// A desktop that answers the folder chooser with a scripted path and records
// what it was asked and what its check said about the probed paths; the file
// choosers choose nothing. Installed while it lives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace tvtest {

class ScriptedChooser final : public platform::IDesktop {
public:
    ScriptedChooser() { platform::SetDesktop(this); }
    ~ScriptedChooser() override { platform::SetDesktop(nullptr); }
    ScriptedChooser(const ScriptedChooser&) = delete;
    ScriptedChooser& operator=(const ScriptedChooser&) = delete;

    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string& title, const std::string& initialPath,
                                            bool listFiles, const platform::FolderSelectionCheck& check) override {
        asked.push_back(title + "|" + initialPath + "|" + (listFiles ? "files" : "folders"));
        verdicts.clear();
        for (const std::string& p : probe) verdicts.push_back(check && check(p));
        return answer;
    }
    int MessageBox(HWND, platform::BoxKind, const std::string&, const std::string&) override { return IDOK; }

    std::optional<std::string> answer;
    std::vector<std::string> probe;
    std::vector<std::string> asked;
    std::vector<bool> verdicts;
};

}  // namespace tvtest
