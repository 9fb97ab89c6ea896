// Checksum and CRC computed beside a sparse expansion: threads of their own
// follow the expander piece by piece, reading back what it has written from
// the buffer file (zero fills folded without reading), each piece summed
// apart and the pieces joined in order, so that both registers are ready soon
// after the expansion ends and the sums need no walk of their own. Once the
// expansion is done, its thread sums the pieces left beside them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/sparse_image.h"

namespace tvbuf {

class SumsBeside final : public SparseWriteWatcher {
public:
    // Follows an expansion that writes the buffer from `expansionStart`, for
    // the sums of the device at `device` over [start, end]. It stays idle
    // (Active false) when those sums cannot be fed (see PlanFedSums), the
    // range starts before the expansion, the buffer has no file, or this
    // process may run on one CPU only.
    SumsBeside(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, uint64_t expansionStart);
    // Stops the threads and waits for them.
    ~SumsBeside() override;
    SumsBeside(const SumsBeside&) = delete;
    SumsBeside& operator=(const SumsBeside&) = delete;

    bool Active() const { return !threads_.empty(); }
    void Written(uint64_t offset, uint64_t length, bool zeros) override;

    // After a whole expansion: waits until the threads have summed every
    // range told, joins the pieces in order, then feeds the rest of the range
    // (the extent map and the cleared bytes behind the data) from the buffer. The registers when
    // they hold the whole range, else null (the sums then walk the buffer).
    const FedSums* Finish(CMemoryMapFile& buf);
    // After a failed or stopped expansion: the threads end without summing
    // the rest.
    void Cancel();

private:
    // Ranges that follow each other: data, or zeros folded.
    struct Segment {
        uint64_t length;
        bool zeros;
    };
    // One piece of the range, summed apart: its segments, and its sums once
    // done.
    struct Piece {
        uint64_t offset = 0, length = 0;
        uint64_t data = 0;  // bytes to read
        std::vector<Segment> segments;
        uint32_t sum = 0, crc = 0;
        bool ok = false;
    };
    void Queue();
    void Follow();
    bool Sum(Piece& p, uint8_t* block) const;
    // Ends the threads: `drain` once every piece is summed (this thread
    // summing too), else at once.
    void Stop(bool drain);

    FedSums fed_;
    int fd_ = -1;
    uint64_t told_ = 0;    // end of the ranges told so far (expanding thread)
    uint64_t next_ = 0;    // next byte of the range to queue (expanding thread)
    bool broken_ = false;  // a range out of order (expanding thread)
    Piece pending_;        // the piece being gathered (expanding thread)

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Piece> pieces_;  // in buffer order; the elements stay where they are
    size_t taken_ = 0;          // pieces handed to a thread
    bool finishing_ = false;    // sum the pieces left, then end
    bool quit_ = false;         // end now
    std::vector<std::thread> threads_;
};

}  // namespace tvbuf
