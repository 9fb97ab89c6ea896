/*
 * Deflates the chunks of one input on worker threads and passes them to the sink in order through
 * a ring of slots. The constructor fixes the chunk, worker and slot counts, Init opens one zlib
 * stream per worker, and Run starts the threads and empties the ring. A worker takes the next
 * chunk number under `mu`, fills that chunk's slot without the lock and then marks it ready; the
 * calling thread waits for the slots in chunk order and releases them by advancing `consumed`.
 * Init has to succeed before Run.
 */
#include "control/net/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/cpu_count.h"

namespace tvdl {

namespace {

constexpr size_t kDictionaryBytes = 32768;                   // deflate's window
constexpr size_t kLargestChunk = size_t{256} << 20;          // avail_in is 32 bits
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};             // deflate, 32 KiB window, fastest level

}  // namespace

struct ParallelDeflate::State {
    struct Slot {
        bool ready = false;
        Status status = Status::Done;
        std::string message;
        std::vector<uint8_t> out;
        size_t outLength = 0;
        uint32_t adler = 1;
        unsigned worker = 0;
    };

    uint64_t length = 0;
    ParallelDeflateSettings settings;
    uint64_t chunks = 1;
    unsigned workers = 1;

    std::unique_ptr<z_stream[]> streams;  // one per worker; never moved once started
    unsigned started = 0;                 // streams deflateInit2 accepted
    std::vector<bool> ended;

    std::mutex mu;
    std::condition_variable workCv;  // a chunk may be taken, or quit
    std::condition_variable doneCv;  // a chunk is ready
    uint64_t nextChunk = 0;          // the next chunk a worker takes
    uint64_t consumed = 0;           // chunks handed on by the calling thread
    bool quit = false;
    bool ran = false;                // Run is called once
    std::vector<Slot> slots;         // chunk i works in slot i % size
    std::vector<std::thread> threads;
    const DeflateReader* read = nullptr;

    uint64_t ChunkStart(uint64_t i) const { return i * settings.chunkBytes; }
    size_t ChunkLength(uint64_t i) const {
        return static_cast<size_t>(std::min<uint64_t>(settings.chunkBytes, length - ChunkStart(i)));
    }

    void Work(unsigned w) {
        std::vector<uint8_t> in;
        for (;;) {
            uint64_t i;
            {
                std::unique_lock<std::mutex> lock(mu);
                // A chunk may start only when it is less than one ring length ahead of `consumed`,
                // since its slot may otherwise still hold an earlier chunk. With 8 slots, chunk 8
                // shares slot 0 with chunk 0 and waits until `consumed` is 1. This also limits how
                // much output waits in memory.
                workCv.wait(lock, [&] { return quit || nextChunk >= chunks || nextChunk < consumed + slots.size(); });
                if (quit || nextChunk >= chunks) return;
                i = nextChunk++;
            }
            Slot& slot = slots[i % slots.size()];
            // An exception leaving the thread function would end the process, so lack of memory
            // becomes a failed chunk. The slot is still marked ready below, or Run would go on
            // waiting for it.
            try {
                Deflate(w, i, in, slot);
            } catch (const std::bad_alloc&) {
                slot.status = Status::Failed;
                slot.message.clear();
            }
            std::lock_guard<std::mutex> lock(mu);
            slot.ready = true;
            slot.worker = w;
            doneCv.notify_all();
        }
    }

    // Chunk i into its slot: raw deflate primed with the 32 KiB before it,
    // ended on a byte boundary (sync flush) or, the last one, finished.
    void Deflate(unsigned w, uint64_t i, std::vector<uint8_t>& in, Slot& slot) {
        slot.status = Status::Done;
        slot.message.clear();
        slot.outLength = 0;
        const uint64_t start = ChunkStart(i);
        const size_t n = ChunkLength(i);
        // Only chunks near the start get less than the full window: chunk 0 has no dictionary, and
        // with 10000-byte chunks chunk 2 gets 20000 bytes.
        const size_t dict = static_cast<size_t>(std::min<uint64_t>(start, kDictionaryBytes));
        if (in.size() < dict + n) in.resize(dict + n);
        if (dict + n > 0 && !(*read)(start - dict, in.data(), dict + n)) {
            slot.status = Status::ReadFailed;
            return;
        }
        // The checksum leaves out the dictionary and starts from 1, as a separate adler32 does;
        // Run joins these values with adler32_combine.
        slot.adler = static_cast<uint32_t>(adler32_z(1, in.data() + dict, n));

        z_stream& zs = streams[w];
        const auto failed = [&] {
            slot.status = Status::Failed;
            slot.message = zs.msg ? zs.msg : "";
        };
        // The stream may still carry this worker's previous chunk. The reset comes first because
        // it would also discard a dictionary set before it.
        if (deflateReset(&zs) != Z_OK) return failed();
        if (dict > 0 && deflateSetDictionary(&zs, in.data(), static_cast<uInt>(dict)) != Z_OK) return failed();
        const bool last = i + 1 == chunks;
        const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
        const size_t bound = deflateBound(&zs, static_cast<uLong>(n)) + 16;
        if (slot.out.size() < bound) slot.out.resize(bound);
        zs.next_in = in.data() + dict;
        zs.avail_in = static_cast<uInt>(n);
        for (;;) {
            if (slot.outLength == slot.out.size()) slot.out.resize(slot.out.size() * 2);
            zs.next_out = slot.out.data() + slot.outLength;
            zs.avail_out = static_cast<uInt>(slot.out.size() - slot.outLength);
            const int rc = deflate(&zs, flush);
            slot.outLength = slot.out.size() - zs.avail_out;
            if (rc == Z_STREAM_END && last) return;
            // A sync flush is done once deflate leaves output room over.
            if (rc == Z_OK && !last && zs.avail_in == 0 && zs.avail_out > 0) return;
            // Z_BUF_ERROR with a full buffer only means that more room is needed, so the loop goes
            // on and doubles it. With room left over it means that deflate made no progress, and
            // the chunk fails.
            if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && zs.avail_out > 0)) return failed();
        }
    }

    // Ends and joins the workers; one that is deflating finishes its chunk first. Run, its Joiner
    // and the destructor each call this, and clearing `threads` makes the repeats harmless.
    void Stop() {
        {
            // Changing `quit` under the lock keeps a worker from missing the wake-up between
            // testing its condition and going to sleep.
            std::lock_guard<std::mutex> lock(mu);
            quit = true;
        }
        workCv.notify_all();
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
    }
};

ParallelDeflate::ParallelDeflate(uint64_t length, const ParallelDeflateSettings& settings)
    : s_(std::make_unique<State>()) {
    s_->length = length;
    s_->settings = settings;
    s_->settings.chunkBytes = std::clamp<size_t>(settings.chunkBytes, 1, kLargestChunk);
    const uint64_t chunkBytes = s_->settings.chunkBytes;
    // Rounded up: 2.5 MiB in chunks of 1 MiB makes 3. Empty input still gets one chunk, because
    // the stream needs a final block.
    s_->chunks = std::max<uint64_t>(1, length / chunkBytes + (length % chunkBytes ? 1 : 0));
    const unsigned want = settings.workers ? settings.workers : platform::UsableCpuCount();
    s_->workers = static_cast<unsigned>(std::clamp<uint64_t>(s_->chunks, 1, std::max(1u, want)));
    s_->slots.resize(static_cast<size_t>(s_->workers) * std::max(1u, settings.chunksPerWorker));
    s_->streams.reset(new z_stream[s_->workers]);
    s_->ended.assign(s_->workers, false);
}

ParallelDeflate::~ParallelDeflate() {
    // The workers use the streams, so they must be joined before deflateEnd frees them.
    s_->Stop();
    for (unsigned w = 0; w < s_->started; ++w)
        if (!s_->ended[w]) deflateEnd(&s_->streams[w]);
}

unsigned ParallelDeflate::Workers() const { return s_->workers; }

bool ParallelDeflate::Init(std::string& message) {
    for (unsigned w = s_->started; w < s_->workers; ++w) {
        z_stream& zs = s_->streams[w];
        std::memset(&zs, 0, sizeof zs);
        // Negative window bits select raw deflate; Run writes the one header and trailer itself.
        if (deflateInit2(&zs, s_->settings.level, Z_DEFLATED, -15, s_->settings.memLevel, s_->settings.strategy) !=
            Z_OK) {
            message = zs.msg ? zs.msg : "";
            return false;
        }
        // Counted only after success, so the destructor ends just the streams that were opened.
        ++s_->started;
    }
    return true;
}

ParallelDeflate::Result ParallelDeflate::Run(const DeflateReader& read, const DeflateSink& sink,
                                             const DeflateGoOn& goOn) {
    State& s = *s_;
    Result r;
    if (s.started < s.workers || s.ran) {
        r.status = Status::Failed;
        return r;
    }
    s.ran = true;
    s.read = &read;
    // The workers end and are joined on every way out of here.
    struct Joiner {
        State& s;
        ~Joiner() { s.Stop(); }
    } joiner{s};
    for (unsigned w = 0; w < s.workers; ++w) {
        // Any worker can take any chunk, so fewer threads than planned still finish the input;
        // only having none fails the run.
        try {
            s.threads.emplace_back([&s, w] { s.Work(w); });
        } catch (const std::system_error&) {
            break;
        }
    }
    if (s.threads.empty()) {
        r.status = Status::Failed;
        return r;
    }

    const auto done = [&](Status status) {
        r.status = status;
        return r;
    };
    if (!goOn()) return done(Status::Stopped);
    if (!sink(kZlibHeader, sizeof kZlibHeader, 0)) return done(Status::SinkRefused);
    r.totalOut = sizeof kZlibHeader;
    uLong adler = 1;
    unsigned lastWorker = 0;
    const auto poll = std::chrono::milliseconds(std::max(1u, s.settings.pollMs));
    for (uint64_t i = 0; i < s.chunks; ++i) {
        State::Slot& slot = s.slots[i % s.slots.size()];
        for (;;) {
            if (!goOn()) return done(Status::Stopped);
            std::unique_lock<std::mutex> lock(s.mu);
            if (s.doneCv.wait_for(lock, poll, [&] { return slot.ready; })) break;
        }
        if (slot.status != Status::Done) {
            r.message = slot.message;
            return done(slot.status);
        }
        const size_t n = s.ChunkLength(i);
        adler = adler32_combine(adler, slot.adler, static_cast<z_off_t>(n));
        // The slot is read without the lock: until `consumed` passes this chunk, no worker may
        // reuse it.
        if (!sink(slot.out.data(), slot.outLength, s.ChunkStart(i) + n)) return done(Status::SinkRefused);
        r.totalOut += slot.outLength;
        r.totalIn += n;
        lastWorker = slot.worker;
        {
            // Both change under one lock. Once `consumed` moves on a worker may refill the slot,
            // and a `ready` left true would pass off the old output as the next chunk.
            std::lock_guard<std::mutex> lock(s.mu);
            slot.ready = false;
            s.consumed = i + 1;
        }
        s.workCv.notify_all();
    }
    // Highest byte first; for empty input the adler32 is 1 and the trailer 00 00 00 01.
    const uint8_t trailer[4] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                                static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
    if (!sink(trailer, sizeof trailer, s.length)) return done(Status::SinkRefused);
    r.totalOut += sizeof trailer;
    s.Stop();
    // The stream that finished the last chunk ends cleanly; the others were
    // left after a sync flush and are only freed.
    z_stream& finished = s.streams[lastWorker];
    s.ended[lastWorker] = true;
    if (deflateEnd(&finished) != Z_OK) {
        r.message = finished.msg ? finished.msg : "";
        return done(Status::FinishFailed);
    }
    return done(Status::Done);
}

}  // namespace tvdl
