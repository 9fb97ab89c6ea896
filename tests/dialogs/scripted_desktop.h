// A desktop for dialog tests: open and save choosers answer from scripts
// (nothing chosen when a script runs out) and record their requests; every
// message box is recorded and answered IDOK, a question from its own script
// while that lasts.
#pragma once

#include <deque>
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
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest& r) override {
        openRequests.push_back(r);
        TellFilterEntry(r);
        return Next(opens);
    }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest& r) override {
        saveRequests.push_back(r);
        TellFilterEntry(r);
        return Next(saves);
    }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind kind, const std::string& caption, const std::string& text) override {
        boxes.push_back({kind, caption, text});
        if (kind != platform::BoxKind::Question) return IDOK;
        if (answers.empty()) return questionDefault;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    std::vector<std::string> BoxTexts() const {
        std::vector<std::string> texts;
        for (const Box& b : boxes) texts.push_back(b.text);
        return texts;
    }

    std::vector<std::optional<std::string>> opens, saves;
    std::vector<platform::FileDialogRequest> openRequests, saveRequests;
    std::vector<Box> boxes;
    std::deque<int> answers;     // for questions
    int questionDefault = IDOK;  // once `answers` is used up
    // Filter entries (1-based) the next open or save choosers report; none:
    // they report nothing, as a chooser that cannot tell.
    std::deque<int> filterEntries;

private:
    void TellFilterEntry(const platform::FileDialogRequest& r) {
        if (filterEntries.empty()) return;
        if (r.filterIndex) *r.filterIndex = filterEntries.front();
        filterEntries.pop_front();
    }
    static std::optional<std::string> Next(std::vector<std::optional<std::string>>& script) {
        if (script.empty()) return std::nullopt;
        std::optional<std::string> a = script.front();
        script.erase(script.begin());
        return a;
    }
};

}  // namespace tvtest
