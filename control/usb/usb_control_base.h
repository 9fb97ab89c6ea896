// What the control objects of the USB models share: the unit list they own
// and the members that are the same calls on it in every USB model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/core/control_base.h"
#include "control/usb/usb_data_transfer.h"
#include "control/usb/usb_link.h"
#include "control/usb/usb_operations.h"
#include "control/usb/usb_unit_data.h"

// Where a model's vendor header command differs from the Tarvel-W one.
struct UsbHeaderForm {
    // An existing header naming another device asks whether it takes the
    // selected one.
    bool askDeviceChange = true;
    // A new header offers the host sums, not the buffer's last computed ones.
    bool offerHostSums = false;
    // The sums run over the buffer as the header write left it.
    bool sumsAfterWrite = false;
    // A new header keeping the sums it offered gets those of the data behind
    // it written in.
    bool restampKeptSums = true;
};

class CUsbControl : public CControlBase {
public:
    tvusb::CUSBLibrary& Units() { return *units_; }

    void CloseDeviceHandle();
    int16_t GetSerialNO();
    int32_t GetFindUSBDevice();
    void SerialConfigEnable(int32_t bEnable);
    int32_t Erase();
    int32_t Blank();
    int32_t Program();
    int32_t Verify();
    int32_t Read();
    int32_t Auto();
    int32_t IDCheck();
    // The break frame to every unit, sent by the unit list's break thread
    // (the caller never waits for a unit), then the model's pause, in which
    // the calling thread handles its messages.
    void USBBreak();
    int32_t SetAutoMode();
    int32_t SetAutoModeSilentMode(int16_t nAutoMode);
    int32_t SetComMode();
    int32_t SetComModeSilentMode(int16_t nComMode);
    // The unit EEPROM dialog on the units the control holds, and its
    // members.
    void SetupEEPROM();
    int16_t ReadEEPROM(int16_t nUSBDevice);
    int32_t WriteEEPROM(int16_t nUSBDevice, int16_t nSerialNO);
    // The unit of that number becomes the unit choice; its library is loaded.
    void SetSerialNO(int16_t nSerialNO);
    // The option dialog; a changed unit choice switches the buffer file and
    // the library and has the host search again.
    void SetConfig();
    // The library stored in the first unit, then ReloadLibrary.
    int32_t UploadLibrary();
    // The size of the buffer as it is: 0 while none is made.
    CY GetBufferSize();
    // Deletes the buffer file; the sums taken over it go with it.
    int32_t ReleaseBufferFile();

    // The library of the unit choice, the selection kept where it exists and
    // the buffer sized for it. FALSE when no library could be loaded.
    virtual BOOL ReloadLibrary() = 0;
    // The whole buffer filled with the DefaultData byte under the run flag.
    virtual int32_t ClearBuffer() = 0;

    // Binds the members above by name into `map` (a model whose table
    // lacks one leaves it out).
    template <class Map>
    static void BindUsbMembers(Map& map);

    uint16_t HostChecksum = 0;  // of the last host computation
    uint16_t HostCRC = 0;
    uint16_t UnitChecksum = 0;  // agreed by all units at the last unit checksum
    uint16_t UnitCRC = 0;

protected:
    explicit CUsbControl(const ModelValues& values);
    ~CUsbControl() override;

    void OnCreateLink(HWND own, HWND parent) override;
    // The unit choice and selected device the host hands over; the library
    // of that unit is loaded.
    void InitUnits(int16_t nSerial, int32_t nDevice);
    // The device list of `unit` into the library file of `index` (the unit
    // choice minus one); the receive reports its own failures.
    virtual BOOL ReceiveUnitLibrary(int32_t index, tvusb::CUSBDevice& unit) = 0;
    // A message of `kind` to the host window; IDNO without one.
    LRESULT SendRequest(MessageKind kind, const std::string& text);
    int32_t UnitChoice();
    // Whether the unit list holds an open unit; the "Not find" warning when
    // not.
    bool HasUnit();
    // A selection of `device` made its buffer (`made`) or did not; until a
    // selection makes one, the buffer and the sums are not the selected
    // device's: the sums taken over the old buffer are dropped.
    void NoteSelectionBuffer(bool made, const std::string& device);
    // False, with the reason in the log, while the selected device has no
    // buffer of its own.
    bool SelectionHasBuffer();
    // After a library reload that failed: when a buffer was there and none
    // is now, the log says it was for want of the unit target's library.
    void SayWhyNoBuffer();
    // The vendor header dialog and the header written in front of the data
    // of `deviceName` (with the library's version text); the buffer's sums
    // become the host sums. FALSE without a buffer (logged) or when the
    // header was not written.
    BOOL RunHeaderCommand(const std::string& deviceName, const std::string& libraryText,
                          const UsbHeaderForm& form = {});
    // A vendor or SMD header at the buffer start allows the data download of
    // the selected device: its sums are the host sums, `manufacturer` may
    // carry it; a header naming another device only warns. Else the warning
    // (or a log line without a selected device) and false.
    bool LeadingHeaderAllows(const DeviceCatalog& library, std::string_view manufacturer);
    // The host sums are those of the buffer as the download sends it: taken
    // again when the buffer changed since they were. False, with the reason
    // in the log, when they cannot be.
    bool HostSumsHold(const DeviceCatalog& library);
    // One of the device operations on every open unit. One that programs or
    // compares with the data in the units is refused, with the reason logged
    // and no frame sent, while an open unit does not hold the buffer as it is
    // (a download to it failed or was stopped, or the buffer or the selected
    // device changed after it, or a Read replaced it).
    int32_t RunOperation(tvusb::DeviceOperation operation);
    // What a transfer to the units sends: the buffer's data (or a file in its
    // place), or a CRC table over it.
    enum class UnitSend { Data, File, Table };
    // Runs `send`, a transfer of `kind` to every open unit, and notes what the
    // units hold after it. A transfer that told the units of data that did
    // not all come opens the units again (unless its stop did), so that none
    // waits for the rest. Within another transfer it is part of that one.
    BOOL SendToUnits(UnitSend kind, const std::function<BOOL()>& send);
    // The block transfers' view of this control.
    tvusb::DataTransfer UnitTransfer();
    // A whole upload from the first unit ended well: that unit holds the
    // buffer as it is now. Returns TRUE.
    BOOL NoteUploaded();
    // The whole buffer filled with the DefaultData byte under the run flag;
    // without a buffer FALSE, with why in the log (no buffer, or no library
    // when `hasLibrary` is false). A fill stopped by the run flag says so;
    // one whose write failed has said why and what the buffer holds.
    int32_t FillWholeBuffer(bool hasLibrary);
    // The clear of a buffer just made for a selection, between the start
    // and end notices of CC_CLEAR_BUFFER. A write that failed sets
    // clearFailed_: the command that made the buffer answers FALSE.
    void ClearOnSelection();
    bool clearFailed_ = false;  // the newest buffer's clear on selection failed
    // Device Check's lookup of the units' device in `library`: without a
    // device library there is nothing to look it up in, and the log says so.
    tvusb::DeviceLookup LookupInLibrary(const DeviceCatalog& library, tvusb::DeviceLookup lookup);
    // The file open of the selected device, with its dialog or silent (the
    // file `path` of `fileType`: 1 binary, else hexadecimal text); the sums
    // the load computed become the host sums. The dialog open hands the
    // file back in `*chosen`.
    BOOL OpenFile(bool silent, std::string path, int16_t fileType, std::string* chosen);

    std::unique_ptr<tvusb::CUSBLibrary> units_;  // owned unit list

private:
    // No sum taken before holds for the buffer from now on.
    void DropSums();
    tvusb::BufferState BufferNow() const;
    // The buffer's size and sums as last taken, when they describe its
    // bytes now (sums of 0 and 0 stand for an image without its header).
    std::optional<tvusb::BufferBytes> BytesTaken() const;
    // The same, taken again under the run flag when the buffer changed since.
    tvusb::BytesNow BytesOfBuffer();

    std::string noBufferFor_;  // the selected device whose buffer could not be made
    tvusb::UnitHoldings holdings_;  // what the units hold
    bool unitsTold_ = false;        // the transfer that runs told the units of data
    bool unitsSearched_ = false;    // and searched them again after a stop
    bool sending_ = false;          // a transfer to the units runs
};

template <class Map>
void CUsbControl::BindUsbMembers(Map& map) {
    using C = CUsbControl;
#define TARVEL_BIND_USB(name) map.template BindByName<&C::name>(#name);
    TARVEL_BIND_USB(CloseDeviceHandle)
    TARVEL_BIND_USB(GetSerialNO)
    TARVEL_BIND_USB(GetFindUSBDevice)
    TARVEL_BIND_USB(SerialConfigEnable)
    TARVEL_BIND_USB(Erase)
    TARVEL_BIND_USB(Blank)
    TARVEL_BIND_USB(Program)
    TARVEL_BIND_USB(Verify)
    TARVEL_BIND_USB(Read)
    TARVEL_BIND_USB(Auto)
    TARVEL_BIND_USB(IDCheck)
    TARVEL_BIND_USB(USBBreak)
    TARVEL_BIND_USB(SetAutoMode)
    TARVEL_BIND_USB(SetAutoModeSilentMode)
    TARVEL_BIND_USB(SetComMode)
    TARVEL_BIND_USB(SetComModeSilentMode)
    TARVEL_BIND_USB(SetupEEPROM)
    TARVEL_BIND_USB(ReadEEPROM)
    TARVEL_BIND_USB(WriteEEPROM)
    TARVEL_BIND_USB(SetSerialNO)
    TARVEL_BIND_USB(SetConfig)
    TARVEL_BIND_USB(UploadLibrary)
    TARVEL_BIND_USB(GetBufferSize)
    TARVEL_BIND_USB(ReleaseBufferFile)
#undef TARVEL_BIND_USB
}
