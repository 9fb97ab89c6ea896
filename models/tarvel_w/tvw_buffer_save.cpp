#include "control/buffer/images/image_headers.h"
#include "control/buffer/files/save_row.h"
#include "models/tarvel_w/tvw_buffer_model.h"

namespace {

// Pack indices 40 to 50 are saved only without a vendor header; the FAT
// family, mass and mango images need theirs (43 to 49 meet both rows). Every
// refusal is a warning.
constexpr uint32_t kVendorTypes[] = {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50};
constexpr uint32_t kFatTypes[] = {43, 44, 45, 47, 48, 49, tvbuf::kAlgRfsFat, tvbuf::kAlgRfsFatVer2};

using tvbuf::SaveHeaderTest;
constexpr tvbuf::SaveRefusal kRefusals[] = {
    {kVendorTypes, SaveHeaderTest::NoVendorHeader, MK_WARNING,
     "Can not save the file because the samsung header contains."},
    {kFatTypes, SaveHeaderTest::FatHeader, MK_WARNING, tvbuf::kSaveNoFatHeader},
    {tvbuf::kSaveGptExtFatTypes, SaveHeaderTest::Container, MK_WARNING, tvbuf::kSaveNoGptExtFat},
    {tvbuf::kSaveEmmcBootGptTypes, SaveHeaderTest::Container, MK_WARNING, tvbuf::kSaveNoEmmcBootGpt},
    {tvbuf::kSaveEmmcNvidiaTypes, SaveHeaderTest::Container, MK_WARNING, tvbuf::kSaveNoEmmcNvidia},
    {tvbuf::kSaveMassTypes, SaveHeaderTest::MassHeader, MK_WARNING, tvbuf::kSaveNoMassHeader},
    {tvbuf::kSaveMangoTypes, SaveHeaderTest::MangoHeader, MK_WARNING, tvbuf::kSaveNoMangoHeader},
    {tvbuf::kSaveQ8x60M2KTypes, SaveHeaderTest::Container, MK_WARNING, tvbuf::kSaveNoQ8x60M2K},
};

// Images the merges and image loaders assemble; 275 only for the dialog save.
constexpr uint32_t kMergedTypes[] = {56,  259, 260, 262, 263, 264, 266, 267, 268,
                                     271, 272, 273, 274, 276, 277, 279, 280};
constexpr uint32_t kDialogMergedTypes[] = {275};

}  // namespace

// The file family byte is a set of bits; a leading vendor or SMD header
// offers the binary file first; merged images are saved whole; the silent
// save logs nothing.
const tvbuf::FileSaveRow& TarvelWSaveRow() {
    static constexpr tvbuf::FileSaveRow row{
        .refusals = kRefusals,
        .mergedTypes = kMergedTypes,
        .dialogMergedTypes = kDialogMergedTypes,
        .familyByte = &DeviceView::FileFamily,
        .familyCode = tvbuf::SaveFamilyCode::BitSet,
        .headerFirst = true,
        .mergedSavedWhole = true,
        .silentLogsPath = false,
    };
    return row;
}
