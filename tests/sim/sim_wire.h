// Wire form of the simulated unit: length-prefixed frames and the
// "TOKEN&COM:NAME&KEY:VALUE" request text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvksim {

// Five zero-padded decimal digits giving the text's length, then the text.
std::string Frame(const std::string& text);

// The length field of a received header, or nothing when it is not five digits.
std::optional<int> ParseLength(const std::string& header);

struct Request {
    std::string name;
    std::vector<std::pair<std::string, std::string>> args;  // in the order sent
    const std::string* Arg(const std::string& key) const;
};

// Splits a request text; nothing when it does not have the request form
// (wrong token, no command name, an argument without a key and a colon).
std::optional<Request> ParseRequest(const std::string& token, const std::string& text);

// Reply text: TOKEN&RES:<result>&COM:<name> followed by the values, each
// already in "&KEY:VALUE" form.
std::string ReplyText(const std::string& token, const std::string& result, const std::string& name,
                      const std::string& values = {});

// The fixed answer to a malformed request.
std::string FormatErrorText(const std::string& token);

// Bytes as one printable line: backslash, newline and other control or
// non-ASCII bytes are written as \\ and \xNN.
std::string EscapeLine(const std::string& bytes);

}  // namespace tvksim
