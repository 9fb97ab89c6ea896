// The 32 KB block transfers: package, buffer and file senders to every open
// unit, and one block to or from one unit.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "control/buffer/storage/file_descriptor.h"
#include "control/usb/usb_command_texts.h"
#include "control/usb/usb_link.h"
#include "control/usb/usb_transfer.h"

namespace tvusb {

namespace {

constexpr const char* kTextDataSendFailed = "USB Data Send Timeout Error.";
constexpr const char* kTextDataReceiveFailed = "USB Data Receive Timeout Error.";

// Before the units are opened again after a transfer broke off.
constexpr uint32_t kReopenWaitMs = 2000;

// The largest P behind a block.
constexpr size_t kBlockBufferBytes = 2 * kBlockBytes;

// Rounds up, so a started block counts in full: 40000 bytes give (40000 + 32767) / 32768 = 2
// blocks. A size of 0 gives 0, which announces a transfer without blocks.
uint32_t BlockCount(uint64_t size) { return static_cast<uint32_t>((size + kBlockBytes - 1) / kBlockBytes); }

// Cuts at the last slash of either kind, so "fw/a\load.bin" gives "load.bin"; a name without a
// slash comes back whole.
std::string LastComponent(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Writes the lowest byte first whatever the byte order of the host: 0x12345678 becomes 78 56 34
// 12.
void PutWord(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

BOOL CUSBLibrary::SendBlock(CUSBDevice& unit, std::span<const uint8_t> block, const std::atomic<int32_t>* runFlag) {
    if (!unit.device) {
        Log(UnitLine(unit, "USB unit is not open."));
        Report(MK_ERROR, kTextDataSendFailed);
        return FALSE;
    }
    // The break must reach the unit before the block. The call takes the unit's lock even when
    // nothing is owed, so a break already on its way on the break thread is out first.
    SendOwedBreak(unit);
    // The whole block is one transfer. While a run flag is watched each try
    // waits a short slice at most, and a try that timed out is followed by
    // the next one from the first unsent byte, so a stop is heard inside a
    // slow block.
    const uint32_t timeoutMs = timings_.blockTimeoutMs ? timings_.blockTimeoutMs : Link().blockTimeoutMs;
    const detail::TransferOutcome out =
        detail::SendAll(*unit.device, kEpFrameOut, block, block.size(), timeoutMs, runFlag);
    return BlockTransferEnd(unit, out, block.size(), "sent", kTextDataSendFailed);
}

BOOL CUSBLibrary::ReceiveBlock(CUSBDevice& unit, std::span<uint8_t> block, size_t chunk,
                               const std::atomic<int32_t>* runFlag) {
    if (!unit.device) {
        Log(UnitLine(unit, "USB unit is not open."));
        Report(MK_ERROR, kTextDataReceiveFailed);
        return FALSE;
    }
    SendOwedBreak(unit);
    // A zero in timings_ means no setting of its own, and the link's timeout applies.
    const uint32_t timeoutMs = timings_.blockTimeoutMs ? timings_.blockTimeoutMs : Link().blockTimeoutMs;
    const detail::TransferOutcome out = detail::ReceiveAll(*unit.device, kEpReplyIn, block, chunk, timeoutMs, runFlag);
    return BlockTransferEnd(unit, out, block.size(), "received", kTextDataReceiveFailed);
}

BOOL CUSBLibrary::BlockTransferEnd(const CUSBDevice& unit, const detail::TransferOutcome& out, size_t bytes,
                                   const char* what, const char* box) {
    if (out.done()) return TRUE;
    // A stop is no error: it gets a log line but no box.
    if (out.stopped()) {
        Log("USB block transfer stopped.");
        return FALSE;
    }
    Log(UnitLine(unit, std::string("USB block not ") + what + ": " + detail::Describe(out, bytes) + "."));
    Report(MK_ERROR, box);
    return FALSE;
}

// Returns FALSE in every case, so a failing sender can return the call itself. Since the units are
// opened again here, callers leave their loops over the unit list at once.
BOOL CUSBLibrary::EndBrokenTransfer() {
    if (!searchAgain_) return FALSE;
    Log("The units are opened again: a unit may still wait for the rest of the transfer.");
    Wait(kReopenWaitMs);
    searchAgain_();
    return FALSE;
}

// Decides whether the units must be opened again after a failed announcement. If the first unit
// refuses it with a failing state, no unit waits for blocks and FALSE is enough. If the second
// refuses, the first has taken the frame and waits, so the units are opened again. A unit that
// gave no full answer may have taken it too, hence the same path.
BOOL CUSBLibrary::EndTransferFrameFailed(const CUSBDevice& unit, bool earlierTook) {
    if (!earlierTook && RefusedByState(unit)) return FALSE;
    return EndBrokenTransfer();
}

// Announces the block count to every unit first, then gives each block to all units before the
// next one is built. Progress counts bytes here, not blocks.
BOOL CUSBLibrary::SendPackageToUnits(uint32_t parameter, size_t size, const uint8_t* data,
                                     const std::atomic<int32_t>* runFlag) {
    const uint32_t blocks = BlockCount(size);
    for (size_t i = 0; i < units.size(); ++i)
        if (!SendCommandFrame(*units[i], UC_DOWNLOAD_PACKAGE, parameter, blocks))
            return EndTransferFrameFailed(*units[i], i > 0);
    SendMessage(hostWindow_, UM_PROGRESS_RANGE, size, CC_DOWNLOAD_PACKAGE);

    auto buffer = std::make_unique<uint8_t[]>(kBlockBufferBytes);
    for (size_t done = 0; done < size;) {
        const size_t n = std::min(size - done, kBlockBytes);
        SendMessage(hostWindow_, UM_PROGRESS_POS, done + n, CC_DOWNLOAD_PACKAGE);
        // A length that is no multiple of 4 is padded with zeros; the sum
        // word goes behind the padded data.
        std::memset(buffer.get(), 0, kBlockBufferBytes);
        std::memcpy(buffer.get(), data + done, n);
        const size_t words = (n + 3) / 4;
        // For n = 10 this gives 3 words and puts the sum at byte 12, inside the block; a full
        // block puts it at byte 32768, in the packet behind.
        PutWord(buffer.get() + 4 * words, detail::WordSum(buffer.get(), words));
        for (const auto& unit : units) {
            const size_t p = unit->packetSize ? unit->packetSize : PacketSize;
            // The length sent stays the same for a short last block. P can differ between units
            // and must not exceed kBlockBytes, or the span would run past the buffer.
            if (!SendBlock(*unit, {buffer.get(), kBlockBytes + p}, runFlag)) return EndBrokenTransfer();
        }
        done += n;
    }
    return TRUE;
}

// Common to buffer and file loads: `source` fills n bytes from the given offset and returns false
// when it cannot.
BOOL CUSBLibrary::SendLoad(uint32_t address, const std::string& name, uint64_t size,
                          const std::function<bool(uint64_t, uint8_t*, size_t)>& source,
                          const std::atomic<int32_t>* runFlag) {
    const uint32_t blocks = BlockCount(size);
    Log(LastComponent(name) + " Downloading ...");
    for (size_t i = 0; i < units.size(); ++i)
        if (!SendCommandFrame(*units[i], UC_LOAD_MEMORY, address, blocks))
            return EndTransferFrameFailed(*units[i], i > 0);
    SendMessage(hostWindow_, UM_PROGRESS_RANGE, blocks, CC_DOWNLOAD_FIRMWARE);

    auto buffer = std::make_unique<uint8_t[]>(kBlockBufferBytes);
    for (uint32_t i = 0; i < blocks; ++i) {
        const uint64_t offset = uint64_t{i} * kBlockBytes;
        // Below a full block only at the end: of 40000 bytes, block 1 starts at 32768 and takes
        // 7232.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size - offset, kBlockBytes));
        // Cleared for every block: nothing of the block before goes out again.
        std::memset(buffer.get(), 0, kBlockBufferBytes);
        // The units have taken the announcement by now, so a failing source ends like a failed
        // block.
        if (!source(offset, buffer.get(), n)) return EndBrokenTransfer();
        // Unlike in a package, the sum covers the whole block with its zero padding and always
        // lies at byte 32768.
        PutWord(buffer.get() + kBlockBytes, detail::WordSum(buffer.get(), kBlockBytes / 4));
        for (const auto& unit : units) {
            const size_t p = unit->packetSize ? unit->packetSize : PacketSize;
            if (!SendBlock(*unit, {buffer.get(), kBlockBytes + p}, runFlag)) return EndBrokenTransfer();
        }
        SendMessage(hostWindow_, UM_PROGRESS_POS, i, CC_DOWNLOAD_FIRMWARE);
    }
    SendMessage(hostWindow_, UM_PROGRESS_POS, blocks, CC_DOWNLOAD_FIRMWARE);
    Wait(Link().loadEndWaitMs);
    return TRUE;
}

BOOL CUSBLibrary::SendBufferToUnits(uint32_t address, const std::string& name, const uint8_t* data, size_t size,
                                    const std::atomic<int32_t>* runFlag) {
    return SendLoad(
        address, name, size,
        [&](uint64_t offset, uint8_t* to, size_t n) {
            std::memcpy(to, data + offset, n);
            return true;
        },
        runFlag);
}

BOOL CUSBLibrary::SendFileToUnits(uint32_t address, const std::string& path, const std::atomic<int32_t>* runFlag) {
    // Only a regular file, opened without waiting on it.
    tvbuf::Fd file(tvbuf::OpenInputFile(path));
    struct stat st {};
    // Nothing has gone to a unit yet, so a plain FALSE is enough and no unit is opened again.
    if (file.get() < 0 || fstat(file.get(), &st) != 0) {
        Log("Cannot open " + path + ".");
        return FALSE;
    }
    const auto source = [&](uint64_t offset, uint8_t* to, size_t n) {
        if (tvbuf::PReadFull(file.get(), to, n, offset)) return true;
        Log("Read of " + path + " failed at byte " + std::to_string(offset) + ".");
        return false;
    };
    return SendLoad(address, path, static_cast<uint64_t>(st.st_size), source, runFlag);
}

}  // namespace tvusb
