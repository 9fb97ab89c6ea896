// A model's row for the buffer: where its buffer, headers, formats and sums
// behave differently from the plain ones. Every part left at its default is
// the plain (Tarvel-K) behaviour; the buffer carries its control's row.
#pragma once

#include "control/buffer/formats/format_rules.h"
#include "control/buffer/images/header_rules.h"
#include "control/buffer/files/package_variant.h"
#include "control/buffer/storage/storage_rules.h"
#include "control/buffer/storage/sum_rules.h"

namespace tvbuf {

struct BufferModel {
    StorageRules storage{};  // windows, fill, search, swaps, binary files
    HeaderRules headers{};   // image headers and containers by pack index
    FormatRules formats{};   // text and fuse-map files
    SumRules sums{};         // checksum, CRC and CRC tables by pack index
    PackageVariant package{};
    // The buffer's own operations write lines to the daily log (Log).
    bool writesLog = true;
    // Its lines go to the owner window as log reports (UM_MESSAGE_REQUEST
    // kind 4) instead.
    bool logsToOwner = false;
};

}  // namespace tvbuf
