/*
 * Decides whether a buffer or a file may go to a device, and gives the length and fill byte to
 * use. The two table-driven checks return the rule that objects, or null, and leave showing its
 * text to the caller. Header checks first call a Read method of the buffer and only then use the
 * copy or fields it offers, so that order must stay. Only the file dialog and the size check speak
 * to a window themselves.
 */
#include "control/core/download_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "control/buffer/base/config_options.h"
#include "control/buffer/images/emmc_containers.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/regex_matcher.h"
#include "platform/desktop.h"

namespace tvdl {
namespace {

constexpr uint16_t kAlgorithmMass = 46;
constexpr uint16_t kAlgorithmMango = 255;
constexpr uint16_t kAlgorithmZeroFill = 282;
// The group has a fixed shape of eight characters: "TVx-1004-05B" yields "1004-05B". That fixed
// width is what lets FirmwareOlderThanHeader compare versions as plain strings.
constexpr const char* kFirmwarePattern = "TV.-([0-9][0-9][0-9][0-9]-[0-9][0-9][A-Z])";

constexpr const char* kHeaderManufacturer = "HEADINFO";
constexpr const char* kHeaderRefused = "Can not download data because the samsung header contains.";
constexpr const char* kBiggerQuestion = "The file size is bigger the buffer. Continues?";
constexpr const char* kNoFileChosen = "Download File : no file was chosen.";

std::optional<std::string> VersionGroup(const std::string& text) {
    CRegexMatcher matcher;
    if (!matcher.Compile(kFirmwarePattern) || matcher.Search(text.c_str()) < 0) return std::nullopt;
    return matcher.Substitute("\\1");
}

}  // namespace

LeadingHeaderVerdict JudgeLeadingHeader(CMemoryMapFile& buffer, const DeviceCatalog& library, int32_t selected,
                                        const DeviceView& device, std::string_view manufacturer, uint32_t checksum,
                                        uint32_t crc) {
    // Both texts must parse and both must match; a blank or malformed sum counts as a difference.
    const auto sumsMatch = [&](std::string_view checksumText, std::string_view crcText) {
        const std::optional<uint32_t> sum = tvbuf::ParseHexText(checksumText);
        const std::optional<uint32_t> check = tvbuf::ParseHexText(crcText);
        return sum && check && *sum == checksum && *check == crc;
    };
    LeadingHeaderVerdict verdict;
    // The SMD header is tried only when there is no vendor header. With neither, the verdict stays
    // empty and the download is not held up.
    if (buffer.ReadVendorHeader()) {
        const tvbuf::VendorHeaderFields& f = buffer.VendorFields();
        // The order sets which refusal is reported: with wrong sums and a wrong maker, the sums
        // text wins. The device is compared only once both have passed.
        if (!sumsMatch(tvbuf::FieldText(f, tvbuf::VendorField::CheckSum), tvbuf::FieldText(f, tvbuf::VendorField::CRCSum))) {
            verdict.refusal = tvbuf::kHeaderSumsDifferText;
        } else if (manufacturer != kHeaderManufacturer) {
            verdict.refusal = kHeaderRefused;
        } else {
            verdict.deviceDiffers = tvbuf::VendorMemoryNamesOtherDevice(library, selected, device,
                                                                        tvbuf::FieldText(f, tvbuf::VendorField::Memory));
        }
    } else if (buffer.ReadSmdHeader()) {
        const tvbuf::SMDHeaderCopy& smd = buffer.SmdHeaderCopy();
        if (!sumsMatch(smd.ChecksumText(), smd.CRCText())) verdict.refusal = tvbuf::kHeaderSumsDifferText;
        else verdict.deviceDiffers = tvbuf::SmdDeviceNamesOtherDevice(device, smd.DeviceText());
    }
    return verdict;
}

const HeaderRule* MissingImageHeader(CMemoryMapFile& buffer, int32_t device, uint32_t type,
                                     std::span<const HeaderRule> rules) {
    for (const HeaderRule& rule : rules) {
        // The first rule of the type decides alone, because the return below ends the loop whether
        // or not the header was found. A second rule for the same type would have no effect.
        if (rule.type != type) continue;
        bool held = false;
        switch (rule.test) {
            case HeaderTest::BootSector: {
                uint64_t first = 0;
                held = buffer.ProbeBootSector(first) != 0;
                break;
            }
            case HeaderTest::FatHeader: held = buffer.CheckFatHeader(device) != FALSE; break;
            case HeaderTest::Container: {
                // A type without a container layout counts as lacking its header, so the rule is
                // returned.
                const tvbuf::ContainerLayout* layout = tvbuf::LayoutForAlgorithm(type);
                held = layout && tvbuf::CheckContainerImage(buffer, *layout) != FALSE;
                break;
            }
            case HeaderTest::MassHeader: held = buffer.ReadMassHeader() != FALSE; break;
            case HeaderTest::MangoHeader: held = buffer.ReadMangoHeader() != FALSE; break;
            case HeaderTest::IdPatterns: held = buffer.MatchIdPatterns(device) != FALSE; break;
            case HeaderTest::LeadingBytes: {
                std::string head(rule.lead.size(), '\0');
                // The size is checked before the read, so a buffer shorter than `lead` fails the
                // test. An empty `lead` fails too instead of matching everything.
                held = !rule.lead.empty() && buffer.BufferSize() >= head.size() &&
                       buffer.ReadData(0, head.data(), head.size()) && head == rule.lead;
                break;
            }
        }
        return held ? nullptr : &rule;
    }
    return nullptr;
}

std::optional<std::string> ChooseDownloadFile(HWND owner, const ConfigOptions& options, int* filterIndex) {
    platform::FileDialogRequest dialog;
    // The mask serves as both label and pattern: "*.bin" gives "Binary File(*.bin)|*.bin||".
    dialog.filter = "Binary File(" + options.BinaryFileType + ")|" + options.BinaryFileType + "||";
    dialog.defaultExtension = "*.*";
    dialog.mustExist = true;
    dialog.filterIndex = filterIndex;
    std::optional<std::string> chosen = platform::Desktop().ChooseOpenFile(owner, dialog);
    if (!chosen && owner) SendMessageRequest(owner, MK_LOG, kNoFileChosen);
    return chosen;
}

bool FileSizeAccepted(HWND window, const std::string& path, uint64_t deviceBytes) {
    struct stat st {};
    // Directories and devices are turned down here along with paths that cannot be examined.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A file of exactly the device's size passes without a question. With no window there is
    // nobody to ask, so a bigger file passes too.
    if (static_cast<uint64_t>(st.st_size) <= deviceBytes || !window) return true;
    return SendMessageRequest(window, MK_QUESTION, kBiggerQuestion) != IDNO;
}

const FileRule* RefusedDownloadFile(const std::string& path, uint32_t type, std::span<const FileRule> rules) {
    for (const FileRule& rule : rules) {
        // Both ends are inclusive, so first = last = 46 covers type 46 alone. Unlike
        // MissingImageHeader, a rule that does not refuse lets later rules for the same type be
        // tried.
        if (type < rule.first || type > rule.last) continue;
        bool refused = false;
        switch (rule.test) {
            case FileTest::Refused: refused = true; break;
            case FileTest::VendorHeader: refused = CMemoryMapFile::FileHasVendorHeader(path) != FALSE; break;
            case FileTest::NoMassHeader: refused = !CMemoryMapFile::FileHasMassHeader(path); break;
            case FileTest::NoMangoHeader: refused = !CMemoryMapFile::FileHasMangoHeader(path); break;
        }
        if (refused) return &rule;
    }
    return nullptr;
}

uint64_t TransferLength(CMemoryMapFile& buffer, uint32_t algorithm) {
    // The header can shorten the transfer but not lengthen it: with a buffer of 8 MiB, an image of
    // 3 MiB sends 3 and one of 20 MiB sends 8. Each header counts only for its own algorithm
    // number.
    uint64_t length = buffer.BufferSize();
    if (algorithm == kAlgorithmMass && buffer.ReadMassHeader())
        length = std::min(length, buffer.MassHeaderCopy().ImageBytes());
    else if (algorithm == kAlgorithmMango && buffer.ReadMangoHeader())
        length = std::min(length, buffer.MangoHeaderCopy().ImageBytes());
    return length;
}

uint8_t DownloadFillByte(uint32_t algorithm, const ConfigOptions& options) {
    return algorithm == kAlgorithmZeroFill ? 0 : static_cast<uint8_t>(options.DefaultData & 0xFF);
}

bool BufferIsEmpty(CMemoryMapFile& buffer) {
    if (buffer.BufferSize() == 0) return true;
    for (uint32_t w = 0; w <= buffer.LastWindow(); ++w) {
        // Mapping selects the window, so the base pointer must be fetched again after each call. A
        // window that cannot be mapped makes the buffer count as not empty.
        const uint32_t n = buffer.MapBlock(w, ViewAccess::Read);
        const uint8_t* p = buffer.ViewBase();
        if (n == 0 || !p) return false;
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            // Copying the word avoids an aligned access through a cast pointer.
            uint32_t word;
            std::memcpy(&word, p + i, 4);
            // Words of 0 and 0xFFFFFFFF may be mixed, but a word such as 0x0000FFFF counts as data
            // although each of its bytes is 0 or 0xFF.
            if (word != 0 && word != 0xFFFFFFFFu) return false;
        }
        // A word the buffer's end cuts short counts as a word of its bytes.
        if (i < n && std::any_of(p + i, p + n, [&](uint8_t b) { return b != p[i] || (b != 0 && b != 0xFF); }))
            return false;
    }
    return true;
}

bool FirmwareOlderThanHeader(const std::string& firmware, const std::string& headerEtc) {
    const std::optional<std::string> unit = VersionGroup(firmware);
    const std::optional<std::string> wanted = VersionGroup(headerEtc);
    // If either text lacks a version there is no verdict and the answer is false, as it is for
    // equal versions. "1003-07B" is older than "1004-01A" because the fourth character decides.
    return unit && wanted && unit->compare(*wanted) < 0;
}

BOOL IsBinaryFile(const std::string& path) {
    FILE* f = tvbuf::OpenInputStream(path, "r");
    if (!f) return FALSE;
    auto hexDigit = [](char ch) {
        const unsigned char u = static_cast<unsigned char>(ch);
        // The cast and the range test keep bytes from 0x80 up away from isxdigit, where a negative
        // char would be undefined behaviour.
        return u < 128 && std::isxdigit(u);
    };
    char line[512] = {};
    bool text = false;
    if (std::fgets(line, sizeof line, f)) {
        const char first = line[0];
        // A marker needs a hex digit behind it: ":10" reads as text, ":-" does not. An empty file
        // never gets here and is reported as binary.
        text = hexDigit(line[1]) && (first == '/' || first == ':' || first == '@' || first == 'S');
        // The second line is tried only after the whole first one is consumed: fgets takes 511
        // characters at a time, so the rest of a 600-character line would otherwise pass for line
        // two. A second line starting "$A" then marks text.
        if (!text) {
            // A first line longer than the buffer goes on to its end.
            while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, f)) {
            }
            std::memset(line, 0, sizeof line);
            if (std::fgets(line, sizeof line, f)) text = line[0] == '$' && hexDigit(line[1]);
        }
    }
    std::fclose(f);
    return text ? FALSE : TRUE;
}

}  // namespace tvdl
