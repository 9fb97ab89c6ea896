// The Tarvel-P model's row for the buffer.
#pragma once

#include "control/buffer/buffer_model.h"

const tvbuf::BufferModel& TarvelPBufferModel();
