// Raw binary files moved between disk and the buffer, file ranges, and the
// common TAR block that heads the merge files of "COMMON TAR2" devices.
#pragma once

#include <cstdint>
#include <string>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/memory_map_file.h"

namespace tvbuf {

// 1,024 bytes: the tag, 20 zero bytes, then 31 slots of 32 bytes, each a
// NUL-terminated device name of at most 29 characters or all zero.
struct CommonTarBlock {
    static constexpr size_t kSlots = 31;
    static constexpr size_t kMaxName = 29;
    static constexpr const char* kTag = "COMMON_TAR2";

    char tag[12];
    uint8_t reserved[20];
    char names[kSlots][32];

    // false (and the slot unchanged) for a slot out of range or a name too long.
    bool SetName(size_t slot, const std::string& name);
    std::string Name(size_t slot) const;
    void Clear();
};
static_assert(sizeof(CommonTarBlock) == 1024);

// The block of this module, all zero at start.
CommonTarBlock& TheCommonTarBlock();

int32_t LoadBinaryFile(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t bufferOffset,
                       const RunFlag* run);
// Why LoadBinaryFile with these offsets refuses before it reads; empty when
// it would start.
std::string BinaryLoadRefusal(const CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset,
                              uint64_t bufferOffset);
// Copies `length` bytes of the open file `fd` from `fileOffset` on into the
// buffer at `bufferOffset`, inside the kernel where the system allows it, the
// run flag read before each piece; load progress to `progressWindow` (none
// when null), one step per buffer window. True when all were copied.
bool CopyFileIntoBuffer(CMemoryMapFile& buf, int fd, uint64_t fileOffset, uint64_t bufferOffset, uint64_t length,
                        const RunFlag* run, HWND progressWindow);
int32_t LoadFileRange(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t bufferOffset,
                      uint64_t length, BOOL fillRest, const RunFlag* run);
// Loads the first file at bufferOffset1, then the second at bufferOffset2;
// refused unless bufferOffset1 < bufferOffset2 < BufferSize. TRUE when both
// loads succeed; the second is not tried after a failed first.
BOOL LoadTwoBinaryFiles(CMemoryMapFile& buf, const std::string& path1, uint64_t fileOffset1, uint64_t bufferOffset1,
                        const std::string& path2, uint64_t fileOffset2, uint64_t bufferOffset2, const RunFlag* run);
// Copies up to `length` bytes of the file from fileOffset on; the run is cut
// at the file's end. FALSE for an offset beyond the end.
BOOL ReadFileRange(const std::string& path, uint64_t fileOffset, void* destination, uint64_t length);
// The same under the buffer model's rules (which may refuse an offset that
// leaves nothing to read).
BOOL ReadFileRange(const CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, void* destination,
                   uint64_t length);
BOOL WriteFileRange(const std::string& path, uint64_t fileOffset, const void* source, uint64_t length);
// Ranges are inclusive. A stopped or failed save leaves no file behind (the
// file is written under a temporary name and renamed when complete); a save
// over an existing file renames the new one over it only once its data has
// been written to the disk. Loads and saves copy between the files inside
// the kernel where the system allows it.
int32_t SaveBinaryFile(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end,
                       const RunFlag* run);
// Writes the range into the file at fileOffset, keeping the rest of the file;
// a file this call created is removed again when the save stops or fails.
int32_t SaveIntoFile(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t start,
                     uint64_t end, const RunFlag* run);
int32_t SaveCommonTarFile(CMemoryMapFile& buf, const std::string& path, uint64_t start, uint64_t end,
                          const RunFlag* run);

// Test seam: makes the kernel copies between files fail. copy_file_range
// fails with copyRangeError and sendfile with sendFileError (0: as the
// system does) once a copy has moved `after` bytes by either of them; the
// copies fall back as they do when the system refuses them. Copies started
// later see the fault set here; CopyFault{} restores the real calls.
struct CopyFault {
    int copyRangeError = 0;
    int sendFileError = 0;
    uint64_t after = 0;
};
void SetCopyFaultForTest(const CopyFault& fault);

// The error (errno) of the last copy of a load (CopyFileIntoBuffer) on this
// thread that failed, then 0 until the next one; 0 when none failed.
int TakeLoadError();
// Test seam: how far ahead of its copy a load keeps the bytes it overwrites
// (0: as it does by itself).
void SetKeepAheadForTest(uint64_t bytes);

// The error (errno) of the last file write of a save on this thread that
// failed, then 0 until the next one; 0 when none failed.
int TakeSaveError();

// A new file written under a temporary name in the target's folder; Commit
// renames it over the target, and the destructor removes it when not committed.
class SafeOutputFile {
public:
    explicit SafeOutputFile(const std::string& path);
    ~SafeOutputFile();
    SafeOutputFile(const SafeOutputFile&) = delete;
    SafeOutputFile& operator=(const SafeOutputFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Whether a regular file of the target's name was there to replace.
    bool replaces() const { return replaces_; }
    // Writes all bytes at the current end; false on a write error.
    bool Write(const void* data, size_t length);
    bool PWrite(const void* data, size_t length, uint64_t offset);
    bool Commit();
    void Discard();

private:
    std::string path_;
    std::string temp_;
    int fd_ = -1;
    bool replaces_ = false;
};

}  // namespace tvbuf
