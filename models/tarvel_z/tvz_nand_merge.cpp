/*
 * Builds a NAND image in the buffer from two files the user picks: a header made from a text
 * configuration, followed by the data file. The configuration is read line by line and matched
 * against fixed patterns that fill the geometry fields and the partition entries. Both files are
 * checked before the buffer is changed; then come the optional clearing, the header, the data and
 * the optional sums, in that order. A stop is checked after the clearing fails, after the data
 * load and after the sums. Failures are reported to the buffer's owner window and end the merge
 * with FALSE.
 */
#include "models/tarvel_z/tvz_nand_merge.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/merges/merge_steps.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/merges/wifi_files.h"
#include "platform/atl_regexp.h"

namespace tvz {

namespace {

using L = tvbuf::NandImageLayout;

// The line patterns in the order they are tried; each ends with the line end.
constexpr struct {
    // Braces mark the part that is read back as a group, here the number in either decimal or
    // hexadecimal form.
    const char* pattern;
    size_t at;  // the field a geometry line sets
} kGeometry[] = {
    {"nand:page_size:{(\\d+)|(0x\\h+)}\n", L::kPageSizeAt},
    {"nand:oob_size:{(\\d+)|(0x\\h+)}\n", L::kOobSizeAt},
    {"nand:pages_per_block:{(\\d+)|(0x\\h+)}\n", L::kPagesPerBlockAt},
    {"nand:ecc_pos:{(\\d+)|(0x\\h+)}\n", L::kEccPosAt},
    {"nand:capacity:{(\\d+)|(0x\\h+)}\n", L::kCapacityAt},
};
// The text after the first colon must be there but is not kept. The line
// partition:boot:0x0:0x20:4:0x1F stores 0, 32, 4 and 31.
constexpr const char* kPartition = "partition:[^:]+:{0x\\h+}:{0x\\h+}:{\\d+}:{0x\\h+}\n";
constexpr size_t kPartitionValues = 4;
// The control keeps no log file: the stop goes to the host's log.
constexpr const char* kMergeStopped = "File Merge : stopped, the buffer holds no finished image.";

// "0x" and hexadecimal digits, or decimal digits; nothing above 32 bits.
std::optional<uint32_t> Number(std::string_view text) {
    // Expects digits that a pattern has already matched, since other characters are not rejected
    // here. An empty text gives 0.
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x') {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t v = 0;
    for (char c : text) {
        const unsigned d = c <= '9' ? static_cast<unsigned>(c - '0')
                           : c >= 'a' ? static_cast<unsigned>(c - 'a' + 10)
                                      : static_cast<unsigned>(c - 'A' + 10);
        v = v * base + d;
        // Tested after each digit, so the 64-bit value cannot overflow however long the number is.
        // 4294967295 passes and 4294967296 is refused.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

void Put32(uint8_t* at, uint32_t v) {
    // Lowest byte first: 2048 is stored as 00 08 00 00.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

class Merge {
public:
    explicit Merge(NandMergeContext& ctx) : ctx_(ctx), buf_(ctx.buf), owner_(ctx.buf.OwnerWindow()) {}

    BOOL Run() {
        const std::unique_ptr<wifi_files::WifiFiles> files =
            wifi_files::MakeWifiFiles(ctx_.owner ? ctx_.owner : owner_, kNandMergeIds);
        if (files->DoModal() != IDOK) return Log("File Merge : cancelled.");
        const std::string configPath = files->ConfigFilePath, dataPath = files->ImageFilePath;

        // ReadHeader and CheckData give their own warnings, so a missing result only ends the
        // merge here.
        std::optional<NandHeader> header = ReadHeader(configPath);
        if (!header) return FALSE;
        const std::optional<uint64_t> dataBytes = CheckData(dataPath);
        if (!dataBytes) return FALSE;
        // CheckData has refused any buffer not larger than the header, so the subtraction cannot
        // wrap. Without an owner window nobody can be asked, and the oversize file is refused.
        if (*dataBytes > buf_.BufferSize() - L::kHeaderBytes &&
            (!owner_ || SendMessageRequest(owner_, MK_QUESTION, tvbuf::kOversizeQuestion) == IDNO))
            return Log("File Merge : not merged, the data file is bigger than the buffer.");

        const ConfigOptions& o = ctx_.options;
        // From here on the buffer changes. Clearing comes first because it would wipe the header
        // and the data if it ran later.
        if (o.ClearFileLoad) {
            SendCommandStarted(owner_, CC_CLEAR_BUFFER);
            // A write that failed has said why and what the buffer holds.
            if (!tvbuf::FillBuffer(buf_, static_cast<uint8_t>(o.DefaultData & 0xFF), ctx_.run))
                return tvbuf::Running(ctx_.run) ? FALSE : Log(kMergeStopped);
        }
        SendMessageRequest(owner_, MK_LOG, tvbuf::kFileLoad);
        // The header takes the first kHeaderBytes of the buffer and the data file is loaded
        // directly behind it.
        if (!buf_.WriteData(0, header->data(), header->size())) return Warn(kNandHeaderWriteFailed);
        const int32_t loaded = tvbuf::LoadBinaryFile(buf_, dataPath, o.FileOffset, L::kHeaderBytes, ctx_.run);
        // The stop is tested before the load result, so a stopped load is logged as such and not
        // reported as a read failure.
        if (!tvbuf::Running(ctx_.run)) return Log(kMergeStopped);
        if (!loaded) return Warn(tvbuf::FormatText(kNandDataReadFailed, dataPath.c_str()));

        // The sums cover the whole buffer, header included, up to and including its last byte.
        // When both are wanted, one call computes them together.
        const uint64_t last = buf_.BufferSize() - 1;
        if (o.ChecksumFileLoad && o.CRCSumFileLoad)
            tvbuf::NotifyAndCalcSums(buf_, 0, last, ctx_.device, ctx_.run);
        else if (o.ChecksumFileLoad)
            tvbuf::NotifyAndCalcChecksum(buf_, 0, last, ctx_.device, ctx_.run);
        else if (o.CRCSumFileLoad)
            tvbuf::NotifyAndCalcCRC(buf_, 0, last, ctx_.device, ctx_.run);
        if (!tvbuf::Running(ctx_.run)) return Log(kMergeStopped);
        return TRUE;
    }

private:
    std::optional<NandHeader> ReadHeader(const std::string& path) {
        // A path without a regular file size is not opened at all and is reported like a file that
        // cannot be opened.
        std::FILE* file = tvbuf::RegularFileSize(path) ? std::fopen(path.c_str(), "rb") : nullptr;
        if (!file) {
            OpenError(path);
            return std::nullopt;
        }
        const NandHeaderBuild built = BuildNandHeader(file);
        std::fclose(file);
        switch (built.status) {
            case NandHeaderBuild::Status::Built: return built.header;
            case NandHeaderBuild::Status::TooManyPartitions:
                Warn(tvbuf::FormatText(kNandTooManyPartitions, path.c_str()));
                break;
            case NandHeaderBuild::Status::NumberTooBig:
                Warn(tvbuf::FormatText(kNandNumberTooBig, built.badLine, path.c_str()));
                break;
            case NandHeaderBuild::Status::ReadFailed:
                Warn(tvbuf::FormatText(kNandConfigReadFailed, path.c_str()));
                break;
        }
        return std::nullopt;
    }

    // The size of a data file the binary reader will take from the
    // FileOffset option on into a buffer with room behind the header.
    std::optional<uint64_t> CheckData(const std::string& path) {
        const std::optional<uint64_t> bytes = tvbuf::RegularFileSize(path);
        // Opened only to learn whether it can be read, and closed again at once; the loader opens
        // it by path later.
        std::FILE* file = bytes ? std::fopen(path.c_str(), "rb") : nullptr;
        if (!file) {
            OpenError(path);
            return std::nullopt;
        }
        std::fclose(file);
        const uint64_t offset = ctx_.options.FileOffset;
        // At least one byte must remain after the offset: for a file of 1000 bytes, 999 is
        // accepted and 1000 is refused.
        if (offset >= *bytes) {
            Warn(tvbuf::FormatText(kNandNoData, static_cast<unsigned long long>(offset), path.c_str()));
            return std::nullopt;
        }
        if (!tvbuf::FileLooksBinary(path)) {
            Warn(tvbuf::FormatText(kNandDataIsHex, path.c_str()));
            return std::nullopt;
        }
        // The buffer must be larger than the header, not just equal to it. Run relies on this when
        // it subtracts the header size.
        if (!buf_.HasMapping() || buf_.BufferSize() <= L::kHeaderBytes) {
            Warn(tvbuf::FormatText(kNandNoRoom, static_cast<unsigned long long>(buf_.BufferSize())));
            return std::nullopt;
        }
        return bytes;
    }

    void OpenError(const std::string& path) { Warn(tvbuf::FormatText(kNandFileOpenError, path.c_str())); }

    // Returns FALSE, as Log does, so that a caller can report and leave in one statement.
    BOOL Warn(const std::string& text) {
        SendMessageRequest(owner_, MK_WARNING, text.c_str());
        return FALSE;
    }
    BOOL Log(const char* text) {
        SendMessageRequest(owner_, MK_LOG, text);
        return FALSE;
    }

    // The context and its buffer are held by reference and must outlive the merge. Messages go to
    // the buffer's window; the context's own window is used only as the dialog's first choice of
    // parent.
    NandMergeContext& ctx_;
    CMemoryMapFile& buf_;
    HWND owner_;
};

}  // namespace

bool NandConfigLines::Next(std::string& line) {
    line.clear();
    // A line longer than the limit is delivered in pieces, each counted as a line of its own.
    // Since the patterns require a line end, only the last piece can match, and a final line
    // without a line end never does.
    while (line.size() < kLineChars) {
        int c = std::getc(file_);
        if (c == EOF) break;
        if (c == '\r') {
            // A carriage return and line feed become one line feed. After a lone carriage return
            // the character read ahead is put back, and the return stays in the line.
            const int after = std::getc(file_);
            if (after == '\n')
                c = '\n';
            else if (after != EOF)
                std::ungetc(after, file_);
        }
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    if (line.empty()) return false;
    // Cuts at the first zero byte, line end included, so such a line matches no pattern. The
    // emptiness test comes before, so a line starting with a zero byte does not end the reading.
    if (const size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
    return true;
}

// Next returns false both at the end of the file and on a read error; this tells them apart.
bool NandConfigLines::Failed() const { return std::ferror(file_) != 0; }

NandHeaderBuild BuildNandHeader(std::FILE* file) {
    NandHeaderBuild b;
    // The part before the first entry starts as zeros and the rest as 0xFF, so partition entries
    // that are not used stay 0xFF.
    std::memset(b.header.data(), 0, L::kFirstEntry);
    std::memset(b.header.data() + L::kFirstEntry, 0xFF, L::kHeaderBytes - L::kFirstEntry);

    // Parsed once per thread: a match keeps its state in the pattern.
    struct Patterns {
        platform::CAtlRegExp geometry[std::size(kGeometry)], partition;
        Patterns() {
            for (size_t k = 0; k < std::size(kGeometry); ++k) geometry[k].Parse(kGeometry[k].pattern);
            partition.Parse(kPartition);
        }
    };
    thread_local Patterns patterns;
    auto& geometry = patterns.geometry;
    auto& partition = patterns.partition;

    NandConfigLines lines(file);
    size_t lineNo = 0;
    for (std::string line; lines.Next(line);) {
        ++lineNo;
        platform::CAtlREMatchContext m;
        bool matched = false;
        for (size_t k = 0; k < std::size(kGeometry) && !matched; ++k) {
            if (!geometry[k].Match(line, &m)) continue;
            matched = true;
            const std::optional<uint32_t> v = Number(m.Group(0).value_or(""));
            if (!v) {
                b.status = NandHeaderBuild::Status::NumberTooBig;
                b.badLine = lineNo;
                return b;
            }
            // A geometry line that appears again overwrites the earlier value. Lines that match no
            // pattern are skipped without an error.
            Put32(b.header.data() + kGeometry[k].at, *v);
        }
        if (matched || !partition.Match(line, &m)) continue;
        // Tested only when a further partition line has matched, so exactly kEntries partitions
        // are accepted.
        if (b.partitions == L::kEntries) {
            b.status = NandHeaderBuild::Status::TooManyPartitions;
            return b;
        }
        uint8_t* entry = b.header.data() + L::kFirstEntry + L::kEntryBytes * b.partitions;
        for (size_t k = 0; k < kPartitionValues; ++k) {
            const std::optional<uint32_t> v = Number(m.Group(k).value_or(""));
            if (!v) {
                b.status = NandHeaderBuild::Status::NumberTooBig;
                b.badLine = lineNo;
                return b;
            }
            Put32(entry + 4 * k, *v);
        }
        // Counted after all four values are stored, so the count never includes a half-written
        // entry.
        ++b.partitions;
    }
    // Without this test a configuration cut short by a read error would pass as a complete header.
    if (lines.Failed()) {
        b.status = NandHeaderBuild::Status::ReadFailed;
        return b;
    }
    // The count waits until all lines are read, and the tag follows the geometry because it
    // overlaps it. A page size of 2048 has a zero low byte and is unchanged by the tag, while 2049
    // would end up as 2048.
    Put32(b.header.data() + L::kCountAt, static_cast<uint32_t>(b.partitions));
    // The tag's terminating zero lands on the page size's low byte.
    std::memcpy(b.header.data(), L::kTag, L::kTagBytes + 1);
    return b;
}

BOOL MergeNandImage(NandMergeContext& ctx) { return Merge(ctx).Run(); }

}  // namespace tvz
