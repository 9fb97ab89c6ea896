// CRC tables and library packages to the units.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "control/buffer/storage/crc_tables.h"
#include "control/buffer/images/header_rules.h"
#include "control/buffer/base/messages.h"
#include "control/dialogs/config_dlg.h"
#include "models/tarvel_w/tvw_control.h"
#include "control/usb/usb_packages.h"
#include "platform/desktop.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTableError = "CRC Table Download Error";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text is cut at 511 characters plus the terminator. The format attribute lets the compiler
// check arguments, which is why callers cast 64-bit values to unsigned long long for %llX.
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Both tests are needed: the found flag says nothing about whether the list holds a unit.
bool UnitsOpen(const tvusb::CUSBLibrary& units) { return units.found && !units.units.empty(); }

void StartOperation(const tvusb::CUSBLibrary& units) {
    if (HWND host = units.HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
}

}  // namespace

void CTarvelWActiveXCtrl::BindTablesAndPackages() {
    dispatch_.BindByName<&CTarvelWActiveXCtrl::DownloadCRCTable>("DownloadCRCTable");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::DownloadBigNANDCRCTable>("DownloadBigNANDCRCTable");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::DownloadSelPackage>("DownloadSelPackage");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::DownloadSelPackageSilentMode>("DownloadSelPackageSilentMode");
}

// CRC tables.

int32_t CTarvelWActiveXCtrl::DownloadCRCTable() {
    return SendToUnits(UnitSend::Table, [this] { return SendLaneCRCTable(); });
}

// Works in three steps: the pack index gives the range of the data, the range is checked against
// the buffer, and the table over it goes out through SendCrcTable. Nothing is calculated until the
// range has passed.
BOOL CTarvelWActiveXCtrl::SendLaneCRCTable() {
    if (!HasLibrary() || !SelectionHasBuffer()) return FALSE;
    if (!UnitsOpen(*units_)) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    StartOperation(*units_);
    // Logs the particular reason, then raises the general error, and returns FALSE so that a check
    // can refuse in one return statement.
    const auto refuse = [this](const std::string& why) {
        SendRequest(MK_LOG, "CRC table: " + why + ".");
        SendRequest(MK_ERROR, kTableError);
        return FALSE;
    };
    const TvwDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) return refuse("no device is selected");
    const uint32_t pack = record->PackIndex;
    const uint64_t size = buffer_->BufferSize();
    // Start and length of the range; the part in front of the data is
    // checked against the buffer before it is taken off.
    uint64_t start = 0;
    uint64_t length = 0;
    // Takes a fixed head off the buffer and needs at least one byte behind it. With a buffer of
    // 65536 bytes and a head of 1536 the range starts at 1536 and is 64000 long; a buffer of
    // exactly 1536 bytes is refused.
    const auto behind = [&](uint64_t head) {
        if (size <= head) return false;
        start = head;
        length = size - head;
        return true;
    };
    bool known = true;
    // The pack index decides where the data lies: the whole buffer, a range taken from the image
    // header, the part behind a mass or mango header, or the part behind a fixed head. A pack in
    // no group is refused.
    switch (pack) {
        case 40: case 41: case 42: case 263: case 264: case 266: case 267: case 268: case 269: case 272: case 273:
        case 274: case 275: case 277: case 279: case 280:
            known = behind(0);
            break;
        case 43: case 44: case 45: case 47: case 48: case 49: case 53: case 250: case 251: case 252: case 253:
        case 254: case 256: case 257: case 258: case 261: case 265: case 270:
            // Length is passed first and start second, the reverse of their declaration order;
            // swapping them would still compile.
            if (!buffer_->GetImageDataRange(length, start, SelectedDevice)) return refuse("no image header");
            break;
        case 46:
            start = tvbuf::kMassHeaderSize;
            // The image length counts its header, which is taken off here. An image no longer than
            // its header leaves 0, which the range check below refuses.
            length = buffer_->MassHeaderCopy().ImageBytes() - tvbuf::kMassHeaderSize;
            break;
        case 255:
            start = tvbuf::kMangoHeaderSize;
            length = buffer_->MangoHeaderCopy().ImageBytes() - tvbuf::kMangoHeaderSize;
            break;
        case 259: case 260: known = behind(1536); break;
        case 262: case 276: known = behind(2560); break;
        case 271: known = behind(3072); break;
        default: return refuse(Format("pack index %u has no table", pack));
    }
    if (!known)
        return refuse(Format("the buffer of 0x%llX bytes holds no data", static_cast<unsigned long long>(size)));
    // A FAT image's range may run past the buffer: the bytes there count as
    // the fill byte.
    const bool pastEnd = tvbuf::FindFatPack(buffer_->Model().headers, pack) != nullptr;
    // The order matters: length 0 is ruled out before length - 1 is formed, and start >= size
    // before size - start. For a range allowed past the end, the test only keeps the last address
    // from wrapping round 64 bits.
    if (length == 0 || start >= size || (pastEnd ? length - 1 > UINT64_MAX - start : length > size - start))
        return refuse(Format("the range 0x%llX + 0x%llX lies outside the buffer of 0x%llX bytes",
                             static_cast<unsigned long long>(start), static_cast<unsigned long long>(length),
                             static_cast<unsigned long long>(size)));
    // An inclusive address: start 1536 and length 64000 give 65535.
    const uint64_t last = start + length - 1;
    const int lanes = tvbuf::LanesOfPack(pack);
    SendRequest(MK_LOG, Format("Calculate CRC Table 0x%llX ~ 0x%llX ...", static_cast<unsigned long long>(start),
                               static_cast<unsigned long long>(last)));
    const tvusb::DataTransfer transfer = Transfer();
    // The entry count and the part function must be built from the same start, last address and
    // lane count, or the table sent would not match its announced size.
    if (!SendCrcTable(tvbuf::LaneCRCTableEntries(start, last, lanes),
                      tvusb::LaneTablePart(transfer, start, last, lanes))) {
        SendRequest(MK_ERROR, kTableError);
        return FALSE;
    }
    return TRUE;
}

int32_t CTarvelWActiveXCtrl::DownloadBigNANDCRCTable() {
    return SendToUnits(UnitSend::Table, [this] { return SendPageCRCTable(); });
}

BOOL CTarvelWActiveXCtrl::SendPageCRCTable() {
    if (!HasLibrary() || !SelectionHasBuffer()) return FALSE;
    if (!UnitsOpen(*units_)) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    StartOperation(*units_);
    const TvwDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) return FALSE;
    // Stays 0 for a pack outside the ranges below, which then ends the command.
    uint32_t page = 0;
    const uint32_t pack = record->PackIndex;
    if (pack >= 200 && pack <= 210) page = 2112;
    else if (pack == 211) page = 2176;
    else if (pack >= 220 && pack <= 222) page = 4224;
    if (page == 0) {
        CMemoryMapFile::WriteLog("NAND CRC Table : pack index %u has no page size", pack);
        return FALSE;
    }
    const uint64_t size = buffer_->BufferSize();
    // Two record fields add up to the byte offset of the data; the first is widened so that the
    // sum is formed in 64 bits.
    const uint64_t start = uint64_t{record->FamilyId} + record->MaxSector;
    if (size == 0 || start >= size) {
        SendRequest(MK_LOG, Format("CRC table: the data start 0x%llX lies outside the buffer of 0x%llX bytes.",
                                   static_cast<unsigned long long>(start), static_cast<unsigned long long>(size)));
        return FALSE;
    }
    const uint64_t end = size - 1;
    SendRequest(MK_LOG, Format("Calculate CRC Table 0x%llX ~ 0x%llX ...", static_cast<unsigned long long>(start),
                               static_cast<unsigned long long>(end)));
    // One entry per page of the buffer; the pages from the start on are
    // computed, the entries behind them stay 0.
    const uint64_t entries = (size + page - 1) / page;
    const uint64_t computed = tvbuf::BlockCRCTableEntries(start, end, page);
    const auto pause = [this](uint32_t ms) { units_->Wait(ms); };
    const CrcTablePart part = [&](uint64_t entry, std::span<uint16_t> out) {
        // Cleared first, because a request may reach beyond the computed entries. With 8 computed,
        // a request for 4 from entry 6 computes two and leaves two at 0.
        std::fill(out.begin(), out.end(), uint16_t{0});
        // Must precede the subtraction below, which would wrap for an entry behind the computed
        // ones.
        if (entry >= computed) return TRUE;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), computed - entry));
        return tvbuf::CalcBlockCRCTablePart(*buffer_, start, end, page, entry, out.first(n), &RunFlag, pause);
    };
    return SendCrcTable(entries, part);
}

// Last step of both table commands. It tests the library and the units for itself, and it
// announces an operation start in addition to the one its callers sent.
BOOL CTarvelWActiveXCtrl::SendCrcTable(uint64_t entries, const CrcTablePart& part) {
    if (!HasLibrary()) return FALSE;
    if (!UnitsOpen(*units_)) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    StartOperation(*units_);
    return tvusb::SendCrcTable(Transfer(), entries, part, {tvusb::UC_CRC_TABLE, CC_DOWNLOAD_CRC_TABLE});
}

// Library packages.

int32_t CTarvelWActiveXCtrl::DownloadSelPackage(std::string* szFolder) {
    // The package commands hand on the units and the run flag, not the device library or the
    // buffer, so no check for a selection or a mapping is made here.
    return tvusb::DownloadSelPackage(*units_, &RunFlag, szFolder);
}

int32_t CTarvelWActiveXCtrl::DownloadSelPackageSilentMode(std::string szLibraryFile) {
    return tvusb::DownloadSelPackageSilentMode(*units_, &RunFlag, szLibraryFile);
}

BOOL CTarvelWActiveXCtrl::SendLibraryPackageFile(const std::string& path) {
    return tvusb::SendLibraryPackageFile(*units_, &RunFlag, path);
}

BOOL CTarvelWActiveXCtrl::SendFolderLpfFiles(const std::string& folder) {
    return tvusb::SendFolderLpfFiles(*units_, &RunFlag, folder);
}

BOOL CTarvelWActiveXCtrl::DownloadFolderPackage(const std::string& folder) {
    return tvusb::DownloadFolderPackage(*units_, &RunFlag, folder);
}

BOOL CTarvelWActiveXCtrl::DownloadPackageFile(const std::string& zipPath) {
    return tvusb::DownloadPackageFile(*units_, &RunFlag, zipPath);
}
