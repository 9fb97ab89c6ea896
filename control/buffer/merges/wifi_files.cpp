/*
 * Makes and runs the form that collects two file paths. MakeWifiFiles picks the maker registered
 * for the dialog ids, else the general one, else the plain class, and then sets the ids, which
 * DoModal needs to name its hook. While the form runs, a thread-local pointer lets the hook find
 * and fill it. One mutex guards both maker stores.
 */
#include "control/buffer/merges/wifi_files.h"

#include <mutex>
#include <utility>
#include <vector>

namespace wifi_files {
namespace {

thread_local WifiFiles* t_shown = nullptr;

std::mutex& MakerMutex() {
    static std::mutex mu;
    return mu;
}

Maker& InstalledMaker() {
    static Maker maker;
    return maker;
}

// The makers of particular dialogs.
std::vector<std::pair<DialogIds, Maker>>& DialogMakers() {
    static std::vector<std::pair<DialogIds, Maker>> makers;
    return makers;
}

}  // namespace

platform::FileDialogRequest SelectRequest(Slot slot) {
    platform::FileDialogRequest r;
    if (slot == Slot::Config) {
        r.filter = "Partition Config File(*.conf)|*.conf|All File(*.*)|*.*||";
        r.defaultExtension = "*.conf";
    } else {
        r.filter = "Image Data File(*.bin)|*.bin|All File(*.*)|*.*||";
        r.defaultExtension = "*.bin";
    }
    r.mustExist = true;
    return r;
}

void WifiFiles::SetPaths(const std::vector<std::string>& paths) {
    // A list shorter than two leaves the remaining path as it was.
    if (paths.size() > 0) ConfigFilePath = paths[0];
    if (paths.size() > 1) ImageFilePath = paths[1];
}

int WifiFiles::DoModal() {
    const std::string name(Ids.dialogName);
    return Showing([&name] { return platform::RunModalHook(name).value_or(IDCANCEL); });
}

int WifiFiles::Showing(const std::function<int()>& show) {
    // Puts the previous form back on every exit, exceptions included, so a nested dialog hands the
    // pointer back to the outer one.
    struct Restore {
        WifiFiles* previous;
        ~Restore() { t_shown = previous; }
    } restore{t_shown};
    t_shown = this;
    const platform::PathFormScope scope(*this);
    return show();
}

WifiFiles* ShownWifiFiles() { return t_shown; }

void SetMaker(Maker maker) {
    std::lock_guard lock(MakerMutex());
    InstalledMaker() = std::move(maker);
}

void SetMaker(const DialogIds& ids, Maker maker) {
    std::lock_guard lock(MakerMutex());
    auto& makers = DialogMakers();
    // Dropping the old entry first keeps each set of ids unique, and an empty maker then only
    // removes.
    std::erase_if(makers, [&ids](const auto& entry) { return entry.first == ids; });
    if (maker) makers.emplace_back(ids, std::move(maker));
}

std::unique_ptr<WifiFiles> MakeWifiFiles(HWND owner, const DialogIds& ids) {
    Maker maker;
    {
        // The maker is copied under the lock but called after its release, so one that calls
        // SetMaker cannot deadlock.
        std::lock_guard lock(MakerMutex());
        maker = InstalledMaker();
        for (const auto& [key, own] : DialogMakers())
            if (key == ids) maker = own;
    }
    std::unique_ptr<WifiFiles> form = maker ? maker(owner) : nullptr;
    if (!form) form = std::make_unique<WifiFiles>();
    form->Ids = ids;
    return form;
}

}  // namespace wifi_files
