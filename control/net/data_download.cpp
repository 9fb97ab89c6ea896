#include "control/net/data_download.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/config_options.h"
#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "control/net/parallel_deflate.h"
#include "control/core/tvk_library.h"
#include "platform/desktop.h"

namespace tvdl {
namespace {

constexpr const char* kOldFirmware = "Old Firmware Version(%s).";
constexpr const char* kUnitsDisagree = "The units accept different data sizes.";
constexpr const char* kInitFailed = "Initialization compression failure.";
constexpr const char* kFinishFailed = "Finalization compression failure.";
constexpr const char* kCompressFailed = "Compression failure.";
constexpr const char* kCompressionLog = "Data Compression (%.2f%%)";
constexpr const char* kFileNotNetworkMode = "Tarvel is not the network mode.";
constexpr const char* kCreateBufferFailed = "Create buffer failed.";
constexpr const char* kSumsNotTaken = "Download : the checksum of the buffer could not be taken.";

constexpr uint16_t kSilentRefused[] = {259, 260, 262, 263, 264, 266, 267, 268, 272,
                                       273, 274, 276, 277, 279, 290, 400, 401};
// What the interactive file download refuses, in the order it looks.
constexpr FileRule kFileRules[] = {
    {250, 254, FileTest::Refused, kNotSupportedText},
    {256, 258, FileTest::Refused, kNotSupportedText},
    {261, 261, FileTest::Refused, kNotSupportedText},
    {265, 265, FileTest::Refused, kNotSupportedText},
    {270, 270, FileTest::Refused, kNotSupportedText},
    {46, 46, FileTest::NoMassHeader, kNoMassInFileText},
    {255, 255, FileTest::NoMangoHeader, kNoMangoInFileText},
};

template <size_t N>
bool Among(uint16_t value, const uint16_t (&list)[N]) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// ---- Messages ----------------------------------------------------------------

LRESULT Tell(const DownloadContext& c, MessageKind kind, const char* text) {
    return c.link.NotifyWindow ? SendMessageRequest(c.link.NotifyWindow, kind, text) : 0;
}

void Notify(const DownloadContext& c, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (c.link.NotifyWindow) SendMessage(c.link.NotifyWindow, msg, wParam, lParam);
}

void Progress(const DownloadContext& c, UINT msg, uint64_t value) {
    Notify(c, msg, static_cast<WPARAM>(value), CC_DATA_DOWNLOAD);
}

uint64_t BlockCount(uint64_t length) { return length / kBlockBytes + (length % kBlockBytes ? 1 : 0); }

std::string HexText(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

// ---- Device and header checks ----------------------------------------------------

const TVKDeviceRecord* Selected(const DownloadContext& c) { return c.library.Device(c.selectedDevice); }

std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

constexpr HeaderRule kImageRules[] = {
    {200, HeaderTest::BootSector, MK_LOG, "The MBR/BR header not contains."},
    {201, HeaderTest::FatHeader, MK_WARNING, kNoFatHeaderText},
    {203, HeaderTest::FatHeader, MK_WARNING, kNoFatHeaderText},
    {250, HeaderTest::FatHeader, MK_WARNING, kNoFatHeaderText},
    {252, HeaderTest::FatHeader, MK_WARNING, kNoFatHeaderText},
    {251, HeaderTest::Container, MK_WARNING, kNoGptExtFatHeaderText},
    {256, HeaderTest::Container, MK_WARNING, kNoGptExtFatHeaderText},
    {253, HeaderTest::Container, MK_WARNING, kNoBootGptHeaderText},
    {257, HeaderTest::Container, MK_WARNING, kNoBootGptHeaderText},
    {254, HeaderTest::Container, MK_WARNING, kNoNvidiaHeaderText},
    {258, HeaderTest::Container, MK_WARNING, kNoNvidiaHeaderText},
    {46, HeaderTest::MassHeader, MK_ERROR, "The mass header does not exist."},
    {255, HeaderTest::MangoHeader, MK_ERROR, kNoMangoHeaderText},
    {259, HeaderTest::IdPatterns, MK_ERROR, kNoSmdHeaderText},
    {260, HeaderTest::IdPatterns, MK_ERROR, kNoSmdHeaderText},
    {276, HeaderTest::IdPatterns, MK_ERROR, kNoSmdHeaderText},
    {261, HeaderTest::Container, MK_WARNING, kNoQ8x60HeaderText},
    {265, HeaderTest::Container, MK_WARNING, kNoQ8x60HeaderText},
    {262, HeaderTest::IdPatterns, MK_WARNING, "Can not download data because the EMMCQCOM header not contains."},
    {270, HeaderTest::Container, MK_WARNING, kNoBootGptHeaderText},
    {271, HeaderTest::IdPatterns, MK_WARNING, kNoSmdHeaderText},
};

// The header checks at the buffer start; false when the download is refused.
bool HeaderChecks(DownloadContext& c, const TVKDeviceRecord& device) {
    CMemoryMapFile& buf = c.buffer;
    const char* manufacturer = c.library.GetManufacturerName(device.Manufacturer);
    const LeadingHeaderVerdict verdict =
        JudgeLeadingHeader(buf, c.library, c.selectedDevice, tvlib::ViewOf(device), manufacturer ? manufacturer : "",
                           buf.BufferChecksum(), buf.BufferCRC());
    if (verdict.refusal) {
        Tell(c, MK_WARNING, verdict.refusal);
        return false;
    }
    if (verdict.deviceDiffers) Tell(c, MK_WARNING, tvbuf::kDeviceDiffersText);
    if (!c.link.Found) {
        Tell(c, MK_WARNING, c.link.Values().textNotFound);
        return false;
    }
    if (const HeaderRule* missing = MissingImageHeader(buf, c.selectedDevice, device.Algorithm, kImageRules)) {
        Tell(c, missing->kind, missing->text);
        return false;
    }
    return true;
}

// ---- Requests ----------------------------------------------------------------------

void LogNotNetworkMode(const DownloadContext& c, const char* text) { Tell(c, MK_LOG, text); }

enum class Method { Plain, Compressed, File };

const char* OperationOf(Method method) { return method == Method::File ? "Download File" : "Download Data"; }

// The strict rule: the reply parses for its command with "OK". A refusal
// names the unit and says why; BUSY and UNK_COMMAND also give the
// not-network-mode line before that.
bool JudgeStrict(const DownloadContext& c, const CNETDevice& unit, ProtocolCommand command, Method method,
                 const ExchangeResult& r, const char* notNetworkText) {
    if (r.okReply()) return true;
    const std::string_view token = c.link.Net().protocolToken;
    if (r.received()) {
        std::string result;
        std::vector<std::string> values;
        if (r.parsed ? r.result == tvproto::kResultBusy
                     : ParseResponse(token, r.reply, ProtocolCommand::UNK_COMMAND, result, values))
            LogNotNetworkMode(c, notNetworkText);
    }
    c.link.LogUnit(OperationOf(method), unit, DescribeExchange(token, r, CommandName(command)));
    return false;
}

ProtocolCommand RequestOf(const CNETDevice& unit, Method method) {
    if (method == Method::File) return ProtocolCommand::DATA_DOWNLOAD;
    const bool fresh = unit.ProtocolVersion.compare(kNewRequestProtocol) >= 0;
    if (method == Method::Compressed) return fresh ? ProtocolCommand::NEW_ZDAT_DOWNLOAD : ProtocolCommand::ZDAT_DOWNLOAD;
    return fresh ? ProtocolCommand::NEW_DATA_DOWNLOAD : ProtocolCommand::DATA_DOWNLOAD;
}

// How a unit answered a download request.
enum class Answer {
    Took,     // it waits for the data now
    Refused,  // a whole reply that refused: it is in step
    Broken,   // no whole reply, or one of another form: what it does next is not known
};

// One download request; `taken` gets the length the unit will read, the
// smaller of the asked length and its SIZE.
Answer AskUnit(const DownloadContext& c, CNETDevice& unit, Method method, uint64_t length, uint64_t& taken) {
    const ProtocolCommand command = RequestOf(unit, method);
    std::vector<std::string> args;
    if (command == ProtocolCommand::NEW_DATA_DOWNLOAD || command == ProtocolCommand::NEW_ZDAT_DOWNLOAD) {
        args.push_back(HexText(c.buffer.BufferChecksum()));
        args.push_back(HexText(c.buffer.BufferCRC()));
    }
    args.push_back(std::to_string(static_cast<int64_t>(length)));
    const ExchangeResult r = unit.Exchange(c.link.Net().protocolToken, command, args);
    if (!JudgeStrict(c, unit, command, method, r,
                     method == Method::File ? kFileNotNetworkMode : c.link.Net().textNotNetworkMode)) {
        if (!r.received()) return Answer::Broken;
        if (r.parsed) return Answer::Refused;
        // UNK_COMMAND and FORMAT_ERROR are whole refusals too.
        std::string word;
        std::vector<std::string> values;
        const std::string_view token = c.link.Net().protocolToken;
        if (ParseResponse(token, r.reply, ProtocolCommand::UNK_COMMAND, word, values) ||
            ParseResponse(token, r.reply, ProtocolCommand::FORMAT_ERROR, word, values))
            return Answer::Refused;
        return Answer::Broken;
    }
    taken = length;
    if (!r.values.empty()) {
        const long long size = std::strtoll(r.values[0].c_str(), nullptr, 10);
        if (size < 0) taken = 0;
        else if (static_cast<uint64_t>(size) < length) taken = static_cast<uint64_t>(size);
    }
    return Answer::Took;
}

void Reestablish(DownloadContext& c);

// One download to the units of the list: who was asked and who confirmed
// the data, for what the link knows the units hold afterwards.
struct Attempt {
    explicit Attempt(Method m) : method(m) {}
    Method method;
    bool asked = false;              // a request went out
    std::vector<std::string> units;  // keys of the units of the list, in order
    std::vector<bool> confirmed;
    uint64_t size = 0;
    uint16_t checksum = 0, crc = 0;
    uint64_t sent = 0;  // the bytes the units take
};

std::string UnitName(const DownloadContext& c, const CNETDevice& unit) {
    return std::string(c.link.Values().modelName) + " (" + unit.Address + ")";
}

// A download that ends before the data: the units that took the request
// stand waiting for data that will not come, and a unit whose answer broke
// off may still answer or wait. Each is named, and the units are connected
// afresh so that their next exchange starts in step.
void LeaveRequests(DownloadContext& c, Method method, size_t took, const std::string& because,
                   const CNETDevice* broken) {
    const char* operation = OperationOf(method);
    for (size_t i = 0; i < took && i < c.link.Units.size(); ++i)
        c.link.LogUnit(operation, *c.link.Units[i],
                       "took the request but was sent no data, since " + because + "; it is connected afresh");
    if (broken)
        c.link.LogUnit(operation, *broken,
                       "is connected afresh, so that its next exchange starts in step");
    if (took > 0 || broken) Reestablish(c);
}

// Asks every unit for the length; a unit that answers a smaller SIZE lowers
// it for the units asked after it. A unit asked before that took more would
// wait for bytes that never come: the download is refused, and the units,
// which stand waiting for data, are connected afresh.
bool AskUnits(DownloadContext& c, Attempt& a, uint64_t& length) {
    const Method method = a.method;
    if (c.link.Units.empty()) {
        Tell(c, MK_LOG, (std::string(OperationOf(method)) + " : no unit is connected; search the units again.").c_str());
        return false;
    }
    const bool vendor = method != Method::File && c.buffer.ReadVendorHeader();
    const std::string etc = vendor ? Field(c.buffer.VendorFields().Etc, sizeof c.buffer.VendorFields().Etc) : "";
    a.size = c.buffer.BufferSize();
    a.checksum = c.buffer.BufferChecksum();
    a.crc = c.buffer.BufferCRC();
    for (const auto& unit : c.link.Units) a.units.push_back(unit->Key());
    a.confirmed.assign(a.units.size(), false);
    std::vector<uint64_t> taken(c.link.Units.size(), 0);
    for (size_t i = 0; i < c.link.Units.size(); ++i) {
        CNETDevice& unit = *c.link.Units[i];
        if (vendor && FirmwareOlderThanHeader(unit.FirmwareVersion, etc)) {
            char text[96];
            std::snprintf(text, sizeof text, kOldFirmware, unit.FirmwareVersion.c_str());
            Tell(c, MK_WARNING, text);
            LeaveRequests(c, method, i, UnitName(c, unit) + " runs older firmware than the header asks for", nullptr);
            return false;
        }
        a.asked = true;
        const Answer answer = AskUnit(c, unit, method, length, taken[i]);
        if (answer != Answer::Took) {
            LeaveRequests(c, method, i, UnitName(c, unit) + " did not take it",
                          answer == Answer::Broken ? &unit : nullptr);
            return false;
        }
        length = std::min(length, taken[i]);
    }
    for (const uint64_t took : taken)
        if (took > length) {
            Tell(c, MK_WARNING, kUnitsDisagree);
            LeaveRequests(c, method, c.link.Units.size(), "the units take different sizes", nullptr);
            return false;
        }
    a.sent = length;
    return true;
}

// What the units hold after a download that asked them: the data sent to
// those that confirmed it; nothing whole for the others, those not asked
// after a refusal included. Units not in the list took no part in it. A
// file sent in the buffer's place stands for the buffer as it is now; its
// sums are not known, so any change of the buffer asks for a download.
void Record(DownloadContext& c, const Attempt& a) {
    if (!a.asked) return;  // refused before any unit was asked: they hold what they held
    const uint64_t number = ++c.link.Downloads;
    c.link.LastDownload = OperationOf(a.method);
    for (size_t i = 0; i < a.units.size(); ++i) {
        HeldData held;
        held.download = OperationOf(a.method);
        held.downloadNumber = number;
        if (a.confirmed[i]) {
            held.whole = true;
            held.bufferChanges = c.buffer.ChangeCount();
            held.sent = a.sent;
            if (a.method != Method::File) {
                held.sumsKnown = true;
                held.size = a.size;
                held.checksum = a.checksum;
                held.crc = a.crc;
            }
        }
        c.link.Held[a.units[i]] = held;
    }
}

// The result of a download that asked the units, recorded.
BOOL Recorded(DownloadContext& c, const Attempt& a, BOOL result) {
    Record(c, a);
    return result;
}

// One DATA_SAVE reply from every unit; all "OK" is success. Every unit is
// read, so each is known to hold the data or not; one whose reply did not
// come whole is connected afresh.
bool ReceiveSaves(DownloadContext& c, Attempt& a) {
    std::vector<const CNETDevice*> broken;
    for (size_t i = 0; i < c.link.Units.size(); ++i) {
        CNETDevice& unit = *c.link.Units[i];
        std::string text, result;
        std::vector<std::string> values;
        ExchangeStatus status;
        {
            std::lock_guard<std::mutex> lock(unit.IoMutex);
            status = ReceiveReply(unit.Socket, text);
        }
        if (status != ExchangeStatus::Ok) {
            c.link.LogUnit({}, unit, "did not confirm the data it was sent (no DATA_SAVE answer).");
            broken.push_back(&unit);
        } else if (!ParseResponse(c.link.Net().protocolToken, text, ProtocolCommand::DATA_SAVE, result, values)) {
            c.link.LogUnit({}, unit, "answered the data with something other than DATA_SAVE.");
        } else if (result != tvproto::kResultOk) {
            c.link.LogUnit({}, unit, "refused the data it was sent (DATA_SAVE " + result + ").");
        } else if (i < a.confirmed.size()) {
            a.confirmed[i] = true;
        }
    }
    for (const CNETDevice* unit : broken)
        c.link.LogUnit(OperationOf(a.method), *unit,
                       "is connected afresh, so that its next exchange starts in step");
    if (!broken.empty()) Reestablish(c);
    return std::all_of(a.confirmed.begin(), a.confirmed.end(), [](bool b) { return b; });
}

// A unit that stopped taking the data: the line that names it, then the
// system's reason as a warning.
void TellSendFailure(const DownloadContext& c, const CNETDevice& unit, int error) {
    c.link.LogUnit({}, unit, std::string("stopped taking the data: ") + std::strerror(error));
    Tell(c, MK_WARNING, std::strerror(error));
}

// A transfer that stopped half-way leaves the units waiting for data: connect
// them afresh and let the next command run.
void Reestablish(DownloadContext& c) {
    // Their sessions stand mid-data: a closing exchange would only wait out
    // its time-out.
    for (auto& unit : c.link.Units) {
        std::lock_guard<std::mutex> lock(unit->IoMutex);
        unit->Socket.Close();
    }
    c.link.Find(c.options);
    c.runFlag = 1;
}

// ---- Send threads -------------------------------------------------------------------

// Tells the watcher that a send thread has ended.
struct SendWatch {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
};

// Waits until the socket takes more or the sending is called off; false then.
bool WaitWritable(CNETDevice& unit, int sock) {
    while (unit.SendGoOn.load() != 0) {
        pollfd p{sock, POLLOUT, 0};
        const int n = poll(&p, 1, 50);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the send reports it
    }
    return false;
}

void Fail(CNETDevice& unit, int error) {
    if (error == EPIPE) {
        // The peer's close raised SIGPIPE for this thread, which blocks it.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        timespec zero{0, 0};
        sigtimedwait(&pipe, nullptr, &zero);
    }
    int expected = 0;
    unit.SendError.compare_exchange_strong(expected, error);
    unit.SendGoOn = 0;
}

// Sends `length` bytes of `data` (cleared to the fill) whole.
bool SendBytes(CNETDevice& unit, int sock, const uint8_t* data, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::send(sock, data + done, static_cast<size_t>(length - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<uint64_t>(n);
            unit.SendBytes += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitWritable(unit, sock)) return false;
            continue;
        }
        Fail(unit, n < 0 ? errno : EPIPE);
        return false;
    }
    return true;
}

// Sends [position, position + length) of the file straight from the page
// cache; bytes the file no longer holds go out as fill.
bool SendFromFile(CNETDevice& unit, int sock, uint64_t position, uint64_t length, std::vector<uint8_t>& fill) {
    off_t offset = static_cast<off_t>(position);
    uint64_t left = length;
    while (left > 0) {
        const size_t ask = static_cast<size_t>(std::min<uint64_t>(left, 0x7FFFF000));
        const ssize_t n = sendfile(sock, unit.SendFileHandle, &offset, ask);
        if (n > 0) {
            left -= static_cast<uint64_t>(n);
            unit.SendBytes += static_cast<uint64_t>(n);
            continue;
        }
        if (n == 0) {
            // The file was cut short under us.
            if (fill.size() < left) fill.assign(static_cast<size_t>(left), unit.SendFillByte);
            return SendBytes(unit, sock, fill.data(), left);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitWritable(unit, sock)) return false;
            continue;
        }
        Fail(unit, errno);
        return false;
    }
    return true;
}

void SendPieces(CNETDevice& unit) {
    struct stat st {};
    if (fstat(unit.SendFileHandle, &st) != 0) {
        Fail(unit, errno);
        return;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    const int sock = unit.Socket.Handle();
    const int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) {
        Fail(unit, errno);
        return;
    }
    const uint64_t blocks = BlockCount(unit.SendLength);
    std::vector<uint8_t> fill;
    while (unit.SendBlocks.load() < blocks && unit.SendGoOn.load() != 0) {
        const uint64_t position = static_cast<uint64_t>(unit.SendBlocks.load()) * kBlockBytes;
        const uint64_t piece = std::min(kPieceBytes, unit.SendLength - position);
        const uint64_t inFile = position < fileSize ? std::min(piece, fileSize - position) : 0;
        bool sent = inFile == 0 || SendFromFile(unit, sock, position, inFile, fill);
        if (sent && piece > inFile) {
            const uint64_t rest = piece - inFile;
            if (fill.size() < rest) fill.assign(static_cast<size_t>(rest), unit.SendFillByte);
            SendBytes(unit, sock, fill.data(), rest);
        }
        unit.SendBlocks += kBlocksPerPiece;
    }
    fcntl(sock, F_SETFL, flags);
}

void DataSendThread(CNETDevice* unit, SendWatch* watch) {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    if (unit->SendFileHandle >= 0) SendPieces(*unit);
    std::lock_guard<std::mutex> lock(watch->mu);
    unit->SendEnded = true;
    --watch->running;
    watch->cv.notify_all();
}

// Starts one send thread per unit on `path`, watches them until all have
// ended and joins them. A failed thread or a stall clears the run flag.
void RunSendThreads(DownloadContext& c, const std::string& path, uint64_t length, uint8_t fill) {
    SendWatch watch;
    for (auto& owned : c.link.Units) {
        CNETDevice& unit = *owned;
        unit.SendLength = length;
        unit.SendFillByte = fill;
        unit.SendFilePath = path;
        unit.SendGoOn = c.runFlag.load();
        unit.SendBlocks = 0;
        unit.SendBytes = 0;
        unit.SendError = 0;
        unit.SendFileHandle = tvbuf::OpenInputFile(path);
        if (unit.SendFileHandle >= 0) posix_fadvise(unit.SendFileHandle, 0, 0, POSIX_FADV_SEQUENTIAL);
        {
            std::lock_guard<std::mutex> lock(watch.mu);
            unit.SendEnded = false;
            ++watch.running;
        }
        try {
            unit.SendThreadHandle = std::thread(DataSendThread, &unit, &watch);
        } catch (const std::system_error& e) {
            std::lock_guard<std::mutex> lock(watch.mu);
            unit.SendEnded = true;
            --watch.running;
            Fail(unit, e.code().value());
        }
    }

    uint64_t before = 0;
    uint32_t unchanged = 0;
    bool running = !c.link.Units.empty();
    while (running) {
        {
            // The poll sleep ends early once every thread has ended.
            std::unique_lock<std::mutex> lock(watch.mu);
            watch.cv.wait_for(lock, std::chrono::milliseconds(std::max(0, c.timings.pollSleepMs)),
                              [&] { return watch.running == 0; });
        }
        running = false;
        uint32_t lowestBlocks = UINT32_MAX;
        uint64_t lowestBytes = UINT64_MAX;
        for (auto& owned : c.link.Units) {
            CNETDevice& unit = *owned;
            if (c.runFlag.load() == 0) unit.SendGoOn = 0;
            {
                std::unique_lock<std::mutex> lock(watch.mu);
                if (!watch.cv.wait_for(lock, std::chrono::milliseconds(std::max(0, c.timings.threadWaitMs)),
                                       [&] { return unit.SendEnded.load(); }))
                    running = true;
            }
            if (unit.SendGoOn.load() == 0) c.runFlag = 0;
            lowestBlocks = std::min(lowestBlocks, unit.SendBlocks.load());
            lowestBytes = std::min(lowestBytes, unit.SendBytes.load());
        }
        // The watch counts bytes, so a slow link that still moves goes on;
        // with the units' own sign only the looks while one says so count.
        bool counts = lowestBytes == before;
        if (counts && c.timings.unitStalled) {
            counts = false;
            for (auto& owned : c.link.Units)
                if (!owned->SendEnded.load() && owned->SendBytes.load() == lowestBytes &&
                    c.timings.unitStalled(owned->Socket.Handle()))
                    counts = true;
        }
        if (lowestBytes != before) {
            unchanged = 0;
        } else if (counts) {
            if (unchanged + 1 >= c.timings.stallPolls && c.runFlag.load() != 0) {
                c.runFlag = 0;
                for (auto& owned : c.link.Units)
                    if (!owned->SendEnded.load() && owned->SendBytes.load() == lowestBytes)
                        c.link.LogUnit({}, *owned, "took no data for " + std::to_string(c.timings.stallPolls) +
                                                " looks in a row; the download is stopped.");
            } else {
                ++unchanged;
            }
        }
        before = lowestBytes;
        Progress(c, UM_PROGRESS_POS, lowestBlocks);
    }
    for (auto& owned : c.link.Units) {
        CNETDevice& unit = *owned;
        if (unit.SendThreadHandle.joinable()) unit.SendThreadHandle.join();
        if (unit.SendFileHandle >= 0) close(unit.SendFileHandle);
        unit.SendFileHandle = -1;
    }
}

// After the send threads: the units' DATA_SAVE replies, or for a stopped or
// failed sending the system's reason and fresh connections.
BOOL FinishSending(DownloadContext& c, Attempt& a, uint64_t count, bool ownBuffer) {
    if (c.runFlag.load() == 0) {
        for (auto& unit : c.link.Units) {
            const int error = unit->SendError.load();
            if (error != 0) {
                TellSendFailure(c, *unit, error);
                break;
            }
        }
        Reestablish(c);
        return FALSE;
    }
    Progress(c, UM_PROGRESS_POS, count);
    if (ownBuffer) c.buffer.UnmapBlock(TRUE);
    return ReceiveSaves(c, a) ? TRUE : FALSE;
}

// ---- Compressed blocks ------------------------------------------------------------

// Sends one whole block to every unit; false with the reason told.
bool SendBlockToAll(DownloadContext& c, const std::vector<uint8_t>& block) {
    for (auto& unit : c.link.Units) {
        const platform::IoResult r = unit->Socket.SendAll(block.data(), block.size());
        if (r.ok()) continue;
        int error = unit->Socket.LastError();
        if (error == 0) error = r.status == platform::IoStatus::Timeout ? ETIMEDOUT : EPIPE;
        TellSendFailure(c, *unit, error);
        return false;
    }
    return true;
}

}  // namespace

// ---- Data download ----------------------------------------------------------------------

// The units check the data against the sums sent with it: sums that no
// longer hold for the buffer's bytes (a load that failed half-way, a fill)
// are taken again over the device's checksum range first.
bool TakeSums(DownloadContext& c, const TVKDeviceRecord& device, tvbuf::SumStatus& status) {
    CMemoryMapFile& buf = c.buffer;
    status = tvbuf::SumStatus::Ok;
    if (buf.ChecksumCurrent() && buf.CRCCurrent()) return true;
    const DeviceView view = tvlib::ViewOf(device);
    const auto start = static_cast<uint64_t>(device.ChecksumStart);
    const auto end = static_cast<uint64_t>(device.ChecksumEnd);
    if (!buf.ChecksumCurrent()) tvbuf::CalcChecksum(buf, start, end, view, &c.runFlag, &status);
    if (status == tvbuf::SumStatus::Ok && !buf.CRCCurrent()) tvbuf::CalcCRC(buf, start, end, view, &c.runFlag, &status);
    return status == tvbuf::SumStatus::Ok && buf.ChecksumCurrent() && buf.CRCCurrent();
}

bool BufferSumsCurrent(DownloadContext& c, const TVKDeviceRecord& device) {
    tvbuf::SumStatus status;
    if (TakeSums(c, device, status)) return true;
    if (status != tvbuf::SumStatus::Stopped) Tell(c, MK_LOG, kSumsNotTaken);
    return false;
}

namespace {

// The way back to what `download` gave the units: a file sent in the
// buffer's place is sent again; anything else brought the buffer.
std::string WayBack(std::string_view download) {
    if (download == OperationOf(Method::File))
        return "Run Download File again (Download Data would send the buffer instead).";
    return "Run Download Data again.";
}

}  // namespace

BOOL UnitsHoldBuffer(DownloadContext& c, const char* operation) {
    if (!c.link.Found || (c.link.Held.empty() && c.link.Downloads == 0)) return TRUE;
    // Why a unit does not hold the buffer, in the order the lines name them.
    enum class Why { Missed, Absent, Read, Afresh, Changed };
    struct Group {
        Why why;
        const char* download;  // what gave the units the data they were meant to hold
        std::vector<std::string> names;
    };
    std::vector<Group> groups;
    auto lacks = [&](Why why, const char* download, const CNETDevice& unit) {
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) {
            return x.why == why && std::string_view(x.download) == download;
        });
        if (g == groups.end()) g = groups.insert(groups.end(), Group{why, download, {}});
        g->names.push_back(UnitName(c, unit));
    };
    // The buffer's sums, taken once when a unit needs them.
    int sumsTaken = -1;  // not yet looked at
    bool stopped = false;
    const TVKDeviceRecord* device = Selected(c);
    auto sumsKnown = [&] {
        if (sumsTaken < 0) {
            tvbuf::SumStatus status = tvbuf::SumStatus::Ok;
            sumsTaken = device && TakeSums(c, *device, status) ? 1 : 0;
            stopped = status == tvbuf::SumStatus::Stopped;
        }
        return sumsTaken == 1;
    };
    // After a Download File the units are meant to hold the file, whose sums
    // are not known; otherwise the buffer.
    const bool bufferMeant = std::string_view(c.link.LastDownload) != OperationOf(Method::File);
    for (const auto& unit : c.link.Units) {
        auto it = c.link.Held.find(unit->Key());
        // The unit's own report of the buffer's size and sums, asked for
        // since the buffer last changed, shows that it holds the buffer,
        // whatever download brought it.
        if (bufferMeant && it != c.link.Held.end()) {
            const HeldData& held = it->second;
            if (held.reported && held.reportedAt == c.buffer.ChangeCount() && sumsKnown() &&
                held.reportedSize == TransferLength(c.buffer, device->Algorithm) &&
                held.reportedChecksum == c.buffer.BufferChecksum() && held.reportedCrc == c.buffer.BufferCRC())
                continue;
            if (stopped) return FALSE;
        }
        // Before the first download a unit programs what it holds; after it,
        // one the last download did not ask holds nothing of it.
        if (it == c.link.Held.end() || it->second.reportOnly || it->second.downloadNumber < c.link.Downloads) {
            if (c.link.Downloads > 0) lacks(Why::Absent, c.link.LastDownload, *unit);
            continue;
        }
        HeldData& held = it->second;
        if (held.read) {
            lacks(Why::Read, c.link.LastDownload, *unit);
            continue;
        }
        if (!held.whole) {
            lacks(Why::Missed, held.download, *unit);
            continue;
        }
        if (held.connectedSince) {
            lacks(Why::Afresh, held.download, *unit);
            continue;
        }
        if (held.bufferChanges == c.buffer.ChangeCount()) continue;
        // The bytes may have changed since: the sums the unit holds its data
        // by say whether they did.
        const bool known = sumsKnown();
        if (stopped) return FALSE;
        if (known && held.sumsKnown && held.size == c.buffer.BufferSize() &&
            held.checksum == c.buffer.BufferChecksum() && held.crc == c.buffer.BufferCRC()) {
            held.bufferChanges = c.buffer.ChangeCount();
            continue;
        }
        lacks(Why::Changed, held.download, *unit);
    }
    if (groups.empty()) return TRUE;
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.why < b.why; });
    for (const Group& g : groups) {
        const bool one = g.names.size() == 1;
        const std::string download = g.download;
        const std::string to = download + (download == "Upload Data" ? " from %" : " to %");
        std::string why;
        switch (g.why) {
            case Why::Missed: why = "the last " + download + " did not reach %"; break;
            case Why::Absent: why = std::string(one ? "it" : "they") + " took no part in the last " + download; break;
            case Why::Read: why = "a Read replaced the data in %"; break;
            case Why::Afresh:
                why = std::string(one ? "it was" : "they were") + " connected again after the last " + to +
                      " and may have restarted since";
                break;
            case Why::Changed: why = "the buffer changed after the last " + to; break;
        }
        // "%" stands for the units.
        for (size_t at; (at = why.find('%')) != std::string::npos;) why.replace(at, 1, one ? "it" : "them");
        Tell(c, MK_LOG,
             (std::string(operation) + " : " + ListedNames(g.names) + (one ? " does" : " do") + " not hold the buffer: " +
              why + ". " + WayBack(download))
                 .c_str());
    }
    return FALSE;
}

BOOL DownloadData(DownloadContext& c) {
    const TVKDeviceRecord* device = Selected(c);
    if (!device) return FALSE;
    if (!BufferSumsCurrent(c, *device)) return FALSE;
    if (!HeaderChecks(c, *device)) return FALSE;
    Notify(c, UM_OPERATION_STATE, kOperationStart, 0);
    if (BufferIsEmpty(c.buffer) && Tell(c, MK_QUESTION, kEmptyBufferQuestion) == IDNO) return FALSE;
    if (!c.options.CompTrans) return DownloadPlain(c);
    const char* lowest = c.link.Net().lowestCompressedFirmware;
    for (const auto& unit : c.link.Units)
        if (unit->FirmwareVersion.compare(lowest) < 0) return DownloadPlain(c);
    return DownloadCompressed(c);
}

BOOL DownloadPlain(DownloadContext& c) {
    const TVKDeviceRecord* device = Selected(c);
    if (!device) return FALSE;
    uint64_t length = TransferLength(c.buffer, device->Algorithm);
    const uint8_t fill = DownloadFillByte(device->Algorithm, c.options);
    Attempt a(Method::Plain);
    if (!AskUnits(c, a, length)) return Recorded(c, a, FALSE);
    const uint64_t count = BlockCount(length);
    Progress(c, UM_PROGRESS_RANGE, count);

    // The threads read the buffer file through descriptors of their own; the
    // buffer keeps its own one open and maps the file again afterwards.
    c.buffer.UnmapBlock(TRUE);
    c.buffer.CloseMapping();
    const uint64_t size = c.buffer.BufferSize();
    RunSendThreads(c, c.buffer.BufferFilePath(), length, fill);
    const bool remapped = c.buffer.CreateMapping(size) != FALSE;
    const BOOL sent = FinishSending(c, a, count, true);
    if (!remapped) {
        Tell(c, MK_ERROR, kCreateBufferFailed);
        return Recorded(c, a, FALSE);
    }
    return Recorded(c, a, sent);
}

BOOL DownloadCompressed(DownloadContext& c) {
    const TVKDeviceRecord* device = Selected(c);
    if (!device) return FALSE;
    uint64_t length = TransferLength(c.buffer, device->Algorithm);
    const uint8_t fill = DownloadFillByte(device->Algorithm, c.options);
    Attempt a(Method::Compressed);
    if (!AskUnits(c, a, length)) return Recorded(c, a, FALSE);

    // The stream is deflated on every core in chunks joined into one zlib
    // stream; this thread hands it on in blocks.
    ParallelDeflateSettings settings;
    settings.level = 1;
    settings.memLevel = 8;
    settings.strategy = Z_FIXED;
    ParallelDeflate deflater(length, settings);
    std::string zlibText;
    // From here on the units wait for the stream: a download that ends
    // before its end leaves them mid-data, and they are connected afresh.
    auto broken = [&](const char* text) {
        c.buffer.UnmapBlock(TRUE);
        if (text) Tell(c, MK_ERROR, text);
        Reestablish(c);
        return Recorded(c, a, FALSE);
    };
    if (!deflater.Init(zlibText)) return broken(zlibText.empty() ? kInitFailed : zlibText.c_str());
    std::vector<uint8_t> block(kBlockBytes, fill);
    size_t used = 0;
    const uint64_t count = BlockCount(length);
    Progress(c, UM_PROGRESS_RANGE, count);
    // Only the transfer length goes into the stream, read straight from the
    // buffer file by the workers.
    const int fd = c.buffer.FileDescriptor();
    const bool readable = c.buffer.HasMapping() && fd >= 0;
    const DeflateReader read = [readable, fd](uint64_t offset, uint8_t* out, size_t n) {
        return readable && tvbuf::PReadFull(fd, out, n, offset);
    };
    const DeflateSink sink = [&](const uint8_t* bytes, size_t n, uint64_t inputDone) {
        while (n > 0) {
            const size_t take = std::min(n, block.size() - used);
            std::memcpy(block.data() + used, bytes, take);
            used += take;
            bytes += take;
            n -= take;
            if (used < block.size()) break;
            if (c.runFlag.load() == 0) return false;
            if (!SendBlockToAll(c, block)) return false;
            std::fill(block.begin(), block.end(), fill);
            used = 0;
            Progress(c, UM_PROGRESS_POS, BlockCount(inputDone));
        }
        return true;
    };
    const ParallelDeflate::Result r = deflater.Run(read, sink, [&] { return c.runFlag.load() != 0; });
    const char* zlibMessage = r.message.empty() ? nullptr : r.message.c_str();
    switch (r.status) {
        case ParallelDeflate::Status::Done: break;
        case ParallelDeflate::Status::Stopped:
        case ParallelDeflate::Status::SinkRefused:
            return broken(nullptr);  // a failed send has told its reason
        case ParallelDeflate::Status::ReadFailed:
        case ParallelDeflate::Status::Failed:
            return broken(zlibMessage ? zlibMessage : kCompressFailed);
        case ParallelDeflate::Status::FinishFailed:
            return broken(zlibMessage ? zlibMessage : kFinishFailed);
    }
    if (used > 0 && !SendBlockToAll(c, block)) return broken(nullptr);
    Progress(c, UM_PROGRESS_POS, count);
    c.buffer.UnmapBlock(TRUE);
    if (!ReceiveSaves(c, a)) return Recorded(c, a, FALSE);
    const double in = static_cast<double>(r.totalIn), out = static_cast<double>(r.totalOut);
    char text[64];
    std::snprintf(text, sizeof text, kCompressionLog, in > 0 ? (1.0 - out / in) * 100.0 : 0.0);
    Tell(c, MK_LOG, text);
    return Recorded(c, a, TRUE);
}

// ---- File download ---------------------------------------------------------------------

namespace {

bool FamilyTakesAnySize(const TVKDeviceRecord& device) {
    return device.FileFamily == 3 || device.FileFamily == 4 || device.FileFamily == 5;
}

// The size question for a file bigger than the device; false when refused.
bool SizeAccepted(DownloadContext& c, const TVKDeviceRecord& device, const std::string& path) {
    return FileSizeAccepted(c.link.NotifyWindow, path, tvlib::BufferSizeOf(device).value_or(0));
}

}  // namespace

BOOL SelectDownloadFile(DownloadContext& c, std::string& path) {
    const TVKDeviceRecord* device = Selected(c);
    if (c.library.IsEmpty() || !device) return FALSE;
    Notify(c, UM_OPERATION_STATE, kOperationStart, 0);
    int filterIndex = 1;
    std::optional<std::string> chosen = ChooseDownloadFile(c.link.NotifyWindow, c.options, &filterIndex);
    if (!chosen) return FALSE;
    path = *chosen;
    if (!FamilyTakesAnySize(*device) && filterIndex == 1 && !c.options.OverSizeFileLoad &&
        !SizeAccepted(c, *device, path))
        return FALSE;
    if (!IsBinaryFile(path)) {
        // The file dialog took only a file that exists.
        const bool readable = access(path.c_str(), R_OK) == 0;
        const std::string why = readable ? " is hexadecimal text, not a binary file." : " cannot be read.";
        Tell(c, MK_LOG, ("Download File : " + path + why).c_str());
        return FALSE;
    }
    if (const FileRule* refused = RefusedDownloadFile(path, device->Algorithm, kFileRules)) {
        Tell(c, MK_WARNING, refused->text);
        return FALSE;
    }
    return TRUE;
}

BOOL CheckDownloadFile(DownloadContext& c, const std::string& path) {
    const TVKDeviceRecord* device = Selected(c);
    if (c.library.IsEmpty() || !device) return FALSE;
    if (Among(device->Algorithm, kSilentRefused)) return FALSE;
    if (!IsBinaryFile(path)) return FALSE;
    Notify(c, UM_OPERATION_STATE, kOperationStart, 0);
    if (FamilyTakesAnySize(*device)) return TRUE;
    if (!CMemoryMapFile::MatchFileIdPatterns(tvlib::ViewOf(*device), path)) return FALSE;
    if (!c.options.OverSizeFileLoad && !SizeAccepted(c, *device, path)) return FALSE;
    return TRUE;
}

BOOL SendFileToProgrammers(DownloadContext& c, const std::string* silentPath) {
    std::string path;
    if (silentPath) {
        if (!CheckDownloadFile(c, *silentPath)) return FALSE;
        path = *silentPath;
    } else if (!SelectDownloadFile(c, path)) {
        return FALSE;
    }
    const TVKDeviceRecord* device = Selected(c);
    if (!device) return FALSE;
    uint64_t length = c.buffer.BufferSize();
    const uint8_t fill = DownloadFillByte(device->Algorithm, c.options);
    Attempt a(Method::File);
    if (!AskUnits(c, a, length)) return Recorded(c, a, FALSE);
    const uint64_t count = BlockCount(length);
    Progress(c, UM_PROGRESS_RANGE, count);
    RunSendThreads(c, path, length, fill);
    return Recorded(c, a, FinishSending(c, a, count, false));
}

}  // namespace tvdl
