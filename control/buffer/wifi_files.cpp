/*
 * Holds the form that picks a config file and an image file, and tracks which form is being shown
 * on the current thread. MakeWifiFiles builds it through an installed maker or falls back to the
 * plain class; DoModal shows it by way of Showing, during which ShownWifiFiles returns it.
 */
#include "control/buffer/wifi_files.h"

#include <mutex>

namespace wifi_files {
namespace {

thread_local WifiFiles* t_shown = nullptr;

std::mutex& MakerMutex() {
    static std::mutex mu;
    return mu;
}

std::function<std::unique_ptr<WifiFiles>(HWND)>& InstalledMaker() {
    static std::function<std::unique_ptr<WifiFiles>(HWND)> maker;
    return maker;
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

// A shorter list leaves the remaining path as it was.
void WifiFiles::SetPaths(const std::vector<std::string>& paths) {
    if (paths.size() > 0) ConfigFilePath = paths[0];
    if (paths.size() > 1) ImageFilePath = paths[1];
}

int WifiFiles::DoModal() {
    // Without a hook for the dialog the result is a cancel.
    return Showing([] { return platform::RunModalHook(kDialogName).value_or(IDCANCEL); });
}

int WifiFiles::Showing(const std::function<int()>& show) {
    // Puts the previous form back even when show throws, so forms can nest.
    struct Restore {
        WifiFiles* previous;
        ~Restore() { t_shown = previous; }
    } restore{t_shown};
    t_shown = this;
    const platform::PathFormScope scope(*this);
    return show();
}

WifiFiles* ShownWifiFiles() { return t_shown; }

void SetMaker(std::function<std::unique_ptr<WifiFiles>(HWND owner)> maker) {
    std::lock_guard lock(MakerMutex());
    InstalledMaker() = std::move(maker);
}

std::unique_ptr<WifiFiles> MakeWifiFiles(HWND owner, const DialogIds& ids) {
    std::function<std::unique_ptr<WifiFiles>(HWND)> maker;
    {
        // The maker is copied under the lock and called outside it; a maker that called SetMaker
        // would otherwise block on this mutex.
        std::lock_guard lock(MakerMutex());
        maker = InstalledMaker();
    }
    std::unique_ptr<WifiFiles> form = maker ? maker(owner) : nullptr;
    if (!form) form = std::make_unique<WifiFiles>();
    form->Ids = ids;
    return form;
}

}  // namespace wifi_files
