#include "models/tarvel_z/tvz_buffer_model.h"

namespace {

// The buffer knows the vendor and SMD headers only; its sums skip no image
// kind by pack index, and the CRC counts the skipped header alone as erased.
tvbuf::HeaderRules HeaderRow() { return {.massHeader = false}; }

tvbuf::SumRules SumRow() { return {.rows = {}, .crcErasedHeaderOnly = true}; }

// JEDEC files name this model, carry test vectors and the user fuses of
// pack 343, and their checksum covers the whole buffer; POF files of pack 296
// carry the short device name.
tvbuf::FormatRules FormatRow() {
    return {
        .jedecGenerator = "Tarvel-Z",
        .jedecSumsWholeBuffer = true,
        .jedecVectors = true,
        .jedecUserFusePack = tvz::kAlgUserFuses,
        .pofShortNamePack = tvz::kAlgPofShortName,
    };
}

}  // namespace

const tvbuf::BufferModel& TarvelZBufferModel() {
    static const tvbuf::BufferModel row{
        .headers = HeaderRow(),
        .formats = FormatRow(),
        .sums = SumRow(),
    };
    return row;
}
