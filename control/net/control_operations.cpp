// Device operations of the control on its programmer units, the stop request
// and the accessors the host reads while an operation runs.
#include <cstdio>

#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "control/net/operations.h"

namespace {

// Runs the device operations on the units and gives the host their results to poll. The operations
// go to tvops with the link and the run flag of the control, and Program, Verify and Auto first
// ask UnitsHoldBuffer. ChecksumCRCTVK leaves its sums in two members, which the getters return
// through this function as four upper-case digits, 0x1A as "001A". The per-unit getters find their
// unit by list position through UnitAt.
std::string Hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

}  // namespace

void CTarvelKActiveXACtrl::BindOperations() {
    using C = CTarvelKActiveXACtrl;
    dispatch_.Bind<&C::Erase>(dispid_k::Erase);
    dispatch_.Bind<&C::Blank>(dispid_k::Blank);
    dispatch_.Bind<&C::Program>(dispid_k::Program);
    dispatch_.Bind<&C::Verify>(dispid_k::Verify);
    dispatch_.Bind<&C::Read>(dispid_k::Read);
    dispatch_.Bind<&C::Auto>(dispid_k::Auto);
    dispatch_.Bind<&C::IDCheck>(dispid_k::IDCheck);
    dispatch_.Bind<&C::ProgramVerify>(dispid_k::ProgramVerify);
    dispatch_.Bind<&C::ChecksumCRCTVK>(dispid_k::ChecksumCRCTVK);
    dispatch_.Bind<&C::UserBreak>(dispid_k::UserBreak);
    dispatch_.Bind<&C::GetGangStatus>(dispid_k::GetGangStatus);
    dispatch_.Bind<&C::GetStartGangStatus>(dispid_k::GetStartGangStatus);
    dispatch_.Bind<&C::GetCheckSumTVK>(dispid_k::GetCheckSumTVK);
    dispatch_.Bind<&C::GetCRCSumTVK>(dispid_k::GetCRCSumTVK);
    dispatch_.Bind<&C::GetNETDeviceCount>(dispid_k::GetNETDeviceCount);
    dispatch_.Bind<&C::GetFindNETDevice>(dispid_k::GetFindNETDevice);
    dispatch_.Bind<&C::GetNETDeviceSerialNum>(dispid_k::GetNETDeviceSerialNum);
}

int32_t CTarvelKActiveXACtrl::Erase() { return tvops::RunOperation(*link_, RunFlag, ProtocolCommand::ERASE, CC_ERASE); }
int32_t CTarvelKActiveXACtrl::Blank() { return tvops::RunOperation(*link_, RunFlag, ProtocolCommand::BLANK, CC_BLANK); }
// The operations that put the units' data into devices or compare with it
// run only while the units hold the buffer as far as the link knows.
int32_t CTarvelKActiveXACtrl::Program() {
    if (!UnitsHoldBuffer("Program")) return FALSE;
    return tvops::RunOperation(*link_, RunFlag, ProtocolCommand::PROGRAM, CC_PROGRAM);
}
int32_t CTarvelKActiveXACtrl::Verify() {
    if (!UnitsHoldBuffer("Verify")) return FALSE;
    return tvops::RunOperation(*link_, RunFlag, ProtocolCommand::VERIFY, CC_VERIFY);
}
// Needs no UnitsHoldBuffer test, as reading does not put the units' data into a device or compare
// with it.
int32_t CTarvelKActiveXACtrl::Read() { return tvops::RunOperation(*link_, RunFlag, ProtocolCommand::READ, CC_READ); }
int32_t CTarvelKActiveXACtrl::Auto() {
    if (!UnitsHoldBuffer("Auto")) return FALSE;
    return tvops::RunOperation(*link_, RunFlag, ProtocolCommand::AUTO, CC_AUTO);
}
int32_t CTarvelKActiveXACtrl::IDCheck() { return tvops::IdCheckAll(*link_, RunFlag); }

// This model offers no program-and-verify.
int32_t CTarvelKActiveXACtrl::ProgramVerify() {
    // The window hears a start if units were found, but nothing is sent to them and the result is
    // FALSE.
    if (link_->Found && link_->NotifyWindow)
        SendMessage(link_->NotifyWindow, UM_OPERATION_STATE, kOperationStart, 0);
    return FALSE;
}

// Must run before GetCheckSumTVK and GetCRCSumTVK can give the units' sums, as it passes their
// members to be filled.
int32_t CTarvelKActiveXACtrl::ChecksumCRCTVK() {
    // The units' reports count against the buffer as it is before they are asked.
    return tvops::UnitsChecksum(*link_, RunFlag, &UnitChecksum, &UnitCRC, Buffer().ChangeCount());
}

// Works through the link alone; the run flag of the control is not changed here.
void CTarvelKActiveXACtrl::UserBreak() { tvops::BreakAll(*link_); }


// Returns a borrowed pointer: the link's list owns the unit, so it must not be kept across a
// change of that list. With two units, positions 0 and 1 are valid, and -1 or 2 gives null.
CNETDevice* CTarvelKActiveXACtrl::UnitAt(int32_t position) const {
    // The negative test must come before the cast to size_t, which would turn -1 into a huge
    // index.
    if (position < 0 || position >= link_->UnitCount()) return nullptr;
    return link_->Units[static_cast<size_t>(position)].get();
}

// An unknown position gives 0, the same as a mask with no bit set. A mask with its top bit set
// comes back negative, 0x8000 as -32768, so the host must look at the bits and not at the sign.
int16_t CTarvelKActiveXACtrl::GetGangStatus(int32_t nDevice) {
    const CNETDevice* unit = UnitAt(nDevice);
    return unit ? static_cast<int16_t>(unit->CurrentGangMask.load()) : 0;
}

int16_t CTarvelKActiveXACtrl::GetStartGangStatus(int32_t nDevice) {
    const CNETDevice* unit = UnitAt(nDevice);
    // The mask is loaded atomically, so the host may poll it while an operation updates it.
    return unit ? static_cast<int16_t>(unit->StartGangMask.load()) : 0;
}

std::string CTarvelKActiveXACtrl::GetCheckSumTVK() { return Hex4(UnitChecksum); }
std::string CTarvelKActiveXACtrl::GetCRCSumTVK() { return Hex4(UnitCRC); }
int32_t CTarvelKActiveXACtrl::GetNETDeviceCount() { return link_->UnitCount(); }
int32_t CTarvelKActiveXACtrl::GetFindNETDevice() { return link_->Found; }

// Returns the unit's own number, which need not equal its position in the list; -1 means there is
// no unit at that position.
int32_t CTarvelKActiveXACtrl::GetNETDeviceSerialNum(int32_t nNETDevice) {
    const CNETDevice* unit = UnitAt(nNETDevice);
    return unit ? unit->UnitNumber : -1;
}
