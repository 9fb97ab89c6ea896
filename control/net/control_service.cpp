// The buffer and service commands of the control.
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/core/adapter_sites.h"
#include "control/buffer/storage/checksum.h"
#include "control/net/control_ctrl.h"
#include "control/core/device_list_export.h"
#include "control/core/dispatch_table.h"
#include "platform/module.h"

namespace {

// Takes the sums of the buffer, releases it, exports the device list and checks the units'
// adapters. The first three work on the control's own buffer and library. The adapter check talks
// to the units in turn: it reads a block of counters from each, logs it and stores the resulting
// mask as the unit's gang status. Notify and Log do nothing without a window, so the commands also
// run without one.
constexpr const char* kNoDeviceRecord = "The selected device is not in the device library.";

void Notify(const CNETLibrary& link, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (link.NotifyWindow) SendMessage(link.NotifyWindow, msg, wParam, lParam);
}

void Log(const CNETLibrary& link, const std::string& text) {
    if (link.NotifyWindow) SendMessageRequest(link.NotifyWindow, MK_LOG, text.c_str());
}

// A std::string must not be built from a null pointer, which the name lookups return for an index
// with no entry.
std::string NameOrEmpty(const char* name) { return name ? std::string(name) : std::string(); }

// One line of the device list, "\r\n" ended. A table index with no entry
// leaves its field empty.
std::string DeviceLine(const CTVKLibrary& lib, int32_t index) {
    // The record is used without a test, so the index must lie below DeviceCount, the count
    // PrintDeviceInfo passes to the export.
    const TVKDeviceRecord& r = *lib.Device(index);
    std::string package;
    // The field joins the package name and the pin count, so "TSOP" with 48 pins gives "TSOP48".
    if (const PinInfoRecord* pin = lib.GetPinInfo(r.PinInfo))
        if (const char* name = lib.GetPackageName(pin->Package)) package = name + std::to_string(pin->PinCount);
    std::string adapter;
    // An adapter with an entry but an empty name prints "None"; an adapter without an entry leaves
    // the field empty.
    if (const char* name = lib.GetAdapterName(r.Adapter)) adapter = *name ? name : "None";
    char number[16];
    // Numbers start at 1 and are padded to four digits: index 0 gives "0001". A number of five
    // digits is written whole.
    std::snprintf(number, sizeof number, "%04d", index + 1);
    return std::string(number) + "\t" + NameOrEmpty(lib.GetManufacturerName(r.Manufacturer)) + "\t" +
           std::string(r.NameView()) + "\t" + package + "\t" + adapter + "\r\n";
}

// Reads four bytes, lowest first, whatever the byte order of the host: 01 02 00 00 gives 513 and
// FF FF FF FF gives -1. The bytes are widened to unsigned before the shift, so the top one does
// not shift into a sign bit.
int32_t Le32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

void CTarvelKActiveXACtrl::BindService() {
    using C = CTarvelKActiveXACtrl;
    dispatch_.Bind<&C::ChecksumCRCGUI>(dispid_k::ChecksumCRCGUI);
    // The trait is read once, at binding, and decides which method answers the same dispatch
    // number. The whole-file variant has no parameter.
    if (values_.traits.releaseAlwaysWhole)
        dispatch_.Bind<&C::ReleaseWholeBufferFile>(dispid_k::ReleaseBufferFile);
    else
        dispatch_.Bind<&C::ReleaseBufferFile>(dispid_k::ReleaseBufferFile);
    dispatch_.Bind<&C::PrintDeviceInfo>(dispid_k::PrintDeviceInfo);
    dispatch_.Bind<&C::AdapterCheck>(dispid_k::AdapterCheck);
}

int32_t CTarvelKActiveXACtrl::ChecksumCRCGUI() {
    Notify(*link_, UM_OPERATION_STATE, kOperationStart, 0);
    const DeviceView* device = library_->View(SelectedDevice);
    if (!device) {
        SendRequest(MK_ERROR, kNoDeviceRecord);
        return FALSE;
    }
    const auto start = static_cast<uint64_t>(device->ChecksumStart);
    const auto end = static_cast<uint64_t>(device->ChecksumEnd);
    tvbuf::CalcChecksum(*buffer_, start, end, *device, &RunFlag);
    tvbuf::CalcCRC(*buffer_, start, end, *device, &RunFlag);
    // The run flag doubles as the result: if a stop cleared it during the sums the answer is
    // FALSE. The caller must therefore set it beforehand.
    return RunFlag.load() != 0 ? TRUE : FALSE;
}

// The value 1 releases the file itself; another value gives up just the view and the mapping, the
// view first because it lies in the mapping.
int32_t CTarvelKActiveXACtrl::ReleaseBufferFile(int32_t bInit) {
    if (bInit == 1) {
        buffer_->ReleaseFile();
    } else {
        buffer_->UnmapBlock(FALSE);
        buffer_->CloseMapping();
    }
    return TRUE;
}

int32_t CTarvelKActiveXACtrl::ReleaseWholeBufferFile() { return ReleaseBufferFile(1); }

void CTarvelKActiveXACtrl::PrintDeviceInfo() {
    if (!HasLibrary()) return;
    ExportDeviceList(platform::JoinPath(CMemoryMapFile::Folder(), kDeviceListFile), library_->DeviceCount(),
                     [this](int32_t i) { return DeviceLine(*library_, i); }, link_->NotifyWindow);
}

int32_t CTarvelKActiveXACtrl::AdapterCheck() {
    if (!link_->Found) return FALSE;
    Notify(*link_, UM_OPERATION_STATE, kOperationStart, 0);
    const std::string token = values_.net->protocolToken;
    for (const auto& unit : link_->Units) {
        const ExchangeResult r = unit->Exchange(token, ProtocolCommand::ADAPTER_CHECK);
        // No reply ends the whole command, while a refusal below skips that unit alone. The result
        // can therefore be TRUE although a unit refused.
        if (!r.received()) return FALSE;
        if (!r.okReply()) {
            std::string result;
            std::vector<std::string> values;
            // A refusal shows either as an unparsed reply that is really UNK_COMMAND, or as a
            // parsed BUSY result.
            if ((!r.parsed && ParseResponse(token, r.reply, ProtocolCommand::UNK_COMMAND, result, values)) ||
                (r.parsed && r.result == tvproto::kResultBusy))
                Log(*link_, values_.net->textNotNetworkMode);
            continue;
        }

        uint8_t block[kAdapterBlockBytes];
        size_t got = 0;
        int timeouts = 0;
        {
            // Held until the block is complete, so that no other exchange under this lock takes
            // part of its bytes.
            std::lock_guard<std::mutex> lock(unit->IoMutex);
            while (got < sizeof block) {
                const platform::IoResult io = unit->Socket.ReceiveExact(block + got, sizeof block - got);
                // Added before the status is tested, as a timeout may come after part of the
                // block. The next call then goes on at block + got for the bytes still owed.
                got += io.bytes;
                if (io.ok()) break;
                if (io.status != platform::IoStatus::Timeout) return FALSE;
                // Counts the timeouts of the whole block, and data arriving in between does not
                // reset the count.
                if (++timeouts >= AdapterBlockTimeouts) return FALSE;
            }
        }

        char line[64];
        std::snprintf(line, sizeof line, values_.net->unitLabelFormat, unit->UnitNumber, unit->Address.c_str());
        Log(*link_, line);
        std::array<adapters::SiteCounts, adapters::kSites> sites;
        for (size_t n = 0; n < sites.size(); ++n) {
            // A site takes eight bytes, the pass count and then the fail count: site 2 has them at
            // offsets 16 and 20. The block must hold eight bytes for each of the kSites sites.
            const uint8_t* pair = block + 8 * n;
            const int32_t pass = Le32(pair);
            const int32_t fail = Le32(pair + 4);
            // A count of -1 in either place marks the site as not valid, so a pass of 5 with a
            // fail of -1 gives false.
            sites[n] = {pass != -1 && fail != -1, pass, fail};
        }
        const uint16_t mask = adapters::LogSites(sites, [this](const std::string& l) { Log(*link_, l); });
        // Both masks are set, so GetGangStatus and GetStartGangStatus agree after a check.
        unit->CurrentGangMask = mask;
        unit->StartGangMask = mask;
        // Sent for each unit that delivered its block, so two such units give two end messages
        // after one start.
        Notify(*link_, UM_OPERATION_STATE, kOperationEnd, 0);
    }
    return TRUE;
}
