#include "host/host_log.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

std::time_t LocalTimeOf(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

class HostLogTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        log.SetClock([this] { return now; });
    }
    // The day's file once every line given is in it.
    std::string Day(const char* name) {
        log.Flush();
        return tvtest::ReadFile(env.moduleDir() + "/Log/" + name);
    }

    std::time_t now = LocalTimeOf(2026, 12, 14, 9, 5, 7);
    CHostLog log;  // the program's folder: the test's module folder
};

TEST_F(HostLogTest, NamesTheFileByTheDayAndAppendsAcrossDays) {
    EXPECT_EQ(log.LogFolder(), env.moduleDir() + "/Log");
    ASSERT_FALSE(fs::exists(log.LogFolder()));

    log.WriteLogFile("Device arrival.");
    log.WriteLogFile("%s.", "Tarvel-K");
    now = LocalTimeOf(2026, 12, 15, 0, 0, 1);
    log.WriteLogFile("Exit.\n");
    now = LocalTimeOf(2026, 12, 14, 23, 59, 59);
    log.WriteLogFile("late");

    EXPECT_EQ(Day("20261214.txt"), "09:05:07\tDevice arrival.\n09:05:07\tTarvel-K.\n23:59:59\tlate\n");
    EXPECT_EQ(Day("20261215.txt"), "00:00:01\tExit.\n\n");
    EXPECT_EQ(LogFileNameFor(LocalTimeOf(2027, 1, 2)), "20270102.txt");
}

TEST_F(HostLogTest, KeepsTheLinesAlreadyInTheFile) {
    tvtest::WriteFile(log.LogFilePath(now), "08:00:00\tearlier\n");
    log.WriteLogFile("later");
    EXPECT_EQ(Day("20261214.txt"), "08:00:00\tearlier\n09:05:07\tlater\n");
}

TEST_F(HostLogTest, CutsLongTextsAndLeavesAFileWhereTheFolderWouldBe) {
    log.WriteLogFile("%s", std::string(1500, 'x').c_str());
    EXPECT_EQ(Day("20261214.txt"), "09:05:07\t" + std::string(1023, 'x') + "\n");

    tvtest::WriteFile(env.Path("blocked/Log"), "a file where the folder would be");
    CHostLog blocked(env.Path("blocked"));
    blocked.WriteLogFile("lost");  // no crash, no file
    blocked.Flush();
    EXPECT_FALSE(fs::is_directory(env.Path("blocked/Log")));
}

// A planted link in the day file's place, or a linked log folder, never gets
// the line: the target stays as it was and the line is lost.
TEST_F(HostLogTest, LinesNeverFollowAPlantedLink) {
    const std::string target = env.Path("elsewhere/secret.txt");
    tvtest::WriteFile(target, "keep me\n");
    fs::create_directories(log.LogFolder());
    fs::create_symlink(target, log.LogFilePath(now));
    log.WriteLogFile("to the link");
    log.Flush();
    EXPECT_EQ(tvtest::ReadFile(target), "keep me\n");
    EXPECT_TRUE(fs::is_symlink(log.LogFilePath(now)));

    // A hard link to another file is refused too.
    fs::remove(log.LogFilePath(now));
    fs::create_hard_link(target, log.LogFilePath(now));
    log.WriteLogFile("to the hard link");
    log.Flush();
    EXPECT_EQ(tvtest::ReadFile(target), "keep me\n");

    fs::create_directories(env.Path("linked/real"));
    fs::create_symlink(env.Path("linked/real"), env.Path("linked/Log"));
    CHostLog linked(env.Path("linked"));
    linked.SetClock([this] { return now; });
    linked.WriteLogFile("to the linked folder");
    linked.Flush();
    EXPECT_FALSE(fs::exists(env.Path("linked/real/20261214.txt")));
}

TEST(EscapeLogText, ControlCharactersCannotStartALine) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text 100%", "plain text 100%"},
        {"a\tb", "a\tb"},
        {"name\n23:59:59\tforged", "name\\n23:59:59\tforged"},
        {"cr\rlf\r\n", "cr\\rlf\\r\n"},
        {"Exit.\n", "Exit.\n"},
        {"\x1B[2Jbell\x07 del\x7F nul", "\\x1B[2Jbell\\x07 del\\x7F nul"},
        {"sep\xE2\x80\xA8" "para\xE2\x80\xA9" "nel\xC2\x85" "end", "sep\\u2028para\\u2029nel\\u0085end"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xC2\xA9", "caf\xC3\xA9 \xE2\x82\xAC \xC2\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeLogText(c.in), c.out) << c.in;
        EXPECT_EQ(EscapeLogText(c.out), c.out) << "escaping twice changes nothing: " << c.in;
    }
}

TEST_F(HostLogTest, OutsideTextCannotForgeAFileLine) {
    log.WriteLogFile("Error : %s.", "x.bin\n09:05:07\tFile Load OK");
    EXPECT_EQ(Day("20261214.txt"), "09:05:07\tError : x.bin\\n09:05:07\tFile Load OK.\n");
}

TEST_F(HostLogTest, AppendLogLineFillsPaneStatusBarAndFile) {
    CLogPane pane;
    std::vector<QString> status;
    log.SetStatusSink([&](const QString& text) { status.push_back(text); });

    log.AppendLogLine("before the form");  // no form: nothing anywhere
    log.Flush();
    EXPECT_FALSE(fs::exists(log.LogFilePath(now)));

    log.AttachPane(&pane);
    log.AppendLogLine("Program %d ...");
    now += 3;
    log.AppendLogLine("bad\rname");
    log.AppendLogLine("");

    EXPECT_EQ(pane.toPlainText(), "09:05:07 Program %d ...\n09:05:10 bad\\rname\n\n");
    EXPECT_EQ(status, (std::vector<QString>{"Program %d ...", "bad\\rname"}));
    EXPECT_EQ(Day("20261214.txt"), "09:05:07\tProgram %d ...\n09:05:10\tbad\\rname\n");
    log.AttachPane(nullptr);
}

TEST_F(HostLogTest, PaneIsClearedAtItsTextLimit) {
    CLogPane pane;
    pane.SetTextLimit(30);
    log.AttachPane(&pane);
    log.AppendLogLine("0123456789");  // 20 characters with time and line end
    log.AppendLogLine("abc");
    EXPECT_EQ(pane.toPlainText(), "09:05:07 0123456789\n09:05:07 abc\n");
    log.AppendLogLine("next");  // 33 characters reached: cleared first
    EXPECT_EQ(pane.toPlainText(), "09:05:07 next\n");
    log.AttachPane(nullptr);
}

TEST_F(HostLogTest, WorkerThreadLinesReachThePaneThroughItsThread) {
    CLogPane pane;
    log.AttachPane(&pane);
    std::thread worker([this] {
        log.AppendLogLine("Read Start ...");
        log.AppendLogLine("Read OK.");
    });
    worker.join();
    EXPECT_EQ(Day("20261214.txt"), "09:05:07\tRead Start ...\n09:05:07\tRead OK.\n");
    EXPECT_EQ(pane.toPlainText(), "");  // not before the window thread runs its events
    QCoreApplication::processEvents();
    EXPECT_EQ(pane.toPlainText(), "09:05:07 Read Start ...\n09:05:07 Read OK.\n");
    log.AttachPane(nullptr);
}

// A control's line sent to the window thread while a worker waits comes after
// the worker's lines still on their way there.
TEST_F(HostLogTest, PaneKeepsTheOrderOfLinesFromBothThreads) {
    CLogPane pane;
    std::vector<QString> status;
    log.SetStatusSink([&](const QString& text) { status.push_back(text); });
    log.AttachPane(&pane);
    std::thread worker([this] { log.AppendLogLine("Clear Buffer ..."); });
    worker.join();
    log.AppendLogLine("No device library: run Upload Library first.");
    const std::string ordered = "09:05:07 Clear Buffer ...\n09:05:07 No device library: run Upload Library first.\n";
    EXPECT_EQ(pane.toPlainText().toStdString(), ordered);
    QCoreApplication::processEvents();
    EXPECT_EQ(pane.toPlainText().toStdString(), ordered);  // shown once
    EXPECT_EQ(status, (std::vector<QString>{"Clear Buffer ...", "No device library: run Upload Library first."}));
    log.AttachPane(nullptr);
}

// How many descriptors of this process are open on `path`.
int OpenCount(const std::string& path) {
    const fs::path file = fs::weakly_canonical(path);
    int count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec) == file) ++count;
    }
    return count;
}

// Holds the log's file thread at the first line it is about to write until
// released; a line written on a thread that gave it is counted, not held
// (and counts as reaching the hold, so no one waits for it in vain).
class FileHold {
public:
    explicit FileHold(CHostLog& log) {
        log.SetWriteHook([this](std::string_view line) {
            ++seen_;
            if (giving) {
                std::lock_guard lock(mu_);
                onGivingThread_.emplace_back(line);
            }
            if (held_.exchange(true)) return;
            entered_.set_value();
            if (!giving) released_.wait();
        });
    }
    void WaitUntilHeld() { entered_.get_future().wait(); }
    void Release() { release_.set_value(); }
    std::vector<std::string> OnGivingThread() {
        std::lock_guard lock(mu_);
        return onGivingThread_;
    }
    // Lines the file's thread was about to write.
    size_t Seen() const { return seen_; }

    // Set on the threads that give lines (the window thread, a worker).
    static thread_local bool giving;

private:
    std::promise<void> entered_, release_;
    std::shared_future<void> released_ = release_.get_future().share();
    std::atomic<bool> held_{false};
    std::atomic<size_t> seen_{0};
    std::mutex mu_;
    std::vector<std::string> onGivingThread_;
};
thread_local bool FileHold::giving = false;

// The file's thread is held at a worker's line: the window thread's lines
// still go to the pane at once, none waits for the file, and once the file
// is free it gets every line in the pane's order.
TEST_F(HostLogTest, TheWindowThreadNeverWaitsOnTheFile) {
    CLogPane pane;
    log.AttachPane(&pane);
    FileHold hold(log);
    FileHold::giving = true;
    std::thread worker([this] {
        FileHold::giving = true;
        log.AppendLogLine("Program ...");
    });
    worker.join();
    log.WriteLogFile("Device remove complete.");
    log.AppendLogLine("USB unit 2 (serial 1) does not answer.");
    log.AppendLogLine("Program Fail.");
    log.AppendLogLine("");

    EXPECT_EQ(pane.toPlainText().toStdString(),
              "09:05:07 Program ...\n09:05:07 USB unit 2 (serial 1) does not answer.\n09:05:07 Program Fail.\n\n");
    EXPECT_EQ(hold.OnGivingThread(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(log.LogFilePath(now)));  // the file's thread is still held
    hold.Release();
    EXPECT_EQ(Day("20261214.txt"),
              "09:05:07\tProgram ...\n09:05:07\tDevice remove complete.\n"
              "09:05:07\tUSB unit 2 (serial 1) does not answer.\n09:05:07\tProgram Fail.\n");
    FileHold::giving = false;
    log.SetWriteHook(nullptr);
    log.AttachPane(nullptr);
}

// Flush on another thread while the file's thread holds a line it has taken
// and not written: Flush must wait, and return with the line in the file.
// Whichever comes first, Flush waiting or Flush returning, is recorded before
// the line is let go, so no clock decides the outcome.
TEST_F(HostLogTest, FlushWaitsForALineTheFileThreadTookAndHasNotWritten) {
    const std::string line = "USB unit 2 (serial 1) was still at work when the operation ended: its result is not known.";
    FileHold hold(log);
    log.WriteLogFile("%s", line.c_str());
    hold.WaitUntilHeld();

    std::mutex mu;
    std::condition_variable changed;
    std::string first;  // "Flush waits" or "Flush returned", whichever came first
    const auto happened = [&](const char* what) {
        std::lock_guard lock(mu);
        if (first.empty()) first = what;
        changed.notify_all();
    };
    log.SetFlushWaitHook([&] { happened("Flush waits"); });
    const std::string path = log.LogFilePath(now);
    std::string inFileAtReturn;
    std::thread flusher([&] {
        log.Flush();
        inFileAtReturn = fs::exists(path) ? tvtest::ReadFile(path) : "(no file)";
        happened("Flush returned");
    });
    std::string seen;
    {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return !first.empty(); });
        seen = first;
    }
    hold.Release();
    flusher.join();
    log.SetFlushWaitHook(nullptr);
    log.SetWriteHook(nullptr);

    EXPECT_EQ(seen, "Flush waits");  // not returned while the line is held unwritten
    EXPECT_EQ(inFileAtReturn, "09:05:07\t" + line + "\n");
}

// The file kept open gives way to the next day's file, and to a new one when
// the file or its folder was removed or moved away; the lines still waiting
// when the log ends are written.
TEST_F(HostLogTest, TheKeptFileFollowsTheDayAndItsPlaceAndNothingIsLostAtTheEnd) {
    const std::string folder = log.LogFolder();
    log.WriteLogFile("first");
    EXPECT_EQ(Day("20261214.txt"), "09:05:07\tfirst\n");
    EXPECT_EQ(OpenCount(folder + "/20261214.txt"), 1);  // kept open for the next line

    now = LocalTimeOf(2026, 12, 15, 0, 0, 1);
    log.WriteLogFile("next day");
    EXPECT_EQ(Day("20261215.txt"), "00:00:01\tnext day\n");
    EXPECT_EQ(Day("20261214.txt"), "09:05:07\tfirst\n");
    EXPECT_EQ(OpenCount(folder + "/20261214.txt"), 0);
    EXPECT_EQ(OpenCount(folder + "/20261215.txt"), 1);

    const struct {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"file removed", [&] { fs::remove(folder + "/20261215.txt"); }},
        {"folder removed", [&] { fs::remove_all(folder); }},
        {"folder moved", [&] { fs::rename(folder, env.Path("moved")); }},
        {"file replaced", [&] {
             fs::rename(folder + "/20261215.txt", env.Path("aside.txt"));
             tvtest::WriteFile(folder + "/20261215.txt", "");
         }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        log.WriteLogFile("%s", step.what);
        EXPECT_EQ(Day("20261215.txt"), "00:00:01\t" + std::string(step.what) + "\n");
    }
    EXPECT_EQ(tvtest::ReadFile(env.Path("moved/20261215.txt")), "00:00:01\tfolder removed\n");
    EXPECT_EQ(tvtest::ReadFile(env.Path("aside.txt")), "00:00:01\tfolder moved\n");

    // Lines still waiting for the file when the log ends.
    auto ending = std::make_unique<CHostLog>();
    ending->SetClock([this] { return now; });
    FileHold hold(*ending);
    FileHold::giving = true;
    ending->WriteLogFile("Stop the process and USB.");
    hold.WaitUntilHeld();
    ending->WriteLogFile("Exit.\n");
    hold.Release();
    ending.reset();
    FileHold::giving = false;
    EXPECT_EQ(hold.OnGivingThread(), std::vector<std::string>{});
    EXPECT_EQ(OpenCount(folder + "/20261215.txt"), 1);  // the test's own log only
    EXPECT_EQ(tvtest::ReadFile(folder + "/20261215.txt"),
              "00:00:01\tfile replaced\n00:00:01\tStop the process and USB.\n00:00:01\tExit.\n\n");
}

std::string NotWrittenLine(const std::string& path, const std::string& cause) {
    return "The log file " + path + " could not be written (" + cause +
           "): lines are missing from the log files until they can be written again.";
}

std::string WrittenAgainLine(const std::string& path, size_t missing) {
    return "The log file " + path + " is written again: " + std::to_string(missing) +
           (missing == 1 ? " line is" : " lines are") + " missing from the log files.";
}

// A disk with room for `room` more bytes of the log: a write takes what fits
// and the next one fails with ENOSPC. Counts writes made on the test's own
// thread (the window's), which must be none.
class FullDisk {
public:
    explicit FullDisk(size_t room) : room_(room) {}
    CHostLog::FileWrite Write() {
        return [this](int fd, const void* data, size_t size) -> ssize_t {
            if (std::this_thread::get_id() == testThread_) ++onTestThread_;
            const size_t n = std::min(size, room_.load());
            if (n == 0) {
                errno = ENOSPC;
                return -1;
            }
            const ssize_t written = ::write(fd, data, n);
            if (written > 0) room_ -= static_cast<size_t>(written);
            return written;
        };
    }
    int OnTestThread() const { return onTestThread_; }

private:
    std::atomic<size_t> room_;
    std::atomic<int> onTestThread_{0};
    const std::thread::id testThread_ = std::this_thread::get_id();
};

// The process may write files up to `bytes` (a write past it fails with
// EFBIG, no signal) until the object goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldSignal_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limited = old_;
        limited.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldSignal_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t oldSignal_{};
};

// The log file fails in each way while five pane lines, each with a
// file-only line, are given, and then works again. The pane tells the
// failure once, with its cause and the file's name, at the first line lost;
// the first line written again is preceded in the file by the count of
// lines missing, which the pane shows too; a line cut short counts as
// missing and the file goes on with a line of its own; the lines after that
// are in the file and nothing more is said.
TEST_F(HostLogTest, AFileThatCannotBeWrittenIsToldOnceAndTheMissingLinesCounted) {
    using Fault = std::function<std::shared_ptr<void>(CHostLog&, const std::string& folder)>;
    const auto fullDisk = [](size_t room) -> Fault {
        return [room](CHostLog& log, const std::string&) {
            auto disk = std::make_shared<FullDisk>(room);
            log.SetFileWrite(disk->Write());
            return std::shared_ptr<void>(disk.get(), [&log, disk](void*) {
                EXPECT_EQ(disk->OnTestThread(), 0);
                log.SetFileWrite(nullptr);
            });
        };
    };
    // The day's file put aside for `planted` in its place until the fault goes.
    const auto replaced = [](std::function<void(const std::string& file)> planted) -> Fault {
        return [planted](CHostLog&, const std::string& folder) {
            const std::string file = folder + "/20261214.txt";
            fs::rename(file, folder + "/aside.txt");
            planted(file);
            return std::shared_ptr<void>(nullptr, [file](void*) { fs::remove(file); });
        };
    };
    // Each of the five gives "hh:mm:ss<TAB>line n\n" (16 bytes) and
    // "hh:mm:ss<TAB>file only n\n" (21 bytes) to the file.
    const struct Row {
        const char* what;
        size_t room;     // bytes of the ten lines that reach the file
        size_t failsAt;  // the pane line after which the failure is told
        size_t missing;  // of the ten
        bool fresh;      // the file written again is a new one
        const char* cause;
        Fault fail;
    } rows[] = {
        {"no room from the first byte", 0, 1, 10, false, "No space left on device", fullDisk(0)},
        {"room for part of the first line", 5, 1, 10, false, "No space left on device", fullDisk(5)},
        {"room for the first two lines exactly", 37, 2, 8, false, "No space left on device", fullDisk(37)},
        {"a file size limit inside the fourth line", 57, 2, 7, false, "File too large",
         [](CHostLog&, const std::string& folder) {
             const auto size = fs::file_size(folder + "/20261214.txt");
             return std::shared_ptr<void>(std::make_shared<FileSizeLimit>(size + 57));
         }},
        {"a file where the folder would be", 0, 1, 10, true, "Not a directory",
         [](CHostLog&, const std::string& folder) {
             fs::rename(folder, folder + ".aside");
             tvtest::WriteFile(folder, "not a folder");
             return std::shared_ptr<void>(nullptr, [folder](void*) { fs::remove(folder); });
         }},
        {"a folder in the day file's place", 0, 1, 10, true, "Is a directory",
         replaced([](const std::string& file) { fs::create_directory(file); })},
        {"a link planted in the day file's place", 0, 1, 10, true, "Too many levels of symbolic links",
         replaced([](const std::string& file) {
             fs::create_symlink(fs::path(file).parent_path() / "aside.txt", file);
         })},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string program = env.Path("program " + std::to_string(&row - rows));
        fs::create_directories(program);
        CHostLog rowLog(program);
        rowLog.SetClock([this] { return now; });
        const std::string folder = rowLog.LogFolder(), path = rowLog.LogFilePath(now);
        CLogPane pane;
        std::vector<QString> status;
        rowLog.SetStatusSink([&](const QString& text) { status.push_back(text); });
        rowLog.AttachPane(&pane);

        rowLog.AppendLogLine("before");
        rowLog.Flush();
        std::string given, shown = "09:05:07 before\n";
        {
            const auto fault = row.fail(rowLog, folder);
            for (size_t i = 1; i <= 5; ++i) {
                const std::string text = "line " + std::to_string(i);
                given += "09:05:07\t" + text + "\n09:05:07\tfile only " + std::to_string(i) + "\n";
                rowLog.AppendLogLine(text);
                rowLog.WriteLogFile("file only %zu", i);
                rowLog.Flush();
                QCoreApplication::processEvents();
                shown += "09:05:07 " + text + "\n";
                if (i == row.failsAt) shown += "09:05:07 " + NotWrittenLine(path, row.cause) + "\n";
                EXPECT_EQ(pane.toPlainText().toStdString(), shown) << "after line " << i;
            }
        }
        for (const char* text : {"line 6", "line 7"}) {
            rowLog.AppendLogLine(text);
            rowLog.Flush();
            QCoreApplication::processEvents();
        }
        shown += "09:05:07 line 6\n09:05:07 " + WrittenAgainLine(path, row.missing) + "\n09:05:07 line 7\n";
        EXPECT_EQ(pane.toPlainText().toStdString(), shown);
        ASSERT_EQ(status.size(), 10u);
        EXPECT_EQ(status[row.failsAt + 1].toStdString(), NotWrittenLine(path, row.cause));

        // What had room stays; a line cut short is ended before the file goes on.
        std::string kept = row.fresh ? "" : "09:05:07\tbefore\n" + given.substr(0, row.room);
        if (!kept.empty() && !kept.ends_with('\n')) kept += '\n';
        EXPECT_EQ(tvtest::ReadFile(path), kept + "09:05:07\t" + WrittenAgainLine(path, row.missing) +
                                              "\n09:05:07\tline 6\n09:05:07\tline 7\n");
        rowLog.AttachPane(nullptr);
    }
}

// A file's lines without their line ends.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Lines wait for the file in a bounded room: while the file's thread is held
// at a line, the oldest of those given after it make way for the newest. A
// file that writes again holds the newest lines after the count of those
// dropped; one that never writes is handed no more than the room holds, and
// the pane tells its failure once for them all.
TEST_F(HostLogTest, LinesWaitingForTheFileStayBounded) {
    // "hh:mm:ss<TAB>nnnnn", the pad and the line end: 128 bytes, so that
    // the room is filled to its last byte.
    const std::string pad(113, '.');
    static_assert(CHostLog::kWaitingBytesLimit % 128 == 0);
    const size_t room = CHostLog::kWaitingBytesLimit / 128;  // lines that fit
    const size_t given = room + 1000;
    const auto text = [&](size_t i) {
        char number[8];
        std::snprintf(number, sizeof number, "%05zu", i);
        return number + pad;
    };
    for (const bool writes : {true, false}) {
        SCOPED_TRACE(writes ? "the file writes" : "the file never writes");
        const std::string program = env.Path(writes ? "writes" : "never");
        fs::create_directories(program);
        CHostLog held(program);
        held.SetClock([this] { return now; });
        const std::string path = held.LogFilePath(now);
        CLogPane pane;
        held.AttachPane(&pane);
        FullDisk disk(0);
        if (!writes) held.SetFileWrite(disk.Write());
        {
            FileHold hold(held);
            held.WriteLogFile("%s", text(0).c_str());
            hold.WaitUntilHeld();
            for (size_t i = 1; i <= given; ++i) held.WriteLogFile("%s", text(i).c_str());
            hold.Release();
            held.Flush();
            EXPECT_EQ(hold.Seen(), 1 + room);
            held.SetWriteHook(nullptr);
        }
        QCoreApplication::processEvents();
        if (writes) {
            // The first line, the count of those dropped, the newest lines.
            std::vector<std::string> expected{"09:05:07\t" + text(0),
                                              "09:05:07\t" + WrittenAgainLine(path, given - room)};
            for (size_t i = given - room + 1; i <= given; ++i) expected.push_back("09:05:07\t" + text(i));
            const std::vector<std::string> lines = LinesOf(tvtest::ReadFile(path));
            EXPECT_EQ(lines.size(), expected.size());
            const auto [line, want] = std::mismatch(lines.begin(), lines.end(), expected.begin(), expected.end());
            EXPECT_EQ(line == lines.end() ? "(the end)" : *line, want == expected.end() ? "(the end)" : *want)
                << "line " << line - lines.begin() + 1;
            EXPECT_EQ(pane.toPlainText().toStdString(), "09:05:07 " + WrittenAgainLine(path, given - room) + "\n");
        } else {
            EXPECT_EQ(pane.toPlainText().toStdString(),
                      "09:05:07 " + NotWrittenLine(path, "No space left on device") + "\n");
            held.SetFileWrite(nullptr);
            held.WriteLogFile("written again");
            held.Flush();
            EXPECT_EQ(tvtest::ReadFile(path),
                      "09:05:07\t" + WrittenAgainLine(path, given + 1) + "\n09:05:07\twritten again\n");
            // A failure after the file was written again is told again.
            held.SetFileWrite(disk.Write());
            held.WriteLogFile("lost again");
            held.Flush();
            QCoreApplication::processEvents();
            EXPECT_EQ(pane.toPlainText().toStdString(),
                      "09:05:07 " + NotWrittenLine(path, "No space left on device") + "\n09:05:07 " +
                          WrittenAgainLine(path, given + 1) + "\n09:05:07 " +
                          NotWrittenLine(path, "No space left on device") + "\n");
            held.SetFileWrite(nullptr);
        }
        held.AttachPane(nullptr);
    }
}

TEST_F(HostLogTest, PurgeDeletesOnlyOldDayFilesOfTheLog) {
    const std::string folder = log.LogFolder();
    const std::string outside = env.Path("outside/19990101.txt");
    tvtest::WriteFile(outside, "not the log's");
    enum Kind { File, Folder, Link };
    const struct {
        const char* name;
        Kind kind;
        bool kept;
    } cases[] = {
        {"20261113.txt", File, false},  // 31 days before today
        {"20261114.txt", File, true},   // exactly 30 days before
        {"20261214.txt", File, true},   // today
        {"20251231.txt", File, false},
        {"19990228.txt", File, false},
        {"1999.txt", File, true},       // sorts before the limit, but no date
        {"0readme.txt", File, true},
        {"19990230.txt", File, true},   // no such day
        {"19991301.txt", File, true},
        {"19990101.log", File, true},
        {"19990101.txt.bak", File, true},
        {"19990102.txt", Folder, true},
        {"19990103.txt", Link, true},
    };
    for (const auto& c : cases) {
        const std::string path = folder + "/" + c.name;
        if (c.kind == File) tvtest::WriteFile(path, "x");
        if (c.kind == Folder) tvtest::WriteFile(path + "/20000101.txt", "x");
        if (c.kind == Link) fs::create_symlink(outside, path);
    }

    log.PurgeOldLogs();

    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(folder + "/" + c.name)), c.kept) << c.name;
    EXPECT_TRUE(fs::exists(folder + "/19990102.txt/20000101.txt"));
    EXPECT_EQ(tvtest::ReadFile(outside), "not the log's");
}

TEST_F(HostLogTest, PurgeDoesNotFollowALinkedLogFolder) {
    const std::string elsewhere = env.Path("elsewhere");
    tvtest::WriteFile(elsewhere + "/19990101.txt", "x");
    fs::create_directory_symlink(elsewhere, log.LogFolder());
    log.PurgeOldLogs();
    EXPECT_TRUE(fs::exists(elsewhere + "/19990101.txt"));

    CHostLog missing(env.Path("nowhere"));
    missing.PurgeOldLogs();  // no folder: nothing to do
}

}  // namespace
