// Values of the simulated units: models, EEPROM image, scripts, fault names,
// the digest and the download store.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "tests/usb_sim/usb_sim_internal.h"

namespace usbsim {

uint16_t DefaultProductId(Model model) {
    switch (model) {
    case Model::W: return 0x0015;
    case Model::Z: return 0x0013;
    case Model::P: return 0x0016;
    }
    // A value outside the enum falls through the switch and is treated as a Tarvel-W, here and in
    // the next two functions.
    return 0x0015;
}

const char* DefaultFirmwareId(Model model) {
    switch (model) {
    case Model::W: return "TVW-1110-18A";
    case Model::Z: return "TVZ-1110-18A";
    case Model::P: return "TVP-1110-18A";
    }
    return "TVW-1110-18A";
}

const char* ModelName(Model model) {
    switch (model) {
    case Model::W: return "Tarvel-W";
    case Model::Z: return "Tarvel-Z";
    case Model::P: return "Tarvel-P";
    }
    return "Tarvel-W";
}

std::optional<Model> ParseModel(std::string_view text) {
    std::string t;
    // The cast matters because std::tolower is undefined for a negative char, which a non-ASCII
    // byte would give where char is signed.
    for (char c : text) t += char(std::tolower(static_cast<unsigned char>(c)));
    if (t == "w" || t == "tarvel-w" || t == "tvw") return Model::W;
    if (t == "z" || t == "tarvel-z" || t == "tvz") return Model::Z;
    if (t == "p" || t == "tarvel-p" || t == "tvp") return Model::P;
    return std::nullopt;
}

std::vector<uint8_t> DefaultEeprom(uint16_t vendorId, uint16_t productId, char unitDigit, std::string_view hwrev) {
    std::vector<uint8_t> e(kEepromBytes, 0xFF);
    e[0] = 0xC2;
    e[1] = uint8_t(vendorId);
    e[2] = uint8_t(vendorId >> 8);
    e[3] = uint8_t(productId);
    e[4] = uint8_t(productId >> 8);
    // Zeroes the whole 16-byte field before copying, since the image starts out as 0xFF. The 11
    // characters of "HWREV 1.000" are followed by 5 zeros; a text of 16 or more is cut to 16 and
    // has no zero behind it.
    auto field = [&](size_t at, std::string_view text) {
        std::fill(e.begin() + long(at), e.begin() + long(at) + 16, 0);
        std::memcpy(e.data() + at, text.data(), std::min<size_t>(text.size(), 16));
    };
    field(0x1F20, hwrev);
    std::string serial = "SERIAL 0x0";
    serial += unitDigit;
    field(0x1F30, serial);
    return e;
}

// ---- digest ----

namespace {
constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
// The multiplication carries differences only towards the high bits, so the shift folds the high
// half back into the low one before the next word comes in.
inline uint64_t Mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * kMul;
    return h ^ (h >> 32);
}
}  // namespace

// Four lanes of 8-byte words, 32 bytes a step.
void Digester::Chunk(const uint8_t* p) {
    for (int k = 0; k < 4; ++k) {
        uint64_t w;
        std::memcpy(&w, p + 8 * k, 8);
        lanes_[k] = Mix(lanes_[k], w);
    }
}

// Between calls tail_ holds the total_ % 32 bytes that do not fill a step yet. For 40 bytes and
// then 30, the first call mixes 32 and keeps 8; the second takes 24 to complete the tail, mixes it
// and keeps 6.
void Digester::Update(std::span<const uint8_t> bytes) {
    total_ += bytes.size();
    size_t i = 0;
    if (tailLen_) {
        size_t take = std::min(bytes.size(), sizeof tail_ - tailLen_);
        std::memcpy(tail_ + tailLen_, bytes.data(), take);
        tailLen_ += take;
        i = take;
        // The input is used up without filling the tail, so the code below, which overwrites
        // tail_, must not run.
        if (tailLen_ < sizeof tail_) return;
        Chunk(tail_);
        tailLen_ = 0;
    }
    // The lanes are copied only after the tail has been mixed, because Chunk changes them.
    uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
    const uint8_t* p = bytes.data();
    for (; i + 32 <= bytes.size(); i += 32) {
        uint64_t w[4];
        std::memcpy(w, p + i, 32);
        a = Mix(a, w[0]);
        b = Mix(b, w[1]);
        c = Mix(c, w[2]);
        d = Mix(d, w[3]);
    }
    lanes_[0] = a;
    lanes_[1] = b;
    lanes_[2] = c;
    lanes_[3] = d;
    tailLen_ = bytes.size() - i;
    std::memcpy(tail_, p + i, tailLen_);
}

// Works on a local value and leaves the lanes and tail alone, so Update may go on afterwards.
// Starting from the length keeps zero padding unambiguous: tails of one and of two zero bytes pad
// to the same word, but their totals differ.
uint64_t Digester::Value() const {
    uint64_t h = total_;
    for (uint64_t lane : lanes_) h = Mix(h, lane);
    for (size_t k = 0; k < tailLen_; k += 8) {
        // Pads the last partial word with zeros: a tail of 10 bytes gives one full word, then 2
        // bytes and 6 zeros. Stale bytes behind tailLen_ are not read.
        uint64_t w = 0;
        std::memcpy(&w, tail_ + k, std::min<size_t>(8, tailLen_ - k));
        h = Mix(h, w);
    }
    h ^= h >> 29;
    h *= 0xC2B2AE3D27D4EB4FULL;
    return h ^ (h >> 32);
}

uint64_t Digest(std::span<const uint8_t> bytes) {
    Digester d;
    d.Update(bytes);
    return d.Value();
}

// ---- faults ----

namespace {
// Indexed by the Fault value, so the order must follow the enum. The assertion below checks only
// the number of names, not their order.
constexpr const char* kFaultNames[] = {
    "no-reply",          "short-reply",     "dribbled-reply",    "zlp",           "busy-forever",
    "stuck-progress",    "break-ignored",   "stall",             "bad-block-sum", "removal-mid-block",
    "chip-load-refused", "eeprom-read-failure", "wrong-header",  "write-protected", "interface-busy",
    "small-max-packet",  "no-access",       "late-reply",        "download-refused", "doubled-reply",
    "split-reply",
};
static_assert(std::size(kFaultNames) == size_t(Fault::Count_));
}  // namespace

const char* FaultName(Fault fault) {
    size_t i = size_t(fault);
    return i < std::size(kFaultNames) ? kFaultNames[i] : "unknown";
}

// Case is ignored and underscores count as hyphens, so "No_Reply" gives Fault::NoReply.
std::optional<Fault> ParseFault(std::string_view name) {
    std::string t;
    for (char c : name) t += c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
    for (size_t i = 0; i < std::size(kFaultNames); ++i)
        if (t == kFaultNames[i]) return Fault(i);
    return std::nullopt;
}

// ---- codes ----

bool IsBootCode(uint32_t code) {
    return code == 0x6001 || code == 0x7001 || code == 0x30000000 || code == 0x31000000 || code == 0xAA55AA55;
}

bool KnownCode(Model model, uint32_t code) {
    static constexpr uint32_t kCodes[] = {
        0x10001, 0x10002, 0x10003, 0x10004, 0x10005, 0x10006, 0x10008, 0x10010, 0x10011, 0x10020,
        0x10030, 0x10040, 0x3001,  0x10050, 0x10060, 0x10070, 0x4001,  0xE001,  0x5001,  0x6001,
        0x7001,  0xAA55AA55, 0x30000000, 0x31000000, 0x8001, 0x8002, 0x9001, 0x9002, 0xA001,
        0xB001,  0xC001, 0xF001, 0xF002, kPollCode, kBreakCode,
    };
    // On other models 0xF003 is missing from the list too, so DefaultScript makes it fail.
    if (model == Model::P && code == 0xF003) return true;
    return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

BlockDirection BlocksOf(Model model, uint32_t code) {
    switch (code) {
    case 0x6001:
    case 0xA001:
    case 0x9001:
    case 0x9002:
    case 0xF001: return BlockDirection::Download;
    case 0xF002: return model == Model::P ? BlockDirection::Upload : BlockDirection::Download;
    case 0xF003: return model == Model::P ? BlockDirection::Download : BlockDirection::None;
    case 0x8001:
    case 0x8002:
    case 0x5001:
    case 0x10050: return BlockDirection::Upload;
    default: return BlockDirection::None;
    }
}

unsigned ExtraWordsOf(Model model, uint32_t code) {
    switch (code) {
    case 0x4001: return model == Model::Z ? 0x0F : 0x07;
    case 0x9001: return 0x06;
    case 0x8002:
    case 0x9002: return 0x36;
    case 0x10030: return 0x01;
    default: return 0;
    }
}

unsigned Low16WordsOf(Model, uint32_t code) {
    switch (code) {
    case 0x9001:
    case 0x8002:
    case 0x9002: return 0x06;
    default: return 0;
    }
}

// The first switch sets only the operation number, the second the states and polls. What neither
// touches keeps the CommandScript defaults, so a known code such as 0x3001 is done in its
// immediate reply.
CommandScript DefaultScript(Model model, uint32_t code) {
    CommandScript s;
    switch (code) {
    case 0x10001: s.replyOperation = 128; break;
    case 0x10002: s.replyOperation = 129; break;
    case 0x10003: s.replyOperation = 130; break;
    case 0x10004: s.replyOperation = 131; break;
    case 0x10005: s.replyOperation = 133; break;
    case 0x10010: s.replyOperation = 140; break;
    case 0x10020: s.replyOperation = 139; break;
    case 0x10011: s.replyOperation = 144; break;
    default: break;
    }
    switch (code) {
    case 0x10001:
    case 0x10002:
    case 0x10003:
    case 0x10004:
    case 0x10005:
    case 0x10006:
    case 0x10008:
    case 0x10011:
    case 0x10020:
        s.replyState = kStateAccepted;
        // Accepted at first, then two polls answer busy, and the third reports finalState, which
        // is still done.
        s.busyPolls = 2;
        // Tarvel-Z units answer 0xFFFF as site word until the sites are known.
        if (model == Model::Z) s.busySiteMask = 0xFFFF;
        break;
    case 0xA001:
        s.replyState = kStateAccepted;
        s.busyPolls = 1;
        break;
    default:
        // Boot and block codes are accepted without busy polls. A code the model does not know
        // fails both in the reply and in later polls.
        if (IsBootCode(code) || BlocksOf(model, code) != BlockDirection::None) s.replyState = kStateAccepted;
        else if (!KnownCode(model, code)) s.replyState = s.finalState = kStateFailed;
        break;
    }
    return s;
}

// ---- store ----

std::map<uint64_t, BlockStore::Block>::const_iterator BlockStore::Find(uint64_t address) const {
    // Put keeps blocks from overlapping, so only the last block starting at or before the address
    // can hold it. With 32768-byte blocks at 0 and 65536, address 40000 leads to the block at 0,
    // which ends too early, so nothing is found.
    auto it = blocks_.upper_bound(address);
    if (it == blocks_.begin()) return blocks_.end();
    --it;
    return address < it->first + it->second.size ? it : blocks_.end();
}

void BlockStore::Put(uint64_t address, std::span<const uint8_t> data) {
    // A block replaces the blocks it overlaps.
    auto it = blocks_.lower_bound(address >= kBlockBytes ? address - kBlockBytes + 1 : 0);
    // The scan starts 32767 bytes below the address, which relies on no block being longer than
    // kBlockBytes. For address 40000 it starts at 7233, as a block at 7232 ends just at 40000. An
    // overlapped block goes entirely, including its bytes outside the new range.
    while (it != blocks_.end() && it->first < address + data.size()) {
        if (it->first + it->second.size > address) {
            // Gives the space back before the limit is checked, so rewriting an address does not
            // use up the limit twice.
            literal_ -= it->second.bytes.size();
            it = blocks_.erase(it);
        } else {
            ++it;
        }
    }
    Block b;
    b.size = data.size();
    // Comparing the data with itself shifted by one byte proves all bytes equal. The empty check
    // keeps size() - 1 from wrapping.
    b.uniform = !data.empty() && std::memcmp(data.data(), data.data() + 1, data.size() - 1) == 0;
    if (b.uniform) {
        b.value = data[0];
    } else if (literal_ + data.size() <= limit_) {
        b.bytes.assign(data.begin(), data.end());
        literal_ += data.size();
    }
    // Past the limit a block is still entered, with its size but no bytes: Has then finds it,
    // while Read fails on it.
    blocks_[address] = std::move(b);
}

// Crosses block borders piece by piece. On false, the front of `out` may already have been
// overwritten.
bool BlockStore::Read(uint64_t address, std::span<uint8_t> out) const {
    size_t done = 0;
    while (done < out.size()) {
        auto it = Find(address + done);
        if (it == blocks_.end()) return false;
        const Block& b = it->second;
        size_t offset = size_t(address + done - it->first);
        size_t n = std::min(out.size() - done, b.size - offset);
        if (b.uniform) std::memset(out.data() + done, b.value, n);
        else if (!b.bytes.empty()) std::memcpy(out.data() + done, b.bytes.data() + offset, n);
        else return false;
        done += n;
    }
    return true;
}

void BlockStore::ReadOr(uint64_t address, std::span<uint8_t> out, uint8_t fill) const {
    size_t done = 0;
    while (done < out.size()) {
        const uint64_t at = address + done;
        auto it = Find(at);
        size_t n;
        if (it == blocks_.end()) {
            // Nothing covers `at`, so the fill runs up to the next block's start, or to the end of
            // `out` when no block follows.
            auto next = blocks_.lower_bound(at);
            n = next == blocks_.end() ? out.size() - done : size_t(std::min<uint64_t>(out.size() - done, next->first - at));
            std::memset(out.data() + done, fill, n);
        } else {
            const Block& b = it->second;
            size_t offset = size_t(at - it->first);
            n = std::min(out.size() - done, b.size - offset);
            if (b.uniform) std::memset(out.data() + done, b.value, n);
            else if (!b.bytes.empty()) std::memcpy(out.data() + done, b.bytes.data() + offset, n);
            else std::memset(out.data() + done, fill, n);
        }
        done += n;
    }
}

// Tells whether the range was stored without gaps, even where Read would fail because the bytes
// were not kept.
bool BlockStore::Has(uint64_t address, size_t length) const {
    size_t done = 0;
    while (done < length) {
        auto it = Find(address + done);
        if (it == blocks_.end()) return false;
        done += std::min(length - done, size_t(it->first + it->second.size - (address + done)));
    }
    return true;
}

void BlockStore::Clear() {
    blocks_.clear();
    // Must be reset with the map, or the dropped blocks would go on counting against the limit.
    literal_ = 0;
}

}  // namespace usbsim
