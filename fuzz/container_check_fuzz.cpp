// Feeds arbitrary bytes to the eMMC container checks of every kind: the file
// checks on a file holding the input, and the buffer checks on a buffer of
// exactly the input's size holding it. The first byte may put one of the
// kinds' tags over the start of the rest, so that the walks are reached.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/buffer/images/emmc_containers.h"
#include "fuzz/fuzz_support.h"

using fuzz::g_buffer;
using fuzz::g_input;

namespace {

const uint16_t kAlgorithms[] = {tvbuf::kAlgGptExtFat,    tvbuf::kAlgGptExtFatVar,  tvbuf::kAlgEmmcBootGpt,
                                tvbuf::kAlgEmmcBootGptVar, tvbuf::kAlgEmmcNvidia,  tvbuf::kAlgEmmcNvidiaVar,
                                tvbuf::kAlgQ8x60M2K,     tvbuf::kAlgQ8x60M2KVar, tvbuf::kAlgEmmcBootSGpt};

const tvbuf::ImageTagId kTags[] = {
    tvbuf::ImageTagId::GptExtFat,   tvbuf::ImageTagId::GptExtFatVar,  tvbuf::ImageTagId::EmmcBootGpt,
    tvbuf::ImageTagId::EmmcBootGptVar, tvbuf::ImageTagId::EmmcNvidia, tvbuf::ImageTagId::EmmcNvidiaVar,
    tvbuf::ImageTagId::Q8x60Smd,    tvbuf::ImageTagId::Q8x60Var,      tvbuf::ImageTagId::EmmcBootSGpt,
    tvbuf::ImageTagId::EmmcBootSGptVar,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("input.dat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr size_t kTagCount = sizeof kTags / sizeof kTags[0];
    if (pick % (kTagCount + 1) < kTagCount) {
        if (bytes.size() < 16) bytes.resize(16, '\0');
        std::memcpy(bytes.data(), tvbuf::ImageTag(kTags[pick % (kTagCount + 1)]).bytes.data(), 16);
    }
    fuzz::WriteInput(bytes);

    const uint64_t bufferSize = bytes.empty() ? 1 : bytes.size();
    if (g_buffer->BufferSize() != bufferSize && !g_buffer->CreateMapping(bufferSize)) std::abort();
    if (!bytes.empty() && !g_buffer->WriteData(0, bytes.data(), bytes.size())) std::abort();
    if (bytes.empty() && !g_buffer->FillData(0, 1, 0)) std::abort();

    for (uint16_t algorithm : kAlgorithms) {
        const tvbuf::ContainerLayout& layout = *tvbuf::LayoutForAlgorithm(algorithm);

        const int file = tvbuf::CheckContainerFile(*g_buffer, layout, g_input);
        if (file < -1 || file > 1) std::abort();
        if (file != 1 && g_buffer->ImageSize() != 0) std::abort();
        const uint64_t fileSize = g_buffer->ImageSize();

        const BOOL image = tvbuf::CheckContainerImage(*g_buffer, layout);
        if (!image && g_buffer->ImageSize() != 0) std::abort();
        if (image && g_buffer->ImageSize() < tvbuf::ImageFixedAreaAt(layout)) std::abort();
        // Where the tags alone tell the two forms apart, the buffer and the
        // file agree on the same bytes.
        if (layout.fileCheck == tvbuf::FileCheck::ByTag) {
            if ((image != FALSE) != (file == 1)) std::abort();
            if (image && g_buffer->ImageSize() != fileSize) std::abort();
        }
        if (image && file == 1 && g_buffer->ImageSize() != fileSize) std::abort();
        if (g_buffer->ViewBase() != nullptr) std::abort();  // no check leaves a view mapped
    }
    return 0;
}
