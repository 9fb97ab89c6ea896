// The file form of the moviNAND and NAND loader: a moviNAND file and a NAND
// file, or one merge file, chosen by a mode; its open-file filters and the
// check of Open. No widgets.
//
// Engine code opens the form through MakeMoviNandFiles(owner, ids) and
// DoModal(): the modal hook "CmoviNANDFileSelectDlg" is asked first
// (ShownMoviNandFiles() gives the form to fill), then the widgets installed
// by the control run; without widgets the answer is IDCANCEL.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/wintypes.h"

namespace movinand_files {

inline constexpr const char* kCaption = "moviNAND & NAND File Open";
inline constexpr const char* kDialogName = "CmoviNANDFileSelectDlg";
// The radio text as the template spells it; shown with one ampersand.
inline constexpr const char* kPairRadioText = "Select moviNAND && NAND files";
inline constexpr const char* kMergeRadioText = "Select merge file";
inline constexpr const char* kMoviNandLabel = "moviNAND File";
inline constexpr const char* kNandLabel = "NAND File";
inline constexpr const char* kMergeLabel = "Merge File";
inline constexpr const char* kSelectTheFile = "Select the file.";

// Modes of the form.
inline constexpr int kMergeMode = 0;  // one merge file
inline constexpr int kPairMode = 1;   // a moviNAND file and a NAND file

// The template and control ids of one model's dialog.
struct DialogIds {
    int templateId;
    int pairRadio, mergeRadio;
    int moviNandEdit, moviNandSelect;
    int nandEdit, nandSelect;
    int mergeEdit, mergeSelect;

    friend bool operator==(const DialogIds&, const DialogIds&) = default;
};
inline constexpr DialogIds kIds{203, 205, 206, 207, 208, 209, 210, 211, 212};

enum class Slot { MoviNand, Nand, Merge };

// The open-file request of a row's "Select" button: existing files, the
// row's filter and default extension.
platform::FileDialogRequest SelectRequest(Slot slot);

// What the dialog shows and hands back; the widgets derive from this.
class MoviNandFiles : public platform::IModalDialog, public platform::IPathForm {
public:
    int Mode = kMergeMode;
    std::string MoviNandFilePath, NandFilePath, MergeFilePath;
    // The model's template and control ids, set when the form is made.
    DialogIds Ids = kIds;
    // Caption of the "Select the file." box.
    std::string BoxCaption;

    std::string* PathOf(Slot slot);
    // One path: the merge file (merge mode); two: the moviNAND file and the
    // NAND file (pair mode).
    void SetPaths(const std::vector<std::string>& paths) override;
    // Open's check of the mode's paths: false when one of them is empty.
    bool ModePathsGiven() const;

    // Without widgets: the modal hook's answer, else IDCANCEL.
    int DoModal() override;

protected:
    // Runs `show` with this form as the one ShownMoviNandFiles() returns.
    int Showing(const std::function<int()>& show);
};

// The form whose dialog runs on this thread, for a modal hook to fill.
MoviNandFiles* ShownMoviNandFiles();

// Installs the maker of the widget form (empty: the form without widgets);
// it may return null, and the form without widgets is used.
void SetMaker(std::function<std::unique_ptr<MoviNandFiles>(HWND owner)> maker);
// The form of the model whose ids are given, its box under `boxCaption`.
std::unique_ptr<MoviNandFiles> MakeMoviNandFiles(HWND owner, const DialogIds& ids = kIds,
                                                 const std::string& boxCaption = {});

}  // namespace movinand_files
