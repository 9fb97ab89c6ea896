// Version blocks: every program and control module carries its version texts
// as plain data in an ELF section of its own, so the host reads them from the
// file without loading or running it.
//
// The section holds NUL-terminated texts in pairs, name then value
// ("FileVersion", "1, 9, 9, 0", ...), closed by an empty name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace version_block {

inline constexpr const char* kSectionName = ".tarvel_version";

// The longest version text kept, as the about box's text buffer holds it.
inline constexpr size_t kMaxValueChars = 254;

// The bytes of the version section of an ELF file; nothing when the file is
// missing, not an ELF file, malformed or without that section.
std::optional<std::string> ReadSection(const std::string& path);

// The value named `name` in a version block; nothing when absent.
std::optional<std::string> FindValue(std::string_view block, std::string_view name);

// The "FileVersion" text of a file, cut to kMaxValueChars; empty when the
// file has no version block or no such value.
std::string FileVersionOf(const std::string& path);

// The version as the about box shows it: spaces removed, "," made ".", then
// the 2 characters at index 5 and the one at index 3 deleted, so that
// "1, 9, 9, 0" reads "1.99". Applied by position, whatever the text.
std::string ShownVersion(std::string_view fileVersion);

// The host program's own version block (the data in its section).
std::string_view HostBlock();
// Address inside the file that carries the host's version block; its folder
// is the program's folder.
const void* HostBlockAddress();

}  // namespace version_block
