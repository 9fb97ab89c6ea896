/*
 * Fetches a unit's device library over its socket and stores it as a cache file. GetLibrary drives
 * the sequence: the library version decides the size of a device record, then the device list and
 * the four name lists follow, each as a counted reply and a bulk block of records. The lists share
 * one exchange routine that holds the unit's lock from request to last byte and hands back an
 * outcome, which is reported once the lock is free. The tables are written out only when every
 * list has arrived.
 */
#include "control/link/library_download.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "control/link/messages.h"
#include "control/link/model_values.h"
#include "control/link/net_library.h"
#include "control/link/protocol.h"

namespace {

constexpr const char* kListRefused = "Library list refused: %llu records of %zu bytes are more than a library holds.";
constexpr const char* kListIncomplete = "Library transfer incomplete: %zu of %zu bytes received.";

// What one list exchange gave; the reports are sent after the unit's lock is
// released.
struct ListOutcome {
    bool ok = false;
    bool notNetworkMode = false;
    std::string report;
    // With ok set this holds count records of the requested size; after a refusal or a broken
    // transfer it is empty. A count of 0 with ok set is a valid empty list.
    std::vector<uint8_t> bytes;
    size_t count = 0;
};

// Reads the reply a second time, now as an answer to UNK_COMMAND, and only if it did not parse as
// an answer to the command sent. The parsed result and values are dropped; only the match counts.
bool IsUnknownCommandReply(std::string_view token, const ExchangeResult& r) {
    std::string result;
    std::vector<std::string> values;
    return !r.parsed && ParseResponse(token, r.reply, ProtocolCommand::UNK_COMMAND, result, values);
}

// Text beyond 255 characters is cut off by snprintf.
template <typename... Args>
std::string Format(const char* format, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// The request, its reply and the records that follow it, under the unit's lock.
ListOutcome ExchangeList(const CNETLibrary& link, CNETDevice& unit, ProtocolCommand command, size_t recordSize,
                         bool reportNotNetworkMode) {
    ListOutcome out;
    const std::string_view token = link.Values().protocolToken;
    // Held across the request and the bulk receive, since the records follow the reply on the same
    // socket and another exchange in between would take their bytes.
    std::lock_guard<std::mutex> lock(unit.IoMutex);
    ExchangeResult r = Exchange(unit.Socket, token, command);
    if (!r.okReply()) {
        // Needs a reply that arrived and says busy or unknown command; a silent or broken
        // connection does not set it. The name lists pass false and so never raise this report.
        out.notNetworkMode = reportNotNetworkMode && r.received() &&
                             ((r.parsed && r.result == tvproto::kResultBusy) || IsUnknownCommandReply(token, r));
        return out;
    }
    const std::string text = r.values.empty() ? std::string() : r.values[0];
    char* end = nullptr;
    errno = 0;
    const unsigned long long count = std::strtoull(text.c_str(), &end, 10);
    // Dividing the limit keeps the product below from overflowing. The text must be a number to
    // its end: "12x" stops at the x and is refused, as is a reply without a value.
    if (text.empty() || *end != '\0' || errno == ERANGE || count > tvlib::kMaxListBytes / recordSize) {
        out.report = Format(kListRefused, count, recordSize);
        return out;
    }
    const size_t total = static_cast<size_t>(count) * recordSize;
    out.bytes.assign(total, 0);
    size_t received = 0;
    if (tvlib::BulkReceive(unit.Socket, out.bytes.data(), total, &received) != tvlib::BulkStatus::Ok) {
        out.report = Format(kListIncomplete, received, total);
        out.bytes.clear();
        return out;
    }
    out.count = static_cast<size_t>(count);
    out.ok = true;
    return out;
}

void Report(const CNETLibrary& link, const ListOutcome& o) {
    if (o.notNetworkMode) SendMessageRequest(link.NotifyWindow, MK_LOG, link.Values().textNotNetworkMode);
    if (!o.report.empty()) SendMessageRequest(link.NotifyWindow, MK_LOG, o.report.c_str());
}

template <size_t N>
void Terminate(char (&field)[N]) {
    field[N - 1] = '\0';
}

// Copies the received bytes straight over the records, so Record must have the same layout as the
// unit sends. Names are not terminated here; the callers do that where a record has one.
template <typename Record>
bool ReceiveNameList(const CNETLibrary& link, CNETDevice& unit, ProtocolCommand command,
                     std::vector<Record>& records) {
    records.clear();
    ListOutcome o = ExchangeList(link, unit, command, sizeof(Record), false);
    Report(link, o);
    if (!o.ok) return false;
    records.resize(o.count);
    if (o.count) std::memcpy(static_cast<void*>(records.data()), o.bytes.data(), o.bytes.size());
    return true;
}

}  // namespace

tvlib::BulkStatus tvlib::BulkReceive(platform::TcpSocket& socket, uint8_t* data, size_t length, size_t* received) {
    size_t done = 0;
    int timeouts = 0;
    BulkStatus status = BulkStatus::Ok;
    while (done < length) {
        // A transfer of 150000 bytes is asked for as 65536, 65536 and 18928.
        const size_t ask = std::min(length - done, kBulkChunk);
        platform::IoResult r = socket.ReceiveExact(data + done, ask);
        // Counted before the status is looked at, so bytes that came with a time-out are kept and
        // the next call continues behind them.
        done += r.bytes;
        if (r.status == platform::IoStatus::Ok) continue;
        if (r.status == platform::IoStatus::Timeout) {
            // A call that got something was only slow; one that got nothing
            // is a time-out of the transfer.
            if (r.bytes == 0 && ++timeouts > kBulkTimeoutsAllowed) {
                status = BulkStatus::TimedOut;
                break;
            }
            continue;
        }
        status = r.status == platform::IoStatus::Closed ? BulkStatus::Closed : BulkStatus::Error;
        break;
    }
    // Set on failure too; the incomplete-transfer report takes its byte count from here.
    if (received) *received = done;
    return status;
}

tvlib::LibraryVersionAnswer tvlib::QueryLibraryVersion(const CNETLibrary& link, CNETDevice& unit) {
    const std::string_view token = link.Values().protocolToken;
    ExchangeResult r = unit.Exchange(token, ProtocolCommand::LIBVER_REQUEST);
    LibraryVersionAnswer answer;
    if (r.okReply()) {
        answer.format = LibraryFormat::Known;
        // An OK reply without a value is still Known, with an empty version.
        answer.version = r.values.empty() ? std::string() : r.values[0].substr(0, tvproto::kTextChars);
    } else if (r.received() && IsUnknownCommandReply(token, r)) {
        answer.format = LibraryFormat::UnknownCommand;
    }
    return answer;
}

// The empty text does not tell an unknown command from a failed exchange; ReceiveDeviceList needs
// that difference and asks QueryLibraryVersion itself.
std::string GetLibraryVersion(const CNETLibrary& link, CNETDevice& unit) {
    return tvlib::QueryLibraryVersion(link, unit).version;
}

bool ReceiveDeviceList(const CNETLibrary& link, CNETDevice& unit, std::vector<TVKDeviceRecord>& records) {
    records.clear();
    const tvlib::LibraryVersionAnswer version = tvlib::QueryLibraryVersion(link, unit);
    // Only a failed query stops here. A unit that does not know the request goes on with an empty
    // version, from which the record size is chosen.
    if (version.format == tvlib::LibraryFormat::Failed) return false;
    const size_t recordSize = tvlib::DeviceRecordSizeFor(version.version);
    ListOutcome o = ExchangeList(link, unit, ProtocolCommand::DEVICE_LIST_REQUEST, recordSize, true);
    Report(link, o);
    if (!o.ok) return false;
    records.assign(o.count, TVKDeviceRecord{});
    // Records of the current size are copied as they are; the two other formats are converted one
    // by one into the zeroed records made above.
    if (recordSize == tvlib::kDeviceRecordSize) {
        if (o.count) std::memcpy(static_cast<void*>(records.data()), o.bytes.data(), o.bytes.size());
    } else if (recordSize == tvlib::kV2DeviceRecordSize) {
        ConvertV2Devices(o.bytes.data(), records.data(), o.count);
    } else {
        ConvertV1Devices(o.bytes.data(), records.data(), o.count);
    }
    for (auto& d : records) TerminateNames(d);
    return true;
}

bool ReceiveManufacturerList(const CNETLibrary& link, CNETDevice& unit, std::vector<ManufacturerRecord>& records) {
    if (!ReceiveNameList(link, unit, ProtocolCommand::MANUFACTURER_LIST_REQUEST, records)) return false;
    for (auto& r : records) Terminate(r.Name);
    return true;
}

bool ReceiveAdapterList(const CNETLibrary& link, CNETDevice& unit, std::vector<AdapterRecord>& records) {
    if (!ReceiveNameList(link, unit, ProtocolCommand::ADAPTER_LIST_REQUEST, records)) return false;
    for (auto& r : records) Terminate(r.Name);
    return true;
}

bool ReceivePackageList(const CNETLibrary& link, CNETDevice& unit, std::vector<PackageRecord>& records) {
    if (!ReceiveNameList(link, unit, ProtocolCommand::PACKAGE_LIST_REQUEST, records)) return false;
    for (auto& r : records) Terminate(r.Name);
    return true;
}

bool ReceivePinInfoList(const CNETLibrary& link, CNETDevice& unit, std::vector<PinInfoRecord>& records) {
    return ReceiveNameList(link, unit, ProtocolCommand::PININFO_LIST_REQUEST, records);
}

BOOL CNETLibrary::GetLibrary(int32_t unitSelection, CNETDevice* unit) {
    if (!unit) return FALSE;
    // Collected in a local, so a list that fails leaves the cache file untouched.
    TVKLibraryTables tables;
    if (!ReceiveDeviceList(*this, *unit, tables.Devices)) return FALSE;
    // All four are asked for, in this order, even after one failed.
    bool ok = ReceiveManufacturerList(*this, *unit, tables.Manufacturers);
    // The call stands left of && so that it runs even when ok is already false.
    ok = ReceiveAdapterList(*this, *unit, tables.Adapters) && ok;
    ok = ReceivePackageList(*this, *unit, tables.Packages) && ok;
    ok = ReceivePinInfoList(*this, *unit, tables.PinInfos) && ok;
    if (!ok) return FALSE;

    // Cut one short of the size to leave room for the closing NUL.
    const std::string version = unit->FirmwareVersion.substr(0, tvlib::kLibraryVersionSize - 1);
    std::string error;
    if (!tvlib::WriteCacheFile(tvlib::CacheFilePath(values_, PerUnitFiles != FALSE, unitSelection), tables, version,
                               &error)) {
        Log(error.c_str());
        return FALSE;
    }
    if (!version.empty()) {
        if (Library) {
            std::memset(Library->LibraryVersion, 0, sizeof Library->LibraryVersion);
            std::memcpy(Library->LibraryVersion, version.data(), version.size());
        }
        // The message carries a pointer into the local version text, valid only until this method
        // returns; a receiver that needs it longer must copy it.
        if (NotifyWindow)
            SendMessage(NotifyWindow, UM_FIRMWARE_VERSION, reinterpret_cast<WPARAM>(version.c_str()), 0);
    }
    return TRUE;
}
