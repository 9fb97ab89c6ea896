// Lines of the host's log, TARVEL_LOG_LINES a pass (default 20,000), each to
// the form's pane (which the window thread, this benchmark's main thread,
// shows), the status bar and the day's file, through CHostLog:
// - file: the window thread gives lines for the file only (WriteLogFile, no
//   pane); the pass ends when the file holds every line.
// - worker: a worker thread gives the lines while the window thread shows
//   them; the pass ends when the pane has shown every line and the file
//   holds every line.
// - window: the window thread gives the lines (each shown at once); the pass
//   ends when the file holds every line; "window_ms": until the window
//   thread's last call returned.
// - window_slow_file: as window, with TARVEL_LOG_SLOW_LINES lines a pass
//   (default 5,000), each taking TARVEL_LOG_SLOW_US more (default 100 us) to
//   reach the file, a slow disk; the pass is the window thread's calls only,
//   the file written after.
// Baseline, timed by turns in the same run: the log's earlier way, where the
// thread that gives a line opens the day's file, appends the line and closes
// the file, then sends the line to the pane (directly on the window thread),
// with no lock between them; for window_slow_file with the same extra time
// per line. Counters "ms", "base_ms" (see tvbench::ReportMs), "ratio" (the
// time of a pass over the baseline's: above 1 when it costs more), "line_us"
// and "base_line_us" (a pass's median time a line).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_qt.h"
#include "bench/bench_support.h"
#include "host/host_log.h"

namespace {

int LineCount() {
    const char* v = std::getenv("TARVEL_LOG_LINES");
    const int n = v && *v ? std::atoi(v) : 20000;
    return n > 0 ? n : 1;
}

int SlowLineCount() {
    const char* v = std::getenv("TARVEL_LOG_SLOW_LINES");
    const int n = v && *v ? std::atoi(v) : 5000;
    return n > 0 ? n : 1;
}

std::chrono::microseconds SlowFileTime() {
    const char* v = std::getenv("TARVEL_LOG_SLOW_US");
    return std::chrono::microseconds(v && *v ? std::atoi(v) : 100);
}

// Busy for `time`, as a slow write would keep its thread.
void Spend(std::chrono::microseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
    }
}

const char* const kTexts[] = {
    "Program ...",
    "USB unit 1 (serial 5): sites 0x0005 took part, sites 0x0001 passed.",
    "Error : x.bin\n09:05:07\tFile Load OK.",
    "Program OK.",
};
std::string_view Text(int i) { return kTexts[i % 4]; }

// The earlier way: the line to the file on the giving thread, opened,
// appended and closed each time, then to the pane.
class PerLineLog {
public:
    PerLineLog(std::string folder, CLogPane& pane, CHostLog::StatusSink sink, std::chrono::microseconds extra = {})
        : folder_(std::move(folder)), pane_(&pane), sink_(std::move(sink)), extra_(extra) {}

    void AppendLogLine(std::string_view text) {
        const std::time_t now = std::time(nullptr);
        QString shown;
        if (!text.empty()) {
            WriteLine(text, now);
            shown = QString::fromStdString(EscapeLogText(text.substr(0, 1023)));
        }
        QMetaObject::invokeMethod(
            pane_,
            [pane = pane_, shown, now, sink = sink_] {
                if (!shown.isEmpty() && sink) sink(shown);
                pane->AppendLine(shown, now);
            },
            Qt::AutoConnection);
    }

    // The line to the file only.
    void WriteLogFile(std::string_view text) { WriteLine(text, std::time(nullptr)); }

    std::string FilePath() const { return folder_ + "/" + LogFileNameFor(std::time(nullptr)); }

private:
    void WriteLine(std::string_view text, std::time_t when) const {
        mkdir(folder_.c_str(), 0755);
        std::tm local{};
        localtime_r(&when, &local);
        char stamp[16];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
        std::string line = std::string(stamp) + '\t' + EscapeLogText(text.substr(0, 1023)) + '\n';
        const int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return;
        const int fd = openat(dir, LogFileNameFor(when).c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        close(dir);
        if (fd < 0) return;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
            close(fd);
            return;
        }
        if (extra_.count()) Spend(extra_);
        size_t done = 0;
        while (done < line.size()) {
            ssize_t n = write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    }

    std::string folder_;
    CLogPane* pane_;
    CHostLog::StatusSink sink_;
    std::chrono::microseconds extra_;
};

// Both sides of a row: the log and the earlier way, each with a pane and a
// folder of its own, counting the lines their panes showed.
struct Sides {
    tvbench::ScratchFolder newFolder{"tarvel-log-bench"}, oldFolder{"tarvel-log-bench-base"};
    CLogPane newPane, oldPane;
    int newShown = 0, oldShown = 0;
    CHostLog log{newFolder.path};
    PerLineLog old;

    explicit Sides(std::chrono::microseconds extra = {})
        : old(oldFolder.path + "/Log", oldPane, [this](const QString&) { ++oldShown; }, extra) {
        log.AttachPane(&newPane);
        log.SetStatusSink([this](const QString&) { ++newShown; });
        if (extra.count()) log.SetWriteHook([extra](std::string_view) { Spend(extra); });
    }
    ~Sides() {
        log.Flush();
        log.AttachPane(nullptr);
    }
    // Before a pass of a side (untimed): its day file gone, its pane empty.
    void ResetNew() {
        log.Flush();
        std::remove(log.LogFilePath(log.Now()).c_str());
        newPane.clear();
        newShown = 0;
    }
    void ResetOld() {
        std::remove(old.FilePath().c_str());
        oldPane.clear();
        oldShown = 0;
    }
};

// The window thread serves the pane until `shown` reaches `lines`.
void ShowUntil(const int& shown, int lines) {
    while (shown < lines) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void ReportLines(benchmark::State& state, const tvbench::Turns& t, int lines) {
    tvbench::ReportMs(state, "ms", t.op);
    tvbench::ReportMs(state, "base_ms", t.base[0]);
    tvbench::ReportRatio(state, "ratio", t.op, t.base[0], tvbench::kTimeRatio);
    state.counters["line_us"] = tvbench::Median(t.op) * 1e6 / lines;
    state.counters["base_line_us"] = tvbench::Median(t.base[0]) * 1e6 / lines;
    state.counters["lines"] = lines;
}

void BM_HostLogWorkerLines(benchmark::State& state) {
    tvbench::App();
    const int lines = LineCount();
    Sides s;
    auto worker = [&](auto& log) {
        std::thread give([&] {
            for (int i = 0; i < lines; ++i) log.AppendLogLine(Text(i));
        });
        return give;
    };
    tvbench::Side op{[&] { s.ResetNew(); },
                     [&] {
                         std::thread give = worker(s.log);
                         ShowUntil(s.newShown, lines);
                         give.join();
                         s.log.Flush();
                     }};
    tvbench::Side base{[&] { s.ResetOld(); },
                       [&] {
                           std::thread give = worker(s.old);
                           ShowUntil(s.oldShown, lines);
                           give.join();
                       }};
    ReportLines(state, tvbench::TimeByTurns(state, 0, op, {base}), lines);
}

void BM_HostLogWindowLines(benchmark::State& state) {
    tvbench::App();
    const int lines = LineCount();
    Sides s;
    std::vector<double> window;
    tvbench::Side op{[&] { s.ResetNew(); },
                     [&] {
                         window.push_back(tvbench::SecondsOnce([&] {
                             for (int i = 0; i < lines; ++i) s.log.AppendLogLine(Text(i));
                         }));
                         s.log.Flush();
                     }};
    tvbench::Side base{[&] { s.ResetOld(); },
                       [&] {
                           for (int i = 0; i < lines; ++i) s.old.AppendLogLine(Text(i));
                       }};
    ReportLines(state, tvbench::TimeByTurns(state, 0, op, {base}), lines);
    tvbench::ReportMs(state, "window_ms", window);
    if (s.newShown != lines || s.oldShown != lines) state.SkipWithError("a pane missed lines");
}

void BM_HostLogWindowLinesSlowFile(benchmark::State& state) {
    tvbench::App();
    const int lines = SlowLineCount();
    Sides s(SlowFileTime());
    tvbench::Side op{[&] { s.ResetNew(); },
                     [&] {
                         for (int i = 0; i < lines; ++i) s.log.AppendLogLine(Text(i));
                     }};
    tvbench::Side base{[&] { s.ResetOld(); },
                       [&] {
                           for (int i = 0; i < lines; ++i) s.old.AppendLogLine(Text(i));
                       }};
    ReportLines(state, tvbench::TimeByTurns(state, 0, op, {base}), lines);
    state.counters["slow_us"] = static_cast<double>(SlowFileTime().count());
    if (s.newShown != lines || s.oldShown != lines) state.SkipWithError("a pane missed lines");
}

void BM_HostLogFileLines(benchmark::State& state) {
    tvbench::App();
    const int lines = LineCount();
    Sides s;
    tvbench::Side op{[&] { s.ResetNew(); },
                     [&] {
                         for (int i = 0; i < lines; ++i) s.log.WriteLogFile("%s", kTexts[i % 4]);
                         s.log.Flush();
                     }};
    tvbench::Side base{[&] { s.ResetOld(); },
                       [&] {
                           for (int i = 0; i < lines; ++i) s.old.WriteLogFile(Text(i));
                       }};
    ReportLines(state, tvbench::TimeByTurns(state, 0, op, {base}), lines);
}

}  // namespace

BENCHMARK(BM_HostLogFileLines)->Apply(tvbench::Configure);
BENCHMARK(BM_HostLogWorkerLines)->Apply(tvbench::Configure);
BENCHMARK(BM_HostLogWindowLines)->Apply(tvbench::Configure);
BENCHMARK(BM_HostLogWindowLinesSlowFile)->Apply(tvbench::Configure);
