// The file open of the control: one road for the dialog open and the silent
// open, from the choice of the file through the checks before loading, the
// buffer re-size, the clearing and the reader of the file's format to the
// checks after loading. The reporting policy decides between boxes and log
// lines; the steps are the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/base/config_options.h"
#include "platform/wintypes.h"

class CMemoryMapFile;

namespace tvbuf {

enum class OpenKind { Binary, HexText };

// Filter of the open dialog, masks from the options; by a plain file family.
std::string OpenFileFilter(OpenFilter filter, const ConfigOptions& options);
std::string OpenFileFilter(uint8_t fileFamily, const ConfigOptions& options);
// The kind a 1-based filter entry stands for (hex text listed first swaps).
OpenKind KindOfFilterIndex(OpenFilter filter, int index);
OpenKind KindOfFilterIndex(uint8_t fileFamily, int index);
// The first entry (1-based) of `filter` whose masks match the file's name; 0
// when none does.
int FilterIndexOfPath(const std::string& filter, const std::string& path);

// The masks of each entry of a dialog filter ("Name|*.a;*.b|...||"), in
// order, up to the first entry without a name; masks split at ";" and ","
// (SplitFileMask), empty ones left out.
std::vector<std::vector<std::string>> FilterEntryMasks(const std::string& filter);
// Whether a mask matches the name of the file at `path`, case aside.
bool MaskMatchesFileName(const std::string& mask, const std::string& path);

struct FileOpenRequest {
    int32_t device = -1;               // the selected record of the buffer's library
    LoadReporting reporting = LoadReporting::Boxes;
    // Silent open: the file and its kind. The dialog open asks the desktop.
    std::string path;
    OpenKind kind = OpenKind::Binary;
    // Caption of the boxes a loader's own dialog shows.
    std::string boxCaption;
};

struct FileOpenResult {
    BOOL ok = FALSE;
    // Set once the reader succeeded (the dialog open hands it back then,
    // whatever the checks after loading say).
    std::optional<std::string> path;
    // The buffer was loaded (or a loader's own dialog ran): the sums it
    // holds now are those of this open.
    bool loaded = false;
};

// Texts of the open besides those of the checks after loading.
inline constexpr const char* kCreateBufferFailed = "Create buffer failed.";
inline constexpr const char* kMagicCodeMismatch = "Magic Code does not match.";
inline constexpr const char* kFileBiggerQuestion = "The file size is bigger the buffer. Continues?";
inline constexpr const char* kFileBigger = "The file size is bigger the buffer.";
inline constexpr const char* kFileLoad = "File Load ...";
inline constexpr const char* kFileTooShort = "The file is too short for the image type of the device.";

// Runs the open on the buffer (its library and owner window set) for record
// `request.device`. Options: the masks, ClearFileLoad, DefaultData,
// OverSizeFileLoad, FileOffset, BufferOffset, the sums switches; BufferEnd and
// the record's checksum range end follow every re-size.
FileOpenResult RunFileOpen(CMemoryMapFile& buf, ConfigOptions& options, const FileOpenRequest& request,
                           const RunFlag* run);

}  // namespace tvbuf
