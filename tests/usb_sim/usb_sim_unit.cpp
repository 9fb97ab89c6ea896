// The unit's side of the transfers: interface chip, EEPROM, frames, replies,
// operations and blocks. Every member here runs with the unit lock held.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "tests/usb_sim/usb_sim_internal.h"

namespace usbsim {
namespace {

// Plays the device end of the USB transfers. Control loads the interface chip and switches the
// EEPROM read mode; Bulk routes by endpoint, gathering OUT bytes into frames or download blocks
// and serving IN reads from replies and upload blocks. A complete frame goes to TakeFrame, which
// checks it and answers a poll or break or starts an operation, and SetReply stages the answer for
// a later read. An operation lives in opCode and the fields beside it until EndOperation moves its
// result to the idle fields, which later polls report.
constexpr size_t kRecordCap = 10000;
// Limits the frame records and the chip writes alike; past it new entries are dropped and the
// earlier ones stay.
constexpr size_t kFrameRecordCap = 100000;
constexpr uint8_t kPreambleByte = 0x5A;
constexpr uint32_t kDataDownloadCode = 0x9001;

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

uint32_t Word(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;  // the host and the wire are little-endian
}

// Codes whose reply carries a 32-bit value at byte 8 and a kind at byte 12, where other replies
// have three 16-bit fields.
bool WideLayout(uint32_t code) { return code == 0x4001 || code == 0xB001 || code == 0xC001 || code == 0xE001; }

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", unsigned(v));
    return text;
}

}  // namespace

// Zero marks an endpoint the unit does not have, which Bulk and ClearHalt report as NotFound. The
// frame length and the tail of a download block derive from this value too, so SmallMaxPacket
// changes them as well.
uint16_t Unit::Impl::MaxPacket(uint8_t endpoint) const {
    switch (endpoint) {
    case kFrameOut:
    case kEepromOut:
    case kReplyIn:
    case kEepromIn: return faults[size_t(Fault::SmallMaxPacket)] ? faultOptions.smallMaxPacket : cfg.maxPacket;
    default: return 0;
    }
}

// Timeouts have a list and cap of their own, so they can still be recorded once the general list
// is full. maxTimeout is updated past both caps.
void Unit::Impl::Record(uint8_t endpoint, size_t requested, const TransferResult& result, unsigned timeoutMs) {
    TransferRecord rec{endpoint, requested, result.transferred, result.status, timeoutMs};
    if (transfers.size() < kRecordCap) transfers.push_back(rec);
    if (result.status == Status::Timeout && timeouts.size() < kRecordCap) timeouts.push_back(rec);
    maxTimeout = std::max(maxTimeout, timeoutMs);
}

// Drops half-collected frames and blocks and stops an upload, but leaves opCode and the late queue
// alone. An operation that was waiting for blocks is afterwards polled by its script, since
// opBlocksPending is cleared.
void Unit::Impl::ResetTransferState(bool keepReplies) {
    if (!keepReplies) {
        replyPending = false;
        zeroLengthPending = false;
    }
    frameBytes.clear();
    downloading = false;
    opBlocksPending = false;
    block.clear();
    blockFill = 0;
    uploading = false;
    readMode = false;
}

// ---- control transfers ----

TransferResult Unit::Impl::Control(uint64_t generation, uint8_t requestType, uint8_t request, uint16_t value,
                                   uint16_t index, std::span<uint8_t> data, unsigned timeoutMs) {
    // Stall is the default: a request that no branch below accepts ends with it and zero bytes.
    TransferResult r{Status::Stall, 0};
    if (!present || generation != plugGeneration) {
        r.status = Status::NoDevice;
    } else if (requestType == 0x40 && request == 0xA0) {
        ChipWrite w{value, data.size(), false};
        if (faults[size_t(Fault::ChipLoadRefused)]) {
            // stalled
        } else if (value == kCpuControl) {
            if (data.size() == 1) {
                if (data[0] & 1) {
                    // Only the change into reset clears loadedInReset; writing the bit again while
                    // in reset keeps what was loaded so far.
                    if (!inReset) {
                        inReset = true;
                        running = false;
                        loadedInReset = false;
                        ResetTransferState(true);
                    }
                } else if (inReset) {
                    inReset = false;
                    // Leaving reset starts the firmware only if a non-empty RAM write was accepted
                    // during this reset. Otherwise the frame and reply endpoints just time out.
                    // The start time begins the EEPROM's waiting period.
                    running = loadedInReset;
                    if (running) startedAtMs = NowMs();
                }
                w.accepted = true;
            }
        } else if (inReset && size_t(value) + data.size() <= ram.size()) {
            // RAM is written only in reset and only if the data fits whole; a write reaching past
            // the end stalls with nothing copied.
            std::copy(data.begin(), data.end(), ram.begin() + value);
            if (!data.empty()) loadedInReset = true;
            w.accepted = true;
        }
        // Refused writes are recorded too, with accepted left false.
        if (chipWrites.size() < kFrameRecordCap) chipWrites.push_back(w);
        if (w.accepted) r = {Status::Ok, data.size()};
    } else if (requestType == 0xC0 && request == 0xA0) {
        // Reading RAM needs no reset, but the range must fit whole here as well.
        if (size_t(value) + data.size() <= ram.size()) {
            std::copy_n(ram.begin() + value, data.size(), data.begin());
            r = {Status::Ok, data.size()};
        }
    } else if (requestType == 0x20 && request == 0xB5 && data.empty()) {
        if (value == 0x4003 && index < kEepromBytes && EepromNotReady()) {
            // Too early after the firmware start: the request is counted and keeps the default
            // Stall.
            ++eepromStats.notReady;
        } else if (value == 0x4003 && index < kEepromBytes) {
            readMode = true;
            // Two packets of filler precede the data: with a packet size of 64, the first 128
            // bytes read are preamble and the byte at index comes next.
            preambleLeft = 2 * size_t(MaxPacket(kEepromIn));
            eepromPos = index;
            ++eepromStats.readModes;
            r.status = Status::Ok;
        } else if (value == 0 && index == 0) {
            readMode = false;
            r.status = Status::Ok;
        }
    }
    Record(0, data.size(), r, timeoutMs);
    return r;
}

// ---- bulk transfers ----

TransferResult Unit::Impl::Bulk(uint64_t generation, uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs,
                                AfterCall* after) {
    TransferResult r{Status::Ok, 0};
    if (!present || generation != plugGeneration) {
        r.status = Status::NoDevice;
    } else if (MaxPacket(endpoint) == 0) {
        r.status = Status::NotFound;
    } else if (std::find(halted.begin(), halted.end(), endpoint) != halted.end()) {
        r.status = Status::Stall;
    } else if (endpoint == kEepromOut) {
        // The EEPROM endpoints are handled before the check for running firmware, so they work on
        // a bare chip. The packet counts as transferred even if its content is rejected.
        PutEepromPacket(data);
        r.transferred = data.size();
    } else if (endpoint == kEepromIn) {
        r.transferred = ReadEepromStream(data);
        if (r.transferred == 0) r.status = Status::Timeout;
    } else if (!running) {
        // The chip without firmware takes no frames and sends nothing.
        r.status = Status::Timeout;
    } else if (endpoint == kReplyIn) {
        if (zeroLengthPending) {
            // Consumed by one read, which ends Ok with zero bytes; the status is what tells it
            // from a timeout.
            zeroLengthPending = false;
        } else {
            bool overflow = false;
            r.transferred = ReadReplyStream(data, &overflow);
            if (overflow) r.status = Status::Overflow;
            else if (r.transferred == 0) r.status = Status::Timeout;
            // Nothing was readable yet, so the caller learns when the oldest late reply falls due.
            if (r.transferred == 0 && !late.empty()) after->lateReplyAtMs = late.front().dueMs;
        }
    } else {
        // One transfer may hold the end of one frame or block and the start of the next. The mode
        // is looked at again for each piece, because a completed frame can start a download whose
        // blocks follow in the same data.
        size_t pos = 0;
        while (pos < data.size()) {
            if (downloading) {
                size_t n = std::min(data.size() - pos, blockSize - blockFill);
                const bool cut = faults[size_t(Fault::RemovalMidBlock)] && blockIndex == faultOptions.removeInBlock;
                if (blockFill == 0 && n == blockSize && !cut) {
                    // A whole block in this transfer: no copy.
                    FinishBlock(data.subspan(pos, n));
                    pos += n;
                    continue;
                }
                if (cut && blockFill + n > faultOptions.removeAfterBytes) {
                    // Takes only the bytes up to the removal point: with removeAfterBytes 1000,
                    // blockFill 800 and n 512, 200 more bytes are taken and counted before the
                    // unit goes.
                    n = faultOptions.removeAfterBytes > blockFill ? faultOptions.removeAfterBytes - blockFill : 0;
                    std::memcpy(block.data() + blockFill, data.data() + pos, n);
                    blockFill += n;
                    pos += n;
                    after->unplug = true;
                    faults[size_t(Fault::RemovalMidBlock)] = false;  // once
                    r.status = Status::NoDevice;
                    break;
                }
                std::memcpy(block.data() + blockFill, data.data() + pos, n);
                blockFill += n;
                pos += n;
                if (blockFill == blockSize) FinishBlock(block);
            } else {
                size_t frameSize = 4 * size_t(P());
                // A frame is P() words of 4 bytes, so 256 bytes for a packet size of 64.
                size_t n = std::min(data.size() - pos, frameSize - frameBytes.size());
                frameBytes.insert(frameBytes.end(), data.begin() + long(pos), data.begin() + long(pos + n));
                pos += n;
                if (frameBytes.size() == frameSize) {
                    std::vector<uint8_t> frame;
                    // Swapping leaves frameBytes empty before TakeFrame runs, so the next frame
                    // starts from nothing.
                    frame.swap(frameBytes);
                    TakeFrame(frame);
                }
            }
        }
        r.transferred = pos;
    }
    Record(endpoint, data.size(), r, timeoutMs);
    return r;
}

// The call is counted even if the endpoint was not halted. Clearing the endpoint named in the
// fault options also switches StallUntilReset off.
Status Unit::Impl::ClearHalt(uint64_t generation, uint8_t endpoint) {
    if (!present || generation != plugGeneration) return Status::NoDevice;
    if (MaxPacket(endpoint) == 0) return Status::NotFound;
    ++clearHalts[endpoint];
    halted.erase(std::remove(halted.begin(), halted.end(), endpoint), halted.end());
    if (endpoint == faultOptions.stallEndpoint) faults[size_t(Fault::StallUntilReset)] = false;
    return Status::Ok;
}

// ---- EEPROM ----

uint64_t Unit::Impl::NowMs() const {
    // A configured clock drives the due times and the EEPROM wait; without one the steady clock
    // does, which does not follow changes of the wall time.
    if (cfg.clockMs) return cfg.clockMs();
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool Unit::Impl::EepromNotReady() const {
    // With eepromReadyMs 500 and a start at 1000, requests are refused up to 1499 and accepted
    // from 1500. Without running firmware there is no wait.
    return running && cfg.eepromReadyMs > 0 && NowMs() - startedAtMs < uint64_t(cfg.eepromReadyMs);
}

size_t Unit::Impl::ReadEepromStream(std::span<uint8_t> out) {
    if (!readMode || faults[size_t(Fault::EepromReadFailure)]) return 0;
    size_t n = 0;
    // Preamble and data can share a read: with 10 filler bytes left and a 64-byte buffer, 54 data
    // bytes follow. eepromPos is kept, so the next read goes on from there, and at the end of the
    // EEPROM it yields nothing.
    while (n < out.size() && preambleLeft > 0) {
        out[n++] = kPreambleByte;
        --preambleLeft;
    }
    size_t take = std::min(out.size() - n, kEepromBytes - eepromPos);
    std::memcpy(out.data() + n, eeprom.data() + eepromPos, take);
    // Alters only the byte handed out for address 0; the stored contents stay as they are.
    if (faults[size_t(Fault::WrongHeader)] && eepromPos == 0 && take > 0) out[n] = 0xC0;
    eepromPos += take;
    return n + take;
}

void Unit::Impl::PutEepromPacket(std::span<const uint8_t> p) {
    size_t n = p.size() >= 4 ? p[3] : 0;
    size_t address = p.size() >= 4 ? size_t(p[1]) << 8 | p[2] : 0;
    // A packet is 0x88, address high, address low, length, data, 0xFF: 88 01 20 02 AA BB FF writes
    // two bytes at 0x0120. The size is compared before p[4 + n] is read, since only an exact size
    // makes that index valid.
    bool good = p.size() >= 5 && p[0] == 0x88 && n <= 60 && p.size() == n + 5 && p[4 + n] == 0xFF &&
                address + n <= kEepromBytes;
    if (!good) {
        ++eepromStats.badPackets;
    } else if (writeProtected || faults[size_t(Fault::WriteProtected)]) {
        ++eepromStats.ignoredWrites;
    } else {
        std::memcpy(eeprom.data() + address, p.data() + 4, n);
        ++eepromStats.writePackets;
    }
}

// ---- frames ----

void Unit::Impl::TakeFrame(std::span<const uint8_t> bytes) {
    const size_t p = bytes.size() / 4;
    std::vector<uint32_t> w(p);
    for (size_t i = 0; i < p; ++i) w[i] = Word(bytes.data() + 4 * i);

    FrameRecord rec;
    rec.bytes = bytes.size();
    // Must be taken before the code below drops the unread reply.
    rec.whileReplyPending = replyPending || zeroLengthPending || !late.empty();
    if (rec.whileReplyPending) ++framesWhileReplyPending;
    // A unit that answers late answers every frame in order; else a frame
    // drops the reply not read yet.
    if (!faults[size_t(Fault::LateReply)] && late.empty()) {
        replyPending = false;
        zeroLengthPending = false;
    }
    // Any frame ends a running upload, even a poll or one that is rejected.
    uploading = false;

    // With 22 words the last field is word 20 and the sum word 21, so the fixed positions below
    // stay inside the frame.
    if (p < 22) {
        rec.code = p / 2 < p ? w[p / 2] : 0;
        rec.fault = "frame of " + std::to_string(p) + " words too small";
    } else {
        // The fields sit in the second half. For 64 words the code is word 32, the parameter 33,
        // the count 35, the extra words 36 to 41 and the sum 63.
        const size_t h = p / 2;
        rec.code = w[h];
        rec.parameter = w[h + 1];
        rec.count = w[h + 3];
        for (size_t i = 0; i < 6; ++i) rec.extra[i] = w[h + 4 + i];
        const unsigned extra = ExtraWordsOf(cfg.model, rec.code);
        const unsigned low16 = Low16WordsOf(cfg.model, rec.code);
        uint32_t sum = 0;
        // Adds every word but the last, fill included, wrapping at 32 bits.
        for (size_t i = 0; i + 1 < p; ++i) sum += w[i];
        if (!KnownCode(cfg.model, rec.code)) {
            rec.fault = "unknown code " + Hex(rec.code);
        } else if (sum != w[p - 1]) {
            rec.fault = "sum " + Hex(w[p - 1]) + " not " + Hex(sum);
        } else {
            for (size_t i = 0; i + 1 < p && rec.fault.empty(); ++i) {
                // Words the code does not set, h + 2 among them, must hold kFill. An extra mask of
                // binary 101 exempts words h + 4 and h + 6. The first fault found ends the search.
                bool set = i == h || i == h + 1 || i == h + 3 ||
                           (i >= h + 4 && i <= h + 9 && (extra >> (i - h - 4) & 1));
                if (!set && w[i] != kFill) rec.fault = "fill at word " + std::to_string(i);
            }
            for (size_t i = 0; i < 6 && rec.fault.empty(); ++i)
                if ((low16 >> i & 1) && rec.extra[i] > 0xFFFF)
                    rec.fault = "word " + std::to_string(h + 4 + i) + " above 16 bits";
            if (rec.fault.empty() && rec.code == 0x4001 && cfg.model != Model::Z && rec.extra[0] != 0x12)
                rec.fault = "word " + std::to_string(h + 4) + " not 0x12";
        }
    }
    rec.valid = rec.fault.empty();
    if (frames.size() < kFrameRecordCap) frames.push_back(rec);

    if (!rec.valid) {
        // A rejected frame is still answered, and a running operation goes on untouched.
        SetReply(0, 0, kStateFailed, rec.code);
        return;
    }
    if (rec.code == kPollCode) {
        AnswerPoll();
    } else if (rec.code == kBreakCode) {
        AnswerBreak();
    } else {
        // The unit keeps the device of the last selection and reports it:
        // pack index and device number, on a Tarvel-Z unit manufacturer index
        // and ordinal.
        if (rec.code == 0x4001) {
            cfg.packIndex = rec.extra[1];
            cfg.deviceNumber = rec.extra[2];
        }
        // Stored before StartOperation, which copies it into the upload record of code 0x8002.
        frameOffset = rec.extra[4];
        StartOperation(rec.code, rec.parameter, rec.count);
    }
}

// Builds one reply and makes it readable at once or puts it in the late queue. A pending block
// fault turns the state into failed and is used up by that reply; under NoReply it stays pending.
void Unit::Impl::SetReply(uint16_t progress, uint16_t operation, uint16_t state, uint32_t code) {
    if (faults[size_t(Fault::NoReply)]) return;
    if (blockFault) {
        state = kStateFailed;
        blockFault = false;
    }
    std::vector<uint8_t> r(4 * size_t(P()), 0);
    // The fixed fields reach byte 38 (22 + 16), so the buffer is at least that long while they are
    // written and is cut to the frame length afterwards.
    r.resize(std::max<size_t>(r.size(), 38));
    Put16(r, 0, progress);
    Put16(r, 2, operation);
    Put16(r, 6, state);
    // With no operation running the idle results go out, which is why AnswerPoll calls
    // EndOperation before it builds a final reply.
    const bool done = opCode == 0;
    if (WideLayout(code) && code != kPollCode) {
        const CommandScript& s = opCode == code ? opScript : scripts.count(code) ? scripts[code]
                                                                                  : DefaultScript(cfg.model, code);
        Put32(r, 8, s.value32);
        Put16(r, 12, s.kind);
    } else {
        Put16(r, 8, done ? idleSiteMask : (state == kStateBusy ? opScript.busySiteMask : 0));
        Put16(r, 10, done ? idleChecksum : 0);
        Put16(r, 12, done ? idleCrc : 0);
    }
    Put32(r, 14, cfg.packIndex);
    Put32(r, 18, cfg.deviceNumber);
    std::memcpy(r.data() + 22, cfg.firmwareId.data(), std::min<size_t>(cfg.firmwareId.size(), 16));
    r.resize(4 * size_t(P()));
    if (faults[size_t(Fault::ZeroLengthReply)]) {
        zeroLengthPending = true;
        return;
    }
    if (faults[size_t(Fault::ShortReply)]) r.resize(std::min(r.size(), faultOptions.shortReplyBytes));
    const bool doubled = faults[size_t(Fault::DoubledReply)];
    const bool split = faults[size_t(Fault::SplitReply)] && faultOptions.splitBytes < r.size();
    // While anything is queued, an ordinary reply has to queue too, as one placed in reply
    // directly would be read ahead of the older ones.
    if (faults[size_t(Fault::LateReply)] || doubled || split || !late.empty()) {
        uint64_t due = NowMs() + (faults[size_t(Fault::LateReply)] ? faultOptions.lateReplyMs : 0);
        // Never due before the last queued reply: ReadReplyStream looks only at the front, so the
        // queue must stay sorted by time.
        if (!late.empty()) due = std::max(due, late.back().dueMs);
        std::vector<uint8_t> copy;
        if (doubled) copy = r;
        if (split) {
            std::vector<uint8_t> rest(r.begin() + long(faultOptions.splitBytes), r.end());
            r.resize(faultOptions.splitBytes);
            // With splitBytes 100, a 256-byte reply becomes 100 bytes at the due time and 156
            // bytes lateReplyMs later.
            late.push_back({std::move(r), due});
            due += faultOptions.lateReplyMs;
            r = std::move(rest);
        }
        late.push_back({std::move(r), due});
        if (doubled) late.push_back({std::move(copy), due + faultOptions.doubledAfterMs});
        return;
    }
    reply = std::move(r);
    replyPos = 0;
    replyPending = true;
}

// Saves the outcome for later polls, then marks the unit idle. Progress is 100 only for done,
// otherwise the value last reached, and the site mask is kept only if the state is the script's
// final one.
void Unit::Impl::EndOperation(uint16_t state) {
    idleState = state;
    idleProgress = state == kStateDone ? 100 : opProgress;
    idleOperation = opScript.replyOperation;
    idleSiteMask = state == opScript.finalState ? opScript.siteMask : 0;
    idleChecksum = opScript.checksum;
    idleCrc = opScript.crc;
    opCode = 0;
}

namespace {

// Downloads whose bytes the unit keeps whole for the tests: the CRC tables
// (0xF002, a Tarvel-P unit's 0xF003) and library packages.
bool KeepsData(Model model, uint32_t code) {
    return code == 0xA001 || code == (model == Model::P ? 0xF003u : 0xF002u);
}

// Blocks that go to a memory of their own, not over the device data: the
// CRC tables, and a Tarvel-P unit's header and sector blocks (0xF001).
bool BesideData(Model model, uint32_t code) {
    return model == Model::P ? code == 0xF001 || code == 0xF003 : code == 0xF002;
}

}  // namespace

void Unit::Impl::StartOperation(uint32_t code, uint32_t parameter, uint32_t count) {
    if (code == kDataDownloadCode && faults[size_t(Fault::DownloadRefused)]) {
        // Refused: the unit stays as it was and waits for no blocks.
        SetReply(0, 0, kStateFailed, code);
        return;
    }
    auto it = scripts.find(code);
    CommandScript script = it != scripts.end() ? it->second : DefaultScript(cfg.model, code);
    // A new operation replaces the one running, including any blocks it still waited for.
    downloading = false;
    opBlocksPending = false;
    if (code == 0x10060 || code == 0x10070) {
        // Takes effect at once, whatever final state the script gives the operation.
        writeProtected = code == 0x10060;
        ++eepromStats.protectChanges;
    }
    opCode = code;
    opParameter = parameter;
    opScript = script;
    opPolls = 0;
    opProgress = 0;

    const BlockDirection dir = BlocksOf(cfg.model, code);
    // With a count of 0 there is no block phase and the script alone decides the course. This also
    // keeps the division by blocksExpected in AnswerPoll away from zero.
    if (dir == BlockDirection::Download && count > 0) {
        downloading = true;
        opBlocksPending = true;
        blocksExpected = count;
        blockIndex = 0;
        blockSize = kBlockBytes + P();
        block.assign(blockSize, 0);
        blockFill = 0;
        // FinishBlock writes to the last download record, so this must be in place before any
        // block arrives.
        downloads.push_back(DownloadRecord{code, parameter, count});
        if (KeepsData(cfg.model, code)) kept.push_back(KeptDownload{code, parameter, {}});
        downloadDigest = Digester{};
    } else if (dir == BlockDirection::Upload && count > 0) {
        uploading = true;
        uploadBlocks = count;
        uploadIndex = 0;
        uploads.push_back(UploadRecord{code, parameter, count, 0, code == 0x8002 ? frameOffset : 0u});
        // Needs the record just added. The first block is ready now because upload data follows
        // the reply on the same endpoint.
        FillUploadBlock();
    }
    SetReply(0, script.replyOperation, script.replyState, code);
    // Ends an operation with nothing left to wait for, after its first reply is built. An accepted
    // state instead leaves it open until a poll.
    if (script.replyState != kStateAccepted && script.busyPolls == 0 && !opBlocksPending) EndOperation(script.finalState);
}

void Unit::Impl::AnswerPoll() {
    ++pollsAnswered;
    if (opCode == 0) {
        SetReply(idleProgress, idleOperation, idleState, kPollCode);
        return;
    }
    const uint16_t op = opScript.replyOperation;
    if (opBlocksPending) {
        // Progress counts finished blocks: 3 of 8 gives 37. The 64-bit product cannot overflow.
        SetReply(uint16_t(uint64_t(blockIndex) * 100 / blocksExpected), op, kStateBusy, kPollCode);
    } else if (faults[size_t(Fault::BusyForever)]) {
        opProgress = uint16_t(std::min(99, opProgress + 10));
        SetReply(opProgress, op, kStateBusy, kPollCode);
    } else if (faults[size_t(Fault::StuckProgress)]) {
        SetReply(opProgress, op, kStateBusy, kPollCode);
    } else if (blockFault) {
        // A bad block sum ends the operation itself as failed, so later polls repeat the failure
        // and not just this reply.
        blockFault = false;
        EndOperation(kStateFailed);
        SetReply(idleProgress, idleOperation, idleState, kPollCode);
    } else if (opPolls < opScript.busyPolls) {
        ++opPolls;
        // Dividing by one more than busyPolls keeps busy progress below 100: 3 busy polls show 25,
        // 50 and 75, and the fourth poll gets the final state.
        opProgress = uint16_t(uint64_t(opPolls) * 100 / (uint64_t(opScript.busyPolls) + 1));
        SetReply(opProgress, op, kStateBusy, kPollCode);
    } else {
        EndOperation(opScript.finalState);
        SetReply(idleProgress, idleOperation, idleState, kPollCode);
    }
}

void Unit::Impl::AnswerBreak() {
    // The script's breakState is seen by later polls; the break frame itself is answered with
    // done, also when idle or when the break is ignored.
    if (opCode != 0 && !faults[size_t(Fault::BreakIgnored)]) {
        downloading = false;
        opBlocksPending = false;
        EndOperation(opScript.breakState);
    }
    SetReply(opCode == 0 ? idleProgress : opProgress, opCode == 0 ? idleOperation : opScript.replyOperation,
             kStateDone, kBreakCode);
}

// ---- blocks ----

namespace {

// The sum word of a download block: the word sum of the 32768 data bytes
// right behind them; a short last package block may instead carry the sum
// of its whole words right behind those, with zeros up to the end.
bool BlockSumOk(std::span<const uint8_t> block, bool shortFormAllowed, uint64_t* position) {
    const size_t words = block.size() / 4;
    const size_t dataWords = kBlockBytes / 4;
    uint32_t sum = 0;
    for (size_t i = 0; i < dataWords; ++i) sum += Word(block.data() + 4 * i);
    if (Word(block.data() + kBlockBytes) == sum) {
        *position = kBlockBytes;
        return true;
    }
    if (!shortFormAllowed) return false;
    // Finds the last nonzero word, the candidate for the sum. Words 5, 7, 12 and then zeros give
    // last 2 and a prefix of 12, which matches, so the position is byte 8.
    ptrdiff_t last = -1;
    for (size_t i = words; i-- > 0;)
        if (Word(block.data() + 4 * i) != 0) {
            last = ptrdiff_t(i);
            break;
        }
    // Bytes behind the whole words must be zero too.
    for (size_t i = words * 4; i < block.size(); ++i)
        if (block[i] != 0) return false;
    if (last < 0) {
        *position = 0;
        return true;
    }
    uint32_t prefix = 0;
    for (ptrdiff_t i = 0; i < last; ++i) prefix += Word(block.data() + 4 * size_t(i));
    if (size_t(last) <= dataWords && Word(block.data() + 4 * size_t(last)) == prefix) {
        *position = 4 * uint64_t(last);
        return true;
    }
    if (size_t(last) < dataWords && prefix + Word(block.data() + 4 * size_t(last)) == 0) {
        *position = 4 * uint64_t(last + 1);
        return true;
    }
    return false;
}

}  // namespace

// Takes a block with its tail, either straight from the transfer or from the collecting buffer. A
// bad sum does not stop the download: the block is still stored and counted, and blockFault fails
// a later reply.
void Unit::Impl::FinishBlock(std::span<const uint8_t> whole) {
    DownloadRecord& rec = downloads.back();
    if (opCode == 0x6001 || opCode == 0xA001) {
        uint64_t position = 0;
        // Only the last block of a 0xA001 download may use the short form. BlockSumOk runs before
        // the fault switch is tested, so the position is found even when BadBlockSum forces a
        // failure.
        bool ok = BlockSumOk(whole, opCode == 0xA001 && blockIndex + 1 == blocksExpected, &position) &&
                  !faults[size_t(Fault::BadBlockSum)];
        rec.lastSumPosition = position;
        if (!ok) {
            ++rec.badSums;
            if (rec.firstBadBlock < 0) rec.firstBadBlock = blockIndex;
            blockFault = true;
        }
    }
    if (opCode == 0xF001) sectorBlocks.emplace_back(whole.begin(), whole.end());
    std::span<const uint8_t> data = whole.first(kBlockBytes);
    if (KeepsData(cfg.model, opCode) && !kept.empty())
        kept.back().bytes.insert(kept.back().bytes.end(), data.begin(), data.end());
    // Block 2 of a download to 0x10000 lands at 0x20000. The tail behind the data is not stored.
    if (!BesideData(cfg.model, opCode)) store.Put(uint64_t(rec.parameter) + uint64_t(blockIndex) * kBlockBytes, data);
    downloadDigest.Update(data);
    // Refreshed with each block, so a download cut short still has the digest of what arrived.
    rec.digest = downloadDigest.Value();
    ++rec.blocks;
    ++blockIndex;
    blockFill = 0;
    if (blockIndex == blocksExpected) {
        downloading = false;
        // opCode stays set: from here polls follow the script's busy count to the final state.
        opBlocksPending = false;
    }
}

void Unit::Impl::FillUploadBlock() {
    const UploadRecord& rec = uploads.back();
    // Sources are laid over each other: 0xFF, then stored data or the header block, then
    // uploadSource, and last the adapter block for 0x10050. That block must hold kBlockBytes,
    // since TakeUpload copies by that length.
    uploadBlock.assign(kBlockBytes, 0xFF);
    uint64_t address = uint64_t(rec.parameter) + rec.offset + uint64_t(uploadIndex) * kBlockBytes;
    if (cfg.model == Model::P && rec.code == 0xF002) {
        // A Tarvel-P unit gives back the header block it was last given.
        if (!sectorBlocks.empty()) {
            const std::vector<uint8_t>& header = sectorBlocks.back();
            std::copy_n(header.begin(), std::min(header.size(), uploadBlock.size()), uploadBlock.begin());
        }
    } else {
        store.ReadOr(address, uploadBlock, 0xFF);
    }
    if (uploadSource) uploadSource(rec.code, address, uploadBlock);
    if (rec.code == 0x10050 && !adapterBlock.empty()) uploadBlock = adapterBlock;
    uploadPos = 0;
}

// The reply, then the upload blocks. A read that ends inside a packet while
// more bytes follow overflows: the unit sent the whole packet.
size_t Unit::Impl::ReadReplyStream(std::span<uint8_t> out, bool* overflow) {
    const size_t packet = MaxPacket(kReplyIn);
    // A due late reply moves up only once the current one is used up, so a read never joins two
    // replies.
    if (!replyPending && !late.empty() && late.front().dueMs <= NowMs()) {
        reply = std::move(late.front().bytes);
        late.pop_front();
        replyPos = 0;
        replyPending = true;
    }
    if (replyPending) {
        size_t avail = reply.size() - replyPos;
        // At least one byte is offered, so a dribble size of 0 cannot stall the reply for good.
        if (faults[size_t(Fault::DribbledReply)]) avail = std::min(avail, std::max<size_t>(1, faultOptions.dribbleBytes));
        size_t n = std::min(out.size(), avail);
        std::memcpy(out.data(), reply.data() + replyPos, n);
        size_t used = n;
        if (n < avail && n % packet != 0) {
            *overflow = true;
            // The rest of the cut packet is lost: with 512-byte packets, 1024 bytes waiting and
            // room for 100, the read returns 100 and the next one starts at 512.
            used = std::min(avail, (n / packet + 1) * packet);
        }
        replyPos += used;
        if (replyPos == reply.size()) replyPending = false;
        return n;
    }
    // Upload blocks come behind the replies still on their way.
    if (!uploading || !late.empty()) return 0;
    // Bytes left over all blocks: at position 1000 of block 1 of 3, 2 * 32768 - 1000 = 64536.
    uint64_t avail = uint64_t(uploadBlocks - uploadIndex) * kBlockBytes - uploadPos;
    if (uploads.back().code == 0x10050 && !adapterBlock.empty() && adapterBytes < kBlockBytes) {
        // A cut adapter reply: nothing comes after its first bytes.
        avail = std::min<uint64_t>(avail, adapterBytes - std::min<uint64_t>(uploads.back().bytesSent, adapterBytes));
        if (avail == 0) {
            uploading = false;
            return 0;
        }
    }
    size_t n = size_t(std::min<uint64_t>(out.size(), avail));
    TakeUpload(out.data(), n);
    if (n < avail && n % packet != 0) {
        *overflow = true;
        // Discards the remainder of the packet, which still counts in bytesSent.
        TakeUpload(nullptr, size_t(std::min<uint64_t>(avail, (n / packet + 1) * packet)) - n);
    }
    return n;
}

// Moves n bytes out of the upload, across block borders; a null out drops them.
void Unit::Impl::TakeUpload(uint8_t* out, size_t n) {
    size_t done = 0;
    while (uploading && done < n) {
        size_t take = std::min(n - done, kBlockBytes - uploadPos);
        if (out) std::memcpy(out + done, uploadBlock.data() + uploadPos, take);
        uploadPos += take;
        done += take;
        uploads.back().bytesSent += take;
        if (uploadPos == kBlockBytes) {
            // The index goes up before the refill, because FillUploadBlock computes the address
            // from it and sets uploadPos back to 0.
            if (++uploadIndex == uploadBlocks) uploading = false;
            else FillUploadBlock();
        }
    }
}

}  // namespace usbsim
