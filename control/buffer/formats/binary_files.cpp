#include "control/buffer/formats/binary_files.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/base/messages.h"

namespace tvbuf {
namespace {

constexpr uint64_t W = kWindowSize;
// Bytes moved per read or write: a 64th of the copy, 1 to 4 MiB in whole
// windows; few system calls on long copies, little new memory on short ones.
uint64_t PieceSize(uint64_t length) { return std::clamp<uint64_t>(length / 64 / W, 16, 64) * W; }

// The flush rule of the buffer, applied to a written file range; `now`
// starts the write-back regardless.
void FlushWritten(const CMemoryMapFile& buf, int fd, uint64_t offset, uint64_t length, bool now = false) {
    if (now || buf.FlushMMF() || CMemoryMapFile::LowOnMemory()) CMemoryMapFile::StartWriteBack(fd, offset, length);
}

uint64_t CeilWindows(uint64_t bytes) { return bytes / W + (bytes % W ? 1 : 0); }

// How far ahead of the copy the buffer's old bytes are kept (for a file open
// that may put them back): long runs, each one kernel copy, rather than one
// per piece.
constexpr uint64_t kKeepAhead = uint64_t{256} << 20;
std::atomic<uint64_t> g_keepAhead{kKeepAhead};

// The error of the last failed copy of a load on this thread.
thread_local int tLoadError = 0;

std::mutex g_faultMutex;
CopyFault g_fault;

CopyFault CurrentFault() {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    return g_fault;
}

// Moves byte ranges from one file to another inside the kernel, without a
// copy through this process: copy_file_range, else sendfile (other file
// systems), else pread / pwrite through a block of its own. A way the system
// refuses is not tried again by the same copier; a range it moved only in
// part goes on from where it stopped.
class FileCopier {
public:
    FileCopier() : fault_(CurrentFault()) {}

    bool Copy(int in, uint64_t inOffset, int out, uint64_t outOffset, uint64_t length) {
        if (way_ == kCopyRange) KernelCopy(kCopyRange, in, inOffset, out, outOffset, length);
        if (way_ == kSendFile && !failed_ && length > 0) KernelCopy(kSendFile, in, inOffset, out, outOffset, length);
        if (failed_) return false;
        if (length == 0) return true;
        if (!block_) block_.reset(new uint8_t[kBlock]);
        while (length > 0) {
            const uint64_t n = std::min<uint64_t>(length, kBlock);
            if (!PReadFull(in, block_.get(), n, inOffset) || !PWriteFull(out, block_.get(), n, outOffset))
                return false;
            inOffset += n;
            outOffset += n;
            length -= n;
        }
        return true;
    }

private:
    enum Way { kCopyRange, kSendFile, kMemory };
    static constexpr uint64_t kBlock = uint64_t{1} << 20;

    // Errors after which the next way is tried; any other error fails the copy.
    static bool Unsupported(int error) {
        return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP;
    }

    // One call of `way` for at most `count` bytes; the bytes moved, or -1
    // with errno.
    ssize_t Call(Way way, int in, uint64_t inOffset, int out, uint64_t outOffset, size_t count) {
        const int injected = way == kCopyRange ? fault_.copyRangeError : fault_.sendFileError;
        if (injected) {
            if (moved_ >= fault_.after) {
                errno = injected;
                return -1;
            }
            count = static_cast<size_t>(std::min<uint64_t>(count, fault_.after - moved_));
        }
        if (way == kCopyRange) {
            loff_t from = static_cast<loff_t>(inOffset), to = static_cast<loff_t>(outOffset);
            return copy_file_range(in, &from, out, &to, count, 0);
        }
        off_t from = static_cast<off_t>(inOffset);
        if (lseek(out, static_cast<off_t>(outOffset), SEEK_SET) < 0) return -1;
        return sendfile(out, in, &from, count);
    }

    // Moves what `way` can of the range, advancing it; on a refusal the
    // copier turns to the next way, on any other error it fails.
    void KernelCopy(Way way, int in, uint64_t& inOffset, int out, uint64_t& outOffset, uint64_t& length) {
        while (length > 0) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(length, uint64_t{1} << 30));
            const ssize_t n = Call(way, in, inOffset, out, outOffset, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Nothing moved: an end of file or a refusal leaves the rest
                // to the next way, which reports a short file itself.
                if (n < 0 && !Unsupported(errno)) failed_ = true;
                way_ = static_cast<Way>(way + 1);
                return;
            }
            moved_ += static_cast<uint64_t>(n);
            inOffset += static_cast<uint64_t>(n);
            outOffset += static_cast<uint64_t>(n);
            length -= static_cast<uint64_t>(n);
        }
    }

    const CopyFault fault_;
    Way way_ = kCopyRange;
    bool failed_ = false;
    uint64_t moved_ = 0;  // bytes moved by the kernel ways
    std::unique_ptr<uint8_t[]> block_;
};

}  // namespace

bool CopyFileIntoBuffer(CMemoryMapFile& buf, int fd, uint64_t fileOffset, uint64_t bufferOffset, uint64_t length,
                        const RunFlag* run, HWND progressWindow) {
    Progress progress(progressWindow, CC_FILE_OPEN);
    progress.Range(CeilWindows(length));
    buf.UnmapBlock(FALSE);
    buf.NoteWritten();
    const uint64_t piece = PieceSize(length);
    const int bufferFd = buf.FileDescriptor();
    FileCopier copier;
    uint64_t copied = 0;
    uint64_t keptTo = bufferOffset;
    uint64_t ahead = g_keepAhead.load();
    tLoadError = 0;
    bool ok = bufferFd >= 0 && buf.HasMapping();
    while (ok && copied < length && Running(run)) {
        uint64_t at = bufferOffset + copied;
        uint64_t n = std::min(length - copied, piece - at % W);
        if (at + n > keptTo) {
            // A run the disk cannot take is halved, down to the piece about
            // to be written, which is kept in any case.
            const uint64_t need = at + n - keptTo, left = bufferOffset + length - keptTo;
            uint64_t keep = std::min(left, std::max(ahead, need));
            while (keep > need && !buf.KeepAhead(keptTo, keep)) {
                ahead /= 2;
                keep = std::min(left, std::max(ahead, need));
            }
            if (keep == need) buf.KeepBefore(keptTo, need);
            keptTo += keep;
        }
        if (!copier.Copy(fd, fileOffset + copied, bufferFd, at, n)) {
            tLoadError = errno != 0 ? errno : EIO;
            ok = false;
            break;
        }
        FlushWritten(buf, bufferFd, at, n, buf.Model().storage.loadsFlushAlways);
        // Progress by buffer window within the piece just copied.
        for (uint64_t done = 0; done < n;) {
            uint64_t piece = std::min(n - done, W - (at + done) % W);
            done += piece;
            progress.Step(CeilWindows(copied + done));
        }
        copied += n;
    }
    progress.End();
    buf.UnmapBlock(FALSE);
    return ok && copied == length;
}

namespace {

// Writes buffer bytes start..end into `out` from `outOffset` on, with the
// save progress and the flush rule (`writeBack`: write-back of each piece
// starts at once). True when the whole range was written.
// The error of the last failed file write of a save on this thread.
thread_local int tSaveError = 0;
void NoteSaveError(int error) { tSaveError = error != 0 ? error : EIO; }

bool CopyFromBuffer(CMemoryMapFile& buf, uint64_t start, uint64_t end, const RunFlag* run, int out,
                    uint64_t outOffset, bool writeBack) {
    const uint64_t length = end - start + 1;
    const bool byBytes = length < (1ull << 31);
    Progress progress(buf.OwnerWindow(), CC_FILE_SAVE);
    progress.Range(byBytes ? length : CeilWindows(length));
    buf.UnmapBlock(FALSE);
    const uint64_t piece = PieceSize(length);
    const int bufferFd = buf.FileDescriptor();
    FileCopier copier;
    uint64_t written = 0;
    bool ok = bufferFd >= 0 && buf.HasMapping();
    while (ok && written < length && Running(run)) {
        uint64_t at = start + written;
        uint64_t n = std::min(length - written, piece - at % W);
        if (!copier.Copy(bufferFd, at, out, outOffset + written, n)) {
            NoteSaveError(errno);
            ok = false;
            break;
        }
        FlushWritten(buf, out, outOffset + written, n, writeBack);
        for (uint64_t done = 0; done < n;) {
            uint64_t piece = std::min(n - done, W - (at + done) % W);
            done += piece;
            uint64_t total = written + done;
            progress.Step(byBytes ? total : CeilWindows(total));
        }
        written += n;
    }
    progress.End();
    buf.UnmapBlock(FALSE);
    return ok && written == length;
}

bool SaveRangeUsable(const CMemoryMapFile& buf, uint64_t start, uint64_t end) {
    return buf.HasMapping() && start < end && end < buf.BufferSize();
}

// The binary file checks of a load; opens the file and gives its size.
int OpenForLoad(const CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t bufferOffset,
                uint64_t& fileSize) {
    if (!buf.HasMapping() || bufferOffset >= buf.BufferSize()) return -1;
    if (buf.Model().formats.hexTextProbe && !FileLooksBinary(path)) return -1;
    int fd = OpenInputFile(path);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fileOffset >= static_cast<uint64_t>(st.st_size)) {
        close(fd);
        return -1;
    }
    fileSize = static_cast<uint64_t>(st.st_size);
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

int32_t SaveWithPrefix(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end,
                       const RunFlag* run, const CommonTarBlock* prefix) {
    if (!SaveRangeUsable(buf, start, end)) return FALSE;
    SafeOutputFile file(path);
    if (!file.ok()) return FALSE;
    uint64_t base = 0;
    if (prefix) {
        if (!file.PWrite(prefix, sizeof *prefix, 0)) return FALSE;
        sync_file_range(file.fd(), 0, sizeof *prefix, SYNC_FILE_RANGE_WRITE);
        base = sizeof *prefix;
    }
    // A file that replaces another is written back before it is renamed over
    // it: its write-back starts with each piece, so the disk works during
    // the copy, and the rename waits until the disk has all of it (the old
    // file's blocks are then freed without queueing behind those writes).
    const bool replaces = file.replaces();
    bool complete = CopyFromBuffer(buf, start, end, run, file.fd(), base, replaces);
    if (complete && replaces && Running(run)) {
        complete = sync_file_range(file.fd(), 0, 0,
                                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
        if (!complete) NoteSaveError(errno);
    }
    if (!complete || !Running(run) || !file.Commit()) return FALSE;
    return FlagValue(run);
}

// Drops the cached pages of the file a save is about to replace: the new
// file then takes over their memory instead of drawing fresh memory while the
// old contents stay cached beside it. The file itself stays as it is. Whether
// there is a regular file of that name.
bool DropCachedPages(const std::string& path) {
    Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size > 0) posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

// ReadFileRange; `needBytes`: an offset at the file's end is refused too.
BOOL ReadRangeOfFile(const std::string& path, uint64_t fileOffset, void* destination, uint64_t length,
                     bool needBytes) {
    if (!destination || length == 0) return FALSE;
    Fd fd(OpenInputFile(path));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return FALSE;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (fileOffset > size || (needBytes && fileOffset == size)) return FALSE;
    length = std::min(length, size - fileOffset);
    return PReadFull(fd.get(), destination, length, fileOffset) ? TRUE : FALSE;
}

// The process's file-mode creation mask, read without changing it; 022 when
// it cannot be read.
mode_t CurrentUmask() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 022;
    char line[128];
    mode_t mask = 022;
    while (std::fgets(line, sizeof line, f)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value & 0777);
            break;
        }
    }
    std::fclose(f);
    return mask;
}

// The mode of a file written at `path`: a regular file there keeps its
// permissions; a new file gets 0666 less the umask.
mode_t NewFileMode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
    return 0666 & ~CurrentUmask();
}

}  // namespace

int TakeLoadError() {
    const int error = tLoadError;
    tLoadError = 0;
    return error;
}

void SetKeepAheadForTest(uint64_t bytes) { g_keepAhead = bytes != 0 ? bytes : kKeepAhead; }

int TakeSaveError() {
    const int error = tSaveError;
    tSaveError = 0;
    return error;
}

void SetCopyFaultForTest(const CopyFault& fault) {
    std::lock_guard<std::mutex> lock(g_faultMutex);
    g_fault = fault;
}

bool CommonTarBlock::SetName(size_t slot, const std::string& name) {
    if (slot >= kSlots || name.size() > kMaxName || name.find('\0') != std::string::npos) return false;
    std::memset(names[slot], 0, sizeof names[slot]);
    std::memcpy(names[slot], name.data(), name.size());
    return true;
}

std::string CommonTarBlock::Name(size_t slot) const {
    if (slot >= kSlots) return {};
    return std::string(names[slot], strnlen(names[slot], sizeof names[slot]));
}

void CommonTarBlock::Clear() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

CommonTarBlock& TheCommonTarBlock() {
    static CommonTarBlock block{};
    return block;
}

SafeOutputFile::SafeOutputFile(const std::string& path) : path_(path) {
    replaces_ = DropCachedPages(path);
    std::string temp = path + ".XXXXXX";
    fd_ = mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ >= 0) {
        temp_ = temp;
        fchmod(fd_, NewFileMode(path));
    } else {
        NoteSaveError(errno);
    }
}

SafeOutputFile::~SafeOutputFile() { Discard(); }

bool SafeOutputFile::Write(const void* data, size_t length) {
    auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        ssize_t n = write(fd_, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            NoteSaveError(n < 0 ? errno : ENOSPC);
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool SafeOutputFile::PWrite(const void* data, size_t length, uint64_t offset) {
    if (PWriteFull(fd_, data, length, offset)) return true;
    NoteSaveError(errno);
    return false;
}

bool SafeOutputFile::Commit() {
    if (fd_ < 0) return false;
    bool ok = close(fd_) == 0;
    fd_ = -1;
    ok = ok && rename(temp_.c_str(), path_.c_str()) == 0;
    if (!ok) {
        NoteSaveError(errno);
        unlink(temp_.c_str());
    }
    temp_.clear();
    return ok;
}

void SafeOutputFile::Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!temp_.empty()) unlink(temp_.c_str());
    temp_.clear();
}

int32_t LoadBinaryFile(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t bufferOffset,
                       const RunFlag* run) {
    uint64_t fileSize = 0;
    Fd fd(OpenForLoad(buf, path, fileOffset, bufferOffset, fileSize));
    if (fd.get() < 0) return FALSE;
    uint64_t length = std::min(fileSize - fileOffset, buf.BufferSize() - bufferOffset);
    if (!CopyFileIntoBuffer(buf, fd.get(), fileOffset, bufferOffset, length, run, buf.OwnerWindow())) return FALSE;
    return FlagValue(run);
}

std::string BinaryLoadRefusal(const CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset,
                              uint64_t bufferOffset) {
    char text[256];
    if (!buf.HasMapping()) return "the buffer is not open";
    if (bufferOffset >= buf.BufferSize()) {
        std::snprintf(text, sizeof text, "the buffer offset %llXh lies past the buffer's %llu bytes",
                      static_cast<unsigned long long>(bufferOffset), static_cast<unsigned long long>(buf.BufferSize()));
        return text;
    }
    if (buf.Model().formats.hexTextProbe && !FileLooksBinary(path))
        return "it holds hexadecimal text, not binary data; choose its hex type under Files of type";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (fileOffset >= static_cast<uint64_t>(st.st_size)) {
        std::snprintf(text, sizeof text, "the file offset %llXh lies past the file's %llu bytes",
                      static_cast<unsigned long long>(fileOffset), static_cast<unsigned long long>(st.st_size));
        return text;
    }
    const int fd = OpenInputFile(path);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    return {};
}

int32_t LoadFileRange(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t bufferOffset,
                      uint64_t length, BOOL fillRest, const RunFlag* run) {
    if (length == 0) return FALSE;
    uint64_t fileSize = 0;
    Fd fd(OpenForLoad(buf, path, fileOffset, bufferOffset, fileSize));
    if (fd.get() < 0) return FALSE;
    uint64_t room = std::min(length, buf.BufferSize() - bufferOffset);
    uint64_t available = std::min(length, fileSize - fileOffset);
    uint64_t count = room;
    if (available < room) {
        count = available;
        if (fillRest) {
            uint64_t from = bufferOffset + available, to = bufferOffset + room - 1;
            if (from == to) {
                const uint8_t ff = 0xFF;
                buf.ForgetWriteFailure();
                if (!buf.WriteData(from, &ff, 1)) return TellWriteFailure(buf, "Buffer fill");
            } else if (!FillRange(buf, from, to, 0xFF, run)) {
                return FALSE;
            }
        }
    }
    if (!CopyFileIntoBuffer(buf, fd.get(), fileOffset, bufferOffset, count, run, buf.OwnerWindow())) return FALSE;
    return FlagValue(run);
}

BOOL ReadFileRange(const std::string& path, uint64_t fileOffset, void* destination, uint64_t length) {
    return ReadRangeOfFile(path, fileOffset, destination, length, false);
}

BOOL ReadFileRange(const CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, void* destination,
                   uint64_t length) {
    return ReadRangeOfFile(path, fileOffset, destination, length, buf.Model().storage.fileRangeNeedsBytes);
}

BOOL LoadTwoBinaryFiles(CMemoryMapFile& buf, const std::string& path1, uint64_t fileOffset1, uint64_t bufferOffset1,
                        const std::string& path2, uint64_t fileOffset2, uint64_t bufferOffset2, const RunFlag* run) {
    if (!buf.HasMapping() || !(bufferOffset1 < bufferOffset2 && bufferOffset2 < buf.BufferSize())) return FALSE;
    if (!LoadBinaryFile(buf, path1, fileOffset1, bufferOffset1, run)) return FALSE;
    return LoadBinaryFile(buf, path2, fileOffset2, bufferOffset2, run) ? TRUE : FALSE;
}

BOOL WriteFileRange(const std::string& path, uint64_t fileOffset, const void* source, uint64_t length) {
    if (!source || length == 0 || fileOffset > static_cast<uint64_t>(INT64_MAX) - length) return FALSE;
    Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return FALSE;
    return PWriteFull(fd.get(), source, length, fileOffset) ? TRUE : FALSE;
}

int32_t SaveBinaryFile(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end,
                       const RunFlag* run) {
    return SaveWithPrefix(buf, path, start, end, run, nullptr);
}

int32_t SaveCommonTarFile(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end,
                          const RunFlag* run) {
    CommonTarBlock& block = TheCommonTarBlock();
    std::memcpy(block.tag, CommonTarBlock::kTag, sizeof block.tag);
    return SaveWithPrefix(buf, path, start, end, run, &block);
}

int32_t SaveIntoFile(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t start,
                     uint64_t end, const RunFlag* run) {
    if (!SaveRangeUsable(buf, start, end) || fileOffset > static_cast<uint64_t>(INT64_MAX) - (end - start + 1))
        return FALSE;
    bool created = false;
    int raw = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (raw < 0 && errno == ENOENT) {
        raw = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created = raw >= 0;
    }
    Fd fd(raw);
    if (fd.get() < 0) return FALSE;
    bool complete = CopyFromBuffer(buf, start, end, run, fd.get(), fileOffset, false);
    if (!complete || !Running(run)) {
        if (created) unlink(path.c_str());
        return FALSE;
    }
    return FlagValue(run);
}

}  // namespace tvbuf
