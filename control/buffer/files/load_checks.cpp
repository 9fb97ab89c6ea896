/*
 * Decides whether an image just read into the buffer stands, and tells the owner window why when
 * it does not. CheckAfterLoading drives the sequence: it demands the image type's header, swaps
 * SMD dies, applies the header rule, computes sums, compares them with a vendor or SMD header, and
 * ends with the identity check. The steps share state through the buffer object, which keeps the
 * last read header fields and the last sums, so headers must be read and sums computed before the
 * judging functions run. The model's FileOpenRow switches steps on or off and picks the sum range.
 * Differences against a vendor or SMD header only warn, while an identity mismatch makes the
 * result FALSE.
 */
#include "control/buffer/files/load_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/image_headers.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/base/device_view.h"

namespace tvbuf {

namespace {


constexpr const char* kNoMassHeader = "Can not open the file because the mass header not contains.";
constexpr const char* kNoMangoHeader = "Can not open the file because the mango header not contains.";
constexpr const char* kSmdInvalid = "The SMD header is invalid.";
constexpr const char* kHeaderNeedsBinary = "The header information must open with the binary file.";
constexpr const char* kJedecSumDiffers = "The file checksum and the buffer checksum are not identically.";
constexpr const char* kHeaderSumsDiffer = kHeaderSumsDifferText;
constexpr const char* kIdentitySumsDiffer = "The calculated Checksum/CRC value is different from Header information.";

// SMD images: the header, then the two dies of H bytes each.
constexpr uint64_t kSmdDataStart = kSmdHeaderSize;
constexpr size_t kSmdDieSizeAt = 108;
constexpr size_t kSmdSwapAt = 116;
constexpr size_t kSmdStampAt = offsetof(SMDHeader, Device);  // name, checksum and CRC: 27 bytes
// CompareSmdHeader fills an array of this size with the name field plus 4 + 4 digits. The three
// fields must therefore stay adjacent and reach the end of the header, or part of the stamp would
// be left unset.
constexpr size_t kSmdStampBytes = kSmdHeaderSize - kSmdStampAt;

// The type-269 header: name, checksum and CRC without NULs.
constexpr uint64_t kHeader269Size = 616;
// The 28 bytes split as 20 + 4 + 4: the name at 88, the checksum digits at 108 and the CRC digits
// at 112.
constexpr uint64_t kHeader269Identity = 88;
constexpr size_t kHeader269IdentityBytes = 28;

// The silent open checks the identity of these types only.
bool SilentChecksIdentity(uint32_t algorithm) { return algorithm == 261 || algorithm == 265 || algorithm == 269; }

// Texts up to their NUL within a field.
std::string_view FieldView(const char* field, size_t width) { return {field, strnlen(field, width)}; }

// The device's name as a header field of `width` bytes holds it.
std::string_view NameInField(const DeviceView& device, size_t width) {
    // The smaller of the two widths bounds the scan, so a header field wider than the record's
    // name array does not read past that array.
    return FieldView(device.Name, std::min(width, sizeof device.Name));
}

bool AllZero(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    return std::all_of(p, p + length, [](uint8_t b) { return b == 0; });
}

// Messages of the checks, by the open's reporting policy.
class Reporter {
public:
    // `warningBoxes`: the silent open too shows the warnings on which the
    // load stands as boxes.
    Reporter(HWND owner, LoadReporting mode, bool warningBoxes = false)
        : owner_(owner), silent_(mode == LoadReporting::Silent), warningBoxes_(warningBoxes) {}
    bool silent() const { return silent_; }
    // SendMessage returns after the window has handled the message, which is why callers may pass
    // text held in a local array or string. Without an owner window the message is dropped and the
    // checks go on unchanged.
    void Send(MessageKind kind, const char* text) const {
        if (owner_) SendMessage(owner_, UM_MESSAGE_REQUEST, kind, reinterpret_cast<LPARAM>(text));
    }
    // A text the dialog open shows as `kind` and the silent open logs.
    void Tell(MessageKind kind, const char* text) const { Send(silent_ ? MK_LOG : kind, text); }
    // A warning on which the load stands: a box, or a log line where the
    // silent open logs it.
    void Warn(const char* text) const { Send(silent_ && !warningBoxes_ ? MK_LOG : MK_WARNING, text); }
    void Started(CommandCode code) const {
        if (owner_) SendMessage(owner_, UM_MESSAGE_REQUEST, MK_COMMAND_STATE, MakeCommandNotice(code, CommandState::Started));
    }
    // A buffer that could not be read or written: the system's text.
    BOOL SystemFault() const {
        // The result is FALSE on each call, so a caller can write `return buf.WriteStamp(...) ||
        // say.SystemFault();` and both report and fail in one expression.
        const std::string text = CMemoryMapFile::FormatSystemError();
        Send(MK_ERROR, text.c_str());
        return FALSE;
    }

private:
    HWND owner_;
    bool silent_;
    bool warningBoxes_;
};

// One nonzero byte in the name, checksum or CRC makes the header count as filled. Such a header is
// neither swapped by SwapSmdDies nor stamped by CompareSmdHeader.
bool SmdFieldsEmpty(const SMDHeaderCopy& copy) {
    return AllZero(copy.Device, sizeof copy.Device) && AllZero(copy.Checksum, sizeof copy.Checksum) &&
           AllZero(copy.CRC, sizeof copy.CRC);
}

// Swaps the two dies of an SMD image whose empty header asks for it. False
// ends the open.
bool SwapSmdDies(CMemoryMapFile& buf, const LoadCheckInput& in, const Reporter& say, const RunFlag* run) {
    // Returning true here means there is nothing to swap and the load goes on. A filled header is
    // left alone even if its swap word is 1.
    if (!buf.ReadSmdHeader() || !SmdFieldsEmpty(buf.SmdHeaderCopy())) return true;
    uint8_t head[kSmdHeaderSize];
    if (!buf.ReadData(0, head, sizeof head)) return say.SystemFault();
    if (Le32(head + kSmdSwapAt) != 1) return true;

    uint64_t half = 0;
    const char* size = nullptr;
    // The header states the size of both dies together, in bytes, and `half` is one die. For
    // 0x4000000 bytes, 64 MiB or 512 Mbit, each die is 0x2000000 bytes. A size other than these
    // two refuses the load, because the die boundary would be unknown.
    switch (Le32(head + kSmdDieSizeAt)) {
        case 0x4000000:
            half = 0x2000000;
            size = "512Mbit";
            break;
        case 0x8000000:
            half = 0x4000000;
            size = "1Gbit";
            break;
        default:
            say.Tell(MK_WARNING, kSmdInvalid);
            return false;
    }
    // Both dies must lie whole in the file and in the buffer.
    if (OpenRowOf(buf).swapNeedsWholeDies) {
        struct stat st {};
        // With dies of 0x2000000 bytes, `end` is the header size plus 0x4000000. The file is
        // measured again on disk because the swap reads from the file, not from the copy in the
        // buffer.
        const uint64_t end = kSmdDataStart + 2 * half;
        if (stat(in.path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) < end || buf.BufferSize() < end) {
            say.Tell(MK_WARNING, kSmdInvalid);
            return false;
        }
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s SMD Binary Swap ...", size);
    say.Send(MK_LOG, text);
    // The two calls are mirror images with their offsets exchanged. Taking the dies from the file
    // again avoids a temporary copy of a whole die, which an exchange inside the buffer would
    // need. A failure ends the open without restoring the buffer.
    if (!LoadFileRange(buf, in.path, kSmdDataStart, kSmdDataStart + half, half, TRUE, run)) {
        std::snprintf(text, sizeof text, "Failed the A Die swap of %s SMD binary.", size);
        say.Tell(MK_WARNING, text);
        return false;
    }
    if (!LoadFileRange(buf, in.path, kSmdDataStart + half, kSmdDataStart, half, TRUE, run)) {
        std::snprintf(text, sizeof text, "Failed the B Die swap of %s SMD binary.", size);
        say.Tell(MK_WARNING, text);
        return false;
    }
    return true;
}

// Sums of this load, computed at most once each.
class LoadSums {
public:
    // Over the checksum range of record `index`.
    LoadSums(CMemoryMapFile& buf, int32_t index, const DeviceView& device, const RunFlag* run)
        : buf_(buf), index_(index), run_(run), start_(static_cast<uint64_t>(device.ChecksumStart)),
          end_(static_cast<uint64_t>(device.ChecksumEnd)) {}
    // Over the whole buffer.
    LoadSums(CMemoryMapFile& buf, int32_t index, const RunFlag* run)
        : buf_(buf), index_(index), run_(run), start_(0), end_(buf.BufferSize() > 0 ? buf.BufferSize() - 1 : 0) {}
    // False when the run was stopped during the sum.
    bool Checksum() {
        // The flag is set even if the run was stopped during the sum, so a later call does not
        // start the sum again. It reports the stop through Running() instead.
        if (!checksum_) {
            NotifyAndCalcChecksum(buf_, start_, end_, index_, run_);
            checksum_ = true;
        }
        return Running(run_);
    }
    bool CRC() {
        if (!crc_) {
            NotifyAndCalcCRC(buf_, start_, end_, index_, run_);
            crc_ = true;
        }
        return Running(run_);
    }
    // Checksum() then CRC(), the buffer read once for both.
    bool Both() {
        // If one sum already exists, the combined pass would repeat it, so the missing one is
        // computed alone. Otherwise both flags are set before the single pass, and its answer is
        // returned directly.
        if (checksum_ || crc_) return Checksum() && CRC();
        checksum_ = crc_ = true;
        return NotifyAndCalcSums(buf_, start_, end_, index_, run_);
    }

private:
    CMemoryMapFile& buf_;
    int32_t index_;
    const RunFlag* run_;
    // The end is inclusive: a whole buffer of 0x1000 bytes gives 0 to 0xFFF. An empty buffer gives
    // 0 to 0, which keeps the subtraction from wrapping.
    uint64_t start_, end_;
    bool checksum_ = false, crc_ = false;
};

// Stamps an empty SMD header with the device and the sums, then compares.
// False when the stamp cannot be written.
bool CompareSmdHeader(CMemoryMapFile& buf, const DeviceView& device, const Reporter& say) {
    // The sums must already be computed, since the stamp records them. SumText yields four digits
    // and they are copied without a NUL. The header is read again after the write because the
    // comparison below uses the buffer's copy of the header, which would otherwise still be the
    // empty one.
    if (SmdFieldsEmpty(buf.SmdHeaderCopy())) {
        char stamp[kSmdStampBytes];
        std::memcpy(stamp, device.Name, sizeof SMDHeader::Device);
        std::memcpy(stamp + sizeof SMDHeader::Device, SumText(buf.BufferChecksum()).data(), 4);
        std::memcpy(stamp + sizeof SMDHeader::Device + 4, SumText(buf.BufferCRC()).data(), 4);
        if (!buf.WriteStamp(kSmdStampAt, stamp, sizeof stamp) || !buf.ReadSmdHeader()) return say.SystemFault();
    }
    const SMDHeaderCopy& copy = buf.SmdHeaderCopy();
    if (!SumTextsMatch(copy.ChecksumText(), copy.CRCText(), buf)) say.Warn(kHeaderSumsDiffer);
    if (SmdDeviceNamesOtherDevice(device, copy.DeviceText())) say.Warn(kDeviceDiffersText);
    return true;
}

// Both warnings can appear for one header, and neither ends the open, hence no return value.
void CompareVendorHeader(const CMemoryMapFile& buf, const DeviceCatalog& library, const LoadCheckInput& in,
                         const DeviceView& device, const Reporter& say) {
    const VendorHeaderVerdict verdict = JudgeVendorHeader(buf, library, in.device, device);
    if (verdict.sumsDiffer) say.Warn(kHeaderSumsDiffer);
    if (verdict.deviceDiffers) say.Warn(kDeviceDiffersText);
}

// The identity step: compare or stamp by the image type. False ends the open.
bool CheckIdentity(CMemoryMapFile& buf, const DeviceCatalog& library, const LoadCheckInput& in,
                   const DeviceView& device, LoadSums& sums, const Reporter& say) {
    const FileOpenRow& row = OpenRowOf(buf);
    const IdentityPlace place = row.IdentityFor(device.Algorithm);
    if (place.action == IdentityAction::None) return true;
    if (say.silent() && !SilentChecksIdentity(device.Algorithm)) return true;
    // Stamped and compared sums are always those of this buffer.
    if (!sums.Checksum() || !sums.CRC()) return false;

    // Turns a verdict into a message and the result of the step. In a silent open, differing sums
    // go to the log, but a differing device still raises a warning box unless the row asks for a
    // log line.
    auto verdict = [&](IdentityVerdict v) {
        switch (v) {
            case IdentityVerdict::Accepted:
                return true;
            case IdentityVerdict::SumsDiffer:
                say.Tell(MK_WARNING, kIdentitySumsDiffer);
                return false;
            case IdentityVerdict::DeviceDiffers:
                break;
        }
        say.Send(say.silent() && row.silentIdentityDeviceLogs ? MK_LOG : MK_WARNING, kDeviceDiffersText);
        return false;
    };
    // A header the buffer does not hold whole holds no identity.
    if (buf.BufferSize() < place.headerEnd) return verdict(IdentityVerdict::DeviceDiffers);

    const uint16_t checksum = buf.BufferChecksum(), crc = buf.BufferCRC();
    ImageIdentity stored{};
    switch (place.action) {
        case IdentityAction::None:
            return true;
        case IdentityAction::StampOrCompare:
            // An answer of 0 stamps the full 30 bytes, NULs included, over whatever the place
            // holds. Other answers, including the default 1, fall through to the comparison.
            if (in.containerAnswer == 0) {
                const ImageIdentity stamp = MakeImageIdentity(device, checksum, crc);
                return buf.WriteStamp(place.offset, &stamp, sizeof stamp) || say.SystemFault();
            }
            [[fallthrough]];
        case IdentityAction::Compare:
            if (!buf.ReadData(place.offset, &stored, sizeof stored)) return say.SystemFault();
            return verdict(JudgeIdentity(library, in.device, stored, checksum, crc, row.identityFamilySkipsSums));
        case IdentityAction::CompareSums: {
            if (!buf.ReadData(place.offset, &stored, sizeof stored)) return say.SystemFault();
            const ImageIdentity own = MakeImageIdentity(device, checksum, crc);
            // The name is ignored here. Four digits of each sum are compared as text, so
            // lower-case digits in the image count as different.
            const bool same = std::memcmp(stored.Checksum, own.Checksum, 4) == 0 &&
                              std::memcmp(stored.CRC, own.CRC, 4) == 0;
            return verdict(same ? IdentityVerdict::Accepted : IdentityVerdict::SumsDiffer);
        }
        case IdentityAction::StampWhenEmpty: {
            char raw[kHeader269IdentityBytes];
            if (!buf.ReadData(place.offset, raw, sizeof raw)) return say.SystemFault();
            const ImageIdentity own = MakeImageIdentity(device, checksum, crc);
            // The 28 bytes must all be zero for a stamp. Once stamped, loading the image again
            // takes the comparison path below.
            if (AllZero(raw, sizeof raw)) {
                std::memcpy(raw, own.Device, 20);
                std::memcpy(raw + 20, own.Checksum, 4);
                std::memcpy(raw + 24, own.CRC, 4);
                return buf.WriteStamp(place.offset, raw, sizeof raw) || say.SystemFault();
            }
            // Spreads the packed texts over the 30-byte form that JudgeIdentity expects. `stored`
            // started zeroed, so the fifth byte of each sum text remains a NUL.
            std::memcpy(stored.Device, raw, 20);
            std::memcpy(stored.Checksum, raw + 20, 4);
            std::memcpy(stored.CRC, raw + 24, 4);
            return verdict(JudgeIdentity(library, in.device, stored, checksum, crc, row.identityFamilySkipsSums));
        }
    }
    return true;
}

}  // namespace

bool SumTextsMatch(std::string_view checksum, std::string_view crc, const CMemoryMapFile& buf) {
    // Comparing numbers makes "1a2b", "1A2B" and "0x1A2B" all match a sum of 0x1A2B. A text
    // without digits fails the match, and so does a longer value such as "11A2B", because the
    // parsed number keeps 32 bits.
    const auto c = ParseHexText(checksum), r = ParseHexText(crc);
    return c && r && *c == buf.BufferChecksum() && *r == buf.BufferCRC();
}

ImageIdentity MakeImageIdentity(const DeviceView& device, uint16_t checksum, uint16_t crc) {
    ImageIdentity id{};
    // Copies the field's full width, so a name of 20 or more characters is stored without a NUL.
    // Readers must bound it by the width, as FieldView does. The sums are zero-padded: 0x2B
    // becomes "002B".
    std::memcpy(id.Device, device.Name, sizeof id.Device);
    std::snprintf(id.Checksum, sizeof id.Checksum, "%04X", static_cast<unsigned>(checksum));
    std::snprintf(id.CRC, sizeof id.CRC, "%04X", static_cast<unsigned>(crc));
    return id;
}

std::string SumText(uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

std::string FileChangedText(const std::string& path, std::optional<uint8_t> fill, bool bufferTouched) {
    std::string text = "File Load failed: " + path + " changed while it was read.";
    // A given fill value decides the text, and `bufferTouched` is then not consulted.
    if (fill) {
        char value[8];
        std::snprintf(value, sizeof value, "0x%02X", *fill);
        text += " The buffer was cleared to " + std::string(value) + ".";
    } else if (bufferTouched) {
        text += " The buffer holds an incomplete image.";
    }
    return text;
}

std::optional<uint32_t> ParseHexText(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The prefix is skipped only when a hexadecimal digit follows it. "0x1F" gives 0x1F, whereas
    // "0xZ" is read as the digit 0 and stops at the x.
    if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2])))
        i += 2;
    uint32_t value = 0;
    size_t digits = 0;
    for (; i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        // For "1aG" the value goes from 1 to 0x1A and the loop stops at G. Beyond eight digits the
        // leading ones are shifted out: "123456789" gives 0x23456789.
        value = value << 4 | static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    if (digits == 0) return std::nullopt;
    // The negation wraps in 32 bits, so "-1" becomes 0xFFFFFFFF, which no 16-bit sum equals.
    return negative ? 0u - value : value;
}

BOOL IsSameDeviceFamily(const DeviceCatalog& library, int32_t selected, std::string_view name) {
    const DeviceView* own = library.View(selected);
    if (!own) return FALSE;
    name = name.substr(0, name.find('\0'));
    for (int32_t i = 0; i < library.DeviceCount(); ++i) {
        const DeviceView& record = *library.View(i);
        // The first record of that name settles the answer, even if a later duplicate belongs to
        // another family. A family id of 0 means no family, so two records with 0 are not related.
        if (record.NameView() != name) continue;
        return record.FamilyId > 0 && own->FamilyId > 0 && record.FamilyId == own->FamilyId ? TRUE : FALSE;
    }
    return FALSE;
}

VendorHeaderVerdict JudgeVendorHeader(const CMemoryMapFile& buf, const DeviceCatalog& library, int32_t selected,
                                      const DeviceView& device) {
    // These fields come from the last ReadVendorHeader and the sums from the last calculation, so
    // both must belong to the image now in the buffer.
    const VendorHeaderFields& fields = buf.VendorFields();
    return {
        .sumsDiffer =
            !SumTextsMatch(FieldText(fields, VendorField::CheckSum), FieldText(fields, VendorField::CRCSum), buf),
        .deviceDiffers =
            VendorMemoryNamesOtherDevice(library, selected, device, FieldText(fields, VendorField::Memory)),
    };
}

bool VendorMemoryNamesOtherDevice(const DeviceCatalog& library, int32_t selected, const DeviceView& device,
                                  std::string_view memory) {
    // One byte of the Memory field is left for its NUL, so the record's name is cut to one
    // character less than the field. The SMD comparison below uses the whole field and accepts no
    // family relative.
    return !IsSameDeviceFamily(library, selected, memory) &&
           memory != NameInField(device, sizeof VendorHeaderFields::Memory - 1);
}

bool SmdDeviceNamesOtherDevice(const DeviceView& device, std::string_view text) {
    return text != NameInField(device, sizeof SMDHeader::Device);
}

IdentityVerdict JudgeIdentity(const DeviceCatalog& library, int32_t selected, const ImageIdentity& stored,
                              uint16_t checksum, uint16_t crc, bool familySkipsSums) {
    const DeviceView* device = library.View(selected);
    if (!device) return IdentityVerdict::DeviceDiffers;
    // Raw bytes are compared over the full field, including those after a NUL. If they differ, the
    // stored text up to its NUL is looked up in the library, and a name that finds no record there
    // gives DeviceDiffers.
    if (std::memcmp(stored.Device, device->Name, sizeof stored.Device) != 0) {
        if (!IsSameDeviceFamily(library, selected, FieldView(stored.Device, sizeof stored.Device)))
            return IdentityVerdict::DeviceDiffers;
        if (familySkipsSums) return IdentityVerdict::Accepted;
    }
    // Reached with an equal name, or with a family relative when the row wants the sums compared
    // too.
    const ImageIdentity own = MakeImageIdentity(*device, checksum, crc);
    return std::memcmp(stored.Checksum, own.Checksum, 4) == 0 && std::memcmp(stored.CRC, own.CRC, 4) == 0
               ? IdentityVerdict::Accepted
               : IdentityVerdict::SumsDiffer;
}

const FileOpenRow& OpenRowOf(const CMemoryMapFile& buf) {
    const FileOpenRow* row = buf.Model().package.openRow;
    return row ? *row : PlainOpenRow();
}

BOOL CheckAfterLoading(CMemoryMapFile& buf, const LoadCheckInput& in, const RunFlag* run) {
    const DeviceCatalog* library = buf.Library();
    const DeviceView* device = buf.DeviceRecord(in.device);
    if (!library || !device) return FALSE;
    const FileOpenRow& row = OpenRowOf(buf);
    const Reporter say(buf.OwnerWindow(), in.reporting, row.silentLoadWarningBoxes);
    // The two switches nest: without packImageKinds both values are 0, while without
    // sharedImageKinds only `imageKind` is. `algorithm` still selects the zero fill below, and
    // CheckIdentity looks at the record's own Algorithm instead.
    const uint32_t algorithm = row.packImageKinds ? device->Algorithm : 0;
    const uint32_t imageKind = row.sharedImageKinds ? algorithm : 0;

    if (imageKind == kAlgMassImage && !buf.ReadMassHeader()) {
        say.Send(say.silent() ? MK_LOG : MK_ERROR, kNoMassHeader);
        return FALSE;
    }
    if (imageKind == kAlgMango && !buf.ReadMangoHeader()) {
        say.Send(say.silent() ? MK_LOG : MK_ERROR, kNoMangoHeader);
        return FALSE;
    }

    // Must come before the sums, which have to cover the dies in their final order, and before
    // CompareSmdHeader, whose stamp would make the header look filled and suppress the swap.
    if (!SwapSmdDies(buf, in, say, run)) return FALSE;

    // Both headers are read without short-circuiting, since each result is used separately below
    // and the reads refresh the copies that the comparisons use.
    const bool vendor = buf.ReadVendorHeader();
    const bool smd = buf.ReadSmdHeader();
    if ((vendor || smd) && !in.binaryLoad && row.headerNeedsBinaryLoad) {
        say.Started(CC_CLEAR_BUFFER);
        // The refusal stands whatever the fill answers; a fill that could not
        // write the buffer has said what it holds.
        FillBuffer(buf, row.zeroFillPack != 0 && algorithm == row.zeroFillPack ? 0x00 : in.defaultData, run);
        say.Tell(MK_WARNING, kHeaderNeedsBinary);
        return FALSE;
    }

    LoadSums sums = row.sumsWholeBuffer ? LoadSums(buf, in.device, run) : LoadSums(buf, in.device, *device, run);
    // A header in the buffer forces both sums even when the options are off, because its
    // comparison needs them.
    const bool checksum = vendor || smd || in.checksumFileLoad;
    const bool crc = vendor || smd || in.crcSumFileLoad;
    const bool jedec = in.jedecLoad.value_or(device->FileFamily == kFamilyJedec);
    // A JEDEC load takes the separate path so that its checksum can be held against the one the
    // file states before the CRC is computed. Other loads that need both sums read the buffer
    // once.
    if (checksum && crc && !jedec) {
        if (!sums.Both()) return FALSE;
    } else {
        if (checksum) {
            if (!sums.Checksum()) return FALSE;
            if (jedec && buf.BufferChecksum() != in.jedecChecksum) say.Warn(kJedecSumDiffers);
        }
        if (crc && !sums.CRC()) return FALSE;
    }

    // The vendor header takes precedence: when both are present, the SMD header is neither
    // compared nor stamped.
    if (vendor)
        CompareVendorHeader(buf, *library, in, *device, say);
    else if (smd && !CompareSmdHeader(buf, *device, say))
        return FALSE;

    // Passing the same LoadSums lets the identity step reuse finished sums and compute those the
    // options left out.
    return CheckIdentity(buf, *library, in, *device, sums, say) ? TRUE : FALSE;
}

}  // namespace tvbuf
