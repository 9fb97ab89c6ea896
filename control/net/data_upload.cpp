/*
 * Fetches the data of the first connected unit into the buffer and then checks what arrived. Run
 * optionally reads one leading block to learn the image size and resizes the buffer to it, then
 * hands over to the plain or the compressed transfer. Both transfers follow the same order:
 * request, blocks, save reply, check of headers and sums. The compressed one receives on a thread
 * of its own and inflates on the calling thread. A transfer broken off in the middle of the data
 * leaves the connection unusable for replies, so those paths close the sockets and find the units
 * again.
 */
#include "control/net/data_upload.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/buffer/base/config_options.h"
#include "control/core/model_values.h"
#include "control/core/tvk_library.h"

namespace tvupload {

namespace {

constexpr uint16_t kAlgMassImage = 46;
constexpr uint16_t kAlgMangoImage = 255;
constexpr uint16_t kAlgSizeAt64 = 269;
constexpr uint64_t kSizeAt64Offset = 64;

// Rounds up, so a partly filled last block counts: 65536 bytes give 1 block, 65537 give 2, and 0
// gives 0.
uint64_t BlockCount(uint64_t length) { return (length + kBlockBytes - 1) / kBlockBytes; }

// Goes from the highest byte down, so the result doesn't depend on the byte order of the host: the
// bytes 01 02 followed by six zeros give 0x0201, or 513.
uint64_t Le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The whole text must be one decimal number that fits 64 bits. An empty text, a sign, a leading
// space, trailing characters as in "12x" or an overflow give nullopt, not a partial value.
std::optional<uint64_t> ParseSize(const std::string& text) {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// The formatter takes no argument, so the error goes to it through errno. Callers keep the
// socket's error in a variable of their own, because calls in between may change errno.
std::string SystemText(int error) {
    errno = error;
    return CMemoryMapFile::FormatSystemError();
}

// Both texts must parse as hex and both must equal the buffer's sums. A text that can't be parsed
// counts as a mismatch, so the sums have to be calculated before this is called.
bool SumTextsMatch(std::string_view checksum, std::string_view crc, const CMemoryMapFile& buf) {
    const auto c = tvbuf::ParseHexText(checksum), r = tvbuf::ParseHexText(crc);
    return c && r && *c == buf.BufferChecksum() && *r == buf.BufferCRC();
}

// The unit's 65,536-byte blocks, received on a thread of their own a few
// ahead of the inflate and handed over in order. A receive that fails ends
// the reading; its result takes its place in the line. Without a thread (none
// could be started) each block is received when it is asked for.
class BlockReader {
public:
    // With the thread running, data points into the reader's own memory and stays valid only until
    // the following Next call, which frees the slot for new data.
    struct Block {
        const uint8_t* data = nullptr;
        platform::IoResult io;
        int error = 0;  // the socket's error of a failed receive
    };

    // The thread starts in the constructor's body, when the members it uses are already built; the
    // destructor joins it before they go.
    BlockReader(CNETDevice& unit, size_t depth)
        : unit_(unit), depth_(depth), memory_(new uint8_t[depth * kBlockBytes]), blocks_(depth) {
        // Without an open wake event, a thread waiting in a receive could not be ended by Stop, so
        // none is started and Next receives by itself.
        if (!wake_.IsOpen()) return;
        try {
            thread_ = std::thread([this] { Read(); });
        } catch (const std::system_error&) {
        }
    }
    ~BlockReader() { Stop(); }
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // The next block; the one handed out before is given back.
    Block Next() {
        // This path uses the first slot again for each block, which also overwrites the block
        // handed out before.
        if (!thread_.joinable()) return Receive(memory_.get(), nullptr);
        std::unique_lock lock(mutex_);
        if (held_) {
            held_ = false;
            changed_.notify_all();
        }
        // After a block with a failed result the thread has ended and nothing more arrives, so a
        // further call would wait here forever. The caller has to stop at the first failure.
        changed_.wait(lock, [&] { return ready_ > 0; });
        const Block b = blocks_[head_];
        head_ = (head_ + 1) % depth_;
        --ready_;
        held_ = true;
        return b;
    }

    // Ends the reading and waits for the thread: the socket is the caller's
    // again. What was read ahead is dropped.
    void Stop() {
        // A second call finds the thread already joined and does nothing, so an explicit Stop
        // followed by the destructor is fine.
        if (!thread_.joinable()) return;
        {
            // Setting the flag under the mutex keeps the thread from missing it between its test
            // and its wait.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        // The two signals reach the two places where the thread can be waiting: the event ends a
        // receive from the socket, the condition ends the wait for a free slot. The join needs
        // both.
        wake_.Raise();
        changed_.notify_all();
        thread_.join();
    }

private:
    Block Receive(uint8_t* into, const platform::WakeEvent* wake) {
        Block b;
        b.data = into;
        // The unit's IoMutex stays locked for the whole receive. Whoever needs that socket while
        // the thread runs would wait for a full block, which is why the reader is stopped before a
        // reply is sent or the sockets are closed.
        std::lock_guard<std::mutex> lock(unit_.IoMutex);
        b.io = wake ? unit_.Socket.ReceiveExact(into, kBlockBytes, *wake)
                    : unit_.Socket.ReceiveExact(into, kBlockBytes);
        if (!b.io.ok()) b.error = unit_.Socket.LastError();
        return b;
    }

    void Read() {
        for (size_t slot = 0;; slot = (slot + 1) % depth_) {
            {
                std::unique_lock lock(mutex_);
                // The block in the caller's hands takes up a slot too. With a depth of 8, 7 ready
                // and 1 held make 8, so the thread waits and doesn't overwrite data that the
                // inflate is still reading.
                changed_.wait(lock, [&] { return stop_ || ready_ + (held_ ? 1 : 0) < depth_; });
                if (stop_) return;
            }
            // The receive runs without mutex_, so Next can hand out finished blocks meanwhile. The
            // slot is out of the caller's reach until ready_ counts it.
            const Block b = Receive(memory_.get() + slot * kBlockBytes, &wake_);
            if (b.io.status == platform::IoStatus::Woken) return;
            {
                std::lock_guard lock(mutex_);
                blocks_[slot] = b;
                ++ready_;
            }
            changed_.notify_all();
            // The failed block was published first, so the caller gets the good blocks before it
            // and then the error.
            if (!b.io.ok()) return;
        }
    }

    CNETDevice& unit_;
    const size_t depth_;
    std::unique_ptr<uint8_t[]> memory_;
    // Entry i describes the 65,536 bytes of memory_ that start at i * kBlockBytes.
    std::vector<Block> blocks_;
    platform::WakeEvent wake_;
    // Guards blocks_, ready_, held_ and stop_ between the two threads; the bytes in memory_ are
    // kept apart by the slot count instead.
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t head_ = 0;    // the next block to hand out
    size_t ready_ = 0;   // blocks received and not handed out
    bool held_ = false;  // the caller holds the block before head_
    bool stop_ = false;
    std::thread thread_;
};

// Blocks the compressed upload reads ahead of the inflate.
constexpr size_t kReadAheadBlocks = 8;

}  // namespace

// Thins out the progress messages for long transfers. An upload of 1600 blocks (100 MiB) gets a
// step of 100, so the plain loop reports 16 positions and then the final one.
uint64_t ProgressStep(uint64_t blockCount) {
    if (blockCount > 10000) return 1000;
    if (blockCount > 1000) return 100;
    if (blockCount > 100) return 10;
    return 2;
}

// This list has to match the cases of HeaderTest: an algorithm named only here falls to the
// default there, and its upload ends with the warning about a missing image header.
bool NeedsHeaderPreRead(uint32_t algorithm) {
    switch (algorithm) {
        case 201: case 203: case 250: case 251: case 252: case 253: case 254:
        case 256: case 257: case 258: case 261: case 265: case 269: case 270:
            return true;
        default:
            return false;
    }
}

// block_ takes the data of a plain transfer, one block at a time, on its way to the buffer.
DataUpload::DataUpload(UploadContext context) : ctx_(context), block_(new uint8_t[kBlockBytes]) {}

DataUpload::~DataUpload() = default;

void DataUpload::Say(MessageKind kind, const std::string& text) const {
    if (ctx_.link.NotifyWindow) SendMessageRequest(ctx_.link.NotifyWindow, kind, text.c_str());
}

void DataUpload::Range(uint64_t total) const {
    if (ctx_.link.NotifyWindow) SendMessage(ctx_.link.NotifyWindow, UM_PROGRESS_RANGE, total, CC_DATA_UPLOAD);
}

void DataUpload::Position(uint64_t i) const {
    if (ctx_.link.NotifyWindow) SendMessage(ctx_.link.NotifyWindow, UM_PROGRESS_POS, i, CC_DATA_UPLOAD);
}

// The unit still belongs to the link, and the result is null when there is none. The transfer
// methods ask for it themselves instead of having it handed down.
CNETDevice* DataUpload::FirstUnit() const {
    return ctx_.link.Units.empty() ? nullptr : ctx_.link.Units.front().get();
}

BOOL DataUpload::Run() {
    const ModelValues& values = ctx_.link.Values();
    if (!ctx_.link.Found) {
        Say(MK_WARNING, values.textNotFound);
        return FALSE;
    }
    const TVKDeviceRecord* record = ctx_.library.Device(ctx_.device);
    if (!record) return FALSE;
    if (ctx_.link.NotifyWindow) SendMessage(ctx_.link.NotifyWindow, UM_OPERATION_STATE, kOperationStart, 0);
    if (!FirstUnit()) return FALSE;

    if (NeedsHeaderPreRead(record->Algorithm)) {
        if (!ImageHeader()) {
            Say(MK_WARNING, kNoImageHeader);
            return FALSE;
        }
        // A device without a known size counts as 0 bytes, so an image of any other size is
        // refused. The header block is still in the buffer at this point and has to be taken out
        // again.
        if (ctx_.buffer.ImageSize() > record->ByteSize().value_or(0)) {
            RestoreHead();
            Say(MK_WARNING, kImageTooBig);
            return FALSE;
        }
        // The header is accepted, so the saved bytes are given up: the resize replaces the mapping
        // they came from, and RestoreHead does nothing from here on.
        headSaved_ = false;
        if (!ResizeToImage()) return FALSE;
    }

    const CNETDevice* unit = FirstUnit();
    if (!unit) return FALSE;
    const bool compressed =
        ctx_.options.CompTrans && unit->FirmwareVersion.compare(ctx_.link.Net().lowestCompressedFirmware) >= 0;
    return compressed ? Compressed() : Plain();
}

// On TRUE, length is what the caller may count on: asked, or the unit's own figure if that is
// smaller. Asking for 65536 with 40000 announced gives 40000; a reply without a readable size
// leaves 65536. A larger figure is refused only for the plain command, since the compressed
// transfer limits its output itself.
BOOL DataUpload::Request(CNETDevice& unit, ProtocolCommand command, uint64_t asked, uint64_t& length) {
    const ModelValues& values = ctx_.link.Values();
    ExchangeResult r = unit.Exchange(ctx_.link.Net().protocolToken, command, {std::to_string(asked)});
    if (!r.received()) return FALSE;
    std::string word;
    std::vector<std::string> none;
    // This only decides whether the log line appears. A reply that could not be parsed as the
    // answer to this command is tried once more as an unknown command; success or failure depends
    // on okReply below.
    const bool notNetworkMode =
        r.parsed ? r.result == tvproto::kResultBusy
                 : ParseResponse(ctx_.link.Net().protocolToken, r.reply, ProtocolCommand::UNK_COMMAND, word, none);
    if (notNetworkMode) Say(MK_LOG, ctx_.link.Net().textNotNetworkMode);
    if (!r.okReply()) return FALSE;
    length = asked;
    if (!r.values.empty()) {
        const auto size = ParseSize(r.values[0]);
        if (size && *size < asked) length = *size;
        if (size && *size > asked && command == ProtocolCommand::DATA_UPLOAD) {
            // The unit is about to send more than the buffer takes: nothing
            // is read, and the connection, whose data would be taken for the
            // next replies, is made again.
            char text[256];
            std::snprintf(text, sizeof text, "%s (%s) announced %llu bytes for an upload of %llu bytes; nothing is read.",
                          values.modelName, unit.Address.c_str(), static_cast<unsigned long long>(*size),
                          static_cast<unsigned long long>(asked));
            Say(MK_ERROR, text);
            Reestablish();
            return FALSE;
        }
    }
    return TRUE;
}

// Takes each unit's IoMutex in turn, so the caller must not hold one and a running BlockReader has
// to be stopped before.
void DataUpload::Reestablish() {
    // A session that stands mid-data would only wait out its closing
    // exchange: it is closed at once.
    for (auto& unit : ctx_.link.Units) {
        std::lock_guard<std::mutex> lock(unit->IoMutex);
        unit->Socket.Close();
    }
    ctx_.link.Find(ctx_.options);
}

// Ends an upload after the run flag was found to be 0. The flag goes back to 1 because the stop
// has now been dealt with, and the FALSE is passed on as the transfer's own result.
BOOL DataUpload::Stopped() {
    Reestablish();
    ctx_.buffer.UnmapBlock(FALSE);
    ctx_.runFlag = 1;
    return FALSE;
}

// Has to come before Reestablish, since it reads the unit's address and receive timeout. A timeout
// of 1500 is shown as "1.5 s", and one without a socket error is described as ETIMEDOUT.
void DataUpload::ReportBroken(const platform::IoResult& io, int error, CNETDevice& unit, uint64_t done,
                              uint64_t length) {
    std::string what;
    if (io.status == platform::IoStatus::Closed) {
        what = "closed the connection";
    } else if (io.status == platform::IoStatus::Timeout) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g s", unit.Socket.ReceiveTimeout() / 1000.0);
        what = std::string("sent nothing more for ") + seconds + " (" + SystemText(error ? error : ETIMEDOUT) + ")";
    } else {
        what = "broke the connection off (" + SystemText(error) + ")";
    }
    char text[384];
    std::snprintf(text, sizeof text, "%s (%s) %s after %llu of %llu bytes of the upload. The buffer holds an incomplete image.",
                  ctx_.link.Values().modelName, unit.Address.c_str(), what.c_str(),
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(length));
    Say(MK_WARNING, text);
}

void DataUpload::ReportShortUpload(uint64_t length) {
    char text[256];
    std::snprintf(text, sizeof text, "%s sent %llu of %llu bytes; the rest of the buffer keeps its earlier data.",
                  ctx_.link.Values().modelName, static_cast<unsigned long long>(length),
                  static_cast<unsigned long long>(ctx_.buffer.BufferSize()));
    Say(MK_WARNING, text);
}

// Answers the unit once its data has been taken or refused. It locks IoMutex itself, and a
// response that can't be built counts as a failure with nothing sent.
BOOL DataUpload::SendSaveReply(CNETDevice& unit, const char* result) {
    std::string frame;
    if (BuildResponse(ctx_.link.Net().protocolToken, frame, ProtocolCommand::DATA_SAVE, result) == 0) return FALSE;
    std::lock_guard<std::mutex> lock(unit.IoMutex);
    return SendFrame(unit.Socket, frame) == ExchangeStatus::Ok ? TRUE : FALSE;
}

// With toScratch the data goes to head_, which must already hold length bytes, and the buffer is
// left alone. A length of 0 receives nothing and succeeds.
BOOL DataUpload::ReceiveBlocks(CNETDevice& unit, uint64_t length, bool toScratch) {
    const uint64_t blocks = BlockCount(length);
    const uint64_t step = ProgressStep(blocks);
    Range(blocks);
    for (uint64_t j = 0; j < blocks; ++j) {
        if (ctx_.runFlag.load() == 0) return Stopped();
        const uint64_t at = j * kBlockBytes;
        // The last block may be short: for 100000 bytes the second block starts at 65536 and takes
        // 34464.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, length - at));
        uint8_t* into = toScratch ? head_.data() + at : block_.get();
        platform::IoResult io;
        {
            std::lock_guard<std::mutex> lock(unit.IoMutex);
            io = unit.Socket.ReceiveExact(into, n);
        }
        if (!io.ok()) {
            // The bytes of the broken block count in the message although they were not written to
            // the buffer.
            ReportBroken(io, unit.Socket.LastError(), unit, at + io.bytes, length);
            Reestablish();
            return FALSE;
        }
        // The unit is still sending when the buffer refuses the data, so the connection can't be
        // used for another request and is made again.
        if (!toScratch && !ctx_.buffer.WriteData(at, into, n)) {
            Say(MK_ERROR, CMemoryMapFile::FormatSystemError());
            Reestablish();
            return FALSE;
        }
        received_ = at + n;
        if (j % step == 0) Position(j);
    }
    // The loop ends on the last multiple of the step, so the bar is brought to its end here.
    Position(blocks);
    ctx_.buffer.UnmapBlock(FALSE);
    return TRUE;
}

// Fetches the first block as an upload of its own and tests it. On TRUE the block is still in the
// buffer and headSaved_ is still set, so that Run can undo both if the image turns out too big.
BOOL DataUpload::ImageHeader() {
    CNETDevice* unit = FirstUnit();
    if (!unit) return FALSE;
    uint64_t length = 0;
    if (!Request(*unit, ProtocolCommand::DATA_UPLOAD, kBlockBytes, length)) return FALSE;
    received_ = 0;
    head_.assign(static_cast<size_t>(length), 0);
    if (!ReceiveBlocks(*unit, length, true)) return FALSE;
    // The reply completes this exchange before any test, so a refused header leaves the connection
    // ready for the next request.
    if (!SendSaveReply(*unit, tvproto::kResultOk)) return FALSE;
    if (length == 0) return FALSE;

    // The header tests read the buffer: the block goes there, and what it
    // covered comes back unless the header is accepted.
    CMemoryMapFile& buf = ctx_.buffer;
    // A buffer smaller than the block limits what is saved and written: with a buffer of 4096
    // bytes, only 4096 of the 65536 received go in.
    const uint64_t covered = std::min<uint64_t>(length, buf.BufferSize());
    if (covered == 0) return FALSE;
    savedHead_.assign(static_cast<size_t>(covered), 0);
    if (!buf.ReadData(0, savedHead_.data(), covered)) return FALSE;
    // A header test may set the image size, so the old one is kept along with the bytes.
    savedImageSize_ = buf.ImageSize();
    headSaved_ = true;
    if (!buf.WriteData(0, head_.data(), covered)) {
        RestoreHead();
        return FALSE;
    }
    const BOOL ok = HeaderTest();
    if (!ok) RestoreHead();
    return ok;
}

// Puts back the bytes and the image size saved by ImageHeader, once; without saved data it does
// nothing.
void DataUpload::RestoreHead() {
    if (!headSaved_) return;
    ctx_.buffer.WriteData(0, savedHead_.data(), savedHead_.size());
    ctx_.buffer.SetImageSize(savedImageSize_);
    headSaved_ = false;
}

// Tests the header block that ImageHeader has put into the buffer. Run takes the image size from
// the buffer afterwards, so an accepted header has to leave it set there.
BOOL DataUpload::HeaderTest() {
    CMemoryMapFile& buf = ctx_.buffer;
    const TVKDeviceRecord* record = ctx_.library.Device(ctx_.device);
    if (!record) return FALSE;
    switch (record->Algorithm) {
        case 251: return tvbuf::CheckGptExtFatImage(buf);
        case 256: return tvbuf::CheckGptExtFatVarImage(buf);
        case 253: return tvbuf::CheckEmmcBootGptImage(buf);
        case 257: return tvbuf::CheckEmmcBootGptVarImage(buf);
        case 254: return tvbuf::CheckEmmcNvidiaImage(buf);
        case 258: return tvbuf::CheckEmmcNvidiaVarImage(buf);
        case 261: return tvbuf::CheckQ8x60M2KImage(buf);
        case 265: return tvbuf::CheckQ8x60M2KVarImage(buf);
        case 270: return tvbuf::CheckEmmcBootSGptVarImage(buf);
        case kAlgSizeAt64:
            // Only bytes that came from the unit count.
            if (head_.size() < kSizeAt64Offset + 8 || buf.BufferSize() < kSizeAt64Offset + 8) return FALSE;
            // The size is a little-endian 64-bit number in bytes 64 to 71, hence the 72 bytes
            // required above. 00 00 10 00 followed by four zeros means 1048576 bytes.
            buf.SetImageSize(Le64(head_.data() + kSizeAt64Offset));
            return TRUE;
        case 201: case 203: case 250: case 252:
            return buf.CheckFatHeader(ctx_.device);
        default:
            return FALSE;
    }
}

// Makes the buffer exactly as large as the image, so that the transfer that follows asks for that
// many bytes. The old sizes are read before the mapping is closed, because a failure has to put
// them back.
BOOL DataUpload::ResizeToImage() {
    CMemoryMapFile& buf = ctx_.buffer;
    const TVKDeviceRecord* record = ctx_.library.Device(ctx_.device);
    if (!record) return FALSE;
    const uint64_t bytes = buf.ImageSize();
    const uint64_t oldSize = buf.BufferSize();
    const uint64_t oldEnd = ctx_.options.BufferEnd;
    const int64_t oldChecksumEnd = record->ChecksumEnd;
    buf.CloseMapping();
    // The two ends are offsets of the last byte, so 1048576 bytes give 1048575. An image size of 0
    // has no last byte, the subtraction would wrap, and it is treated as a failure.
    if (bytes > 0) {
        ctx_.options.BufferEnd = bytes - 1;
        ctx_.library.SetChecksumEnd(ctx_.device, static_cast<int64_t>(bytes - 1));
        if (buf.CreateMapping(bytes)) return TRUE;
    }
    // Later commands still find a buffer of the old size.
    ctx_.options.BufferEnd = oldEnd;
    ctx_.library.SetChecksumEnd(ctx_.device, oldChecksumEnd);
    if (oldSize > 0) buf.CreateMapping(oldSize);
    Say(MK_ERROR, kCreateBufferFailed);
    return FALSE;
}

BOOL DataUpload::Plain() {
    CNETDevice* unit = FirstUnit();
    if (!unit) return FALSE;
    uint64_t length = 0;
    if (!Request(*unit, ProtocolCommand::DATA_UPLOAD, ctx_.buffer.BufferSize(), length)) return FALSE;
    received_ = 0;
    if (!ReceiveBlocks(*unit, length, false)) return FALSE;
    if (!SendSaveReply(*unit, tvproto::kResultOk)) return FALSE;
    // A short upload is accepted with a warning, but it doesn't count as whole, so Checked won't
    // record the unit as holding the buffer.
    if (length < ctx_.buffer.BufferSize()) ReportShortUpload(length);
    return Checked(*unit, length == ctx_.buffer.BufferSize());
}

BOOL DataUpload::Compressed() {
    CNETDevice* unit = FirstUnit();
    if (!unit) return FALSE;
    CMemoryMapFile& buf = ctx_.buffer;
    const uint64_t bufferSize = buf.BufferSize();
    uint64_t length = 0;
    if (!Request(*unit, ProtocolCommand::ZDAT_UPLOAD, bufferSize, length)) return FALSE;
    received_ = 0;

    // The zeroed structure selects zlib's own allocator, and avail_in of 0 makes the first pass of
    // the loop fetch a block.
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) {
        Say(MK_ERROR, zs.msg ? zs.msg : kInflateInitFailed);
        return FALSE;
    }
    // Output goes one buffer window at a time through a block of our own; a
    // stream that has more to give once every window is full runs into the
    // one-byte sink, which no image may reach.
    std::unique_ptr<uint8_t[]> out(new uint8_t[kBlockBytes]);
    uint8_t sink = 0;
    // A buffer of 100000 bytes has two windows, with capacities of 65536 and 34464.
    const uint64_t windows = BlockCount(bufferSize);
    auto capacity = [&](uint64_t w) {
        return static_cast<uInt>(std::min<uint64_t>(kBlockBytes, bufferSize - w * kBlockBytes));
    };
    uint64_t window = 0;
    auto aim = [&] {
        if (window < windows) {
            zs.next_out = out.get();
            zs.avail_out = capacity(window);
        } else {
            // When the data fills the buffer exactly, inflate may still need a call to reach the
            // end of the stream, and it needs output room for that. If the byte stays unused, the
            // image fitted.
            zs.next_out = &sink;
            zs.avail_out = 1;
        }
    };
    // The unit's blocks come through `reader`; it is stopped before the
    // socket is used again.
    BlockReader reader(*unit, kReadAheadBlocks);
    auto inflateFailure = [&](const char* fallback) {
        // The reader has to go first, since Reestablish needs the IoMutex that its thread holds
        // during a receive.
        reader.Stop();
        const std::string text = zs.msg ? zs.msg : fallback;
        inflateEnd(&zs);
        buf.UnmapBlock(FALSE);
        Say(MK_ERROR, text);
        Reestablish();
        return FALSE;
    };
    // Writes what the current window holds; false when the buffer refused it.
    auto store = [&]() {
        // Past the last window there is nothing left to write: the earlier windows were stored
        // when they filled up.
        if (window >= windows) return true;
        // What is left of the room tells what was made: a window of 34464 with 4464 still free
        // holds 30000 bytes.
        const uInt produced = capacity(window) - zs.avail_out;
        return produced == 0 || buf.WriteData(window * kBlockBytes, out.get(), produced);
    };

    const uint64_t blocks = BlockCount(length);
    aim();
    Range(blocks);
    uint64_t i = 1;
    for (;;) {
        if (ctx_.runFlag.load() == 0) {
            reader.Stop();
            inflateEnd(&zs);
            return Stopped();
        }
        // A new block is taken only when the old one is used up, because Next gives back the
        // memory that next_in points to.
        if (zs.avail_in == 0) {
            const BlockReader::Block b = reader.Next();
            if (!b.io.ok()) {
                reader.Stop();
                inflateEnd(&zs);
                ReportBroken(b.io, b.error, *unit, zs.total_out, length);
                Reestablish();
                return FALSE;
            }
            zs.next_in = const_cast<Bytef*>(b.data);
            // The unit's data comes in full blocks, whatever the length of the stream; bytes after
            // the end of the stream in the last block are not used.
            zs.avail_in = kBlockBytes;
        }
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // Tested before the return code, so a stream that ends just after writing into the sink is
        // refused as well.
        const bool overflow = window >= windows && zs.avail_out == 0;
        if (overflow) return inflateFailure(kInflateFailed);
        if (rc == Z_STREAM_END) {
            // The thread may already be waiting for a block beyond the end, with IoMutex locked;
            // the save reply could not go out until it is stopped.
            reader.Stop();
            // The unit waits for the save reply whatever comes of the data.
            if (!store()) {
                // The text is taken at once, before the calls below can change the system error.
                const std::string text = CMemoryMapFile::FormatSystemError();
                inflateEnd(&zs);
                SendSaveReply(*unit, tvproto::kResultFail);
                Say(MK_ERROR, text);
                return FALSE;
            }
            const uint64_t in = zs.total_in, produced = zs.total_out;
            received_ = produced;
            if (inflateEnd(&zs) != Z_OK) {
                buf.UnmapBlock(FALSE);
                SendSaveReply(*unit, tvproto::kResultFail);
                Say(MK_ERROR, zs.msg ? zs.msg : kInflateEndFailed);
                return FALSE;
            }
            Position(blocks);
            buf.UnmapBlock(FALSE);
            if (produced < length) {
                // The unit announced more than its stream holds.
                SendSaveReply(*unit, tvproto::kResultFail);
                char text[256];
                std::snprintf(text, sizeof text,
                              "The compressed data ended after %llu of %llu bytes. "
                              "The buffer holds an incomplete image.",
                              static_cast<unsigned long long>(produced), static_cast<unsigned long long>(length));
                Say(MK_ERROR, text);
                return FALSE;
            }
            if (!SendSaveReply(*unit, tvproto::kResultOk)) return FALSE;
            char text[64];
            // Shows the share saved: 25 bytes in for 100 out give 75.00%. An empty result would
            // divide by zero and is shown as 0.
            const double ratio = produced ? (1.0 - static_cast<double>(in) / static_cast<double>(produced)) * 100.0 : 0.0;
            std::snprintf(text, sizeof text, "Data Compression (%.2f%%)", ratio);
            Say(MK_LOG, text);
            if (produced < bufferSize) ReportShortUpload(produced);
            return Checked(*unit, produced >= bufferSize);
        }
        // Every call has both input and output room, so anything but Z_OK here means that the
        // stream can't go on.
        if (rc != Z_OK) return inflateFailure(kInflateFailed);
        // A window that isn't full yet keeps collecting output from the next input block; only
        // full ones are stored here, and the last partial one at the end of the stream.
        if (zs.avail_out == 0) {
            if (!store()) {
                reader.Stop();
                inflateEnd(&zs);
                Say(MK_ERROR, CMemoryMapFile::FormatSystemError());
                Reestablish();
                return FALSE;
            }
            received_ = zs.total_out;
            Position(i);
            // After window 0 is stored, position 1 is reported, window becomes 1 and i becomes 2,
            // so i stays one ahead.
            window = i++;
            aim();
        }
    }
}

// Runs the checks first so that the record below can take their sums. The record is made even when
// a check fails, because the unit and the buffer hold the same data either way.
BOOL DataUpload::Checked(CNETDevice& unit, bool whole) {
    const BOOL checked = CheckAfterUpload();
    if (!whole) return checked;
    // The unit holds what the buffer now holds.
    const CMemoryMapFile& buf = ctx_.buffer;
    HeldData held;
    held.whole = true;
    held.download = "Upload Data";
    held.downloadNumber = ctx_.link.Downloads;  // not a download: it counts none
    // Taken after the checks; a later change to the buffer gives a different count, which shows
    // that the unit's data no longer matches.
    held.bufferChanges = buf.ChangeCount();
    // The sums are copied below even when they are out of date, so this flag has to be looked at
    // before they are used.
    held.sumsKnown = buf.ChecksumCurrent() && buf.CRCCurrent();
    held.size = buf.BufferSize();
    held.checksum = buf.BufferChecksum();
    held.crc = buf.BufferCRC();
    held.sent = held.size;
    ctx_.link.Held[unit.Key()] = held;
    return checked;
}

// A missing mass or mango header fails the upload where the algorithm requires one. Sums or device
// names that differ from the header only bring a warning, and the result is still TRUE.
BOOL DataUpload::CheckAfterUpload() {
    CMemoryMapFile& buf = ctx_.buffer;
    const TVKDeviceRecord* record = ctx_.library.Device(ctx_.device);
    if (!record) return FALSE;
    if (record->Algorithm == kAlgMassImage && !buf.ReadMassHeader()) {
        Say(MK_ERROR, kNoMassHeader);
        return FALSE;
    }
    if (record->Algorithm == kAlgMangoImage && !buf.ReadMangoHeader()) {
        Say(MK_ERROR, kNoMangoHeader);
        return FALSE;
    }
    const bool vendor = buf.ReadVendorHeader();
    // The SMD header is looked for only when there is no vendor header, so at most one of the two
    // is compared.
    const bool smd = !vendor && buf.ReadSmdHeader();
    const uint64_t start = static_cast<uint64_t>(record->ChecksumStart);
    const uint64_t end = static_cast<uint64_t>(record->ChecksumEnd);
    // A header with sums to compare needs them calculated even when the options leave them off.
    if (vendor || smd || ctx_.options.ChecksumFileLoad)
        tvbuf::NotifyAndCalcChecksum(buf, start, end, ctx_.device, &ctx_.runFlag);
    if (vendor || smd || ctx_.options.CRCSumFileLoad)
        tvbuf::NotifyAndCalcCRC(buf, start, end, ctx_.device, &ctx_.runFlag);
    // A stop during the sums leaves them 0: nothing to compare.
    if (ctx_.runFlag.load() == 0) return FALSE;

    if (vendor) {
        const tvbuf::VendorHeaderFields& fields = buf.VendorFields();
        if (!SumTextsMatch(tvbuf::FieldText(fields, tvbuf::VendorField::CheckSum),
                           tvbuf::FieldText(fields, tvbuf::VendorField::CRCSum), buf))
            Say(MK_WARNING, kSumsDiffer);
        if (tvbuf::VendorMemoryNamesOtherDevice(ctx_.library, ctx_.device, tvlib::ViewOf(*record),
                                                tvbuf::FieldText(fields, tvbuf::VendorField::Memory)))
            Say(MK_WARNING, tvbuf::kDeviceDiffersText);
    } else if (smd) {
        const tvbuf::SMDHeaderCopy& copy = buf.SmdHeaderCopy();
        if (!SumTextsMatch(copy.ChecksumText(), copy.CRCText(), buf)) Say(MK_WARNING, kSumsDiffer);
        if (tvbuf::SmdDeviceNamesOtherDevice(tvlib::ViewOf(*record), copy.DeviceText())) Say(MK_WARNING, tvbuf::kDeviceDiffersText);
    }
    return TRUE;
}

}  // namespace tvupload
