/*
 * Loads library packages from a single file, a folder or a zip entry and sends them to the open
 * USB units. The routes meet in SendPackageBytes, which walks the record chain, needs an open
 * unit, sends the bytes and then polls the units to the end. Files are mapped and a zip entry is
 * held in memory, in both cases by the caller until the poll is over. A file that can't be opened
 * or lacks the magic is skipped on the selected-file route, but is a failure for the model's own
 * package file. PackageSelectable stands apart: it tells beforehand whether a path offers a
 * package, and sends nothing.
 */
#include "control/usb/usb_packages.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/base/messages.h"
#include "control/core/package_reader.h"
#include "platform/desktop.h"

namespace tvusb {

namespace fs = std::filesystem;
using tvbuf::FormatText;

namespace {

// Library package records: the magic, the record length at byte 8 (header
// included) and three words the control does not use.
constexpr char kPackageMagic[8] = {'L', 'i', 'B', 'p', 'A', 'c', 'K', '\0'};
constexpr size_t kRecordHeaderBytes = 24;

// Both parts are needed, since the found flag can stay set over an empty list.
bool UnitsOpen(const CUSBLibrary& units) { return units.found && !units.units.empty(); }

void StartOperation(const CUSBLibrary& units) {
    if (HWND host = units.HostWindow()) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
}

std::string Lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 0x7F give where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The part of a path after its last separator.
std::string LastComponent(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The model's package file name; null when it has none.
const char* PackageFileName(const UsbLinkValues& link) {
    // Only the first firmware set counts, and its dataFile may itself be null, so callers test the
    // result.
    return link.firmwareSets.empty() ? nullptr : link.firmwareSets.front().dataFile;
}

// The line some models log before each package file they send.
void LogPackageFile(CUSBLibrary& units, const std::string& path) {
    if (units.Link().logsPackageFiles) units.Log(LastComponent(path) + " Downloading ...");
}

// A file mapped read-only; an empty file maps to no bytes.
class MappedFile {
public:
    explicit MappedFile(const std::string& path) {
        tvbuf::Fd fd(tvbuf::OpenInputFile(path));
        struct stat st {};
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return;
        size_ = static_cast<size_t>(st.st_size);
        // mmap refuses a length of zero, so an empty file counts as open with null data; the later
        // checks then reject it by its size.
        if (size_ == 0) {
            open_ = true;
            return;
        }
        // The mapping outlives the descriptor, which is needed only in this constructor.
        void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<const uint8_t*>(p);
        open_ = true;
    }
    ~MappedFile() {
        if (data_) munmap(const_cast<uint8_t*>(data_), size_);
    }
    // A copy would unmap the same bytes a second time.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    bool open() const { return open_; }
    const uint8_t* data() const { return data_; }
    // size_ is set before the mapping is tried, so after a failed mmap it's still nonzero; the
    // open_ test keeps that length from callers.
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
    // Without this test the loop would not run at all and an empty package would pass as a
    // complete chain.
    if (size == 0) return "it is empty";
    // Example: 100 bytes with records of 40 and 60 go from 0 to 40 to 100 and pass. With a second
    // length of 61 the record runs past the end; 10 bytes left over after the last record are
    // reported as cut short.
    for (size_t at = 0; at < size;) {
        if (size - at < kRecordHeaderBytes) return FormatText("the record at 0x%zX is cut short", at);
        if (!HasMagic(data + at, size - at)) return FormatText("no record starts at 0x%zX", at);
        uint32_t length = 0;
        // Copied rather than read through a pointer, because a record may start at an unaligned
        // offset.
        std::memcpy(&length, data + at + 8, sizeof length);  // little-endian
        // Also keeps the walk moving: a length of 0 would leave `at` in place and loop forever.
        if (length < kRecordHeaderBytes)
            return FormatText("the record at 0x%zX has a length of %u", at, length);
        // Compared with the bytes left instead of adding to `at`, so the sum can't overflow.
        if (length > size - at) return FormatText("the record at 0x%zX runs past the end", at);
        at += length;
    }
    return std::nullopt;
}

// Regular files of a folder, by name.
std::vector<fs::path> FolderFiles(const std::string& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    // The error_code forms don't throw: a folder that can't be read gives an empty list, and an
    // error on the way ends it early.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) files.push_back(it->path());
    }
    // Directory order is unspecified; sorting fixes the order of sending. It goes by byte value,
    // so "B.lpf" comes before "a.lpf".
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

// The extension of the model's package file pattern ("*.lpf": ".lpf");
// empty when it has none.
std::string PackageExtension(const UsbLinkValues& link) {
    if (!link.packageFilePattern) return {};
    return tvfw::MatchName(std::string(link.packageFilePattern).substr(1));
}

// One package already in memory to every open unit, after its record chain
// was walked; `name` for the log.
BOOL SendPackageBytes(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const uint8_t* data, size_t size,
                      uint32_t parameter, const std::string& name) {
    // Checked before the units, so a broken package is named in the log even when no unit is open.
    if (const auto fault = ChainFault(data, size)) {
        units.Log("Library package " + name + " refused: " + *fault + ".");
        return FALSE;
    }
    if (!UnitsOpen(units)) {
        units.Log("Library package " + name + " not sent: no unit is open.");
        return FALSE;
    }
    if (!units.SendPackageToUnits(parameter, size, data, runFlag)) return FALSE;
    return units.PollUnitStatus(runFlag, kNoTimeout, CC_DOWNLOAD_PACKAGE);
}

}  // namespace

// Skipped means that nothing was tried: no readable file or no magic at its start. A file with the
// magic but a broken later record is Failed, as is one that finds no open unit.
PackageSend SendSelectedPackage(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const std::string& path) {
    MappedFile file(path);
    if (!file.open()) {
        units.Log("Cannot open " + path + ".");
        return PackageSend::Skipped;
    }
    if (!HasMagic(file.data(), file.size())) {
        units.Log(path + " is no library package.");
        return PackageSend::Skipped;
    }
    return SendPackageBytes(units, runFlag, file.data(), file.size(), kSelectedPackageParameter, path)
               ? PackageSend::Sent
               : PackageSend::Failed;
}

// Has no skipped outcome: a file without the magic fails in the chain walk with "no record starts
// at 0x0".
BOOL SendLibraryPackageFile(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const std::string& path) {
    LogPackageFile(units, path);
    MappedFile file(path);
    if (!file.open()) {
        units.Log("Cannot open " + path + ".");
        return FALSE;
    }
    return SendPackageBytes(units, runFlag, file.data(), file.size(), kPackageParameter, path);
}

// TRUE also when the model has no pattern or no file matches. Skipped files don't stop the loop,
// but the first failure leaves the later ones unsent.
BOOL SendFolderLpfFiles(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const std::string& folder) {
    const std::string extension = PackageExtension(units.Link());
    if (extension.empty()) return TRUE;
    for (const fs::path& file : FolderFiles(folder)) {
        if (Lower(file.extension().string()) != extension) continue;
        LogPackageFile(units, file.string());
        if (SendSelectedPackage(units, runFlag, file.string()) == PackageSend::Failed) return FALSE;
    }
    return TRUE;
}

BOOL DownloadFolderPackage(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const std::string& folder) {
    StartOperation(units);
    // The package file, its name matched ignoring case.
    if (const char* name = PackageFileName(units.Link()))
        if (const std::optional<std::string> path = tvfw::FindFolderFile(folder, name)) {
            std::error_code ec;
            // A directory of that name falls through to the pattern files; a failed send of the
            // package file does not.
            if (fs::is_regular_file(*path, ec)) return SendLibraryPackageFile(units, runFlag, *path);
        }
    return SendFolderLpfFiles(units, runFlag, folder);
}

BOOL DownloadPackageFile(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const std::string& zipPath) {
    StartOperation(units);
    const char* name = PackageFileName(units.Link());
    if (!name) {
        units.Log("This model has no library package file.");
        return FALSE;
    }
    std::string data;
    switch (tvfw::ReadZipEntry(zipPath, name, data)) {
        case tvfw::PackageStatus::Ok: break;
        case tvfw::PackageStatus::Missing: units.Log(zipPath + " holds no " + name + "."); return FALSE;
        case tvfw::PackageStatus::TooLarge: units.Log(zipPath + ": the library package is too large."); return FALSE;
        default: units.Log("Cannot read " + zipPath + "."); return FALSE;
    }
    return SendPackageBytes(units, runFlag, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            kPackageParameter, zipPath + ":" + name);
}

BOOL DownloadSelPackage(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, std::string* szFolder) {
    // Tested before the dialog opens, so that no file is chosen in vain.
    if (!UnitsOpen(units)) {
        units.Report(MK_WARNING, units.Model().textNotFound);
        return FALSE;
    }
    platform::FileDialogRequest request;
    request.title = "Select Library Package File";
    request.filter = "Library Package File(*.lpf)|*.lpf||";
    request.defaultExtension = "*.lpf";
    request.mustExist = true;
    request.initialPath = szFolder ? *szFolder : std::string();
    const std::optional<std::vector<std::string>> chosen =
        platform::Desktop().ChooseOpenFiles(units.HostWindow(), request);
    if (!chosen || chosen->empty()) return FALSE;
    for (const std::string& path : *chosen) {
        switch (SendSelectedPackage(units, runFlag, path)) {
            case PackageSend::Sent:
                // Only a sent file moves the remembered folder; after a cancel, a skip or a
                // failure it keeps its last value.
                if (szFolder) *szFolder = fs::path(path).parent_path().string();
                break;
            case PackageSend::Skipped: break;
            case PackageSend::Failed: return FALSE;
        }
    }
    // Reached even when each chosen file was skipped, unlike the silent form, where a skipped file
    // gives FALSE.
    return TRUE;
}

BOOL DownloadSelPackageSilentMode(CUSBLibrary& units, const std::atomic<int32_t>* runFlag, const std::string& path) {
    if (!UnitsOpen(units)) {
        units.Report(MK_WARNING, units.Model().textNotFound);
        return FALSE;
    }
    return SendSelectedPackage(units, runFlag, path) == PackageSend::Sent;
}

bool PackageSelectable(const std::string& path, const UsbLinkValues& link) {
    const char* dataFile = PackageFileName(link);
    if (path.empty()) return false;
    std::error_code ec;
    // A path that is missing or can't be examined is no directory here and goes on to the zip
    // test.
    if (fs::is_directory(path, ec)) {
        if (dataFile && tvfw::FindFolderFile(path, dataFile)) return true;
        const std::string extension = PackageExtension(link);
        if (extension.empty()) return false;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            const std::string name = tvfw::MatchName(it->path().filename().string());
            // The name must be longer than the extension: a file called just ".lpf" doesn't count,
            // in line with the folder send, where such a name has no extension.
            if (!it->is_directory(e2) && name.size() > extension.size() && name.ends_with(extension)) return true;
        }
        return false;
    }
    return dataFile && tvfw::ZipHoldsEntry(path, dataFile);
}

}  // namespace tvusb
