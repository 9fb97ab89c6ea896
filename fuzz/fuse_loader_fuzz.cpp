// Feeds arbitrary bytes to the fuse file loaders. Built once per format: with
// POF set, every input gets the "POF" tag so the packet reader is reached;
// otherwise the input is loaded as a JEDEC file.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/buffer/formats/fuse_files.h"
#include "fuzz/fuzz_support.h"

using fuzz::g_buffer;
using fuzz::g_input;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("input.dat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the buffer size: fuse maps with a partial last
    // byte, and buffers just over one window.
    static const uint64_t kSizes[] = {1, 7, 20, 2194, tvbuf::kWindowSize + 3};
    const uint64_t bufferSize = kSizes[data[0] % (sizeof kSizes / sizeof kSizes[0])];
    if (g_buffer->BufferSize() != bufferSize && !g_buffer->CreateMapping(bufferSize)) std::abort();
    ++data;
    --size;

    std::string bytes;
#ifdef POF
    bytes.assign("POF", 3);
#endif
    bytes.append(reinterpret_cast<const char*>(data), size);
    fuzz::WriteInput(bytes);

    tvbuf::RunFlag run{1};
#ifdef POF
    std::string error;
    if (tvbuf::LoadPofFile(*g_buffer, g_input, &run, &error) == 0 && error.empty() && bytes.size() >= 12)
        std::abort();  // a refusal of a tagged file always says why
#else
    uint32_t checksum = 0, fuses = 0;
    tvbuf::JedecNotTaken notTaken;
    const BOOL loaded = tvbuf::LoadJedecFile(*g_buffer, g_input, &checksum, &fuses, &run, nullptr, &notTaken);
    if (fuses > bufferSize) std::abort();  // never more fuses than the map holds
    // Only fuses beyond the map are left out, and a load that left any out says so.
    if (notTaken.dropped > 0 && notTaken.firstDropped < notTaken.mapFuses) std::abort();
    if (loaded && notTaken.dropped > 0 && tvbuf::JedecNotTakenText(notTaken).empty()) std::abort();
#endif
    if (g_buffer->ViewBase() != nullptr) std::abort();  // a load never leaves a view mapped
    return 0;
}
