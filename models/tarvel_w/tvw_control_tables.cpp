// CRC tables and library packages to the units.
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "control/buffer/crc_tables.h"
#include "control/buffer/file_descriptor.h"
#include "control/buffer/messages.h"
#include "control/dialogs/config_dlg.h"
#include "control/link/firmware_update.h"
#include "models/tarvel_w/tvw_control.h"
#include "platform/desktop.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kTableError = "CRC Table Download Error";
constexpr uint32_t kTableParameter = 0x34000000;
// Packages the operator chooses, and the "*.lpf" files of a folder.
constexpr uint32_t kSelectedPackageParameter = 0x30500000;
// Packages of a package folder or zip file ("tvw_1.dat").
constexpr uint32_t kPackageParameter = 0x34000000;
constexpr const char* kPackageFileName = "tvw_1.dat";
constexpr uint32_t kStopWaitMs = 2000;
constexpr size_t kEntriesPerBlock = tvusb::kBlockBytes / 2;

// Library package records: the magic, the record length at byte 8 (header
// included) and three words the control does not use.
constexpr char kPackageMagic[8] = {'L', 'i', 'B', 'p', 'A', 'c', 'K', '\0'};
constexpr size_t kRecordHeaderBytes = 24;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

bool UnitsOpen(const tvusb::CUSBLibrary& units) { return units.found && !units.units.empty(); }

void StartOperation(const tvusb::CUSBLibrary& units) {
    if (HWND host = units.HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
}

void ReportProgress(const tvusb::CUSBLibrary& units, UINT message, uint64_t value) {
    if (HWND host = units.HostWindow())
        SendMessage(host, message, static_cast<WPARAM>(value), CC_DOWNLOAD_CRC_TABLE);
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A file mapped read-only; an empty file maps to no bytes.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        tvbuf::Fd fd(tvbuf::OpenInputFile(path));
        struct stat st {};
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return;
        size_ = static_cast<size_t>(st.st_size);
        if (size_ == 0) {
            open_ = true;
            return;
        }
        void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<const uint8_t*>(p);
        open_ = true;
    }
    ~MappedFile() {
        if (data_) munmap(const_cast<uint8_t*>(data_), size_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    bool open() const { return open_; }
    const uint8_t* data() const { return data_; }
    size_t size() const { return open_ ? size_ : 0; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool open_ = false;
};

bool HasMagic(const uint8_t* data, size_t size) {
    return size >= sizeof kPackageMagic && std::memcmp(data, kPackageMagic, sizeof kPackageMagic) == 0;
}

// Walks the record chain of a package: it must cover the bytes exactly.
// Nothing when it does, else why not.
std::optional<std::string> ChainFault(const uint8_t* data, size_t size) {
    if (size == 0) return "it is empty";
    for (size_t at = 0; at < size;) {
        if (size - at < kRecordHeaderBytes) return Format("the record at 0x%zX is cut short", at);
        if (!HasMagic(data + at, size - at)) return Format("no record starts at 0x%zX", at);
        uint32_t length = 0;
        std::memcpy(&length, data + at + 8, sizeof length);  // little-endian
        if (length < kRecordHeaderBytes) return Format("the record at 0x%zX has a length of %u", at, length);
        if (length > size - at) return Format("the record at 0x%zX runs past the end", at);
        at += length;
    }
    return std::nullopt;
}

// Regular files of a folder, by name.
std::vector<fs::path> FolderFiles(const std::string& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

}  // namespace

void CTarvelWActiveXCtrl::BindTablesAndPackages() {
    dispatch_.BindByName<&CTarvelWActiveXCtrl::DownloadCRCTable>("DownloadCRCTable");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::DownloadBigNANDCRCTable>("DownloadBigNANDCRCTable");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::DownloadSelPackage>("DownloadSelPackage");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::DownloadSelPackageSilentMode>("DownloadSelPackageSilentMode");
}

// CRC tables.

int32_t CTarvelWActiveXCtrl::DownloadCRCTable() {
    if (!HasLibrary()) return FALSE;
    if (!UnitsOpen(*units_)) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    StartOperation(*units_);
    const auto refuse = [this](const std::string& why) {
        SendRequest(MK_LOG, "CRC table: " + why + ".");
        SendRequest(MK_ERROR, kTableError);
        return FALSE;
    };
    const TvwDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) return refuse("no device is selected");
    const uint32_t pack = record->PackIndex;
    const uint64_t size = buffer_->BufferSize();
    // Start and length of the range; the part in front of the data is
    // checked against the buffer before it is taken off.
    uint64_t start = 0;
    uint64_t length = 0;
    const auto behind = [&](uint64_t head) {
        if (size <= head) return false;
        start = head;
        length = size - head;
        return true;
    };
    bool known = true;
    switch (pack) {
        case 40: case 41: case 42: case 263: case 264: case 266: case 267: case 268: case 269: case 272: case 273:
        case 274: case 275: case 277: case 279: case 280:
            known = behind(0);
            break;
        case 43: case 44: case 45: case 47: case 48: case 49: case 53: case 250: case 251: case 252: case 253:
        case 254: case 256: case 257: case 258: case 261: case 265: case 270:
            if (!buffer_->GetImageDataRange(length, start, SelectedDevice)) return refuse("no image header");
            break;
        case 46:
            start = tvbuf::kMassHeaderSize;
            length = buffer_->MassHeaderCopy().ImageBytes() - tvbuf::kMassHeaderSize;
            break;
        case 255:
            start = tvbuf::kMangoHeaderSize;
            length = buffer_->MangoHeaderCopy().ImageBytes() - tvbuf::kMangoHeaderSize;
            break;
        case 259: case 260: known = behind(1536); break;
        case 262: case 276: known = behind(2560); break;
        case 271: known = behind(3072); break;
        default: return refuse(Format("pack index %u has no table", pack));
    }
    if (!known)
        return refuse(Format("the buffer of 0x%llX bytes holds no data", static_cast<unsigned long long>(size)));
    if (length == 0 || start >= size || length > size - start)
        return refuse(Format("the range 0x%llX + 0x%llX lies outside the buffer of 0x%llX bytes",
                             static_cast<unsigned long long>(start), static_cast<unsigned long long>(length),
                             static_cast<unsigned long long>(size)));
    const uint64_t last = start + length - 1;
    const int lanes = tvbuf::LanesOfPack(pack);
    SendRequest(MK_LOG, Format("Calculate CRC Table 0x%llX ~ 0x%llX ...", static_cast<unsigned long long>(start),
                               static_cast<unsigned long long>(last)));
    const auto pause = [this](uint32_t ms) { units_->Wait(ms); };
    const CrcTablePart part = [&](uint64_t entry, std::span<uint16_t> out) {
        return tvbuf::CalcLaneCRCTablePart(*buffer_, start, last, lanes, entry, out, &RunFlag, pause);
    };
    if (!SendCrcTable(tvbuf::LaneCRCTableEntries(start, last, lanes), part)) {
        SendRequest(MK_ERROR, kTableError);
        return FALSE;
    }
    return TRUE;
}

int32_t CTarvelWActiveXCtrl::DownloadBigNANDCRCTable() {
    if (!HasLibrary()) return FALSE;
    if (!UnitsOpen(*units_)) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    StartOperation(*units_);
    const TvwDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) return FALSE;
    uint32_t page = 0;
    const uint32_t pack = record->PackIndex;
    if (pack >= 200 && pack <= 210) page = 2112;
    else if (pack == 211) page = 2176;
    else if (pack >= 220 && pack <= 222) page = 4224;
    if (page == 0) {
        CMemoryMapFile::WriteLog("NAND CRC Table : pack index %u has no page size", pack);
        return FALSE;
    }
    const uint64_t size = buffer_->BufferSize();
    const uint64_t start = uint64_t{record->FamilyId} + record->MaxSector;
    if (size == 0 || start >= size) {
        SendRequest(MK_LOG, Format("CRC table: the data start 0x%llX lies outside the buffer of 0x%llX bytes.",
                                   static_cast<unsigned long long>(start), static_cast<unsigned long long>(size)));
        return FALSE;
    }
    const uint64_t end = size - 1;
    SendRequest(MK_LOG, Format("Calculate CRC Table 0x%llX ~ 0x%llX ...", static_cast<unsigned long long>(start),
                               static_cast<unsigned long long>(end)));
    // One entry per page of the buffer; the pages from the start on are
    // computed, the entries behind them stay 0.
    const uint64_t entries = (size + page - 1) / page;
    const uint64_t computed = tvbuf::BlockCRCTableEntries(start, end, page);
    const auto pause = [this](uint32_t ms) { units_->Wait(ms); };
    const CrcTablePart part = [&](uint64_t entry, std::span<uint16_t> out) {
        std::fill(out.begin(), out.end(), uint16_t{0});
        if (entry >= computed) return TRUE;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), computed - entry));
        return tvbuf::CalcBlockCRCTablePart(*buffer_, start, end, page, entry, out.first(n), &RunFlag, pause);
    };
    return SendCrcTable(entries, part);
}

BOOL CTarvelWActiveXCtrl::SendCrcTable(uint64_t entries, const CrcTablePart& part) {
    if (!HasLibrary()) return FALSE;
    if (!UnitsOpen(*units_)) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    StartOperation(*units_);
    const uint64_t size = entries * 2;
    const uint64_t blocks = (size + tvusb::kBlockBytes - 1) / tvusb::kBlockBytes;
    if (entries == 0 || entries > UINT64_MAX / 2 || blocks > UINT32_MAX) {
        SendRequest(MK_LOG,
                    Format("CRC table: %llu entries cannot be sent.", static_cast<unsigned long long>(entries)));
        return FALSE;
    }
    if (size % tvusb::kBlockBytes)
        SendRequest(MK_LOG, Format("Download CRC Table 0x%llX(0x%llX) ...",
                                   static_cast<unsigned long long>(blocks * tvusb::kBlockBytes),
                                   static_cast<unsigned long long>(size)));
    else
        SendRequest(MK_LOG, Format("Download CRC Table 0x%llX ...", static_cast<unsigned long long>(size)));

    for (const auto& unit : units_->units)
        if (!units_->SendCommandFrame(*unit, tvusb::UC_CRC_TABLE, kTableParameter, static_cast<uint32_t>(blocks)))
            return FALSE;
    ReportProgress(*units_, UM_PROGRESS_RANGE, blocks);

    // A stop ends the transfer and searches the units again; the run flag
    // stays cleared.
    const auto stopped = [this] {
        buffer_->UnmapBlock(FALSE);
        SendRequest(MK_LOG, "CRC table download stopped.");
        units_->Wait(kStopWaitMs);
        FindTVW();
        return FALSE;
    };
    size_t packet = units_->PacketSize;
    for (const auto& unit : units_->units) packet = std::max<size_t>(packet, unit->packetSize);
    std::vector<uint8_t> block(tvusb::kBlockBytes + packet);
    std::vector<uint16_t> values(kEntriesPerBlock);
    const uint8_t fill = static_cast<uint8_t>(Config().Options().DefaultData);
    for (uint64_t k = 0; k < blocks; ++k) {
        if (RunFlag.load() == 0) return stopped();
        const uint64_t entry = k * kEntriesPerBlock;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kEntriesPerBlock, entries - entry));
        if (!part(entry, std::span<uint16_t>(values.data(), n))) {
            if (RunFlag.load() == 0) return stopped();
            SendRequest(MK_LOG, Format("CRC table: entries from %llu cannot be built.",
                                       static_cast<unsigned long long>(entry)));
            return FALSE;
        }
        std::fill(block.begin(), block.end(), fill);
        for (size_t i = 0; i < n; ++i) {
            block[2 * i] = static_cast<uint8_t>(values[i]);
            block[2 * i + 1] = static_cast<uint8_t>(values[i] >> 8);
        }
        for (const auto& unit : units_->units) {
            const size_t p = unit->packetSize ? unit->packetSize : units_->PacketSize;
            if (!units_->SendBlock(*unit, std::span<const uint8_t>(block.data(), tvusb::kBlockBytes + p), &RunFlag))
                return RunFlag.load() == 0 ? stopped() : FALSE;
        }
        if (k % 10 == 0) ReportProgress(*units_, UM_PROGRESS_POS, k);
    }
    ReportProgress(*units_, UM_PROGRESS_POS, blocks);
    buffer_->UnmapBlock(FALSE);
    return TRUE;
}

// Library packages.

namespace {

enum class PackageSend { Sent, Skipped, Failed };

// One package already in memory to every open unit, after its record chain
// was walked; `name` for the log.
BOOL SendPackageBytes(CTarvelWActiveXCtrl& ctrl, tvusb::CUSBLibrary& units, const uint8_t* data, size_t size,
                      uint32_t parameter, const std::string& name) {
    if (const auto fault = ChainFault(data, size)) {
        units.Log("Library package " + name + " refused: " + *fault + ".");
        return FALSE;
    }
    if (!UnitsOpen(units)) {
        units.Log("Library package " + name + " not sent: no unit is open.");
        return FALSE;
    }
    if (!units.SendPackageToUnits(parameter, size, data, &ctrl.RunFlag)) return FALSE;
    return units.PollUnitStatus(&ctrl.RunFlag, tvusb::kNoTimeout, CC_DOWNLOAD_PACKAGE);
}

// A package file the operator or a folder names: skipped when it cannot be
// opened or does not start with the magic.
PackageSend SendSelectedPackage(CTarvelWActiveXCtrl& ctrl, tvusb::CUSBLibrary& units, const std::string& path) {
    MappedFile file(path);
    if (!file.open()) {
        units.Log("Cannot open " + path + ".");
        return PackageSend::Skipped;
    }
    if (!HasMagic(file.data(), file.size())) {
        units.Log(path + " is no library package.");
        return PackageSend::Skipped;
    }
    return SendPackageBytes(ctrl, units, file.data(), file.size(), kSelectedPackageParameter, path)
               ? PackageSend::Sent
               : PackageSend::Failed;
}

}  // namespace

int32_t CTarvelWActiveXCtrl::DownloadSelPackage(std::string* szFolder) {
    if (!UnitsOpen(*units_)) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    platform::FileDialogRequest request;
    request.title = "Select Library Package File";
    request.filter = "Library Package File(*.lpf)|*.lpf||";
    request.defaultExtension = "*.lpf";
    request.mustExist = true;
    request.initialPath = szFolder ? *szFolder : std::string();
    const std::optional<std::vector<std::string>> chosen =
        platform::Desktop().ChooseOpenFiles(units_->HostWindow(), request);
    if (!chosen || chosen->empty()) return FALSE;
    for (const std::string& path : *chosen) {
        switch (SendSelectedPackage(*this, *units_, path)) {
            case PackageSend::Sent:
                if (szFolder) *szFolder = fs::path(path).parent_path().string();
                break;
            case PackageSend::Skipped: break;
            case PackageSend::Failed: return FALSE;
        }
    }
    return TRUE;
}

int32_t CTarvelWActiveXCtrl::DownloadSelPackageSilentMode(std::string szLibraryFile) {
    if (!UnitsOpen(*units_)) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    return SendSelectedPackage(*this, *units_, szLibraryFile) == PackageSend::Sent;
}

BOOL CTarvelWActiveXCtrl::SendLibraryPackageFile(const std::string& path) {
    MappedFile file(path);
    if (!file.open()) {
        units_->Log("Cannot open " + path + ".");
        return FALSE;
    }
    return SendPackageBytes(*this, *units_, file.data(), file.size(), kPackageParameter, path);
}

BOOL CTarvelWActiveXCtrl::SendFolderLpfFiles(const std::string& folder) {
    for (const fs::path& file : FolderFiles(folder)) {
        if (Lower(file.extension().string()) != ".lpf") continue;
        if (SendSelectedPackage(*this, *units_, file.string()) == PackageSend::Failed) return FALSE;
    }
    return TRUE;
}

BOOL CTarvelWActiveXCtrl::DownloadFolderPackage(const std::string& folder) {
    StartOperation(*units_);
    // The package file, its name matched ignoring case.
    for (const fs::path& file : FolderFiles(folder))
        if (Lower(file.filename().string()) == kPackageFileName) return SendLibraryPackageFile(file.string());
    return SendFolderLpfFiles(folder);
}

BOOL CTarvelWActiveXCtrl::DownloadPackageFile(const std::string& zipPath) {
    StartOperation(*units_);
    std::string data;
    switch (tvfw::ReadZipEntry(zipPath, kPackageFileName, data)) {
        case tvfw::PackageStatus::Ok: break;
        case tvfw::PackageStatus::Missing: units_->Log(zipPath + " holds no " + kPackageFileName + "."); return FALSE;
        case tvfw::PackageStatus::TooLarge: units_->Log(zipPath + ": the library package is too large."); return FALSE;
        default: units_->Log("Cannot read " + zipPath + "."); return FALSE;
    }
    return SendPackageBytes(*this, *units_, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            kPackageParameter, zipPath + ":" + kPackageFileName);
}
