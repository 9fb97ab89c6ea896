// The unit search: the search and slot locks, the interface chip's firmware
// load, the unit EEPROM requests and the check of the units' access rights.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/usb/usb_eeprom.h"
#include "control/usb/usb_link.h"

namespace tvusb {

namespace {

using platform::usb::Status;
using tvbuf::FormatText;

// Requests of the interface chip.
constexpr uint8_t kVendorOut = 0x40;  // vendor request to the device, host to device
// Request type of both EEPROM mode requests in ReadUnitEeprom; the firmware load uses the vendor
// type above instead.
constexpr uint8_t kClassOut = 0x20;   // class request to the device, host to device
constexpr uint8_t kChipLoad = 0xA0;
// Address of the chip's reset control: the firmware load writes one byte here, 1 to hold the CPU
// and 0 to let it run.
constexpr uint16_t kCpuControl = 0xE600;
constexpr size_t kChipRamBytes = 8192;
// Largest piece of the image in one control request, so a full 8192-byte image goes out in two.
constexpr size_t kChipLoadChunk = 4096;
constexpr uint8_t kEepromRequest = 0xB5;
// Goes in the request's value field to switch the read mode on; the same request with value 0
// switches it off again.
constexpr uint16_t kEepromReadMode = 0x4003;

// EEPROM write packets: marker, address, length, data, end byte.
constexpr uint8_t kEepromWriteMarker = 0x88;
// Data bytes per write packet. With the four bytes in front and the end byte, a full packet is 65
// bytes long.
constexpr size_t kEepromChunk = 60;
// Size of the working buffer only; each transfer sends just the n + 5 bytes in use.
constexpr size_t kEepromPacketBytes = 512;

// The udev rule that grants access to the units' device nodes.
constexpr const char* kUdevRule = "deps/60-tarvel-usb.rules";

// Prefix for log lines. The slot is the unit's position in the last enumeration, not the unit
// number kept in its EEPROM.
std::string Where(const CUSBDevice& unit) {
    return FormatText("USB unit %s (slot %d)", unit.location.PortPath().c_str(), unit.slot);
}

// With the error code overload, a missing or unreachable path gives false instead of an exception.
bool RegularFileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

// Only enumerates: no lock is taken and no unit is opened, so units held by another process count
// too.
int CUSBLibrary::CountPresentUnits() {
    return static_cast<int>(platform::usb::CurrentBackend()->Enumerate(Link().vendorId, Link().productId).size());
}

int CUSBLibrary::DetectWindowsKind() { return 0; }

// Changes nothing and cannot succeed here; the search ignores the result and goes on with the
// unit.
BOOL CUSBLibrary::InstallUsbDriver() {
    // Kind 0: no installer to start.
    Log(FormatText("No USB driver is installed on this system; access to the units is granted by the udev rule %s.",
                   kUdevRule));
    return FALSE;
}

// Closes what is open, then takes each present unit through slot lock, open, packet size, chip
// firmware, EEPROM and unit number. A unit that fails a step is logged and passed over. With
// wanted -1 up to two units are kept, otherwise the first one with that number. Returns the number
// of units now open.
int CUSBLibrary::FindUsbUnits(int wanted, int skipHeld) {
    const UsbLinkValues& link = Link();
    // Collected during the search and reported once at the end, after the block below has released
    // the search lock.
    std::vector<std::string> deniedNodes;
    {
        platform::NamedMutex searchMutex(link.searchMutex);
        if (!searchMutex.Lock(timings_.searchMutexWaitMs)) {
            // A search that cannot run still gives up the units opened earlier, so the 0 returned
            // agrees with the state left behind.
            found = false;
            RemoveAllUnits();
            PacketSize = 0;
            // Separates the two reasons for a failed lock: another holder, or a lock that could
            // not be made at all.
            if (platform::NamedMutex::IsHeld(link.searchMutex)) {
                Log(FormatText("USB unit search: another search held \"%s\" for more than %d ms; no unit opened.",
                               link.searchMutex, timings_.searchMutexWaitMs));
            } else {
                Log(FormatText("USB unit search: the lock \"%s\" cannot be created in the runtime folder \"%s\"; "
                               "no unit opened.",
                               link.searchMutex, platform::RuntimeFolder().c_str()));
            }
            return 0;
        }

        std::string chipImage = controlFolder_ + "/" + link.chipFirmware;
        // The fallback name is not checked here; if it is missing too, LoadUsbChipFirmware logs it
        // and fails for each unit that gets that far.
        if (!RegularFileExists(chipImage)) chipImage = controlFolder_ + "/" + link.chipFirmwareFallback;

        auto backend = platform::usb::CurrentBackend();
        const std::vector<platform::usb::UnitInfo> present = backend->Enumerate(link.vendorId, link.productId);
        const std::string domain = backend->PlaceDomain();

        found = false;
        // The breaks still owed go out as the units close; no break can
        // reach a unit that is gone.
        NameGoneUnitsOwedABreak(present);
        RemoveAllUnits();
        PacketSize = 0;
        DropOwedOfAbsentUnits(present);
        for (size_t i = 0; i < present.size(); ++i) {
            // The new record owns its slot lock and its device. Each "continue" below destroys it,
            // so a rejected unit does not stay in this object's hands.
            auto unit = std::make_unique<CUSBDevice>();
            unit->location = present[i].location;
            unit->slot = static_cast<int>(i);
            const std::string where = Where(*unit);

            // The slot lock marks the unit as open in some record of some
            // process; it is never waited for. A unit is named by its place
            // and, behind a simulator, by that simulator.
            const std::string place =
                domain.empty() ? unit->location.PortPath() : domain + ":" + unit->location.PortPath();
            const std::string lockName = FormatText(link.slotMutex, place.c_str());
            // Kept in the unit's record, so the lock lasts as long as the unit stays in the list.
            unit->unitMutex = std::make_unique<platform::NamedMutex>(lockName);
            if (!unit->unitMutex->TryLock()) {
                if (skipHeld) {
                    Log(where + " skipped: another control or process has it open.");
                    continue;
                }
                // Kept without the lock: whether the unit opens decides.
                Log(where + ": another control or process has it open; trying it all the same.");
            }

            // Preset so that the log has a definite status even if the open fails without setting
            // one.
            Status status = Status::Io;
            unit->device = backend->Open(unit->location, &status);
            if (!unit->device) {
                if (status == Status::NoAccess) {
                    deniedNodes.push_back(unit->location.NodePath());
                    Log(FormatText("%s not opened: no access rights to %s.", where.c_str(),
                                   unit->location.NodePath().c_str()));
                } else {
                    Log(FormatText("%s not opened: %s.", where.c_str(), platform::usb::StatusText(status)));
                }
                continue;
            }

            unit->packetSize = unit->device->MaxPacketSize(kEpEepromIn);
            // Checked before the firmware load, so nothing has been sent to a unit that is turned
            // down here.
            if (unit->packetSize < kMinPacketSize) {
                Log(FormatText("%s not opened: its packet size %u is below %u bytes, too small for a command "
                               "frame.",
                               where.c_str(), unsigned(unit->packetSize), unsigned(kMinPacketSize)));
                continue;
            }

            const uint32_t driverVersion = unit->device->DriverVersion();
            // Version 0 is exempt from the comparison. An older driver is only logged; the unit is
            // still opened.
            if (driverVersion != 0 && driverVersion < link.driverVersionThreshold) {
                Log(FormatText("%s: driver version 0x%08X is below 0x%08X.", where.c_str(), driverVersion,
                               link.driverVersionThreshold));
                InstallUsbDriver();
            }

            // Done for each unit on each search, and before the EEPROM read, which relies on the
            // chip answering its requests.
            if (!LoadUsbChipFirmware(*unit->device, chipImage)) {
                Log(where + " not opened: the interface chip firmware did not load.");
                continue;
            }
            Wait(link.pauseBeforeEepromMs);

            std::vector<uint8_t> eeprom(kEepromBytes, 0);
            // Reads the whole EEPROM from address 0, since both the boot header and the unit
            // number are taken from this one copy.
            if (!ReadUnitEeprom(*unit, 0, eeprom.size(), eeprom.data())) {
                Log(where + " not opened: its EEPROM could not be read.");
                continue;
            }
            // Only models with this setting are checked; for the others any EEPROM content passes.
            if (link.checksBootHeader) {
                const auto header = EepromBootHeader(link);
                if (!std::equal(header.begin(), header.end(), eeprom.begin())) {
                    Log(FormatText("%s not opened: its EEPROM does not start with the boot header of a %s unit.",
                                   where.c_str(), model_.modelName));
                    continue;
                }
            }

            const uint8_t digit = eeprom[kEepromUnitDigit];
            // The number is stored as an ASCII character: '3' (0x33) gives unit 3. Any other byte,
            // such as 0xFF, counts as unit 0, so such a unit also matches a search for unit 0.
            if (digit >= '0' && digit <= '9') {
                unit->unitNumber = digit - '0';
            } else {
                unit->unitNumber = 0;
                Log(FormatText("%s: the unit number in its EEPROM is not a digit (0x%02X); taken as unit 0.",
                               where.c_str(), unsigned(digit)));
            }

            const bool listed = std::any_of(units.begin(), units.end(), [&](const auto& u) {
                return u->location.SamePlace(unit->location);
            });
            if (listed) {
                Log(where + " is already open; the search ends.");
                // Leaves the loop altogether, so units further down the enumeration are not tried;
                // those already opened stay in the list.
                break;
            }

            if (wanted == -1 || unit->unitNumber == wanted) {
                // Ends up as the largest packet size among the open units: 64 and 512 give 512.
                // Buffers shared by several units are sized by it.
                PacketSize = std::max(PacketSize, unit->packetSize);
                found = true;
                units.push_back(std::move(unit));
                // The move above left "unit" empty, so the record must be reached through the list
                // from here on.
                AdoptOwedReplies(*units.back());
                // A search for a given number ends at its first match; a search for any unit goes
                // on until two are open.
                if (wanted != -1 || units.size() > 1) break;
                continue;
            }
            Log(FormatText("%s is unit %d, not the wanted unit %d.", where.c_str(), unit->unitNumber, wanted));
        }
    }

    // One warning names all refused nodes, and it appears even when other units were opened.
    if (!deniedNodes.empty()) {
        std::string nodes;
        for (const auto& n : deniedNodes) nodes += (nodes.empty() ? "" : ", ") + n;
        Report(MK_WARNING,
               FormatText("Cannot open the %s unit at %s: no access rights. Install the udev rule %s (see the "
                          "README) and plug the unit in again.",
                          model_.modelName, nodes.c_str(), kUdevRule)
                   .c_str());
    }
    return static_cast<int>(units.size());
}

// Holds the chip's CPU in reset, writes the image from address 0 upward and releases the CPU. TRUE
// only when each of these requests succeeded.
BOOL CUSBLibrary::LoadUsbChipFirmware(platform::usb::Device& device, const std::string& imagePath) {
    // The whole image is read first: nothing reaches the chip unless all of it
    // was read and it fits the chip's RAM.
    tvbuf::Fd file(tvbuf::OpenInputFile(imagePath));
    if (file.get() < 0) {
        Log(FormatText("Interface chip firmware %s cannot be opened.", imagePath.c_str()));
        return FALSE;
    }
    // Asked of the open descriptor, so the size belongs to the very file that is read below.
    struct stat st {};
    if (fstat(file.get(), &st) != 0) {
        Log(FormatText("Interface chip firmware %s cannot be read.", imagePath.c_str()));
        return FALSE;
    }
    // Sized from the file, read only when it fits the chip's RAM.
    std::vector<uint8_t> image(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kChipRamBytes + 1));
    // The size was capped at 8193, one above the limit. A file of 10000 bytes thus gives a buffer
    // of 8193, is not read at all and is refused below.
    if (image.size() <= kChipRamBytes && !tvbuf::PReadFull(file.get(), image.data(), image.size(), 0)) {
        Log(FormatText("Interface chip firmware %s cannot be read.", imagePath.c_str()));
        return FALSE;
    }
    if (image.empty() || image.size() > kChipRamBytes) {
        Log(FormatText("Interface chip firmware %s refused: %s (the chip takes 1 to %zu bytes).", imagePath.c_str(),
                       image.empty() ? "it is empty" : "it is larger than the chip's RAM", kChipRamBytes));
        return FALSE;
    }

    const unsigned timeoutMs = Link().commandTimeoutMs;
    // Writes the reset byte: 1 stops the CPU, 0 starts it. The copy is needed because the span
    // must point at a writable byte.
    auto cpu = [&](uint8_t reset) {
        uint8_t byte = reset;
        return device.Control(kVendorOut, kChipLoad, kCpuControl, 0, std::span<uint8_t>(&byte, 1), timeoutMs);
    };

    BOOL result = TRUE;
    // Without the reset no image byte is written, as the CPU could still be running from the RAM
    // being replaced.
    if (auto r = cpu(1); !r.ok()) {
        Log(FormatText("Interface chip firmware load: the chip's CPU could not be held in reset (%s).",
                       platform::usb::StatusText(r.status)));
        Wait(timings_.chipLoadWaitMs);
        return FALSE;
    }
    // The offset is also the chip's RAM address. An image of 5000 bytes goes as 4096 bytes at
    // 0x0000 and 904 at 0x1000.
    for (size_t offset = 0; offset < image.size(); offset += kChipLoadChunk) {
        const size_t n = std::min(kChipLoadChunk, image.size() - offset);
        auto r = device.Control(kVendorOut, kChipLoad, static_cast<uint16_t>(offset), 0,
                                std::span<uint8_t>(image.data() + offset, n), timeoutMs);
        if (!r.ok()) {
            Log(FormatText("Interface chip firmware load: %zu bytes at 0x%04zX not taken (%s).", n, offset,
                           platform::usb::StatusText(r.status)));
            // No return here: the CPU is in reset and must still be released below. The result
            // stays FALSE even if that release succeeds.
            result = FALSE;
            break;
        }
    }
    if (auto r = cpu(0); !r.ok()) {
        Log(FormatText("Interface chip firmware load: the chip's CPU could not be released (%s).",
                       platform::usb::StatusText(r.status)));
        result = FALSE;
    }
    // The wait follows failed loads as well, so the chip gets the same pause whatever the result.
    Wait(timings_.chipLoadWaitMs);
    return result;
}

// Switches read mode on at the address, discards the two leading packets, reads the data and
// switches the mode off. The caller's buffer is written only after all of this has succeeded, so
// on FALSE it keeps its old content.
BOOL CUSBLibrary::ReadUnitEeprom(CUSBDevice& unit, uint16_t address, size_t length, uint8_t* buffer) {
    const std::string where = Where(unit);
    if (!unit.device) {
        Log(where + ": EEPROM read of a unit that is not open.");
        return FALSE;
    }
    // A break still owed to the unit goes out before the first EEPROM request; WriteUnitEeprom
    // keeps the same order.
    SendOwedBreak(unit);
    platform::usb::Device& device = *unit.device;
    const unsigned timeoutMs = Link().eepromTimeoutMs;

    // The request has no data stage: the mode travels in the value field and the start address in
    // the index field.
    auto r = device.Control(kClassOut, kEepromRequest, kEepromReadMode, address, {}, timeoutMs);
    if (!r.ok()) {
        Log(FormatText("%s: EEPROM read mode not taken (%s).", where.c_str(), platform::usb::StatusText(r.status)));
        return FALSE;
    }
    if (Link().resetsPipeBeforeEeprom) {
        if (Status s = device.ClearHalt(kEpEepromIn); s != Status::Ok) {
            Log(FormatText("%s: pipe reset before the EEPROM read failed (%s).", where.c_str(),
                           platform::usb::StatusText(s)));
            return FALSE;
        }
    }

    // The unit first sends two packets that are not EEPROM data; both reads
    // go to a block of their own, the caller's buffer gets exactly `length`.
    const size_t preamble = 2 * size_t(device.MaxPacketSize(kEpEepromIn));
    // Large enough for either read. With 512-byte packets and a length of 256 it holds 1024 bytes,
    // and the second read overwrites the start of the first.
    std::vector<uint8_t> scratch(std::max(preamble, length));
    r = device.Bulk(kEpEepromIn, std::span<uint8_t>(scratch.data(), preamble), timeoutMs);
    if (!r.ok()) {
        Log(FormatText("%s: EEPROM read failed (%s).", where.c_str(), platform::usb::StatusText(r.status)));
        return FALSE;
    }
    r = device.Bulk(kEpEepromIn, std::span<uint8_t>(scratch.data(), length), timeoutMs);
    if (!r.ok()) {
        Log(FormatText("%s: EEPROM read failed (%s).", where.c_str(), platform::usb::StatusText(r.status)));
        return FALSE;
    }
    // A transfer can end early with a good status, so the byte count is checked as well.
    if (r.transferred != length) {
        Log(FormatText("%s: EEPROM read gave %zu of %zu bytes.", where.c_str(), r.transferred, length));
        return FALSE;
    }

    // Ending the mode is part of the read: if this request fails, the data already received is not
    // handed over.
    r = device.Control(kClassOut, kEepromRequest, 0, 0, {}, timeoutMs);
    if (!r.ok()) {
        Log(FormatText("%s: EEPROM read mode not ended (%s).", where.c_str(), platform::usb::StatusText(r.status)));
        return FALSE;
    }
    std::copy_n(scratch.begin(), length, buffer);
    return TRUE;
}

// Sends the data in packets of up to 60 bytes, waits, then reads the range back and compares it.
// On FALSE part of the range may already hold new bytes, since earlier packets are not undone.
BOOL CUSBLibrary::WriteUnitEeprom(CUSBDevice& unit, uint16_t address, size_t length, const uint8_t* data) {
    const std::string where = Where(unit);
    if (!unit.device) {
        Log(where + ": EEPROM write to a unit that is not open.");
        return FALSE;
    }
    SendOwedBreak(unit);
    platform::usb::Device& device = *unit.device;
    const unsigned timeoutMs = Link().eepromTimeoutMs;

    if (Link().resetsPipeBeforeEeprom) {
        if (Status s = device.ClearHalt(kEpEepromOut); s != Status::Ok) {
            Log(FormatText("%s: pipe reset before the EEPROM write failed (%s).", where.c_str(),
                           platform::usb::StatusText(s)));
            return FALSE;
        }
    }

    std::vector<uint8_t> packet(kEepromPacketBytes);
    uint16_t at = address;
    size_t remaining = length;
    const uint8_t* from = data;
    // 130 bytes go as 60, 60 and 10, at the address, then 60 and 120 above it. A length of 0 still
    // sends one packet without data.
    do {
        const size_t n = std::min(remaining, kEepromChunk);
        // Refilled for each packet so that the byte after the data is the 0xFF end byte and not a
        // leftover. With n = 10 the data fills bytes 4 to 13, byte 14 ends it and 15 bytes are
        // sent.
        std::fill(packet.begin(), packet.end(), 0xFF);
        packet[0] = kEepromWriteMarker;
        // High byte first: address 0x1234 is sent as 0x12, 0x34.
        packet[1] = static_cast<uint8_t>(at >> 8);
        packet[2] = static_cast<uint8_t>(at & 0xFF);
        packet[3] = static_cast<uint8_t>(n);
        if (n) std::copy_n(from, n, packet.begin() + 4);
        auto r = device.Bulk(kEpEepromOut, std::span<uint8_t>(packet.data(), n + 5), timeoutMs);
        if (!r.ok()) {
            Log(FormatText("%s: EEPROM write at 0x%04X failed (%s).", where.c_str(), unsigned(at),
                           platform::usb::StatusText(r.status)));
            return FALSE;
        }
        at = static_cast<uint16_t>(at + n);
        from += n;
        remaining -= n;
    } while (remaining > 0);
    // One wait after the last packet, before the read-back asks the unit for the same bytes.
    Wait(timings_.eepromWriteWaitMs);

    // A write-protected unit takes the packets and keeps its old bytes.
    if (length == 0) return TRUE;
    std::vector<uint8_t> back(length);
    if (!ReadUnitEeprom(unit, address, length, back.data())) {
        Log(where + ": the EEPROM write could not be read back.");
        return FALSE;
    }
    // Compares the whole range at once; the address logged is its start, not the first byte that
    // differs.
    if (!std::equal(back.begin(), back.end(), data)) {
        Log(FormatText("%s: the EEPROM kept other bytes than written at 0x%04X; the unit may be write-protected.",
                       where.c_str(), unsigned(address)));
        return FALSE;
    }
    return TRUE;
}

}  // namespace tvusb
