#include "models/tarvel_z/tvz_buffer_model.h"

namespace {

// The binary loaders always write back what they load; other writes keep to
// the flush setting and low memory.
tvbuf::StorageRules StorageRow() { return {.loadsFlushAlways = true}; }

// The buffer knows the vendor and SMD headers only; its sums skip no image
// kind by pack index, and the CRC counts the skipped header alone as erased.
tvbuf::HeaderRules HeaderRow() { return {.massHeader = false}; }

// NAND boot images (algorithm 440) are summed by their boot map.
tvbuf::SumRules SumRow() { return {.rows = {}, .crcErasedHeaderOnly = true, .bootMapAlgorithm = 440}; }

// JEDEC files name this model, carry test vectors and the user fuses of
// pack 343, and their checksum covers the whole buffer; POF files of pack 296
// carry the short device name.
tvbuf::FormatRules FormatRow() {
    return {
        .jedecGenerator = "Tarvel-Z",
        .jedecSumsWholeBuffer = true,
        .jedecVectors = true,
        .jedecBareOneDefault = true,
        .jedecUserFusePack = tvz::kAlgUserFuses,
        .pofShortNamePack = tvz::kAlgPofShortName,
        .asciiHexSeparated = true,
    };
}

// Only the file rows differ from the plain package variant.
tvbuf::PackageVariant PackageRow() { return {.openRow = &TarvelZOpenRow(), .saveRow = &TarvelZSaveRow()}; }

}  // namespace

const tvbuf::BufferModel& TarvelZBufferModel() {
    static const tvbuf::BufferModel row{
        .storage = StorageRow(),
        .headers = HeaderRow(),
        .formats = FormatRow(),
        .sums = SumRow(),
        .package = PackageRow(),
        .writesLog = false,
    };
    return row;
}
