/*
 * Keeps a copy of the buffer bytes an open is about to overwrite and puts them back on request.
 * The buffer calls KeepBefore ahead of a write; Keep then finds the parts no piece covers yet, and
 * KeepGap notes their holes and appends their data to the scratch file. The map pieces_ ties those
 * ranges to their scratch offsets, and Restore walks it to undo the changes. After NoteWrites the
 * same map holds bare written ranges instead, which FillNoted sets to one value. Both Restore and
 * FillNoted switch the recording off before they write.
 */
#include "control/buffer/storage/buffer_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/storage/memory_map_file.h"

namespace tvbuf {

namespace {

// The unit of the in-memory copy and of the compare blocks in Restore: 1 MiB.
constexpr uint64_t kBlock = uint64_t{1} << 20;

std::atomic<uint64_t> g_copied{0};
// Compared with the scratchEnd_ of one record, so the limit holds per scratch file, not for the
// process as a whole.
std::atomic<uint64_t> g_room{UINT64_MAX};

// "/data/buf" gives "/data", "/buf" gives "/" (the slash itself is kept) and "buf" gives ".".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// Copies [from, from + length) of `in` to `out` at `to`: by the kernel where
// it can, else through a block of memory. Bytes past the end of `in` read as
// zeros.
bool CopyRange(int in, uint64_t from, int out, uint64_t to, uint64_t length) {
    while (length > 0) {
        // Passing offsets by pointer leaves the file positions of both descriptors alone; the
        // kernel advances these copies, not `from` and `to`.
        loff_t a = static_cast<loff_t>(from), b = static_cast<loff_t>(to);
        const ssize_t n = copy_file_range(in, &a, out, &b, std::min<uint64_t>(length, uint64_t{1} << 30), 0);
        if (n < 0 && errno == EINTR) continue;
        // An error or a count of 0 (the end of `in`) ends the kernel's part. The offsets already
        // stand behind what it copied, so the block loop below takes up just the rest.
        if (n <= 0) break;
        from += static_cast<uint64_t>(n);
        to += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    if (length == 0) return true;
    std::unique_ptr<uint8_t[]> block(new uint8_t[std::min(length, kBlock)]);
    while (length > 0) {
        const uint64_t n = std::min(length, kBlock);
        ssize_t got;
        do got = pread(in, block.get(), n, static_cast<off_t>(from));
        while (got < 0 && errno == EINTR);
        if (got < 0) return false;
        if (static_cast<uint64_t>(got) < n) std::memset(block.get() + got, 0, n - static_cast<uint64_t>(got));
        if (!PWriteFull(out, block.get(), n, to)) return false;
        from += n;
        to += n;
        length -= n;
    }
    return true;
}

}  // namespace

uint64_t BufferUndo::CopiedBytes() { return g_copied.load(); }

void BufferUndo::SetScratchRoomForTest(uint64_t bytes) { g_room = bytes; }

BufferUndo::BufferUndo(CMemoryMapFile& buf)
    : buf_(buf),
      sizeBefore_(buf.BufferSize()),
      imageSizeBefore_(buf.ImageSize()),
      mappedBefore_(buf.HasMapping()),
      checksumHeld_(buf.ChecksumCurrent()),
      crcHeld_(buf.CRCCurrent()),
      checksum_(buf.BufferChecksum()),
      crc_(buf.BufferCRC()) {
    // Without a mapping there are no bytes to keep: a size of 0 makes Keep return at once and
    // Restore close the mapping.
    if (!mappedBefore_) sizeBefore_ = 0;
    buf_.SetUndo(this);
}

BufferUndo::~BufferUndo() {
    // Detached before the members go, so that the buffer holds no pointer to a dead record.
    // Nothing is restored here: a record destroyed without Restore leaves the buffer as written.
    buf_.SetUndo(nullptr);
    if (scratch_ >= 0) close(scratch_);
}

// Called when the first data run has to be copied, so an open that overwrites nothing but holes
// creates no scratch file. Answers 0 or an errno value.
int BufferUndo::OpenScratch() {
    if (scratch_ >= 0) return 0;
    const std::string folder = FolderOf(buf_.BufferFilePath());
    scratch_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (scratch_ < 0) {
        // A file system without unnamed files: a named one, gone at once.
        std::string name = folder + "/undo_XXXXXX";
        // mkostemp writes the name it chose into its argument, which therefore has to be a
        // writable, terminated array.
        std::vector<char> path(name.begin(), name.end());
        path.push_back('\0');
        scratch_ = mkostemp(path.data(), O_CLOEXEC);
        if (scratch_ >= 0) unlink(path.data());
    }
    return scratch_ >= 0 ? 0 : (errno ? errno : EIO);
}

// Expects a range that overlaps no piece. With a piece [0, 4096) at scratch offset 0, adding
// [4096, 8192) at 4096 only moves its end to 8192. A hole joins a hole, and data joins data that
// also follows on in the scratch file.
void BufferUndo::Add(uint64_t from, uint64_t to, uint64_t at) {
    // Joins the piece before when both ranges continue it.
    auto it = pieces_.lower_bound(from);
    if (it != pieces_.begin()) {
        auto before = std::prev(it);
        const bool follows = before->second.end == from &&
                             (at == kHole ? before->second.at == kHole
                                          : before->second.at != kHole &&
                                                before->second.at + (from - before->first) == at);
        if (follows) {
            before->second.end = to;
            return;
        }
    }
    pieces_.emplace(from, Piece{to, at});
}

// Takes a range no piece covers and handles one hole or one data run per pass. Runs finished
// before an error stay in pieces_.
int BufferUndo::KeepGap(uint64_t from, uint64_t to) {
    const int fd = buf_.FileDescriptor();
    while (from < to) {
        // Holes are noted, data copied.
        uint64_t dataAt = from, holeAt = to;
        if (fd >= 0) {
            const off_t d = lseek(fd, static_cast<off_t>(from), SEEK_DATA);
            // ENXIO means no data from here to the end of the file, so the rest of the gap is a
            // hole. After another lseek error the defaults stand and the rest is copied as data.
            if (d < 0 && errno == ENXIO) {
                dataAt = to;
            } else if (d >= 0) {
                dataAt = std::min<uint64_t>(static_cast<uint64_t>(d), to);
                const off_t h = lseek(fd, d, SEEK_HOLE);
                holeAt = h >= 0 ? std::min<uint64_t>(static_cast<uint64_t>(h), to) : to;
            }
        }
        if (dataAt > from) {
            Add(from, dataAt, kHole);
            from = dataAt;
            continue;
        }
        // An empty run would leave `from` where it is and the loop without an end.
        if (holeAt <= from) holeAt = to;
        if (fd < 0) return EBADF;
        if (const int error = OpenScratch()) return error;
        const uint64_t room = g_room.load();
        // With room for 1000 bytes, 900 used and a run of 300, `fits` is 100: those are copied,
        // then the run fails with ENOSPC and the file is cut back to 900.
        const uint64_t fits = scratchEnd_ >= room ? 0 : std::min(holeAt - from, room - scratchEnd_);
        errno = 0;
        if (!CopyRange(fd, from, scratch_, scratchEnd_, fits) || fits < holeAt - from) {
            const int error = fits < holeAt - from ? ENOSPC : errno ? errno : EIO;
            // The part copied is given back to the disk.
            [[maybe_unused]] const int cut = ftruncate(scratch_, static_cast<off_t>(scratchEnd_));
            return error;
        }
        // Recorded once the copy is complete, so a piece never points at bytes the scratch file
        // lacks.
        Add(from, holeAt, scratchEnd_);
        scratchEnd_ += holeAt - from;
        g_copied += holeAt - from;
        from = holeAt;
    }
    return 0;
}

int BufferUndo::Keep(uint64_t offset, uint64_t length) {
    // Bytes past the size the open found were not there to keep.
    const uint64_t limit = sizeBefore_;
    if (offset >= limit) return 0;
    // Clamped before the addition so that it can't overflow: size 1000, offset 900 and a length of
    // UINT64_MAX end at 1000.
    const uint64_t end = std::min(limit, offset + std::min(length, limit - offset));
    uint64_t at = offset;
    // Bytes already kept are skipped: what the buffer holds there now may be the open's own
    // writing, and the first copy is the one to restore.
    auto it = pieces_.upper_bound(at);
    if (it != pieces_.begin()) {
        auto before = std::prev(it);
        if (before->second.end > at) at = before->second.end;
    }
    // With [100, 200) kept, a call for [50, 250) keeps [50, 100), jumps to 200 and keeps [200,
    // 250). Inserting into the map leaves `it` valid.
    while (at < end) {
        it = pieces_.lower_bound(at);
        const uint64_t gapEnd = it == pieces_.end() ? end : std::min(end, it->first);
        if (gapEnd > at) {
            if (const int error = KeepGap(at, gapEnd)) return error;
        }
        if (it == pieces_.end() || it->first >= end) break;
        at = it->second.end;
    }
    return 0;
}

void BufferUndo::KeepBefore(uint64_t offset, uint64_t length) {
    if (mode_ == Mode::Off || broken_ || length == 0) return;
    if (mode_ == Mode::Note) {
        const uint64_t end = offset + std::min(length, UINT64_MAX - offset);
        auto it = pieces_.lower_bound(offset);
        // Noted ranges that touch or overlap become one: [0, 10) and [20, 30) with a write of [10,
        // 20) give [0, 30). The kHole stored with them is a mere filler here.
        if (it != pieces_.begin() && std::prev(it)->second.end >= offset) {
            --it;
        }
        uint64_t from = offset, to = end;
        while (it != pieces_.end() && it->first <= to) {
            from = std::min(from, it->first);
            to = std::max(to, it->second.end);
            it = pieces_.erase(it);
        }
        pieces_.emplace(from, Piece{to, kHole});
        return;
    }
    // The caller gets no error; the record is marked broken instead, which stops further keeping
    // and makes Restore refuse.
    if (const int error = Keep(offset, length)) {
        brokenWhy_ = std::strerror(error);
        broken_ = true;
    }
}

bool BufferUndo::KeepAhead(uint64_t offset, uint64_t length) {
    if (mode_ != Mode::Keep || broken_) {
        KeepBefore(offset, length);
        return true;
    }
    // A failure here does not mark the record broken, since the bytes are not overwritten yet:
    // KeepBefore tries again for what is still missing when the write comes.
    return Keep(offset, length) == 0;
}

void BufferUndo::NoteWrites() {
    mode_ = Mode::Note;
    // The map changes its meaning here, so the pieces kept so far are dropped.
    pieces_.clear();
    noteSize_ = buf_.BufferSize();
}

bool BufferUndo::FillNoted(uint8_t value) {
    // Off first: the fills below are writes of the buffer too, and noting them would change
    // pieces_ during the loop over it.
    mode_ = Mode::Off;
    if (!buf_.HasMapping() || buf_.BufferSize() != noteSize_) return false;
    for (const auto& [from, piece] : pieces_) {
        if (from >= noteSize_) continue;
        // Clipped to the buffer: a noted [900, 1200) in a buffer of 1000 bytes fills 100.
        if (!buf_.FillData(from, std::min(piece.end, noteSize_) - from, value)) return false;
    }
    return true;
}

bool BufferUndo::Restore(std::string& why) {
    // Off before anything is touched, or the re-size and the write-backs would be recorded as new
    // changes while pieces_ is walked.
    mode_ = Mode::Off;
    if (broken_) {
        why = "what the open overwrote could not be kept (" + brokenWhy_ + ")";
        return false;
    }
    buf_.UnmapBlock(FALSE);
    if (sizeBefore_ == 0) {
        buf_.CloseMapping();
    } else if (!buf_.HasMapping() || buf_.BufferSize() != sizeBefore_) {
        buf_.CloseMapping();
        if (!buf_.CreateMapping(sizeBefore_)) {
            why = "the buffer could not take its old size again";
            return false;
        }
    }
    // Only the bytes that differ now are written back: a range kept before a
    // write that then failed still holds its bytes, and a disk without room
    // for them need not take them again.
    std::unique_ptr<uint8_t[]> block, now;
    for (const auto& [from, piece] : pieces_) {
        if (!block) {
            block.reset(new uint8_t[kBlock]);
            now.reset(new uint8_t[kBlock]);
        }
        for (uint64_t done = 0; done < piece.end - from;) {
            const uint64_t n = std::min(kBlock, piece.end - from - done);
            bool ok = buf_.ReadData(from + done, now.get(), n) != FALSE;
            if (ok && piece.at == kHole) {
                std::memset(block.get(), 0, n);
            } else if (ok) {
                ok = PReadFull(scratch_, block.get(), n, piece.at + done);
            }
            if (ok) {
                // Equal bytes are trimmed from both ends: if bytes 2 and 5 of 8 differ, lo is 2
                // and hi is 6, and four bytes are written, the equal ones between included. A
                // block without a difference is not written.
                uint64_t lo = 0, hi = n;
                while (lo < hi && block[lo] == now[lo]) ++lo;
                while (hi > lo && block[hi - 1] == now[hi - 1]) --hi;
                if (lo < hi)
                    ok = (piece.at == kHole ? buf_.FillData(from + done + lo, hi - lo, 0)
                                            : buf_.WriteData(from + done + lo, block.get() + lo, hi - lo)) != FALSE;
            }
            if (!ok) {
                // Ranges handled before the failure stay restored, so the buffer may then be a mix
                // of old and new bytes.
                why = "a range could not be written back";
                return false;
            }
            done += n;
        }
    }
    buf_.UnmapBlock(FALSE);
    buf_.SetImageSize(imageSizeBefore_);
    // The bytes are those the sums were taken of.
    if (checksumHeld_) buf_.SetBufferChecksum(checksum_);
    if (crcHeld_) buf_.SetBufferCRC(crc_);
    return true;
}

}  // namespace tvbuf
