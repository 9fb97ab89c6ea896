// Loads arbitrary bytes as an eMMC container file with each kind's loader into
// a 16 MiB buffer: the header, the fixed areas, the EXT4 partitions expanded
// from their sparse images and the raw partitions.
//
// Input: a kind byte, then the container header (zero-padded to its size),
// then the bytes behind the fixed areas. With bits 7 and 6 of the kind byte
// set the fixed areas (a megabyte or more, more than an input holds) are a hole of
// zeros in the file, of the size the header gives them when that is at most
// 4 MiB + 64 KiB; else the rest follows the header, and the fixed areas of the
// kinds that have them are short. (Copying the fixed areas takes a few
// milliseconds a run, so only the runs that ask for it do.)
//
// Checks: a loader answers TRUE or FALSE (the run flag is set), and leaves no
// view mapped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "control/buffer/images/container_loaders.h"
#include "control/buffer/images/emmc_containers.h"
#include "fuzz/fuzz_support.h"

using fuzz::g_buffer;
using fuzz::g_input;

namespace {

constexpr uint64_t kBufferSize = 16ull << 20;
constexpr uint64_t kMostHole = (4ull << 20) + (64ull << 10);

const uint16_t kAlgorithms[] = {tvbuf::kAlgGptExtFat,      tvbuf::kAlgGptExtFatVar, tvbuf::kAlgEmmcBootGpt,
                                tvbuf::kAlgEmmcBootGptVar, tvbuf::kAlgEmmcNvidia,   tvbuf::kAlgEmmcNvidiaVar,
                                tvbuf::kAlgQ8x60M2K,       tvbuf::kAlgQ8x60M2KVar,  tvbuf::kAlgEmmcBootSGpt};
constexpr size_t kKinds = sizeof kAlgorithms / sizeof kAlgorithms[0];

void PutAt(int fd, const uint8_t* data, size_t size, uint64_t at) {
    if (size && pwrite(fd, data, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("container.bin");
    if (!g_buffer->CreateMapping(kBufferSize)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint16_t algorithm = kAlgorithms[(data[0] & 0x3F) % kKinds];
    const tvbuf::ContainerLayout& layout = *tvbuf::LayoutForAlgorithm(algorithm);
    const uint8_t* rest = data + 1;
    const size_t restSize = size - 1;

    tvbuf::ContainerHeader header{};
    const size_t headBytes = std::min<size_t>(restSize, layout.headerBytes);
    std::memcpy(header.bytes(), rest, headBytes);
    const uint64_t fixed = tvbuf::FixedAreaBytes(layout, header);
    const uint64_t hole = (data[0] & 0xC0) == 0xC0 && fixed <= kMostHole ? fixed : 0;

    const int fd = open(g_input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    PutAt(fd, rest, headBytes, 0);
    if (restSize > headBytes || hole > 0) {
        if (ftruncate(fd, static_cast<off_t>(layout.headerBytes + hole)) != 0) std::abort();
        PutAt(fd, rest + headBytes, restSize - headBytes, layout.headerBytes + hole);
    }
    close(fd);

    std::atomic<int32_t> run{1};
    const int32_t loaded = tvbuf::ContainerLoaderFor(algorithm)(*g_buffer, g_input, &run);
    if (loaded != TRUE && loaded != FALSE) std::abort();
    if (g_buffer->ViewBase() != nullptr) std::abort();
    return 0;
}
