// The Tarvel-W model's row for the buffer.
#pragma once

#include "control/buffer/base/buffer_model.h"
#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/files/save_row.h"

const tvbuf::BufferModel& TarvelWBufferModel();
// The Tarvel-W forms of the eMMC file dialogs.
const emmc_files::FormSet& TarvelWEmmcForms();
// The Tarvel-W row of the file save.
const tvbuf::FileSaveRow& TarvelWSaveRow();
