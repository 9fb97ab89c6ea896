/*
 * Builds, sends, receives and parses the text messages exchanged with a unit, and words the
 * outcome for the log. One table, Forms, holds the name, request keys and reply values of the
 * commands; BuildRequest, BuildResponse and ReplyPattern all work from it, so the two directions
 * agree. Exchange runs a whole round: build the request, send it behind its five-digit length,
 * read the reply's length and text, and parse the text. A step that fails leaves its details in an
 * IoFailure or an error text, which DescribeExchange later turns into a phrase.
 */
#include "control/net/protocol.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control/buffer/base/regex_matcher.h"

namespace {

enum class ValueKind { Number, Size, Text };

// One value of a reply. The pattern group decides which characters are accepted, the kind only how
// many of them are kept.
struct ReplyValue {
    const char* key;
    const char* group;  // the pattern group of the value
    ValueKind kind;
};

constexpr const char* kDigits = "([0-9]+)";
constexpr const char* kSigned = "(-[0-9]+|[0-9]+)";
constexpr const char* kHex = "([0-9|A-F]+)";
constexpr const char* kFree = "([^&:]*)";

// The order of the keys matters: arguments are matched to `requestKeys` by position, and parsed
// values come back in the order of `replyValues`.
struct CommandForm {
    ProtocolCommand command;
    const char* name;
    bool replyOnly;  // the unit sends it; no request form
    std::vector<const char*> requestKeys;
    std::vector<ReplyValue> replyValues;
};

// The table is built on the first call and then shared, so the pointers FindForm returns stay
// valid. A reply can have at most three values here, because ParseResponse has templates for the
// result word and three values; a row with a fourth needs another template there.
const std::vector<CommandForm>& Forms() {
    using C = ProtocolCommand;
    using K = ValueKind;
    static const std::vector<CommandForm> forms = {
        {C::UNK_COMMAND, "UNK_COMMAND", true, {}, {}},
        {C::AUTH_REQUEST, "AUTH_REQUEST", false, {"PASSWORD"}, {}},
        {C::VERSION_REQUEST, "VERSION_REQUEST", false, {}, {{"VERSION", kFree, K::Text}}},
        {C::CONNECT_CLOSE, "CONNECT_CLOSE", false, {}, {}},
        {C::FORMAT_ERROR, "FORMAT_ERROR", true, {}, {}},
        {C::UPDATE, "UPDATE", false, {"PATH", "SIZE"}, {}},
        {C::FILE_SAVE, "FILE_SAVE", true, {}, {}},
        {C::RESTART, "RESTART", false, {"TVKDAT", "TVKEXE"}, {}},
        {C::DEVICE_LIST_REQUEST, "DEVICE_LIST_REQUEST", false, {}, {{"DEVICES", kDigits, K::Number}}},
        {C::SELECTED_DEVICE_REQUEST, "SELECTED_DEVICE_REQUEST", false, {}, {{"DEVICE", kSigned, K::Number}}},
        {C::DEVICE_SELECT, "DEVICE_SELECT", false, {"DEVICE"}, {}},
        {C::IDCHECK, "IDCHECK", false, {}, {}},
        {C::ERASE, "ERASE", false, {}, {}},
        {C::BLANK, "BLANK", false, {}, {}},
        {C::PROGRAM, "PROGRAM", false, {}, {}},
        {C::VERIFY, "VERIFY", false, {}, {}},
        {C::READ, "READ", false, {}, {}},
        {C::AUTO, "AUTO", false, {}, {}},
        {C::CHECKSUM_CRC, "CHECKSUM_CRC", false, {}, {}},
        {C::STATUS_REQUEST, "STATUS_REQUEST", false, {},
         {{"PRO", kSigned, K::Number}, {"GANG", kHex, K::Number}}},
        {C::BUFFER_INFO_REQUEST, "BUFFER_INFO_REQUEST", false, {},
         {{"SIZE", kHex, K::Size}, {"CHECKSUM", kHex, K::Number}, {"CRC", kHex, K::Number}}},
        {C::DATA_DOWNLOAD, "DATA_DOWNLOAD", false, {"SIZE"}, {{"SIZE", kDigits, K::Size}}},
        {C::DATA_SAVE, "DATA_SAVE", false, {}, {}},
        {C::DATA_UPLOAD, "DATA_UPLOAD", false, {"SIZE"}, {{"SIZE", kDigits, K::Size}}},
        {C::MANUFACTURER_LIST_REQUEST, "MANUFACTURER_LIST_REQUEST", false, {},
         {{"MANUFACTURERS", kDigits, K::Number}}},
        {C::ADAPTER_LIST_REQUEST, "ADAPTER_LIST_REQUEST", false, {}, {{"ADAPTERS", kDigits, K::Number}}},
        {C::PACKAGE_LIST_REQUEST, "PACKAGE_LIST_REQUEST", false, {}, {{"PACKAGES", kDigits, K::Number}}},
        {C::PININFO_LIST_REQUEST, "PININFO_LIST_REQUEST", false, {}, {{"PININFOS", kDigits, K::Number}}},
        {C::BREAK, "BREAK", false, {}, {}},
        {C::HDD_INFO_REQUEST, "HDD_INFO_REQUEST", false, {}, {{"SIZE", kDigits, K::Size}}},
        {C::FILE_INFO_REQUEST, "FILE_INFO_REQUEST", false, {"PATH", "TYPE"}, {{"SIZE", kDigits, K::Size}}},
        {C::SET_AUTOMODE, "SET_AUTOMODE", false, {"MODE"}, {}},
        {C::UARTMODEON, "UARTMODEON", false, {}, {}},
        {C::NETWORKMODEON, "NETWORKMODEON", false, {}, {}},
        {C::ZDAT_DOWNLOAD, "ZDAT_DOWNLOAD", false, {"SIZE"}, {{"SIZE", kDigits, K::Size}}},
        {C::ZDAT_UPLOAD, "ZDAT_UPLOAD", false, {"SIZE"}, {{"SIZE", kDigits, K::Size}}},
        {C::ADAPTER_CHECK, "ADAPTER_CHECK", false, {}, {}},
        {C::LIBVER_REQUEST, "LIBVER_REQUEST", false, {}, {{"VERSION", kFree, K::Text}}},
        {C::SET_SECTOR, "SET_SECTOR", false, {}, {}},
        {C::PROTOCOL_REQUEST, "PROTOCOL_REQUEST", false, {}, {{"PROTOCOL", kFree, K::Text}}},
        {C::NEW_DATA_DOWNLOAD, "NEW_DATA_DOWNLOAD", false, {"CHECKSUM", "CRC", "SIZE"},
         {{"SIZE", kDigits, K::Size}}},
        {C::NEW_ZDAT_DOWNLOAD, "NEW_ZDAT_DOWNLOAD", false, {"CHECKSUM", "CRC", "SIZE"},
         {{"SIZE", kDigits, K::Size}}},
    };
    return forms;
}

// Null for a command without a row; the callers turn that into a refusal, an empty name or an
// empty pattern.
const CommandForm* FindForm(ProtocolCommand command) {
    for (const auto& f : Forms())
        if (f.command == command) return &f;
    return nullptr;
}

size_t KeptLength(ValueKind kind) {
    switch (kind) {
        case ValueKind::Number: return tvproto::kNumberChars;
        case ValueKind::Size: return tvproto::kSizeChars;
        case ValueKind::Text: return tvproto::kTextChars;
    }
    return tvproto::kNumberChars;
}

// The RESTART keys carry the model's short form after "TV": "TVKDAT" for the
// token "TV-KAPA", "TVNDAT" for "TV-NU".
std::string RestartKey(std::string_view token, const char* key) {
    // The length test makes sure that there is a character after "TV-" to copy. Any other token
    // leaves the key as the table has it.
    if (token.size() > 3 && token.substr(0, 3) == "TV-") {
        std::string k = key;
        k[2] = token[3];
        return k;
    }
    return key;
}

// An '&' starts the next field, so a value containing one would be read as two fields. A NUL would
// cut the text short where it is handled as a C string, as ParseResponse does with a reply. A ':'
// is let through.
bool ValueFits(std::string_view value, std::string* error) {
    if (value.find('&') != std::string_view::npos) {
        if (error) *error = "A request value may not contain '&'.";
        return false;
    }
    if (value.find('\0') != std::string_view::npos) {
        if (error) *error = "A request value may not contain a NUL character.";
        return false;
    }
    return true;
}

// Puts the length of the text in front as five digits, not counting the digits themselves: the 15
// characters of "TV-NU&COM:ERASE" become "00015TV-NU&COM:ERASE". The field is five wide only up to
// 99999, so the text has to stay within that.
std::string Frame(const std::string& text) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%05zu", text.size());
    return digits + text;
}

// The token goes into a regular expression, where a character such as '.' or '+' has to stand for
// itself.
std::string EscapeForPattern(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::strchr("^$.[]()|?+*\\", c)) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string_view CommandName(ProtocolCommand command) {
    const CommandForm* form = FindForm(command);
    return form ? std::string_view(form->name) : std::string_view();
}

// Returns the frame's length, or 0 with `out` empty and the reason in `error`. `out` is filled
// only at the very end, so a refused request never leaves part of a frame behind.
size_t BuildRequest(std::string_view token, std::string& out, ProtocolCommand command,
                    const std::vector<std::string>& args, std::string* error) {
    out.clear();
    const CommandForm* form = FindForm(command);
    // Reply-only commands have a row so that their replies can be built and parsed, but asking for
    // one is refused like an unknown number.
    if (!form || form->replyOnly) {
        if (error) *error = "Unknown request number " + std::to_string(static_cast<int>(command)) + ".";
        return 0;
    }
    if (args.size() != form->requestKeys.size()) {
        if (error)
            *error = std::string("Request ") + form->name + " takes " + std::to_string(form->requestKeys.size()) +
                     " value(s), not " + std::to_string(args.size()) + ".";
        return 0;
    }
    std::string text(token);
    text += "&COM:";
    text += form->name;
    for (size_t i = 0; i < args.size(); ++i) {
        if (!ValueFits(args[i], error)) return 0;
        text += '&';
        text += command == ProtocolCommand::RESTART ? RestartKey(token, form->requestKeys[i]) : form->requestKeys[i];
        text += ':';
        text += args[i];
    }
    std::string frame = Frame(text);
    // The limit is for the whole frame, length digits included, and keeps one byte of the buffer
    // size over.
    if (frame.size() + 1 > tvproto::kRequestBufferSize) {
        if (error)
            *error = std::string("Request ") + form->name + " is too long (" + std::to_string(frame.size()) +
                     " bytes).";
        return 0;
    }
    out = std::move(frame);
    return out.size();
}

// The unit's side of the exchange: the result word comes before the command, as in
// "00022TV-NU&RES:OK&COM:ERASE". Returns 0 with `out` empty when the reply is refused.
size_t BuildResponse(std::string_view token, std::string& out, ProtocolCommand command, std::string_view result,
                     const std::vector<std::string>& values, std::string* error) {
    out.clear();
    const CommandForm* form = FindForm(command);
    if (!form) {
        if (error) *error = "Unknown reply number " + std::to_string(static_cast<int>(command)) + ".";
        return 0;
    }
    std::string text(token);
    // This reply has a fixed text, so `result` and `values` are ignored and not checked.
    if (command == ProtocolCommand::FORMAT_ERROR) {
        text += "&RES:FAIL&COM:FORMAT_ERROR";
    } else {
        if (values.size() != form->replyValues.size()) {
            if (error) *error = std::string("Reply ") + form->name + " takes " +
                                std::to_string(form->replyValues.size()) + " value(s).";
            return 0;
        }
        if (!ValueFits(result, error)) return 0;
        text += "&RES:";
        text += result;
        text += "&COM:";
        text += form->name;
        for (size_t i = 0; i < values.size(); ++i) {
            if (!ValueFits(values[i], error)) return 0;
            text += '&';
            text += form->replyValues[i].key;
            text += ':';
            text += values[i];
        }
    }
    // Measured without the length digits, which is also how ReceiveReply applies this limit.
    if (text.size() > tvproto::kMaxReplyText) {
        if (error) *error = std::string("Reply ") + form->name + " is too long.";
        return 0;
    }
    out = Frame(text);
    return out.size();
}

// Mirrors BuildResponse field by field, so a change to one has to be made in the other. Group 1 is
// the result word and the values follow from group 2. For VERSION_REQUEST and the token "TV-NU" it
// gives "TV-NU&RES:([^&:]+)&COM:VERSION_REQUEST&VERSION:([^&:]*)".
std::string ReplyPattern(std::string_view token, ProtocolCommand command) {
    const CommandForm* form = FindForm(command);
    if (!form) return {};
    std::string pattern = EscapeForPattern(token);
    if (command == ProtocolCommand::FORMAT_ERROR) return pattern + "&RES:FAIL&COM:FORMAT_ERROR";
    pattern += "&RES:([^&:]+)&COM:";
    pattern += form->name;
    for (const auto& v : form->replyValues) {
        pattern += '&';
        pattern += v.key;
        pattern += ':';
        pattern += v.group;
    }
    return pattern;
}

// False when the command has no row, the pattern does not compile or the reply does not match;
// `result` and `values` then keep what they held.
bool ParseResponse(std::string_view token, const std::string& reply, ProtocolCommand command, std::string& result,
                   std::vector<std::string>& values) {
    const CommandForm* form = FindForm(command);
    if (!form) return false;
    std::string pattern = ReplyPattern(token, command);
    CRegexMatcher matcher;
    if (!matcher.Compile(pattern.c_str())) return false;
    if (matcher.Search(reply.c_str()) < 0) return false;
    // This pattern has no groups, so a match returns with `result` and `values` untouched.
    if (command == ProtocolCommand::FORMAT_ERROR) return true;

    static const std::array<const char*, 4> templates = {"\\1", "\\2", "\\3", "\\4"};
    // `n` counts from 0 while the groups count from 1, so 0 gives the result word. Text longer
    // than `keep` is cut and does not make the reply fail.
    auto group = [&](size_t n, size_t keep) {
        std::string s = matcher.Substitute(templates[n]).value_or(std::string());
        if (s.size() > keep) s.resize(keep);
        return s;
    };
    result = group(0, tvproto::kResultChars);
    values.clear();
    for (size_t i = 0; i < form->replyValues.size() && i + 1 < templates.size(); ++i)
        values.push_back(group(i + 1, KeptLength(form->replyValues[i].kind)));
    return true;
}

// Reads exactly kLengthDigits characters, which the caller must provide; no terminator is needed.
// Signs and blanks are refused, "00022" gives 22, and `length` is written only when every
// character is a digit.
bool ParseLengthField(const char* digits, size_t* length) {
    size_t n = 0;
    for (size_t i = 0; i < tvproto::kLengthDigits; ++i) {
        if (digits[i] < '0' || digits[i] > '9') return false;
        n = n * 10 + static_cast<size_t>(digits[i] - '0');
    }
    if (length) *length = n;
    return true;
}

namespace {

// Records how a transfer ended. An errno is kept only for an Error status, since LastError says
// nothing about a timeout or a close.
void NoteFailure(IoFailure* failure, const platform::TcpSocket& socket, const platform::IoResult& r, size_t expected,
                 int timeoutMs) {
    if (!failure) return;
    failure->io = r.status;
    failure->error = r.status == platform::IoStatus::Error ? socket.LastError() : 0;
    // A reset or a broken pipe is the unit's end gone, as a close is.
    if (failure->error == ECONNRESET || failure->error == EPIPE) {
        failure->io = platform::IoStatus::Closed;
        failure->error = 0;
    }
    failure->timeoutMs = timeoutMs;
    failure->got = r.bytes;
    failure->expected = expected;
}

}  // namespace

// Sends one frame if the connection is in step. A closed socket is reported through
// `noConnection`, so the log can tell it from a send that broke off.
ExchangeStatus SendFrame(platform::TcpSocket& socket, const std::string& frame, IoFailure* failure) {
    if (!socket.IsOpen()) {
        if (failure) failure->noConnection = true;
        return ExchangeStatus::SendFailed;
    }
    // The protocol has no request numbers, so bytes already waiting would be taken for the answer
    // to this request, and each later answer would be off by one. Closing makes the calls after
    // this one fail with `noConnection`.
    if (socket.PendingBytes() > 0) {
        socket.Shutdown();
        socket.Close();
        return ExchangeStatus::OutOfStep;
    }
    const platform::IoResult r = socket.SendAll(frame.data(), frame.size());
    if (r.ok()) return ExchangeStatus::Ok;
    NoteFailure(failure, socket, r, frame.size(), socket.SendTimeout());
    return ExchangeStatus::SendFailed;
}

// Reads the five digits and then exactly the announced text. After a bad length `text` is empty
// and whatever followed the digits is still unread; SendFrame finds such bytes before the next
// request and closes the connection.
ExchangeStatus ReceiveReply(platform::TcpSocket& socket, std::string& text, size_t maxLength, IoFailure* failure) {
    text.clear();
    char digits[tvproto::kLengthDigits];
    const platform::IoResult head = socket.ReceiveExact(digits, sizeof digits);
    if (!head.ok()) {
        NoteFailure(failure, socket, head, sizeof digits, socket.ReceiveTimeout());
        return ExchangeStatus::HeaderFailed;
    }
    size_t length = 0;
    // The length comes from the other end, so it is checked before the buffer is sized by it.
    if (!ParseLengthField(digits, &length) || length > maxLength) {
        if (failure) {
            // The raw digits are kept because DescribeExchange parses them again to tell a
            // malformed field from a length over the limit, which is passed on in `expected`.
            failure->lengthField.assign(digits, sizeof digits);
            failure->expected = maxLength;
        }
        return ExchangeStatus::BadLength;
    }
    text.resize(length);
    platform::IoResult r = socket.ReceiveExact(text.data(), length);
    // Cut to what really arrived, so a reply that broke off is not padded with zero bytes.
    text.resize(r.bytes);
    if (r.ok()) return ExchangeStatus::Ok;
    NoteFailure(failure, socket, r, length, socket.ReceiveTimeout());
    return ExchangeStatus::TextFailed;
}

// One request and its reply. Status Ok only means that a whole reply arrived; `parsed` tells
// whether it has this command's form, so a caller has to look at both. The raw reply stays in the
// result for DescribeExchange.
ExchangeResult Exchange(platform::TcpSocket& socket, std::string_view token, ProtocolCommand command,
                        const std::vector<std::string>& args) {
    ExchangeResult r;
    std::string frame;
    if (BuildRequest(token, frame, command, args, &r.error) == 0) {
        // Nothing was sent in this case, so the connection can still be used.
        r.status = ExchangeStatus::Refused;
        return r;
    }
    r.status = SendFrame(socket, frame, &r.failure);
    if (r.status != ExchangeStatus::Ok) return r;
    r.status = ReceiveReply(socket, r.reply, tvproto::kMaxReplyText, &r.failure);
    if (r.status != ExchangeStatus::Ok) return r;
    r.parsed = ParseResponse(token, r.reply, command, r.result, r.values);
    return r;
}

namespace {

// Longest part of an unreadable reply quoted in the log.
constexpr size_t kQuotedReplyChars = 80;

// The %g drops trailing zeros: 1500 ms gives "1.5 s" and 20000 ms "20 s".
std::string Seconds(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", ms / 1000.0);
    return text;
}

// A reply quoted for a log line: a backslash and bytes outside printable
// ASCII as \xNN, long texts cut.
std::string Quoted(std::string_view bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size() && i < kQuotedReplyChars; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (bytes.size() > kQuotedReplyChars) out += "...";
    return out + "\"";
}

// How a send or receive ended that did not end well.
std::string Ending(const IoFailure& f, bool sending = false) {
    switch (f.io) {
        case platform::IoStatus::Timeout:
            return (sending ? "it took nothing for " : "nothing more within ") + Seconds(f.timeoutMs);
        case platform::IoStatus::Closed: return "it closed the connection";
        case platform::IoStatus::Woken: return "the wait was called off";
        default: return std::string("the connection failed (") + std::strerror(f.error) + ")";
    }
}

}  // namespace

// Returns a phrase that starts with a verb, to be put after the unit's name. `token` has to be the
// one used for the exchange, because a reply that did not parse is tried again here against the
// two error forms.
std::string DescribeExchange(std::string_view token, const ExchangeResult& r, std::string_view command) {
    const std::string name(command);
    const IoFailure& f = r.failure;
    switch (r.status) {
        case ExchangeStatus::Refused: return "was not asked " + name + ": " + r.error;
        case ExchangeStatus::OutOfStep:
            return "still had bytes of an earlier reply waiting before " + name +
                   "; the connection is out of step and was closed";
        case ExchangeStatus::SendFailed:
            if (f.noConnection) return "has no connection (it was closed after an earlier failure)";
            return "did not take the " + name + " request: " + Ending(f, true);
        case ExchangeStatus::HeaderFailed:
            // With no digit received the unit gave no answer at all, which is worded differently
            // from a reply that stopped partway.
            if (f.got == 0) {
                if (f.io == platform::IoStatus::Timeout)
                    return "did not answer " + name + " within " + Seconds(f.timeoutMs);
                if (f.io == platform::IoStatus::Closed) return "closed the connection instead of answering " + name;
                return "did not answer " + name + ": " + Ending(f);
            }
            return "sent " + std::to_string(f.got) + " of the 5 length digits of its " + name + " reply, then " +
                   Ending(f);
        case ExchangeStatus::BadLength: {
            // The field failed for one of two reasons; if it parses now, the length was over the
            // limit.
            size_t length = 0;
            if (!ParseLengthField(f.lengthField.c_str(), &length))
                return "answered " + name + " with a length field that is not five digits: " + Quoted(f.lengthField);
            return "announced a " + name + " reply of " + std::to_string(length) + " bytes; at most " +
                   std::to_string(f.expected) + " are taken";
        }
        case ExchangeStatus::TextFailed:
            return "sent " + std::to_string(f.got) + " of the " + std::to_string(f.expected) + " bytes its " + name +
                   " reply announced, then " + Ending(f);
        case ExchangeStatus::Ok: break;
    }
    if (r.parsed) return "answered " + name + " with " + r.result;
    // The reply arrived but is not of the form asked for. An UNK_COMMAND reply also carries a
    // result word, which goes into the text, while FORMAT_ERROR leaves `word` alone and only its
    // match counts.
    std::string word;
    std::vector<std::string> values;
    if (ParseResponse(token, r.reply, ProtocolCommand::UNK_COMMAND, word, values))
        return "does not know " + name + " (it answered UNK_COMMAND with " + word + ")";
    if (ParseResponse(token, r.reply, ProtocolCommand::FORMAT_ERROR, word, values))
        return "took the " + name + " request for a malformed one (FORMAT_ERROR)";
    return "answered " + name + " with a reply of another form: " + Quoted(r.reply);
}
