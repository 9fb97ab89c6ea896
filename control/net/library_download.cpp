/*
 * Fetches a unit's library over the network as five lists and stores it as a cache file. A list is
 * one request whose reply gives a record count, with the raw records following on the same stream;
 * ExchangeList does this under the unit's lock and BulkReceive reads the records. The device list
 * goes first and is preceded by a version query, because the version decides how long a device
 * record is. GetLibrary collects the tables in a local object and writes the cache only when all
 * lists arrived. A run flag of 0 stops the work between lists and between the short waits of a
 * receive.
 */
#include "control/net/library_download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "control/net/net_library.h"
#include "control/net/protocol.h"

namespace {

// Format hands these to snprintf unchecked, so the arguments must fit by type and order: size_t
// for %zu, unsigned long long for %llu.
constexpr const char* kListRefused = "Library list refused: %llu records of %zu bytes are more than a library holds.";
constexpr const char* kListIncomplete = "Library transfer incomplete: %zu of %zu bytes received.";
constexpr const char* kListStopped = "Library transfer stopped: %zu of %zu bytes received.";
constexpr const char* kListOverdue = "Library transfer overdue: %zu of %zu bytes received in %llu ms.";

// Without a flag the download cannot be stopped; with one, 0 means stop.
bool Stopped(const std::atomic<int32_t>* runFlag) { return runFlag && runFlag->load() == 0; }

tvlib::BulkLimits LimitsOf(const CNETLibrary& link, const std::atomic<int32_t>* runFlag) {
    const LinkTimings& t = link.Timings();
    // Filled by position, so the order here has to follow the fields of BulkLimits.
    return {runFlag, t.bulkFloorMs, t.bulkMinBytesPerSecond, t.bulkPollMs};
}

// What one list exchange gave; the reports are sent after the unit's lock is
// released.
struct ListOutcome {
    // Set last, when every announced record has arrived; `bytes` and `count` are of use only then.
    bool ok = false;
    bool notNetworkMode = false;
    std::string report;
    std::vector<uint8_t> bytes;
    size_t count = 0;
};

// A unit that does not know a command answers with UNK_COMMAND, which fails to parse as a reply to
// the request; hence the second look at the raw text.
bool IsUnknownCommandReply(std::string_view token, const ExchangeResult& r) {
    std::string result;
    std::vector<std::string> values;
    return !r.parsed && ParseResponse(token, r.reply, ProtocolCommand::UNK_COMMAND, result, values);
}

template <typename... Args>
std::string Format(const char* format, Args... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Why a list request got no list, naming the unit.
std::string FailedExchangeText(const CNETLibrary& link, const CNETDevice& unit, ProtocolCommand command,
                               const ExchangeResult& r) {
    // Ok as a status means only that a reply came in whole. This function is called when it was no
    // "OK" reply, so a parsed one is a refusal and its result is added in brackets.
    const char* why = "refused";
    switch (r.status) {
        case ExchangeStatus::Ok: why = r.parsed ? "refused" : "gave an answer of another kind to"; break;
        case ExchangeStatus::Refused: why = "could not be asked"; break;
        case ExchangeStatus::SendFailed: why = "could not be sent"; break;
        case ExchangeStatus::HeaderFailed: why = "did not answer"; break;
        case ExchangeStatus::BadLength: why = "gave an unreadable answer to"; break;
        case ExchangeStatus::TextFailed: why = "gave a short answer to"; break;
        case ExchangeStatus::OutOfStep: why = "was out of step before"; break;
    }
    std::string text = std::string(link.Values().modelName) + " (" + unit.Address + ") " + why + " " +
                       std::string(CommandName(command));
    if (r.status == ExchangeStatus::Ok && r.parsed) text += " (" + r.result + ")";
    return text + ".";
}

// The request, its reply and the records that follow it, under the unit's lock.
ListOutcome ExchangeList(const CNETLibrary& link, CNETDevice& unit, ProtocolCommand command, size_t recordSize,
                         bool reportNotNetworkMode, const std::atomic<int32_t>* runFlag) {
    ListOutcome out;
    const std::string_view token = link.Net().protocolToken;
    // Covers the request, the count and the records. The records have no header of their own, so
    // another exchange in between would read them as its reply.
    std::lock_guard<std::mutex> lock(unit.IoMutex);
    ExchangeResult r = Exchange(unit.Socket, token, command);
    if (!r.okReply()) {
        // Either the network-mode line or the report is set, not both. Callers passing false get
        // BUSY and unknown commands as an ordinary report.
        out.notNetworkMode = reportNotNetworkMode && r.received() &&
                             ((r.parsed && r.result == tvproto::kResultBusy) || IsUnknownCommandReply(token, r));
        if (!out.notNetworkMode) out.report = FailedExchangeText(link, unit, command, r);
        return out;
    }
    const std::string text = r.values.empty() ? std::string() : r.values[0];
    char* end = nullptr;
    errno = 0;
    const unsigned long long count = std::strtoull(text.c_str(), &end, 10);
    // The whole text must be a number: "12x" stops at the x and is refused. Dividing the limit by
    // the record size, instead of multiplying the count, keeps the product below from overflowing.
    // A count of 0 passes and gives an empty list.
    if (text.empty() || *end != '\0' || errno == ERANGE || count > tvlib::kMaxListBytes / recordSize) {
        out.report = Format(kListRefused, count, recordSize);
        return out;
    }
    const size_t total = static_cast<size_t>(count) * recordSize;
    out.bytes.assign(total, 0);
    size_t received = 0;
    const tvlib::BulkLimits limits = LimitsOf(link, runFlag);
    const tvlib::BulkStatus status = tvlib::BulkReceive(unit.Socket, out.bytes.data(), total, &received, limits);
    if (status != tvlib::BulkStatus::Ok) {
        if (status == tvlib::BulkStatus::Stopped)
            out.report = Format(kListStopped, received, total);
        else if (status == tvlib::BulkStatus::Overdue)
            out.report = Format(kListOverdue, received, total,
                                static_cast<unsigned long long>(tvlib::BulkDeadlineMs(total, limits)));
        else
            out.report = Format(kListIncomplete, received, total);
        // Records received before the break are dropped, so part of a list is not taken for a
        // whole one.
        out.bytes.clear();
        return out;
    }
    out.count = static_cast<size_t>(count);
    out.ok = true;
    return out;
}

void Report(const CNETLibrary& link, const ListOutcome& o) {
    if (o.notNetworkMode) SendMessageRequest(link.NotifyWindow, MK_LOG, link.Net().textNotNetworkMode);
    if (!o.report.empty()) SendMessageRequest(link.NotifyWindow, MK_LOG, o.report.c_str());
}

// A name or pin-information list; names keep all of their field.
template <typename Record>
bool ReceiveTable(const CNETLibrary& link, CNETDevice& unit, ProtocolCommand command, std::vector<Record>& records,
                  const std::atomic<int32_t>* runFlag) {
    // Emptied first, so after a failure the caller finds no records of an earlier download.
    records.clear();
    ListOutcome o = ExchangeList(link, unit, command, Record::kWireSize, false, runFlag);
    Report(link, o);
    if (!o.ok) return false;
    tvlib::TableFromWire(o.bytes.data(), o.count, records);
    return true;
}

}  // namespace

// The time allowed grows with the size: a floor of 10000 ms and 1000000 bytes at 50000 bytes per
// second give 10000 + 20000 = 30000 ms. A rate of 0 leaves just the floor, and a negative floor
// counts as 0.
uint64_t tvlib::BulkDeadlineMs(size_t length, const BulkLimits& limits) {
    const uint64_t floor = limits.floorMs > 0 ? static_cast<uint64_t>(limits.floorMs) : 0;
    if (limits.minBytesPerSecond == 0) return floor;
    return floor + static_cast<uint64_t>(length) * 1000 / limits.minBytesPerSecond;
}

// Three limits work side by side: the run flag, a deadline for the whole transfer, and a number of
// quiet spells. `received` may be null; otherwise it gets the bytes that arrived, whatever the
// outcome.
tvlib::BulkStatus tvlib::BulkReceive(platform::TcpSocket& socket, uint8_t* data, size_t length, size_t* received,
                                     const BulkLimits& limits) {
    using Clock = std::chrono::steady_clock;
    using Ms = std::chrono::milliseconds;
    // Receives wait at most one poll interval, so that the run flag and the
    // deadline are seen while a unit trickles. The socket's receive time-out
    // still says how long a quiet socket takes to count as one time-out: the
    // last wait of a quiet spell ends exactly there.
    const int sendMs = socket.SendTimeout();
    const int callMs = socket.ReceiveTimeout();
    const int pollMs = std::max(limits.pollMs, 1);

    // Tracked so that the socket is touched only when the wait changes, and so that the end knows
    // whether to restore it.
    int setMs = callMs;  // the receive time-out the socket holds now
    const auto deadline = Clock::now() + Ms(BulkDeadlineMs(length, limits));
    auto quietSince = Clock::now();
    size_t done = 0;
    int timeouts = 0;
    BulkStatus status = BulkStatus::Ok;
    while (done < length) {
        // Looked at before the deadline, so a stop is reported as a stop even when the time is
        // also up. A length of 0 skips the loop and returns Ok.
        if (limits.runFlag && limits.runFlag->load() == 0) {
            status = BulkStatus::Stopped;
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            status = BulkStatus::Overdue;
            break;
        }
        int waitMs = pollMs;
        bool endsQuietSpell = false;
        // With a time-out of 1000 ms and polls of 300 ms, a silent unit is waited for in steps of
        // 300, 300, 300 and 100 ms; only the last ends the spell. A negative time-out leaves
        // spells to QuietTimeout, while the deadline still applies.
        if (callMs >= 0) {
            const long long quiet = std::chrono::duration_cast<Ms>(now - quietSince).count();
            const long long left = std::max<long long>(callMs - quiet, 0);
            if (left <= pollMs) {
                waitMs = static_cast<int>(left);
                endsQuietSpell = true;
            }
        }
        if (waitMs != setMs) socket.SetTimeouts(sendMs, setMs = waitMs);
        const platform::IoResult r = socket.ReceiveExact(data + done, std::min(length - done, kBulkChunk));
        // Counted before the status is looked at, because a receive that timed out may still have
        // brought part of its bytes. Those bytes also start the quiet time anew.
        done += r.bytes;
        if (r.bytes > 0) quietSince = Clock::now();
        if (r.status == platform::IoStatus::Ok) continue;
        if (r.status == platform::IoStatus::Timeout) {
            // A unit's own word that it went quiet ends the spell at once.
            if ((endsQuietSpell && r.bytes == 0) || socket.QuietTimeout()) {
                // The count covers the whole transfer: data arriving between two spells does not
                // reset it. Passing kBulkTimeoutsAllowed ends the receive.
                if (++timeouts > kBulkTimeoutsAllowed) {
                    status = BulkStatus::TimedOut;
                    break;
                }
                quietSince = Clock::now();
            }
            continue;
        }
        status = r.status == platform::IoStatus::Closed ? BulkStatus::Closed : BulkStatus::Error;
        break;
    }
    // Every way out of the loop passes here, so later exchanges on this socket get their own
    // receive time-out back instead of a short poll wait.
    if (setMs != callMs) socket.SetTimeouts(sendMs, callMs);
    if (received) *received = done;
    return status;
}

tvlib::LibraryVersionAnswer tvlib::QueryLibraryVersion(const CNETLibrary& link, CNETDevice& unit) {
    const std::string_view token = link.Net().protocolToken;
    ExchangeResult r = unit.Exchange(token, ProtocolCommand::LIBVER_REQUEST);
    LibraryVersionAnswer answer;
    // An "OK" reply without a value is still Known, with an empty version. A unit that does not
    // know the request is told apart from one that failed to answer, since its lists can still be
    // read.
    if (r.okReply()) {
        answer.format = LibraryFormat::Known;
        answer.version = r.values.empty() ? std::string() : r.values[0].substr(0, tvproto::kTextChars);
    } else if (r.received() && IsUnknownCommandReply(token, r)) {
        answer.format = LibraryFormat::UnknownCommand;
    }
    return answer;
}

// An empty result does not say why: the unit may have failed, not known the request or sent no
// text. QueryLibraryVersion keeps these apart.
std::string GetLibraryVersion(const CNETLibrary& link, CNETDevice& unit) {
    return tvlib::QueryLibraryVersion(link, unit).version;
}

bool ReceiveDeviceList(const CNETLibrary& link, CNETDevice& unit, std::vector<TVKDeviceRecord>& records,
                       const std::atomic<int32_t>* runFlag) {
    records.clear();
    const tvlib::LibraryVersionAnswer version = tvlib::QueryLibraryVersion(link, unit);
    // Without an answer the record size is unknown, and a wrong size would misread the stream, so
    // the list is not requested. An unknown command goes on with an empty version.
    if (version.format == tvlib::LibraryFormat::Failed) {
        const std::string text =
            std::string(link.Values().modelName) + " (" + unit.Address + ") gave no library version (LIBVER_REQUEST).";
        SendMessageRequest(link.NotifyWindow, MK_LOG, text.c_str());
        return false;
    }
    const size_t recordSize = tvlib::DeviceRecordSizeFor(version.version);
    ListOutcome o = ExchangeList(link, unit, ProtocolCommand::DEVICE_LIST_REQUEST, recordSize, true, runFlag);
    Report(link, o);
    if (!o.ok) return false;
    records.assign(o.count, TVKDeviceRecord{});
    // The size chosen for the request also picks the conversion. Records of the current size are
    // copied byte for byte, so TVKDeviceRecord must keep the wire layout; the count is tested
    // because an empty vector may have a null data pointer.
    if (recordSize == tvlib::kDeviceRecordSize) {
        if (o.count) std::memcpy(static_cast<void*>(records.data()), o.bytes.data(), o.bytes.size());
    } else if (recordSize == tvlib::kV2DeviceRecordSize) {
        ConvertV2Devices(o.bytes.data(), records.data(), o.count);
    } else {
        ConvertV1Devices(o.bytes.data(), records.data(), o.count);
    }
    return true;
}

// This and the next three differ only in command and record type; the type supplies the wire size
// through kWireSize.
bool ReceiveManufacturerList(const CNETLibrary& link, CNETDevice& unit, std::vector<ManufacturerRecord>& records,
                             const std::atomic<int32_t>* runFlag) {
    return ReceiveTable(link, unit, ProtocolCommand::MANUFACTURER_LIST_REQUEST, records, runFlag);
}

bool ReceiveAdapterList(const CNETLibrary& link, CNETDevice& unit, std::vector<AdapterRecord>& records,
                        const std::atomic<int32_t>* runFlag) {
    return ReceiveTable(link, unit, ProtocolCommand::ADAPTER_LIST_REQUEST, records, runFlag);
}

bool ReceivePackageList(const CNETLibrary& link, CNETDevice& unit, std::vector<PackageRecord>& records,
                        const std::atomic<int32_t>* runFlag) {
    return ReceiveTable(link, unit, ProtocolCommand::PACKAGE_LIST_REQUEST, records, runFlag);
}

bool ReceivePinInfoList(const CNETLibrary& link, CNETDevice& unit, std::vector<PinInfoRecord>& records,
                        const std::atomic<int32_t>* runFlag) {
    return ReceiveTable(link, unit, ProtocolCommand::PININFO_LIST_REQUEST, records, runFlag);
}

BOOL CNETLibrary::GetLibrary(int32_t unitSelection, CNETDevice* unit, const std::atomic<int32_t>* runFlag) {
    if (!unit) return FALSE;
    // Local, so an incomplete download is discarded on return and the cache file is not written
    // from it.
    TVKLibraryTables tables;
    if (Stopped(runFlag) || !ReceiveDeviceList(*this, *unit, tables.Devices, runFlag)) return FALSE;
    // All four are asked for, in this order, even after one failed; a stop
    // ends the download at once.
    const std::function<bool()> lists[] = {
        [&] { return ReceiveManufacturerList(*this, *unit, tables.Manufacturers, runFlag); },
        [&] { return ReceiveAdapterList(*this, *unit, tables.Adapters, runFlag); },
        [&] { return ReceivePackageList(*this, *unit, tables.Packages, runFlag); },
        [&] { return ReceivePinInfoList(*this, *unit, tables.PinInfos, runFlag); },
    };
    bool ok = true;
    for (const auto& receive : lists) {
        if (Stopped(runFlag)) return FALSE;
        // The call stands before `ok` on purpose: the other way round, && would skip the remaining
        // lists after the first failure.
        ok = receive() && ok;
    }
    if (!ok) return FALSE;

    // Cut to leave one byte of kLibraryVersionSize for the closing zero.
    const std::string version = unit->FirmwareVersion.substr(0, tvlib::kLibraryVersionSize - 1);
    std::string error;
    // Written before the version is passed on, so neither Library nor the window hears of a
    // version whose tables were not stored.
    if (!tvlib::WriteCacheFile(tvlib::CacheFilePath(values_, PerUnitFiles != FALSE, unitSelection), tables, version,
                               &error)) {
        Log(error.c_str());
        return FALSE;
    }
    // A unit without a firmware version still counts as a success; the version shown so far then
    // stays.
    if (!version.empty()) {
        if (Library) {
            // Cleared first, or a shorter version would keep the tail of a longer one: "1.9"
            // copied over "1.10" would read "1.90".
            std::memset(Library->LibraryVersion, 0, sizeof Library->LibraryVersion);
            std::memcpy(Library->LibraryVersion, version.data(), version.size());
        }
        // The message carries a pointer to the local string, valid only while SendMessage runs; a
        // receiver that needs the text later has to copy it.
        if (NotifyWindow)
            SendMessage(NotifyWindow, UM_FIRMWARE_VERSION, reinterpret_cast<WPARAM>(version.c_str()), 0);
    }
    return TRUE;
}
