// Whole-buffer and range operations: fills, pattern search and swaps.
#pragma once

#include <cstdint>
#include <string>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/memory_map_file.h"

namespace tvbuf {

constexpr uint64_t kNotFound = UINT64_MAX;

// The fills and swaps answer 0 when a write of the buffer failed: they stop
// there and send WriteFailedLine to the buffer's owner window (to the log
// without one). Otherwise they answer the run flag.

// "Buffer fill failed: ..." for `what` "Buffer fill": where the write failed,
// the system's text of its error, and what the buffer holds now.
std::string WriteFailedLine(const CMemoryMapFile& buf, const char* what);
// A fill or swap that answered `answer` under `run` could not write the buffer
// and has sent its line: 0 with the run flag still set (a stopped one is not).
bool FillWriteFailed(const CMemoryMapFile& buf, int32_t answer, const RunFlag* run);
// For a write of the caller's own that failed: sends WriteFailedLine as the
// fills do when a write of the buffer's bytes failed (nothing for a run the
// buffer refused). False.
bool TellWriteFailure(const CMemoryMapFile& buf, const char* what);

// Sends a line of a buffer operation that failed to the buffer's owner window
// (to the log without one).
void TellBufferLine(const CMemoryMapFile& buf, const std::string& line);

// `*whole`, when given: every byte of the buffer was written.
int32_t FillBuffer(CMemoryMapFile& buf, uint8_t value, const RunFlag* run, bool* whole = nullptr);
// FillBuffer that leaves [keepStart, keepEnd) as it is, with the same
// messages, run flag reads and stops; `*filledEnd`: the end of the windows
// it walked. When a write behind that range fails, the range is filled too
// before the one line is sent: it names where the new bytes end (in the range
// when its fill failed there).
int32_t FillBufferAround(CMemoryMapFile& buf, uint8_t value, uint64_t keepStart, uint64_t keepEnd, uint64_t* filledEnd,
                         const RunFlag* run);
int32_t FillRange(CMemoryMapFile& buf, uint64_t start, uint64_t end, uint8_t value, const RunFlag* run);
int32_t FillRangeDword(CMemoryMapFile& buf, uint64_t start, uint64_t end, uint32_t value);
int32_t FillRandom(CMemoryMapFile& buf, const RunFlag* run);
uint64_t SearchPattern(CMemoryMapFile& buf, uint64_t start, const uint8_t* pattern, uint32_t length, BOOL forward,
                       const RunFlag* run);
int32_t SwapNibbles(CMemoryMapFile& buf, const RunFlag* run);
int32_t SwapBytes(CMemoryMapFile& buf, const RunFlag* run);
int32_t SwapWords(CMemoryMapFile& buf, const RunFlag* run);
int32_t SwapDwords(CMemoryMapFile& buf, const RunFlag* run);

// Byte-run helpers.
void FillDwords(uint8_t* run, uint32_t value, uint64_t length);
// The runtime-style generator: state = state * 214013 + 2531011, output bits 16..30.
class RandomGenerator {
public:
    explicit RandomGenerator(uint32_t seed) : state_(seed) {}
    uint32_t Next() {
        state_ = state_ * 214013u + 2531011u;
        return (state_ >> 16) & 0x7FFF;
    }

private:
    uint32_t state_;
};
void FillRandomBytes(uint8_t* run, uint64_t length, uint32_t seed);
void FillRandomDwords(uint8_t* run, uint64_t length, uint32_t seed);

}  // namespace tvbuf
