#include "host/host_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMetaObject>
#include <QTextCursor>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <thread>
#include <vector>

#include "platform/module.h"

namespace {

void ProgramAnchor() {}

constexpr size_t kMaxText = 1023;
constexpr std::time_t kKeepSeconds = 2592000;  // 30 days

std::tm LocalTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

std::string Format(const char* format, std::time_t when) {
    std::tm local = LocalTime(when);
    char text[32];
    size_t n = std::strftime(text, sizeof text, format, &local);
    return std::string(text, n);
}

// Cut to at most kMaxText bytes without splitting a UTF-8 sequence.
std::string_view CutText(std::string_view text) {
    if (text.size() <= kMaxText) return text;
    size_t end = kMaxText;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

int DaysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
    // Line feeds that end the text stay as they are.
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') --end;

    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || (c >= 0x20 && c != 0x7F && c != 0xC2 && c != 0xE2)) {
            out += static_cast<char>(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == 0xC2 && i + 1 < end && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";  // next line
            i += 1;
        } else if (c == 0xE2 && i + 2 < end && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else if (c == 0xC2 || c == 0xE2) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    out.append(text.substr(end));
    return out;
}

std::string LogFolderOf(const std::string& programFolder) { return platform::JoinPath(programFolder, "Log"); }

std::string LogFileNameFor(std::time_t when) { return Format("%Y%m%d", when) + ".txt"; }

bool IsLogFileName(std::string_view name) {
    if (name.size() != 12 || name.substr(8) != ".txt") return false;
    for (size_t i = 0; i < 8; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    auto number = [&](size_t from, size_t count) {
        int value = 0;
        for (size_t i = from; i < from + count; ++i) value = value * 10 + (name[i] - '0');
        return value;
    };
    int year = number(0, 4), month = number(4, 2), day = number(6, 2);
    return month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month);
}

// ---------------------------------------------------------------------------

CLogPane::CLogPane(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
}

void CLogPane::AppendLine(const QString& text, std::time_t when) {
    if (document()->characterCount() - 1 >= textLimit_) clear();
    QString line;
    if (!text.isEmpty()) {
        std::tm local = LocalTime(when);
        line = QString::asprintf("%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec) +
               QString::fromStdString(EscapeLogText(text.toStdString()));
    }
    moveCursor(QTextCursor::End);
    ensureCursorVisible();
    insertPlainText(line + '\n');
    ensureCursorVisible();
}

void CLogPane::showEvent(QShowEvent* event) {
    QPlainTextEdit::showEvent(event);
    moveCursor(QTextCursor::End);
    ensureCursorVisible();
}

// ---------------------------------------------------------------------------

// The file's side of the log: lines wait here in the order they were given
// and a thread of their own writes them to the day's file, which it keeps
// open until the day changes or the file is no longer in its place.
class CHostLog::FileWriter {
public:
    // tell: a line of this thread's own to the pane (false: no pane).
    using Tell = std::function<bool(const std::string& text, std::time_t when)>;

    FileWriter(std::string folder, Tell tell) : folder_(std::move(folder)), tell_(std::move(tell)) {}

    ~FileWriter() {
        {
            std::lock_guard lock(mu);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();  // every waiting line written first
        Close();
    }

    // Places a line, escaped and cut, after every line placed before: mu
    // held by the caller. The oldest waiting lines make room when the
    // waiting bytes pass the limit. Whether the writer must be woken.
    bool PlaceLocked(std::string text, std::time_t when) {
        waitingBytes_ += FileBytes(text);
        waiting_.push_back({std::move(text), when});
        ++placed_;
        while (waitingBytes_ > kWaitingBytesLimit && waiting_.size() > 1) {
            waitingBytes_ -= FileBytes(waiting_.front().text);
            waiting_.pop_front();
            ++dropped_;
        }
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        return idle_;
    }
    void Wake() { wake_.notify_one(); }

    void Flush() {
        std::unique_lock lock(mu);
        const uint64_t target = placed_;
        if (written_ >= target) return;
        if (flushWaitHook_) {
            const FlushWaitHook hook = flushWaitHook_;
            lock.unlock();
            hook();
            lock.lock();
        }
        done_.wait(lock, [&] { return written_ >= target; });
    }

    void SetHook(WriteHook hook) {
        std::lock_guard lock(mu);
        hook_ = std::move(hook);
    }
    void SetFlushWaitHook(FlushWaitHook hook) {
        std::lock_guard lock(mu);
        flushWaitHook_ = std::move(hook);
    }
    void SetFileWrite(FileWrite write) {
        std::lock_guard lock(mu);
        fileWrite_ = std::move(write);
    }

    // Gives each line its place; never held over the file's I/O.
    std::mutex mu;

private:
    struct Line {
        std::string text;
        std::time_t when;
    };

    // A text's bytes in the file: "hh:mm:ss", a tab, the text, a line feed.
    static size_t FileBytes(const std::string& text) { return text.size() + 10; }

    void Run() {
        // Background work: woken for a line, this thread does not preempt
        // the thread that gave it (the window thread) but takes its turn.
        sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &normal);
        std::unique_lock lock(mu);
        for (;;) {
            idle_ = true;
            wake_.wait(lock, [&] { return !waiting_.empty() || stopping_; });
            idle_ = false;
            if (waiting_.empty()) return;
            std::deque<Line> batch;
            batch.swap(waiting_);
            waitingBytes_ = 0;
            // Lines dropped for room came after those written before and
            // before every line of this batch.
            const uint64_t dropped = dropped_;
            dropped_ = 0;
            const WriteHook hook = hook_;
            write_ = fileWrite_;
            lock.unlock();
            missing_ += dropped;
            Write(batch, hook);
            lock.lock();
            written_ += batch.size() + dropped;
            done_.notify_all();
        }
    }

    // The lines in their order, those of one day in one write.
    void Write(const std::deque<Line>& batch, const WriteHook& hook) {
        std::string day;
        std::time_t first = 0;
        std::vector<std::string> lines;
        for (const Line& line : batch) {
            const std::tm local = LocalTime(line.when);
            char name[16];
            std::strftime(name, sizeof name, "%Y%m%d.txt", &local);
            std::string text = Stamp(local) + '\t' + line.text + '\n';
            if (hook) hook(text);
            if (name != day) {
                Append(day, first, lines);
                lines.clear();
                day = name;
                first = line.when;
            }
            lines.push_back(std::move(text));
        }
        Append(day, first, lines);
    }

    static std::string Stamp(const std::tm& local) {
        char stamp[16];
        size_t n = std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
        return std::string(stamp, n);
    }

    // Whole lines to the day's file, `when` the time of the first. Lines
    // missing before them are told first, in the file and the pane.
    void Append(const std::string& day, std::time_t when, const std::vector<std::string>& lines) {
        if (lines.empty()) return;
        const std::string path = platform::JoinPath(folder_, day);
        if (const int error = Open(day)) {
            missing_ += lines.size();
            Failed(path, error, when);
            return;
        }
        // A line cut short before is ended first; `ends` are where each
        // whole line ends in `out`.
        std::string out = broken_ ? "\n" : "";
        const size_t start = out.size();
        std::vector<size_t> ends;
        std::string told;
        if (missing_ > 0) {
            told = EscapeLogText(WrittenAgainText(path, missing_));
            out += Stamp(LocalTime(when)) + '\t' + told + '\n';
            ends.push_back(out.size());
        }
        for (const std::string& line : lines) {
            out += line;
            ends.push_back(out.size());
        }
        size_t done = 0;
        const int error = WriteAll(out, done);
        if (done > 0) broken_ = done != start && std::find(ends.begin(), ends.end(), done) == ends.end();

        size_t whole = static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), done) - ends.begin());
        if (!told.empty() && whole > 0) {
            --whole;
            missing_ = 0;
            failureTold_ = false;
            tell_(told, when);
        }
        missing_ += lines.size() - whole;
        if (error) Failed(path, error, when);
    }

    // Writes `bytes` to the open file until all are written or a write
    // fails: 0 or the cause; `done` the bytes written.
    int WriteAll(const std::string& bytes, size_t& done) {
        while (done < bytes.size()) {
            errno = 0;
            const ssize_t n = write_ ? write_(fd_, bytes.data() + done, bytes.size() - done)
                                     : write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno ? errno : EIO;
            if (n == 0) return EIO;
            done += static_cast<size_t>(n);
        }
        return 0;
    }

    // The failure once in the pane until the file is written again (told
    // again at the next failure while no pane took it).
    void Failed(const std::string& path, int error, std::time_t when) {
        if (!failureTold_) failureTold_ = tell_(EscapeLogText(NotWrittenText(path, error)), when);
    }

    static std::string NotWrittenText(const std::string& path, int error) {
        char text[256];
        return "The log file " + path + " could not be written (" + strerror_r(error, text, sizeof text) +
               "): lines are missing from the log files until they can be written again.";
    }

    static std::string WrittenAgainText(const std::string& path, uint64_t missing) {
        return "The log file " + path + " is written again: " + std::to_string(missing) +
               (missing == 1 ? " line is" : " lines are") + " missing from the log files.";
    }

    // The day's file open for appending: 0, or the cause it is not. The file
    // kept open serves while it is still the one its path names (not
    // removed, renamed or replaced).
    int Open(const std::string& day) {
        if (fd_ >= 0 && day == day_ && StillInPlace()) return 0;
        Close();
        const int made = mkdir(folder_.c_str(), 0755) == 0 ? 0 : errno;

        // Neither the folder nor the file is taken through a symbolic link,
        // and the file must be our own regular file with a single name: a
        // planted link never gets lines appended to its target.
        const int dir = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return errno == ENOENT && made != 0 && made != EEXIST ? made : errno;
        const int fd = openat(dir, day.c_str(),
                              O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        const int openError = errno;
        close(dir);
        if (fd < 0) return openError;
        struct stat st {};
        int refused = 0;
        if (fstat(fd, &st) != 0) refused = errno;
        else if (!S_ISREG(st.st_mode)) refused = EINVAL;
        else if (st.st_nlink != 1) refused = EMLINK;
        else if (st.st_uid != geteuid()) refused = EACCES;
        if (refused) {
            close(fd);
            return refused;
        }
        fd_ = fd;
        day_ = day;
        path_ = platform::JoinPath(folder_, day);
        return 0;
    }

    bool StillInPlace() const {
        struct stat open {}, named {};
        return fstat(fd_, &open) == 0 && open.st_nlink == 1 &&
               fstatat(AT_FDCWD, path_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == open.st_dev &&
               named.st_ino == open.st_ino;
    }

    // A file left with a line cut short gets its line end when it can.
    void Close() {
        if (fd_ >= 0) {
            size_t done = 0;
            if (broken_) WriteAll("\n", done);
            close(fd_);
        }
        fd_ = -1;
        broken_ = false;
    }

    const std::string folder_;
    const Tell tell_;
    // Under mu:
    std::deque<Line> waiting_;
    size_t waitingBytes_ = 0;
    uint64_t placed_ = 0, written_ = 0, dropped_ = 0;
    bool idle_ = false, stopping_ = false;
    WriteHook hook_;
    FlushWaitHook flushWaitHook_;
    FileWrite fileWrite_;
    std::condition_variable wake_, done_;
    std::thread thread_;
    // The writer's own:
    FileWrite write_;
    int fd_ = -1;
    std::string day_, path_;
    uint64_t missing_ = 0;      // lines not in the files since the last told
    bool failureTold_ = false;  // the pane knows the file is not written
    bool broken_ = false;       // the open file ends in a line cut short
};

CHostLog::CHostLog(std::string programFolder)
    : logFolder_(LogFolderOf(programFolder.empty()
                                 ? platform::ModuleFolder(reinterpret_cast<const void*>(&ProgramAnchor))
                                 : programFolder)),
      file_(std::make_unique<FileWriter>(
          logFolder_, [this](const std::string& text, std::time_t when) { return TellPane(text, when); })) {}

CHostLog::~CHostLog() = default;

std::string CHostLog::LogFilePath(std::time_t when) const {
    return platform::JoinPath(logFolder_, LogFileNameFor(when));
}

void CHostLog::WriteLogFile(const char* format, ...) {
    char text[kMaxText + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string line = EscapeLogText(CutText(text));
    const std::time_t now = Now();
    bool wake;
    {
        std::lock_guard place(file_->mu);
        wake = file_->PlaceLocked(std::move(line), now);
    }
    if (wake) file_->Wake();
}

void CHostLog::Flush() { file_->Flush(); }

void CHostLog::SetWriteHook(WriteHook hook) { file_->SetHook(std::move(hook)); }

void CHostLog::SetFlushWaitHook(FlushWaitHook hook) { file_->SetFlushWaitHook(std::move(hook)); }

void CHostLog::SetFileWrite(FileWrite write) { file_->SetFileWrite(std::move(write)); }

struct CHostLog::PaneLines {
    struct Line {
        QString text;
        std::time_t when;
        StatusSink sink;
    };
    std::mutex mu;
    std::deque<Line> waiting;

    // On the pane's thread: shows the waiting lines, oldest first.
    void ShowIn(CLogPane& pane) {
        for (;;) {
            Line line;
            {
                std::lock_guard lock(mu);
                if (waiting.empty()) return;
                line = std::move(waiting.front());
                waiting.pop_front();
            }
            if (!line.text.isEmpty() && line.sink) line.sink(line.text);
            pane.AppendLine(line.text, line.when);
        }
    }
};

void CHostLog::AttachPane(CLogPane* pane) {
    std::lock_guard lock(paneMutex_);
    pane_ = pane;
    lines_ = pane ? std::make_shared<PaneLines>() : nullptr;
}

bool CHostLog::TellPane(const std::string& text, std::time_t when) {
    // Held while the line is posted, so a pane let go is never posted to.
    std::lock_guard lock(paneMutex_);
    if (!pane_) return false;
    CLogPane* pane = pane_;
    std::shared_ptr<PaneLines> lines = lines_;
    {
        std::lock_guard waiting(lines->mu);
        lines->waiting.push_back({QString::fromStdString(text), when, statusSink_});
    }
    QMetaObject::invokeMethod(pane, [pane, lines] { lines->ShowIn(*pane); }, Qt::QueuedConnection);
    return true;
}

void CHostLog::SetStatusSink(StatusSink sink) {
    std::lock_guard lock(paneMutex_);
    statusSink_ = std::move(sink);
}

void CHostLog::AppendLogLine(std::string_view text) {
    CLogPane* pane;
    std::shared_ptr<PaneLines> lines;
    StatusSink sink;
    {
        std::lock_guard lock(paneMutex_);
        pane = pane_;
        lines = lines_;
        sink = statusSink_;
    }
    if (!pane) return;
    const std::time_t now = Now();
    std::string escaped;
    QString shown;
    if (!text.empty()) {
        escaped = EscapeLogText(CutText(text));
        shown = QString::fromStdString(escaped);
    }
    bool wake = false;
    {
        // The file and the pane take the lines in one order; the file's
        // thread writes them later.
        std::lock_guard place(file_->mu);
        if (!text.empty()) wake = file_->PlaceLocked(std::move(escaped), now);
        std::lock_guard lock(lines->mu);
        lines->waiting.push_back({shown, now, std::move(sink)});
    }
    if (wake) file_->Wake();
    // A line given on the pane's thread (a control's line sent there while a
    // worker waits) comes after the worker's lines still on their way.
    if (QThread::currentThread() == pane->thread()) {
        lines->ShowIn(*pane);
        return;
    }
    QMetaObject::invokeMethod(pane, [pane, lines] { lines->ShowIn(*pane); }, Qt::QueuedConnection);
}

void CHostLog::PurgeOldLogs() const {
    const std::string limit = Format("%Y%m%d", Now() - kKeepSeconds);

    int folder = open(logFolder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return;
    DIR* dir = fdopendir(folder);
    if (!dir) {
        close(folder);
        return;
    }
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (!IsLogFileName(name) || name.substr(0, 8) >= limit) continue;
        struct stat st {};
        if (fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        unlinkat(folder, entry->d_name, 0);
    }
    closedir(dir);
}
