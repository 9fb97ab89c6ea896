// Inside of the simulated units: the unit state behind its lock, the download
// store and the bus state.
#pragma once

#include <bitset>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/usb_sim/usb_sim.h"

namespace usbsim {

// Download data by address: blocks of one byte value as that value, others
// whole up to a byte limit, beyond it not kept (the download's digest covers
// them).
class BlockStore {
public:
    explicit BlockStore(size_t limit) : limit_(limit) {}
    void Put(uint64_t address, std::span<const uint8_t> block);
    bool Read(uint64_t address, std::span<uint8_t> out) const;
    bool Has(uint64_t address, size_t length) const;
    // As Read, with `fill` where nothing readable is stored.
    void ReadOr(uint64_t address, std::span<uint8_t> out, uint8_t fill) const;
    void Clear();

private:
    struct Block {
        size_t size = 0;
        bool uniform = false;
        uint8_t value = 0;
        std::vector<uint8_t> bytes;  // empty when not kept
    };
    size_t limit_;
    size_t literal_ = 0;
    std::map<uint64_t, Block> blocks_;
    // The block holding `address`, or end.
    std::map<uint64_t, Block>::const_iterator Find(uint64_t address) const;
};

// What a transfer call asks the bus to do once the unit lock is released.
struct AfterCall {
    bool unplug = false;
    uint64_t lateReplyAtMs = 0;  // a read found only a late reply, due then (unit clock)
};


struct Unit::Impl {
    mutable std::mutex mu;
    UnitConfig cfg;
    std::weak_ptr<BusState> bus;
    Unit* self = nullptr;

    // Place on the bus.
    UnitLocation location;
    bool present = false;
    uint64_t plugGeneration = 0;
    bool claimed = false;

    // Switches and scripts.
    std::bitset<size_t(Fault::Count_)> faults;
    FaultOptions faultOptions;
    std::map<uint32_t, CommandScript> scripts;
    UploadSource uploadSource;
    std::vector<uint8_t> adapterBlock;  // empty: the adapter check reads as any upload
    size_t adapterBytes = kBlockBytes;
    std::vector<uint8_t> halted;  // endpoints stalled until ClearHalt
    std::map<uint8_t, unsigned> clearHalts;

    // EEPROM.
    std::vector<uint8_t> eeprom;
    bool writeProtected = false;
    bool readMode = false;
    size_t preambleLeft = 0;
    size_t eepromPos = 0;
    EepromStats eepromStats;

    // Interface chip.
    std::vector<uint8_t> ram;
    bool inReset = false;
    bool loadedInReset = false;
    bool running = false;
    uint64_t startedAtMs = 0;  // when the firmware last started
    std::vector<ChipWrite> chipWrites;

    // Bulk OUT 0x02: frame bytes collected, or download blocks expected.
    std::vector<uint8_t> frameBytes;
    bool downloading = false;
    uint32_t blocksExpected = 0;
    uint32_t blockIndex = 0;
    std::vector<uint8_t> block;  // 32768 + P bytes being collected
    size_t blockFill = 0;
    size_t blockSize = 0;

    // Bulk IN 0x86: the reply, then upload blocks.
    std::vector<uint8_t> reply;
    size_t replyPos = 0;
    bool replyPending = false;
    // Replies sent late, in order, each readable from its time on.
    struct LateReply {
        std::vector<uint8_t> bytes;
        uint64_t dueMs = 0;
    };
    std::deque<LateReply> late;
    bool zeroLengthPending = false;
    bool uploading = false;
    uint32_t uploadBlocks = 0;
    uint32_t uploadIndex = 0;
    std::vector<uint8_t> uploadBlock;
    size_t uploadPos = 0;

    // The operation the frames started.
    uint32_t opCode = 0;       // 0: none running
    uint32_t opParameter = 0;
    CommandScript opScript;
    uint32_t opPolls = 0;      // busy polls answered so far
    uint16_t opProgress = 0;
    bool opBlocksPending = false;
    bool blockFault = false;   // a bad block sum: the next reply fails
    // Last final status, answered to polls when nothing runs.
    uint16_t idleState = kStateDone;
    uint16_t idleProgress = 100;
    uint16_t idleOperation = 0;
    uint16_t idleSiteMask = 0;
    uint16_t idleChecksum = 0;
    uint16_t idleCrc = 0;
    unsigned pollsAnswered = 0;

    // Records.
    std::vector<FrameRecord> frames;
    size_t framesWhileReplyPending = 0;
    std::vector<DownloadRecord> downloads;
    Digester downloadDigest;
    std::vector<UploadRecord> uploads;
    std::vector<std::vector<uint8_t>> sectorBlocks;
    std::vector<KeptDownload> kept;  // CRC tables and library packages
    uint32_t frameOffset = 0;  // word P/2+8 of the frame being started
    BlockStore store{0};
    std::vector<TransferRecord> timeouts;
    std::vector<TransferRecord> transfers;
    unsigned maxTimeout = 0;

    // Transfers of a device bound to plug generation `generation`.
    TransferResult Control(uint64_t generation, uint8_t requestType, uint8_t request, uint16_t value,
                           uint16_t index, std::span<uint8_t> data, unsigned timeoutMs);
    TransferResult Bulk(uint64_t generation, uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs,
                        AfterCall* after);
    uint16_t MaxPacket(uint8_t endpoint) const;
    Status ClearHalt(uint64_t generation, uint8_t endpoint);

    // Called with mu held.
    uint16_t P() const { return MaxPacket(kEepromIn); }
    uint64_t NowMs() const;
    // The EEPROM still refuses reads after the chip's start.
    bool EepromNotReady() const;
    // With keepReplies the replies the unit's processor sends stay (a reset
    // of the interface chip).
    void ResetTransferState(bool keepReplies = false);
    void Record(uint8_t endpoint, size_t requested, const TransferResult& result, unsigned timeoutMs);
    void TakeFrame(std::span<const uint8_t> bytes);
    void TakeBlockBytes(std::span<const uint8_t> bytes);
    void FinishBlock(std::span<const uint8_t> whole);
    void StartOperation(uint32_t code, uint32_t parameter, uint32_t count);
    void SetReply(uint16_t progress, uint16_t operation, uint16_t state, uint32_t code);
    void AnswerPoll();
    void AnswerBreak();
    void EndOperation(uint16_t state);
    void FillUploadBlock();
    size_t ReadReplyStream(std::span<uint8_t> out, bool* overflow);
    void TakeUpload(uint8_t* out, size_t n);
    size_t ReadEepromStream(std::span<uint8_t> out);
    std::vector<uint8_t> EepromView() const;
    void PutEepromPacket(std::span<const uint8_t> packet);
};

struct BusState : std::enable_shared_from_this<BusState> {
    mutable std::mutex mu;
    std::vector<std::shared_ptr<Unit>> units;  // every unit ever added
    std::map<uint8_t, uint8_t> nextAddress;    // per bus
    bool watching = false;
    EventSink sink;

    void Unplug(const std::shared_ptr<Unit>& unit);
    void PlugIn(const std::shared_ptr<Unit>& unit);
    void Emit(const UnitInfo& info, bool arrival);
};

// Helpers shared by the sources.
UnitInfo InfoOf(const Unit::Impl& impl);
bool KnownCode(Model model, uint32_t code);
// Words P/2+4 ... P/2+9 that a frame of this code sets (bit i: word P/2+4+i),
// and those of them that carry 16-bit values.
unsigned ExtraWordsOf(Model model, uint32_t code);
unsigned Low16WordsOf(Model model, uint32_t code);
bool IsBootCode(uint32_t code);

}  // namespace usbsim
