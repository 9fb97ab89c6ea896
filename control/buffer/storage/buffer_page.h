// Pages of the buffer as the buffer editor shows them: 256 bytes from a
// 16-byte line, read through at most two window views, and single bytes
// typed into the buffer. Also the scroll positions of such a view over
// buffers of any size.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

class CMemoryMapFile;

namespace tvbuf {

constexpr uint32_t kLineBytes = 16;
constexpr uint32_t kPageLines = 16;
constexpr uint32_t kPageBytes = kLineBytes * kPageLines;

struct BufferPage {
    std::array<uint8_t, kPageBytes> bytes{};
    uint32_t inBuffer = 0;  // bytes from the page start that lie below the buffer size
    uint32_t read = 0;      // bytes read; fewer than inBuffer only when a window could not be mapped
};

// The page that starts at `address` (a multiple of 16): maps the window of
// the address read-only, and the next window when the page crosses its end,
// and unmaps at once. Bytes not read are 0.
BufferPage FetchPage(CMemoryMapFile& buffer, uint64_t address);

// Reads the byte at `address`, writes edit(old byte) there with the checked
// write (the flush rule applies) and answers the new byte. Nothing when the
// address is not below the buffer size, or when the byte cannot be read or
// written: it keeps its former value then, and one line saying why goes to
// the buffer's owner window (to the log without one).
std::optional<uint8_t> EditByte(CMemoryMapFile& buffer, uint64_t address, const std::function<uint8_t(uint8_t)>& edit);
bool WriteByte(CMemoryMapFile& buffer, uint64_t address, uint8_t value);

// The scroll range of a 16-line view over a buffer of `size` bytes. A
// position stands for the line at the top of the view. The lines holding
// bytes are size / 16 rounded up; the last top line leaves one empty line at
// the end of the last page. A scroll bar counts in int: while the top lines
// fit, a bar position is a line; beyond, bar positions map proportionally to
// 64-bit lines, so every line stays reachable by line and page steps and the
// thumb spans the whole buffer.
class LineScroll {
public:
    static constexpr int kScaledMaximum = 1 << 30;

    explicit LineScroll(uint64_t size = 0);

    uint64_t Lines() const { return lines_; }
    uint64_t TopMax() const { return topMax_; }
    bool Scaled() const { return scaled_; }
    // Range and page of the scroll bar.
    int BarMaximum() const;
    int BarPage() const { return static_cast<int>(kPageLines); }
    // The top line of a bar position, and the bar position of a top line.
    uint64_t LineOf(int position) const;
    int PositionOf(uint64_t line) const;
    // A top line moved by `delta` lines and kept in [0, TopMax()].
    uint64_t Step(uint64_t line, int64_t delta) const;

private:
    uint64_t lines_ = 0;
    uint64_t topMax_ = 0;
    bool scaled_ = false;
};

}  // namespace tvbuf
