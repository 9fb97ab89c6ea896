#include "sim_operations.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <sstream>

#include "sim_unit.h"

namespace tvksim {

namespace {

const char* const kStartCommands[] = {"IDCHECK", "ERASE", "BLANK", "PROGRAM",
                                      "VERIFY",  "READ",  "AUTO",  "CHECKSUM_CRC"};

bool IsStartCommand(const std::string& name) {
    for (const char* c : kStartCommands)
        if (name == c) return true;
    return false;
}

std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    if (!text.empty() && text.back() == sep) parts.emplace_back();
    return parts;
}

bool AllOf(const std::string& s, int (*pred)(int)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(static_cast<unsigned char>(c))) return false;
    return true;
}

bool IsDecimal(const std::string& s) { return AllOf(s[0] == '-' ? s.substr(1) : s, isdigit); }
bool IsHex(const std::string& s) { return AllOf(s, isxdigit); }

// A whole decimal number of -1 or above.
std::optional<int32_t> Counter(const std::string& s) {
    int32_t value = 0;
    const char* last = s.data() + s.size();
    auto [end, ec] = std::from_chars(s.data(), last, value);
    if (s.empty() || ec != std::errc() || end != last || value < -1) return std::nullopt;
    return value;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A start command without a script of its own ends at once, every socket good.
const std::vector<StatusStep> kDefaultScript = {{"OK", "100", "FFFF"}};

}  // namespace

std::vector<StatusStep> ParseScript(const std::string& text, std::string* error) {
    std::vector<StatusStep> steps;
    for (const std::string& item : Split(text, ';')) {
        const std::vector<std::string> f = Split(item, ',');
        const bool wordOk = f.size() == 3 && !f[0].empty() && f[0].find_first_of("&: ") == std::string::npos;
        if (!wordOk || !IsDecimal(f[1]) || !IsHex(f[2])) {
            if (error) *error = "script step \"" + item + "\" is not RESULT,PRO,GANG (PRO decimal, GANG hex)";
            return {};
        }
        steps.push_back({f[0], f[1], Upper(f[2])});
    }
    if (steps.empty() && error) *error = "script needs at least one step";
    return steps;
}

Operations::Operations() = default;

bool Operations::Owns(const std::string& lowerName) {
    return lowerName == "script" || lowerName == "buffer-info" || lowerName == "adapters";
}

std::string Operations::Set(const std::string& lowerName, const std::string& value, bool apply) {
    if (lowerName == "script") {
        const size_t eq = value.find('=');
        const std::string command = Upper(value.substr(0, eq));
        if (eq == std::string::npos || !IsStartCommand(command))
            return "script takes COMMAND=STEPS with COMMAND one of IDCHECK ERASE BLANK PROGRAM VERIFY READ AUTO "
                   "CHECKSUM_CRC, got \"" + value + "\"";
        std::string error;
        std::vector<StatusStep> steps = ParseScript(value.substr(eq + 1), &error);
        if (steps.empty()) return error;
        if (apply) {
            std::lock_guard lock(mutex_);
            scripts_[command] = std::move(steps);
        }
        return {};
    }
    if (lowerName == "buffer-info") {
        const std::vector<std::string> f = Split(value, ',');
        if (f.size() != 3 || !IsHex(f[0]) || !IsHex(f[1]) || !IsHex(f[2]))
            return "buffer-info takes SIZE,CHECKSUM,CRC in hexadecimal, got \"" + value + "\"";
        if (apply) {
            std::lock_guard lock(mutex_);
            size_ = Upper(f[0]);
            checksum_ = Upper(f[1]);
            crc_ = Upper(f[2]);
        }
        return {};
    }
    if (lowerName == "adapters") {
        const std::vector<std::string> f = Split(value, ',');
        std::vector<std::pair<int32_t, int32_t>> counts(16, {0, 0});
        const std::string bad = "adapters takes up to 16 entries PASS:FAIL or -1, got \"" + value + "\"";
        if (f.size() > counts.size()) return bad;
        for (size_t i = 0; i < f.size(); ++i) {
            if (f[i] == "-1") {
                counts[i] = {-1, -1};
                continue;
            }
            const size_t colon = f[i].find(':');
            if (colon == std::string::npos) return bad;
            const auto pass = Counter(f[i].substr(0, colon));
            const auto fail = Counter(f[i].substr(colon + 1));
            if (!pass || !fail) return bad;
            counts[i] = {*pass, *fail};
        }
        if (apply) {
            std::lock_guard lock(mutex_);
            adapters_ = counts;
        }
        return {};
    }
    return "unknown setting \"" + lowerName + "\"";
}

StatusStep Operations::NextStep() {
    std::lock_guard lock(mutex_);
    if (next_ >= playing_.size()) return idle_;
    StatusStep step = playing_[next_++];
    // The last step stays the answer once the script has run out.
    if (next_ == playing_.size()) idle_ = step;
    return step;
}

void Operations::Register(std::map<std::string, Command>& commands) {
    for (const char* name : kStartCommands) {
        commands[name] = {{}, [this, command = std::string(name)](const Request&, Session&) {
                              std::lock_guard lock(mutex_);
                              auto it = scripts_.find(command);
                              playing_ = it != scripts_.end() ? it->second : kDefaultScript;
                              next_ = 0;
                              return Reply{};
                          }};
    }
    commands["STATUS_REQUEST"] = {{}, [this](const Request&, Session&) {
                                      const StatusStep s = NextStep();
                                      return Reply{s.result, "&PRO:" + s.pro + "&GANG:" + s.gang};
                                  }};
    commands["BREAK"] = {{}, [this](const Request&, Session&) {
                             std::lock_guard lock(mutex_);
                             const std::string pro = next_ > 0 && next_ <= playing_.size()
                                                         ? playing_[next_ - 1].pro
                                                         : idle_.pro;
                             playing_.clear();
                             next_ = 0;
                             idle_ = {"FAIL", pro, "0000"};
                             return Reply{};
                         }};
    commands["BUFFER_INFO_REQUEST"] = {{}, [this](const Request&, Session&) {
                                           std::lock_guard lock(mutex_);
                                           return Reply{"OK", "&SIZE:" + size_ + "&CHECKSUM:" + checksum_ +
                                                                  "&CRC:" + crc_};
                                       }};
    commands["ADAPTER_CHECK"] = {{}, [this](const Request&, Session&) {
                                     std::lock_guard lock(mutex_);
                                     Reply reply;
                                     for (const auto& [pass, fail] : adapters_)
                                         for (int32_t v : {pass, fail})
                                             for (int shift = 0; shift < 32; shift += 8)
                                                 reply.payload.push_back(
                                                     static_cast<char>(static_cast<uint32_t>(v) >> shift & 0xFF));
                                     return reply;
                                 }};
}

}  // namespace tvksim
