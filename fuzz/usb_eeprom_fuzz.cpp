// Feeds arbitrary bytes to a USB model's link as the EEPROM stream of a
// simulated unit: the EEPROM read with its two preamble packets, the unit
// number read from it, and the checks of an EEPROM image taken from a file.
//
// Input: a model byte (Tarvel-W, -Z, -P), a packet-size byte (the EEPROM
// endpoint's packet size is 2 x byte), then the unit's transfers (see
// usb_fuzz_device.h). The same bytes are also checked as an EEPROM image file
// against the first five bytes of the stream as the unit's header, and as a
// firmware identifier for the protect commands.
//
// Checks: a unit number is -1 (no unit or no read) or a digit; a read gives
// exactly the bytes asked for or fails; an image passes only at EEPROM size
// with the header the model asks for.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/usb_fuzz_device.h"
#include "control/usb/usb_eeprom.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("unused.dat");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const ModelValues& model = fuzz::PickModel(data[0]);
    const uint16_t packet = static_cast<uint16_t>(2 * data[1]);
    const uint8_t* stream = data + 2;
    const size_t streamSize = size - 2;

    {
        auto link = fuzz::MakeLink(model, fuzz::g_folder,
                                   std::make_unique<fuzz::InputDevice>(stream, streamSize, packet), 64);
        const short number = tvusb::ReadEEPROM(*link, 0);
        if (number != -1 && (number < 0 || number > 9)) std::abort();
        if (tvusb::ReadEEPROM(*link, 1) != -1) std::abort();  // no unit there
    }
    {
        auto link = fuzz::MakeLink(model, fuzz::g_folder,
                                   std::make_unique<fuzz::InputDevice>(stream, streamSize, packet), 64);
        const size_t length = streamSize ? stream[0] * size_t{40} : 0;
        std::vector<uint8_t> bytes(length + 1, 0xA5);
        const BOOL read = link->ReadUnitEeprom(*link->units.front(), 0, length, bytes.data());
        if (bytes[length] != 0xA5) std::abort();  // nothing past what was asked for
        (void)read;
    }

    const std::span<const uint8_t> image(stream, streamSize);
    const std::span<const uint8_t> unitHeader(stream, std::min<size_t>(streamSize, tvusb::kBootHeaderBytes));
    const std::optional<std::string> refusal = tvusb::CheckEepromImage(model, image, unitHeader);
    if (refusal && refusal->empty()) std::abort();
    if (!refusal) {
        if (image.size() != tvusb::kEepromBytes) std::abort();
        if (model.usb->checksBootHeader) {
            const auto header = tvusb::EepromBootHeader(*model.usb);
            if (!std::equal(header.begin(), header.end(), image.begin())) std::abort();
        }
    }
    std::string id(reinterpret_cast<const char*>(stream), std::min<size_t>(streamSize, 16));
    tvusb::TakesProtectCommands(*model.usb, id.c_str());
    for (size_t i = 0; i < streamSize && i < 16; ++i) {
        const int item = tvusb::DigitItem(stream[i]);
        if (item < 0 || item > 10) std::abort();
        const char c = tvusb::DigitItemCharacter(item);
        if (item == 0 ? c != ' ' : c != '0' + item - 1) std::abort();
    }
    return 0;
}
