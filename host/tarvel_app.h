// The program's life cycle: one running copy, the main frame with its
// controls and settings, the first search, and the desktop's dialogs.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop.h"
#include "platform/wintypes.h"

class CMainFrame;
namespace platform {
class NamedMutex;
}

class CTarvelApp {
public:
    // Name of the lock that keeps a second copy from running on the same
    // desktop session (a lock of the session scope).
    static constexpr const char* kInstanceLock = "Tarvel";
    // What the running copy notes in its lock for a refused one: "display :1,
    // process 1234".
    static std::string InstanceNote();

    // `programFolder`: the frame's folder of logs and versions (empty: the
    // program's own).
    explicit CTarvelApp(std::string programFolder = {});
    ~CTarvelApp();
    CTarvelApp(const CTarvelApp&) = delete;
    CTarvelApp& operator=(const CTarvelApp&) = delete;

    // The start-up. FALSE ends the program at once: another copy runs (the
    // operator is told) or the frame cannot be made.
    BOOL InitInstance();
    // The frame after a successful start-up (null before, or when it failed).
    CMainFrame* MainFrame() const { return frame_.get(); }

private:
    std::string folder_;
    std::unique_ptr<platform::NamedMutex> instance_;
    std::unique_ptr<CMainFrame> frame_;
};

// The desktop's file choosers and message boxes as Qt dialogs.
platform::IDesktop& QtDesktop();
