/*
 * Builds two kinds of image in the buffer, each from files chosen in a dialog. The first turns a
 * configuration text into a 1,024-byte header held in memory, and once the whole text has parsed
 * it fills the buffer, writes the header and loads the image data behind it. The second loads a
 * moviNAND and NAND file pair, or one merge file. Both check the chosen files before they touch
 * the buffer, use the run flag to tell a stop from a failure, and compute the sums last because
 * these cover the loaded bytes.
 */
#include "control/buffer/images/nand_image.h"

#include <cinttypes>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/merges/merge_steps.h"
#include "control/buffer/merges/wifi_files.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/base/regex_matcher.h"
#include "control/buffer/base/device_view.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/images/movinand_files.h"

namespace tvbuf {

namespace {

using L = NandImageLayout;

constexpr const char* kConfigReadFailed = "Image Config File Read Failed.";
constexpr const char* kImageLoadFailed = "Image File Loading Failed.";

// Each geometry expression has one capturing group, the value. The page size is written in hex
// behind 0x, the other four in decimal, so the bases in kGeometry must agree with these
// expressions.
constexpr const char* kPageSize = "nand:page_size:0x([0-9|a-f|A-F]+)";
constexpr const char* kOobSize = "nand:oob_size:([0-9]+)";
constexpr const char* kPagesPerBlock = "nand:pages_per_block:([0-9]+)";
constexpr const char* kEccPos = "nand:ecc_pos:([0-9]+)";
constexpr const char* kCapacity = "nand:capacity:([0-9]+)";
// Five groups, of which the first is not kept. The fourth may be empty, as in
// "partition:boot:0x100:0x200::0x1", which yields start 100, size 200, no number and flags 1.
constexpr const char* kPartition =
    "partition:([0-9||A-Z|a-z|_.]+):0x([0-9|a-f|A-F]+):0x([0-9|a-f|A-F]+):([0-9]*):0x([0-9|A-F]+)";

// The leading digits of `text` in `base`, like the C reader; nothing when
// there are none or the value does not fit 32 bits.
std::optional<uint32_t> Number(const std::string& text, unsigned base) {
    // Before each step v is at most 0xFFFFFFFF, so v * 16 + 15 cannot wrap 64 bits before the
    // range check sees it. "800" in base 16 runs through 8 and 128 to 2048.
    uint64_t v = 0;
    size_t digits = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        v = v * base + d;
        if (v > UINT32_MAX) return std::nullopt;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return static_cast<uint32_t>(v);
}

// Stores the value lowest byte first whatever the host's byte order: 0x800 becomes 00 08 00 00.
void Put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Carries one merge from the dialog to the sums. ReadConfig collects the header in header_ and
// counts the partitions, Build writes it out. count_ and tooMany_ are not reset, so each merge
// needs a new object.
class NandMerge {
public:
    explicit NandMerge(MergeContext& ctx) : ctx_(ctx), buf_(ctx.image.buf), run_(ctx.image.run) {}

    BOOL Run() {
        if (!buf_.DeviceRecord(ctx_.image.device)) return FALSE;
        const std::unique_ptr<wifi_files::WifiFiles> files = wifi_files::MakeWifiFiles(
            ctx_.owner ? ctx_.owner : buf_.OwnerWindow(), buf_.Variant().nandMergeDialog);
        // A closed dialog is marked as cancelled, which lets the caller tell it from a merge that
        // failed; no message is sent here.
        if (files->DoModal() != IDOK) {
            ctx_.image.cancelled = true;
            return FALSE;
        }
        const std::string configPath = files->ConfigFilePath, imagePath = files->ImageFilePath;

        // Must come before ReadConfig, which writes only the fields its lines name. A geometry
        // item missing from the text is no error and leaves its four bytes at 0xFF.
        std::memset(header_, 0xFF, sizeof header_);
        if (!ReadConfig(configPath)) {
            // The variant's own text appears only if the header was full and the variant has one;
            // every other configuration failure gets the general message.
            const char* tooMany = buf_.Variant().nandTooManyPartitions;
            return Warn(tooMany_ && tooMany ? tooMany : kConfigReadFailed);
        }
        std::memcpy(header_, L::kTag, L::kTagBytes);
        // The count is known only now, after the last line was read.
        Put32(header_ + L::kCountAt, count_);

        const std::optional<uint64_t> dataBytes = RegularFileSize(imagePath);
        // An empty image is refused, and so is a buffer of 1,024 bytes or less, which would have
        // no room for data behind the header. This also keeps the subtraction for the room in
        // Build from wrapping.
        if (!dataBytes || *dataBytes == 0 || buf_.BufferSize() <= L::kHeaderBytes) return Warn(kImageLoadFailed);

        // Up to here the buffer is untouched and its sums still hold. Once Build has begun they
        // may not, so any failure or stop inside it resets them.
        const BOOL built = Build(imagePath, *dataBytes);
        if (!built) Unfinished();
        return built;
    }

private:
    bool ReadConfig(const std::string& path) {
        if (!RegularFileSize(path)) return false;
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        size_t lineNo = 0;
        for (std::string line; std::getline(in, line);) {
            ++lineNo;
            if (!ReadLine(line)) {
                CMemoryMapFile::WriteLog("// Image Config Error : line %zu", lineNo);
                return false;
            }
        }
        // getline ends the loop at the end of the file and on a read error alike; bad() separates
        // them, so a partly read text is not taken for a whole one.
        return !in.bad();
    }

    // The first item that matches sets its field; a value that does not fit
    // its field, or a partition beyond the header's room, refuses the file.
    bool ReadLine(const std::string& line) {
        // Ties each geometry item to its header offset and number base. "nand:page_size:0x800" is
        // read in base 16 and puts 2048 at offset 8. A repeated item overwrites the earlier value.
        static constexpr struct {
            NandConfigItem item;
            size_t at;
            unsigned base;
        } kGeometry[] = {
            {NandConfigItem::PageSize, L::kPageSizeAt, 16},   {NandConfigItem::OobSize, L::kOobSizeAt, 10},
            {NandConfigItem::PagesPerBlock, L::kPagesPerBlockAt, 10}, {NandConfigItem::EccPos, L::kEccPosAt, 10},
            {NandConfigItem::Capacity, L::kCapacityAt, 10},
        };
        NandValueFields values;
        bool tooLong = false;
        for (const auto& g : kGeometry) {
            if (!ParseNandConfigLine(line, g.item, values, &tooLong)) {
                // A match with an overlong value must refuse the file; a plain mismatch goes on to
                // the next item.
                if (tooLong) return false;
                continue;
            }
            const std::optional<uint32_t> v = Number(values[0], g.base);
            if (!v) return false;
            Put32(header_ + g.at, *v);
            return true;
        }
        // A line that matches no item at all, such as a blank one, is accepted and skipped.
        if (!ParseNandConfigLine(line, NandConfigItem::Partition, values, &tooLong)) return !tooLong;
        // Checked before the entry address is formed: entry 61 occupies bytes 1008 to 1023, so a
        // 63rd partition line would write past header_.
        if (count_ >= L::kEntries) {
            tooMany_ = true;
            return false;
        }
        const std::optional<uint32_t> start = Number(values[1], 16), size = Number(values[2], 16),
                                      flags = Number(values[4], 16);
        // An empty number counts as 0, while a number that is present but exceeds 32 bits refuses
        // the line.
        const std::optional<uint32_t> number = values[3].empty() ? std::optional<uint32_t>(0) : Number(values[3], 10);
        if (!start || !size || !number || !flags) return false;
        // All values are converted before the first is stored, so a refused line leaves no partial
        // entry. The second partition starts at 32 + 16 * 1 = 48.
        uint8_t* entry = header_ + L::kFirstEntry + L::kEntryBytes * count_;
        Put32(entry, *start);
        Put32(entry + 4, *size);
        Put32(entry + 8, *number);
        Put32(entry + 12, *flags);
        ++count_;
        return true;
    }

    // Fills, writes the header, loads and sums, in that order, since the fill would erase anything
    // written before it. After the fill and the load the run flag is looked at first, so that a
    // stop is logged as a stop and not shown as a failed load.
    BOOL Build(const std::string& imagePath, uint64_t dataBytes) {
        SendCommandStarted(buf_.OwnerWindow(), CC_CLEAR_BUFFER);
        const int32_t filled = FillBuffer(buf_, ctx_.image.defaultData, run_);
        if (!Running(run_)) return Stopped();
        if (FillWriteFailed(buf_, filled, run_)) return FALSE;  // the fill told why
        if (!filled || !buf_.WriteData(0, header_, sizeof header_)) return Warn(kImageLoadFailed);
        SendMessageRequest(buf_.OwnerWindow(), MK_LOG, kFileLoad);

        const BOOL loaded = LoadBinaryFile(buf_, imagePath, 0, L::kHeaderBytes, run_);
        if (!Running(run_)) return Stopped();
        // A file that changed its length meanwhile was not read whole.
        if (!loaded || RegularFileSize(imagePath) != dataBytes) return Warn(kImageLoadFailed);
        // Data beyond the buffer (a dump of the whole device) stays out.
        const uint64_t room = buf_.BufferSize() - L::kHeaderBytes;
        // Only logged, the merge goes on. With a buffer of 0x1000 bytes the room is 0xC00, so a
        // file of 0x1000 bytes is reported as cut.
        if (dataBytes > room)
            CMemoryMapFile::WriteLog("// NAND Data Cut : 0x%" PRIX64 " of 0x%" PRIX64 " bytes fit the buffer", room,
                                     dataBytes);

        const DeviceView* record = buf_.DeviceRecord(ctx_.image.device);
        if (!record) return FALSE;
        // The variant chooses between the range from 0 to the buffer's end, header included, and
        // the range in the device record.
        const bool toBufferEnd = buf_.Variant().nandSumsToBufferEnd;
        const uint64_t start = toBufferEnd ? 0 : static_cast<uint64_t>(record->ChecksumStart);
        const uint64_t end = toBufferEnd ? ctx_.image.bufferEnd : static_cast<uint64_t>(record->ChecksumEnd);
        if (!NotifyAndCalcSums(buf_, start, end, *record, run_)) return Stopped();
        return TRUE;
    }

    BOOL Warn(const char* text) {
        SendMessageRequest(buf_.OwnerWindow(), MK_WARNING, text);
        return FALSE;
    }

    static BOOL Stopped() { return LogMergeStopped(); }

    // Sums of a merge that did not finish are no image's sums.
    void Unfinished() {
        buf_.SetBufferChecksum(0);
        buf_.SetBufferCRC(0);
    }

    MergeContext& ctx_;
    CMemoryMapFile& buf_;
    const RunFlag* run_;
    // Has no initial value; Run sets every byte before anything reads it.
    uint8_t header_[L::kHeaderBytes];
    uint32_t count_ = 0;
    bool tooMany_ = false;  // a partition line found the header full
};

}  // namespace

BOOL ParseNandConfigLine(const std::string& line, NandConfigItem item, NandValueFields& values, bool* tooLong) {
    if (tooLong) *tooLong = false;
    const char* pattern = nullptr;
    switch (item) {
        case NandConfigItem::PageSize: pattern = kPageSize; break;
        case NandConfigItem::OobSize: pattern = kOobSize; break;
        case NandConfigItem::PagesPerBlock: pattern = kPagesPerBlock; break;
        case NandConfigItem::EccPos: pattern = kEccPos; break;
        case NandConfigItem::Capacity: pattern = kCapacity; break;
        case NandConfigItem::Partition: pattern = kPartition; break;
    }
    // Reached with null only for a value outside the enumeration.
    if (!pattern) return FALSE;
    CRegexMatcher matcher;
    // An expression that does not compile is treated like a line that does not match.
    if (!matcher.Compile(pattern) || matcher.Search(line.c_str()) < 0) return FALSE;

    // Values are gathered here first, so the caller's fields stay unchanged when a later one
    // proves too long.
    NandValueFields found;
    const bool partition = item == NandConfigItem::Partition;
    static constexpr const char* kGroups[] = {"\\1", "\\2", "\\3", "\\4", "\\5"};
    // Geometry items take group 1 into found[0]. A partition starts at group 2, so its first group
    // is neither returned nor held to the length limit.
    for (size_t k = partition ? 1 : 0; k < (partition ? 5 : 1); ++k) {
        found[k] = matcher.Substitute(kGroups[k]).value_or(std::string());
        if (found[k].size() > kNandValueChars) {
            if (tooLong) *tooLong = true;
            return FALSE;
        }
    }
    values = found;
    return TRUE;
}

BOOL MergeNandImage(MergeContext& ctx, std::string& reportedPath) {
    reportedPath.clear();
    return NandMerge(ctx).Run();
}

}  // namespace tvbuf

namespace tvbuf {

namespace {

// Runs one open: the dialog's mode leads to Pair or Merged, which share the clearing, the sums and
// the failure reports below.
class MoviNandOpen {
public:
    explicit MoviNandOpen(MoviNandContext& ctx) : ctx_(ctx), buf_(ctx.buf), run_(ctx.run) {}

    BOOL Run(std::string& path) {
        const DeviceView* device = buf_.DeviceRecord(ctx_.device);
        if (!device) return Refuse("no device is selected.");
        const std::unique_ptr<movinand_files::MoviNandFiles> files = movinand_files::MakeMoviNandFiles(
            ctx_.owner ? ctx_.owner : buf_.OwnerWindow(), movinand_files::kIds, ctx_.boxCaption);
        if (files->DoModal() != IDOK) return FALSE;
        if (files->Mode == movinand_files::kPairMode) {
            // The path is set before the load, so the caller has it even when the load fails. A
            // cancelled dialog leaves it as it was.
            path = files->MoviNandFilePath + " + " + files->NandFilePath;
            return Pair(files->MoviNandFilePath, files->NandFilePath);
        }
        path = files->MergeFilePath;
        return Merged(files->MergeFilePath, *device);
    }

private:
    using L = MoviNandLayout;

    BOOL Pair(const std::string& moviNand, const std::string& nand) {
        const ConfigOptions& o = ctx_.options;
        const uint64_t size = buf_.BufferSize();
        // The NAND part needs at least one byte. This also keeps size - kNandAt below from
        // wrapping.
        if (size <= L::kNandAt) return Refuse("the buffer of " + std::to_string(size) + " bytes has no NAND part.");
        // The moviNAND image must end before the NAND part starts.
        const std::optional<uint64_t> moviNandBytes = RegularFileSize(moviNand);
        if (!moviNandBytes) return Refuse(moviNand + " cannot be opened.");
        // Equality passes: a file of exactly 0x25800000 bytes ends at 0x257FFFFF, just before the
        // NAND part. The OverSizeFileLoad option does not lift this limit, as a longer file would
        // reach into the NAND part.
        if (*moviNandBytes > L::kNandAt) return Warn(kMoviNandTooBig);
        if (!o.OverSizeFileLoad) {
            const std::optional<uint64_t> nandBytes = RegularFileSize(nand);
            if (!nandBytes) return Refuse(nand + " cannot be opened.");
            if (*nandBytes > size - L::kNandAt && !Continue(kNandBiggerQuestion)) return FALSE;
        }
        // Both header checks stand before Clear, so a refused file leaves the buffer's content in
        // place.
        if (CMemoryMapFile::FileHasVendorHeader(moviNand)) return Warn(kMoviNandHasVendorHeader);
        if (CMemoryMapFile::FileHasVendorHeader(nand)) return Warn(kNandHasVendorHeader);
        if (!Clear()) return FALSE;
        SendMessageRequest(buf_.OwnerWindow(), MK_LOG, kFileLoad);
        if (!LoadTwoBinaryFiles(buf_, moviNand, 0, 0, nand, 0, L::kNandAt, run_)) return LoadFailed();
        // The answer is not used here: files with a vendor header were refused above, so the
        // options alone decide on the sums.
        buf_.ReadVendorHeader();
        return Sums(o.ChecksumFileLoad != 0, o.CRCSumFileLoad != 0) ? TRUE : FALSE;
    }

    BOOL Merged(const std::string& file, const DeviceView& device) {
        const ConfigOptions& o = ctx_.options;
        if (!o.OverSizeFileLoad) {
            const std::optional<uint64_t> bytes = RegularFileSize(file);
            if (!bytes) return Refuse(file + " cannot be opened.");
            // A device without a known buffer size counts as 0 bytes, so any file that is not
            // empty raises the question.
            if (*bytes > device.BufferSize().value_or(0) && !Continue(kFileBiggerQuestion)) return FALSE;
        }
        if (!Clear()) return FALSE;
        SendMessageRequest(buf_.OwnerWindow(), MK_LOG, kFileLoad);
        if (!LoadBinaryFile(buf_, file, o.FileOffset, o.BufferOffset, run_)) return LoadFailed();
        const bool vendor = buf_.ReadVendorHeader() != FALSE;
        // A vendor header forces both sums whatever the options say, because the comparison below
        // needs them; it must therefore follow this call.
        if (!Sums(vendor || o.ChecksumFileLoad, vendor || o.CRCSumFileLoad)) return FALSE;
        if (vendor && buf_.Library()) {
            // Warnings only: the image stays loaded.
            const VendorHeaderVerdict verdict = JudgeVendorHeader(buf_, *buf_.Library(), ctx_.device, device);
            if (verdict.sumsDiffer) SendMessageRequest(buf_.OwnerWindow(), MK_WARNING, kHeaderSumsDifferText);
            if (verdict.deviceDiffers) SendMessageRequest(buf_.OwnerWindow(), MK_WARNING, kDeviceDiffersText);
        }
        return TRUE;
    }

    // The operator's answer to a question; No ends the load.
    bool Continue(const char* question) {
        HWND owner = buf_.OwnerWindow();
        // Without an owner window there is nobody to ask, and that counts as No. Any answer other
        // than IDNO continues.
        if (owner && SendMessageRequest(owner, MK_QUESTION, question) != IDNO) return true;
        CMemoryMapFile::WriteLog("// moviNAND : not loaded, the answer was No.");
        return false;
    }

    bool Clear() {
        // With the option off, bytes the load does not cover keep their old content.
        if (!ctx_.options.ClearFileLoad) return true;
        SendCommandStarted(buf_.OwnerWindow(), CC_CLEAR_BUFFER);
        // Only the low byte of the option is used: 0x1FF fills with 0xFF.
        const int32_t filled = FillBuffer(buf_, static_cast<uint8_t>(ctx_.options.DefaultData & 0xFF), run_);
        if (!Running(run_)) {
            CMemoryMapFile::WriteLog("// moviNAND : stopped.");
            return false;
        }
        if (!FillWriteFailed(buf_, filled, run_)) return true;
        // The fill told the operator why and what the buffer holds.
        CMemoryMapFile::WriteLog("// moviNAND : the buffer could not be cleared.");
        return false;
    }

    // Checksum and CRC from 0 to the buffer's last byte.
    bool Sums(bool checksum, bool crc) {
        const uint64_t size = buf_.BufferSize();
        // With neither sum wanted nothing is computed, and the result depends on the run flag
        // alone.
        if (checksum && crc)
            NotifyAndCalcSums(buf_, 0, size - 1, ctx_.device, run_);  // the buffer read once for both
        else if (checksum)
            NotifyAndCalcChecksum(buf_, 0, size - 1, ctx_.device, run_);
        else if (crc)
            NotifyAndCalcCRC(buf_, 0, size - 1, ctx_.device, run_);
        if (Running(run_)) return true;
        CMemoryMapFile::WriteLog("// moviNAND : stopped.");
        return false;
    }

    BOOL LoadFailed() {
        // The loaders' FALSE does not say why; the run flag separates a stop from a read failure.
        CMemoryMapFile::WriteLog(Running(run_) ? "// moviNAND : the files could not be read into the buffer."
                                               : "// moviNAND : stopped.");
        return FALSE;
    }

    BOOL Warn(const char* text) {
        SendMessageRequest(buf_.OwnerWindow(), MK_WARNING, text);
        return FALSE;
    }

    // A refusal without a box: why, in the log.
    static BOOL Refuse(const std::string& why) {
        CMemoryMapFile::WriteLog("// moviNAND : %s", why.c_str());
        return FALSE;
    }

    MoviNandContext& ctx_;
    CMemoryMapFile& buf_;
    const RunFlag* run_;
};

}  // namespace

BOOL OpenMoviNandImages(MoviNandContext& ctx, std::string& path) { return MoviNandOpen(ctx).Run(path); }

}  // namespace tvbuf
