/*
 * Reads pages and edits single bytes of a buffer, and converts between scroll bar positions and
 * line numbers. FetchPage copies straight out of the mapped view, while EditByte goes through
 * ReadData and WriteData; WriteByte is EditByte with a callback that ignores the old byte.
 * LineScroll touches no buffer: it derives its limits once from a size, so a buffer of another
 * size needs a new object.
 */
#include "control/buffer/storage/buffer_page.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/memory_map_file.h"

namespace tvbuf {

BufferPage FetchPage(CMemoryMapFile& buffer, uint64_t address) {
    BufferPage page;
    const uint64_t size = buffer.BufferSize();
    if (address >= size) return page;
    page.inBuffer = static_cast<uint32_t>(std::min<uint64_t>(kPageBytes, size - address));

    uint32_t n = buffer.MapBlockAt(address, ViewAccess::Read);
    if (n > 0 && buffer.ByteCursor()) {
        // The mapped count may run past the page, so it is cut before it sizes the copy into the
        // fixed array.
        page.read = std::min(n, page.inBuffer);
        std::memcpy(page.bytes.data(), buffer.ByteCursor(), page.read);
        if (page.read < page.inBuffer) {
            // The page crosses the end of the window.
            uint32_t more = buffer.MapBlockAt(address + page.read, ViewAccess::Read);
            if (more > 0 && buffer.ByteCursor()) {
                more = std::min(more, page.inBuffer - page.read);
                std::memcpy(page.bytes.data() + page.read, buffer.ByteCursor(), more);
                page.read += more;
            }
        }
    }
    buffer.UnmapBlock(FALSE);
    return page;
}

std::optional<uint8_t> EditByte(CMemoryMapFile& buffer, uint64_t address, const std::function<uint8_t(uint8_t)>& edit) {
    if (address >= buffer.BufferSize()) return std::nullopt;
    char at[32];
    std::snprintf(at, sizeof at, "0x%08llX", static_cast<unsigned long long>(address));
    uint8_t old = 0;
    if (!buffer.ReadData(address, &old, 1)) {
        TellBufferLine(buffer, std::string("Buffer edit failed: the byte at ") + at + " could not be read; it was not changed.");
        return std::nullopt;
    }
    const uint8_t value = edit(old);
    // Cleared first, so that the reason quoted below belongs to this write and not to an earlier
    // one.
    buffer.ForgetWriteFailure();
    if (!buffer.WriteData(address, &value, 1)) {
        const std::string why = buffer.WriteFailed() ? " (" + buffer.WriteFailure() + ")" : std::string();
        TellBufferLine(buffer, std::string("Buffer edit failed: the byte at ") + at + " could not be written" + why +
                                   "; it keeps its former value.");
        return std::nullopt;
    }
    return value;
}

bool WriteByte(CMemoryMapFile& buffer, uint64_t address, uint8_t value) {
    return EditByte(buffer, address, [value](uint8_t) { return value; }).has_value();
}

// For 4,097 bytes there are 257 lines and the last top line is 242. With 15 lines or fewer the
// limit is 0, where the subtraction would wrap.
LineScroll::LineScroll(uint64_t size)
    : lines_(size / kLineBytes + (size % kLineBytes ? 1 : 0)),
      topMax_(lines_ > kPageLines - 1 ? lines_ - (kPageLines - 1) : 0),
      scaled_(topMax_ > static_cast<uint64_t>(INT_MAX)) {}

int LineScroll::BarMaximum() const { return scaled_ ? kScaledMaximum : static_cast<int>(topMax_); }

uint64_t LineScroll::LineOf(int position) const {
    if (position <= 0) return 0;
    if (!scaled_) return std::min<uint64_t>(static_cast<uint64_t>(position), topMax_);
    if (position >= kScaledMaximum) return topMax_;
    // Rounded up, so that the line shows the same position again.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(position) * topMax_;
    return static_cast<uint64_t>((scaled + kScaledMaximum - 1) / kScaledMaximum);
}

int LineScroll::PositionOf(uint64_t line) const {
    line = std::min(line, topMax_);
    if (!scaled_) return static_cast<int>(line);
    // Scaled implies a topMax_ above INT_MAX, so the divisor is never 0 here.
    return static_cast<int>(static_cast<unsigned __int128>(line) * kScaledMaximum / topMax_);
}

uint64_t LineScroll::Step(uint64_t line, int64_t delta) const {
    line = std::min(line, topMax_);
    if (delta < 0) {
        // Adding 1 before negating keeps the lowest int64_t from overflowing; the 1 is put back in
        // unsigned arithmetic.
        const uint64_t back = static_cast<uint64_t>(-(delta + 1)) + 1;
        return back >= line ? 0 : line - back;
    }
    const uint64_t ahead = static_cast<uint64_t>(delta);
    return ahead >= topMax_ - line ? topMax_ : line + ahead;
}

}  // namespace tvbuf
