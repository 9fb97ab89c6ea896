// Data transfers of the USB controls between their buffer and their open
// units: the upload blocks from the first unit into the buffer, the download
// frame and blocks to every unit (from the buffer or from a file in the
// buffer's place), and the checksum and CRC of the units and of the host with
// the header checks that follow an upload.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "control/buffer/base/messages.h"
#include "control/usb/usb_link.h"
#include "platform/wintypes.h"

class CMemoryMapFile;
class DeviceCatalog;
struct DeviceView;

namespace tvusb {

// Parameter of the upload and download frames of device data.
constexpr uint32_t kDataAddress = 0x34000000;

// 32 KB blocks that hold `bytes`, rounded up.
uint64_t BlockCount(uint64_t bytes);

// What a block transfer works with; all references outlive the call.
struct DataTransfer {
    CUSBLibrary& units;
    CMemoryMapFile& buffer;
    std::atomic<int32_t>& runFlag;
    uint8_t fill;                     // the DefaultData byte
    std::function<void()> findAgain;  // the control's unit search
    // Called right before the first frame that tells the units of data to
    // come (device data, a header block or a CRC table).
    std::function<void()> told;
};

// Tells `t` that its units are told of data to come now.
inline void NoteTold(const DataTransfer& t) {
    if (t.told) t.told();
}

// A transfer the run flag ended: the buffer view is let go and the units
// are searched again after a wait; the run flag stays cleared. FALSE.
BOOL EndStoppedTransfer(const DataTransfer& t);

// An upload that failed once the unit was asked for its blocks: the buffer
// view is let go and the units are opened again (the unit may still send the
// rest). FALSE.
BOOL EndBrokenUpload(const DataTransfer& t);

// The `blocks` blocks of an upload that `unit` was asked for, into the
// buffer from offset `at` on (as far as the buffer reaches), with progress 13.
BOOL ReceiveUploadBlocks(const DataTransfer& t, CUSBDevice& unit, uint64_t blocks, uint64_t at = 0);

// The whole buffer from the first unit: every window flushed, the upload
// frame (0x8001) of the buffer's blocks, then the blocks.
BOOL UploadWholeBuffer(const DataTransfer& t);

// Every unit's firmware against the vendor header's, then the download
// frame (0x9001) of `blocks` blocks with these sums to every unit.
BOOL AnnounceDownload(const DataTransfer& t, uint64_t blocks, uint16_t checksum, uint16_t crc);

// Puts up to 32 KB of block `k` at `block` and their count in `filled`;
// false (the reason told) when they cannot be read.
using DownloadBlockSource = std::function<bool(uint64_t k, uint8_t* block, size_t* filled)>;
// The blocks after the download frame to every unit, the DefaultData byte
// behind the data, with progress 12; a stop ends as EndStoppedTransfer.
// `stepsBefore` progress steps went before the blocks: the caller has sent
// the range (blocks + stepsBefore) and the last position is that sum.
BOOL SendDownloadBlocks(const DataTransfer& t, uint64_t blocks, const DownloadBlockSource& read,
                        uint64_t stepsBefore = 0);
// Reads block k of a download from the buffer at `from` + k x 32 KB, as
// far as the buffer reaches; a read that fails is told as an error.
DownloadBlockSource BufferBlocks(const DataTransfer& t, uint64_t from);
// The first `blocks` blocks of the buffer as SendDownloadBlocks sends them.
BOOL SendBufferBlocks(const DataTransfer& t, uint64_t blocks);

// A binary file to every unit in the buffer's place (blocks counted from the
// buffer, or from `bytes` when not 0; sums 0), streamed block by block. A
// longer file goes down cut to that size. The units are not polled after the
// blocks: every block went out whole or the download failed.
BOOL DownloadFileInBufferPlace(const DataTransfer& t, const std::string& path, uint64_t bytes = 0);

// Reads block k of a download from the open file `fd` of `fileSize` bytes at
// `offset` + k x 32 KB; nothing where the file has ended. A read that fails
// is told as an error.
DownloadBlockSource FileBlocks(const DataTransfer& t, int fd, const std::string& path, uint64_t fileSize,
                               uint64_t offset);
// Reads up to `length` bytes of the open file `fd` at `offset`: the bytes
// read (fewer at the file's end), -1 on an error (errno set).
int64_t ReadFileAt(int fd, uint8_t* out, size_t length, uint64_t offset);

// The file of a file download opens for reading and is a regular file;
// else the reason is told ("File open failed.") and false.
bool DownloadFileReadable(CUSBLibrary& units, const std::string& path);

// Checksum and CRC computed by every open unit (0x10011 and a poll with the
// model's operation time-out); TRUE
// with the first unit's values when all units agree. `checksum` and `crc`
// keep their values otherwise.
BOOL ChecksumCRCUnits(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, uint16_t& checksum, uint16_t& crc);

// The host's checksum and CRC over the whole buffer for the selected
// device; they are kept only when both ran to their end (else the reason is
// logged and FALSE). A buffer without the image header its device needs
// gives both sums 0 and TRUE, the reason logged.
BOOL ChecksumCRCHost(CUSBLibrary& units, CMemoryMapFile& buffer, const DeviceCatalog& library, int32_t selected,
                     const std::atomic<int32_t>* runFlag, uint16_t& checksum, uint16_t& crc);

// The host sums as they go to the units with the buffer: kept while they
// are the sums last taken over the buffer as it is, else taken again as by
// ChecksumCRCHost (without its operation notice). FALSE, with the reason
// logged, when they cannot be; the sums then keep their values.
BOOL HostSumsForDownload(CUSBLibrary& units, CMemoryMapFile& buffer, const DeviceCatalog& library, int32_t selected,
                         const std::atomic<int32_t>* runFlag, uint16_t& checksum, uint16_t& crc);

// After an upload whose headers were just read: the host sums that the
// headers or the options ask for (with their notices), then the warnings of
// a vendor or SMD header whose sums or device differ.
struct UploadSums {
    bool vendorHeader;
    bool smdHeader;
    bool checksumOption;  // ChecksumFileLoad
    bool crcOption;       // CRCSumFileLoad
};
void CheckUploadedBuffer(CUSBLibrary& units, CMemoryMapFile& buffer, const DeviceCatalog& library, int32_t selected,
                         const std::atomic<int32_t>* runFlag, const UploadSums& what, uint16_t& checksum,
                         uint16_t& crc);

// ---- CRC tables -------------------------------------------------------------

// Puts the table entries [entry, entry + out.size()) into `out`.
using CrcTablePart = std::function<BOOL(uint64_t entry, std::span<uint16_t> out)>;
// How a model's units take a CRC table: the frame's command code and the
// progress operation reported.
struct CrcTableSend {
    uint32_t command;
    CommandCode progress;
};
// A CRC table of `entries` u16 values to every open unit, built block by
// block by `part`: the "Download CRC Table" log line, the frame (parameter
// 0x34000000, the blocks) to every unit, then 32768 + P bytes a block, the
// DefaultData byte behind the table. A stop unmaps, is logged, waits and
// searches the units again; the run flag stays cleared. FALSE on any failure
// (the reason logged or told by the link); no box of its own.
BOOL SendCrcTable(const DataTransfer& t, uint64_t entries, const CrcTablePart& part, const CrcTableSend& how);
// The lane table over [start, last] with `lanes` lanes, built part by part;
// bytes past the buffer count as the fill byte.
CrcTablePart LaneTablePart(const DataTransfer& t, uint64_t start, uint64_t last, int lanes);

// ---- Sector block -----------------------------------------------------------

// The block of a unit whose transfer takes `size` bytes (32768 + its P).
using SectorBlockBuilder = std::function<std::vector<uint8_t>(size_t size)>;
enum class SectorSend { Sent, FrameFailed, BlockFailed };
// The sector block to every unit in turn: the frame 0xF001 (0x34000000, 1),
// then the block on bulk OUT within 3000 ms. A failure leaves its reason in
// the log and tells which step failed.
SectorSend SendSectorBlocks(CUSBLibrary& units, const SectorBlockBuilder& build);

}  // namespace tvusb
