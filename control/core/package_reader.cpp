/*
 * Loads the files of a package, from a folder or a zip, into memory and holds the version markers
 * among its names against the host's version. Names are compared in lower case, so the names
 * callers pass must be lower case already. Folder reads go through FolderFile and ReadWhole; zip
 * reads walk the entries with minizip, whose current entry is the state that EntryName and
 * EntryData work on. The host version comes from a section of the host's ELF program, and the
 * chooser's checks look at names only, without unpacking data.
 */
#include "control/core/package_reader.h"

#include <elf.h>
#include <unzip.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <tuple>
#include <vector>

#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "control/buffer/base/regex_matcher.h"

namespace fs = std::filesystem;

namespace tvfw {

namespace {

std::string Lower(std::string s) {
    // tolower is undefined for negative values other than EOF, and a plain char above 0x7F may be
    // negative, hence the cast to unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The part after the last "/" or "\".
std::string BaseName(const std::string& name) {
    const size_t cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// The index found is also the slot in Package::files, so the order of `names` must stay that of
// kDataFile, kProgramFile and kControlFile; -1 means the entry is not a package file.
int PackageIndex(const std::string& lowerBase, const PackageNames& names) {
    for (size_t i = 0; i < names.size(); ++i)
        if (lowerBase == names[i]) return static_cast<int>(i);
    return -1;
}

// The file of a package folder named `lowerName`, its name matched ignoring
// case as the chooser does; nothing when the folder holds none.
std::optional<std::string> FolderFile(const std::string& folder, const std::string& lowerName) {
    std::error_code ec;
    // An exact lower-case name is taken without listing the folder; only when it is absent are the
    // names compared one by one, and then the first match in directory order wins.
    const fs::path exact = fs::path(folder) / lowerName;
    if (fs::exists(exact, ec)) return exact.string();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!it->is_directory(e2) && Lower(it->path().filename().string()) == lowerName) return it->path().string();
    }
    return std::nullopt;
}

// Expects digits only. Stopping once v is above 100000000 keeps v at 1000000009 or less, which
// still fits a 32-bit long: "123456789012" stops after nine digits as 123456789.
long ParseNumber(const std::string& digits) {
    long v = 0;
    for (char c : digits) {
        if (v > 100000000) break;  // a marker this large fails anyway
        v = v * 10 + (c - '0');
    }
    return v;
}

std::optional<std::string> ReadWhole(const std::string& path, uint64_t maxBytes, bool* tooLarge) {
    *tooLarge = false;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    // Tested before the buffer is allocated; the flag lets the caller tell a file above the limit
    // from one that cannot be read.
    if (size > maxBytes) {
        *tooLarge = true;
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(static_cast<size_t>(size), '\0');
    // An empty file skips the read and comes back as an empty string, which counts as present,
    // unlike nothing.
    if (size && !in.read(data.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    return data;
}

}  // namespace

Version ParseVersionText(std::string_view text) {
    Version v;
    long* fields[] = {&v.major, &v.minor, &v.patch};
    size_t part = 0;
    for (char c : text) {
        if (c == ' ') continue;
        if (c == ',' || c == '.') {
            // The third separator ends the parse, so a fourth part never reaches `fields`, which
            // has only three entries.
            if (++part == std::size(fields)) break;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            long& f = *fields[part];
            // Further digits are dropped once the field has reached 100000000, so the result stays
            // within a 32-bit long.
            if (f < 100000000) f = f * 10 + (c - '0');
        } else {
            break;
        }
    }
    return v;
}

std::optional<Version> FindMarker(const std::string& name) {
    CRegexMatcher re;
    if (!re.Compile("GUI_([0-9]+)_([0-9]+)")) return std::nullopt;
    const std::string upper = Upper(name);
    if (re.Search(upper.c_str()) < 0) return std::nullopt;
    const auto major = re.Substitute("\\1");
    const auto digits = re.Substitute("\\2");
    if (!major || !digits || digits->empty()) return std::nullopt;
    if (digits->size() == 1) return Version{ParseNumber(*major), 0, ParseNumber(*digits)};
    // The second field takes at least one digit and grows while the rest would start with a 0, but
    // leaves at least one digit for the third. "GUI_2_1005" moves cut from 1 to 3 and gives
    // 2.100.5.
    size_t cut = 1;
    while (cut + 1 < digits->size() && (*digits)[cut] == '0') ++cut;
    return Version{ParseNumber(*major), ParseNumber(digits->substr(0, cut)), ParseNumber(digits->substr(cut))};
}

bool MarkerPasses(const Version& required, const Version& host) {
    // The tuples compare major first, then minor, then patch, and an equal version passes: host
    // 1.10.0 satisfies 1.9.10 because 10 is above 9 in the second field.
    return std::tie(host.major, host.minor, host.patch) >= std::tie(required.major, required.minor, required.patch);
}

std::optional<std::string> ReadVersionValue(const std::string& path, std::string_view name) {
    if (name.empty() || !tvbuf::IsInputFile(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Elf64_Ehdr eh{};
    if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return std::nullopt;
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return std::nullopt;
    // The table is read straight into an array of Elf64_Shdr, so the entry size must match
    // exactly; the count limit bounds that array, and e_shstrndx is used as an index into it
    // below.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096 ||
        eh.e_shstrndx >= eh.e_shnum)
        return std::nullopt;
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    in.seekg(static_cast<std::streamoff>(eh.e_shoff));
    if (!in.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr))))
        return std::nullopt;
    auto readAt = [&](uint64_t off, uint64_t size) -> std::optional<std::string> {
        // The size comes from the file itself, so it is limited to 16 MB before memory is
        // allocated for it.
        if (size > (1u << 24)) return std::nullopt;
        std::string s(static_cast<size_t>(size), '\0');
        // A stream still marked as failed would ignore the seek and the read.
        in.clear();
        in.seekg(static_cast<std::streamoff>(off));
        if (size && !in.read(s.data(), static_cast<std::streamsize>(size))) return std::nullopt;
        return s;
    };
    const auto names = readAt(sh[eh.e_shstrndx].sh_offset, sh[eh.e_shstrndx].sh_size);
    if (!names) return std::nullopt;
    for (const Elf64_Shdr& s : sh) {
        // sh_name is an offset into the name table and must lie inside it; a NOBITS section
        // occupies no bytes in the file, so there is nothing to read for it.
        if (s.sh_name >= names->size() || s.sh_type == SHT_NOBITS) continue;
        if (std::strcmp(names->c_str() + s.sh_name, ".tarvel_version") != 0) continue;
        const auto block = readAt(s.sh_offset, s.sh_size);
        if (!block) return std::nullopt;
        // Pairs of NUL-terminated texts, name then value, closed by an empty name.
        size_t pos = 0;
        // With "FileVersion", "1, 9, 10, 0" and the closing empty name, nameEnd is 11, the value
        // runs from 12 to valueEnd 23, and pos 24 meets a NUL at once, which ends the list. A text
        // without its NUL ends it too.
        while (pos < block->size()) {
            const size_t nameEnd = block->find('\0', pos);
            if (nameEnd == std::string::npos || nameEnd == pos) break;
            const size_t valueEnd = block->find('\0', nameEnd + 1);
            if (valueEnd == std::string::npos) break;
            if (std::string_view(*block).substr(pos, nameEnd - pos) == name)
                return block->substr(nameEnd + 1, valueEnd - nameEnd - 1);
            pos = valueEnd + 1;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

Version ReadHostVersion(const std::string& folder) {
    const std::string first = (fs::path(folder) / "Tarvel").string();
    // IsInputFile alone decides which file is used: a "Tarvel" that passes it but has no
    // FileVersion gives 0.0.0, and "Tarvel_1" is not tried.
    const std::string path = tvbuf::IsInputFile(first) ? first : (fs::path(folder) / "Tarvel_1").string();
    return ParseVersionText(ReadVersionValue(path, "FileVersion").value_or(""));
}

// A null value keeps the default name. The control file uses packageControlEntry, since
// packageControlFile carries a leading backslash and would never equal a bare file name. The array
// only borrows the texts, so they must outlive it.
PackageNames PackageNamesOf(const NetLinkValues& values) {
    PackageNames names = kPackageNames;
    if (values.packageListFile) names[kDataFile] = values.packageListFile;
    if (values.packageControlEntry) names[kControlFile] = values.packageControlEntry;
    return names;
}

bool Package::Empty() const {
    return std::none_of(files.begin(), files.end(), [](const auto& f) { return f.has_value(); });
}

std::pair<std::string, std::string> Package::RestartKeys() const {
    // The updater counts for neither key: a package with only that file gives NO and NO.
    const bool exe = files[kProgramFile].has_value() || files[kControlFile].has_value();
    return {files[kDataFile] ? "YES" : "NO", exe ? "YES" : "NO"};
}

bool CheckFolderVersion(const std::string& folder, const Version& host) {
    std::error_code ec;
    bool markerFound = false;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_directory(e2)) continue;
        const auto marker = FindMarker(it->path().filename().string());
        if (!marker) continue;
        // One passing marker is enough, whatever the others ask: for host 1.9.10, GUI_2_10 (2.1.0)
        // fails but GUI_1_910 still lets the folder through.
        if (MarkerPasses(*marker, host)) return true;
        markerFound = true;
    }
    return !markerFound;
}

PackageStatus ReadFolderPackage(const std::string& folder, const Version& host, bool requireAll, Package& out,
                                const PackageNames& names) {
    out = Package{};
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return PackageStatus::Unreadable;
    // The version gate comes before any file is read, so a refused folder leaves `out` empty.
    if (!CheckFolderVersion(folder, host)) return PackageStatus::OldHost;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::optional<std::string> path = FolderFile(folder, names[i]);
        if (!path) {
            if (requireAll) return PackageStatus::Missing;
            continue;
        }
        bool tooLarge = false;
        out.files[i] = ReadWhole(*path, kMaxPackageFileBytes, &tooLarge);
        if (tooLarge) return PackageStatus::TooLarge;
        // Files read before a failure stay in `out`, so callers must go by the status and not by
        // what `out` holds.
        if (!out.files[i]) return PackageStatus::Unreadable;
    }
    return out.Empty() ? PackageStatus::NoFiles : PackageStatus::Ok;
}

namespace {

struct ZipCloser {
    void operator()(void* z) const { unzClose(z); }
};
using ZipHandle = std::unique_ptr<void, ZipCloser>;

std::string EntryName(unzFile zip, unz_file_info64& info) {
    // minizip writes no terminator when a name fills the space it is given; passing one byte less
    // keeps the last zero of the array. Longer names are cut at 1023 characters, and a failed
    // query gives an empty name.
    char name[1024] = {0};
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0) != UNZ_OK) return {};
    return name;
}

// The data of the current entry, at most maxBytes; nothing when unreadable.
std::optional<std::string> EntryData(unzFile zip, uint64_t maxBytes, bool* tooLarge) {
    *tooLarge = false;
    if (unzOpenCurrentFile(zip) != UNZ_OK) return std::nullopt;
    std::string data;
    char piece[65536];
    std::optional<std::string> result;
    for (;;) {
        const int n = unzReadCurrentFile(zip, piece, sizeof piece);
        if (n < 0) break;
        if (n == 0) {
            result = std::move(data);
            break;
        }
        // The bytes really unpacked are counted here, because the size an entry declares need not
        // be true; the limit is tested before the piece is added.
        if (data.size() + static_cast<size_t>(n) > maxBytes) {
            *tooLarge = true;
            break;
        }
        data.append(piece, static_cast<size_t>(n));
    }
    // minizip reports the checksum result only on closing, after all data was read, so the data is
    // complete by then but must still be dropped.
    if (unzCloseCurrentFile(zip) != UNZ_OK) result.reset();  // a CRC mismatch
    return result;
}

}  // namespace

PackageStatus ReadZipPackage(const std::string& zipPath, const Version& host, Package& out, uint64_t maxBytes,
                             const PackageNames& names) {
    out = Package{};
    if (!tvbuf::IsInputFile(zipPath)) return PackageStatus::Unreadable;
    ZipHandle zip(unzOpen64(zipPath.c_str()));
    if (!zip) return PackageStatus::Unreadable;
    for (int rc = unzGoToFirstFile(zip.get()); rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
        unz_file_info64 info{};
        const std::string name = Lower(EntryName(zip.get(), info));
        if (name.empty()) continue;
        const int index = PackageIndex(BaseName(name), names);
        if (index < 0) {
            // Markers are looked for in the whole entry path, folders included, and only in
            // entries that are not package files. Unlike in a folder, a single failing marker
            // refuses the zip.
            const auto marker = FindMarker(name);
            if (marker && !MarkerPasses(*marker, host)) {
                // Entries before this one may have been stored already; a refused package must not
                // hand them out.
                out = Package{};
                return PackageStatus::OldHost;
            }
            continue;
        }
        // The declared size refuses the entry before anything is unpacked; EntryData then applies
        // the same limit to the real size.
        if (info.uncompressed_size > maxBytes) {
            out = Package{};
            return PackageStatus::TooLarge;
        }
        bool tooLarge = false;
        auto data = EntryData(zip.get(), maxBytes, &tooLarge);
        if (tooLarge) {
            out = Package{};
            return PackageStatus::TooLarge;
        }
        // Of two entries with the same base name in different folders, the later one read replaces
        // the earlier.
        if (data) out.files[static_cast<size_t>(index)] = std::move(data);
    }
    return out.Empty() ? PackageStatus::NoFiles : PackageStatus::Ok;
}

namespace {

enum class EntryWins { First, Last };

// The entries of a zip file whose MatchName is one of `lowerNames`, read in
// memory; of two entries of one name `wins` says which is kept. An entry above
// maxBytes refuses the zip (TooLarge); NoFiles when none was there.
PackageStatus ReadMatchedEntries(const std::string& zipPath, std::span<const std::string> lowerNames,
                                 uint64_t maxBytes, EntryWins wins, std::map<std::string, std::string>& out) {
    out.clear();
    if (!tvbuf::IsInputFile(zipPath)) return PackageStatus::Unreadable;
    ZipHandle zip(unzOpen64(zipPath.c_str()));
    if (!zip) return PackageStatus::Unreadable;
    for (int rc = unzGoToFirstFile(zip.get()); rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
        unz_file_info64 info{};
        const std::string name = MatchName(EntryName(zip.get(), info));
        if (name.empty() || std::find(lowerNames.begin(), lowerNames.end(), name) == lowerNames.end()) continue;
        // The kept entry is not unpacked again, so neither the size nor the condition of a later
        // duplicate matters with First.
        if (wins == EntryWins::First && out.contains(name)) continue;
        bool tooLarge = info.uncompressed_size > maxBytes;
        std::optional<std::string> data;
        if (!tooLarge) data = EntryData(zip.get(), maxBytes, &tooLarge);
        if (tooLarge) {
            out.clear();
            return PackageStatus::TooLarge;
        }
        if (!data) {
            out.clear();
            return PackageStatus::Unreadable;
        }
        out[name] = std::move(*data);
        // With First nothing more can change once every name is found. Last has to go on to the
        // end, since a later entry may still replace one.
        if (wins == EntryWins::First && out.size() == lowerNames.size()) break;
    }
    return out.empty() ? PackageStatus::NoFiles : PackageStatus::Ok;
}

}  // namespace

PackageStatus ReadZipEntry(const std::string& zipPath, const std::string& lowerName, std::string& out,
                           uint64_t maxBytes) {
    out.clear();
    std::map<std::string, std::string> entries;
    const PackageStatus status =
        ReadMatchedEntries(zipPath, std::span<const std::string>(&lowerName, 1), maxBytes, EntryWins::First, entries);
    // NoFiles for a list of one name means that this one entry is absent, which callers know as
    // Missing.
    if (status == PackageStatus::NoFiles) return PackageStatus::Missing;
    if (status == PackageStatus::Ok) out = std::move(entries.begin()->second);
    return status;
}

bool ZipHoldsControlFile(const std::string& zipPath, const PackageNames& names) {
    if (!tvbuf::IsInputFile(zipPath)) return false;
    ZipHandle zip(unzOpen64(zipPath.c_str()));
    if (!zip) return false;
    for (int rc = unzGoToFirstFile(zip.get()); rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
        unz_file_info64 info{};
        // Only the directory of the zip is consulted, so a match says nothing about whether the
        // entry's data can be read.
        if (BaseName(Lower(EntryName(zip.get(), info))) == names[kControlFile]) return true;
    }
    return false;
}

namespace {

// The chooser hands its check a lower-cased path: find the entry it names on a
// case-sensitive file system, each part matched ignoring case.
std::string ExistingPath(const std::string& path) {
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    const fs::path given(path);
    // Starts at the root, or empty for a relative path, and adds the real name of each part:
    // "/media/fw/kit.zip" becomes "/media", "/media/FW", then "/media/FW/Kit.zip".
    fs::path found = given.root_path();
    for (const fs::path& part : given.relative_path()) {
        const std::string want = Lower(part.string());
        std::optional<fs::path> match;
        for (fs::directory_iterator it(found.empty() ? fs::path(".") : found, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (Lower(it->path().filename().string()) == want) {
                // The first name that matches is followed with no way back, even if a sibling
                // differing only in case holds the rest of the path.
                match = found / it->path().filename();
                break;
            }
        }
        // Covers unreadable folders as well as "." and "..", which a directory listing does not
        // contain; the caller then gets the path as given.
        if (!match) return path;
        found = *match;
    }
    return found.string();
}

}  // namespace

bool PackageSelectable(const std::string& lowerPath, const PackageNames& names) {
    std::error_code ec;
    if (lowerPath.empty()) return false;
    // The real spelling is needed before any file access, as a lower-cased path may not exist on a
    // case-sensitive file system.
    const std::string path = ExistingPath(lowerPath);
    if (fs::is_directory(path, ec)) {
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code e2;
            if (!it->is_directory(e2) && Lower(it->path().filename().string()) == names[kControlFile])
                return true;
        }
        return false;
    }
    return ZipHoldsControlFile(path, names);
}

// "FW\TVKA.DAT" and "fw/tvka.dat" both give "tvka.dat", so entries that differ only in folder or
// case count as duplicates.
std::string MatchName(const std::string& name) { return Lower(BaseName(name)); }

// Only the names found in the folder are lowered, so a `lowerName` with capitals would match
// nothing but an exact file.
std::optional<std::string> FindFolderFile(const std::string& folder, const std::string& lowerName) {
    return FolderFile(folder, lowerName);
}

bool ZipHoldsEntry(const std::string& zipPath, const std::string& lowerName) {
    if (!tvbuf::IsInputFile(zipPath)) return false;
    ZipHandle zip(unzOpen64(zipPath.c_str()));
    if (!zip) return false;
    for (int rc = unzGoToFirstFile(zip.get()); rc == UNZ_OK; rc = unzGoToNextFile(zip.get())) {
        unz_file_info64 info{};
        // Stops at the first match and unpacks nothing.
        if (MatchName(EntryName(zip.get(), info)) == lowerName) return true;
    }
    return false;
}

PackageStatus ReadZipEntries(const std::string& zipPath, std::span<const std::string> lowerNames, uint64_t maxBytes,
                             std::map<std::string, std::string>& out) {
    // The result is keyed by MatchName, and a name that was not found is simply absent from `out`
    // while the status is still Ok if another was; callers needing all of them must check each.
    return ReadMatchedEntries(zipPath, lowerNames, maxBytes, EntryWins::Last, out);
}

}  // namespace tvfw
