// The steps every image merge shares: buffer writes that fail whole instead
// of being cut at the buffer's end, the end of a stopped or unfinished merge,
// and the sums and identity a finished image is stamped with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "control/buffer/merges/pit_merges.h"
#include "control/buffer/base/device_view.h"
#include "platform/wintypes.h"

namespace tvbuf {

// Whether `length` bytes at `at` lie inside the buffer.
bool FitsBuffer(const CMemoryMapFile& buf, uint64_t at, uint64_t length);
// A range of a file into the buffer, on a run flag of its own and without
// progress from the buffer; the result of LoadFileRange.
int32_t CopyRangeQuietly(CMemoryMapFile& buf, const std::string& path, uint64_t from, uint64_t to, uint64_t length);
// The line a stopped merge logs; FALSE.
BOOL LogMergeStopped();
// Tells the operator why a merge ends without an image: "File Merge : " and
// `reason`, a line of the window's log. False.
bool TellMergeFailure(HWND owner, const std::string& reason);
// Why a merge whose packages hold nothing to place is refused.
inline constexpr const char* kNoPartitionImage = "The TAR files hold no partition image.";
// What the operator is told of a merge that failed after the buffer was
// re-sized without a reason of its own.
inline constexpr const char* kImageNotBuilt =
    "the image could not be built, the control's log file names the step; the buffer holds no finished image.";
// The size of a regular file; nothing for an empty path, a missing file or
// anything else.
std::optional<uint64_t> RegularFileSize(const std::string& path);

class MergeSteps {
protected:
    // `identityAt`: where the image keeps its identity.
    MergeSteps(MergeContext& ctx, uint64_t identityAt);

    // ---- files ---------------------------------------------------------------------
    static std::string Safe(const std::string& text);
    int32_t CopyQuietly(const std::string& path, uint64_t from, uint64_t to, uint64_t length) {
        return CopyRangeQuietly(buf_, path, from, to, length);
    }

    // ---- writes ------------------------------------------------------------------
    bool Fits(uint64_t at, uint64_t length) const { return FitsBuffer(buf_, at, length); }
    // Fits, or the room error logged.
    bool Room(uint64_t at, uint64_t length);
    bool Put(uint64_t at, const void* data, uint64_t length);
    // `length` bytes of `value`; nothing to do for none.
    bool Fill(uint64_t at, uint64_t length, uint8_t value);
    bool Zero(uint64_t at, uint64_t length) { return Fill(at, length, 0x00); }
    static bool RoomError(uint64_t at);

    // ---- messages and endings -------------------------------------------------------
    bool Refuse(const std::string& text);
    // TellMergeFailure to the buffer's owner window; false.
    bool Fail(const std::string& reason);
    // Clears the buffer to `value` and announces the load; false when the
    // fill failed (a failed write told by the fill) or was stopped (the stop
    // logged).
    bool ClearForLoad(uint8_t value);
    static BOOL Stopped();
    // The operator cancelled the file dialog: the context says so.
    BOOL Cancelled() {
        ctx_.image.cancelled = true;
        return FALSE;
    }
    // Sums the device's checksum range (the whole buffer when `wholeBuffer`)
    // and writes the identity behind them; `summed` gets the device record
    // the sums used.
    BOOL SumAndStamp(const DeviceView** summed = nullptr, bool wholeBuffer = false);
    // A merge that did not finish leaves no identity and no sums behind, so
    // that neither the host nor a later open takes the buffer for an image.
    void Unfinished();
    // A merge that did not finish and told no reason (nor was stopped) says
    // that it did not.
    BOOL Ended(BOOL built) {
        if (!built) {
            if (!told_ && Running(run_)) Fail(kImageNotBuilt);
            Unfinished();
        }
        return built;
    }
    // Whether the operator was told why the merge ends.
    bool told() const { return told_; }

    MergeContext& ctx_;
    CMemoryMapFile& buf_;
    const RunFlag* run_;

private:
    uint64_t identityAt_;
    bool told_ = false;
};

}  // namespace tvbuf
