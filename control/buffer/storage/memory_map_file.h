// The data buffer of a control: a file beside the control module, mapped one
// window at a time and addressed by 64-bit offsets.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/images/image_headers.h"
#include "control/buffer/base/buffer_model.h"
#include "control/buffer/formats/vendor_header.h"
#include "platform/message.h"

class DeviceCatalog;
struct DeviceView;
namespace tvbuf {
class BufferUndo;
}

// Views of the buffer are for reading only: every write goes through
// WriteData / FillData, which check it and record a failure.
enum class ViewAccess : uint32_t { Read = 1 };

class CMemoryMapFile {
public:
    CMemoryMapFile();
    virtual ~CMemoryMapFile();
    CMemoryMapFile(const CMemoryMapFile&) = delete;
    CMemoryMapFile& operator=(const CMemoryMapFile&) = delete;

    // Files and mapping.
    void OpenBufferFile(int32_t unit);
    BOOL CreateMapping(uint64_t size);
    BOOL CloseMapping();
    // Unmaps, closes the mapping and the file, deletes the file it was opened
    // as and returns to "no buffer file" (UnitIndex -2); no sum holds.
    void ReleaseFile();

    // Views.
    uint32_t MapBlock(uint32_t window, ViewAccess access);
    uint32_t MapBlockAt(uint64_t offset, ViewAccess access);
    uint32_t MapFromStart(uint32_t length, ViewAccess access);
    // Ends the current view. Views are read-only, so nothing is written
    // back; `force` is kept for the callers that end a transfer with it.
    BOOL UnmapBlock(BOOL force = FALSE);

    // Maps, from another open file, the window of kWindowSize bytes holding
    // `offset`; returns a pointer to the byte at the offset and the bytes
    // available from there to the end of that window (or of the file). Null
    // with available 0 for an invalid fd, an empty file or an offset not below
    // the file size. The view is read-only. Release with UnmapFileWindow.
    static uint8_t* MapFileWindow(int fd, uint64_t fileSize, uint64_t offset, uint32_t& available,
                                  ViewAccess access);
    // Unmaps a view returned by MapFileWindow (pass the returned pointer).
    static BOOL UnmapFileWindow(uint8_t* pointer);
    // MapFileWindow under the name the file download uses.
    static uint8_t* MapViewAt(int fd, uint64_t mappingLength, uint64_t offset, uint32_t& length,
                              ViewAccess access) {
        return MapFileWindow(fd, mappingLength, offset, length, access);
    }

    // Byte runs. They copy straight between the caller's memory and the
    // buffer file (pread / pwrite) and map no view, at page-cache speed on
    // the first pass as on every later one. Views and runs share the file's
    // pages, so each sees the other's bytes at once. Offsets past BufferSize
    // fail; runs are cut at BufferSize (an offset equal to it copies nothing).
    // The current view is unmapped first, as by any other window walk. A
    // model that reports cut runs gets FALSE and a log line for a cut one.
    BOOL WriteData(uint64_t offset, const void* data, uint64_t length);
    BOOL ReadData(uint64_t offset, void* data, uint64_t length);
    // Sets `length` bytes at the offset to `value`; clipped and refused as
    // WriteData.
    BOOL FillData(uint64_t offset, uint64_t length, uint8_t value);
    // TRUE when the buffer holds `pattern` at the offset; FALSE for a run
    // that does not lie wholly inside the buffer or cannot be read.
    BOOL CompareData(uint64_t offset, uint32_t length, const void* pattern);
    // Writes every window back to the file and leaves no view; FALSE without
    // a mapping or when the system refuses the write-back.
    BOOL FlushAllBlocks();

    // The first write of the buffer's bytes that failed since the last
    // ForgetWriteFailure: the offset of the first byte it did not write and
    // the system's text of its error.
    bool WriteFailed() const { return writeError_ != 0; }
    uint64_t WriteFailedAt() const { return writeFailedAt_; }
    std::string WriteFailure() const;
    void ForgetWriteFailure() {
        writeError_ = 0;
        writeFailedAt_ = 0;
    }
    // The record as it stands, put back after writes whose own failure is
    // learned apart from it.
    struct WriteFailureRecord {
        int error = 0;
        uint64_t at = 0;
    };
    WriteFailureRecord WriteFailureRecorded() const { return {writeError_, writeFailedAt_}; }
    void RecordWriteFailure(WriteFailureRecord record) {
        writeError_ = record.error;
        writeFailedAt_ = record.at;
    }

    // Bytes per block of the bulk passes: a whole number of windows, large
    // enough to make the system calls cheap, small enough to stay in the
    // processor's cache.
    static constexpr uint32_t kBlockSize = 1u << 19;

    // Streams a read-only pass over [lo, hi) a block at a time: each block
    // of kBlockSize bytes (aligned to multiples of it, cut to [lo, hi)) is
    // read once into memory of the reader's own, and Get hands out pointers
    // into it. A pass that reads windows in order, up or down, reads every
    // byte once. The bytes are those of the moment the block was read: a pass
    // during which others may write the buffer re-reads what it needs with
    // ReadData instead.
    class BlockReader {
    public:
        BlockReader(CMemoryMapFile& buf, uint64_t lo, uint64_t hi);
        BlockReader(const BlockReader&) = delete;
        BlockReader& operator=(const BlockReader&) = delete;
        // The bytes [offset, offset + length): they must lie in [lo, hi) and
        // in one block (the bytes of one window always do). Valid until the
        // next call; null when they cannot be read.
        const uint8_t* Get(uint64_t offset, uint64_t length);

    private:
        CMemoryMapFile& buf_;
        uint64_t lo_, hi_;
        std::unique_ptr<uint8_t[]> block_;
        uint64_t blockStart_ = 0, blockEnd_ = 0;  // bytes held: [blockStart_, blockEnd_)
    };

    // Helpers.
    static std::string FormatSystemError();  // text of the calling thread's errno
    static void PumpMessages();
    // Appends "HH:MM:SS\ttext\n" to Log/YYYYMMDD.txt in the module folder.
    static void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // A line of this buffer's own operations: WriteLog, unless the model
    // writes no log.
    void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Whether free physical memory is below 100 MiB (flush rule).
    static bool LowOnMemory();
    // Starts the write-back of a file range without waiting for the disk.
    static void StartWriteBack(int fd, uint64_t offset, uint64_t length);

    // Accessors.
    uint64_t BufferSize() const { return bufferSize_; }
    uint32_t WindowSize() const { return kWindowSizeValue; }
    uint32_t LastWindow() const { return lastWindow_; }
    uint32_t CurrentWindow() const { return currentWindow_; }
    uint32_t MappedBytes() const { return mappedBytes_; }
    int32_t UnitIndex() const { return unitIndex_; }
    const std::string& BufferFilePath() const { return bufferFilePath_; }
    bool HasFile() const { return fd_ >= 0; }
    // The buffer file's descriptor (-1 without a file), for bulk copies and
    // hole queries that go straight to the file; owned by the buffer.
    int FileDescriptor() const { return fd_; }
    bool HasMapping() const { return mapped_; }

    uint8_t* ViewBase() const { return viewBase_; }
    uint8_t* ByteCursor() const { return byteCursor_; }
    uint16_t* WordCursor() const { return wordCursor_; }
    uint32_t* DwordCursor() const { return dwordCursor_; }

    HWND OwnerWindow() const { return ownerWindow_; }
    void SetOwnerWindow(HWND hwnd) { ownerWindow_ = hwnd; }
    DeviceCatalog* Library() const { return library_; }
    void SetLibrary(DeviceCatalog* lib) { library_ = lib; }
    BOOL FlushMMF() const { return flushMMF_; }
    void SetFlushMMF(BOOL v) { flushMMF_ = v; }
    BOOL HPrefixNames() const { return hPrefixNames_; }
    void SetHPrefixNames(BOOL v) { hPrefixNames_ = v; }
    // The sums of the last checksum and CRC. Each holds only while the
    // buffer's bytes stay as they were when it was set: any change of them
    // (a run or fill, a new size or file, a writer with a
    // descriptor of its own) makes it read 0 until it is set again.
    uint16_t BufferChecksum() const { return ChecksumCurrent() ? bufferChecksum_ : 0; }
    void SetBufferChecksum(uint16_t v) {
        bufferChecksum_ = v;
        checksumAt_ = writes_;
    }
    uint16_t BufferCRC() const { return CRCCurrent() ? bufferCRC_ : 0; }
    void SetBufferCRC(uint16_t v) {
        bufferCRC_ = v;
        crcAt_ = writes_;
    }
    // A sum that did not run to its end reads 0 and holds for no bytes.
    void DropBufferChecksum() {
        bufferChecksum_ = 0;
        checksumAt_ = writes_ - 1;
    }
    void DropBufferCRC() {
        bufferCRC_ = 0;
        crcAt_ = writes_ - 1;
    }
    bool ChecksumCurrent() const { return checksumAt_ == writes_; }
    bool CRCCurrent() const { return crcAt_ == writes_; }
    // A writer that goes straight to the buffer file has changed its bytes.
    void NoteWritten() { ++writes_; }
    // The undo record of a file open, told of every range before it changes;
    // null when none is kept.
    // Letting go of it cuts a file that outgrew a smaller size set meanwhile.
    void SetUndo(tvbuf::BufferUndo* undo);
    // A writer that goes straight to the buffer file calls this before it
    // changes [offset, offset + length).
    void KeepBefore(uint64_t offset, uint64_t length);
    // The same for a range ahead of its writes, kept only where the disk
    // takes it whole; false when it did not (the writer keeps less).
    bool KeepAhead(uint64_t offset, uint64_t length);
    // Grows with every change of the bytes (and every write that may
    // have been one); equal counts mean the same bytes.
    uint64_t ChangeCount() const { return writes_; }
    // Writes bytes that belong with the sums just taken (an identity stamped
    // with them): sums that were current stay so. As WriteData otherwise.
    BOOL WriteStamp(uint64_t offset, const void* data, uint64_t length);
    uint64_t ImageSize() const { return imageSize_; }
    void SetImageSize(uint64_t v) { imageSize_ = v; }
    const uint8_t* ScratchBlock() const { return scratch_.get(); }
    // The model's row: where its buffer behaves differently.
    const tvbuf::BufferModel& Model() const { return model_; }
    // The test vectors of the last JEDEC file read, one after the other.
    const std::string& JedecVectors() const { return jedecVectors_; }
    void SetJedecVectors(std::string text) { jedecVectors_ = std::move(text); }
    void SetModel(const tvbuf::BufferModel& m) { model_ = m; }
    // The model's differences in the image-package code.
    const tvbuf::PackageVariant& Variant() const { return model_.package; }

    // Vendor header at the buffer start (vendor_header.cpp). ReadVendorHeader
    // refreshes VendorFields; WriteVendorHeader puts a header in front of the
    // data (moving the data up by 1,024 bytes unless a header is there) and,
    // when it fails, leaves the buffer file and its contents as they were.
    BOOL ReadVendorHeader();
    // `sumsStamp`: the fields carry the sums just taken, which stay current.
    // `blank`: the byte of unwritten buffer bytes (0xFF when not given).
    BOOL WriteVendorHeader(tvbuf::VendorHeaderFields fields, const tvbuf::RunFlag* run, bool sumsStamp = false,
                           std::optional<uint8_t> blank = std::nullopt);
    const tvbuf::VendorHeaderFields& VendorFields() const { return vendorFields_; }
    tvbuf::VendorHeaderFields& VendorFields() { return vendorFields_; }
    // Path of the file WriteVendorHeader moves the data through.
    std::string VendorTransientPath() const;

    // Image headers and ID patterns (image_headers.cpp). The device index
    // selects a record of Library(); an unknown index fails every check.
    const DeviceView* DeviceRecord(int32_t device) const;
    BOOL CheckFatHeader(int32_t device);
    BOOL CheckFatHeader(const DeviceView& device);
    BOOL CheckFatHeaderFile(const std::string& path, int32_t device);
    BOOL CheckFatHeaderFile(const std::string& path, const DeviceView& device);
    int GetFatType(uint64_t offset);
    int ProbeBootSector(uint64_t& firstPartition);
    BOOL ReadMassHeader();
    BOOL ReadMangoHeader();
    BOOL ReadSmdHeader();
    static BOOL FileHasMassHeader(const std::string& path);
    static BOOL FileHasMangoHeader(const std::string& path);
    BOOL MatchIdPatterns(int32_t device);
    BOOL MatchIdPatterns(const DeviceView& device);
    BOOL MatchFileIdPatterns(int32_t device, const std::string& path);
    static BOOL MatchFileIdPatterns(const DeviceView& device, const std::string& path);
    static BOOL FileHasTag(const std::string& path, uint64_t offset, uint32_t length, const void* expected);
    // TRUE when the file holds the `length` expected bytes at the offset;
    // FALSE for a missing file, one too short for the range, or no bytes.
    static BOOL FileRangeEquals(const std::string& path, uint64_t offset, uint64_t length, const void* expected);
    static BOOL FileMatches(const std::string& path, uint64_t offset, uint32_t length, const void* expected) {
        return FileHasTag(path, offset, length, expected);
    }
    BOOL FileHasFatHeader(const std::string& path, int32_t device) { return CheckFatHeaderFile(path, device); }
    // A file longer than 1,024 bytes that starts with the vendor header magic.
    static BOOL FileHasVendorHeader(const std::string& path);
    // A file whose first 8 bytes are "CAVHEAD0".
    static BOOL FileHasCavHeader(const std::string& path);
    // Where the image data of the device's pack index lie in the buffer, by
    // the model's rules: FAT family from behind its header (and a vendor
    // header) for the image size of its header, which can reach past the
    // image's end; the "FATHEAD" record's range, or a container's
    // partitions behind its part headers. FALSE, with both 0, for other pack
    // indexes and for an image without its header.
    BOOL GetImageDataRange(uint64_t& length, uint64_t& start, int32_t device);
    BOOL GetImageDataRange(uint64_t& length, uint64_t& start, const DeviceView& device);
    const tvbuf::MassHeader& MassHeaderCopy() const { return massCopy_; }
    const tvbuf::MangoHeader& MangoHeaderCopy() const { return mangoCopy_; }
    const tvbuf::SMDHeaderCopy& SmdHeaderCopy() const { return smdCopy_; }

    // Folder of the buffer files and the log (the control module's folder).
    static std::string Folder();
    // Path of a buffer file by unit index and prefix, as OpenBufferFile names it.
    static std::string BufferFileName(int32_t unit, bool hPrefix);

    // Test seam: replaces the space reservation of CreateMapping (returns 0 or
    // an errno value). Empty restores the real one.
    static void SetReserveHookForTest(std::function<int(int fd, uint64_t size)> hook);
    // Test seams: the free physical memory in bytes that LowOnMemory reads
    // (-1 when unknown), and a watcher of every write-back started. Empty
    // restores the real reading / removes the watcher.
    static void SetMemoryReadingForTest(std::function<int64_t()> reading);
    static void SetWriteBackWatcherForTest(std::function<void(int fd, uint64_t offset, uint64_t length)> watcher);
    // Test seam: every write of a buffer's bytes at or past `from` fails with
    // `error` (the bytes below it are written); error 0 removes the fault.
    static void SetWriteFaultForTest(uint64_t from, int error);

    static constexpr uint32_t kWindowSizeValue = tvbuf::kWindowSize;

private:
    void ClearCursors();
    static void AppendLogLine(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
    void CloseFile();
    uint32_t WindowLength(uint32_t window) const;
    bool ViewWindow(uint64_t fileOffset, uint32_t length);
    bool EnsureWholeMapping();
    void DropWholeMapping();
    // Clips a run as WriteData / ReadData do; false when it is refused.
    bool ClipRun(uint64_t offset, const void* data, uint64_t& length);
    // Whether a run copied all it was asked to, or the model lets a cut run
    // pass; a cut it reports is logged.
    bool RunWasWhole(const char* what, uint64_t offset, uint64_t asked, uint64_t copied) const;
    // pread / pwrite of the whole run, retried on interruption and short
    // transfers; false when any byte could not be moved.
    bool PRead(uint64_t offset, uint8_t* data, uint64_t length) const;
    bool PWrite(uint64_t offset, const uint8_t* data, uint64_t length) const;
    // The flush rule for bytes written with PWrite.
    void AfterWrite(uint64_t offset, uint64_t length) const;
    // Zeroes whole pages [offset, offset + length) in the file system,
    // keeping their space; false when it cannot.
    bool ZeroPages(uint64_t offset, uint64_t length) const;
    // Opens bufferFilePath_ again for reading and writing (emptied when
    // `truncate`); false on failure.
    bool ReopenBufferFile(bool truncate);
    // Opens bufferFilePath_ for reading and writing as fd_: `create` makes
    // it when missing, `fresh` demands that it did not exist, `empty` empties
    // it. Never through a symbolic link, and only our own regular file with a
    // single name, so that no other file is emptied or overwritten through
    // it; a refusal keeps its reason for CreateMapping to report.
    bool OpenOwnBufferFile(bool create, bool fresh, bool empty);

    std::string bufferFilePath_;
    int fd_ = -1;
    int openError_ = 0;  // errno of a failed buffer file creation
    std::string openProblem_;  // why the buffer file was refused; empty when it was not
    bool mapped_ = false;
    uint64_t bufferSize_ = 0;
    uint32_t currentWindow_ = UINT32_MAX;
    uint32_t lastWindow_ = 0;
    uint32_t mappedBytes_ = 0;
    uint8_t* viewBase_ = nullptr;
    uint32_t viewLength_ = 0;
    bool viewOwned_ = false;   // the view is a mapping of its own, not part of the whole mapping
    // One mapping of the whole buffer that views point into, made on the
    // first view and kept until the mapping closes, so that a page once
    // mapped stays mapped for every later view of it.
    uint8_t* wholeBase_ = nullptr;
    uint64_t wholeLength_ = 0;
    uint8_t* byteCursor_ = nullptr;
    uint16_t* wordCursor_ = nullptr;
    uint32_t* dwordCursor_ = nullptr;
    HWND ownerWindow_ = nullptr;
    int32_t unitIndex_ = -2;
    BOOL flushMMF_ = TRUE;
    BOOL hPrefixNames_ = FALSE;
    uint16_t bufferChecksum_ = 0;
    uint16_t bufferCRC_ = 0;
    uint64_t writes_ = 0;      // changes of the bytes so far
    mutable int writeError_ = 0;          // errno of the first failed write, 0 when none
    mutable uint64_t writeFailedAt_ = 0;  // the first byte it did not write
    tvbuf::BufferUndo* undo_ = nullptr;
    bool truncateLater_ = false;  // the file is cut to the size once the undo record goes
    uint64_t checksumAt_ = 0;  // writes_ when the checksum was set
    uint64_t crcAt_ = 0;       // writes_ when the CRC was set
    std::unique_ptr<uint8_t[]> scratch_;
    DeviceCatalog* library_ = nullptr;
    uint64_t imageSize_ = 0;
    tvbuf::BufferModel model_{};
    std::string jedecVectors_;
    tvbuf::VendorHeaderFields vendorFields_{};
    tvbuf::SMDHeaderCopy smdCopy_{};
    tvbuf::MassHeader massCopy_{};
    tvbuf::MangoHeader mangoCopy_{};
};
