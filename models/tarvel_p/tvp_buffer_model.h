// The Tarvel-P model's row for the buffer.
#pragma once

#include "control/buffer/base/buffer_model.h"

const tvbuf::BufferModel& TarvelPBufferModel();
// The rows of the file open and the file save.
const tvbuf::FileOpenRow& TarvelPOpenRow();
const tvbuf::FileSaveRow& TarvelPSaveRow();
