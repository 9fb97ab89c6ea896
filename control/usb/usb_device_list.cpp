/*
 * Fetches the device list of a USB unit into a file and reads such a file back as bytes.
 * ReceiveDeviceList asks the unit for its record count and kind, has the caller's recordSize turn
 * the kind into a size, takes the list in fixed blocks, cuts the padding, adds the firmware
 * identifier and hands the whole to one replacing write. ReadDeviceListFile applies the same limit
 * on the way back, and the two small functions bring record widths to a common set and number
 * manufacturers by name.
 */
#include "control/usb/usb_device_list.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "control/usb/usb_command_texts.h"
#include "platform/message.h"

namespace {

constexpr WPARAM kProgressBar = 2;

}  // namespace

uint16_t tvusb::NormalisedListWidth(uint16_t width) {
    if (width == 1) return 1;
    // Width 0 lands here too and becomes 8, which leaves 0 free as the refusal that
    // NormaliseListWidths tests for.
    if (width <= 8) return 8;
    if (width <= 16) return 16;
    if (width <= 32) return 32;
    return 0;
}

bool tvusb::ReadDeviceListFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& why) {
    bytes.clear();
    FILE* file = tvbuf::OpenInputStream(path, "rb");
    if (!file) {
        why = std::string("Library file not opened: ") + std::strerror(errno) + ".";
        return false;
    }
    struct stat st {};
    // The size is asked of the open file, not of the path, so it belongs to the file that is read
    // below.
    if (::fstat(fileno(file), &st) != 0 || st.st_size < 0) {
        std::fclose(file);
        why = "Library file not readable.";
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Tested before the resize, so an oversized file costs no memory. The trailer comes on top of
    // the limit because ReceiveDeviceList bounds the records alone.
    if (size > tvlib::kMaxListBytes + kListTrailerSize) {
        std::fclose(file);
        why = "Library file refused: larger than a device list can be.";
        return false;
    }
    bytes.resize(static_cast<size_t>(size));
    // An empty file counts as read and gives no bytes; for any other, a short read is a failure.
    const bool read = bytes.empty() || std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
    std::fclose(file);
    if (!read) {
        bytes.clear();
        why = "Library file refused: read failed.";
        return false;
    }
    return true;
}

BOOL tvusb::ReceiveDeviceList(CUSBLibrary& units, CUSBDevice& unit, const ListRecordSize& recordSize,
                              const std::string& path, char (&trailer)[kListTrailerSize], std::string& why) {
    const HWND host = units.HostWindow();
    auto fail = [&](const std::string& reason) {
        // Stored first, because the message below takes its text from the caller's string.
        why = reason;
        SendMessageRequest(host, MK_LOG, why.c_str());
        return FALSE;
    };
    // A frame the unit answered with a failing state is refused; one it did
    // not answer fully the frame layer has named.
    const auto frameFailed = [&](const char* what) {
        return fail(std::string("Device list not received: the unit ") +
                    (RefusedByState(unit) ? "refused " : "gave no usable answer to ") + what + ".");
    };
    if (!units.SendCommandFrame(unit, UC_QUERY_LIBRARY, 0, 1)) return frameFailed("the list query");
    const UsbUnitStatus query = unit.Status();
    // The count comes in two parts, with siteMask supplying the bits from 16 up: startMask 2 and
    // siteMask 1 give 0x10002, or 65538 records.
    const uint32_t n = query.startMask | static_cast<uint32_t>(query.siteMask) << 16;
    if (n == 0) return fail("Device list not received: the unit holds no device.");
    std::string refused;
    // In this reply the crc field carries the record kind.
    const size_t size1 = recordSize(query.crc, refused);
    if (size1 == 0) return fail("Device list not received: " + refused);
    // Multiplied in 64 bits, so that a large announced count is not cut to 32 bits before the
    // limit is tested.
    const uint64_t size = static_cast<uint64_t>(n) * size1;
    if (size > tvlib::kMaxListBytes)
        return fail("Device list not received: " + std::to_string(n) + " records are more than a list can hold.");
    // Rounded up, as the unit is asked for whole blocks: one byte more than two blocks makes
    // three.
    const uint64_t blocks = (size + kBlockBytes - 1) / kBlockBytes;

    // One step more than there are blocks; the last is shown once the file is written.
    SendMessage(host, UM_PROGRESS_RANGE, static_cast<WPARAM>(blocks + 1), kProgressBar);
    if (!units.SendCommandFrame(unit, UC_READ_LIBRARY, kListAddress, static_cast<uint32_t>(blocks))) {
        // Called for its report only; the return value comes from ending the transfer.
        frameFailed("the list read");
        return units.EndTransferFrameFailed(unit, false);
    }
    // The unit's own packet size goes first, then the library's; with neither set, a block is
    // received in one piece.
    const size_t packet = unit.packetSize ? unit.packetSize : units.PacketSize;
    const size_t chunk = packet ? packet : kBlockBytes;
    // The list grows as its blocks arrive: a unit that announces a long list
    // and sends little costs no more than it sent.
    std::vector<uint8_t> list;
    for (uint64_t b = 0; b < blocks; ++b) {
        list.resize(static_cast<size_t>(b + 1) * kBlockBytes);
        // Made anew in each round, since the resize may have moved the bytes.
        std::span<uint8_t> block(list.data() + b * kBlockBytes, kBlockBytes);
        if (!units.ReceiveBlock(unit, block, chunk)) {
            fail("Device list not received: block " + std::to_string(b) + " did not arrive.");
            // The unit may still send the rest.
            return units.EndBrokenTransfer();
        }
        SendMessage(host, UM_PROGRESS_POS, static_cast<WPARAM>(b), kProgressBar);
    }

    const std::array<char, 17> id = unit.Status().firmwareId;
    // Looks at 16 characters at most, so the 17-byte trailer ends in a zero even when the
    // identifier fills all 16.
    const size_t idLength = strnlen(id.data(), kListTrailerSize - 1);
    // Drops the padding of the last block, so that the trailer follows the last record directly.
    list.resize(static_cast<size_t>(size));
    if (idLength > 0) {
        char bytes[kListTrailerSize] = {};
        std::memcpy(bytes, id.data(), idLength);
        list.insert(list.end(), bytes, bytes + sizeof bytes);
    }
    std::string written;
    if (!tvlib::WriteFileReplacing(path, std::string_view(reinterpret_cast<const char*>(list.data()), list.size()),
                                   &written))
        return fail(written);
    SendMessage(host, UM_PROGRESS_POS, static_cast<WPARAM>(blocks + 1), kProgressBar);

    // Changed only after the file is written, so that on an earlier return it still belongs to the
    // list in use.
    std::memset(trailer, 0, kListTrailerSize);
    if (idLength > 0) {
        std::memcpy(trailer, id.data(), idLength);
        SendMessage(host, UM_FIRMWARE_VERSION, reinterpret_cast<WPARAM>(trailer), 0);
    }
    return TRUE;
}

uint16_t tvusb::ListManufacturerIndex(std::vector<std::string>& manufacturers, std::string_view name) {
    size_t m = 0;
    while (m < manufacturers.size() && manufacturers[m] != name) ++m;
    // Names are only ever appended, so an index given out earlier keeps its meaning: with A and B
    // listed, B gives 1, and a new C is added and gives 2.
    if (m == manufacturers.size()) manufacturers.emplace_back(name);
    return static_cast<uint16_t>(m);
}
