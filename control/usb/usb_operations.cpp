#include "control/usb/usb_operations.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "control/dialogs/logic/mode_choices.h"
#include "control/core/adapter_sites.h"
#include "control/usb/usb_command_texts.h"
#include "control/usb/usb_transfer.h"
#include "platform/message.h"

namespace tvusb {

namespace {

constexpr const char* kCreateBufferFailed = "Create buffer failed.";
// Pause after a failed or finished unit command before the member returns.
constexpr uint32_t kCommandEndWaitMs = 500;
constexpr uint32_t kAutoModeParameter = 0x34200000;
constexpr uint32_t kBreakPauseRoundMs = 100;
constexpr uint32_t kSelectWord = 18;
// Adapter reply: (u16 pass, u16 fail) per site; 0xFFFF in either: no adapter.
constexpr uint16_t kNoAdapter = 0xFFFF;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void SendState(CUSBLibrary& units, WPARAM state) { SendMessage(units.HostWindow(), UM_OPERATION_STATE, state, 0); }

// Whether a member has units to work on. Without them it reports "Not find
// ..." as a warning: always over an empty list, and with the found flag clear
// only when `warn` is set; else as a log line.
bool HaveUnits(CUSBLibrary& units, bool warn) {
    if (units.found && !units.units.empty()) return true;
    if (warn || units.found)
        units.Report(MK_WARNING, units.Model().textNotFound);
    else
        units.Log(units.Model().textNotFound);
    return false;
}

// Units that were sent an operation's frame before any poll told their
// sites: every site of theirs shows as failed, none as out of the operation.
void ShowSitesFailed(CUSBLibrary& units, const std::vector<CUSBDevice*>& reached) {
    for (CUSBDevice* unit : reached)
        unit->UpdateStatus([](UsbUnitStatus& s) {
            s.startMask = kAllSites;
            s.siteMask = 0;
        });
    SendState(units, kOperationGangChanged);
}

// The units of the list that are not in `reached`, in list order.
std::vector<CUSBDevice*> UnitsNotIn(const CUSBLibrary& units, const std::vector<CUSBDevice*>& reached) {
    std::vector<CUSBDevice*> left;
    for (const auto& unit : units.units)
        if (std::find(reached.begin(), reached.end(), unit.get()) == reached.end()) left.push_back(unit.get());
    return left;
}

// Units never sent the operation's frame took no part in it: whatever an
// earlier operation left in their masks is not this one's.
void ShowSitesOutOfTheOperation(const std::vector<CUSBDevice*>& left) {
    for (CUSBDevice* unit : left)
        unit->UpdateStatus([](UsbUnitStatus& s) {
            s.startMask = 0;
            s.siteMask = 0;
        });
}

// "USB unit 1 (serial 0) was not started: <why>.", all of `left` in one line.
std::string NotStartedLine(const CUSBLibrary& units, const std::vector<CUSBDevice*>& left, const std::string& why) {
    return units.UnitNames(left) + (left.size() == 1 ? " was" : " were") + " not started: " + why + ".";
}

// The units the operation's frame reached when it ended before its poll,
// but for one that refused the frame by its reply state: their result is
// not known.
std::vector<CUSBDevice*> UnitsAtWork(const std::vector<CUSBDevice*>& started, const CUSBDevice* failed) {
    std::vector<CUSBDevice*> atWork;
    for (CUSBDevice* unit : started) {
        const uint16_t state = unit->Status().state;
        if (unit == failed && state != 0 && state != 1 && state != 3) continue;
        atWork.push_back(unit);
    }
    return atWork;
}

// Why the units never sent the operation's frame took no part, after the
// frame to `failed` failed; `wentOut` tells whether that frame went out.
std::string FailedFrameWhy(const CUSBLibrary& units, const CUSBDevice& failed, uint32_t code, bool wentOut) {
    return "the operation ended when " + CommandText(code) + " to " + units.UnitName(failed) + " failed" +
           (wentOut ? "" : " before it went out");
}

const CUSBDevice* UnitAt(const CUSBLibrary& units, int32_t position) {
    if (position < 0 || static_cast<size_t>(position) >= units.units.size()) return nullptr;
    return units.units[static_cast<size_t>(position)].get();
}

// `code` with `parameter`, count 1 and `value` to every unit; the first
// failure ends the loop. The pause follows either way.
BOOL SendToAllUnits(CUSBLibrary& units, uint32_t code, uint32_t parameter, uint32_t value) {
    for (const auto& unit : units.units) {
        if (!units.SendCommandFrame(*unit, code, parameter, 1, value)) {
            units.Wait(kCommandEndWaitMs);
            return FALSE;
        }
    }
    units.Wait(kCommandEndWaitMs);
    return TRUE;
}

BOOL SendComMode(CUSBLibrary& units, int value) {
    SendState(units, kOperationStart);
    modes::ComMode mode;
    if (!modes::ComModeOf(value, &mode)) {
        units.Log("Communication mode " + std::to_string(value) + " is neither 0 (USB) nor 1 (UART).");
        return FALSE;
    }
    return SendToAllUnits(units, mode == modes::ComMode::Network ? UC_MODE_USB : UC_MODE_UART, 0, 0);
}

BOOL SendAutoMode(CUSBLibrary& units, int32_t mode) {
    if (mode < 1 || mode > 3) {
        units.Log("Auto mode " + std::to_string(mode) + " is not one of 1 to 3.");
        return FALSE;
    }
    SendState(units, kOperationStart);
    return SendToAllUnits(units, UC_AUTO_MODE, kAutoModeParameter, static_cast<uint32_t>(mode));
}

}  // namespace

DeviceOperationInfo OperationInfo(DeviceOperation operation) {
    switch (operation) {
        case DeviceOperation::Erase: return {UC_ERASE, CC_ERASE, false};
        case DeviceOperation::Blank: return {UC_BLANK, CC_BLANK, false};
        case DeviceOperation::Program: return {UC_PROGRAM, CC_PROGRAM, false};
        case DeviceOperation::Verify: return {UC_VERIFY, CC_VERIFY, false};
        case DeviceOperation::Read: return {UC_READ, CC_READ, false};
        case DeviceOperation::Auto: return {UC_AUTO, CC_AUTO, false};
        case DeviceOperation::IDCheck: return {UC_ID_CHECK, CC_ID_CHECK, true};
        case DeviceOperation::ProgramVerify: return {UC_PROGRAM_VERIFY, CC_PROGRAM_VERIFY, false};
    }
    return {UC_ERASE, CC_ERASE, false};
}

BOOL RunDeviceOperation(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, DeviceOperation operation) {
    const DeviceOperationInfo info = OperationInfo(operation);
    if (!HaveUnits(units, info.warnsWithoutUnit)) return FALSE;
    SendState(units, kOperationStart);
    // The units the frame went out to, in list order.
    std::vector<CUSBDevice*> started;
    CUSBDevice* failed = nullptr;
    bool failedWentOut = false;
    CUSBDevice* notStarted = nullptr;
    for (const auto& unit : units.units) {
        if (!detail::Running(runFlag)) {
            notStarted = unit.get();
            break;
        }
        bool wentOut = false;
        const BOOL sent = units.SendCommandFrameTracked(*unit, info.command, 0, 1, wentOut);
        // A frame that failed on its way or in its reply may have reached
        // the unit all the same: it counts as sent.
        if (wentOut) started.push_back(unit.get());
        if (!sent) {
            failed = unit.get();
            failedWentOut = wentOut;
            break;
        }
    }
    if (failed || !detail::Running(runFlag)) {
        // The units already working would go on alone; and a stop's break
        // may have reached a unit before its frame did.
        const std::vector<CUSBDevice*> atWork = UnitsAtWork(started, failed);
        units.OweBreaks(atWork, failed);
        const std::vector<CUSBDevice*> left = UnitsNotIn(units, started);
        if (failed && !left.empty())
            units.Log(NotStartedLine(units, left, FailedFrameWhy(units, *failed, info.command, failedWentOut)));
        else if (notStarted)
            units.Log(NotStartedLine(units, left, "the operation was stopped"));
        else if (!failed)
            units.Log("The operation was stopped before the status poll.");
        if (!atWork.empty()) units.Log(units.StillAtWorkLine(atWork));
        ShowSitesOutOfTheOperation(left);
        ShowSitesFailed(units, started);
        return FALSE;
    }
    const UsbLinkValues& link = units.Link();
    if (!units.PollUnitStatus(runFlag, link.operationPollMs, info.code)) {
        // The operation still ends on the host's side, so that no lamp stays
        // at work: the poll has turned the sites of units still at work into
        // failed ones and said why it ended; a stopped or lost run has no
        // site verdict to log.
        SendState(units, kOperationEnd);
        return FALSE;
    }
    if (operation == DeviceOperation::IDCheck) units.Wait(link.idCheckPauseMs);
    return CheckSiteResults(units, info.code);
}

BOOL CheckSiteResults(CUSBLibrary& units, CommandCode code) {
    // Site n is bit n - 1; a reading counts only site 1.
    const uint16_t counted = code == CC_READ ? 0x0001 : 0xFFFF;
    BOOL result = TRUE;
    bool anySite = false;
    for (const auto& unit : units.units) {
        const UsbUnitStatus s = unit->Status();
        anySite |= (s.startMask & counted) != 0;
        if (s.siteMask == s.startMask) continue;
        if ((s.startMask & ~s.siteMask & counted) != 0) {
            char sites[64];
            std::snprintf(sites, sizeof sites, ": sites 0x%04X took part, sites 0x%04X passed.",
                          static_cast<unsigned>(s.startMask & counted), static_cast<unsigned>(s.siteMask & counted));
            units.Log(units.UnitName(*unit) + sites);
            result = FALSE;
            break;
        }
    }
    SendState(units, kOperationEnd);
    if (result && !anySite) {
        units.Log("No device site took part in the operation.");
        result = FALSE;
    }
    return result;
}

void USBBreak(CUSBLibrary& units) {
    units.Break();
    // The host breaks from its window thread: the pause goes in short rounds
    // that let the thread handle its messages, the worker's reports among
    // them.
    for (uint32_t left = units.Link().breakPauseMs; left > 0;) {
        while (PumpMessages()) {
        }
        const uint32_t round = std::min(left, kBreakPauseRoundMs);
        units.Wait(round);
        left -= round;
    }
}

int32_t FindTVW(CUSBLibrary& units, int32_t unitChoice) {
    const int32_t found = units.FindUsbUnits(unitChoice - 1, TRUE);
    SendMessage(units.HostWindow(), UM_OPERATION_STATE, kOperationStart,
                units.Model().traits.findReportsUnitCount ? found : 0);
    return found;
}

void CloseDeviceHandle(CUSBLibrary& units) { units.RemoveAllUnits(); }

int16_t GetSerialNO(int32_t unitChoice) { return static_cast<int16_t>(unitChoice - 1); }

BOOL GetFindUSBDevice(const CUSBLibrary& units) { return units.found ? TRUE : FALSE; }

int32_t GetUSBDeviceCount(const CUSBLibrary& units) { return static_cast<int32_t>(units.units.size()); }

int32_t GetUSBDeviceSerialNum(const CUSBLibrary& units, int32_t nUSBDevice) {
    const CUSBDevice* unit = UnitAt(units, nUSBDevice);
    return unit ? unit->unitNumber : -1;
}

int16_t GetUSBDeviceGangStatus(const CUSBLibrary& units, int32_t nUSBDevice) {
    const CUSBDevice* unit = UnitAt(units, nUSBDevice);
    return unit ? static_cast<int16_t>(unit->Status().siteMask) : 0;
}

int16_t GetUSBDeviceStartGangStatus(const CUSBLibrary& units, int32_t nUSBDevice) {
    const CUSBDevice* unit = UnitAt(units, nUSBDevice);
    return unit ? static_cast<int16_t>(unit->Status().startMask) : 0;
}

BOOL ReadDevice(CUSBLibrary& units, const DeviceLookup& lookup, int32_t& selectedDevice,
                const BufferCreator& createBuffer) {
    if (!HaveUnits(units, true)) return FALSE;
    SendState(units, kOperationStart);
    for (const auto& unit : units.units) {
        if (!units.SendCommandFrame(*unit, UC_REPORT_DEVICE, 0, 1)) {
            units.Wait(kCommandEndWaitMs);
            return FALSE;
        }
    }
    const UsbUnitStatus first = units.units.front()->Status();
    for (const auto& unit : units.units) {
        const UsbUnitStatus s = unit->Status();
        if (s.packIndex != first.packIndex || s.deviceNumber != first.deviceNumber) {
            units.Log("The units have selected different devices.");
            units.Wait(kCommandEndWaitMs);
            return FALSE;
        }
    }
    const std::optional<int32_t> index = lookup(first.packIndex, first.deviceNumber);
    if (!index) {
        units.Wait(kCommandEndWaitMs);
        return FALSE;
    }
    selectedDevice = *index;
    if (createBuffer && !createBuffer(*index)) {
        units.Report(MK_ERROR, kCreateBufferFailed);
        return FALSE;
    }
    return TRUE;
}

BOOL SetAutoMode(CUSBLibrary& units, const ChoiceDialog& dialog) {
    if (!HaveUnits(units, true)) return FALSE;
    int choice = 0;
    if (!dialog || !dialog(&choice)) return FALSE;
    return SendAutoMode(units, modes::AutoModeValue(choice));
}

BOOL SetAutoModeSilentMode(CUSBLibrary& units, int16_t nAutoMode) {
    if (!HaveUnits(units, true)) return FALSE;
    return SendAutoMode(units, nAutoMode);
}

BOOL SetComMode(CUSBLibrary& units, const ChoiceDialog& dialog) {
    if (!HaveUnits(units, true)) return FALSE;
    int choice = 0;
    if (!dialog || !dialog(&choice)) return FALSE;
    return SendComMode(units, choice);
}

BOOL SetComModeSilentMode(CUSBLibrary& units, int16_t nComMode) {
    if (!HaveUnits(units, true)) return FALSE;
    return SendComMode(units, nComMode);
}

BOOL SelectInUnits(CUSBLibrary& units, const std::array<uint32_t, 3>& values, BOOL bufferMade) {
    if (!units.found || units.units.empty()) return bufferMade;
    SendState(units, kOperationStart);
    BOOL ok = bufferMade;
    for (const auto& unit : units.units)
        if (!units.SendCommandFrame(*unit, UC_SELECT_DEVICE, units.Link().selectParameter, 1, kSelectWord, values[0],
                                    values[1], values[2]))
            ok = FALSE;
    return ok;
}

BOOL AdapterCheck(CUSBLibrary& units) {
    if (!HaveUnits(units, true)) return FALSE;
    SendState(units, kOperationStart);
    std::vector<uint8_t> block(kBlockBytes);
    for (const auto& unit : units.units) {
        if (!units.SendCommandFrame(*unit, UC_ADAPTER_CHECK, 0, 1)) return FALSE;
        std::fill(block.begin(), block.end(), uint8_t{0});
        const size_t packet = unit->packetSize ? unit->packetSize : units.PacketSize;
        // The receive reports its own failure.
        if (!units.ReceiveBlock(*unit, block, packet ? packet : kBlockBytes)) return FALSE;

        char line[160];
        const std::string name = unit->device ? unit->device->Info().friendlyName : std::string();
        std::snprintf(line, sizeof line, "%s #%d", name.c_str(), unit->slot);
        units.Log(line);
        std::array<adapters::SiteCounts, adapters::kSites> sites;
        for (size_t n = 0; n < sites.size(); ++n) {
            const uint16_t pass = Le16(&block[4 * n]);
            const uint16_t fail = Le16(&block[4 * n + 2]);
            sites[n] = {pass != kNoAdapter && fail != kNoAdapter, pass, fail};
        }
        const uint16_t mask = adapters::LogSites(sites, [&units](const std::string& l) { units.Log(l); });
        UsbUnitStatus status = unit->Status();
        status.startMask = mask;
        status.siteMask = mask;
        unit->SetStatus(status);
        SendState(units, kOperationEnd);
    }
    return TRUE;
}

}  // namespace tvusb
