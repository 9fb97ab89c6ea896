// The Binary Merge dialog's form: the PIT file, the MD5 package and up to
// sixteen TAR packages of the PIT, MD5 and TAR merges, with the MD5 table the
// user edited. No widgets.
//
// Engine code opens the form through MakeMergeFiles(owner) and DoModal(): the
// modal hook "CEMMCFileOpenDlg273" is asked first (ShownMergeFiles() gives the
// form to fill), then the widgets installed by the control run; without
// widgets the answer is IDCANCEL.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/packages/md5_table.h"
#include "control/buffer/files/package_variant.h"
#include "platform/desktop.h"
#include "platform/wintypes.h"

namespace binary_merge {

inline constexpr int kRows = 18;
inline constexpr int kPitRow = 0;
inline constexpr int kMd5Row = 1;
inline constexpr int kFirstBinaryRow = 2;

inline constexpr const char* kCaption = "Binary Merge";
inline constexpr const char* kDialogName = "CEMMCFileOpenDlg273";
inline constexpr const char* kErrorCaption = "Tarvel-K Error";
inline constexpr const char* kMd5ImageName = "md5.img";

// Error boxes.
inline constexpr const char* kNoPit = "PIT 파일을 선택하지 않았습니다.";
inline constexpr const char* kNoMd5 = "MD5 파일을 선택하지 않았습니다.";
inline constexpr const char* kCannotRead = "%s 파일을 읽을 수 없습니다.";
inline constexpr const char* kEditNoMd5 = "MD5 file not selected ";
inline constexpr const char* kEditNoPit = "Pit file not selected ";
inline constexpr const char* kMd5ReadError = "MD5 Read Error";
inline constexpr const char* kMd5WriteError = "MD5 Write Error";
inline constexpr const char* kCannotEdit = "MD5 File을 에디트 할 수 없습니다.";
inline constexpr const char* kSaveNoMd5 = "MD5 파일이 선택되지 않았습니다.";

using PathList = std::array<std::string, kRows>;

// One model's Binary Merge and MD5 edit dialogs: template and control ids,
// the error-box title and the few behaviours that differ. The defaults are
// the plain dialogs; a form carries the row of the model it was made for.
struct DialogRow {
    int mergeTemplate = 216;  // the Binary Merge dialog
    int openId = 1;
    int cancelId = 2;
    int md5EditId = 235;
    int md5SaveId = 236;
    int mergeGridId = 237;    // the static whose place the path grid takes
    int editTemplate = 217;   // the MD5 edit dialog
    int editGridId = 236;     // the static whose place the check-box grid takes
    const char* errorCaption = kErrorCaption;
    // Every key in the path grid empties the current row's path and Tab goes
    // to OPEN; off: the grid keeps its own keys.
    bool keysEmptyPath = true;
    // The grid's hint names the cell under the mouse ("Col:%d Row:%ld");
    // off: a path cell shows its path.
    bool cellHint = false;
    // MD5 SAVE asks for a target also when "md5.img" cannot be created, not
    // only when it exists.
    bool askWhenImageNotCreated = false;
};
inline constexpr DialogRow kPlainDialogs{};

// The hint of the grid cell in `column` and `row`: "Col:%d Row:%ld".
std::string CellHint(int column, long row);

// "PIT", "MD5", "Binary 1" to "Binary 16".
std::string RowHeading(int row);

// The file a row's "..." button asks for.
enum class Choice { Pit = 0, Md5 = 1, Binary = 2 };
Choice ChoiceOf(int row);
const char* SelectFilter(Choice choice);
// The open-file request of a row: existing files, "*.*" as the default
// extension, no initial name.
platform::FileDialogRequest SelectRequest(int row);
// The save-file request of MD5 SAVE when "md5.img" exists already.
platform::FileDialogRequest Md5SaveRequest();

// Whether `path` names a file that opens for reading.
bool CanOpenForReading(const std::string& path);

// OK's checks over the path cells in row order: fills `paths` up to the row
// that fails and returns that row's error box text, or nothing when every
// row passes. Empty Binary rows pass.
std::optional<std::string> CollectPaths(const PathList& cells, PathList& paths,
                                        const std::function<bool(const std::string&)>& canOpen = CanOpenForReading);

// "md5.img" in the folder of the MD5 package (the path up to its last "/"
// or "\\").
std::string Md5ImagePath(const std::string& md5Path);
// True when the extension of a saved name is "tar" or "TAR".
bool HasTarExtension(const std::string& path);

// What the dialog hands back to a merge.
class MergeFiles : public platform::IModalDialog, public platform::IPathForm {
public:
    // TAR header of the MD5 package from the last read of its table.
    tvbuf::TarHeaderBytes Md5TarHeader{};
    // All zero: not edited, the merge takes the package's own table.
    tvbuf::Md5TableBytes Md5Table{};
    // Row order: PIT, MD5, Binary 1 to Binary 16; filled by OK.
    PathList Paths;
    std::string ErrorCaption = kErrorCaption;
    // The model's differences; MD5 EDIT lists the PIT by them.
    tvbuf::PackageVariant Variant{};
    // The model's dialogs: ids, error caption and behaviours.
    DialogRow Dialogs{};

    // Takes a model's dialog row, its error caption with it.
    void UseDialogs(const DialogRow& row) {
        Dialogs = row;
        ErrorCaption = row.errorCaption;
    }

    // Without widgets: the modal hook's answer, else IDCANCEL.
    int DoModal() override;
    // Fills Paths in row order (PIT, MD5, Binary 1, ...); the other rows are
    // emptied.
    void SetPaths(const std::vector<std::string>& paths) override;

protected:
    // Runs `show` with this form as the one ShownMergeFiles() returns.
    int Showing(const std::function<int()>& show);
};

// The form whose dialog runs on this thread, for a modal hook to fill.
MergeFiles* ShownMergeFiles();

// Installs the maker of the widget form (empty: the form without widgets);
// it may return null, and the form without widgets is used.
void SetMaker(std::function<std::unique_ptr<MergeFiles>(HWND owner)> maker);
std::unique_ptr<MergeFiles> MakeMergeFiles(HWND owner);

}  // namespace binary_merge
