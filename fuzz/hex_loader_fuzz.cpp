// Feeds arbitrary text to the hex loader. Built once per record format: with
// LEAD set, every input line gets that first character, which steers the
// fuzzer into one decoder; without it the input is loaded as it stands.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/formats/hex_formats.h"
#include "fuzz/fuzz_support.h"

using fuzz::g_buffer;
using fuzz::g_input;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("input.txt");
    // Just over one window, so records can run across a window and off the end.
    if (!g_buffer->CreateMapping(tvbuf::kWindowSize + 3)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Two bytes choose the offsets, so addresses below the file offset and
    // records that wrap are reached too.
    uint64_t bufferOffset = static_cast<uint64_t>(data[0]) * 257;
    uint64_t fileOffset = data[1] & 0x80 ? 0xFFFFFFFFFFFF0000ull : static_cast<uint64_t>(data[1]) << 4;
    data += 2;
    size -= 2;

    std::string text;
#ifdef LEAD
    text.reserve(size + size / 8 + 1);
    text.push_back(static_cast<char>(LEAD));
    for (size_t i = 0; i < size; ++i) {
        text.push_back(static_cast<char>(data[i]));
        if (data[i] == '\n' && i + 1 < size) text.push_back(static_cast<char>(LEAD));
    }
#else
    text.assign(reinterpret_cast<const char*>(data), size);
#endif
    fuzz::WriteInput(text);

    tvbuf::RunFlag run{1};
    tvbuf::LoadHexFile(*g_buffer, g_input, fileOffset, bufferOffset, TRUE, &run);
    tvbuf::LoadHexFile(*g_buffer, g_input, 0, 0, FALSE, &run);
    if (g_buffer->ViewBase() != nullptr) std::abort();  // a load never leaves a view mapped
    return 0;
}
