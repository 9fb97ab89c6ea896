// Reads arbitrary bytes as the head of a Tarvel-W disk image, in the buffer
// (of exactly the input's size) and as a file: the FAT-family header of a pack
// index, the "FATHEAD" record, the container ranges, the boot sector and
// partition probe, the mass, mango and SMD headers, and the data range of the
// pack index.
//
// Input: a pack-index byte (one of the model's header kinds, or the byte
// itself), then the image.
//
// Checks: the buffer and a file longer than the header agree on the
// FAT-family header and its image size; a boot-sector probe names a partition only where it read one; a data
// range is refused with both values 0; a header copy is empty when refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/buffer/base/device_view.h"
#include "control/buffer/images/image_headers.h"
#include "fuzz/fuzz_support.h"
#include "models/tarvel_w/tvw_buffer_model.h"

using fuzz::g_buffer;
using fuzz::g_input;

namespace {

const uint32_t kPacks[] = {40, 43, 44, 45, 47, 48, 49, 53, 250, 252, 251, 253, 254, 255, 256, 257, 258, 261, 265, 270};
constexpr size_t kPackCount = sizeof kPacks / sizeof kPacks[0];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("image.bin");
    g_buffer->SetModel(TarvelWBufferModel());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    DeviceView device;
    device.Algorithm = data[0] < kPackCount * 8 ? kPacks[data[0] % kPackCount] : data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    fuzz::WriteInput(bytes);
    const uint64_t bufferSize = bytes.empty() ? 1 : bytes.size();
    if (g_buffer->BufferSize() != bufferSize && !g_buffer->CreateMapping(bufferSize)) std::abort();
    if (!bytes.empty() && !g_buffer->WriteData(0, bytes.data(), bytes.size())) std::abort();
    if (bytes.empty() && !g_buffer->FillData(0, 1, 0)) std::abort();

    const BOOL inBuffer = g_buffer->CheckFatHeader(device);
    const uint64_t bufferImage = g_buffer->ImageSize();
    const BOOL inFile = g_buffer->CheckFatHeaderFile(g_input, device);
    // A file holding no more than the header is no image; a longer one agrees.
    const bool longer = bytes.size() > tvbuf::FatHeaderBytes(g_buffer->Model().headers);
    if (inBuffer && longer && (!inFile || g_buffer->ImageSize() != bufferImage)) std::abort();

    uint64_t first = 12345;
    const int probe = g_buffer->ProbeBootSector(first);
    if (probe < 0 || probe > 2) std::abort();
    if (probe == 1 && first + 512 > bufferSize) std::abort();
    const int fatType = g_buffer->GetFatType(0);
    if (fatType != 0 && fatType != 3 && fatType != 4) std::abort();

    if (!g_buffer->ReadMassHeader() && g_buffer->MassHeaderCopy().Tag[0] != 0) std::abort();
    if (!g_buffer->ReadMangoHeader() && g_buffer->MangoHeaderCopy().Tag[0] != 0) std::abort();
    if (!g_buffer->ReadSmdHeader() && g_buffer->SmdHeaderCopy().Device[0] != 0) std::abort();
    CMemoryMapFile::FileHasMassHeader(g_input);
    CMemoryMapFile::FileHasMangoHeader(g_input);
    CMemoryMapFile::FileHasVendorHeader(g_input);
    CMemoryMapFile::FileHasCavHeader(g_input);

    uint64_t length = 1, start = 1;
    if (!g_buffer->GetImageDataRange(length, start, device) && (length != 0 || start != 0)) std::abort();
    if (g_buffer->ViewBase() != nullptr) std::abort();  // no check leaves a view mapped
    return 0;
}
