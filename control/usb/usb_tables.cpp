// CRC tables and the sector block to the units of the USB controls.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "control/buffer/storage/crc_tables.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/usb/usb_data_transfer.h"
#include "control/usb/usb_transfer.h"

namespace tvusb {

namespace {

// Pause between a stopped download and the new search for units.
constexpr uint32_t kStopWaitMs = 2000;
// Each CRC entry takes two bytes.
constexpr size_t kEntriesPerBlock = kBlockBytes / 2;
constexpr uint32_t kSectorSendTimeoutMs = 3000;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off.
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// The unit's own packet size, or the library's common one while the unit's is still 0.
size_t PacketOf(const CUSBLibrary& units, const CUSBDevice& unit) {
    return unit.packetSize ? unit.packetSize : units.PacketSize;
}

}  // namespace

// Announces the number of blocks to every open unit, then builds the table block by block and
// sends each block to all units before building the next. Only one block is held in memory at a
// time.
BOOL SendCrcTable(const DataTransfer& t, uint64_t entries, const CrcTablePart& part, const CrcTableSend& how) {
    CUSBLibrary& units = t.units;
    const uint64_t size = entries * 2;
    // Rounded up, so a single entry beyond a full block costs another whole block. The command
    // frame carries this count in 32 bits, which limits the table's size.
    const uint64_t blocks = (size + kBlockBytes - 1) / kBlockBytes;
    if (entries == 0 || entries > UINT64_MAX / 2 || blocks > UINT32_MAX) {
        units.Log(Format("CRC table: %llu entries cannot be sent.", static_cast<unsigned long long>(entries)));
        return FALSE;
    }
    // A padded table is logged with the size sent first and its real size in brackets.
    if (size % kBlockBytes)
        units.Log(Format("Download CRC Table 0x%llX(0x%llX) ...", static_cast<unsigned long long>(blocks * kBlockBytes),
                         static_cast<unsigned long long>(size)));
    else
        units.Log(Format("Download CRC Table 0x%llX ...", static_cast<unsigned long long>(size)));

    NoteTold(t);
    for (const auto& unit : units.units)
        if (!units.SendCommandFrame(*unit, how.command, kDataAddress, static_cast<uint32_t>(blocks))) return FALSE;
    HWND host = units.HostWindow();
    // Without a host window the transfer runs the same, just without progress messages.
    if (host) SendMessage(host, UM_PROGRESS_RANGE, static_cast<WPARAM>(blocks), how.progress);

    // A stop ends the transfer and searches the units again; the run flag
    // stays cleared.
    const auto stopped = [&t] {
        t.buffer.UnmapBlock(FALSE);
        t.units.Log("CRC table download stopped.");
        // The wait comes before the new search, and the search is made only when the caller
        // supplied one.
        t.units.Wait(kStopWaitMs);
        if (t.findAgain) t.findAgain();
        return FALSE;
    };
    size_t packet = units.PacketSize;
    for (const auto& unit : units.units) packet = std::max<size_t>(packet, unit->packetSize);
    // One block plus the largest packet of any unit, so the same buffer serves units with
    // different packet sizes.
    std::vector<uint8_t> block(kBlockBytes + packet);
    std::vector<uint16_t> values(kEntriesPerBlock);
    for (uint64_t k = 0; k < blocks; ++k) {
        if (t.runFlag.load() == 0) return stopped();
        const uint64_t entry = k * kEntriesPerBlock;
        // Full blocks take kEntriesPerBlock entries; the last one takes what is left.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kEntriesPerBlock, entries - entry));
        if (!part(entry, std::span<uint16_t>(values.data(), n))) {
            // The builder also gives up when the run flag is cleared, so the flag decides between
            // a stop and a real failure.
            if (t.runFlag.load() == 0) return stopped();
            units.Log(Format("CRC table: entries from %llu cannot be built.", static_cast<unsigned long long>(entry)));
            return FALSE;
        }
        // Whatever the entries do not cover, the rest of the last block and the extra packet,
        // carries the fill byte.
        std::fill(block.begin(), block.end(), t.fill);
        for (size_t i = 0; i < n; ++i) {
            // Low byte first: 0x1234 is stored as 0x34, 0x12.
            block[2 * i] = static_cast<uint8_t>(values[i]);
            block[2 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
        }
        for (const auto& unit : units.units) {
            // Each block is followed by one extra packet of this unit's own size.
            const size_t p = PacketOf(units, *unit);
            if (!units.SendBlock(*unit, std::span<const uint8_t>(block.data(), kBlockBytes + p), &t.runFlag))
                return t.runFlag.load() == 0 ? stopped() : FALSE;
        }
        // Posted for blocks 0, 10, 20 and so on; the message after the loop brings the display to
        // the full count.
        if (k % 10 == 0 && host) SendMessage(host, UM_PROGRESS_POS, static_cast<WPARAM>(k), how.progress);
    }
    if (host) SendMessage(host, UM_PROGRESS_POS, static_cast<WPARAM>(blocks), how.progress);
    t.buffer.UnmapBlock(FALSE);
    return TRUE;
}

CrcTablePart LaneTablePart(const DataTransfer& t, uint64_t start, uint64_t last, int lanes) {
    // Holds the transfer by reference, so it must outlive the returned function; the range and
    // lane count are copied.
    return [&t, start, last, lanes](uint64_t entry, std::span<uint16_t> out) {
        const auto pause = [&t](uint32_t ms) { t.units.Wait(ms); };
        return tvbuf::CalcLaneCRCTablePart(t.buffer, start, last, lanes, entry, out, &t.runFlag, pause, nullptr,
                                           t.fill);
    };
}

// The block is built anew for each unit because its length depends on the unit's packet size. The
// first failure ends the loop, and units served before it keep their block.
SectorSend SendSectorBlocks(CUSBLibrary& units, const SectorBlockBuilder& build) {
    for (const auto& unit : units.units) {
        // At least 1, so the builder is asked for more than kBlockBytes even when no packet size
        // is known.
        const size_t p = std::max<size_t>(PacketOf(units, *unit), 1);
        const std::vector<uint8_t> block = build(kBlockBytes + p);
        if (!units.SendCommandFrame(*unit, UC_SECTOR_BLOCK, kDataAddress, 1)) return SectorSend::FrameFailed;
        // The device is dereferenced below, so a unit without one ends here as a block failure.
        if (!unit->device) return SectorSend::BlockFailed;
        // One transfer, as every block.
        const detail::TransferOutcome out =
            detail::SendAll(*unit->device, kEpFrameOut, block, block.size(), kSectorSendTimeoutMs, nullptr);
        if (!out.done()) {
            units.Log("USB block not sent: " + detail::Describe(out, block.size()) + ".");
            return SectorSend::BlockFailed;
        }
    }
    return SectorSend::Sent;
}

}  // namespace tvusb
