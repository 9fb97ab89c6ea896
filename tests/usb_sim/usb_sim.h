// Simulated USB programmer units for tests: a bus of units behind the
// platform::usb backend interface, so the link code talks to them in the same
// process (platform::usb::SetBackend(bus.Backend())), or a server program
// hands them out over a socket.
//
// A unit models the interface chip (RAM loaded by vendor request 0xA0 while
// the CPU is held in reset through register 0xE600; the firmware runs only
// after such a load), the 8 KB boot EEPROM (class request 0xB5 read mode with
// its preamble on bulk IN 0x88, write packets on bulk OUT 0x04, write
// protection), command frames on bulk OUT 0x02 with fill, code and sum
// checked, replies on bulk IN 0x86, scripted command states with status
// polls and break, 32 KB download blocks with their sums checked into a
// sparse store, upload blocks from a source, and fault switches.
//
// Reads that nothing in the unit's present state can satisfy answer Timeout
// at once (the asked time-out is recorded), so tests stay fast; only a reply
// the unit sends late is waited for. Replies still on their way, and the
// part of a reply not read yet, survive a reset of the interface chip (the
// unit's processor sends them); an unplug drops them. A read on
// bulk IN 0x86 that ends inside a packet while more bytes follow answers
// Overflow, as a real bulk pipe does (the rest of that packet is lost).
//
// All members are thread-safe; several threads may drive several units.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usb.h"

namespace usbsim {

using platform::usb::Status;
using platform::usb::TransferResult;
using platform::usb::UnitInfo;
using platform::usb::UnitLocation;

// Which programmer the unit plays: ids, firmware tag and the command words
// its frames carry differ.
enum class Model { W, Z, P };

inline constexpr uint16_t kDefaultVendorId = 0x04B4;
uint16_t DefaultProductId(Model model);           // 0x0015, 0x0013, 0x0016
const char* DefaultFirmwareId(Model model);       // "TVW-1110-18A", "TVZ-...", "TVP-..."
const char* ModelName(Model model);               // "Tarvel-W", ...
std::optional<Model> ParseModel(std::string_view text);  // "w", "Tarvel-W", ... any case

// Endpoints and sizes of the unit.
inline constexpr uint8_t kFrameOut = 0x02;   // frames and download blocks
inline constexpr uint8_t kEepromOut = 0x04;  // EEPROM write packets
inline constexpr uint8_t kReplyIn = 0x86;    // replies and upload blocks
inline constexpr uint8_t kEepromIn = 0x88;   // EEPROM read data; its packet size is P
inline constexpr size_t kBlockBytes = 32768;
inline constexpr size_t kEepromBytes = 8192;
inline constexpr uint16_t kCpuControl = 0xE600;
inline constexpr uint32_t kFill = 0xAAAAAAAA;
inline constexpr uint32_t kPollCode = 0xAAAA5555;
inline constexpr uint32_t kBreakCode = 0xAAAA4444;

// Reply states.
inline constexpr uint16_t kStateBusy = 0;
inline constexpr uint16_t kStateDone = 1;
inline constexpr uint16_t kStateFailed = 2;
inline constexpr uint16_t kStateAccepted = 3;

// EEPROM image of a unit: boot header 0xC2, vid, pid (LE) at 0; hwrev text
// (e.g. "HWREV 1.000") at 0x1F20 and "SERIAL 0x0<digit>" at 0x1F30, each
// zero-padded to 16 bytes; all other bytes 0xFF.
std::vector<uint8_t> DefaultEeprom(uint16_t vendorId, uint16_t productId, char unitDigit,
                                   std::string_view hwrev = "HWREV 1.000");

// 64-bit digest of a byte stream; the same however the stream is split.
class Digester {
public:
    void Update(std::span<const uint8_t> bytes);
    uint64_t Value() const;  // of everything so far
    uint64_t Bytes() const { return total_; }

private:
    uint64_t lanes_[4] = {0x6A09E667F3BCC908ULL, 0xBB67AE8584CAA73BULL, 0x3C6EF372FE94F82BULL, 0xA54FF53A5F1D36F1ULL};
    uint64_t total_ = 0;
    uint8_t tail_[32] = {};
    size_t tailLen_ = 0;
    void Chunk(const uint8_t* p);
};
uint64_t Digest(std::span<const uint8_t> bytes);

enum class Fault : unsigned {
    NoReply,          // frames are taken, no reply ever comes
    ShortReply,       // the reply is cut to FaultOptions::shortReplyBytes
    DribbledReply,    // the reply comes in pieces of FaultOptions::dribbleBytes, one per read
    ZeroLengthReply,  // a zero-length packet in place of the reply (the reply is lost)
    BusyForever,      // polls answer busy forever, progress stops at 99
    StuckProgress,    // polls answer busy forever with the progress frozen
    BreakIgnored,     // break is answered but the operation goes on
    StallUntilReset,  // FaultOptions::stallEndpoint stalls until ClearHalt on it (which clears the switch)
    BadBlockSum,      // every checked download block counts as a bad sum
    RemovalMidBlock,  // unplugged after FaultOptions::removeAfterBytes of a download block (once)
    ChipLoadRefused,  // vendor request 0xA0 stalls
    EepromReadFailure,  // EEPROM read mode gives no data (reads time out)
    WrongHeader,      // EEPROM reads show a wrong boot marker (0xC0 at byte 0)
    WriteProtected,   // EEPROM writes are ignored (and counted) whatever the unit was told
    InterfaceBusy,    // Open answers Busy
    SmallMaxPacket,   // bulk endpoints report FaultOptions::smallMaxPacket (P below 32)
    NoAccess,         // Open answers NoAccess (still enumerated)
    LateReply,        // each reply comes FaultOptions::lateReplyMs after its frame; frames that come
                      // meanwhile are answered in order behind it (a read waits for it up to its time-out)
    DownloadRefused,  // a data download frame (0x9001) is answered failed and no blocks are taken for it;
                      // the frames after it are frames
    DoubledReply,     // each reply comes twice, the copy FaultOptions::doubledAfterMs after it (a reply
                      // nobody asked for); frames that come meanwhile are answered in order behind it
    SplitReply,       // each reply comes in two parts: its first FaultOptions::splitBytes at once, the rest
                      // FaultOptions::lateReplyMs later; frames meanwhile are answered in order behind it
    Count_
};
// "no-reply", "short-reply", "dribbled-reply", "zlp", "busy-forever",
// "stuck-progress", "break-ignored", "stall", "bad-block-sum",
// "removal-mid-block", "chip-load-refused", "eeprom-read-failure",
// "wrong-header", "write-protected", "interface-busy", "small-max-packet",
// "no-access", "late-reply", "download-refused", "doubled-reply", "split-reply".
const char* FaultName(Fault fault);
std::optional<Fault> ParseFault(std::string_view name);

struct FaultOptions {
    size_t shortReplyBytes = 20;
    size_t dribbleBytes = 64;
    uint8_t stallEndpoint = kReplyIn;
    uint32_t removeInBlock = 0;       // index of the download block that is cut
    size_t removeAfterBytes = kBlockBytes / 2;
    uint16_t smallMaxPacket = 16;
    uint32_t lateReplyMs = 1000;
    uint32_t doubledAfterMs = 0;
    size_t splitBytes = 512;
};

// What a unit does with one command code.
struct CommandScript {
    uint16_t replyState = kStateDone;  // state of the immediate reply
    uint32_t busyPolls = 0;            // polls answered busy before the final state
    uint16_t finalState = kStateDone;  // state of the polls after that
    uint16_t breakState = kStateFailed;  // final state after a break
    uint16_t replyOperation = 0;       // reply offset 2
    uint16_t busySiteMask = 0x0001;    // site mask while busy
    uint16_t siteMask = 0x0001;        // site mask of the final state
    uint16_t checksum = 0;             // offset 10
    uint16_t crc = 0;                  // offset 12
    uint32_t value32 = 0;              // 0x4001/0xB001/0xC001/0xE001: the u32 at offset 8
    uint16_t kind = 0;                 // 0x4001/0xB001/0xC001/0xE001: the u16 at offset 12
};
// The script a fresh unit of the model has for the code.
CommandScript DefaultScript(Model model, uint32_t code);

// Direction of the blocks that follow a frame with this code (count = blocks).
enum class BlockDirection { None, Download, Upload };
BlockDirection BlocksOf(Model model, uint32_t code);

struct UnitConfig {
    Model model = Model::W;
    uint16_t vendorId = kDefaultVendorId;
    uint16_t productId = 0;  // 0: the model's
    uint8_t bus = 1;
    std::vector<uint8_t> ports{1};
    uint8_t address = 0;     // 0: the bus gives one
    std::string friendlyName;  // empty: the model name
    std::vector<uint8_t> eeprom;  // empty: DefaultEeprom with unitDigit and hwrev
    char unitDigit = '0';
    std::string hwrev = "HWREV 1.000";
    std::string firmwareId;  // empty: the model's; up to 16 bytes at reply offset 22
    uint16_t maxPacket = 512;  // bulk endpoints
    size_t ramSize = 8192;     // chip RAM
    uint32_t packIndex = 0;    // reply offset 14
    uint32_t deviceNumber = 0; // reply offset 18
    // Download blocks are kept whole up to this many bytes per unit; beyond
    // it only their digests (blocks of one byte value are always kept).
    size_t storeLimit = size_t(64) << 20;
    // "EEPROM not ready": the read mode is refused (stalled) sooner than
    // this many ms after the chip's firmware started. -1: the model's
    // (1000 for Tarvel-P units, else 0).
    int eepromReadyMs = -1;
    // The unit's clock in ms; empty: the steady clock. Tests that count
    // their waits advance it themselves.
    std::function<uint64_t()> clockMs;
};

struct FrameRecord {
    uint32_t code = 0;
    uint32_t parameter = 0;
    uint32_t count = 0;
    std::array<uint32_t, 6> extra{};  // words P/2+4 ... P/2+9
    size_t bytes = 0;
    bool valid = false;
    std::string fault;                // why not valid: "fill at word 12", "sum", ...
    bool whileReplyPending = false;   // came before the last reply was read
};

struct DownloadRecord {
    uint32_t code = 0;
    uint32_t parameter = 0;
    uint32_t count = 0;             // blocks announced
    uint32_t blocks = 0;            // blocks received whole
    uint32_t badSums = 0;
    int64_t firstBadBlock = -1;
    uint64_t digest = 0;            // of the 32768 data bytes of every received block, in order
    uint64_t lastSumPosition = 0;   // byte offset of the sum word in the latest checked block
};

// The data of a CRC table (0xF002; 0xF003 on a Tarvel-P unit) or library
// package (0xA001) download: the 32768 data bytes of each block received, in
// order.
struct KeptDownload {
    uint32_t code = 0;
    uint32_t parameter = 0;
    std::vector<uint8_t> bytes;
};

struct UploadRecord {
    uint32_t code = 0;
    uint32_t parameter = 0;
    uint32_t count = 0;
    uint64_t bytesSent = 0;
    uint64_t offset = 0;  // 0x8002: the partition offset (word P/2+8), added to the block addresses
};

struct ChipWrite {
    uint16_t address = 0;
    size_t length = 0;
    bool accepted = false;
};

struct EepromStats {
    unsigned readModes = 0;        // enter-read requests
    unsigned writePackets = 0;     // well-formed packets written
    unsigned ignoredWrites = 0;    // well-formed packets ignored while protected
    unsigned badPackets = 0;       // malformed packets (not written)
    unsigned protectChanges = 0;   // protect/unprotect frames taken
    unsigned notReady = 0;         // read modes refused: "EEPROM not ready"
};

struct TransferRecord {
    uint8_t endpoint = 0;  // 0 for control transfers
    size_t requested = 0;
    size_t moved = 0;
    Status status = Status::Ok;
    unsigned timeoutMs = 0;
};

// Source of upload blocks: fill `out` (32768 bytes) for the block at
// `address` (frame parameter + block index * 32768) of command `code`.
using UploadSource = std::function<void(uint32_t code, uint64_t address, std::span<uint8_t> out)>;

class Bus;
struct BusState;

class Unit {
public:
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    UnitInfo Info() const;
    Model GetModel() const;
    bool Present() const;  // plugged in
    uint16_t FramePackets() const;  // P: bulk IN 0x88 max packet size now

    // Fault switches, at any time.
    void SetFault(Fault fault, bool on = true);
    bool HasFault(Fault fault) const;
    void ClearFaults();
    void SetFaultOptions(const FaultOptions& options);

    // Command behaviour.
    void SetScript(uint32_t code, const CommandScript& script);
    CommandScript Script(uint32_t code) const;
    void SetFirmwareId(std::string id);
    void SetSelectedDevice(uint32_t packIndex, uint32_t deviceNumber);
    // Upload source, given each block as the download store holds it (0xFF
    // where nothing was stored); without one, uploads read the store.
    void SetUploadSource(UploadSource source);
    void SetUploadImage(uint64_t base, std::vector<uint8_t> image);  // the store outside
    // Adapter check (0x10050): the reply block holds the (pass, fail) counts
    // of sites 1 to 16 as u16 pairs, zeros behind them; only its first
    // `bytes` go out (then reads time out).
    void SetAdapterCounts(const std::array<std::array<uint16_t, 2>, 16>& counts, size_t bytes = kBlockBytes);

    // EEPROM.
    std::vector<uint8_t> Eeprom() const;
    void SetEeprom(std::span<const uint8_t> bytes);  // from address 0, at most 8192
    bool WriteProtected() const;  // as set by the protect/unprotect frames
    void SetWriteProtected(bool on);
    EepromStats EepromCounters() const;

    // Interface chip.
    bool Running() const;   // firmware released after a load
    bool InReset() const;
    std::vector<uint8_t> Ram() const;
    uint64_t RamDigest(size_t length) const;  // Digest of the first length bytes of RAM
    std::vector<ChipWrite> ChipWrites() const;

    // Frames and replies.
    std::vector<FrameRecord> Frames() const;
    size_t FramesWhileReplyPending() const;
    uint32_t RunningCode() const;  // operation in progress, 0 when none
    unsigned PollsAnswered() const;

    // Blocks.
    std::vector<DownloadRecord> Downloads() const;
    std::vector<UploadRecord> Uploads() const;
    // CRC tables and library packages as received, in order.
    std::vector<KeptDownload> TablesAndPackages() const;
    // Bytes of the download store (every download but the CRC tables and a
    // Tarvel-P unit's header blocks);
    // false when some byte was never stored or only its digest is kept.
    bool ReadStored(uint64_t address, std::span<uint8_t> out) const;
    // Every sector block (0xF001; also a Tarvel-P header block) taken, whole:
    // 32768 + P bytes. On a Tarvel-P unit they stay out of the download store.
    std::vector<std::vector<uint8_t>> SectorBlocks() const;

    // Transfers: every one that ended in Timeout (with the time-out asked),
    // the first 10000 of all, and the pipe resets per endpoint.
    std::vector<TransferRecord> Timeouts() const;
    std::vector<TransferRecord> Transfers() const;
    unsigned ClearHalts(uint8_t endpoint) const;
    unsigned MaxTimeoutAsked() const;

    // Forgets frames, transfers, downloads, uploads, chip writes and counters.
    void ResetRecords();

    struct Impl;

private:
    friend class Bus;
    friend struct BusState;
    friend struct UnitAccess;
    explicit Unit(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

using EventSink = std::function<void(const UnitInfo& unit, bool arrival)>;

class Bus {
public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Plugs in a new unit.
    std::shared_ptr<Unit> Add(const UnitConfig& config);
    // Unplugs: open devices of the unit answer NoDevice from now on.
    void Remove(const std::shared_ptr<Unit>& unit);
    // Plugs a removed unit in again at its place with a new address; the chip
    // comes back without firmware.
    void Plug(const std::shared_ptr<Unit>& unit);
    std::vector<std::shared_ptr<Unit>> Units() const;  // plugged-in ones, by bus and port path
    std::shared_ptr<Unit> At(const UnitLocation& where) const;

    // The backend over this bus; it keeps the bus state alive.
    std::shared_ptr<platform::usb::Backend> Backend();
    bool Watching() const;  // the backend's Watch(true) is on

    // Called on every arrival and removal (watched or not), outside the bus
    // lock. While watched they also go to platform::NotifyUsbEvent with the
    // path "usb:<bus>-<address>".
    void SetEventSink(EventSink sink);

private:
    std::shared_ptr<BusState> state_;
    std::mutex backendMu_;
    std::shared_ptr<platform::usb::Backend> backend_;
};

// One step of a firmware set a unit took: a boot frame (0x7001, 0xAA55AA55,
// 0x31000000, 0x30000000) or a memory load (0x6001) with the bytes of its
// whole blocks as the store holds them.
struct FirmwareStep {
    uint32_t code = 0;
    uint32_t parameter = 0;
    std::vector<uint8_t> data;
};
// The firmware steps of the unit's recorded frames, in order.
std::vector<FirmwareStep> FirmwareSteps(const Unit& unit);

}  // namespace usbsim
