// Checks that decide whether a file just read into the buffer stands: the
// header its image type demands, the SMD die swap, the header rule, checksum
// and CRC, the comparison with the sums a header records, and the identity
// (device name and sums) that images of the managed types carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/files/open_row.h"
#include "platform/wintypes.h"

class CMemoryMapFile;
class DeviceCatalog;
struct DeviceView;

namespace tvbuf {

// Image type whose buffer is cleared with 0x00 instead of the default data.
constexpr uint16_t kAlgZeroFill = 282;
// File family of the device record: JEDEC fuse maps.
constexpr uint8_t kFamilyJedec = 5;
constexpr const char* kDeviceDiffersText = "The device is different from Header information.";

// ---- Image identity -------------------------------------------------------

#pragma pack(push, 1)

// Device name and sums inside an image header: the first 20 bytes of the
// record's name field, then the checksum and the CRC as "%04X" and a NUL.
struct ImageIdentity {
    char Device[20];
    char Checksum[5];
    char CRC[5];
};

#pragma pack(pop)

constexpr size_t kImageIdentitySize = 30;
static_assert(sizeof(ImageIdentity) == kImageIdentitySize);

// The identity of `device` with these sums.
ImageIdentity MakeImageIdentity(const DeviceView& device, uint16_t checksum, uint16_t crc);
// The four upper-case digits of a 16-bit sum.
std::string SumText(uint16_t value);
// The error of a load whose file changed or went away under the reader, with
// what the buffer holds afterwards: `fill` when it was cleared to that byte,
// otherwise nothing is said of it (`bufferTouched` false) or that it holds an
// incomplete image.
std::string FileChangedText(const std::string& path, std::optional<uint8_t> fill, bool bufferTouched = true);
// A header's sum text read as "%X" reads it; nothing when it holds no digit.
std::optional<uint32_t> ParseHexText(std::string_view text);

// The record that `name` (a text up to its NUL) names, the first of that
// name, and the selected record both carry a family id above 0, and the same.
BOOL IsSameDeviceFamily(const DeviceCatalog& library, int32_t selected, std::string_view name);

// Whether a header names another device than `device`, the selected record.
// A header field holds the device's name cut to its width, so a longer name
// is compared as the field holds it. The vendor header's Memory text also
// passes for a device of the same family.
bool VendorMemoryNamesOtherDevice(const DeviceCatalog& library, int32_t selected, const DeviceView& device,
                                  std::string_view memory);
bool SmdDeviceNamesOtherDevice(const DeviceView& device, std::string_view text);

// Whether header texts give the buffer's checksum and CRC, read as "%X"
// reads them.
bool SumTextsMatch(std::string_view checksum, std::string_view crc, const CMemoryMapFile& buf);

// What the vendor header at the buffer start (as last read) says against
// the buffer's sums, read as "%X" reads them, and against the selected device.
struct VendorHeaderVerdict {
    bool sumsDiffer = false;
    bool deviceDiffers = false;
};
inline constexpr const char* kHeaderSumsDifferText =
    "The calculated CRC or Checksum value is different from Header information.";
VendorHeaderVerdict JudgeVendorHeader(const CMemoryMapFile& buf, const DeviceCatalog& library, int32_t selected,
                                      const DeviceView& device);

enum class IdentityVerdict { Accepted, SumsDiffer, DeviceDiffers };

// A stored identity against the selected device and the buffer's sums: the
// same name (20 bytes) needs the same sum texts; another name needs a device
// of the same family, and then the sums are compared only when
// `familySkipsSums` is false.
IdentityVerdict JudgeIdentity(const DeviceCatalog& library, int32_t selected, const ImageIdentity& stored,
                              uint16_t checksum, uint16_t crc, bool familySkipsSums = true);

// The open row of the buffer's model (the plain one when it has none).
const FileOpenRow& OpenRowOf(const CMemoryMapFile& buf);

// ---- Checks after loading -------------------------------------------------

// Boxes: warnings and errors as boxes. Silent: the dialog-free open, whose
// refusals are mostly log lines or silent.
enum class LoadReporting { Boxes, Silent };

struct LoadCheckInput {
    int32_t device = -1;           // the selected record of the buffer's library
    std::string path;              // the file just read; the die swap reads it again
    bool binaryLoad = false;       // the file went through the binary reader
    uint16_t jedecChecksum = 0;    // file family 5: the checksum the file states
    int containerAnswer = 1;       // types 261 and 265: the container file check's answer
    bool checksumFileLoad = true;  // options
    bool crcSumFileLoad = true;
    uint8_t defaultData = 0xFF;
    LoadReporting reporting = LoadReporting::Boxes;
    // The JEDEC reader loaded the file; nothing: the record's file family says.
    std::optional<bool> jedecLoad;
};

// Runs the checks in order on the buffer, messages to its owner window.
// TRUE when the loaded image stands; FALSE after a refusal, a stop or a
// buffer that cannot be read or written where a check needs it.
BOOL CheckAfterLoading(CMemoryMapFile& buf, const LoadCheckInput& input, const RunFlag* run);

}  // namespace tvbuf
