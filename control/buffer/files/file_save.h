// The file save of the control: one road for the dialog save and the silent
// save, from the image header the device's type needs through the choice of
// the writer to the file. One decision table, by the device's image type and
// format byte and by a header at the buffer start, gives both the filter the
// dialog offers and the writer; the model's row (save_row.h) fills in its
// types, headers and format byte; the reporting policy decides between boxes
// and silence. Every writer builds the new file under a temporary name and
// puts it in place only when it is complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/base/config_options.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/files/save_row.h"
#include "platform/wintypes.h"

class CMemoryMapFile;

namespace tvbuf {

enum class SaveWriter : uint8_t {
    ByFormat,  // the dialog's filter entry or the caller's file type picks one of the six formats
    Binary,
    IntelHex,
    Motorola,
    Tektronix,
    AsciiHex,
    BlueCore,
    Pof,
    Jedec,
    CommonTar,  // the common TAR block, then the range
};

// The filter the save dialog offers.
enum class SaveOffer : uint8_t { MergeBinary, SixFormats, Binary, IntelHex, Motorola, Tektronix, Pof, Jedec, Prg };

struct SavePlan {
    SaveOffer offer;
    SaveWriter writer;

    friend bool operator==(const SavePlan&, const SavePlan&) = default;
};

// The save row of the buffer's model (the plain row when it has none).
const FileSaveRow& SaveRowOf(const CMemoryMapFile& buf);

// The decision table of both saves. `family`: the device's format byte (the
// row names it); `leadingHeader`: the buffer starts with a vendor or SMD
// header; `dialog`: the dialog save, not the silent one.
SavePlan PlanSave(const FileSaveRow& row, uint32_t algorithm, uint8_t family, bool leadingHeader, bool dialog);
// The same with the plain row.
SavePlan PlanSave(uint32_t algorithm, uint8_t saveFamily, bool leadingHeader);
// The writer of a 1-based entry of the six-format filter, which is also the
// silent save's file type: 1 binary, 2 Intel, 3 Motorola, 4 Tektronix, 5
// ASCII hex, 6 BlueCore. Nothing for any other value.
std::optional<SaveWriter> WriterOfFormat(int format);
// The dialog filter of an offer, with the masks of the options.
std::string SaveFileFilter(SaveOffer offer, const ConfigOptions& options);
// The entry (1-based) of `filter` whose own masks name the file; catch-all
// masks ("*.*", "*") count only when no entry names it. 1 when none matches.
int SaveFilterIndexOfPath(const std::string& filter, const std::string& path);

// The refusal of the row for a type whose buffer lacks the header the type
// needs; null when the buffer may be saved. The tests read the buffer (and
// refresh its copies of the headers they find).
const SaveRefusal* SaveRefusalOf(const FileSaveRow& row, CMemoryMapFile& buf, int32_t device, uint32_t algorithm);

struct FileSaveRequest {
    int32_t device = -1;  // the selected record of the buffer's library
    LoadReporting reporting = LoadReporting::Boxes;
    // Silent save: the file and its type. The dialog save asks the desktop.
    std::string path;
    int fileType = 0;
};

struct FileSaveResult {
    BOOL ok = FALSE;
    std::optional<std::string> path;  // the file written, once the writer succeeded
};

// Saves options.BufferStart..BufferEnd (inclusive) of the buffer (its library
// and owner window set) for record `request.device`, by the row of the
// buffer's model; merged images the whole buffer where the row says so. A
// refused, failed or stopped save leaves any file of that name as it was and
// no other file.
FileSaveResult RunFileSave(CMemoryMapFile& buf, const ConfigOptions& options, const FileSaveRequest& request,
                           const RunFlag* run);

}  // namespace tvbuf
