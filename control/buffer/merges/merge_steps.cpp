/*
 * Gives the merges checked buffer writes, operator messages and the closing steps of an image. Put
 * and Fill test the whole range before they write. ClearForLoad belongs before the writes, since
 * it overwrites the buffer, and SumAndStamp after them, since it sums what they left. The failure
 * paths share told_, which records that the operator already has a reason.
 */
#include "control/buffer/merges/merge_steps.h"

#include <sys/stat.h>

#include <cinttypes>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/packages/tar_package.h"
#include "control/buffer/base/messages.h"

namespace tvbuf {

namespace {

constexpr const char* kFileLoad = "File Load ...";

}  // namespace

BOOL LogMergeStopped() {
    CMemoryMapFile::WriteLog("// Merge stopped: the buffer holds no finished image.");
    return FALSE;
}

bool TellMergeFailure(HWND owner, const std::string& reason) {
    const std::string line = "File Merge : " + reason;
    SendMessageRequest(owner, MK_LOG, line.c_str());
    return false;
}

MergeSteps::MergeSteps(MergeContext& ctx, uint64_t identityAt)
    : ctx_(ctx), buf_(ctx.image.buf), run_(ctx.image.run), identityAt_(identityAt) {}

// An empty file gives 0, not nothing, so test the optional itself. stat follows links: a link to a
// regular file counts.
std::optional<uint64_t> RegularFileSize(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

std::string MergeSteps::Safe(const std::string& text) { return LogSafeName(text.data(), text.size()); }

// Writes that would be cut at the buffer's end fail whole.
bool FitsBuffer(const CMemoryMapFile& buf, uint64_t at, uint64_t length) {
    // Testing `at` first keeps the subtraction from wrapping, and `at + length` is never formed.
    // In a 0x1000-byte buffer, 0x100 bytes at 0xF00 fit and 0x101 do not.
    return at <= buf.BufferSize() && length <= buf.BufferSize() - at;
}

// The merge's run flag does not reach this copy, so callers check that flag between copies. The
// owner window must be put back afterwards, or later messages would have no window to go to.
int32_t CopyRangeQuietly(CMemoryMapFile& buf, const std::string& path, uint64_t from, uint64_t to, uint64_t length) {
    RunFlag own{1};
    const HWND owner = buf.OwnerWindow();
    buf.SetOwnerWindow(nullptr);
    const int32_t copied = LoadFileRange(buf, path, from, to, length, FALSE, &own);
    buf.SetOwnerWindow(owner);
    return copied;
}

bool MergeSteps::Room(uint64_t at, uint64_t length) { return Fits(at, length) || RoomError(at); }

bool MergeSteps::Put(uint64_t at, const void* data, uint64_t length) {
    return Room(at, length) && buf_.WriteData(at, data, length) != FALSE;
}

bool MergeSteps::Fill(uint64_t at, uint64_t length, uint8_t value) {
    // An empty fill succeeds at any offset, so a caller can pad data that already ends on a
    // boundary without a test of its own.
    if (length == 0) return true;
    return Room(at, length) && buf_.FillData(at, length, value) != FALSE;
}

bool MergeSteps::RoomError(uint64_t at) {
    CMemoryMapFile::WriteLog("// Buffer Room Error : 0x%" PRIX64, at);
    return false;
}

bool MergeSteps::Refuse(const std::string& text) {
    told_ = true;
    SendMessageRequest(buf_.OwnerWindow(), MK_WARNING, text.c_str());
    return false;
}

bool MergeSteps::Fail(const std::string& reason) {
    told_ = true;
    return TellMergeFailure(buf_.OwnerWindow(), reason);
}

bool MergeSteps::ClearForLoad(uint8_t value) {
    SendCommandStarted(buf_.OwnerWindow(), CC_CLEAR_BUFFER);
    const int32_t filled = FillBuffer(buf_, value, run_);
    // The stop is tested before the fill's result, so a cancelled fill is logged as a stop and not
    // taken for a failure.
    if (!Running(run_)) return Stopped();
    if (!filled) {
        // A write that failed was told by the fill itself.
        told_ = told_ || FillWriteFailed(buf_, filled, run_);
        return false;
    }
    SendMessageRequest(buf_.OwnerWindow(), MK_LOG, kFileLoad);
    return true;
}

BOOL MergeSteps::Stopped() { return LogMergeStopped(); }

BOOL MergeSteps::SumAndStamp(const DeviceView** summed, bool wholeBuffer) {
    const DeviceView* record = buf_.DeviceRecord(ctx_.image.device);
    if (!record) return FALSE;
    const uint64_t start = wholeBuffer ? 0 : static_cast<uint64_t>(record->ChecksumStart);
    // For the whole buffer `end` is the offset of the last byte: a 0x1000-byte buffer gives 0 to
    // 0xFFF.
    const uint64_t end = wholeBuffer ? buf_.BufferSize() - 1 : static_cast<uint64_t>(record->ChecksumEnd);
    if (!NotifyAndCalcSums(buf_, start, end, *record, run_)) return Stopped();
    // Written after the sums: they count what stood here before.
    const ImageIdentity identity = MakeImageIdentity(*record, buf_.BufferChecksum(), buf_.BufferCRC());
    if (!Room(identityAt_, sizeof identity) || !buf_.WriteStamp(identityAt_, &identity, sizeof identity)) return FALSE;
    if (summed) *summed = record;
    return TRUE;
}

void MergeSteps::Unfinished() {
    buf_.SetBufferChecksum(0);
    buf_.SetBufferCRC(0);
    const ImageIdentity none{};
    // Fits, not Room: a buffer too small for an identity has none to erase, and that is no error
    // to log.
    if (Fits(identityAt_, sizeof none)) buf_.WriteData(identityAt_, &none, sizeof none);
}

}  // namespace tvbuf
