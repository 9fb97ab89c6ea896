/*
 * Plays back prepared status sequences for the unit's operations and works out the checksum and
 * CRC of the data it holds. A start command loads its script, each STATUS_REQUEST takes one step
 * from it, and the last step or a BREAK sets the answer given from then on. Settings and handlers
 * share this state under one mutex. The sums are built apart from it: data is fed piece by piece
 * and the results are read at the end, while Hold puts such values where BUFFER_INFO_REQUEST finds
 * them.
 */
#include "sim_operations.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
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

// Keeps empty fields, also the one after a trailing separator, which getline would drop: "OK,100,"
// gives three parts, the last empty. Empty text gives no parts at all.
std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, sep)) parts.push_back(part);
    if (!text.empty() && text.back() == sep) parts.emplace_back();
    return parts;
}

// Empty text fails, so a missing number is never taken as valid. The cast matters because the
// ctype functions are undefined for negative char values.
bool AllOf(const std::string& s, int (*pred)(int)) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(static_cast<unsigned char>(c))) return false;
    return true;
}

// One leading minus is allowed, but "-" alone fails because nothing is left to test. Reading s[0]
// of an empty string is defined and yields NUL.
bool IsDecimal(const std::string& s) { return AllOf(s[0] == '-' ? s.substr(1) : s, isdigit); }
bool IsHex(const std::string& s) { return AllOf(s, isxdigit); }

// A whole decimal number of -1 or above.
std::optional<int32_t> Counter(const std::string& s) {
    int32_t value = 0;
    const char* last = s.data() + s.size();
    auto [end, ec] = std::from_chars(s.data(), last, value);
    // The end check refuses trailing characters such as "12x", and the error code catches values
    // too large for 32 bits.
    if (s.empty() || ec != std::errc() || end != last || value < -1) return std::nullopt;
    return value;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A start command without a script of its own ends at once, every socket good.
const std::vector<StatusStep> kDefaultScript = {{"OK", "100", "FFFF"}};

// The digit count is a minimum, not a limit: 0x1F with 4 digits gives "001F", while a longer value
// is written in full. The buffer holds the 16 digits a 64-bit value can need.
std::string HexText(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// The signature CRC: each byte's bits spread to bits 0, 3, 5, 8, 10, 13, 16
// and 18, the register shifted left by one and folded with 0x400007 when its
// top bit falls out.
uint32_t SignatureStep(uint32_t reg, unsigned char byte) {
    static const std::array<uint32_t, 256> spread = [] {
        constexpr int kTo[8] = {0, 3, 5, 8, 10, 13, 16, 18};
        std::array<uint32_t, 256> t{};
        for (unsigned b = 0; b < 256; ++b)
            for (int bit = 0; bit < 8; ++bit)
                if (b >> bit & 1) t[b] |= uint32_t{1} << kTo[bit];
        return t;
    }();
    // From a register of 0, byte 0x03 sets bits 0 and 3 and gives 0x9; a following 0x00 only
    // shifts that to 0x12.
    return (reg << 1) ^ spread[byte] ^ (reg >> 31 ? 0x400007u : 0u);
}

// zlib's CRC-32 value whose register is 0: the register starts at 0 instead
// of all ones and the value is its complement.
constexpr uint32_t kZeroRegister = 0xFFFFFFFFu;

}  // namespace

// Fixes the inclusive range first_ to last_ that Feed will sum. A start beyond the last byte
// leaves the range empty, which Feed treats as nothing to do.
UnitSums::UnitSums(const SumRule& rule, uint64_t size) : rule_(rule), crc_(rule.oldCrc ? 0u : kZeroRegister) {
    first_ = rule.start;
    if (size == 0) {
        last_ = 0;
        first_ = 1;  // nothing
        return;
    }
    if (rule.bitWide) {
        // One byte a fuse: the fuses' bits fill the first size / 8 + 1 bytes,
        // the last of them only in its low size % 8 bits.
        last_ = size / 8;
        // For size 2194, last_ is 274 and lastBits_ is 2: 274 full bytes, then the low two bits of
        // one more. A size divisible by 8 gives 0 bits, so the last byte adds nothing to the sum.
        lastBits_ = static_cast<unsigned>(size % 8);
        return;
    }
    // The range of the device ends its bytes less the start less one; a
    // range past the data ends with the data.
    const uint64_t end = rule.deviceBytes > rule.start ? rule.deviceBytes - rule.start - 1 : UINT64_MAX;
    // With 0x1000000 device bytes and a start of 0x100 the last byte is 0xFFFEFF. When the device
    // bytes are not above the start, as in the default rule, only the end of the data limits the
    // range.
    last_ = std::min(end, size - 1);
}

// Takes the data in pieces of any size and clips each one to the range. Pieces must arrive in
// ascending order without gaps or repeats: the CRC depends on byte order, and nothing here checks
// the offsets against earlier calls.
void UnitSums::Feed(uint64_t offset, const unsigned char* data, size_t n) {
    if (first_ > last_ || n == 0) return;
    const uint64_t from = std::max(offset, first_), to = std::min(offset + n - 1, last_);
    if (from > to) return;
    const unsigned char* p = data + (from - offset);
    const size_t count = static_cast<size_t>(to - from + 1);
    for (size_t i = 0; i < count; ++i) {
        const bool partial = from + i == last_ && rule_.bitWide;
        // Only the sum masks the last fuse byte; the CRC below takes that byte whole.
        sum_ += partial ? (p[i] & ((1u << lastBits_) - 1)) : p[i];
    }
    if (rule_.oldCrc) {
        for (size_t i = 0; i < count; ++i) crc_ = SignatureStep(crc_, p[i]);
    } else {
        crc_ = static_cast<uint32_t>(crc32_z(crc_, p, count));
    }
}

// The sum may wrap at 32 bits without harm, since only its low 16 bits are returned. A start of
// 0x100 adds 255 * 256 = 0xFF00 for the erased bytes.
uint16_t UnitSums::Checksum() const {
    uint32_t sum = sum_;
    if (rule_.erasedBefore) sum += 255u * static_cast<uint32_t>(rule_.start);
    return static_cast<uint16_t>(sum);
}

uint16_t UnitSums::Crc() const {
    uint32_t crc = crc_;
    if (rule_.erasedBefore && rule_.start > 0) {
        static const std::array<unsigned char, 4096> erased = [] {
            std::array<unsigned char, 4096> a;
            a.fill(0xFF);
            return a;
        }();
        // Works on a copy of the register, so reading the CRC does not disturb later feeding. The
        // 0xFF bytes are folded in after the data already fed, in blocks of up to 4096.
        for (uint64_t left = rule_.start; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, erased.size()));
            if (rule_.oldCrc) {
                for (size_t i = 0; i < n; ++i) crc = SignatureStep(crc, 0xFF);
            } else {
                crc = static_cast<uint32_t>(crc32_z(crc, erased.data(), n));
            }
            left -= n;
        }
    }
    return static_cast<uint16_t>(crc);
}

// Parses "RESULT,PRO,GANG;..." and gives either all steps or none: one bad step discards the rest,
// and a trailing semicolon counts as a bad empty step. Callers can therefore take an empty result
// as failure.
std::vector<StatusStep> ParseScript(const std::string& text, std::string* error) {
    std::vector<StatusStep> steps;
    for (const std::string& item : Split(text, ';')) {
        const std::vector<std::string> f = Split(item, ',');
        // The result word may not contain the characters that separate fields in a reply. The size
        // test comes first, so the fields below are read only when all three exist.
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

// Returns an error text, or an empty one on success. With apply false the value is checked in full
// but nothing is stored; otherwise the lock is taken only once parsing has succeeded, so a bad
// value leaves the old setting intact.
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
            // From here on Hold no longer replaces these values.
            pinned_ = true;
        }
        return {};
    }
    if (lowerName == "adapters") {
        const std::vector<std::string> f = Split(value, ',');
        // Entries not given stay at 0:0. "5:1,-1" sets the first to pass 5, fail 1, the second to
        // -1 for both, and the other 14 to zero.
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

// Each call uses up one step, whichever session asks, so several pollers share one playback.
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
                              // Plays a copy, so a script changed during a run takes effect at the
                              // next start. Starting again drops whatever was left of the previous
                              // run.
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
                             // Keeps the progress last reported: after steps of 10 and 40 a BREAK
                             // answers 40. If this run has not been polled yet, the progress comes
                             // from the idle answer. Clearing the script makes later status
                             // requests repeat the FAIL step until another start.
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
                                     // Each count goes out as four bytes, lowest first, pass
                                     // before fail: 5 and 1 become 05 00 00 00 01 00 00 00, and -1
                                     // becomes four FF bytes.
                                     for (const auto& [pass, fail] : adapters_)
                                         for (int32_t v : {pass, fail})
                                             for (int shift = 0; shift < 32; shift += 8)
                                                 reply.payload.push_back(
                                                     static_cast<char>(static_cast<uint32_t>(v) >> shift & 0xFF));
                                     return reply;
                                 }};
}

// Stores the sums as the hexadecimal text BUFFER_INFO_REQUEST sends: the size without leading
// zeros, the other two padded to four digits. Values set through buffer-info take precedence.
void Operations::Hold(uint64_t size, uint16_t checksum, uint16_t crc) {
    std::lock_guard lock(mutex_);
    if (pinned_) return;
    size_ = HexText(size, 1);
    checksum_ = HexText(checksum, 4);
    crc_ = HexText(crc, 4);
}

}  // namespace tvksim
