// Reading a firmware or library package (a folder or a zip file) and the
// host version gate its files may carry.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

struct NetLinkValues;

namespace tvfw {

// Package files in the order they are sent, under the names they are sent as:
// the model's list file, the program, the model's control file, the updater.
using PackageNames = std::array<const char*, 4>;
inline constexpr PackageNames kPackageNames = {"tvka.dat", "tvn.exe", "tvkactivexa.ocx", "update.exe"};
// The package file names of a model.
PackageNames PackageNamesOf(const NetLinkValues& values);
inline constexpr size_t kDataFile = 0;
inline constexpr size_t kProgramFile = 1;
inline constexpr size_t kControlFile = 2;

// The SIZE of UPDATE is a signed 32-bit decimal: larger files cannot be
// announced. It is also the largest entry taken from a zip file.
inline constexpr uint64_t kMaxPackageFileBytes = 0x7FFFFFFF;

// A version a.b.c; versions are compared field by field, as numbers.
struct Version {
    long major = 0;
    long minor = 0;
    long patch = 0;
};

// A version text "a, b, c, d" as the version a.b.c, each part read as a
// number ("1, 9, 10, 0" is 1.9.10; missing parts are 0, the fourth is not
// part of the version).
Version ParseVersionText(std::string_view text);

// The required version of a marker name (GUI_<major>_<digits>, any case,
// anywhere in the name); nothing when the name holds none. The digits are
// the second and third fields written together, as a host version a.b.c
// reads "a.bc": "90" is 9.0, "910" is 9.10, "100" is 10.0 (the third field
// never starts with a 0 unless it is 0: the shortest second field that
// leaves such a third one), and a single digit is the third field ("5" is
// 0.5).
std::optional<Version> FindMarker(const std::string& name);
// Whether a host of version `host` satisfies a marker.
bool MarkerPasses(const Version& required, const Version& host);

// The value `name` of the version data embedded in an ELF program file;
// nothing when the file, its version data or the value is missing.
std::optional<std::string> ReadVersionValue(const std::string& path, std::string_view name);
// The host program's version: the "FileVersion" of "Tarvel" in `folder`, or
// of "Tarvel_1" when the first cannot be read (0.0 when neither can).
Version ReadHostVersion(const std::string& folder);

// The package files kept in memory, by the index of kPackageNames.
struct Package {
    std::array<std::optional<std::string>, 4> files;
    bool Empty() const;
    // RESTART keys: (TVKDAT, TVKEXE), each "YES" or "NO".
    std::pair<std::string, std::string> RestartKeys() const;
};

enum class PackageStatus {
    Ok,
    OldHost,      // a version marker asks for a newer host
    Missing,      // a required file is not in the package
    NoFiles,      // none of the package files is there
    Unreadable,   // the folder, the zip file or a file in it cannot be read
    TooLarge,     // a file larger than a unit takes
};

// Checks the markers of the folder's files against `host`: true when there is
// none or one passes.
bool CheckFolderVersion(const std::string& folder, const Version& host);

// Reads a package folder; with `requireAll` every one of the four files must
// be there.
PackageStatus ReadFolderPackage(const std::string& folder, const Version& host, bool requireAll, Package& out,
                                const PackageNames& names = kPackageNames);
// Reads a package zip file in memory; entries are matched by their name after
// the last "/" or "\" in lower case, entries above maxBytes refuse the package.
PackageStatus ReadZipPackage(const std::string& zipPath, const Version& host, Package& out,
                             uint64_t maxBytes = kMaxPackageFileBytes, const PackageNames& names = kPackageNames);
// The first entry of a zip file whose name after the last "/" or "\" is
// `lowerName` in lower case, read in memory: Missing without one, TooLarge
// above maxBytes, Unreadable when the file or the entry cannot be read.
PackageStatus ReadZipEntry(const std::string& zipPath, const std::string& lowerName, std::string& out,
                           uint64_t maxBytes = kMaxPackageFileBytes);
// Whether the zip file holds the control's file (the chooser's check).
bool ZipHoldsControlFile(const std::string& zipPath, const PackageNames& names = kPackageNames);
// The chooser's check: a folder holding the control's file or a zip file
// holding it. The path may come lower-cased; it is matched ignoring case.
bool PackageSelectable(const std::string& lowerPath, const PackageNames& names = kPackageNames);

// The name a package file or zip entry is matched by, for every model: the
// part after the last "/" or "\", lower-cased.
std::string MatchName(const std::string& name);
// The file of `folder` whose name is `lowerName` ignoring case; the folder
// path itself is taken as it is. Nothing when the folder holds none.
std::optional<std::string> FindFolderFile(const std::string& folder, const std::string& lowerName);
// Reads in memory the entries of a zip file whose MatchName is one of
// `lowerNames` (the last entry of a name wins). An entry above maxBytes
// refuses the zip (TooLarge); NoFiles when none was there.
PackageStatus ReadZipEntries(const std::string& zipPath, std::span<const std::string> lowerNames, uint64_t maxBytes,
                             std::map<std::string, std::string>& out);
// Whether the zip file holds an entry whose MatchName is `lowerName`.
bool ZipHoldsEntry(const std::string& zipPath, const std::string& lowerName);

}  // namespace tvfw
