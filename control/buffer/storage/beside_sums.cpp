#include "control/buffer/storage/beside_sums.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "control/buffer/storage/file_descriptor.h"
#include "platform/cpu_count.h"

namespace tvbuf {

namespace {

// Bytes read back from the buffer file at a time: small enough to stay in
// the cache between the two sums.
constexpr uint64_t kReadBlock = 1u << 20;
// The bytes of data a piece gathers before a thread takes it, and the most
// ranges it holds.
constexpr uint64_t kPiece = 4u << 20;
constexpr size_t kMostSegments = 4096;
// Threads beside the expander, at most.
constexpr int kMostThreads = 4;

}  // namespace

SumsBeside::SumsBeside(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, uint64_t expansionStart)
    : told_(expansionStart) {
    // One CPU is the expander's.
    const int threads = std::min(static_cast<int>(platform::UsableCpuCount()) - 1, kMostThreads);
    if (threads < 1 || !buf.HasFile() || !PlanFedSums(buf, start, end, device, fed_) || fed_.from < expansionStart)
        return;
    next_ = fed_.from;
    fd_ = ::open(buf.BufferFilePath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    try {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Follow(); });
    } catch (const std::system_error&) {
        // Those started do the work; with none the sums walk the buffer.
    }
}

SumsBeside::~SumsBeside() {
    Stop(false);
    if (fd_ >= 0) close(fd_);
}

void SumsBeside::Written(uint64_t offset, uint64_t length, bool zeros) {
    if (!Active() || broken_ || length == 0) return;
    // Only ranges that follow each other can be summed in order.
    if (offset != told_) {
        broken_ = true;
        return;
    }
    told_ = offset + length;
    if (next_ > fed_.to || told_ <= next_) return;
    const uint64_t hi = std::min(told_ - 1, fed_.to);
    // Short ranges are gathered into pieces worth a thread's while.
    if (pending_.length == 0) pending_.offset = next_;
    const uint64_t n = hi - next_ + 1;
    if (!pending_.segments.empty() && pending_.segments.back().zeros == zeros)
        pending_.segments.back().length += n;
    else
        pending_.segments.push_back({n, zeros});
    pending_.length += n;
    if (!zeros) pending_.data += n;
    next_ = hi + 1;
    if (pending_.data >= kPiece || pending_.segments.size() >= kMostSegments) Queue();
}

void SumsBeside::Queue() {
    if (pending_.length == 0) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pieces_.push_back(std::move(pending_));
    }
    pending_ = Piece{};
    wake_.notify_one();
}

void SumsBeside::Follow() {
    std::unique_ptr<uint8_t[]> block;  // made for the first piece taken
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || finishing_ || taken_ < pieces_.size(); });
        if (quit_ || taken_ == pieces_.size()) return;
        Piece& p = pieces_[taken_++];
        lock.unlock();
        if (!block) block.reset(new (std::nothrow) uint8_t[kReadBlock]);
        const bool ok = block && Sum(p, block.get());
        lock.lock();
        p.ok = ok;
    }
}

bool SumsBeside::Sum(Piece& p, uint8_t* block) const {
    FedSums part;
    part.oldCrc = fed_.oldCrc;
    part.crc = part.oldCrc ? 0 : 0xFFFFFFFFu;
    uint64_t at = p.offset;
    for (const Segment& g : p.segments) {
        if (g.zeros) part.Zeros(g.length);
        for (uint64_t done = 0; !g.zeros && done < g.length;) {
            const uint64_t n = std::min(g.length - done, kReadBlock);
            if (!PReadFull(fd_, block, n, at + done)) return false;
            part.Bytes(block, static_cast<size_t>(n));
            done += n;
        }
        at += g.length;
    }
    p.sum = part.sum;
    p.crc = part.crc;
    return true;
}

void SumsBeside::Stop(bool drain) {
    if (threads_.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (drain ? finishing_ : quit_) = true;
    }
    wake_.notify_all();
    // Draining, this thread sums its share of the pieces left.
    if (drain) Follow();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

void SumsBeside::Cancel() {
    Stop(false);
    broken_ = true;
}

const FedSums* SumsBeside::Finish(CMemoryMapFile& buf) {
    if (!Active()) return nullptr;
    if (!broken_) Queue();
    Stop(!broken_);
    if (broken_) return nullptr;
    for (const Piece& p : pieces_) {
        if (!p.ok || p.offset != fed_.Next()) return nullptr;
        fed_.Join(p.sum, p.crc, p.length);
    }
    // The rest of the range lies behind the data: the extent map and the
    // bytes the clearing left, a few blocks.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[kReadBlock]);
    if (!block) return nullptr;
    for (uint64_t at = fed_.Next(); at <= fed_.to;) {
        const uint64_t n = std::min(fed_.to - at + 1, kReadBlock);
        if (!buf.ReadData(at, block.get(), n)) return nullptr;
        fed_.Bytes(block.get(), static_cast<size_t>(n));
        at += n;
    }
    return fed_.Complete() ? &fed_ : nullptr;
}

}  // namespace tvbuf
