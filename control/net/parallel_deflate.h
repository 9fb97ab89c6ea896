// One zlib stream deflated on several threads: the input is cut into chunks
// that workers deflate on their own (raw deflate, each primed with the last
// 32 KiB before its chunk and ended on a byte boundary by a sync flush, the
// last one finished), and the calling thread hands them on in order behind
// one zlib header, followed by the adler32 of the whole input. Whoever
// inflates it sees one ordinary zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tvdl {

struct ParallelDeflateSettings {
    int level = 1;
    int memLevel = 8;
    int strategy = 4;                  // Z_FIXED
    unsigned workers = 0;              // 0: the CPUs this process may run on
    size_t chunkBytes = size_t{1} << 20;
    unsigned chunksPerWorker = 2;      // deflated chunks waiting or in work, per worker
    unsigned pollMs = 20;              // how often a wait looks at `goOn`
};

// Reads input bytes [offset, offset + length) into `out`; called on the
// worker threads, several at once. False when they cannot be read.
using DeflateReader = std::function<bool(uint64_t offset, uint8_t* out, size_t length)>;
// Takes the next bytes of the stream, in order, on the calling thread;
// `inputDone` is the input the stream has covered once these bytes are out.
// False ends the run.
using DeflateSink = std::function<bool(const uint8_t* bytes, size_t length, uint64_t inputDone)>;
// Asked on the calling thread between pieces and while it waits; false stops.
using DeflateGoOn = std::function<bool()>;

class ParallelDeflate {
public:
    enum class Status {
        Done,
        Stopped,      // `goOn` said false
        SinkRefused,  // the sink said false
        ReadFailed,   // the reader could not give a chunk
        Failed,       // deflate refused a chunk (`message`: zlib's text, if any)
        FinishFailed, // the finished stream could not be ended
    };
    struct Result {
        Status status = Status::Done;
        std::string message;  // zlib's text, empty when it gave none
        uint64_t totalIn = 0, totalOut = 0;
    };

    // Deflates `length` bytes (0 makes the stream of empty input).
    ParallelDeflate(uint64_t length, const ParallelDeflateSettings& settings);
    ~ParallelDeflate();
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;

    // Starts the workers' streams; false with zlib's text in `message` (empty
    // when it gave none). Nothing else runs until it succeeded.
    bool Init(std::string& message);
    // Deflates the input and hands the stream to `sink`, once; the workers
    // are joined before it returns, on every path.
    Result Run(const DeflateReader& read, const DeflateSink& sink, const DeflateGoOn& goOn);

    unsigned Workers() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

}  // namespace tvdl
