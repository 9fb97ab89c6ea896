/*
 * Puts a package on the units one after another: an UPDATE announces a file's name and size, the
 * raw bytes follow in pieces, and a length-prefixed FILE_SAVE reply confirms them. SendPackage
 * drives SendFirmwareData and SendRestart and gives up at the first failure, so units further down
 * the list then get nothing, while those before have already been told to restart. Failure texts
 * are built under the unit's lock but sent to the notify window once it is released. Reconnect is
 * not part of that chain: the caller runs it after the restarts.
 */
#include "control/net/firmware_update.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "control/net/net_library.h"
#include "control/net/protocol.h"

namespace tvfw {

namespace {

void Sleep(const UpdateTimings& t, int ms) {
    if (t.sleep) t.sleep(ms);
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

namespace {

// A log line naming the unit: "<model> (<address>) <what>".
void ReportUnit(const CNETLibrary* link, const CNETDevice& unit, const std::string& what) {
    // Callers may pass a null link; without a link or a notify window the line is dropped.
    if (!link || !link->NotifyWindow) return;
    const std::string text = std::string(link->Values().modelName) + " (" + unit.Address + ") " + what;
    SendMessageRequest(link->NotifyWindow, MK_LOG, text.c_str());
}

// One file to one unit under its lock; `why` says what went wrong.
bool SendFirmwareDataLocked(CNETDevice& unit, std::string_view token, const std::string& name,
                            const std::string& data, const UpdateTimings& timings, std::string& why,
                            bool& notNetworkMode) {
    const uint64_t length = data.size();
    // Held from UPDATE until the FILE_SAVE reply is read: the file bytes carry no framing, so
    // another request on this socket in between would be taken as file content.
    std::lock_guard<std::mutex> lock(unit.IoMutex);
    const ExchangeResult update =
        ::Exchange(unit.Socket, token, ProtocolCommand::UPDATE, {name, std::to_string(length)});
    if (!update.okReply()) {
        if (update.received()) {
            std::string result;
            std::vector<std::string> values;
            // A reply that does not parse as an answer to UPDATE is parsed again as UNK_COMMAND;
            // that answer and BUSY both count as the unit not being in network mode.
            const bool unknown =
                !update.parsed && ParseResponse(token, update.reply, ProtocolCommand::UNK_COMMAND, result, values);
            notNetworkMode = unknown || (update.parsed && update.result == tvproto::kResultBusy);
            why = "refused the firmware file " + name + " (UPDATE " + (update.parsed ? update.result : "?") + ").";
        } else {
            why = "did not answer the firmware file " + name + " (UPDATE).";
        }
        return false;
    }
    // For 150000 bytes the pieces are 65536, 65536 and 18928. An empty file sends none and goes
    // straight to the confirmation.
    for (uint64_t sent = 0; sent < length;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(kSendPieceBytes, length - sent));
        const platform::IoResult r = unit.Socket.SendAll(data.data() + sent, piece);
        if (!r.ok() || r.bytes != piece) {
            why = "stopped taking the firmware file " + name + " after " + std::to_string(sent + r.bytes) + " of " +
                  std::to_string(length) + " bytes.";
            return false;
        }
        sent += piece;
    }
    char digits[tvproto::kLengthDigits + 1] = {0};
    platform::IoResult head;
    // Only a time-out is tried again, since saving may take the unit longer than one receive; any
    // other status ends the wait. The lower bound of 1 gives one receive even when the setting is
    // 0.
    for (int tries = 0; tries < std::max(1, timings.fileSaveTries); ++tries) {
        head = unit.Socket.ReceiveExact(digits, tvproto::kLengthDigits);
        if (head.status != platform::IoStatus::Timeout) break;
    }
    size_t textLength = 0;
    if (!head.ok()) {
        why = std::string(head.status == platform::IoStatus::Closed ? "closed the connection before confirming"
                                                                    : "did not confirm") +
              " the firmware file " + name + " (no FILE_SAVE answer).";
        return false;
    }
    std::string text;
    // The length is checked against kMaxReplyText before the string is sized by it. A bad length
    // field, too long a text and a text cut short all end as SIZE_MAX and share one report.
    if (::ParseLengthField(digits, &textLength) && textLength <= tvproto::kMaxReplyText) {
        text.assign(textLength, '\0');
        if (textLength && !unit.Socket.ReceiveExact(text.data(), textLength).ok()) textLength = SIZE_MAX;
    } else {
        textLength = SIZE_MAX;
    }
    if (textLength == SIZE_MAX) {
        why = "gave an unreadable answer to the firmware file " + name + ".";
        return false;
    }
    std::string result;
    std::vector<std::string> values;
    if (!::ParseResponse(token, text, ProtocolCommand::FILE_SAVE, result, values)) {
        why = "answered the firmware file " + name + " with something other than FILE_SAVE.";
        return false;
    }
    if (result != tvproto::kResultOk) {
        why = "did not save the firmware file " + name + " (FILE_SAVE " + result + ").";
        return false;
    }
    return true;
}

}  // namespace

bool SendFirmwareData(CNETDevice& unit, std::string_view token, const std::string& name, const std::string& data,
                      const UpdateTimings& timings, const CNETLibrary* report) {
    // Checked before the lock and before UPDATE, so a refusal here leaves the unit's stream
    // untouched.
    if (data.size() > kMaxPackageFileBytes) {  // SIZE cannot announce it
        ReportUnit(report, unit, "was not sent the firmware file " + name + ": it is too large.");
        return false;
    }
    std::string why;
    bool notNetworkMode = false;
    if (SendFirmwareDataLocked(unit, token, name, data, timings, why, notNetworkMode)) return true;
    // A unit outside network mode gives two lines: the model's fixed text, then the one naming the
    // unit and the UPDATE result.
    if (notNetworkMode && report && report->NotifyWindow)
        SendMessageRequest(report->NotifyWindow, MK_LOG, report->Net().textNotNetworkMode);
    ReportUnit(report, unit, why);
    return false;
}

bool SendRestart(CNETDevice& unit, std::string_view token, const std::pair<std::string, std::string>& keys,
                 const CNETLibrary* report) {
    const ExchangeResult r = unit.Exchange(token, ProtocolCommand::RESTART, {keys.first, keys.second});
    if (r.okReply()) return true;
    ReportUnit(report, unit,
               r.received() ? "refused the restart (RESTART " + (r.parsed ? r.result : std::string("?")) + ")."
                            : std::string("did not answer the restart (RESTART)."));
    return false;
}

bool SendPackage(CNETLibrary& link, std::string_view token, const Package& package,
                 const std::pair<std::string, std::string>& keys, const UpdateTimings& timings) {
    const PackageNames names = PackageNamesOf(link.Net());
    for (const auto& unit : link.Units) {
        // Names and files are matched by index; a file the package lacks is skipped without
        // stopping the update.
        for (size_t i = 0; i < names.size(); ++i) {
            if (!package.files[i]) continue;
            if (!SendFirmwareData(*unit, token, names[i], *package.files[i], timings, &link)) return false;
        }
        // Restart comes last, after the unit has confirmed each file it was sent.
        if (!SendRestart(*unit, token, keys, &link)) return false;
    }
    return true;
}

bool Reconnect(CNETLibrary& link, int32_t units, const UpdateTimings& timings, const std::function<int32_t()>& find) {
    if (units <= 0) return true;
    for (int round = 0; round < timings.rounds; ++round) {
        // Set again in each round, so a search runs in this mode even if an earlier one changed
        // it. With the default timings, three rounds sleep 15 seconds in total, plus the searches.
        link.ReconnectMode = CNETLibrary::kReconnectFirmwareUpdate;
        Sleep(timings, timings.roundWaitMs);
        if (find() >= units) return true;
    }
    if (link.NotifyWindow) {
        const std::string text = std::to_string(link.UnitCount()) + " of " + std::to_string(units) + " " +
                                 link.Values().modelName + " units came back after the update.";
        SendMessageRequest(link.NotifyWindow, MK_LOG, text.c_str());
    }
    return false;
}

}  // namespace tvfw
