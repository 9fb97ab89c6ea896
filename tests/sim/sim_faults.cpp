/*
 * Turns words such as "busy" or "late:250" into faults and keeps one per command name. Set parses
 * and stores an assignment; Lookup finds the fault for a command, falling back to the entry "ALL"
 * and then to a default Fault. Set stores names in upper case but Lookup does not convert, so its
 * callers must pass upper case.
 */
#include "sim_faults.h"

#include <cctype>
#include <charconv>
#include <string_view>
#include <utility>

namespace tvksim {

namespace {

std::string Lower(std::string s) {
    // The cast is needed because tolower is undefined for negative char values other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::optional<Fault> ParseFault(const std::string& word) {
    static const std::map<std::string, FaultKind> kinds = {
        {"ok", FaultKind::None},          {"fail", FaultKind::Fail},
        {"busy", FaultKind::Busy},        {"unk", FaultKind::UnkCommand},
        {"unk_command", FaultKind::UnkCommand}, {"unkbusy", FaultKind::UnkBusy},
        {"format", FaultKind::FormatError}, {"format_error", FaultKind::FormatError},
        {"split", FaultKind::Split},      {"silent", FaultKind::Silent},
        {"close", FaultKind::Close},      {"nondigit", FaultKind::NonDigit},
        {"short", FaultKind::Short},      {"dribble", FaultKind::Dribble},
        {"stall", FaultKind::Stall},      {"overcount", FaultKind::OverCount},
        {"held", FaultKind::Held},
    };
    const std::string w = Lower(word);
    if (w == "oversize") return Fault{FaultKind::Pad, 300};
    for (const auto& [prefix, kind] : {std::pair{"pad:", FaultKind::Pad}, std::pair{"late:", FaultKind::Late}}) {
        const std::string_view head(prefix);
        if (w.rfind(head, 0) != 0) continue;
        int size = -1;
        const char* first = w.data() + head.size();
        const char* last = w.data() + w.size();
        auto [end, ec] = std::from_chars(first, last, size);
        // The number must fill the rest of the word and lie in 0 to 99999: "pad:300" passes, while
        // "pad:", "pad:12x" and "pad:-1" are refused.
        if (ec != std::errc() || end != last || first == last || size < 0 || size > 99999) return std::nullopt;
        return Fault{kind, size};
    }
    auto it = kinds.find(w);
    if (it == kinds.end()) return std::nullopt;
    return Fault{it->second, 0};
}

// Returns an empty string on success, otherwise a message, with the table unchanged. Setting a
// name again replaces its fault.
std::string FaultTable::Set(const std::string& assignment) {
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) return "expected NAME=KIND, got \"" + assignment + "\"";
    const std::string name = Upper(assignment.substr(0, eq));
    const std::string word = assignment.substr(eq + 1);
    const auto fault = ParseFault(word);
    if (!fault) return "unknown fault \"" + word + "\"";
    faults_[name] = *fault;  // "ok" on one command overrides a switch for all
    return {};
}

Fault FaultTable::Lookup(const std::string& name) const {
    auto it = faults_.find(name);
    if (it == faults_.end()) it = faults_.find("ALL");
    return it == faults_.end() ? Fault{} : it->second;
}

}  // namespace tvksim
