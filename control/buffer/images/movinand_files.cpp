/*
 * Holds the file paths of a form that takes either a pair of files or one merged file.
 * MakeMoviNandFiles builds the form through the installed maker or plainly, SetPaths or PathOf
 * fills it, and DoModal runs the modal hook, during which ShownMoviNandFiles returns the form on
 * the same thread.
 */
#include "control/buffer/images/movinand_files.h"

#include <mutex>

namespace movinand_files {
namespace {

thread_local MoviNandFiles* t_shown = nullptr;

std::mutex& MakerMutex() {
    static std::mutex mu;
    return mu;
}

std::function<std::unique_ptr<MoviNandFiles>(HWND)>& InstalledMaker() {
    static std::function<std::unique_ptr<MoviNandFiles>(HWND)> maker;
    return maker;
}

}  // namespace

platform::FileDialogRequest SelectRequest(Slot slot) {
    platform::FileDialogRequest r;
    switch (slot) {
        case Slot::MoviNand:
            r.filter = "moviNAND Binary File(*.mst)|*.mst||";
            r.defaultExtension = "*.mst";
            break;
        case Slot::Nand:
            r.filter = "NAND Binary File(*.*)|*.*||";
            r.defaultExtension = "*.*";
            break;
        case Slot::Merge:
            r.filter = "Merge Binary File(*.*)|*.*||";
            r.defaultExtension = "*.*";
            break;
    }
    r.mustExist = true;
    return r;
}

std::string* MoviNandFiles::PathOf(Slot slot) {
    switch (slot) {
        case Slot::MoviNand: return &MoviNandFilePath;
        case Slot::Nand: return &NandFilePath;
        case Slot::Merge: return &MergeFilePath;
    }
    return nullptr;
}

void MoviNandFiles::SetPaths(const std::vector<std::string>& paths) {
    // One path selects merge mode and two select pair mode. An empty list changes nothing, and
    // paths after the second are ignored.
    if (paths.size() == 1) {
        Mode = kMergeMode;
        MergeFilePath = paths[0];
    } else if (paths.size() >= 2) {
        Mode = kPairMode;
        MoviNandFilePath = paths[0];
        NandFilePath = paths[1];
    }
}

bool MoviNandFiles::ModePathsGiven() const {
    return Mode == kPairMode ? !MoviNandFilePath.empty() && !NandFilePath.empty() : !MergeFilePath.empty();
}

int MoviNandFiles::DoModal() {
    // Without a result from the hook the form counts as cancelled.
    return Showing([] { return platform::RunModalHook(kDialogName).value_or(IDCANCEL); });
}

int MoviNandFiles::Showing(const std::function<int()>& show) {
    // Puts the previous form back on every way out, exceptions included, so forms can be shown
    // inside one another.
    struct Restore {
        MoviNandFiles* previous;
        ~Restore() { t_shown = previous; }
    } restore{t_shown};
    t_shown = this;
    const platform::PathFormScope scope(*this);
    return show();
}

MoviNandFiles* ShownMoviNandFiles() { return t_shown; }

void SetMaker(std::function<std::unique_ptr<MoviNandFiles>(HWND owner)> maker) {
    std::lock_guard lock(MakerMutex());
    InstalledMaker() = std::move(maker);
}

std::unique_ptr<MoviNandFiles> MakeMoviNandFiles(HWND owner, const DialogIds& ids, const std::string& boxCaption) {
    std::function<std::unique_ptr<MoviNandFiles>(HWND)> maker;
    {
        // The maker is copied under the lock but called outside it, so a maker that calls SetMaker
        // does not deadlock.
        std::lock_guard lock(MakerMutex());
        maker = InstalledMaker();
    }
    std::unique_ptr<MoviNandFiles> form = maker ? maker(owner) : nullptr;
    // Also covers a maker that returns null, so the caller always gets a form.
    if (!form) form = std::make_unique<MoviNandFiles>();
    form->Ids = ids;
    form->BoxCaption = boxCaption;
    return form;
}

}  // namespace movinand_files
