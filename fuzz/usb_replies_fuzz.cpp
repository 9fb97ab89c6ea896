// Feeds arbitrary bytes to a USB model's link as the replies of a simulated
// unit: a command frame and its reply, the status poll, and the device list
// query and read that the reply's count drives.
//
// Input: a model byte (Tarvel-W, -Z, -P), a command byte (one of the link's
// command codes; past them the status poll or the device list fetch), a
// packet-size byte (P = 16 + 2 x byte words, so some below the least frame),
// then the unit's transfers (see usb_fuzz_device.h).
//
// Checks: the unit's kept status carries a firmware identifier of printable
// characters only; a refused list leaves its file unwritten and says why.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/usb_fuzz_device.h"
#include "control/usb/usb_device_list.h"

namespace {

const uint32_t kCodes[] = {
    tvusb::UC_BLANK,        tvusb::UC_PROGRAM,       tvusb::UC_READ,          tvusb::UC_VERIFY,
    tvusb::UC_ERASE,        tvusb::UC_AUTO,          tvusb::UC_PROGRAM_VERIFY, tvusb::UC_REPORT_DEVICE,
    tvusb::UC_CHECKSUM,     tvusb::UC_ID_CHECK,      tvusb::UC_AUTO_MODE,     tvusb::UC_MODE_USB,
    tvusb::UC_MODE_UART,    tvusb::UC_ADAPTER_CHECK, tvusb::UC_EEPROM_PROTECT, tvusb::UC_EEPROM_UNPROTECT,
    tvusb::UC_SELECT_DEVICE, tvusb::UC_QUERY_LIBRARY, tvusb::UC_READ_LIBRARY, tvusb::UC_LOAD_MEMORY,
    tvusb::UC_START_BOOT,   tvusb::UC_DEBUG_BOOT,    tvusb::UC_RUN_DEBUG,     tvusb::UC_RUN,
    tvusb::UC_UPLOAD,       tvusb::UC_UPLOAD_PART,   tvusb::UC_DOWNLOAD,      tvusb::UC_DOWNLOAD_PART,
    tvusb::UC_DOWNLOAD_PACKAGE, tvusb::UC_B001,      tvusb::UC_C001,          tvusb::UC_SECTOR_BLOCK,
    tvusb::UC_CRC_TABLE,    tvusb::UC_POLL,          tvusb::UC_BREAK,
};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

void CheckId(const tvusb::CUSBDevice& unit) {
    const std::array<char, 17> id = unit.Status().firmwareId;
    if (id[16] != 0) std::abort();
    for (size_t i = 0; i < 16 && id[i] != 0; ++i)
        if (static_cast<uint8_t>(id[i]) < 0x20 || static_cast<uint8_t>(id[i]) > 0x7E) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("list.dat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const ModelValues& model = fuzz::PickModel(data[0]);
    const size_t pick = data[1] % (kCodeCount + 2);
    const uint16_t packet = static_cast<uint16_t>(16 + 2 * data[2]);
    auto link = fuzz::MakeLink(model, fuzz::g_folder,
                               std::make_unique<fuzz::InputDevice>(data + 3, size - 3, packet), packet);
    tvusb::CUSBDevice& unit = *link->units.front();

    if (pick < kCodeCount) {
        link->SendCommandFrame(unit, kCodes[pick], 0x12345678, 1, 1, 2, 3, 4);
        CheckId(unit);
    } else if (pick == kCodeCount) {
        std::atomic<int32_t> run{1};
        link->PollUnitStatus(&run, tvusb::kNoTimeout, CC_BLANK);
        CheckId(unit);
    } else {
        char trailer[tvusb::kListTrailerSize] = {'K', 'E', 'P', 'T'};
        std::string why;
        const tvusb::ListRecordSize recordSize = [](uint16_t kind, std::string& reason) -> size_t {
            if (kind > 2) reason = "unknown kind.";
            return kind > 2 ? 0 : 140 + 12 * kind;
        };
        unlink(fuzz::g_input.c_str());
        if (!tvusb::ReceiveDeviceList(*link, unit, recordSize, fuzz::g_input, trailer, why)) {
            if (why.empty() || access(fuzz::g_input.c_str(), F_OK) == 0 || std::string(trailer) != "KEPT")
                std::abort();
        }
    }
    return 0;
}
