/*
 * Moves device data between a control's mapped buffer and its open USB units in fixed-size blocks,
 * and takes or compares checksum and CRC on both sides. An upload announces its block count to the
 * first unit and then receives the blocks. A download announces to every unit, then sends one
 * block to all of them before reading the next; buffer and file downloads differ only in the
 * callable that supplies the blocks. The transfer loops read the run flag before each block, and a
 * cleared flag ends them through EndStoppedTransfer. Host sums are replaced only by a computation
 * that finished.
 */
#include "control/usb/usb_data_transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/base/device_view.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/core/download_checks.h"

namespace tvusb {

namespace {

constexpr size_t kBlock = kBlockBytes;
// The send loop hands out kBlock + P bytes of this scratch, so a packet size must not exceed
// kBlock or the span would reach past the allocation.
constexpr size_t kScratchBytes = 2 * kBlock;  // a block and the largest P behind it
constexpr uint32_t kStopWaitMs = 2000;

constexpr const char* kOldFirmware = "Old Firmware Version(%s).";
constexpr const char* kFileOpenFailed = "File open failed.";
constexpr const char* kFileMappingFailed = "File mapping failed.";

// Keeps the host from getting a message for every block. The loops send the end position
// themselves: 25 blocks report 0, 10, 20 and then 25.
bool ProgressDue(uint64_t n) { return n % 10 == 0; }

// Returns FALSE so that a caller can log and leave in one statement.
BOOL SumFailed(CUSBLibrary& units, const char* what, tvbuf::SumStatus status) {
    units.Log(std::string(what) + (status == tvbuf::SumStatus::Stopped ? " : stopped." : " : not computed."));
    return FALSE;
}

}  // namespace

// The remainder is tested instead of adding kBlock - 1 first, which could overflow for very large
// sizes. 0 bytes give 0 blocks, 32768 give 1 and 32769 give 2.
uint64_t BlockCount(uint64_t bytes) { return bytes / kBlock + (bytes % kBlock != 0 ? 1 : 0); }

// pread may deliver less than asked for, so the loop goes on until the length is reached or the
// file ends. It leaves the descriptor's own file position untouched.
int64_t ReadFileAt(int fd, uint8_t* out, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        // A signal that arrived before any data is no read error; the same range is asked for
        // again.
        if (n < 0 && errno == EINTR) continue;
        // An error drops the count of the bytes already read: the caller gets either a usable
        // count or -1.
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

BOOL EndStoppedTransfer(const DataTransfer& t) {
    // The run flag stays cleared: the stop belongs to the host.
    t.buffer.UnmapBlock(TRUE);
    t.units.Wait(kStopWaitMs);
    // An empty std::function throws when called, so a transfer may leave findAgain unset.
    if (t.findAgain) t.findAgain();
    return FALSE;
}

BOOL EndBrokenUpload(const DataTransfer& t) {
    t.buffer.UnmapBlock(TRUE);
    return t.units.EndBrokenTransfer();
}

// The unit must already have been asked for exactly this many blocks. All of them are received,
// even those that lie wholly past the buffer end, so that the loop stays in step with what the
// unit sends.
BOOL ReceiveUploadBlocks(const DataTransfer& t, CUSBDevice& unit, uint64_t blocks, uint64_t base) {
    HWND host = t.units.HostWindow();
    const uint64_t size = t.buffer.BufferSize();
    // A receive fills the whole block or fails: the fill is laid once.
    auto scratch = std::make_unique<uint8_t[]>(kScratchBytes);
    std::memset(scratch.get(), t.fill, kScratchBytes);
    for (uint64_t k = 0; k < blocks; ++k) {
        if (t.runFlag.load() == 0) return EndStoppedTransfer(t);
        // The receive watches the run flag too, so a failure may really be a stop. The flag is
        // read again to choose between the stop ending and the broken-upload ending.
        if (!t.units.ReceiveBlock(unit, {scratch.get(), kBlock}, kBlock, &t.runFlag))
            return t.runFlag.load() == 0 ? EndStoppedTransfer(t) : EndBrokenUpload(t);
        // Bytes past the buffer end are dropped.
        const uint64_t at = base + k * kBlock;
        // The test against size comes first because size - at is unsigned and would wrap. With a
        // 40000-byte buffer and base 0, block 0 writes 32768 bytes and block 1 the remaining 7232.
        if (at < size && !t.buffer.WriteData(at, scratch.get(), std::min<uint64_t>(kBlock, size - at))) {
            t.units.Report(MK_ERROR, CMemoryMapFile::FormatSystemError().c_str());
            return EndBrokenUpload(t);
        }
        if (ProgressDue(k)) SendMessage(host, UM_PROGRESS_POS, k, CC_DATA_UPLOAD);
    }
    SendMessage(host, UM_PROGRESS_POS, blocks, CC_DATA_UPLOAD);
    t.buffer.UnmapBlock(TRUE);
    return TRUE;
}

BOOL UploadWholeBuffer(const DataTransfer& t) {
    if (t.units.units.empty()) return FALSE;
    CUSBDevice& first = *t.units.units.front();
    const uint64_t blocks = BlockCount(t.buffer.BufferSize());
    // The frame carries the count in 32 bits. Without this check the cast below would cut it, and
    // the unit would send fewer blocks than the loop waits for.
    if (blocks > UINT32_MAX) {
        t.units.Log("Upload : the buffer holds more blocks than a frame can announce.");
        return FALSE;
    }
    SendMessage(t.units.HostWindow(), UM_PROGRESS_RANGE, blocks, CC_DATA_UPLOAD);
    t.buffer.FlushAllBlocks();
    if (!t.units.SendCommandFrame(first, UC_UPLOAD, kDataAddress, static_cast<uint32_t>(blocks)))
        return t.units.EndTransferFrameFailed(first, false);
    return ReceiveUploadBlocks(t, first, blocks);
}

BOOL AnnounceDownload(const DataTransfer& t, uint64_t blocks, uint16_t checksum, uint16_t crc) {
    if (blocks > UINT32_MAX) {
        t.units.Log("Download : the buffer holds more blocks than a frame can announce.");
        return FALSE;
    }
    // Every unit's firmware is checked before any unit is told of the data.
    if (t.buffer.ReadVendorHeader()) {
        // The required firmware comes from the header in the buffer, also when a file is then sent
        // in the buffer's place. Without a vendor header no firmware is compared.
        const std::string etc(tvbuf::FieldText(t.buffer.VendorFields(), tvbuf::VendorField::Etc));
        for (const auto& unit : t.units.units) {
            // Built from a character pointer, so the text ends at the first NUL of the status
            // field.
            std::string firmware(unit->Status().firmwareId.data());
            if (firmware.empty()) {
                // No reply yet since the search: a poll tells the firmware.
                t.units.SendCommandFrame(*unit, UC_POLL, 0, 0);
                firmware = unit->Status().firmwareId.data();
            }
            if (tvdl::FirmwareOlderThanHeader(firmware, etc)) {
                char text[96];
                std::snprintf(text, sizeof text, kOldFirmware, firmware.c_str());
                t.units.Report(MK_WARNING, text);
                return FALSE;
            }
        }
    }
    // Called after the checks and before the first frame: a refusal above leaves the callback
    // uncalled, while a frame that fails at a later unit still counts as told, since earlier units
    // already expect data.
    NoteTold(t);
    for (const auto& unit : t.units.units)
        if (!t.units.SendCommandFrame(*unit, UC_DOWNLOAD, kDataAddress, static_cast<uint32_t>(blocks), checksum, crc))
            return FALSE;
    return TRUE;
}

// AnnounceDownload must have succeeded with the same block count. The source is asked once per
// block, in rising order, however many units there are.
BOOL SendDownloadBlocks(const DataTransfer& t, uint64_t blocks, const DownloadBlockSource& read,
                        uint64_t stepsBefore) {
    HWND host = t.units.HostWindow();
    if (stepsBefore == 0) SendMessage(host, UM_PROGRESS_RANGE, blocks, CC_DATA_DOWNLOAD);
    // The fill behind the data is laid once; only a short block needs it
    // inside the block.
    auto scratch = std::make_unique<uint8_t[]>(kScratchBytes);
    std::memset(scratch.get(), t.fill, kScratchBytes);
    for (uint64_t k = 0; k < blocks; ++k) {
        if (t.runFlag.load() == 0) return EndStoppedTransfer(t);
        size_t n = 0;
        if (!read(k, scratch.get(), &n)) return FALSE;
        // The previous full block has overwritten the fill in the first half, so the tail is laid
        // again. With 40000 bytes of data, block 1 has n = 7232 and gets 25536 fill bytes.
        if (n < kBlock) std::memset(scratch.get() + n, t.fill, kBlock - n);
        for (const auto& unit : t.units.units) {
            // Units may differ in P; one that has none set uses the list's value. The P bytes
            // behind the block come from the second half of the scratch, which the sources do not
            // write, so they stay fill.
            const size_t p = unit->packetSize ? unit->packetSize : t.units.PacketSize;
            if (!t.units.SendBlock(*unit, {scratch.get(), kBlock + p}, &t.runFlag))
                return t.runFlag.load() == 0 ? EndStoppedTransfer(t) : FALSE;
        }
        if (ProgressDue(k)) SendMessage(host, UM_PROGRESS_POS, k, CC_DATA_DOWNLOAD);
    }
    SendMessage(host, UM_PROGRESS_POS, blocks + stepsBefore, CC_DATA_DOWNLOAD);
    t.buffer.UnmapBlock(FALSE);
    return TRUE;
}

// The returned callable holds `t` by reference and must not outlive it. The buffer size is taken
// once, here, and not read again per block.
DownloadBlockSource BufferBlocks(const DataTransfer& t, uint64_t from) {
    const uint64_t size = t.buffer.BufferSize();
    return [&t, size, from](uint64_t k, uint8_t* block, size_t* filled) {
        const uint64_t at = from + k * kBlock;
        *filled = at < size ? static_cast<size_t>(std::min<uint64_t>(kBlock, size - at)) : 0;
        // A block past the buffer end is a success with 0 bytes, which the send loop turns into a
        // block of pure fill.
        if (*filled == 0 || t.buffer.ReadData(at, block, *filled)) return true;
        t.units.Report(MK_ERROR, CMemoryMapFile::FormatSystemError().c_str());
        return false;
    };
}

BOOL SendBufferBlocks(const DataTransfer& t, uint64_t blocks) { return SendDownloadBlocks(t, blocks, BufferBlocks(t, 0)); }

// Only a check: the descriptor is closed on return, and DownloadFileInBufferPlace opens the file
// again and tests it anew.
bool DownloadFileReadable(CUSBLibrary& units, const std::string& path) {
    tvbuf::Fd file(tvbuf::OpenInputFile(path));
    struct stat st {};
    if (file.get() >= 0 && fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    units.Log("Download File : " + path + " : " +
              (file.get() < 0 ? CMemoryMapFile::FormatSystemError() : std::string("not a regular file.")));
    units.Report(MK_ERROR, kFileOpenFailed);
    return false;
}

// The descriptor is borrowed and must stay open as long as the callable is used; `t` is held by
// reference, while the path is copied for the messages.
DownloadBlockSource FileBlocks(const DataTransfer& t, int fd, const std::string& path, uint64_t fileSize,
                               uint64_t offset) {
    return [&t, fd, path, fileSize, offset](uint64_t k, uint8_t* block, size_t* filled) {
        const uint64_t at = offset + k * kBlock;
        const size_t want = at < fileSize ? static_cast<size_t>(std::min<uint64_t>(kBlock, fileSize - at)) : 0;
        const int64_t n = want ? ReadFileAt(fd, block, want, at) : 0;
        // `want` is already limited to the known file size, so a shorter read means the file
        // shrank after its size was taken. That fails the download instead of sending fill as if
        // it were data.
        if (n == static_cast<int64_t>(want)) {
            *filled = want;
            return true;
        }
        t.units.Report(MK_ERROR, (n < 0 ? "Download File : " + path + " : " + CMemoryMapFile::FormatSystemError()
                                        : "Download File : " + path + " became shorter while it was sent.")
                                     .c_str());
        return false;
    };
}

BOOL DownloadFileInBufferPlace(const DataTransfer& t, const std::string& path, uint64_t bytes) {
    // Owns the descriptor until the function returns, which covers the whole send that borrows it
    // below.
    tvbuf::Fd file(tvbuf::OpenInputFile(path));
    if (file.get() < 0) {
        t.units.Log("Download File : " + path + " : " + CMemoryMapFile::FormatSystemError());
        t.units.Report(MK_ERROR, kFileOpenFailed);
        return FALSE;
    }
    // The file is read block by block; its size stands for the mapping.
    struct stat st {};
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        t.units.Log("Download File : the size of " + path + " cannot be read.");
        t.units.Report(MK_ERROR, kFileMappingFailed);
        return FALSE;
    }
    const uint64_t size = bytes ? bytes : t.buffer.BufferSize();
    if (size == 0) {
        t.units.Log("Download File : no buffer is made for the selected device.");
        return FALSE;
    }
    // The units take the buffer's size: a longer file goes down cut to it,
    // the DefaultData byte behind a shorter one.
    const uint64_t sent = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), size);
    const uint64_t blocks = BlockCount(size);
    return AnnounceDownload(t, blocks, 0, 0) && SendDownloadBlocks(t, blocks, FileBlocks(t, file.get(), path, sent, 0));
}

BOOL ChecksumCRCUnits(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, uint16_t& checksum, uint16_t& crc) {
    if (!units.found || units.units.empty()) {
        units.Report(MK_WARNING, units.Model().textNotFound);
        return FALSE;
    }
    if (HWND host = units.HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    // Every unit gets its command before the poll begins, so one poll covers them all.
    for (const auto& unit : units.units)
        if (!units.SendCommandFrame(*unit, UC_CHECKSUM, 0, 1)) return FALSE;
    if (!units.PollUnitStatus(runFlag, units.Link().operationPollMs, CC_CHECKSUM_UNITS)) return FALSE;
    const UsbUnitStatus first = units.units.front()->Status();
    for (const auto& unit : units.units) {
        const UsbUnitStatus s = unit->Status();
        // The first unit is the reference; a single unit therefore agrees with itself. The outputs
        // are written only after the loop, so a mismatch leaves them as they were.
        if (s.checksum != first.checksum || s.crc != first.crc) {
            units.Log("The units computed different sums.");
            return FALSE;
        }
    }
    checksum = first.checksum;
    crc = first.crc;
    return TRUE;
}

namespace {

// The shared part of the two functions below, without the operation notice. On FALSE neither
// output has been touched.
BOOL TakeHostSums(CUSBLibrary& units, CMemoryMapFile& buffer, const DeviceCatalog& library, int32_t selected,
                  const std::atomic<int32_t>* runFlag, uint16_t& checksum, uint16_t& crc) {
    // The sums take an inclusive last offset, so an empty buffer must be refused before size - 1
    // is formed, which would wrap.
    const uint64_t size = buffer.BufferSize();
    if (size == 0 || !buffer.HasMapping() || !library.View(selected)) {
        units.Log("Checksum : no buffer for the selected device.");
        return FALSE;
    }
    // The sums kept are those of a computation that ran to its end; an image
    // without the header its device needs has both sums 0.
    using tvbuf::SumStatus;
    SumStatus sumStatus = SumStatus::Ok, crcStatus = SumStatus::Ok;
    const auto sum = static_cast<uint16_t>(tvbuf::CalcChecksum(buffer, 0, size - 1, selected, runFlag, &sumStatus));
    // HeaderCheck is let through here because it is a result, handled below, and not a failed
    // computation.
    if (sumStatus != SumStatus::Ok && sumStatus != SumStatus::HeaderCheck)
        return SumFailed(units, "Checksum", sumStatus);
    const auto check = static_cast<uint16_t>(tvbuf::CalcCRC(buffer, 0, size - 1, selected, runFlag, &crcStatus));
    if (crcStatus != SumStatus::Ok && crcStatus != SumStatus::HeaderCheck) return SumFailed(units, "CRC", crcStatus);
    if (sumStatus == SumStatus::HeaderCheck || crcStatus == SumStatus::HeaderCheck) {
        units.Log("Checksum : the buffer lacks the image header of the selected device; both sums are 0.");
        // The buffer's stored sums are zeroed together with the outputs because
        // HostSumsForDownload compares the two pairs.
        buffer.SetBufferChecksum(0);
        buffer.SetBufferCRC(0);
        checksum = 0;
        crc = 0;
        return TRUE;
    }
    // Both outputs are set only now, so a checksum that finished before the CRC was stopped is not
    // kept beside an old CRC.
    checksum = sum;
    crc = check;
    return TRUE;
}

}  // namespace

BOOL ChecksumCRCHost(CUSBLibrary& units, CMemoryMapFile& buffer, const DeviceCatalog& library, int32_t selected,
                     const std::atomic<int32_t>* runFlag, uint16_t& checksum, uint16_t& crc) {
    if (HWND host = units.HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    return TakeHostSums(units, buffer, library, selected, runFlag, checksum, crc);
}

BOOL HostSumsForDownload(CUSBLibrary& units, CMemoryMapFile& buffer, const DeviceCatalog& library, int32_t selected,
                         const std::atomic<int32_t>* runFlag, uint16_t& checksum, uint16_t& crc) {
    // Sums set before the buffer last changed (a load that failed half-way,
    // a fill, an upload without sums) no longer describe what is sent.
    if (buffer.ChecksumCurrent() && buffer.CRCCurrent() && checksum == buffer.BufferChecksum() &&
        crc == buffer.BufferCRC())
        return TRUE;
    if (TakeHostSums(units, buffer, library, selected, runFlag, checksum, crc)) return TRUE;
    // A stop has been logged by the computation already and is no failure to report; without a run
    // flag there can be no stop.
    if (!runFlag || runFlag->load() != 0) units.Log("Download : the checksum of the buffer could not be taken.");
    return FALSE;
}

void CheckUploadedBuffer(CUSBLibrary& units, CMemoryMapFile& buffer, const DeviceCatalog& library, int32_t selected,
                         const std::atomic<int32_t>* runFlag, const UploadSums& what, uint16_t& checksum,
                         uint16_t& crc) {
    const uint64_t size = buffer.BufferSize();
    const bool header = what.vendorHeader || what.smdHeader;
    // A header forces both sums whatever the options say, and they are taken before the verdicts
    // below, which compare the header's sum texts with the buffer.
    if (size > 0 && (header || what.checksumOption))
        checksum = static_cast<uint16_t>(tvbuf::NotifyAndCalcChecksum(buffer, 0, size - 1, selected, runFlag));
    if (size > 0 && (header || what.crcOption))
        crc = static_cast<uint16_t>(tvbuf::NotifyAndCalcCRC(buffer, 0, size - 1, selected, runFlag));

    const DeviceView* device = library.View(selected);
    if (!device) return;
    // A vendor header takes precedence when both kinds are flagged. The two warnings are
    // independent, so one header can raise both; neither changes the buffer or the sums.
    if (what.vendorHeader) {
        const tvbuf::VendorHeaderVerdict verdict = tvbuf::JudgeVendorHeader(buffer, library, selected, *device);
        if (verdict.sumsDiffer) units.Report(MK_WARNING, tvbuf::kHeaderSumsDifferText);
        if (verdict.deviceDiffers) units.Report(MK_WARNING, tvbuf::kDeviceDiffersText);
    } else if (what.smdHeader) {
        const tvbuf::SMDHeaderCopy& copy = buffer.SmdHeaderCopy();
        if (!tvbuf::SumTextsMatch(copy.ChecksumText(), copy.CRCText(), buffer))
            units.Report(MK_WARNING, tvbuf::kHeaderSumsDifferText);
        if (tvbuf::SmdDeviceNamesOtherDevice(*device, copy.DeviceText())) units.Report(MK_WARNING, tvbuf::kDeviceDiffersText);
    }
}

}  // namespace tvusb
