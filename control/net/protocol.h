// Text messages of the programmer units: building requests and replies,
// recognising replies, and one request/reply exchange over a unit's socket.
//
// Frame, both directions: five decimal digits with the length L of the text,
// then L bytes of text, no terminator. Request text: token "&COM:" name
// ("&" key ":" value)*. Reply text: token "&RES:" word "&COM:" name, then the
// reply's values in the same form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

enum class ProtocolCommand : int {
    UNK_COMMAND = 0,
    AUTH_REQUEST = 1,
    VERSION_REQUEST = 2,
    CONNECT_CLOSE = 3,
    FORMAT_ERROR = 4,
    UPDATE = 5,
    FILE_SAVE = 6,
    RESTART = 7,
    DEVICE_LIST_REQUEST = 9,
    SELECTED_DEVICE_REQUEST = 11,
    DEVICE_SELECT = 13,
    IDCHECK = 14,
    ERASE = 15,
    BLANK = 16,
    PROGRAM = 17,
    VERIFY = 18,
    READ = 19,
    AUTO = 20,
    CHECKSUM_CRC = 21,
    STATUS_REQUEST = 22,
    BUFFER_INFO_REQUEST = 23,
    DATA_DOWNLOAD = 24,
    DATA_SAVE = 25,
    DATA_UPLOAD = 26,
    MANUFACTURER_LIST_REQUEST = 38,
    ADAPTER_LIST_REQUEST = 39,
    PACKAGE_LIST_REQUEST = 40,
    PININFO_LIST_REQUEST = 41,
    BREAK = 42,
    HDD_INFO_REQUEST = 43,
    FILE_INFO_REQUEST = 44,
    SET_AUTOMODE = 45,
    UARTMODEON = 46,
    NETWORKMODEON = 47,
    ZDAT_DOWNLOAD = 48,
    ZDAT_UPLOAD = 49,
    ADAPTER_CHECK = 50,
    LIBVER_REQUEST = 51,
    SET_SECTOR = 52,
    PROTOCOL_REQUEST = 53,
    NEW_DATA_DOWNLOAD = 54,
    NEW_ZDAT_DOWNLOAD = 55,
};

namespace tvproto {

constexpr size_t kLengthDigits = 5;
// A request frame and its terminating NUL fit in this many bytes.
constexpr size_t kRequestBufferSize = 256;
// Longest reply text an exchange accepts.
constexpr size_t kMaxReplyText = 256;

// Longest kept values after parsing.
constexpr size_t kResultChars = 11;
constexpr size_t kNumberChars = 11;
constexpr size_t kSizeChars = 20;  // 64-bit sizes, decimal or hexadecimal
constexpr size_t kTextChars = 19;  // version and protocol texts

constexpr const char* kResultOk = "OK";
constexpr const char* kResultFail = "FAIL";
constexpr const char* kResultRun = "RUN";
constexpr const char* kResultBusy = "BUSY";

}  // namespace tvproto

// The command's name on the wire ("DATA_UPLOAD"); empty for an unknown number.
std::string_view CommandName(ProtocolCommand command);

// Builds the request frame of `command` with its argument values in the order
// of its keys. Returns the frame length (digits and text) with the frame in
// `out`; 0 with `out` empty for a number without a request form. A request
// that cannot be sent as given (wrong number of values, a value holding "&"
// or NUL, a frame too long for the request buffer) also gives 0, with the
// reason in `error`.
size_t BuildRequest(std::string_view token, std::string& out, ProtocolCommand command,
                    const std::vector<std::string>& args = {}, std::string* error = nullptr);

// Builds the reply frame of `command` with the result word and its values;
// FORMAT_ERROR always gives the fixed FAIL reply. 0 and `out` empty as above.
size_t BuildResponse(std::string_view token, std::string& out, ProtocolCommand command, std::string_view result,
                     const std::vector<std::string>& values = {}, std::string* error = nullptr);

// The reply pattern of `command`; empty for an unknown number.
std::string ReplyPattern(std::string_view token, ProtocolCommand command);

// Recognises a reply of `command` anywhere in `reply` (up to its first NUL).
// On a match copies the result word and the values (cut to their kept
// lengths) and returns true; FORMAT_ERROR copies nothing. No match leaves the
// outputs alone.
bool ParseResponse(std::string_view token, const std::string& reply, ProtocolCommand command, std::string& result,
                   std::vector<std::string>& values);

// Reads the five-digit length field: exactly five decimal digits.
bool ParseLengthField(const char* digits, size_t* length);

enum class ExchangeStatus {
    Ok,           // a whole reply text arrived
    Refused,      // the request could not be built; nothing was sent
    SendFailed,   // the frame was not sent whole
    HeaderFailed, // the five length digits did not arrive whole
    BadLength,    // the length field is not five digits or too large
    TextFailed,   // fewer text bytes than announced arrived
    OutOfStep,    // bytes of an earlier exchange were still waiting; nothing was sent
};

// The socket's side of a failed send or receive, for the words that say why.
struct IoFailure {
    platform::IoStatus io = platform::IoStatus::Ok;
    int error = 0;              // errno of a socket error
    int timeoutMs = 0;          // the time-out in force
    size_t got = 0;             // bytes that arrived of the step that failed
    size_t expected = 0;        // bytes that step waited for
    std::string lengthField;    // a refused length field as it came
    bool noConnection = false;  // the socket was closed before the exchange
};

struct ExchangeResult {
    ExchangeStatus status = ExchangeStatus::SendFailed;
    std::string reply;  // the reply text (what arrived of it)
    bool parsed = false;
    std::string result;
    std::vector<std::string> values;
    std::string error;  // why a request was refused
    IoFailure failure;  // why the exchange broke off

    bool received() const { return status == ExchangeStatus::Ok; }
    // Parsed with the result word "OK".
    bool okReply() const { return parsed && result == tvproto::kResultOk; }
};

// Sends a built frame whole. SendFailed or Ok; OutOfStep, with the socket
// closed and nothing sent, when bytes still wait on it: whatever came next
// would be taken for the answer to this frame.
ExchangeStatus SendFrame(platform::TcpSocket& socket, const std::string& frame, IoFailure* failure = nullptr);
// Receives one reply frame whose length is at most maxLength; the text goes to
// `text`, what broke it off to `failure`.
ExchangeStatus ReceiveReply(platform::TcpSocket& socket, std::string& text,
                            size_t maxLength = tvproto::kMaxReplyText, IoFailure* failure = nullptr);

// One request and its reply on a socket, the reply parsed with the pattern of
// the same command. The socket's time-outs bound the waits.
ExchangeResult Exchange(platform::TcpSocket& socket, std::string_view token, ProtocolCommand command,
                        const std::vector<std::string>& args = {});

// Why the exchange of `command` (a command name such as "IDCHECK") gave no
// reply that was taken, in words that follow a unit's name: "did not answer
// IDCHECK within 10 s", "answered PROGRAM with FAIL".
std::string DescribeExchange(std::string_view token, const ExchangeResult& r, std::string_view command);
