/*
 * Holds the installed desktop, the modal hook and the current path form of each thread. Desktop()
 * hands out the installed desktop or, when there is none, a built-in one that answers at once. The
 * hook is shared by all threads under a mutex, while path forms are thread-local and need no lock.
 */
#include "platform/desktop.h"

#include <atomic>
#include <mutex>

namespace platform {

std::optional<std::vector<std::string>> IDesktop::ChooseOpenFiles(HWND owner, const FileDialogRequest& r) {
    std::optional<std::string> one = ChooseOpenFile(owner, r);
    if (!one) return std::nullopt;
    return std::vector<std::string>{std::move(*one)};
}

namespace {

// Headless answers: every chooser is cancelled, boxes are acknowledged and
// questions declined, so nothing ever waits for an operator.
class HeadlessDesktop final : public IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND, const FileDialogRequest&) override { return std::nullopt; }
    std::optional<std::string> ChooseSaveFile(HWND, const FileDialogRequest&) override { return std::nullopt; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const FolderSelectionCheck&) override {
        return std::nullopt;
    }
    int MessageBox(HWND, BoxKind kind, const std::string&, const std::string&) override {
        return kind == BoxKind::Question ? IDNO : IDOK;
    }
};

HeadlessDesktop& Headless() {
    static HeadlessDesktop headless;
    return headless;
}

// The release store pairs with the acquire load in Desktop(), so a thread that sees the new
// pointer also sees what was written to the object before. Null selects the headless desktop.
std::atomic<IDesktop*> g_desktop{nullptr};

std::mutex& HookMutex() {
    static std::mutex mu;
    return mu;
}

// Touch the returned object only with HookMutex held.
ModalHook& Hook() {
    static ModalHook hook;
    return hook;
}

thread_local IPathForm* t_pathForm = nullptr;

}  // namespace

IDesktop& Desktop() {
    IDesktop* d = g_desktop.load(std::memory_order_acquire);
    return d ? *d : Headless();
}

void SetDesktop(IDesktop* desktop) { g_desktop.store(desktop, std::memory_order_release); }

void SetModalHook(ModalHook hook) {
    std::lock_guard lock(HookMutex());
    Hook() = std::move(hook);
}

std::optional<int> RunModalHook(const std::string& dialogName) {
    ModalHook hook;
    {
        std::lock_guard lock(HookMutex());
        hook = Hook();
    }
    // Called outside the lock so a hook may replace itself.
    if (!hook) return std::nullopt;
    return hook(dialogName);
}

// Each scope remembers the form it displaced, so scopes must end in reverse order on the thread
// that opened them: after A then B, ending B shows A again.
PathFormScope::PathFormScope(IPathForm& form) : previous_(t_pathForm) { t_pathForm = &form; }

PathFormScope::~PathFormScope() { t_pathForm = previous_; }

IPathForm* ShownPathForm() { return t_pathForm; }

}  // namespace platform
