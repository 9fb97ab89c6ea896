// The host's daily log: one file a day in the folder "Log" beside the program,
// the form's log pane that shows the command texts, and the purge of old log
// files at start.
#pragma once

#include <sys/types.h>

#include <QPlainTextEdit>
#include <QString>

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

// Control characters of outside text (file names, unit replies) written as
// escapes ("\r", "\n", "\x1B"), so a text cannot start a line of its own in
// the log. Tabs stay, and so do line feeds that end the text (they only add
// empty lines).
std::string EscapeLogText(std::string_view text);

// Folder and file names of the log.
std::string LogFolderOf(const std::string& programFolder);         // "<program>/Log"
std::string LogFileNameFor(std::time_t when);                      // "20261214.txt", local date
bool IsLogFileName(std::string_view name);                         // a date in that pattern

// The form's log pane: a read-only multi-line text. Lines are
// "hh:mm:ss text"; an empty text adds an empty line. When the text has
// reached the pane's limit the pane is cleared before the next line.
class CLogPane : public QPlainTextEdit {
public:
    static constexpr int kDefaultTextLimit = 32767;

    explicit CLogPane(QWidget* parent = nullptr);

    // On the pane's thread: appends one line stamped with the local time of
    // `when`; an empty text appends an empty line without a time.
    void AppendLine(const QString& text, std::time_t when);

    int TextLimit() const { return textLimit_; }
    void SetTextLimit(int characters) { textLimit_ = characters; }

protected:
    void showEvent(QShowEvent* event) override;  // shows the last line

private:
    int textLimit_ = kDefaultTextLimit;
};

// The log writer of the main frame. WriteLogFile and AppendLogLine may be
// called from any thread and never wait on the file: each line takes its
// place in one order for the pane and the file, the pane and the status bar
// are changed on the pane's thread, and a thread of the log writes the file,
// which it keeps open.
//
// A file that cannot be written (its folder or the file not made or opened,
// a failed write) is told once in the pane, with the cause and the file's
// name; the lines not written are counted, and the first line written again
// is preceded, in the file and the pane, by one telling how many are
// missing. A line cut short by a failed write counts as missing and the next
// write starts on a line of its own. Each new line tries the file again.
class CHostLog {
public:
    // Bytes of lines waiting for the file (as they will stand in it) beyond
    // which the oldest waiting lines are dropped; they count as missing. Far
    // more than a burst of a busy run gives while a write is under way; it
    // only bounds the lines kept for a file whose write does not return.
    static constexpr size_t kWaitingBytesLimit = 4 * 1024 * 1024;

    using Clock = std::function<std::time_t()>;
    using StatusSink = std::function<void(const QString& text)>;
    // Called on the file's thread with each line before it is written.
    using WriteHook = std::function<void(std::string_view line)>;
    // Called on Flush's thread when it is about to wait for lines not yet
    // in the file (the log's lock not held).
    using FlushWaitHook = std::function<void()>;
    // Writes to the file in the place of write(2): the count written, or -1
    // with errno set.
    using FileWrite = std::function<ssize_t(int fd, const void* data, size_t size)>;

    // programFolder empty: the folder of the program itself.
    explicit CHostLog(std::string programFolder = {});
    // Writes the lines still waiting for the file.
    ~CHostLog();
    CHostLog(const CHostLog&) = delete;
    CHostLog& operator=(const CHostLog&) = delete;

    const std::string& LogFolder() const { return logFolder_; }
    // Full path of the day's file for `when`.
    std::string LogFilePath(std::time_t when) const;

    // A printf-style line to the day's file only: "hh:mm:ss<TAB>text\n". The
    // formatted text is cut to 1023 characters and its control characters
    // escaped.
    void WriteLogFile(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // The text to the pane, the status bar and the file (as it is: a "%" is
    // plain text). An empty text adds an empty pane line and nothing else.
    // Nothing happens while no pane is attached (the form does not exist).
    void AppendLogLine(std::string_view text);

    // Returns once every line given before is in its file (or lost), and
    // what the file's thread tells the pane about them is on its way there.
    void Flush();

    // Deletes the day files older than 30 days; the file of exactly 30 days
    // ago stays. Only regular files named by a date in the log's pattern,
    // right in the log folder, are deleted; links and folders never.
    void PurgeOldLogs() const;

    // The form's pane (null: none); the pane must outlive its attachment.
    void AttachPane(CLogPane* pane);
    // Shows a text in the status bar's message pane (called on the pane's thread).
    void SetStatusSink(StatusSink sink);
    // Tests set the clock; default std::time.
    void SetClock(Clock clock) { clock_ = std::move(clock); }
    std::time_t Now() const { return clock_ ? clock_() : std::time(nullptr); }
    // Tests hold or watch the file's thread.
    void SetWriteHook(WriteHook hook);
    // Tests learn that a Flush waits for the file.
    void SetFlushWaitHook(FlushWaitHook hook);
    // Tests make the file's writes fail (null: write(2)).
    void SetFileWrite(FileWrite write);

private:
    // Lines waiting for the pane's thread, oldest first.
    struct PaneLines;
    // Lines waiting for the file, its thread and the file kept open.
    class FileWriter;

    // A line of the file's thread to the pane and the status bar; false when
    // no pane is attached.
    bool TellPane(const std::string& text, std::time_t when);

    std::string logFolder_;
    std::mutex paneMutex_;
    CLogPane* pane_ = nullptr;
    std::shared_ptr<PaneLines> lines_;  // those of pane_
    StatusSink statusSink_;
    Clock clock_;
    std::unique_ptr<FileWriter> file_;
};
