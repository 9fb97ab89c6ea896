#include "control/buffer/images/container_loaders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/images/sparse_image.h"
#include "control/buffer/base/messages.h"

namespace tvbuf {
namespace {

using ull = unsigned long long;

constexpr const char* kSeparator = "//////////////////////////////////////////////////////////////////////////";

// How a loader treats its fixed areas.
enum class FixedCopy : uint8_t {
    None,
    Copied,  // copied whole, without progress of their own
};

// How a loader names and treats the entries that are not EXT4 partitions.
// Raw copies send no progress of their own (the owner window is withheld from
// them), except NONE copies of EMMCBOOTGPT (and of EMMCBOOTGPT_Var unless the
// model's variant keeps them quiet).
enum class RawRule : uint8_t {
    GptExtFat,  // RFS copied (an empty one fails unless the variant passes it over); any other type passed over
    BootGpt,    // RFS and NONE; any other type ends the walk
    SGpt,       // RFS and NONE; any other type ends the walk
    Nvidia,     // RFS, NONE and BOOT, named by their type text; any other type ends the walk
    Q8,         // every type byte but 0x83 is raw, "NOT EXT4"
};

// What a loader adds to the container layout of its kind.
struct LoaderKind {
    uint32_t algorithm;
    uint32_t progressRange;
    uint32_t positionBase;  // progress position after entry i is i + positionBase
    FixedCopy fixed;
    const char* fixedName;  // the fixed areas in the log
    RawRule raw;
};

constexpr LoaderKind kKinds[] = {
    {kAlgGptExtFat, 9, 2, FixedCopy::Copied, "MBR ~ Second GPT Header", RawRule::GptExtFat},
    {kAlgGptExtFatVar, 9, 2, FixedCopy::Copied, "MBR ~ Second GPT Header", RawRule::GptExtFat},
    {kAlgEmmcBootGpt, 22, 2, FixedCopy::Copied, "BOOT ~ Second GPT Header", RawRule::BootGpt},
    {kAlgEmmcBootGptVar, 22, 2, FixedCopy::Copied, "BOOT ~ Second GPT Header", RawRule::BootGpt},
    {kAlgEmmcNvidia, 21, 1, FixedCopy::None, nullptr, RawRule::Nvidia},
    {kAlgEmmcNvidiaVar, 21, 1, FixedCopy::None, nullptr, RawRule::Nvidia},
    {kAlgQ8x60M2K, 29, 1, FixedCopy::None, nullptr, RawRule::Q8},
    {kAlgQ8x60M2KVar, 29, 1, FixedCopy::None, nullptr, RawRule::Q8},
    {kAlgEmmcBootSGpt, 22, 2, FixedCopy::Copied, "BOOT ~ Second GPT Header", RawRule::SGpt},
};

const LoaderKind* KindFor(uint32_t algorithm) {
    for (const LoaderKind& k : kKinds)
        if (k.algorithm == algorithm) return &k;
    return nullptr;
}

bool Fits(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

class Loader {
public:
    Loader(CMemoryMapFile& buf, const ContainerLayout& layout, const LoaderKind& kind, const std::string& path,
           const RunFlag* run)
        : buf_(buf),
          layout_(layout),
          kind_(kind),
          path_(path),
          run_(run),
          progress_(buf.OwnerWindow(), CC_FILE_OPEN) {}

    int32_t Run() {
        if (!buf_.HasFile() || !buf_.HasMapping()) return FALSE;
        progress_.Range(kind_.progressRange);
        if (!OpenFile() || !LoadHeader()) return FALSE;
        Position(1);
        const uint32_t last = layout_.headerBytes - 1;
        Log(kSeparator);
        CMemoryMapFile::WriteLog("// File[Image Header] : 0x0 ~ 0x%X", last);
        CMemoryMapFile::WriteLog("// Buffer[Image Header] : 0x0 ~ 0x%X", last);

        const uint64_t fixedBytes = FixedAreaBytes(layout_, header_);
        if (kind_.fixed != FixedCopy::None) {
            if (!LoadFixedAreas(fixedBytes)) return FALSE;
            Position(2);
            Log(kSeparator);
            CMemoryMapFile::WriteLog("// File[%s] : 0x%llX ~ 0x%llX", kind_.fixedName, ull{layout_.headerBytes},
                                     ull{layout_.headerBytes + fixedBytes - 1});
            CMemoryMapFile::WriteLog("// Buffer[%s] : 0x%llX ~ 0x%llX", kind_.fixedName,
                                     ull{ImageFixedAreaAt(layout_)},
                                     ull{ImageFixedAreaAt(layout_) + fixedBytes - 1});
        }

        filePos_ = FileDataStart(layout_, header_);
        dataPos_ = ImageDataStart(layout_, header_);
        partPos_ = layout_.partHeaderAt;
        for (uint32_t i = 1; i <= layout_.entryCount; ++i) {
            if (!Running(run_)) return FALSE;
            const ContainerEntry entry = EntryAt(layout_, header_, i - 1);
            if (entry.type == EntryType::Ext4) {
                if (!Ext4Entry(i, entry.size)) return FALSE;
            } else if (CountsAsRaw(layout_, entry)) {
                if (!RawEntry(i, entry)) return FALSE;
            } else if (kind_.raw != RawRule::GptExtFat) {
                Position(kind_.progressRange);
                break;
            }
            Position(i + kind_.positionBase);
        }
        ClearUnusedPartHeaders();
        return FlagValue(run_);
    }

private:
    uint32_t PartHeaderBytes() const {
        return layout_.varForm ? uint32_t{sizeof(ExtPartEntry)} : uint32_t{sizeof(ExtPartHeader)};
    }

    static void Log(const char* text) { CMemoryMapFile::WriteLog("%s", text); }

    // Progress positions stay within the loader's range.
    void Position(uint64_t i) { progress_.Pos(std::min<uint64_t>(i, kind_.progressRange)); }

    // Writes the whole run or nothing: a run the buffer cannot hold fails.
    bool Write(uint64_t offset, const void* data, uint64_t length) {
        return Fits(offset, length, buf_.BufferSize()) && buf_.WriteData(offset, data, length);
    }

    bool OpenFile() {
        fd_ = std::make_unique<Fd>(OpenInputFile(path_));
        struct stat st {};
        if (fd_->get() < 0 || fstat(fd_->get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        fileSize_ = static_cast<uint64_t>(st.st_size);
        posix_fadvise(fd_->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        return true;
    }

    // Reads container bytes, all of them or none.
    bool Read(uint64_t offset, uint8_t* data, uint64_t length) {
        return Fits(offset, length, fileSize_) && PReadFull(fd_->get(), data, length, offset);
    }

    bool LoadHeader() {
        std::memset(&header_, 0, sizeof header_);
        const uint32_t n = layout_.headerBytes;
        if (!Read(0, header_.bytes(), n) || !Write(0, header_.bytes(), n)) return false;
        if (layout_.imageTag != layout_.fileTag) {
            const ImageTagSlot& tag = ImageTag(layout_.imageTag);
            if (!Write(0, tag.bytes.data(), tag.bytes.size())) return false;
        }
        return true;
    }

    // Copies `length` container bytes into the buffer, inside the kernel
    // where the system allows it, reading the run flag before each piece.
    // Both ends are checked first, so that a short file or a buffer too small
    // fails instead of loading a cut piece; a copy of no bytes fails. Unless
    // withheld from the owner window, it reports its own progress, one step
    // per buffer window.
    bool Copy(uint64_t fileOffset, uint64_t bufferOffset, uint64_t length, bool withhold) {
        if (length == 0 || !Fits(fileOffset, length, fileSize_) || !Fits(bufferOffset, length, buf_.BufferSize()))
            return false;
        return CopyFileIntoBuffer(buf_, fd_->get(), fileOffset, bufferOffset, length, run_,
                                  withhold ? nullptr : buf_.OwnerWindow());
    }

    bool LoadFixedAreas(uint64_t length) { return Copy(layout_.headerBytes, ImageFixedAreaAt(layout_), length, true); }

    bool Ext4Entry(uint32_t i, uint32_t size) {
        Log(kSeparator);
        // The 512-byte part headers have no room past the maximum; a 16-byte
        // entry of an empty partition still fits in its area.
        if (partCount_ >= layout_.maxPartHeaders && (!layout_.varForm || size > 0)) {
            CMemoryMapFile::WriteLog("// Error, Too many EXT4 partitions(MAX %u).", layout_.maxPartHeaders);
            return false;
        }
        const uint64_t partLast = partPos_ + PartHeaderBytes() - 1;
        uint64_t dataBytes = 0, advance = 0;
        if (size == 0) {
            CMemoryMapFile::WriteLog("// File[Part%u EXT4 Data] : Empty", i);
            if (!WritePartHeader(nullptr, nullptr)) return false;
            CMemoryMapFile::WriteLog("// Buffer[Part%u EXT4 Data] : Empty", i);
        } else {
            CMemoryMapFile::WriteLog("// File[Part%u EXT4 Data] : 0x%llX ~ 0x%llX", i, ull{filePos_},
                                     ull{filePos_ + size - 1});
            if (layout_.varForm) {
                ExtPartEntry part = MakeExtPartEntry(partCount_);
                if (!ExpandSparseFile(buf_, path_, filePos_, size, dataPos_, part, run_)) return false;
                if (!WritePartHeader(&part, nullptr)) return false;
                dataBytes = part.DataBytes;
                advance = uint64_t{part.DataBytes} + part.MapBytes;
            } else {
                ExtPartHeader part = MakeExtPartHeader(partCount_);
                if (!ExpandSparseToPartHeader(buf_, path_, filePos_, size, dataPos_, part, run_)) return false;
                if (!WritePartHeader(nullptr, &part)) return false;
                dataBytes = part.DataBytes;
                advance = part.DataBytes;
            }
            CMemoryMapFile::WriteLog("// Buffer[Part%u EXT4 Data] : 0x%llX ~ 0x%llX", i, ull{dataPos_},
                                     ull{dataPos_ + dataBytes - 1});
        }
        CMemoryMapFile::WriteLog("// Buffer[Part%u EXT4 Header] : 0x%llX ~ 0x%llX", i, ull{partPos_}, ull{partLast});
        ++partCount_;
        partPos_ += PartHeaderBytes();
        filePos_ += size;
        dataPos_ += advance;
        return true;
    }

    // Writes the part header of the current count: the one given, or an
    // empty one with its tag.
    bool WritePartHeader(const ExtPartEntry* entry, const ExtPartHeader* header) {
        if (layout_.varForm) {
            const ExtPartEntry part = entry ? *entry : MakeExtPartEntry(partCount_);
            return Write(partPos_, &part, sizeof part);
        }
        const ExtPartHeader part = header ? *header : MakeExtPartHeader(partCount_);
        return Write(partPos_, &part, sizeof part);
    }

    bool RawEntry(uint32_t i, const ContainerEntry& entry) {
        std::string name;
        switch (kind_.raw) {
        case RawRule::Q8: name = "NOT EXT4"; break;
        case RawRule::Nvidia: name = TypeText(entry.typeText); break;
        default: name = entry.type == EntryType::None ? "NONE" : "RFS"; break;
        }
        const uint32_t size = entry.size;
        const bool gptExtFat = kind_.raw == RawRule::GptExtFat;
        // An empty RFS entry of a GPTEXTFAT container is passed over like any
        // other entry where the model says so; else its copy of no bytes fails.
        if (size == 0 && gptExtFat && buf_.Variant().skipEmptyRfs) return true;
        Log(kSeparator);
        if (size == 0 && !gptExtFat) {
            CMemoryMapFile::WriteLog("// File[Part%u %s Data] : Empty", i, name.c_str());
            CMemoryMapFile::WriteLog("// Buffer[Part%u %s Data] : Empty", i, name.c_str());
            return true;
        }
        CMemoryMapFile::WriteLog("// File[Part%u %s Data] : 0x%llX ~ 0x%llX", i, name.c_str(), ull{filePos_},
                                 ull{filePos_ + size - 1});
        const bool ownProgress = kind_.raw == RawRule::BootGpt && entry.type == EntryType::None &&
                                 !(layout_.varForm && buf_.Variant().quietVarNoneCopies);
        const bool withhold = !ownProgress;
        if (!Copy(filePos_, dataPos_, size, withhold)) return false;
        CMemoryMapFile::WriteLog("// Buffer[Part%u %s Data] : 0x%llX ~ 0x%llX", i, name.c_str(), ull{dataPos_},
                                 ull{dataPos_ + size - 1});
        filePos_ += size;
        dataPos_ += size;
        return true;
    }

    // Zeroed part headers in the slots after the last one used; their
    // writes are not checked.
    void ClearUnusedPartHeaders() {
        const uint8_t zeros[sizeof(ExtPartHeader)] = {};
        for (uint32_t n = partCount_; n < layout_.maxPartHeaders; ++n) {
            Write(partPos_, zeros, PartHeaderBytes());
            partPos_ += PartHeaderBytes();
        }
    }

    CMemoryMapFile& buf_;
    const ContainerLayout& layout_;
    const LoaderKind& kind_;
    const std::string& path_;
    const RunFlag* run_;
    Progress progress_;
    std::unique_ptr<Fd> fd_;
    ContainerHeader header_{};
    uint64_t fileSize_ = 0;
    uint64_t filePos_ = 0;
    uint64_t dataPos_ = 0;
    uint64_t partPos_ = 0;
    uint32_t partCount_ = 0;
};

int32_t LoadContainer(uint32_t algorithm, CMemoryMapFile& buf, const std::string& path, const RunFlag* run) {
    const ContainerLayout* layout = LayoutForAlgorithm(algorithm);
    const LoaderKind* kind = KindFor(algorithm);
    if (!layout || !kind) return FALSE;
    return Loader(buf, *layout, *kind, path, run).Run();
}

}  // namespace

int32_t LoadGptExtFatImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run) {
    return LoadContainer(kAlgGptExtFat, buf, path, run);
}
int32_t LoadGptExtFatVarImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run) {
    return LoadContainer(kAlgGptExtFatVar, buf, path, run);
}
int32_t LoadEmmcBootGptImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run) {
    return LoadContainer(kAlgEmmcBootGpt, buf, path, run);
}
int32_t LoadEmmcBootGptVarImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run) {
    return LoadContainer(kAlgEmmcBootGptVar, buf, path, run);
}
int32_t LoadEmmcNvidiaImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run) {
    return LoadContainer(kAlgEmmcNvidia, buf, path, run);
}
int32_t LoadEmmcNvidiaVarImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run) {
    return LoadContainer(kAlgEmmcNvidiaVar, buf, path, run);
}
int32_t LoadQ8x60M2KImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run) {
    return LoadContainer(kAlgQ8x60M2K, buf, path, run);
}
int32_t LoadQ8x60M2KVarImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run) {
    return LoadContainer(kAlgQ8x60M2KVar, buf, path, run);
}
int32_t LoadEmmcBootSGptImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run) {
    return LoadContainer(kAlgEmmcBootSGpt, buf, path, run);
}

ContainerLoader ContainerLoaderFor(uint32_t algorithm) {
    switch (algorithm) {
    case kAlgGptExtFat: return LoadGptExtFatImage;
    case kAlgGptExtFatVar: return LoadGptExtFatVarImage;
    case kAlgEmmcBootGpt: return LoadEmmcBootGptImage;
    case kAlgEmmcBootGptVar: return LoadEmmcBootGptVarImage;
    case kAlgEmmcNvidia: return LoadEmmcNvidiaImage;
    case kAlgEmmcNvidiaVar: return LoadEmmcNvidiaVarImage;
    case kAlgQ8x60M2K: return LoadQ8x60M2KImage;
    case kAlgQ8x60M2KVar: return LoadQ8x60M2KVarImage;
    case kAlgEmmcBootSGpt: return LoadEmmcBootSGptImage;
    default: return nullptr;
    }
}

}  // namespace tvbuf
