// The device operations of the USB controls over their open units: an
// operation starts on every unit with one frame, the units are polled to the
// end and every unit must keep the sites it started with. With them the
// break, the unit search and the unit and gang-mask reports, the read-back of
// the device the units have selected, and the auto and communication modes.
// The control object owns the unit list, the library, the run flag and the
// buffer and passes them in; every report goes to the unit list's host window.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/buffer/base/device_view.h"
#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "platform/wintypes.h"
#include "control/usb/usb_device_list.h"
#include "control/usb/usb_link.h"

namespace tvusb {

enum class DeviceOperation : uint8_t { Erase, Blank, Program, Verify, Read, Auto, IDCheck, ProgramVerify };

struct DeviceOperationInfo {
    uint32_t command;        // frame code, sent with parameter 0 and count 1
    CommandCode code;        // of the progress messages
    bool warnsWithoutUnit;   // "Not find ..." when no unit is open (else silent)
};
DeviceOperationInfo OperationInfo(DeviceOperation operation);

// One of the eight operations on every open unit: start message, the start
// frame to each unit, the poll, then CheckSiteResults. When a unit refuses
// its start frame the units already started get the break frame. FALSE
// without a unit (also when the found flag is set over an empty list).
BOOL RunDeviceOperation(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, DeviceOperation operation);

// End of an operation: the end message; TRUE when every unit kept the sites it
// started with (for a reading only site 1 counts) and at least one site took
// part.
BOOL CheckSiteResults(CUSBLibrary& units, CommandCode code);

// Stop: start message, then the break frame to every open unit; replies and
// failures are not looked at. Safe while another thread polls the units. A
// model's pause after the frames lets the calling thread handle its messages.
void USBBreak(CUSBLibrary& units);

// Unit search of the unit choice (0 all units, 1 unit 0, 2 unit 1), slots held
// elsewhere skipped; then the start message. The number of open units.
int32_t FindTVW(CUSBLibrary& units, int32_t unitChoice);
// Closes every open unit; the found flag keeps its value.
void CloseDeviceHandle(CUSBLibrary& units);

// Reports of the unit choice, the unit list and the gang masks. A list entry
// that does not exist gives -1 (unit number) or 0 (masks).
int16_t GetSerialNO(int32_t unitChoice);
BOOL GetFindUSBDevice(const CUSBLibrary& units);
int32_t GetUSBDeviceCount(const CUSBLibrary& units);
int32_t GetUSBDeviceSerialNum(const CUSBLibrary& units, int32_t nUSBDevice);
int16_t GetUSBDeviceGangStatus(const CUSBLibrary& units, int32_t nUSBDevice);
int16_t GetUSBDeviceStartGangStatus(const CUSBLibrary& units, int32_t nUSBDevice);

// Re-creates the control's buffer for a newly selected device; FALSE when it
// could not.
using BufferCreator = std::function<BOOL(int32_t selectedDevice)>;

// The library record of the two values the units report (reply offsets 14
// and 18); nothing, with the reason logged, when there is none.
using DeviceLookup = std::function<std::optional<int32_t>(uint32_t first, uint32_t second)>;
// The device every unit has selected becomes `selectedDevice`; all units must
// report the same one, and a value pair without a record waits and answers
// FALSE with the selection kept. Then `createBuffer` (empty: no buffer step);
// its failure sends "Create buffer failed." and answers FALSE.
BOOL ReadDevice(CUSBLibrary& units, const DeviceLookup& lookup, int32_t& selectedDevice,
                const BufferCreator& createBuffer);

// The lookup of a unit device list: the first record with the pack index and
// the low 16 bits of the device number; record 0, with the reason logged,
// when the list has none like it.
template <class Rec>
DeviceLookup PackIndexLookup(CUSBLibrary& units, const UsbDeviceList<Rec>& library) {
    return [&units, &library](uint32_t packIndex, uint32_t deviceNumber) -> std::optional<int32_t> {
        const int32_t index = library.FindByPackIndex(packIndex, static_cast<uint16_t>(deviceNumber));
        if (index >= 0) return index;
        units.Log(library.LastError());
        return 0;
    };
}

// ReadDevice over a unit device list by pack index and device number.
template <class Rec>
BOOL ReadDevice(CUSBLibrary& units, const UsbDeviceList<Rec>& library, int32_t& selectedDevice,
                const BufferCreator& createBuffer) {
    return ReadDevice(units, PackIndexLookup(units, library), selectedDevice, createBuffer);
}

// The select frame (18 and `values`, with the model's parameter) to every
// open unit after the start message; nothing without units. FALSE when a
// unit failed (the others still get it) or when `bufferMade` is FALSE.
BOOL SelectInUnits(CUSBLibrary& units, const std::array<uint32_t, 3>& values, BOOL bufferMade);

// Adapter check: each unit's site counters as log lines; the sites with an
// adapter become its start and site masks.
BOOL AdapterCheck(CUSBLibrary& units);

// A modal choice dialog: false when cancelled, else the chosen index.
using ChoiceDialog = std::function<bool(int* choice)>;

// Auto mode (1 erase, program and verify; 2 erase; 3 verify) to every unit.
// The dialog gives its index (mode - 1); the silent form takes the mode and
// refuses one outside 1 to 3.
BOOL SetAutoMode(CUSBLibrary& units, const ChoiceDialog& dialog);
BOOL SetAutoModeSilentMode(CUSBLibrary& units, int16_t nAutoMode);

// Communication mode (0 USB, 1 UART) to every unit; any other value is
// refused after the start message.
BOOL SetComMode(CUSBLibrary& units, const ChoiceDialog& dialog);
BOOL SetComModeSilentMode(CUSBLibrary& units, int16_t nComMode);

}  // namespace tvusb
