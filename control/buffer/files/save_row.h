// A model's row for the file save: which image types need which header in
// the buffer, which types hold merged images, what the device's format byte
// means and what the silent save does differently. The buffer's package
// variant points at its model's row; none means the plain row.
#pragma once

#include <cstdint>
#include <span>

#include "control/buffer/base/device_view.h"
#include "control/buffer/base/messages.h"

namespace tvbuf {

// The refusals the models share.
inline constexpr const char* kSaveNoMassHeader = "Can not save the file because the mass header not contains.";
inline constexpr const char* kSaveNoMangoHeader = "Can not save the file because the mango header not contains.";
inline constexpr const char* kSaveNoFatHeader = "Can not save the file because the FAT32/MBR header not contains.";
inline constexpr const char* kSaveHasVendorHeader = "Can not save the file because the samsung header contains.";
inline constexpr const char* kSaveNoGptExtFat = "Can not save the file because the GPTEXTFAT header not contains.";
inline constexpr const char* kSaveNoEmmcBootGpt = "Can not save the file because the EMMCBOOTGPT header not contains.";
inline constexpr const char* kSaveNoEmmcNvidia = "Can not save the file because the EMMCNVIDIA header not contains.";
inline constexpr const char* kSaveNoQ8x60M2K =
    "Can not save the file because the Q8x60M2K_EMMCSMD header not contains.";

// The image types both models know: mass and mango images, and the
// container types by their container.
inline constexpr uint32_t kSaveMassTypes[] = {46};
inline constexpr uint32_t kSaveMangoTypes[] = {255};
inline constexpr uint32_t kSaveGptExtFatTypes[] = {251, 256};
inline constexpr uint32_t kSaveEmmcBootGptTypes[] = {253, 257, 270};
inline constexpr uint32_t kSaveEmmcNvidiaTypes[] = {254, 258};
inline constexpr uint32_t kSaveQ8x60M2KTypes[] = {261, 265};

// What the buffer must show before a type is saved.
enum class SaveHeaderTest : uint8_t {
    NoVendorHeader,  // it must not start with a vendor header (its copy is read again)
    FatHeader,       // the FAT-family header of the selected device
    Container,       // the container of the type (which sets the image size)
    MassHeader,
    MangoHeader,
};

// A type of `types` whose buffer fails `test` is not saved: the dialog save
// says `text` as a `kind` message, the silent save says nothing.
struct SaveRefusal {
    std::span<const uint32_t> types;
    SaveHeaderTest test;
    MessageKind kind;
    const char* text;
};

// How the device's format byte picks the filter and the writer.
enum class SaveFamilyCode : uint8_t {
    // 0 six formats, 1 binary, 2 Intel, 3 Motorola, 4 Tektronix, 5 POF,
    // 6 JEDEC, above 6 six formats.
    Enumerated,
    // The lowest of bits 0 to 3: bit 0 six formats, bit 1 JEDEC, bit 2 POF,
    // bit 3 PRG (Intel HEX); none of them: six formats.
    BitSet,
    // Any of bits 0 to 4 six formats, else bit 5 JEDEC, bit 6 POF, bit 7 PRG
    // (Intel HEX); none of them: six formats.
    HighBitSet,
};

struct FileSaveRow {
    // Checked in order; the first test a type's buffer fails refuses the save.
    std::span<const SaveRefusal> refusals{};
    // Types whose buffer is a merged image: offered and written as binary.
    std::span<const uint32_t> mergedTypes{};
    // Types the dialog save treats as merged images (the silent one does not).
    std::span<const uint32_t> dialogMergedTypes{};
    // Types saved behind the common TAR block.
    std::span<const uint32_t> commonTarTypes{};
    // The record byte that chooses the format, and how it is read.
    uint8_t DeviceView::*familyByte = &DeviceView::SaveFamily;
    SaveFamilyCode familyCode = SaveFamilyCode::Enumerated;
    // A vendor or SMD header at the buffer start offers the binary file before
    // anything else, merged types included; otherwise only where the format
    // byte leaves the choice to it.
    bool headerFirst = false;
    // Merged images are written from the buffer's first to its last byte,
    // not over the save range.
    bool mergedSavedWhole = false;
    // The silent save logs the saved path as the dialog save does.
    bool silentLogsPath = true;
};

}  // namespace tvbuf
