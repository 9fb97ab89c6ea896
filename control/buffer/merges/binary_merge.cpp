/*
 * Makes the merge form, runs it and checks the paths chosen in it. MakeMergeFiles takes a form
 * from the installed maker or falls back to a plain one; DoModal then publishes it in a per-thread
 * pointer while the modal hook runs, so that the hook can reach and fill it. CollectPaths goes
 * through the cells in row order and stops at the first failure.
 */
#include "control/buffer/merges/binary_merge.h"

#include <mutex>

#include "control/buffer/storage/file_descriptor.h"

namespace binary_merge {
namespace {

thread_local MergeFiles* t_shown = nullptr;

std::mutex& MakerMutex() {
    static std::mutex m;
    return m;
}

// A function-local static is built on first use, so SetMaker also works during static
// initialisation. Hold MakerMutex around each access.
std::function<std::unique_ptr<MergeFiles>(HWND)>& InstalledMaker() {
    static std::function<std::unique_ptr<MergeFiles>(HWND)> maker;
    return maker;
}

}  // namespace

std::string RowHeading(int row) {
    if (row == kPitRow) return "PIT";
    if (row == kMd5Row) return "MD5";
    return "Binary " + std::to_string(row - kFirstBinaryRow + 1);
}

std::string CellHint(int column, long row) {
    return "Col:" + std::to_string(column) + " Row:" + std::to_string(row);
}

Choice ChoiceOf(int row) {
    if (row == kPitRow) return Choice::Pit;
    if (row == kMd5Row) return Choice::Md5;
    return Choice::Binary;
}

const char* SelectFilter(Choice choice) {
    switch (choice) {
        case Choice::Pit: return "PIT File(*.PIT)|*.PIT;|All File(*.*)|*.*||";
        case Choice::Md5: return "MD5 File(MD5*.*)|MD5*.*;|TAR File(*.tar)|*.tar;|IMG File(*.img)|*.img;|All File(*.*)|*.*||";
        case Choice::Binary: return "Binary File(*.md5; *.tar)|*.md5; *.tar|All File(*.*)|*.*||";
    }
    return "";
}

platform::FileDialogRequest SelectRequest(int row) {
    platform::FileDialogRequest r;
    r.filter = SelectFilter(ChoiceOf(row));
    r.defaultExtension = "*.*";
    r.mustExist = true;
    return r;
}

platform::FileDialogRequest Md5SaveRequest() {
    platform::FileDialogRequest r;
    r.filter = "Tar File(*.tar)|*.tar;|Binary File(*.img)|*.img;|All File(*.*)|*.*||";
    r.defaultExtension = "*.tar | *.img || *.*";
    r.mustExist = false;
    r.overwritePrompt = true;
    return r;
}

bool CanOpenForReading(const std::string& path) { return tvbuf::IsInputFile(path); }

std::optional<std::string> CollectPaths(const PathList& cells, PathList& paths,
                                        const std::function<bool(const std::string&)>& canOpen) {
    // Clearing first leaves the rows behind a failing one empty; `paths` must therefore not be the
    // same array as `cells`.
    for (std::string& p : paths) p.clear();
    for (int r = 0; r < kRows; ++r) {
        const std::string& path = cells[r];
        paths[r] = path;
        if (path.empty()) {
            if (r == kPitRow) return std::string(kNoPit);
            if (r == kMd5Row) return std::string(kNoMd5);
            continue;
        }
        if (!canOpen(path)) {
            std::string text = kCannotRead;
            text.replace(text.find("%s"), 2, path);
            return text;
        }
    }
    return std::nullopt;
}

std::string Md5ImagePath(const std::string& md5Path) {
    const size_t cut = md5Path.find_last_of("/\\");
    // The separator stays in the folder: "a/b.tar" gives "a/md5.img", a bare "b.tar" just
    // "md5.img".
    const std::string folder = cut == std::string::npos ? std::string() : md5Path.substr(0, cut + 1);
    return folder + kMd5ImageName;
}

bool HasTarExtension(const std::string& path) {
    const size_t dot = path.rfind('.');
    // A separator behind the last dot means the dot belongs to a folder, as in "a.tar/x".
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return false;
    const std::string ext = path.substr(dot + 1);
    return ext == "tar" || ext == "TAR";
}

int MergeFiles::DoModal() {
    return Showing([] { return platform::RunModalHook(kDialogName).value_or(IDCANCEL); });
}

void MergeFiles::SetPaths(const std::vector<std::string>& paths) {
    for (size_t row = 0; row < Paths.size(); ++row) Paths[row] = row < paths.size() ? paths[row] : std::string();
}

int MergeFiles::Showing(const std::function<int()>& show) {
    // Restored by destructor, so a nested dialog or an exception from `show` still brings back the
    // outer form.
    struct Restore {
        MergeFiles* previous;
        ~Restore() { t_shown = previous; }
    } restore{t_shown};
    t_shown = this;
    const platform::PathFormScope scope(*this);
    return show();
}

MergeFiles* ShownMergeFiles() { return t_shown; }

void SetMaker(std::function<std::unique_ptr<MergeFiles>(HWND owner)> maker) {
    std::lock_guard lock(MakerMutex());
    InstalledMaker() = std::move(maker);
}

std::unique_ptr<MergeFiles> MakeMergeFiles(HWND owner) {
    std::function<std::unique_ptr<MergeFiles>(HWND)> maker;
    {
        std::lock_guard lock(MakerMutex());
        // Copied under the lock but called outside it, so a maker may itself call SetMaker without
        // deadlock.
        maker = InstalledMaker();
    }
    if (maker)
        if (std::unique_ptr<MergeFiles> form = maker(owner)) return form;
    return std::make_unique<MergeFiles>();
}

}  // namespace binary_merge
