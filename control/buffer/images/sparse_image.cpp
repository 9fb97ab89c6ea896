#include "control/buffer/images/sparse_image.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/base/messages.h"

namespace tvbuf {
namespace {

using ull = unsigned long long;

constexpr uint64_t kU32 = UINT32_MAX;
constexpr uint64_t kSector = 512;
// Bytes moved per read and write of a raw chunk, and the most a fill chunk's
// reused pattern block holds.
constexpr uint64_t kMoveBlock = 1u << 20;
// Raw data told to a watcher at a time, so that it can follow a long chunk.
constexpr uint64_t kWatchBlock = 8u << 20;
// Extent records streamed to the buffer at a time.
constexpr size_t kMapRecordsPerWrite = 8192;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }


// The sparse file, opened once per walk and read only within its size.
class SparseFile {
public:
    // `end`: where the image must end at the latest (its entry's end in a
    // package); nothing beyond it is read.
    explicit SparseFile(const std::string& path, uint64_t end = UINT64_MAX) : fd_(OpenInputFile(path)) {
        struct stat st {};
        if (fd_.get() >= 0 && fstat(fd_.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            size_ = std::min(static_cast<uint64_t>(st.st_size), end);
            ok_ = true;
            posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
    }
    // Whether [offset, offset + length) lies within the file.
    bool Holds(uint64_t offset, uint64_t length) const { return ok_ && offset <= size_ && length <= size_ - offset; }
    bool Read(uint64_t offset, void* data, uint64_t length) const {
        return Holds(offset, length) && PReadFull(fd_.get(), data, length, offset);
    }
    int fd() const { return fd_.get(); }

private:
    Fd fd_;
    uint64_t size_ = 0;
    bool ok_ = false;
};

// A descriptor of its own on the buffer file, for the moves the kernel makes
// without passing the bytes through this process: raw data copied file to
// file, and zero fills, which the file system records without writing them.
// Whatever it cannot do is left to the buffer's own writes.
class BufferFile {
public:
    explicit BufferFile(CMemoryMapFile& buf) : buf_(buf) {}

    // Bytes copied from `fd` at `from` to the buffer at `to`: all of them, or
    // fewer when the system would not copy between these files.
    uint64_t Copy(int fd, uint64_t from, uint64_t to, uint64_t length) {
        if (!Open() || copyRefused_) return 0;
        buf_.KeepBefore(to, length);
        uint64_t done = 0;
        while (done < length) {
            loff_t in = static_cast<loff_t>(from + done), out = static_cast<loff_t>(to + done);
            const ssize_t n = copy_file_range(fd, &in, fd_, &out, std::min<uint64_t>(length - done, 1u << 30), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                copyRefused_ = true;
                break;
            }
            done += static_cast<uint64_t>(n);
        }
        Written(to, done);
        return done;
    }
    // Whether the range now reads as zeros.
    bool Zero(uint64_t at, uint64_t length) {
        if (!Open() || zeroRefused_) return false;
        buf_.KeepBefore(at, length);
        if (fallocate(fd_, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                      static_cast<off_t>(length)) == 0)
            return true;
        zeroRefused_ = true;
        return false;
    }
    ~BufferFile() {
        if (fd_ >= 0) close(fd_);
    }

private:
    // The buffer file, opened once; only a regular file that holds the buffer.
    bool Open() {
        if (tried_) return fd_ >= 0;
        tried_ = true;
        buf_.UnmapBlock(FALSE);
        fd_ = open(buf_.BufferFilePath().c_str(), O_RDWR | O_CLOEXEC);
        struct stat st {};
        if (fd_ >= 0 &&
            (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < buf_.BufferSize())) {
            close(fd_);
            fd_ = -1;
        }
        if (fd_ >= 0) buf_.NoteWritten();
        return fd_ >= 0;
    }
    // The buffer's flush rule for bytes written here.
    void Written(uint64_t at, uint64_t length) {
        if (length && (buf_.FlushMMF() || CMemoryMapFile::LowOnMemory()))
            sync_file_range(fd_, static_cast<off_t>(at), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
    }

    CMemoryMapFile& buf_;
    int fd_ = -1;
    bool tried_ = false;
    bool copyRefused_ = false;
    bool zeroRefused_ = false;
};

enum class Form { Short, Long };  // 28/12 or 32/16

uint32_t FileHeaderBytes(Form form) { return form == Form::Short ? SparseHeader::kSize : SparseHeader::kSize32; }
uint32_t ChunkHeaderBytes(Form form) { return form == Form::Short ? 12 : 16; }

bool ReadHeader(const SparseFile& file, uint64_t offset, Form form, SparseHeader& header) {
    uint8_t bytes[SparseHeader::kSize32];
    return file.Read(offset, bytes, FileHeaderBytes(form)) && header.Parse(bytes, sizeof bytes);
}

// What ends a walk early.
enum class Fault {
    None,
    ChunkHeaderRead,  // a chunk header not (wholly) in the file
    RawData,          // raw data not (wholly) in the file, or not copied
    FillRead,         // the fill value not in the file
    FillWrite,        // a fill or the extent map not written
    UnknownType,
    ChunkSize,        // a total-size field other than the chunk's header and data
    TotalBlocks,      // the chunks run past the header's block count
    BlocksShort,      // the chunks end short of the header's block count
    TooManyExtents,  // more extents than an ExtPartHeader holds
    FieldOverflow,   // a sum or extent that does not fit its 32-bit field
    BufferRoom,      // more bytes than the buffer holds from the offset
    Stopped,
};

const char* FaultLine(Fault fault) {
    switch (fault) {
        case Fault::ChunkHeaderRead:
            return "//// Chunk Header Read Error!";
        case Fault::RawData:
            return "//// Raw Data Read/Write Error!";
        case Fault::FillRead:
            return "//// Fill Data Read Error!";
        case Fault::FillWrite:
            return "//// Fill Data Write Error!";
        case Fault::UnknownType:
            return "//// Unknown Chunk Type Error!";
        case Fault::ChunkSize:
            return "//// Chunk Size Error!";
        case Fault::TotalBlocks:
        case Fault::BlocksShort:
            return "//// Total Blocks Error!";
        case Fault::TooManyExtents:
            return "//// MAX Chunk Partition Error!";
        case Fault::FieldOverflow:
            return "//// Partition Size Error!";
        case Fault::BufferRoom:
            return "//// Buffer Size Error!";
        case Fault::None:
        case Fault::Stopped:
            break;
    }
    return nullptr;
}

// One chunk as its header gives it.
struct Chunk {
    uint16_t type = 0;
    uint32_t blocks = 0;
    uint32_t total = 0;  // the total-size field: header and data in the file
    uint64_t at = 0;     // file offset of the chunk header
    uint64_t data = 0;   // file offset right behind the header
    uint64_t bytes = 0;  // blocks × block size
};

// Walks the chunks from the end of the file header, checking that each chunk
// and its data lie within the file, that its type is known, that its
// total-size field is its header and data, and that the blocks add up to the
// header's count; `visit(index, chunk)` runs for each chunk
// that passes and may end the walk with a fault of its own. The run flag, when
// given, is read before each chunk. `last`, when given, gets the chunk the
// walk ended on, and `lastIndex` its index.
template <typename Visit>
Fault WalkChunks(const SparseFile& file, uint64_t offset, Form form, const SparseHeader& header, const RunFlag* run,
                 Visit&& visit, Chunk* last = nullptr, uint32_t* lastIndex = nullptr) {
    const uint32_t chs = ChunkHeaderBytes(form);
    uint64_t pos = offset + FileHeaderBytes(form);
    uint64_t blocks = 0;
    uint8_t raw[16];
    Chunk unused;
    uint32_t unusedIndex = 0;
    Chunk& c = last ? *last : unused;
    uint32_t& i = lastIndex ? *lastIndex : unusedIndex;
    for (i = 0; i < header.totalChunks; ++i) {
        if (run && !Running(run)) return Fault::Stopped;
        c = Chunk{};
        c.at = pos;
        if (!file.Read(pos, raw, chs)) return Fault::ChunkHeaderRead;
        c.type = Le16(raw);
        c.blocks = Le32(raw + 4);
        c.total = Le32(raw + 8);
        c.data = pos + chs;
        c.bytes = static_cast<uint64_t>(c.blocks) * header.blockSize;
        switch (c.type) {
            case kChunkRaw:
                if (!file.Holds(c.data, c.bytes)) return Fault::RawData;
                pos = c.data + c.bytes;
                break;
            case kChunkFill:
                if (!file.Holds(c.data, 4)) return Fault::FillRead;
                pos = c.data + 4;
                break;
            case kChunkDontCare:
                pos = c.data;
                break;
            default:
                return Fault::UnknownType;
        }
        if (c.total != pos - c.at) return Fault::ChunkSize;
        blocks += c.blocks;
        if (blocks > header.totalBlocks) return Fault::TotalBlocks;
        Fault f = visit(i, c);
        if (f != Fault::None) return f;
    }
    return blocks == header.totalBlocks ? Fault::None : Fault::BlocksShort;
}

// ---- Size walks --------------------------------------------------------------

struct Totals {
    uint64_t data = 0;
    uint64_t dontCares = 0;
    bool lastDontCare = false;
    uint64_t end = 0;  // file offset right behind the last chunk
};

bool SizeWalk(const std::string& path, uint64_t offset, Form form, Totals& t) {
    SparseFile file(path);
    SparseHeader header;
    if (!ReadHeader(file, offset, form, header) || header.magic != kSparseMagic) return false;
    t.end = offset + FileHeaderBytes(form);
    return WalkChunks(file, offset, form, header, nullptr, [&](uint32_t, const Chunk& c) {
               if (c.type == kChunkDontCare)
                   ++t.dontCares;
               else
                   t.data += c.bytes;
               t.lastDontCare = c.type == kChunkDontCare;
               t.end = c.at + c.total;
               return Fault::None;
           }) == Fault::None;
}

uint64_t DataWalk(const std::string& path, uint64_t offset, Form form) {
    Totals t;
    return SizeWalk(path, offset, form, t) ? t.data : kSparseSizeError;
}

uint64_t LayoutWalk(const std::string& path, uint64_t offset, Form form, uint32_t& mapBytes) {
    Totals t;
    if (!SizeWalk(path, offset, form, t)) return kSparseSizeError;
    const uint64_t size = SparseExtentMap::SizeFor(t.data, t.dontCares + (t.lastDontCare ? 0 : 1));
    if (size > kU32) return kSparseSizeError;
    mapBytes = static_cast<uint32_t>(size);
    return t.data;
}

// The form a header names by its sizes; false for other sizes.
bool FormOf(const SparseHeader& header, Form& form) {
    if (header.fileHeaderSize == SparseHeader::kSize && header.chunkHeaderSize == 12) {
        form = Form::Short;
        return true;
    }
    if (header.fileHeaderSize == SparseHeader::kSize32 && header.chunkHeaderSize == 16) {
        form = Form::Long;
        return true;
    }
    return false;
}

bool AnyForm(const std::string& path, uint64_t offset, Form& form) {
    SparseFile file(path);
    SparseHeader header;
    return ReadHeader(file, offset, Form::Short, header) && header.magic == kSparseMagic && FormOf(header, form);
}

// ---- Expansion -----------------------------------------------------------------

enum class Records { Map, PartHeader };

struct Options {
    Form form = Form::Short;
    Records records = Records::Map;
    bool anyBlockSize = false;  // 4096, 1024 or 512; else 4096 only
    bool headerLog = false;     // the file header's range, block size and chunk count
    bool logged = false;        // a log line per chunk step
    bool runLog = false;        // each map record as it is written
    bool progress = false;      // load progress by chunk
    SparseWriteWatcher* watcher = nullptr;
};

// The extents as the chunks build them: the first starts at 0, raw and fill
// chunks lengthen the current one, a don't-care chunk closes it and starts the
// next behind its gap. A map counts starts in 512-byte sectors (each gap adds
// (length + gap) / 512, rounded down), a part header in bytes. Sums are 64-bit
// and checked against the 32-bit fields as each extent closes.
class Extents {
public:
    explicit Extents(Records form) : form_(form) {}

    Fault Grow(uint64_t bytes) {
        length_ += bytes;
        return length_ > kU32 ? Fault::FieldOverflow : Fault::None;
    }
    // `closed(start, length)` receives each finished extent in order.
    template <typename Closed>
    Fault Skip(uint64_t gap, Closed&& closed) {
        if (form_ == Records::PartHeader && count_ + 1 >= ExtPartHeader::kExtents) return Fault::TooManyExtents;
        if (start_ > kU32) return Fault::FieldOverflow;
        closed(start_, length_);
        ++count_;
        start_ += form_ == Records::Map ? (length_ + gap) / kSector : length_ + gap;
        length_ = 0;
        return Fault::None;
    }
    // Closes the last extent. One left empty by a trailing don't-care chunk
    // is dropped from a map and kept as {0, 0} in a part header.
    template <typename Closed>
    Fault Finish(bool lastDontCare, Closed&& closed) {
        if (lastDontCare) {
            if (form_ == Records::Map) return Fault::None;
            start_ = 0;
        }
        if (start_ > kU32) return Fault::FieldOverflow;
        closed(start_, length_);
        ++count_;
        return Fault::None;
    }
    uint64_t start() const { return start_; }
    uint64_t length() const { return length_; }
    uint64_t count() const { return count_; }  // extents closed

private:
    Records form_;
    uint64_t start_ = 0;
    uint64_t length_ = 0;
    uint64_t count_ = 0;
};

// Streams the records of a SparseExtentMap to the buffer behind the data.
class MapWriter {
public:
    MapWriter(CMemoryMapFile& buf, uint64_t at, bool logRuns) : buf_(buf), at_(at), next_(at + 4), logRuns_(logRuns) {}
    uint64_t at() const { return at_; }
    bool Add(uint64_t start, uint64_t length) {
        uint8_t* p = block_ + 8 * held_;
        PutLe32(p, static_cast<uint32_t>(start));
        PutLe32(p + 4, static_cast<uint32_t>(length));
        ++count_;
        return ++held_ < kMapRecordsPerWrite || Flush();
    }
    // Writes the count and the padding; `size` is the map's whole size.
    bool Finish(uint64_t dataBytes, uint64_t& size) {
        if (!Flush()) return false;
        size = SparseExtentMap::SizeFor(dataBytes, count_);
        uint8_t n[4];
        PutLe32(n, static_cast<uint32_t>(count_));
        const uint64_t pad = size - 4 - 8 * count_;
        return Put(at_, n, 4) && Zero(next_, pad);
    }

private:
    bool Flush() {
        if (logRuns_) LogHeld();
        bool ok = held_ == 0 || Put(next_, block_, 8 * held_);
        next_ += 8 * held_;
        held_ = 0;
        return ok;
    }
    // A start and a size line for each record about to be written.
    void LogHeld() const {
        const uint64_t first = count_ - held_;
        for (size_t k = 0; k < held_; ++k) {
            const int index = static_cast<int>(first + k);
            CMemoryMapFile::WriteLog("//// pEXT4Head[%d] Start : 0x%X", index, Le32(block_ + 8 * k));
            CMemoryMapFile::WriteLog("//// pEXT4Head[%d] nSize: 0x%X", index, Le32(block_ + 8 * k + 4));
        }
    }
    bool Zero(uint64_t at, uint64_t length) {
        std::memset(block_, 0, std::min<uint64_t>(length, sizeof block_));
        for (uint64_t done = 0; done < length;) {
            const uint64_t n = std::min<uint64_t>(length - done, sizeof block_);
            if (!Put(at + done, block_, n)) return false;
            done += n;
        }
        return true;
    }
    bool Put(uint64_t at, const void* data, uint64_t length) {
        return at <= buf_.BufferSize() && length <= buf_.BufferSize() - at && buf_.WriteData(at, data, length);
    }
    CMemoryMapFile& buf_;
    uint64_t at_, next_;
    bool logRuns_;
    uint64_t count_ = 0;
    size_t held_ = 0;
    uint8_t block_[8 * kMapRecordsPerWrite];
};

class Expander {
public:
    Expander(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t bufferOffset,
             const Options& options, const RunFlag* run)
        : buf_(buf), path_(path), fileOffset_(fileOffset), bufferOffset_(bufferOffset), o_(options), run_(run) {}

    BOOL Run(ExtPartEntry* entry, ExtPartHeader* header) {
        entry_ = entry;
        header_ = header;
        const uint32_t fhs = FileHeaderBytes(o_.form);
        if (o_.headerLog)
            CMemoryMapFile::WriteLog("//// File[File Header] : 0x%" PRIX64 " ~ 0x%" PRIX64, fileOffset_,
                                     fileOffset_ + fhs - 1);
        SparseFile file(path_);
        SparseHeader h;
        if (!ReadHeader(file, fileOffset_, o_.form, h)) return Fail("//// File Header Read Error!");
        if (o_.headerLog) {
            CMemoryMapFile::WriteLog("////// File Header[Block Size] : 0x%X", h.blockSize);
            CMemoryMapFile::WriteLog("////// File Header[Total Chunks] : 0x%X", h.totalChunks);
        }
        const bool blockSizeOk =
            h.blockSize == 4096 || (o_.anyBlockSize && (h.blockSize == 1024 || h.blockSize == 512));
        if (h.magic != kSparseMagic || h.majorVersion != 1 || !blockSizeOk) return Fail("//// File Header Error!");

        // The whole image is checked before a byte of it is written.
        Fault f = Check(file, h);
        if (f != Fault::None) return Fail(f);

        Progress progress(o_.progress ? buf_.OwnerWindow() : nullptr, CC_FILE_OPEN);
        progress.Range(h.totalChunks);
        f = Place(file, h, progress);
        if (f != Fault::None) return Fail(f);
        progress.End();
        return TRUE;
    }

private:
    // Pass one: reads the chunk headers only and works out the sums, the
    // extents and the room they take.
    Fault Check(const SparseFile& file, const SparseHeader& h) {
        Extents extents(o_.records);
        uint64_t data = 0;
        bool lastDontCare = false;
        auto none = [](uint64_t, uint64_t) {};
        Fault f = WalkChunks(file, fileOffset_, o_.form, h, run_, [&](uint32_t, const Chunk& c) {
            lastDontCare = c.type == kChunkDontCare;
            if (lastDontCare) return extents.Skip(c.bytes, none);
            data += c.bytes;
            return extents.Grow(c.bytes);
        });
        if (f == Fault::None) f = extents.Finish(lastDontCare, none);
        if (f != Fault::None) return f;

        const uint64_t held = entry_ ? entry_->DataBytes : header_->DataBytes;
        if (data > kU32 - held) return Fault::FieldOverflow;
        uint64_t need = data;
        if (o_.records == Records::Map) {
            const uint64_t map = SparseExtentMap::SizeFor(data, extents.count());
            if (map > kU32) return Fault::FieldOverflow;
            need += map;
        }
        const uint64_t size = buf_.HasMapping() ? buf_.BufferSize() : 0;
        if (bufferOffset_ > size || need > size - bufferOffset_) return Fault::BufferRoom;
        plannedData_ = data;
        return Fault::None;
    }

    // Pass two: places the data, the extents and (in a map) the map, with the
    // log lines and the progress.
    Fault Place(const SparseFile& file, const SparseHeader& h, Progress& progress) {
        const uint32_t chs = ChunkHeaderBytes(o_.form);
        Extents extents(o_.records);
        std::unique_ptr<MapWriter> map;
        uint64_t pos = bufferOffset_;
        uint64_t data = 0;
        bool lastDontCare = false;
        Fault writeFault = Fault::None;
        // Map extents stream out behind the data, whose length pass one fixed;
        // the part header's records are kept up to date as they grow.
        auto closed = [&](uint64_t start, uint64_t length) {
            if (map && !map->Add(start, length)) writeFault = Fault::FillWrite;
        };
        auto record = [&]() {
            if (!header_) return;
            const uint64_t i = extents.count();
            header_->Extents[i].Start = static_cast<uint32_t>(extents.start());
            header_->Extents[i].Length = static_cast<uint32_t>(extents.length());
        };
        if (o_.records == Records::Map)
            map = std::make_unique<MapWriter>(buf_, bufferOffset_ + plannedData_, o_.runLog);
        Fault f = WalkChunks(file, fileOffset_, o_.form, h, run_, [&](uint32_t i, const Chunk& c) {
            if (o_.logged) {
                CMemoryMapFile::WriteLog("//// File[Chunk%u Header] : 0x%llX ~ 0x%llX", unsigned(i), ull(c.at),
                                         ull(c.at + chs - 1));
                CMemoryMapFile::WriteLog("////// Chunk%u Header[Chunk Type] : 0x%X", unsigned(i), unsigned(c.type));
                CMemoryMapFile::WriteLog("////// Chunk%u Header[Chunk Size] : 0x%X", unsigned(i), c.blocks);
            }
            lastDontCare = c.type == kChunkDontCare;
            Fault g = Fault::None;
            if (c.type == kChunkDontCare) {
                if (o_.logged) {
                    CMemoryMapFile::WriteLog("//// File[Chunk%u Data(NONE)] : 0x%llX ~ 0x%llX", unsigned(i),
                                             ull(c.data), ull(c.data));
                    CMemoryMapFile::WriteLog("//// Buffer[Chunk%u Data(NONE)] : 0x%llX ~ 0x%llX", unsigned(i), ull(pos),
                                             ull(pos));
                }
                g = extents.Skip(c.bytes, closed);
                if (g == Fault::None) record();
            } else {
                const bool raw = c.type == kChunkRaw;
                if (c.bytes > 0) {
                    g = raw ? CopyRaw(file, c.data, pos, c.bytes) : Fill(file, c.data, pos, c.bytes);
                    if (g != Fault::None) return g;
                    if (o_.logged) {
                        const uint64_t fileLast = raw ? c.data + c.bytes - 1 : c.data + 3;
                        const char* name = raw ? "RAW" : "FILL";
                        CMemoryMapFile::WriteLog("//// File[Chunk%u Data(%s)] : 0x%llX ~ 0x%llX", unsigned(i), name,
                                                 ull(c.data), ull(fileLast));
                        CMemoryMapFile::WriteLog("//// Buffer[Chunk%u Data(%s)] : 0x%llX ~ 0x%llX", unsigned(i), name,
                                                 ull(pos), ull(pos + c.bytes - 1));
                    }
                }
                data += c.bytes;
                pos += c.bytes;
                if (entry_) entry_->DataBytes += static_cast<uint32_t>(c.bytes);
                if (header_) header_->DataBytes += static_cast<uint32_t>(c.bytes);
                g = extents.Grow(c.bytes);
                if (g == Fault::None) record();
            }
            if (g == Fault::None) g = writeFault;
            if (g == Fault::None) progress.Step(i);
            return g;
        });
        if (f == Fault::None) f = extents.Finish(lastDontCare, closed);
        if (f == Fault::None && header_ && lastDontCare) header_->Extents[extents.count() - 1].Start = 0;
        if (f == Fault::None) f = writeFault;
        if (f != Fault::None || !map) return f;
        uint64_t size = 0;
        if (pos != map->at() || !map->Finish(data, size)) return Fault::FillWrite;
        entry_->MapBytes = static_cast<uint32_t>(size);
        return Fault::None;
    }

    // Writes within the buffer only (WriteData would cut a run at its end).
    bool Within(uint64_t at, uint64_t length) const {
        return buf_.HasMapping() && at <= buf_.BufferSize() && length <= buf_.BufferSize() - at;
    }
    bool Put(uint64_t at, const void* data, uint64_t length) {
        return Within(at, length) && buf_.WriteData(at, data, length);
    }

    static uint8_t* Lazy(std::unique_ptr<uint8_t[]>& block) {
        if (!block) block.reset(new uint8_t[kMoveBlock]);
        return block.get();
    }

    // Within the buffer, checked by pass one: file to file where the system
    // copies so, else through memory a block at a time.
    Fault CopyRaw(const SparseFile& file, uint64_t from, uint64_t to, uint64_t length) {
        if (!Within(to, length)) return Fault::RawData;
        if (!o_.watcher) return CopyRawPiece(file, from, to, length);
        // A watcher follows the chunk piece by piece.
        for (uint64_t done = 0; done < length;) {
            const uint64_t n = std::min(length - done, kWatchBlock);
            const Fault f = CopyRawPiece(file, from + done, to + done, n);
            if (f != Fault::None) return f;
            o_.watcher->Written(to + done, n, false);
            done += n;
        }
        return Fault::None;
    }
    Fault CopyRawPiece(const SparseFile& file, uint64_t from, uint64_t to, uint64_t length) {
        uint8_t* block = Lazy(block_);
        for (uint64_t done = direct_.Copy(file.fd(), from, to, length); done < length;) {
            const uint64_t n = std::min(length - done, kMoveBlock);
            if (!file.Read(from + done, block, n) || !Put(to + done, block, n)) return Fault::RawData;
            done += n;
        }
        return Fault::None;
    }

    // A fill is written from one reused block of the repeated value; zeros
    // the file system records as such where it can.
    Fault Fill(const SparseFile& file, uint64_t from, uint64_t to, uint64_t length) {
        uint8_t value[4];
        if (!file.Read(from, value, 4)) return Fault::FillRead;
        if (!Within(to, length)) return Fault::FillWrite;
        const bool zeros = Le32(value) == 0;
        if (zeros && direct_.Zero(to, length)) {
            if (o_.watcher) o_.watcher->Written(to, length, true);
            return Fault::None;
        }
        uint8_t* block = Lazy(patternBlock_);
        const uint64_t need = std::min(length, kMoveBlock);
        if (std::memcmp(pattern_, value, 4) != 0) patternBytes_ = 0;
        if (patternBytes_ < need) {
            for (uint64_t k = patternBytes_; k < need; k += 4) std::memcpy(block + k, value, 4);
            std::memcpy(pattern_, value, 4);
            patternBytes_ = need;
        }
        for (uint64_t done = 0; done < length;) {
            const uint64_t n = std::min(length - done, kMoveBlock);
            if (!Put(to + done, block, n)) return Fault::FillWrite;
            done += n;
        }
        if (o_.watcher) o_.watcher->Written(to, length, zeros);
        return Fault::None;
    }

    BOOL Fail(const char* line) {
        CMemoryMapFile::WriteLog("%s", line);
        return FALSE;
    }
    BOOL Fail(Fault f) {
        if (const char* line = FaultLine(f)) CMemoryMapFile::WriteLog("%s", line);
        return FALSE;
    }

    CMemoryMapFile& buf_;
    const std::string& path_;
    uint64_t fileOffset_, bufferOffset_;
    Options o_;
    const RunFlag* run_;
    ExtPartEntry* entry_ = nullptr;
    ExtPartHeader* header_ = nullptr;
    uint64_t plannedData_ = 0;  // data bytes pass one counted
    BufferFile direct_{buf_};
    std::unique_ptr<uint8_t[]> block_;
    std::unique_ptr<uint8_t[]> patternBlock_;
    uint8_t pattern_[4] = {};
    uint64_t patternBytes_ = 0;  // bytes of patternBlock_ that hold the pattern
};

}  // namespace

bool SparseHeader::Parse(const uint8_t* data, size_t length) {
    if (!data || length < kSize) return false;
    magic = Le32(data);
    majorVersion = Le16(data + 4);
    minorVersion = Le16(data + 6);
    fileHeaderSize = Le16(data + 8);
    chunkHeaderSize = Le16(data + 10);
    blockSize = Le32(data + 12);
    totalBlocks = Le32(data + 16);
    totalChunks = Le32(data + 20);
    imageChecksum = Le32(data + 24);
    return true;
}

uint64_t SparseExtentMap::SizeFor(uint64_t dataBytes, uint64_t records) {
    const uint64_t body = 8 * records + 4;
    return body + (kSector - (dataBytes + body) % kSector);
}

std::vector<uint8_t> SparseExtentMap::Bytes(uint64_t dataBytes) const {
    std::vector<uint8_t> out(SizeFor(dataBytes, records.size()), 0);
    PutLe32(out.data(), static_cast<uint32_t>(records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
        PutLe32(out.data() + 4 + 8 * i, records[i].start);
        PutLe32(out.data() + 8 + 8 * i, records[i].length);
    }
    return out;
}

uint64_t GetSparseDataSize(const std::string& path, uint64_t fileOffset) {
    return DataWalk(path, fileOffset, Form::Short);
}

uint64_t GetSparseDataSize32(const std::string& path, uint64_t fileOffset) {
    return DataWalk(path, fileOffset, Form::Long);
}

uint64_t GetSparseDataSizeAny(const std::string& path, uint64_t fileOffset) {
    Form form;
    return AnyForm(path, fileOffset, form) ? DataWalk(path, fileOffset, form) : kSparseSizeError;
}

uint64_t GetSparseLayoutSize(const std::string& path, uint64_t fileOffset, uint32_t& mapBytes) {
    return LayoutWalk(path, fileOffset, Form::Short, mapBytes);
}

uint64_t GetSparseLayoutSize32(const std::string& path, uint64_t fileOffset, uint32_t& mapBytes) {
    return LayoutWalk(path, fileOffset, Form::Long, mapBytes);
}

uint64_t GetSparseLayoutSizeAny(const std::string& path, uint64_t fileOffset, uint32_t& mapBytes) {
    Form form;
    return AnyForm(path, fileOffset, form) ? LayoutWalk(path, fileOffset, form, mapBytes) : kSparseSizeError;
}

std::optional<SparseSpan> GetSparseSpan(const std::string& path, uint64_t fileOffset) {
    Totals t;
    if (!SizeWalk(path, fileOffset, Form::Short, t)) return std::nullopt;
    return SparseSpan{t.data, t.end, t.dontCares};
}

bool StartsAsSparseImage(const std::string& path, uint64_t fileOffset) {
    uint8_t magic[4];
    return SparseFile(path).Read(fileOffset, magic, sizeof magic) && Le32(magic) == kSparseMagic;
}

std::string SparseImageFault(const std::string& path, uint64_t fileOffset, uint64_t end, SparseForm form) {
    char text[256];
    SparseFile file(path, end);
    uint8_t bytes[SparseHeader::kSize32] = {};
    SparseHeader header;
    if (!file.Read(fileOffset, bytes, SparseHeader::kSize) || !header.Parse(bytes, sizeof bytes))
        return "its file header runs past the end of the entry";
    if (header.magic != kSparseMagic) return "it does not start with the sparse image magic";
    Form found = Form::Short;
    if (!FormOf(header, found)) {
        std::snprintf(text, sizeof text, "its file and chunk headers are %u and %u bytes long",
                      unsigned{header.fileHeaderSize}, unsigned{header.chunkHeaderSize});
        return text;
    }
    if ((form == SparseForm::Short && found != Form::Short) || (form == SparseForm::Long && found != Form::Long)) {
        std::snprintf(text, sizeof text, "its file and chunk headers are %u and %u bytes long, this merge takes %u and %u",
                      unsigned{header.fileHeaderSize}, unsigned{header.chunkHeaderSize},
                      FileHeaderBytes(found == Form::Short ? Form::Long : Form::Short),
                      ChunkHeaderBytes(found == Form::Short ? Form::Long : Form::Short));
        return text;
    }
    if (header.majorVersion != 1) {
        std::snprintf(text, sizeof text, "its major version is %u, not 1", unsigned{header.majorVersion});
        return text;
    }
    if (header.blockSize != 4096) {
        std::snprintf(text, sizeof text, "its block size is %u bytes, not 4096", header.blockSize);
        return text;
    }
    if (!file.Holds(fileOffset, FileHeaderBytes(found))) return "its file header runs past the end of the entry";
    Chunk c;
    uint32_t index = 0;
    // The extents as an extent map records them.
    Extents extents(Records::Map);
    auto none = [](uint64_t, uint64_t) {};
    bool lastDontCare = false;
    uint64_t blocks = 0;
    Fault fault = WalkChunks(
        file, fileOffset, found, header, nullptr,
        [&](uint32_t, const Chunk& chunk) {
            blocks += chunk.blocks;
            lastDontCare = chunk.type == kChunkDontCare;
            return lastDontCare ? extents.Skip(chunk.bytes, none) : extents.Grow(chunk.bytes);
        },
        &c, &index);
    if (fault == Fault::None) fault = extents.Finish(lastDontCare, none);
    if (index == header.totalChunks && index > 0) --index;  // the walk went through: its last chunk
    const char* kind = c.type == kChunkRaw ? "raw" : c.type == kChunkFill ? "fill" : "don't care";
    switch (fault) {
        case Fault::None:
            return {};
        case Fault::ChunkHeaderRead:
            std::snprintf(text, sizeof text, "the header of chunk %u runs past the end of the entry", index);
            break;
        case Fault::RawData:
        case Fault::FillRead:
            std::snprintf(text, sizeof text, "chunk %u (%s, %u blocks) runs past the end of the entry", index, kind,
                          c.blocks);
            break;
        case Fault::UnknownType:
            std::snprintf(text, sizeof text, "chunk %u has the type 0x%04X, which is not expanded", index,
                          unsigned{c.type});
            break;
        case Fault::ChunkSize: {
            const uint64_t data = c.type == kChunkRaw ? c.bytes : c.type == kChunkFill ? 4 : 0;
            std::snprintf(text, sizeof text,
                          "chunk %u (%s, %u blocks) gives a total size of %u bytes, where its type takes %llu", index,
                          kind, c.blocks, c.total, ull(ChunkHeaderBytes(found) + data));
            break;
        }
        case Fault::TotalBlocks:
            std::snprintf(text, sizeof text, "chunk %u (%s, %u blocks) passes the %u blocks of its header", index,
                          kind, c.blocks, header.totalBlocks);
            break;
        case Fault::BlocksShort:
            std::snprintf(text, sizeof text, "its chunks give %llu blocks, its header counts %u", ull(blocks),
                          header.totalBlocks);
            break;
        case Fault::FieldOverflow:
            std::snprintf(text, sizeof text,
                          "chunk %u (%s, %u blocks) puts a run of data where the 32 bits of an extent record do not "
                          "reach",
                          index, kind, c.blocks);
            break;
        default:
            std::snprintf(text, sizeof text, "chunk %u cannot be read", index);
            break;
    }
    return text;
}

uint64_t GetSparseBufferSize32(const std::string& path, uint64_t fileOffset) {
    return GetSparseBufferLayout32(path, fileOffset).bufferBytes;
}

SparseBufferLayout GetSparseBufferLayout32(const std::string& path, uint64_t fileOffset) {
    SparseBufferLayout out;
    Totals t;
    if (!SizeWalk(path, fileOffset, Form::Long, t) || t.dontCares > (kSparseSizeError - 1 - t.data) / 8) return out;
    const uint64_t map = SparseExtentMap::SizeFor(t.data, t.dontCares + (t.lastDontCare ? 0 : 1));
    if (map > kSparseSizeError - 1 - t.data) return out;
    out.bufferBytes = t.data + 8 * t.dontCares;
    out.writtenBytes = t.data + map;
    return out;
}

BOOL ExpandSparseFile(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint32_t,
                      uint64_t bufferOffset, ExtPartEntry& entry, const RunFlag* run) {
    Options o;
    o.headerLog = buf.Variant().sparseHeaderLog;
    o.runLog = buf.Variant().sparseRunLog;
    return Expander(buf, path, fileOffset, bufferOffset, o, run).Run(&entry, nullptr);
}

BOOL ExpandSparseFile32(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint32_t,
                        uint64_t bufferOffset, ExtPartEntry& entry, const RunFlag* run) {
    Options o;
    o.form = Form::Long;
    o.headerLog = buf.Variant().sparseHeaderLog;
    return Expander(buf, path, fileOffset, bufferOffset, o, run).Run(&entry, nullptr);
}

BOOL ExpandSparseToPartHeader(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint32_t,
                              uint64_t bufferOffset, ExtPartHeader& header, const RunFlag* run) {
    Options o;
    o.records = Records::PartHeader;
    o.headerLog = o.logged = true;
    return Expander(buf, path, fileOffset, bufferOffset, o, run).Run(nullptr, &header);
}

BOOL ExpandSparseFileLogged32(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint32_t,
                              uint64_t bufferOffset, ExtPartEntry& entry, const RunFlag* run,
                              SparseWriteWatcher* watcher) {
    Options o;
    o.watcher = watcher;
    o.form = Form::Long;
    o.anyBlockSize = true;
    o.headerLog = o.logged = true;
    o.progress = true;
    return Expander(buf, path, fileOffset, bufferOffset, o, run).Run(&entry, nullptr);
}

BOOL LoadSparseFile(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint32_t imageSize,
                    uint64_t bufferOffset, ExtPartEntry& entry, const RunFlag* run) {
    SparseFile file(path);
    SparseHeader h;
    if (!ReadHeader(file, fileOffset, Form::Short, h)) {
        CMemoryMapFile::WriteLog("//// File Header Read Error!");
        return FALSE;
    }
    Form form;
    if (h.magic != kSparseMagic || h.majorVersion != 1 || h.blockSize != 4096 || !FormOf(h, form)) {
        CMemoryMapFile::WriteLog("//// File Header Error!");
        return FALSE;
    }
    return form == Form::Short ? ExpandSparseFile(buf, path, fileOffset, imageSize, bufferOffset, entry, run)
                               : ExpandSparseFile32(buf, path, fileOffset, imageSize, bufferOffset, entry, run);
}

}  // namespace tvbuf
