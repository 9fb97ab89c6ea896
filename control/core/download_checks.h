// What every model's download checks before it sends the buffer or a file:
// the image and vendor headers at the buffer start, the file of a file
// download, the length, fill byte and emptiness of the buffer, and the unit's
// firmware against the header's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control/buffer/base/messages.h"
#include "platform/wintypes.h"

class CMemoryMapFile;
class DeviceCatalog;
struct ConfigOptions;
struct DeviceView;

namespace tvdl {

constexpr const char* kEmptyBufferQuestion =
    "You are downloading the buffer is empty.\r\nIs it really any download you?";
constexpr const char* kNoFatHeaderText = "Can not download data because the FAT32/MBR header not contains.";
constexpr const char* kNoGptExtFatHeaderText = "Can not download data because the GPTEXTFAT header not contains.";
constexpr const char* kNoBootGptHeaderText = "Can not download data because the EMMCBOOTGPT header not contains.";
constexpr const char* kNoNvidiaHeaderText = "Can not download data because the EMMCNVIDIA header not contains.";
constexpr const char* kNoMangoHeaderText = "Can not download data because the mango header not contains.";
constexpr const char* kNoSmdHeaderText = "Can not download data because the eMMC SMD header not contains.";
constexpr const char* kNoQ8x60HeaderText =
    "Can not download data because the Q8x60M2K_EMMCSMD header not contains.";

// What a download makes of a vendor or SMD header at the buffer start: the
// sums it records against `checksum` and `crc` (read as "%X" reads them), the
// maker a vendor header needs ("HEADINFO"), and the device it names.
struct LeadingHeaderVerdict {
    const char* refusal = nullptr;  // a warning that ends the download
    bool deviceDiffers = false;     // a warning; the download goes on
};
LeadingHeaderVerdict JudgeLeadingHeader(CMemoryMapFile& buffer, const DeviceCatalog& library, int32_t selected,
                                        const DeviceView& device, std::string_view manufacturer, uint32_t checksum,
                                        uint32_t crc);

// The image header a device type (Algorithm or pack index) needs at the
// buffer start before its buffer is sent; a model lists its own rules.
enum class HeaderTest : uint8_t {
    BootSector,    // a boot sector or partition table
    FatHeader,     // the FAT-family header of the selected device
    Container,     // the eMMC container of the type
    MassHeader,
    MangoHeader,
    IdPatterns,    // the selected device's ID patterns
    LeadingBytes,  // the buffer starts with `lead`
};
struct HeaderRule {
    uint32_t type;
    HeaderTest test;
    MessageKind kind;  // of the refusal
    const char* text;
    std::string_view lead = {};
};
// The rule of `type` whose header the buffer lacks; null when it holds it or
// the type has no rule.
const HeaderRule* MissingImageHeader(CMemoryMapFile& buffer, int32_t device, uint32_t type,
                                     std::span<const HeaderRule> rules);

// The file dialog of a file download: "Binary File(%s)|%s||" with the binary
// mask, default extension "*.*", the file must exist. Nothing on Cancel,
// which `owner` logs; `filterIndex` gets the entry chosen.
std::optional<std::string> ChooseDownloadFile(HWND owner, const ConfigOptions& options, int* filterIndex);
// A file bigger than `deviceBytes` asks whether to go on; false when the
// answer is No or the file cannot be looked at.
bool FileSizeAccepted(HWND window, const std::string& path, uint64_t deviceBytes);

constexpr const char* kNotSupportedText = "Not supported.";
constexpr const char* kNoMassInFileText = "Can not open the file because the mass header not contains.";
constexpr const char* kNoMangoInFileText = "Can not open the file because the mango header not contains.";

// What the file of a file download must not be for a device type in
// [first, last]; a model lists its own rules, the first that refuses counts.
enum class FileTest : uint8_t {
    Refused,        // the type takes no file download
    VendorHeader,   // the file starts with a vendor header
    NoMassHeader,   // the file does not start with a mass header
    NoMangoHeader,  // the file does not start with a mango header
};
struct FileRule {
    uint32_t first, last;
    FileTest test;
    const char* text;  // the warning
};
const FileRule* RefusedDownloadFile(const std::string& path, uint32_t type, std::span<const FileRule> rules);

// Bytes the buffer sends before the units answer: the buffer, or the image a
// mass or mango header describes when that is smaller.
uint64_t TransferLength(CMemoryMapFile& buffer, uint32_t algorithm);
// Byte past the data: 0 for the zero-fill image type, else the option.
uint8_t DownloadFillByte(uint32_t algorithm, const ConfigOptions& options);
// Every whole 32-bit word of every window is 0 or 0xFFFFFFFF, and the bytes
// of a last word cut short by the buffer's end are all 0 or all 0xFF.
bool BufferIsEmpty(CMemoryMapFile& buffer);
// The unit's firmware version is older than the one the header asks for; the
// version group is compared where both texts carry one.
bool FirmwareOlderThanHeader(const std::string& firmware, const std::string& headerEtc);

// FALSE when the file reads as hexadecimal text (Tektronix, Intel, BlueCore or
// Motorola by its first line, ASCII hex by its second) or cannot be opened.
BOOL IsBinaryFile(const std::string& path);

}  // namespace tvdl
