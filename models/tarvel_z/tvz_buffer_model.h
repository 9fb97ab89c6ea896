// The Tarvel-Z model's row for the buffer.
#pragma once

#include "control/buffer/base/buffer_model.h"

namespace tvz {

// Pack index of the devices whose JEDEC files carry the user fuses.
constexpr uint32_t kAlgUserFuses = 343;
// Pack index of the devices whose POF files carry a short device name.
constexpr uint32_t kAlgPofShortName = 296;
// The record's pack index of NAND image devices, whose files start with the
// "CAVHEAD0" header.
constexpr uint32_t kPackNandImage = 0x8007;

}  // namespace tvz

const tvbuf::BufferModel& TarvelZBufferModel();
// The rows of the file open and the file save.
const tvbuf::FileOpenRow& TarvelZOpenRow();
const tvbuf::FileSaveRow& TarvelZSaveRow();
