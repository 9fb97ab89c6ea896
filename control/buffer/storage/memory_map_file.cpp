/*
 * Keeps a large buffer in a file on disk, hands out read-only views of it window by window, and
 * changes its bytes with positioned writes on the same file. OpenBufferFile opens the file, and
 * CreateMapping then fixes the size; until it has succeeded, views, reads and writes are refused.
 * The first view maps the whole buffer once, and later views are only pointers into that mapping.
 * A read, write or fill drops the current view, so its cursors must be fetched again afterwards.
 * Changes first go to an attached undo, then count as a write for the sums, and only then reach
 * the file.
 */
#include "control/buffer/storage/memory_map_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "control/buffer/storage/buffer_undo.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/base/messages.h"
#include "platform/module.h"

namespace {

constexpr uint64_t kWindow = CMemoryMapFile::kWindowSizeValue;
// Compared with the available memory in IsLowMemory; below 100 MiB each write is followed by a
// write-back.
constexpr uint64_t kLowMemoryBytes = 100ull << 20;
// Bytes moved by one pread / pwrite at most.

// Views point into one mapping of the whole buffer that stays in place
// until the mapping closes: mapping each 64 KiB window on its own would fault
// every page in again on every pass. Its address is aligned so that large
// folios can be mapped whole.
constexpr uint64_t kMapAlign = 2ull << 20;
// A block starts on a window boundary too, as it is a whole number of windows.
static_assert(CMemoryMapFile::kBlockSize % kWindow == 0);

// Rounds up to whole pages, the unit in which mappings are made and removed. With 4096-byte pages
// 1 gives 4096, 4096 stays 4096 and 0 stays 0. The addition must not overflow, which
// EnsureWholeMapping rules out for the whole buffer.
uint64_t PageRound(uint64_t n) {
    static const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

// Maps [offset, offset + length) of a file for reading only at an address
// aligned to kMapAlign; null on failure. No view is ever writable: every write
// of the buffer goes through WriteData and its checked pwrite, so that a disk
// without room answers an error instead of a fault on a mapped page.
uint8_t* MapAligned(int fd, uint64_t offset, uint64_t length) {
    const uint64_t span = PageRound(length);
    // Reserves kMapAlign bytes more than needed, so that an aligned start with the full span
    // behind it must lie inside. PROT_NONE and MAP_NORESERVE make this address space only, without
    // memory behind it.
    void* area = mmap(nullptr, span + kMapAlign, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    auto* lo = static_cast<uint8_t*>(area);
    auto* hi = lo + span + kMapAlign;
    // Rounds the start up to the next 2 MiB boundary: an area at 0x7F0000101000 gives
    // 0x7F0000200000, which leaves 0xFF000 bytes before the mapping and 0x101000 bytes after it to
    // give back.
    auto* at = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(lo) + kMapAlign - 1) & ~(kMapAlign - 1));
    // MAP_FIXED replaces the reserved pages in place. Because the range is already held, no other
    // thread can be given these addresses in between.
    void* p = mmap(at, length, PROT_READ, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        munmap(lo, static_cast<size_t>(hi - lo));
        return nullptr;
    }
    // Gives back the unused head and tail, so that the caller later has to unmap only the
    // page-rounded length from the returned address.
    if (at > lo) munmap(lo, static_cast<size_t>(at - lo));
    if (at + span < hi) munmap(at + span, static_cast<size_t>(hi - (at + span)));
    return at;
}

// Views handed out by MapFileWindow, by base address.
struct FileView {
    size_t length;
};
// Guards g_views, which any thread may change through MapFileWindow and UnmapFileWindow. The map
// is ordered by base address so that a pointer into the middle of a view can be traced to its
// start.
std::mutex g_viewsMutex;
std::map<uint8_t*, FileView> g_views;

std::mutex g_hookMutex;
std::function<int(int, uint64_t)> g_reserveHook;

// The write fault of the tests: writes at or past g_faultFrom fail with g_faultError.
std::atomic<int> g_faultError{0};
std::atomic<uint64_t> g_faultFrom{0};

// Reserves the disk space of [0, size) and grows the file to size.
int ReserveSpace(int fd, uint64_t size) {
    // posix_fallocate returns the error number and does not set errno. Only a file system that
    // cannot reserve falls back to ftruncate, which grows the file without claiming space; a full
    // disk is still returned as an error. The caller must pass a size above the file's, since
    // ftruncate would otherwise cut it.
    int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (rc == EOPNOTSUPP || rc == EINVAL) rc = ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
    return rc;
}

// MemAvailable in bytes, or -1 when it cannot be read.
int64_t AvailableMemory() {
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (!f) return -1;
    char line[128];
    int64_t result = -1;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kib = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
            result = static_cast<int64_t>(kib) * 1024;
            break;
        }
    }
    std::fclose(f);
    return result;
}

// Test seams of the flush rule.
std::mutex g_flushSeamMutex;
// Tells StartWriteBack and LowOnMemory without a lock whether a test function is set, so that
// normal runs do not take the mutex on every write.
std::atomic<bool> g_flushSeams{false};
std::function<int64_t()> g_memoryReading;
std::function<void(int, uint64_t, uint64_t)> g_writeBackWatcher;

// The caller holds g_flushSeamMutex, because both functions are read here.
void UpdateFlushSeams() {
    g_flushSeams.store(g_memoryReading || g_writeBackWatcher, std::memory_order_release);
}

// Whether a free-memory reading in bytes counts as low (an unknown one does not).
bool IsLowMemory(int64_t avail) {
    // The shifts round down to whole MiB: 104857599 bytes count as 99 MiB and are low, 104857600
    // bytes are not. A reading of -1 is tested first, as the cast would turn it into a huge
    // number.
    return avail >= 0 && static_cast<uint64_t>(avail >> 20 << 20) < kLowMemoryBytes;
}

}  // namespace

// Only starts the write-back of the range's dirty pages and does not wait for it, so a return from
// here does not mean that the bytes are on the disk.
void CMemoryMapFile::StartWriteBack(int fd, uint64_t offset, uint64_t length) {
    if (g_flushSeams.load(std::memory_order_acquire)) {
        std::function<void(int, uint64_t, uint64_t)> watcher;
        {
            std::lock_guard<std::mutex> lock(g_flushSeamMutex);
            // Copied under the lock and called outside it, so that the watcher may itself set or
            // clear the test functions without a deadlock.
            watcher = g_writeBackWatcher;
        }
        if (watcher) watcher(fd, offset, length);
    }
    sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

void CMemoryMapFile::SetMemoryReadingForTest(std::function<int64_t()> reading) {
    std::lock_guard<std::mutex> lock(g_flushSeamMutex);
    g_memoryReading = std::move(reading);
    UpdateFlushSeams();
}

void CMemoryMapFile::SetWriteBackWatcherForTest(std::function<void(int fd, uint64_t offset, uint64_t length)> watcher) {
    std::lock_guard<std::mutex> lock(g_flushSeamMutex);
    g_writeBackWatcher = std::move(watcher);
    UpdateFlushSeams();
}

CMemoryMapFile::CMemoryMapFile() : scratch_(new uint8_t[65535]()) {}

// The view and the mapping go before the descriptor, and the file's name last. Index -2 is what
// ReleaseFile leaves behind, so a file already given up is not unlinked a second time.
CMemoryMapFile::~CMemoryMapFile() {
    UnmapBlock(FALSE);
    CloseMapping();
    CloseFile();
    if (unitIndex_ != -2 && !bufferFilePath_.empty()) unlink(bufferFilePath_.c_str());
}

// Only forgets the view. An owned view has to be unmapped before this call, because its address is
// lost afterwards.
void CMemoryMapFile::ClearCursors() {
    viewBase_ = nullptr;
    viewLength_ = 0;
    viewOwned_ = false;
    byteCursor_ = nullptr;
    wordCursor_ = nullptr;
    dwordCursor_ = nullptr;
}

void CMemoryMapFile::CloseFile() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

std::string CMemoryMapFile::Folder() {
    return platform::ModuleFolder(reinterpret_cast<const void*>(&CMemoryMapFile::Folder));
}

// Unit -1 gives "Temp_tv.dat", and unit 1 with the prefix gives "HTemp1_tv.dat".
std::string CMemoryMapFile::BufferFileName(int32_t unit, bool hPrefix) {
    char name[32];
    if (unit == -1)
        std::snprintf(name, sizeof name, "%sTemp_tv.dat", hPrefix ? "H" : "");
    else
        std::snprintf(name, sizeof name, "%sTemp%d_tv.dat", hPrefix ? "H" : "", unit);
    return platform::JoinPath(Folder(), name);
}

// Does nothing for the unit already open or for an index outside -1 to 1. Otherwise the old
// contents are given up, and CreateMapping has to be called before the buffer can be used again. A
// failed open is not reported here; its reason stays in openError_ and openProblem_ until
// CreateMapping reports it.
void CMemoryMapFile::OpenBufferFile(int32_t unit) {
    if (unit == unitIndex_ || unit < -1 || unit > 1) return;
    UnmapBlock(FALSE);
    CloseMapping();
    CloseFile();
    if (model_.storage.deleteLeftUnitFile) {
        if (unitIndex_ != -2 && !bufferFilePath_.empty()) unlink(bufferFilePath_.c_str());
    } else {
        // Models without the flag clear both spellings of the names of units 0 and 1, whichever
        // unit was open; the name of unit -1 is left alone.
        for (int u = 0; u <= 1; ++u) {
            unlink(BufferFileName(u, false).c_str());
            unlink(BufferFileName(u, true).c_str());
        }
    }
    bufferFilePath_ = BufferFileName(unit, hPrefixNames_ != FALSE);
    OpenOwnBufferFile(true, false, true);
    unitIndex_ = unit;
    mapped_ = false;
}

// Opens the file at bufferFilePath_ and keeps it only if it is a regular file with a single name
// that belongs to this user. On refusal fd_ is -1 and openError_ is not 0; openProblem_ holds a
// readable text when the kind of file was the reason.
bool CMemoryMapFile::OpenOwnBufferFile(bool create, bool fresh, bool empty) {
    CloseFile();
    openProblem_.clear();
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps the open from waiting
    // on a FIFO. There is no O_TRUNC here because it would empty the file before the checks below
    // have accepted it.
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0) |
                      (fresh ? O_EXCL : 0);
    int fd = open(bufferFilePath_.c_str(), flags, 0600);
    openError_ = fd < 0 ? errno : 0;
    const char* problem = nullptr;
    struct stat st {};
    if (fd < 0) {
        if (openError_ == ELOOP) problem = "is a symbolic link";
    } else if (fstat(fd, &st) != 0) {
        openError_ = errno;
    } else if (!S_ISREG(st.st_mode)) {
        problem = "is not a regular file";
    } else if (st.st_nlink != 1) {
        // Emptying or writing a file with several names would change it under the other names as
        // well.
        problem = "has other names (hard links)";
    } else if (st.st_uid != geteuid()) {
        problem = "belongs to another user";
    } else if (empty && ftruncate(fd, 0) != 0) {
        openError_ = errno;
    }
    if (problem) {
        char text[512];
        std::snprintf(text, sizeof text, "The buffer file %s %s; it is not used.", bufferFilePath_.c_str(), problem);
        openProblem_ = text;
        Log("%s", text);
        // Here the open itself succeeded and only a check refused the file. The error must become
        // nonzero, or the next step would keep the descriptor.
        if (openError_ == 0) openError_ = EPERM;
    }
    if (fd >= 0 && openError_ != 0) {
        close(fd);
        fd = -1;
    }
    // Waiting was to be avoided for the open only; the descriptor goes back to normal blocking
    // transfers.
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    // Also counted as a write, since sums taken of the earlier contents say nothing about the file
    // opened now.
    NoteWritten();
    return fd_ >= 0;
}

void CMemoryMapFile::ReleaseFile() {
    UnmapBlock(FALSE);
    CloseMapping();
    CloseFile();
    if (unitIndex_ != -2 && !bufferFilePath_.empty()) unlink(bufferFilePath_.c_str());
    // With the index at -2, OpenBufferFile accepts the same unit again; otherwise it would return
    // early as if the file were still open.
    unitIndex_ = -2;
    // No byte is left for a sum to hold for.
    NoteWritten();
}

// Sets the buffer's size and prepares the file for it, but maps nothing: EnsureWholeMapping does
// that at the first view. The old view and mapping go first, because they were made for the old
// size. On failure mapped_ stays false, errno holds the reason and the owner window, if there is
// one, receives it as text.
BOOL CMemoryMapFile::CreateMapping(uint64_t size) {
    // The header copies describe the buffer before the new mapping only; a
    // model without the Mass header leaves its copy alone.
    vendorFields_ = {};
    smdCopy_ = {};
    if (model_.headers.massHeader) massCopy_ = {};
    UnmapBlock(FALSE);
    CloseMapping();

    int error = 0;
    if (fd_ < 0) {
        error = openError_ ? openError_ : EBADF;
    } else if (size == 0) {
        error = EINVAL;
    } else if ((size - 1) / kWindow > UINT32_MAX || size > static_cast<uint64_t>(INT64_MAX)) {
        // Window numbers are 32 bits wide, with UINT32_MAX also used for no window, and file
        // offsets are signed 64-bit values; a size beyond either range is refused.
        error = EFBIG;
    } else {
        struct stat st {};
        if (fstat(fd_, &st) != 0) {
            error = errno;
        } else if (static_cast<uint64_t>(st.st_size) < size) {
            // Reserve the space now, so a full disk shows here and not as a
            // fault on a later write through a view.
            std::function<int(int, uint64_t)> hook;
            {
                std::lock_guard<std::mutex> lock(g_hookMutex);
                // Copied under the lock and called after it is released, so the hook may replace
                // itself.
                hook = g_reserveHook;
            }
            error = hook ? hook(fd_, size) : ReserveSpace(fd_, size);
            // A hook may report success without growing the file. The size is therefore looked at
            // again and the file extended if needed, since touching a mapped page beyond the
            // file's end raises a fault.
            if (error == 0 && fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) < size &&
                ftruncate(fd_, static_cast<off_t>(size)) != 0)
                error = errno;
        } else if (static_cast<uint64_t>(st.st_size) > size && model_.storage.fileFollowsSize) {
            // While an open may still put the old bytes back, the file is cut
            // only when it is done with them (SetUndo).
            if (undo_)
                truncateLater_ = true;
            else if (ftruncate(fd_, static_cast<off_t>(size)) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        // FormatSystemError reads errno, so the error is put there first. A file refused by
        // OpenOwnBufferFile is reported with its own text, which says more than the system error.
        errno = error;
        std::string text = fd_ < 0 && !openProblem_.empty() ? openProblem_ : FormatSystemError();
        if (ownerWindow_)
            SendMessage(ownerWindow_, UM_MESSAGE_REQUEST, MK_ERROR, reinterpret_cast<LPARAM>(text.c_str()));
        return FALSE;
    }

    mapped_ = true;
    // With another size a sum over the whole buffer covers different bytes, so this counts as a
    // write even though none was changed.
    if (size != bufferSize_) NoteWritten();
    bufferSize_ = size;
    currentWindow_ = UINT32_MAX;
    mappedBytes_ = 0;
    // The index of the last window, not the count: 131072 bytes fill two windows and give 1, while
    // 131073 bytes need a third and give 2.
    lastWindow_ = static_cast<uint32_t>(size / kWindow - (size % kWindow == 0 ? 1 : 0));
    return TRUE;
}

// Ends the use of the buffer but leaves the file open and its bytes in place, so that
// CreateMapping can follow directly. FALSE means that no mapping was active.
BOOL CMemoryMapFile::CloseMapping() {
    DropWholeMapping();
    if (!mapped_) return FALSE;
    mapped_ = false;
    return TRUE;
}

// Gives 0 for a window past the end, which MapBlock takes as a refusal. For 100000 bytes window 0
// has 65536 bytes and window 1 has 34464; for 131072 bytes the remainder is 0, so window 1 is a
// full one.
uint32_t CMemoryMapFile::WindowLength(uint32_t window) const {
    if (window < lastWindow_) return static_cast<uint32_t>(kWindow);
    if (window > lastWindow_) return 0;
    uint32_t rest = static_cast<uint32_t>(bufferSize_ % kWindow);
    return rest ? rest : static_cast<uint32_t>(kWindow);
}

void CMemoryMapFile::DropWholeMapping() {
    if (!wholeBase_) return;
    uint8_t* end = wholeBase_ + PageRound(wholeLength_);
    if (viewBase_ && !viewOwned_) {
        // A view is still out: it keeps its own pages, the rest goes.
        uint8_t* viewEnd = viewBase_ + PageRound(viewLength_);
        if (viewBase_ > wholeBase_) munmap(wholeBase_, static_cast<size_t>(viewBase_ - wholeBase_));
        if (viewEnd < end) munmap(viewEnd, static_cast<size_t>(end - viewEnd));
        // From here on the view is no longer part of a larger mapping, so UnmapBlock has to unmap
        // its pages itself.
        viewOwned_ = true;
    } else {
        munmap(wholeBase_, static_cast<size_t>(end - wholeBase_));
    }
    wholeBase_ = nullptr;
    wholeLength_ = 0;
}

// Maps the buffer at the first need and keeps the mapping until DropWholeMapping. Failure is not
// final, because ViewWindow can still map a single window.
bool CMemoryMapFile::EnsureWholeMapping() {
    if (wholeBase_) return true;
    // Leaves room for the alignment reserve and the rounding to pages, so that the sums in
    // MapAligned cannot overflow.
    if (bufferSize_ > static_cast<uint64_t>(SIZE_MAX) - 2 * kMapAlign) return false;
    wholeBase_ = MapAligned(fd_, 0, bufferSize_);
    wholeLength_ = wholeBase_ ? bufferSize_ : 0;
    return wholeBase_ != nullptr;
}

void CMemoryMapFile::KeepBefore(uint64_t offset, uint64_t length) {
    if (undo_) undo_->KeepBefore(offset, length);
}

// Without an undo there is nothing to keep, which counts as success.
bool CMemoryMapFile::KeepAhead(uint64_t offset, uint64_t length) { return !undo_ || undo_->KeepAhead(offset, length); }

// Attaches an undo, or detaches it with null; the pointer is not owned. Detaching also carries out
// the cut of the file that CreateMapping put off while the undo might still need the old bytes.
void CMemoryMapFile::SetUndo(tvbuf::BufferUndo* undo) {
    undo_ = undo;
    if (undo_ || !truncateLater_) return;
    truncateLater_ = false;
    struct stat st {};
    // The file's size is compared with the current buffer size, since the buffer may have been
    // given another size after the cut was put off.
    if (fd_ >= 0 && mapped_ && fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > bufferSize_) {
        UnmapBlock(FALSE);
        if (ftruncate(fd_, static_cast<off_t>(bufferSize_)) != 0) Log("Buffer file not cut to %llu bytes: %s",
                                                                     static_cast<unsigned long long>(bufferSize_),
                                                                     std::strerror(errno));
    }
}

// Points the view at a part of the whole mapping, or maps just this part when the whole cannot be
// had. In the second case the view owns its pages. The offset must lie on a page boundary for
// mmap; the callers pass 0 or a multiple of the window size. The previous view must already be
// gone, because its address is overwritten.
bool CMemoryMapFile::ViewWindow(uint64_t fileOffset, uint32_t length) {
    uint8_t* base;
    bool owned = false;
    if (fileOffset + length <= bufferSize_ && EnsureWholeMapping()) {
        base = wholeBase_ + fileOffset;
    } else {
        void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(fileOffset));
        if (p == MAP_FAILED) {
            ClearCursors();
            return false;
        }
        base = static_cast<uint8_t*>(p);
        owned = true;
    }
    viewBase_ = base;
    viewOwned_ = owned;
    viewLength_ = length;
    byteCursor_ = viewBase_;
    wordCursor_ = reinterpret_cast<uint16_t*>(viewBase_);
    dwordCursor_ = reinterpret_cast<uint32_t*>(viewBase_);
    mappedBytes_ = length;
    return true;
}

// Replaces the current view with the given window and returns its length, or 0 when nothing is
// mapped. The access argument has no effect, as every view is read-only.
uint32_t CMemoryMapFile::MapBlock(uint32_t window, ViewAccess) {
    if (!mapped_ || bufferSize_ == 0 || fd_ < 0) return 0;
    UnmapBlock(FALSE);
    // Set after UnmapBlock, which resets it to UINT32_MAX, the mark for no window.
    currentWindow_ = window;
    uint32_t length = WindowLength(window);
    if (length == 0 || !ViewWindow(window * kWindow, length)) {
        currentWindow_ = UINT32_MAX;
        return 0;
    }
    return length;
}

// Maps the window that holds the offset and returns how many bytes follow from there to the
// window's end, not to the buffer's end. A longer run has to be continued with another call.
uint32_t CMemoryMapFile::MapBlockAt(uint64_t offset, ViewAccess access) {
    uint64_t window = offset / kWindow;
    if (window > UINT32_MAX) return 0;
    uint32_t length = MapBlock(static_cast<uint32_t>(window), access);
    if (length == 0) return 0;
    uint32_t d = static_cast<uint32_t>(offset % kWindow);
    if (d >= length) {  // past the end of the last window
        UnmapBlock(FALSE);
        return 0;
    }
    byteCursor_ = viewBase_ + d;
    // The wider cursors are rounded down to their own alignment and may point before the offset.
    // Offset 65543 is byte 7 of window 1: the byte cursor stands at 7, the word cursor at 6 and
    // the dword cursor at 4, and 65529 bytes are returned.
    wordCursor_ = reinterpret_cast<uint16_t*>(viewBase_ + (d & ~1u));
    dwordCursor_ = reinterpret_cast<uint32_t*>(viewBase_ + (d & ~3u));
    mappedBytes_ = length - d;
    return length - d;
}

// Views the first `length` bytes in one piece, which may be more than one window. A length beyond
// the buffer is refused, not shortened.
uint32_t CMemoryMapFile::MapFromStart(uint32_t length, ViewAccess) {
    if (!mapped_ || bufferSize_ == 0 || fd_ < 0 || length == 0 || length > bufferSize_) return 0;
    UnmapBlock(FALSE);
    if (!ViewWindow(0, length)) return 0;
    // Depending on the model the view either counts as no window, with mappedBytes_ at 0 and
    // currentWindow_ left at UINT32_MAX, or as window 0 with the full length in mappedBytes_.
    if (model_.storage.fromStartOutsideWindows) {
        mappedBytes_ = 0;
    } else {
        currentWindow_ = 0;
    }
    return length;
}

// Answers from a shared value that is at most refreshed every 50 ms. A reading set by a test skips
// that value, so a change of it takes effect at once.
bool CMemoryMapFile::LowOnMemory() {
    if (g_flushSeams.load(std::memory_order_acquire)) {
        std::function<int64_t()> reading;
        {
            std::lock_guard<std::mutex> lock(g_flushSeamMutex);
            reading = g_memoryReading;
        }
        if (reading) return IsLowMemory(reading());
    }
    // /proc/meminfo is read at most every 50 ms: loops unmap a view per window.
    using Clock = std::chrono::steady_clock;
    static std::atomic<int64_t> nextCheck{0};
    static std::atomic<bool> low{false};
    int64_t now = Clock::now().time_since_epoch().count();
    int64_t due = nextCheck.load(std::memory_order_relaxed);
    // Of several threads that find the check due, only the one whose exchange succeeds reads the
    // file; the others go on with the last known answer.
    if (now >= due && nextCheck.compare_exchange_strong(due, now + std::chrono::duration_cast<Clock::duration>(
                                                                      std::chrono::milliseconds(50))
                                                                      .count())) {
        low.store(IsLowMemory(AvailableMemory()), std::memory_order_relaxed);
    }
    return low.load(std::memory_order_relaxed);
}

// Ends the current view and returns FALSE if there was none. After it the cursors are null and
// must not be used.
BOOL CMemoryMapFile::UnmapBlock(BOOL force) {
    currentWindow_ = UINT32_MAX;
    mappedBytes_ = 0;
    if (!viewBase_) return FALSE;
    // Views are read-only: there is nothing of theirs to write back.
    (void)force;
    BOOL ok = TRUE;
    // A view inside the whole mapping is only forgotten; unmapping it would tear a hole into pages
    // that later views rely on.
    if (viewOwned_) ok = munmap(viewBase_, viewLength_) == 0 ? TRUE : FALSE;
    ClearCursors();
    return ok;
}

// Maps the window around an offset of any open file, independent of the buffer. For offset 70000
// in a file of 100000 bytes the window starts at 65536 and has 34464 bytes; the pointer stands
// 4464 bytes into it and `available` is 30000. The caller gives the view back with
// UnmapFileWindow.
uint8_t* CMemoryMapFile::MapFileWindow(int fd, uint64_t fileSize, uint64_t offset, uint32_t& available,
                                       ViewAccess) {
    available = 0;
    if (fd < 0 || fileSize == 0 || offset >= fileSize) return nullptr;
    uint64_t start = offset - offset % kWindow;
    size_t length = static_cast<size_t>(std::min<uint64_t>(kWindow, fileSize - start));
    void* p = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
    if (p == MAP_FAILED) return nullptr;
    auto* base = static_cast<uint8_t*>(p);
    {
        std::lock_guard<std::mutex> lock(g_viewsMutex);
        g_views[base] = FileView{length};
    }
    uint32_t d = static_cast<uint32_t>(offset - start);
    available = static_cast<uint32_t>(length) - d;
    return base + d;
}

// Takes any pointer into a window from MapFileWindow, not only the one returned. FALSE for null
// and for an address that lies in no registered view.
BOOL CMemoryMapFile::UnmapFileWindow(uint8_t* pointer) {
    if (!pointer) return FALSE;
    uint8_t* base;
    FileView view;
    {
        std::lock_guard<std::mutex> lock(g_viewsMutex);
        // Finds the first view that starts after the pointer; the one before it is the only view
        // that can contain it.
        auto it = g_views.upper_bound(pointer);
        if (it == g_views.begin()) return FALSE;
        --it;
        if (pointer >= it->first + it->second.length) return FALSE;
        base = it->first;
        view = it->second;
        // The entry goes before the unmapping. Once the pages are free, another thread may be
        // given the same address and register it, and a later erase would remove that new entry.
        g_views.erase(it);
    }
    return munmap(base, view.length) == 0 ? TRUE : FALSE;
}

// Shortens a run to what the buffer holds: with a buffer of 1000 bytes, 20 bytes at 990 become 10.
// An offset exactly at the end passes with length 0, which the callers handle themselves.
// Comparing through the difference avoids an overflow of offset plus length.
bool CMemoryMapFile::ClipRun(uint64_t offset, const void* data, uint64_t& length) {
    if (!data || length == 0 || offset > bufferSize_) return false;
    length = std::min(length, bufferSize_ - offset);
    return true;
}

// Decides whether a shortened run counts as a success. Models without reportCutRuns accept it
// silently, the others log it and answer false although the part inside the buffer was copied.
bool CMemoryMapFile::RunWasWhole(const char* what, uint64_t offset, uint64_t asked, uint64_t copied) const {
    if (copied == asked || !model_.storage.reportCutRuns) return true;
    Log("%s: 0x%llX bytes at 0x%llX run past the buffer end 0x%llX; only 0x%llX were copied.", what,
             static_cast<unsigned long long>(asked), static_cast<unsigned long long>(offset),
             static_cast<unsigned long long>(bufferSize_), static_cast<unsigned long long>(copied));
    return false;
}

bool CMemoryMapFile::PRead(uint64_t offset, uint8_t* data, uint64_t length) const {
    return tvbuf::PReadFull(fd_, data, length, offset);
}

// Writes the whole run in pieces of at most 1 GiB, going on after short counts and interruptions.
// False means that bytes are missing, but those before the failure are already in the file.
bool CMemoryMapFile::PWrite(uint64_t offset, const uint8_t* data, uint64_t length) const {
    const int fault = g_faultError.load();
    const uint64_t faultFrom = g_faultFrom.load();
    uint64_t done = 0;
    int error = 0;
    while (done < length) {
        uint64_t n = std::min<uint64_t>(length - done, 1u << 30);
        if (fault && offset + done + n > faultFrom) {
            // Shortens the piece so that the bytes before the fault position are still written.
            // With the fault at 100, a write of 20 bytes at 90 puts down 10 and then fails at 100.
            n = faultFrom > offset + done ? faultFrom - (offset + done) : 0;
            if (n == 0) {
                error = fault;
                break;
            }
        }
        const ssize_t w = ::pwrite(fd_, data + done, static_cast<size_t>(n), static_cast<off_t>(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error = w < 0 && errno != 0 ? errno : EIO;
            break;
        }
        done += static_cast<uint64_t>(w);
    }
    if (done == length) return true;
    // Keeps the first failure and its position; later ones do not replace it, so WriteFailure
    // names the original cause.
    if (writeError_ == 0) {
        writeError_ = error;
        writeFailedAt_ = offset + done;
    }
    return false;
}

std::string CMemoryMapFile::WriteFailure() const {
    if (writeError_ == 0) return std::string();
    char text[256];
    // This form of strerror_r returns the text's address, which need not be the local array, so
    // the return value is used and not `text`.
    return strerror_r(writeError_, text, sizeof text);
}

// Starts the write-back right away when flushing is switched on or memory is short, so that dirty
// pages do not pile up during long writes.
void CMemoryMapFile::AfterWrite(uint64_t offset, uint64_t length) const {
    if (length && (flushMMF_ || LowOnMemory())) StartWriteBack(fd_, offset, length);
}

BOOL CMemoryMapFile::WriteData(uint64_t offset, const void* data, uint64_t length) {
    const uint64_t asked = length;
    if (!ClipRun(offset, data, length)) return FALSE;
    if (length == 0) return RunWasWhole("WriteData", offset, asked, 0) ? TRUE : FALSE;  // at the end
    UnmapBlock(FALSE);
    if (!mapped_ || fd_ < 0) return FALSE;
    // Must come before the write, as the undo can take the old bytes only while they are still in
    // the file.
    KeepBefore(offset, length);
    // Noted before the outcome is known, because a write that fails halfway has changed bytes too.
    NoteWritten();
    const bool ok = PWrite(offset, static_cast<const uint8_t*>(data), length);
    AfterWrite(offset, length);
    return ok && RunWasWhole("WriteData", offset, asked, length) ? TRUE : FALSE;
}

// Reads from the file, not through a view, yet still ends the current view as WriteData does. A
// run cut at the buffer's end fills only the first part of `data`.
BOOL CMemoryMapFile::ReadData(uint64_t offset, void* data, uint64_t length) {
    const uint64_t asked = length;
    if (!ClipRun(offset, data, length)) return FALSE;
    if (length == 0) return RunWasWhole("ReadData", offset, asked, 0) ? TRUE : FALSE;
    UnmapBlock(FALSE);
    if (!mapped_ || fd_ < 0) return FALSE;
    return PRead(offset, static_cast<uint8_t*>(data), length) && RunWasWhole("ReadData", offset, asked, length)
               ? TRUE
               : FALSE;
}

BOOL CMemoryMapFile::CompareData(uint64_t offset, uint32_t length, const void* pattern) {
    // Only bytes the buffer holds can match: a run past its end never does.
    if (!pattern || length == 0 || offset > bufferSize_ || length > bufferSize_ - offset) return FALSE;
    const auto* expected = static_cast<const uint8_t*>(pattern);
    // Reads the buffer in blocks, so a long pattern does not need a second copy of its full length
    // in memory.
    const uint64_t blockLength = std::min<uint64_t>(length, kBlockSize);
    std::unique_ptr<uint8_t[]> block(new uint8_t[blockLength]);
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min<uint64_t>(blockLength, length - done);
        if (!ReadData(offset + done, block.get(), n) || std::memcmp(block.get(), expected + done, n) != 0)
            return FALSE;
        done += n;
    }
    return TRUE;
}

// TRUE means that the write-back was started, not that it has finished.
BOOL CMemoryMapFile::FlushAllBlocks() {
    UnmapBlock(TRUE);
    if (!mapped_ || fd_ < 0 || bufferSize_ == 0) return FALSE;
    // One write-back of every window; the views and runs share the file's pages.
    return sync_file_range(fd_, 0, static_cast<off_t>(bufferSize_), SYNC_FILE_RANGE_WRITE) == 0 ? TRUE : FALSE;
}

// Writes bytes without making the checksum and CRC count as outdated. Whether each was current has
// to be asked before WriteData, which counts as a new write; their marks are then moved to the new
// count. A sum that was already outdated stays so.
BOOL CMemoryMapFile::WriteStamp(uint64_t offset, const void* data, uint64_t length) {
    const bool checksum = ChecksumCurrent(), crc = CRCCurrent();
    const BOOL written = WriteData(offset, data, length);
    if (checksum) checksumAt_ = writes_;
    if (crc) crcAt_ = writes_;
    return written;
}

BOOL CMemoryMapFile::FillData(uint64_t offset, uint64_t length, uint8_t value) {
    // The address of `value` only satisfies the null test of ClipRun. Unlike WriteData, a fill cut
    // at the buffer's end is not reported.
    if (!ClipRun(offset, &value, length)) return FALSE;
    if (length == 0) return TRUE;
    UnmapBlock(FALSE);
    if (!mapped_ || fd_ < 0) return FALSE;
    KeepBefore(offset, length);
    NoteWritten();
    if (value == 0) {
        // Whole pages are zeroed by the file system; only the ends are written.
        const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        // The whole pages inside the run. With 4096-byte pages, 10000 bytes at 5000 give 8192 to
        // 12288; the bytes from 5000 to 8192 and from 12288 to 15000 are written by the two loops.
        const uint64_t lo = (offset + page - 1) / page * page;
        const uint64_t hi = (offset + length) / page * page;
        // A run without a whole page, or a file system that cannot zero a range, goes on to the
        // plain block writes below, which cover the full run.
        if (hi > lo && ZeroPages(lo, hi - lo)) {
            static const uint8_t zeros[4096] = {};
            bool ok = true;
            for (uint64_t at = offset; ok && at < lo;) {
                const uint64_t n = std::min<uint64_t>(sizeof zeros, lo - at);
                ok = PWrite(at, zeros, n);
                at += n;
            }
            for (uint64_t at = hi; ok && at < offset + length;) {
                const uint64_t n = std::min<uint64_t>(sizeof zeros, offset + length - at);
                ok = PWrite(at, zeros, n);
                at += n;
            }
            AfterWrite(offset, length);
            return ok ? TRUE : FALSE;
        }
    }
    // One block of the value, written as often as the run needs.
    const uint64_t blockLength = std::min<uint64_t>(length, kBlockSize);
    std::unique_ptr<uint8_t[]> block(new uint8_t[blockLength]);
    std::memset(block.get(), value, blockLength);
    bool ok = true;
    for (uint64_t done = 0; ok && done < length;) {
        const uint64_t n = std::min(blockLength, length - done);
        ok = PWrite(offset + done, block.get(), n);
        done += n;
    }
    AfterWrite(offset, length);
    return ok ? TRUE : FALSE;
}

// Expects page-aligned bounds. After a false answer the range may be partly changed, so the caller
// has to write all of it, as FillData does.
bool CMemoryMapFile::ZeroPages(uint64_t offset, uint64_t length) const {
    // Under the test fault the bytes are written, and fail, one by one.
    if (g_faultError.load() && offset + length > g_faultFrom.load()) return false;
    const off_t at = static_cast<off_t>(offset);
    const off_t n = static_cast<off_t>(length);
    if (fallocate(fd_, FALLOC_FL_ZERO_RANGE, at, n) == 0) return true;
    // A hole reads as zeros; its space is taken back at once so that a later
    // write through a view cannot run out of it.
    return fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, n) == 0 && fallocate(fd_, 0, at, n) == 0;
}

// Clips the upper bound to the buffer's size at this moment; a size set later is not taken up.
CMemoryMapFile::BlockReader::BlockReader(CMemoryMapFile& buf, uint64_t lo, uint64_t hi)
    : buf_(buf), lo_(lo), hi_(std::min(hi, buf.BufferSize())) {}

// Returns a pointer to the bytes, loading the block around them if it is not the one held. The
// pointer lasts until a call loads another block, and a write to the buffer does not refresh a
// block already loaded. The caller's view stays in place, as no window is mapped.
const uint8_t* CMemoryMapFile::BlockReader::Get(uint64_t offset, uint64_t length) {
    if (offset < blockStart_ || offset + length > blockEnd_ || !block_) {
        // Two tests for the end are needed. The difference catches a length so large that the sum
        // would wrap, and the sum catches an offset beyond hi_, where the difference wraps.
        if (offset < lo_ || length > hi_ - offset || offset + length > hi_) return nullptr;
        const uint64_t aligned = offset - offset % kBlockSize;
        const uint64_t start = std::max(lo_, aligned);
        const uint64_t end = std::min(hi_, aligned + kBlockSize);
        if (offset + length > end) return nullptr;  // across a block boundary
        // Allocated once for the largest block that can occur, which is limited by both the block
        // size and the reader's range.
        if (!block_) block_.reset(new uint8_t[std::min<uint64_t>(kBlockSize, hi_ - lo_)]);
        // Marks the block as empty before it is overwritten, so that after a failed read the next
        // call does not take its bytes for valid.
        blockStart_ = blockEnd_ = 0;
        if (!buf_.mapped_ || buf_.fd_ < 0 || !buf_.PRead(start, block_.get(), end - start)) return nullptr;
        blockStart_ = start;
        blockEnd_ = end;
    }
    return block_.get() + (offset - blockStart_);
}

std::string CMemoryMapFile::FormatSystemError() {
    // Read first, before another call can change errno.
    int error = errno;
    char text[256];
    return strerror_r(error, text, sizeof text);
}

void CMemoryMapFile::PumpMessages() { ::PumpMessages(); }

// Appends to the log file without asking for the model's log settings, which Log obeys.
void CMemoryMapFile::WriteLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    AppendLogLine(format, args);
    va_end(args);
}

// Sends the line to the owner window or appends it to the log file, as the model demands; without
// an owner window or with logging off it is dropped.
void CMemoryMapFile::Log(const char* format, ...) const {
    if (model_.logsToOwner) {
        if (!ownerWindow_) return;
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        // The text lives on this stack frame, so the receiver has to copy what it wants to keep.
        SendMessage(ownerWindow_, UM_MESSAGE_REQUEST, MK_LOG, reinterpret_cast<LPARAM>(text));
        return;
    }
    if (!model_.writesLog) return;
    va_list args;
    va_start(args, format);
    AppendLogLine(format, args);
    va_end(args);
}

// Appends one line with the time to the file of the current day. Each failure ends it silently, so
// logging cannot make the caller's work fail.
void CMemoryMapFile::AppendLogLine(const char* format, va_list args) {
    const std::string folder = platform::JoinPath(Folder(), "Log");
    // The result is not needed: the folder usually exists already, and the open below shows
    // whether it can be used.
    mkdir(folder.c_str(), 0755);

    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char day[16], clock[16];
    std::strftime(day, sizeof day, "%Y%m%d", &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);

    // Neither the folder nor the file is taken through a symbolic link, and
    // the file must be our own regular file with a single name: a planted
    // link never gets lines appended to its target.
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    const std::string name = std::string(day) + ".txt";
    // Opened relative to the folder's descriptor, so the file lands in the very folder that was
    // checked even if its path changes meanwhile.
    const int fd = openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          0644);
    close(dir);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
        close(fd);
        return;
    }
    FILE* f = fdopen(fd, "a");
    if (!f) {
        close(fd);
        return;
    }
    std::fprintf(f, "%s\t%s\n", clock, text);
    // Closes the descriptor too, which belongs to the stream since fdopen succeeded.
    std::fclose(f);
}

void CMemoryMapFile::SetWriteFaultForTest(uint64_t from, int error) {
    // The position is stored before the error. PWrite loads them in the opposite order, so a
    // writer that sees the new error also sees its position. Error 0 switches the fault off.
    g_faultFrom.store(from);
    g_faultError.store(error);
}

// An empty function brings back the normal reservation through ReserveSpace.
void CMemoryMapFile::SetReserveHookForTest(std::function<int(int fd, uint64_t size)> hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_reserveHook = std::move(hook);
}
