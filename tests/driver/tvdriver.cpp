// tvdriver: creates a control through the in-process server layer, gives it a
// hidden host window that prints what the control sends, and calls its
// members by name from the command line, a script or stdin.

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/base/messages.h"
#include "platform/automation.h"
#include "platform/desktop.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/qt_binding.h"
#include "platform/registry.h"
#include "platform/server.h"
#include "tests/driver/driver_text.h"

namespace {

// kExitUsage is what main returns whenever ParseOptions gives nothing, --help included.
// kExitFailed covers a failed registration, creation or call and a caught exception.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: tvdriver [--registry FILE] [--module-dir DIR]\n"
    "                [--register MODULE.so]... [--unregister MODULE.so]...\n"
    "                [--progid PROGID | --clsid {GUID}] [--no-window]\n"
    "                [--answer yes|no] [--auto-modal] [--form NAME=PATH|PATH...]...\n"
    "                [--script FILE|- | --call \"Member arg...\"]...\n"
    "arguments: bool:1 i2:-3 ui2:5 i4:7 cy:4294967296 str:text str:\"a b\"\n"
    "           refstr:text refi4:0 refi2:0 (by reference, printed as out[i])\n"
    "--form: the dialog NAME gets the paths in row order and answers OK\n";

// The flush after each line keeps the output complete up to that point if a call into the control
// ends the process.
void Line(const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Registration {
    bool add;
    std::string path;
};

struct CallSource {
    bool script;  // a script file ("-" for stdin) rather than one call line
    std::string text;
};

struct Options {
    std::string registry;
    std::string moduleDir;
    std::vector<Registration> registrations;
    std::string progId;
    std::optional<CLSID> clsid;
    bool window = true;
    bool answerYes = false;
    bool autoModal = false;
    std::map<std::string, std::vector<std::string>> forms;  // dialog name: its file paths
    std::vector<CallSource> calls;
};

// "a|b|c" as {"a", "b", "c"}.
std::vector<std::string> SplitPaths(const std::string& text) {
    // The result has one entry more than there are bars: empty text gives one empty path, and
    // "a||b" gives "a", "" and "b".
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t bar = text.find('|', from);
        out.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos) return out;
        from = bar + 1;
    }
}

// Null after printing the reason and the usage text.
std::optional<Options> ParseOptions(int argc, char** argv) {
    // Options are taken left to right and the first bad one ends the parse. The checks that need
    // the whole command line come after the loop.
    Options o;
    auto fail = [](const std::string& why) -> std::optional<Options> {
        std::fprintf(stderr, "tvdriver: %s\n%s", why.c_str(), kUsage);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the value, so the loop does not see it as an option. Whatever comes next
        // is taken as it stands: "--script --call" names a script called "--call".
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            return fail("help");
        } else if (a == "--no-window") {
            o.window = false;
        } else if (a == "--auto-modal") {
            o.autoModal = true;
        } else if (a != "--registry" && a != "--module-dir" && a != "--register" && a != "--unregister" &&
                   a != "--progid" && a != "--clsid" && a != "--answer" && a != "--script" && a != "--call" &&
                   a != "--form") {
            // The name is checked before a value is fetched, so an unknown option at the end is
            // reported as unknown, not as lacking a value. It also leaves --call as the only
            // option that can reach the last else.
            return fail("unknown option '" + a + "'");
        } else if (!value(&v)) {
            return fail(a + " needs a value");
        } else if (a == "--registry") {
            o.registry = v;
        } else if (a == "--module-dir") {
            o.moduleDir = v;
        } else if (a == "--register" || a == "--unregister") {
            if (v.empty()) return fail(a + " needs a module path");
            o.registrations.push_back({a == "--register", v});
        } else if (a == "--progid") {
            // An empty progId means "not given" here and in Run, so an empty value has to be
            // refused.
            if (v.empty() || o.clsid || !o.progId.empty()) return fail("give one --progid or --clsid");
            o.progId = v;
        } else if (a == "--clsid") {
            if (o.clsid || !o.progId.empty()) return fail("give one --progid or --clsid");
            o.clsid = GUID::Parse(v);
            if (!o.clsid) return fail("bad class id '" + v + "'");
        } else if (a == "--answer") {
            if (v != "yes" && v != "no") return fail("--answer takes yes or no");
            o.answerYes = v == "yes";
        } else if (a == "--form") {
            const size_t eq = v.find('=');
            if (eq == std::string::npos || eq == 0) return fail("--form takes NAME=PATH|PATH...");
            // The split is at the first '=', so paths may contain more of them: "Open=a|b=c" gives
            // the dialog "Open" the paths "a" and "b=c". A second --form for the same name
            // replaces the first.
            o.forms[v.substr(0, eq)] = SplitPaths(v.substr(eq + 1));
        } else if (a == "--script") {
            // Scripts and single calls share one list, so they run in the order given on the
            // command line.
            o.calls.push_back({true, v});
        } else {
            o.calls.push_back({false, v});
        }
    }
    // Registrations alone are enough work for a run, but a call needs a control to go to.
    if (!o.calls.empty() && o.progId.empty() && !o.clsid) return fail("calls need --progid or --clsid");
    if (o.registrations.empty() && o.progId.empty() && !o.clsid) return fail("nothing to do");
    return o;
}

// Runs posted work: window messages of this thread and Qt events, until both
// stay quiet.
void Pump() {
    // Handling a message can post a Qt event and the reverse, so one empty round proves little:
    // two in a row are needed, and any activity starts the count again. The limit on rounds ends
    // the loop even when some work keeps posting more of itself.
    int quiet = 0;
    for (int round = 0; round < 100000 && quiet < 2; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        bool handled = false;
        while (PumpMessages()) handled = true;
        quiet = (handled || WaitMessage(0)) ? 0 : quiet + 1;
    }
}

class Driver {
public:
    explicit Driver(const Options& o) : o_(o) {}

    int Run();

private:
    bool Register(const Registration& r);
    bool Create();
    bool RunSource(const CallSource& s);
    bool RunLine(const std::string& line);
    void Teardown();
    LRESULT HostProc(UINT msg, WPARAM wParam, LPARAM lParam);

    // Held by reference, so the options must outlive the driver. In main they do.
    const Options& o_;
    HWND host_ = nullptr;
    platform::ComPtr<IDispatch> control_;
    platform::ComPtr<IControlWindow> window_;
    // Kept apart from window_, which is already set when CreateControlWindow fails. Teardown
    // destroys the control window only if this is true.
    bool windowCreated_ = false;
};

bool Driver::Register(const Registration& r) {
    std::error_code ec;
    std::string path = std::filesystem::absolute(r.path, ec).lexically_normal().string();
    // On an error absolute() returns an empty path, so the path is passed on as it was typed.
    if (ec) path = r.path;
    HRESULT hr = r.add ? platform::RegisterModuleFile(path) : platform::UnregisterModuleFile(path);
    char buf[32];
    std::snprintf(buf, sizeof buf, ": 0x%08X", static_cast<uint32_t>(hr));
    Line((r.add ? "register " : "unregister ") + path + buf);
    return SUCCEEDED(hr);
}

LRESULT Driver::HostProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // These two belong to the host window's own lifetime and are not sent by the control, so they
    // stay out of the printed output.
    if (msg == WM_CREATE || msg == WM_DESTROY) return 0;
    Line("msg: " + tvdriver::FormatMessage(msg, wParam, lParam));
    // The printed line comes first, so a question shows up in the output whichever answer it gets.
    // Any other message is answered with 0.
    if (msg == UM_MESSAGE_REQUEST && wParam == MK_QUESTION) return o_.answerYes ? IDYES : IDNO;
    return 0;
}

// May stop halfway with host_, control_ or window_ already set. Run calls Teardown in either case,
// so the failure paths need not undo what they did. The window procedure captures this, so the
// host window must be gone before the driver is.
bool Driver::Create() {
    host_ = CreateMessageWindow([this](HWND, UINT m, WPARAM w, LPARAM l) { return HostProc(m, w, l); });
    if (!host_) {
        Line("error: cannot create the host window");
        return false;
    }
    std::string name = o_.clsid ? o_.clsid->ToString() : o_.progId;
    HRESULT hr = o_.clsid ? platform::CreateInstance(*o_.clsid, IID_IDispatch, control_.put_void())
                          : platform::CreateInstanceByProgId(o_.progId, IID_IDispatch, control_.put_void());
    if (FAILED(hr) || !control_) {
        // Success without an object is turned into an error code, so that the line below does not
        // describe a success.
        if (SUCCEEDED(hr)) hr = E_NOINTERFACE;
        Line("error: " + tvdriver::DescribeHResult(hr) + ": cannot create " + name);
        control_.reset();
        return false;
    }
    // Under --no-window window_ stays null and the calls go to the control without a window.
    if (!o_.window) return true;
    window_ = control_.As<IControlWindow>(IID_IControlWindow);
    if (!window_) {
        Line("error: " + tvdriver::DescribeHResult(E_NOINTERFACE) + ": " + name + " has no control window");
        return false;
    }
    HWND hwnd = nullptr;
    hr = window_->CreateControlWindow(host_, nullptr, &hwnd);
    // Runs before hr is looked at, so that messages posted during creation are printed ahead of
    // any error line.
    Pump();
    if (FAILED(hr)) {
        Line("error: " + tvdriver::DescribeHResult(hr) + ": cannot create the control window");
        return false;
    }
    windowCreated_ = true;
    return true;
}

bool Driver::RunLine(const std::string& line) {
    std::string error;
    auto tokens = tvdriver::Tokenize(line, &error);
    if (!tokens) {
        Line("error: " + error + " in '" + line + "'");
        return false;
    }
    // A line without tokens is no failure.
    if (tokens->empty()) return true;
    const std::string& member = tokens->front();
    // By-reference results are read back from args after the call, so it must outlive Invoke. A
    // deque leaves earlier elements in place as it grows at the end, so addresses into them stay
    // good while later arguments are added.
    std::deque<tvdriver::Argument> args;
    if (!tvdriver::ParseArguments(*tokens, args, &error)) {
        Line("error: " + error);
        return false;
    }
    DISPID id = 0;
    HRESULT hr = control_->GetIDsOfNames(member.c_str(), &id);
    if (FAILED(hr)) {
        Line("error: " + tvdriver::DescribeHResult(hr) + ": unknown member '" + member + "'");
        return false;
    }
    // Invoke gets copies of the values, in the order they were parsed.
    std::vector<Variant> values;
    for (const auto& a : args) values.push_back(a.value);
    Variant result;
    hr = control_->Invoke(id, values.data(), static_cast<unsigned>(values.size()), &result);
    bool ok = SUCCEEDED(hr);
    if (ok) {
        Line("result: " + result.Describe());
        for (size_t i = 0; i < args.size(); ++i)
            if (args[i].out != tvdriver::Argument::Out::None)
                Line("out[" + std::to_string(i) + "]: " + args[i].OutText());
    } else {
        Line("error: " + tvdriver::DescribeHResult(hr) + ": " + member);
    }
    // Done after a failed Invoke too, so that what this call posted is printed before the next
    // call starts.
    Pump();
    return ok;
}

bool Driver::RunSource(const CallSource& s) {
    if (!s.script) return RunLine(s.text);
    std::ifstream file;
    if (s.text != "-") {
        file.open(s.text);
        if (!file) {
            Line("error: cannot read script '" + s.text + "'");
            return false;
        }
    }
    // Both branches are lvalues that convert to std::istream, so this binds to the chosen stream
    // itself and copies nothing.
    std::istream& in = s.text == "-" ? std::cin : file;
    bool ok = true;
    std::string line;
    while (std::getline(in, line)) {
        // '\r' counts as blank, so an empty line of a script with CRLF line ends is skipped as
        // well. A '#' marks a comment only as the first character after the indentation.
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        // RunLine stands on the left of && so that it runs even after an earlier failure. One bad
        // line makes the result false but does not stop the script.
        ok = RunLine(line) && ok;
    }
    return ok;
}

// Goes from the inside out: control window, control, host window. The pumps in between let
// messages sent on the way out reach a host that still exists. Each step checks what there is, so
// it also fits a Create that failed early.
void Driver::Teardown() {
    if (window_ && windowCreated_) window_->DestroyControlWindow();
    window_.reset();
    Pump();
    control_.reset();
    Pump();
    if (host_) DestroyWindow(host_);
    host_ = nullptr;
    // No exec() loop runs in this program, and plain event processing leaves deleteLater()
    // requests from outside such a loop pending, so they are asked for by type.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Pump();
}

int Driver::Run() {
    bool ok = true;
    // Registrations come first, so a module registered here can serve the creation below. Each one
    // is tried, even after a failure.
    for (const auto& r : o_.registrations) ok = Register(r) && ok;
    if (o_.progId.empty() && !o_.clsid) return ok ? kExitOk : kExitFailed;

    if (o_.autoModal || !o_.forms.empty())
        platform::SetModalHook([this](const std::string& name) -> std::optional<int> {
            const auto form = o_.forms.find(name);
            platform::IPathForm* shown = platform::ShownPathForm();
            // The paths are used only if the dialog was named by --form and a path form is on
            // show. Otherwise the general answer below applies, even to a named dialog.
            if (form != o_.forms.end() && shown) {
                shown->SetPaths(form->second);
                Line("modal: " + name + " (form)");
                return IDOK;
            }
            Line("modal: " + name);
            // Named forms alone never leave a dialog waiting for an operator.
            return o_.autoModal ? IDOK : IDCANCEL;
        });
    if (Create() && control_) {
        for (const auto& s : o_.calls) ok = RunSource(s) && ok;
    } else {
        ok = false;
    }
    Teardown();
    // The hook captures this, so it must not stay set after the driver is gone.
    platform::SetModalHook(nullptr);
    return ok ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = ParseOptions(argc, argv);
    if (!options) return kExitUsage;
    try {
        // Both overrides are in place before the driver registers or creates anything.
        if (!options->registry.empty()) platform::Registry::SetPathOverride(options->registry);
        if (!options->moduleDir.empty()) platform::SetModuleFolderOverride(options->moduleDir);
        // QApplication picks its platform plugin when constructed, so this has to come before it.
        // A value set by the caller wins.
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication keeps references to these, so they are declared before it and outlive it.
        // Qt sees only the program name, not the driver's options.
        int qtArgc = 1;
        char name[] = "tvdriver";
        char* qtArgv[] = {name, nullptr};
        QApplication app(qtArgc, qtArgv);
        platform::qt::BindThread();
        // The driver is a temporary, so it is gone before the thread is unbound.
        int rc = Driver(*options).Run();
        platform::qt::UnbindThread();
        return rc;
    } catch (const std::exception& e) {
        Line(std::string("error: ") + e.what());
        return kExitFailed;
    }
}
