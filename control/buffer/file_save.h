// The file save of the control: one road for the dialog save and the silent
// save, from the image header the device's type needs through the choice of
// the writer to the file. One decision table, by the device's image type and
// save family and by a header at the buffer start, gives both the filter the
// dialog offers and the writer; the reporting policy decides between boxes
// and silence. Every writer builds the new file under a temporary name and
// puts it in place only when it is complete.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "control/buffer/buffer_conventions.h"
#include "control/buffer/load_checks.h"
#include "control/buffer/config_options.h"
#include "control/buffer/messages.h"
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
enum class SaveOffer : uint8_t { MergeBinary, SixFormats, Binary, IntelHex, Motorola, Tektronix, Pof, Jedec };

struct SavePlan {
    SaveOffer offer;
    SaveWriter writer;
};

// The decision table of both saves. `leadingHeader`: the buffer starts with
// a vendor or SMD header (it matters only where the save family leaves the
// choice to it; see NeedsLeadingHeader).
SavePlan PlanSave(uint32_t algorithm, uint8_t saveFamily, bool leadingHeader);
// Whether PlanSave's answer for this type and family depends on a header.
bool NeedsLeadingHeader(uint32_t algorithm, uint8_t saveFamily);
// The writer of a 1-based entry of the six-format filter, which is also the
// silent save's file type: 1 binary, 2 Intel, 3 Motorola, 4 Tektronix, 5
// ASCII hex, 6 BlueCore. Nothing for any other value.
std::optional<SaveWriter> WriterOfFormat(int format);
// The dialog filter of an offer, with the masks of the options.
std::string SaveFileFilter(SaveOffer offer, const ConfigOptions& options);
// The entry (1-based) of `filter` whose own masks name the file; catch-all
// masks ("*.*", "*") count only when no entry names it. 1 when none matches.
int SaveFilterIndexOfPath(const std::string& filter, const std::string& path);

// The image header a type needs in the buffer before it is saved: the
// refusal the dialog save shows (the silent save refuses without it).
struct SaveHeaderRefusal {
    MessageKind kind;
    const char* text;
};
std::optional<SaveHeaderRefusal> HeaderRefusalOf(uint32_t algorithm);
// Whether the buffer holds the header the type needs (true for types that
// need none).
bool HasNeededHeader(CMemoryMapFile& buf, int32_t device, uint32_t algorithm);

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
// and owner window set) for record `request.device`. A refused, failed or
// stopped save leaves any file of that name as it was and no other file.
FileSaveResult RunFileSave(CMemoryMapFile& buf, const ConfigOptions& options, const FileSaveRequest& request,
                           const RunFlag* run);

}  // namespace tvbuf
