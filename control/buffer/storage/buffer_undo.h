// What a file open overwrites in the buffer, kept so that a refused open can
// put the buffer back as it found it: the bytes of each range before its
// first write (in a scratch file beside the buffer file, moved by the kernel;
// holes are noted, not copied), the size and the sums. Only the ranges
// written are kept, so an open into a fresh or cleared buffer keeps nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class CMemoryMapFile;

namespace tvbuf {

class BufferUndo {
public:
    // Attaches to the buffer: from here every write of the buffer's own
    // (runs, fills, bulk copies, a shrinking re-size) keeps
    // what it overwrites first.
    explicit BufferUndo(CMemoryMapFile& buf);
    ~BufferUndo();
    BufferUndo(const BufferUndo&) = delete;
    BufferUndo& operator=(const BufferUndo&) = delete;

    // Called by the buffer before the bytes [offset, offset + length) change.
    void KeepBefore(uint64_t offset, uint64_t length);
    // Keeps [offset, offset + length) ahead of its writes where the disk
    // takes it. False when it does not: what was kept stays kept, the scratch
    // file gives back what it took for the rest, and the caller keeps less.
    bool KeepAhead(uint64_t offset, uint64_t length);
    // No byte is kept from here on (the buffer is being cleared: a refusal
    // leaves it cleared instead).
    void StopKeeping() { mode_ = Mode::Off; }
    // From here the ranges written are only noted, for FillNoted.
    void NoteWrites();
    // Sets every range written since NoteWrites to `value`; false when the
    // buffer changed its size meanwhile or a range could not be written.
    bool FillNoted(uint8_t value);
    uint64_t SizeBefore() const { return sizeBefore_; }
    // Bytes every undo record of this process has copied aside so far.
    static uint64_t CopiedBytes();
    // Test seam: the bytes a scratch file may hold, as if the disk had no
    // more room (a copy past them fails with ENOSPC); UINT64_MAX restores it.
    static void SetScratchRoomForTest(uint64_t bytes);
    // Puts back the size, every kept byte (writing only those that differ
    // now) and the sums that held before.
    // False, with the reason in `why`, when a byte could not be put back.
    bool Restore(std::string& why);

private:
    struct Piece {
        uint64_t end;  // buffer range [key, end)
        uint64_t at;   // where its bytes lie in the scratch file; kHole: zeros
    };
    static constexpr uint64_t kHole = UINT64_MAX;

    // 0, or the error that stopped the keeping; a failed copy leaves the
    // scratch file at the bytes it held before.
    int Keep(uint64_t offset, uint64_t length);
    int KeepGap(uint64_t from, uint64_t to);
    void Add(uint64_t from, uint64_t to, uint64_t at);
    int OpenScratch();

    enum class Mode { Keep, Off, Note };

    CMemoryMapFile& buf_;
    Mode mode_ = Mode::Keep;
    uint64_t noteSize_ = 0;
    bool broken_ = false;  // a kept range could not be copied
    std::string brokenWhy_;
    uint64_t sizeBefore_;
    uint64_t imageSizeBefore_;
    bool mappedBefore_;
    bool checksumHeld_, crcHeld_;
    uint16_t checksum_, crc_;
    std::map<uint64_t, Piece> pieces_;
    int scratch_ = -1;
    uint64_t scratchEnd_ = 0;
};

}  // namespace tvbuf
