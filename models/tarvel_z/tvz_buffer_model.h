// The Tarvel-Z model's row for the buffer.
#pragma once

#include "control/buffer/buffer_model.h"

namespace tvz {

// Pack index of the devices whose JEDEC files carry the user fuses.
constexpr uint32_t kAlgUserFuses = 343;
// Pack index of the devices whose POF files carry a short device name.
constexpr uint32_t kAlgPofShortName = 296;

}  // namespace tvz

const tvbuf::BufferModel& TarvelZBufferModel();
