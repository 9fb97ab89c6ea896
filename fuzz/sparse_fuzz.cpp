// Feeds arbitrary bytes to the sparse image size walks and expanders.
//
// Input: a selector byte (which expander, buffer size and buffer offset), a
// flags byte, then the image. With flag bit 0 the target writes a well-formed
// file header in the expander's form in front of the image, its block size,
// chunk count and block count taken from the next 7 input bytes, so that the
// chunk walk is reached at once. Checks after each run: a refused image leaves
// the buffer as it was; an expanded one wrote only its data and map, and its
// sums agree with the size walks; no view stays mapped.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/images/sparse_image.h"
#include "fuzz/fuzz_support.h"

using fuzz::g_buffer;
using fuzz::g_input;

namespace {

constexpr uint8_t kSentinel = 0x5A;

void Put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t Take(const uint8_t*& data, size_t& size, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && size > 0; ++i, ++data, --size) v |= static_cast<uint32_t>(*data) << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("input.simg");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t selector = *data++;
    const uint8_t flags = *data++;
    size -= 2;

    enum { kFile, kFile32, kPartHeader, kLogged32, kLoad, kWays };
    const int way = selector % kWays;
    const bool longForm = way == kFile32 || way == kLogged32;
    static const uint64_t kSizes[] = {512, 4096 + 7, tvbuf::kWindowSize + 1, 3 * tvbuf::kWindowSize + 5};
    const uint64_t bufferSize = kSizes[(selector / kWays) % 4];
    static const uint64_t kOffsets[] = {0, 1, 4095};
    const uint64_t bufferOffset = kOffsets[(selector / kWays / 4) % 3];

    std::string image;
    if (flags & 1) {
        static const uint32_t kBlockSizes[] = {512, 1024, 4096, 8};
        const uint32_t blockSize = kBlockSizes[Take(data, size, 1) % 4];
        const uint32_t chunks = Take(data, size, 2);
        const uint32_t blocks = Take(data, size, 4);
        Put32(image, tvbuf::kSparseMagic);
        Put16(image, 1);
        Put16(image, 0);
        Put16(image, longForm ? 32 : 28);
        Put16(image, longForm ? 16 : 12);
        Put32(image, blockSize);
        Put32(image, blocks);
        Put32(image, chunks);
        Put32(image, 0);
        if (longForm) Put32(image, 0);
    }
    image.append(reinterpret_cast<const char*>(data), size);
    fuzz::WriteInput(image);

    // The sentinel bytes, made once for the largest buffer.
    static const std::vector<uint8_t> sentinel(kSizes[3], kSentinel);
    if (g_buffer->BufferSize() != bufferSize && !g_buffer->CreateMapping(bufferSize)) std::abort();
    if (!g_buffer->WriteData(0, sentinel.data(), bufferSize)) std::abort();

    tvbuf::ExtPartEntry entry{};
    tvbuf::ExtPartHeader header{};
    tvbuf::RunFlag run{1};
    BOOL ok = FALSE;
    switch (way) {
        case kFile:
            ok = tvbuf::ExpandSparseFile(*g_buffer, g_input, 0, 0, bufferOffset, entry, &run);
            break;
        case kFile32:
            ok = tvbuf::ExpandSparseFile32(*g_buffer, g_input, 0, 0, bufferOffset, entry, &run);
            break;
        case kPartHeader:
            ok = tvbuf::ExpandSparseToPartHeader(*g_buffer, g_input, 0, 0, bufferOffset, header, &run);
            break;
        case kLogged32:
            ok = tvbuf::ExpandSparseFileLogged32(*g_buffer, g_input, 0, 0, bufferOffset, entry, &run);
            break;
        case kLoad:
            ok = tvbuf::LoadSparseFile(*g_buffer, g_input, 0, 0, bufferOffset, entry, &run);
            break;
    }
    if (g_buffer->ViewBase() != nullptr) std::abort();

    // The size walks of the image's own form.
    uint32_t mapBytes = 0;
    const bool walkedLong = longForm || (way == kLoad && image.size() > 10 && image[8] == 32);
    const uint64_t walked = walkedLong ? tvbuf::GetSparseLayoutSize32(g_input, 0, mapBytes)
                                       : tvbuf::GetSparseLayoutSize(g_input, 0, mapBytes);
    if ((walkedLong ? tvbuf::GetSparseDataSize32(g_input, 0) : tvbuf::GetSparseDataSize(g_input, 0)) != walked)
        std::abort();
    // An image with no fault to tell is one the walk of its own form takes.
    const uint64_t any = tvbuf::GetSparseDataSizeAny(g_input, 0);
    if (tvbuf::SparseImageFault(g_input, 0, image.size(), tvbuf::SparseForm::Either).empty() &&
        any == tvbuf::kSparseSizeError)
        std::abort();
    tvbuf::GetSparseBufferSize32(g_input, 0);

    // What the expansion wrote: [bufferOffset, end); nothing when refused.
    uint64_t end = bufferOffset;
    if (ok) {
        if (walked == tvbuf::kSparseSizeError) std::abort();
        const uint64_t dataBytes = way == kPartHeader ? header.DataBytes : entry.DataBytes;
        if (dataBytes != walked) std::abort();
        if (way != kPartHeader && entry.MapBytes != mapBytes) std::abort();
        end += dataBytes + (way == kPartHeader ? 0 : entry.MapBytes);
        if (end > bufferSize) std::abort();
    } else if (entry.DataBytes != 0 || entry.MapBytes != 0 || header.DataBytes != 0) {
        std::abort();  // refused before anything was placed
    }
    static std::vector<uint8_t> bytes(kSizes[3]);
    if (!g_buffer->ReadData(0, bytes.data(), bufferSize)) std::abort();
    if (std::memcmp(bytes.data(), sentinel.data(), std::min(bufferOffset, bufferSize)) != 0 ||
        (end < bufferSize && std::memcmp(bytes.data() + end, sentinel.data(), bufferSize - end) != 0))
        std::abort();

    // The logged expanders append to the daily log: it goes now and then, so
    // that it does not grow (and on the first run, where a file stood for it).
    static uint32_t runs = 0;
    if (runs++ % 1024 == 0) {
        std::error_code ec;
        std::filesystem::remove_all(fuzz::g_folder + "/Log", ec);
    }
    return 0;
}
