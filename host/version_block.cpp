/*
 * Reads version texts from a named section of an ELF file and carries the host program's own block
 * in the same form. ReadSection checks the file's identification and hands over to FindSection,
 * which walks the section table through the bounds-checked FileReader; FindValue then picks one
 * text out of the block's NUL-separated names and values. FileVersionOf joins these steps for a
 * path, and ShownVersion turns its result into a shorter dotted form. A file that cannot be read
 * or parsed gives nullopt or an empty text.
 */
#include "host/version_block.h"

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace version_block {

namespace {

// The host program's block. Kept even though nothing reads it in memory.
[[gnu::used, gnu::section(".tarvel_version")]] constexpr char kHostBlock[] =
    "FileVersion\0" "1, 9, 9, 0\0"
    "FileDescription\0" "Tarvel\0"
    "InternalName\0" "Tarvel\0"
    "OriginalFilename\0" "Tarvel\0";

// Bounds that keep a damaged file from costing much.
constexpr uint64_t kMaxSections = 1u << 16;
constexpr uint64_t kMaxBlockBytes = 64 * 1024;
constexpr uint64_t kMaxNameTableBytes = 1u << 20;

class FileReader {
public:
    explicit FileReader(const std::string& path) : file_(path, std::ios::binary) {
        if (!file_) return;
        file_.seekg(0, std::ios::end);
        const std::streamoff end = file_.tellg();
        // tellg gives -1 on failure; the size then stays 0 and Read refuses any request for bytes.
        if (end > 0) size_ = static_cast<uint64_t>(end);
    }
    uint64_t size() const { return size_; }
    // Exactly `count` bytes at `offset`, or nothing when they are not all there.
    std::optional<std::string> Read(uint64_t offset, uint64_t count) {
        // Testing the offset first keeps size_ - offset from wrapping; offset + count is not
        // formed because that sum could overflow.
        if (!file_ || offset > size_ || count > size_ - offset) return std::nullopt;
        std::string bytes(count, '\0');
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(bytes.data(), static_cast<std::streamsize>(count));
        if (!file_) return std::nullopt;
        return bytes;
    }

private:
    std::ifstream file_;
    uint64_t size_ = 0;
};

// Copies instead of casting, since the bytes need not be aligned for T. The caller makes sure that
// offset + sizeof(T) lies within `bytes`.
template <typename T>
T Load(const std::string& bytes, size_t offset = 0) {
    T value{};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

struct Section {
    uint32_t name;
    uint32_t type;
    uint32_t link;
    uint64_t offset;
    uint64_t size;
};

// One ELF class (32 or 64 bit); the file is little-endian, as the host.
template <typename Ehdr, typename Shdr>
std::optional<std::string> FindSection(FileReader& file) {
    auto headerBytes = file.Read(0, sizeof(Ehdr));
    if (!headerBytes) return std::nullopt;
    const auto header = Load<Ehdr>(*headerBytes);
    // An offset of 0 means the file has no section table. Entries larger than Shdr are accepted,
    // as the walk steps by e_shentsize and reads just the known front part.
    if (header.e_shoff == 0 || header.e_shentsize < sizeof(Shdr)) return std::nullopt;

    auto sectionAt = [&](uint64_t index) -> std::optional<Section> {
        auto bytes = file.Read(header.e_shoff + index * header.e_shentsize, sizeof(Shdr));
        if (!bytes) return std::nullopt;
        const auto s = Load<Shdr>(*bytes);
        return Section{s.sh_name, s.sh_type, s.sh_link, s.sh_offset, s.sh_size};
    };

    // Counts too large for the header live in the first section entry.
    uint64_t count = header.e_shnum;
    uint64_t names = header.e_shstrndx;
    if (count == 0 || names == SHN_XINDEX) {
        auto first = sectionAt(0);
        if (!first) return std::nullopt;
        if (count == 0) count = first->size;
        if (names == SHN_XINDEX) names = first->link;
    }
    if (count == 0 || count > kMaxSections || names >= count) return std::nullopt;

    auto nameTable = sectionAt(names);
    if (!nameTable || nameTable->type == SHT_NOBITS || nameTable->size > kMaxNameTableBytes) return std::nullopt;
    auto nameBytes = file.Read(nameTable->offset, nameTable->size);
    if (!nameBytes) return std::nullopt;

    const std::string_view wanted = kSectionName;
    // Entry 0 is reserved in ELF and describes no real section.
    for (uint64_t i = 1; i < count; ++i) {
        auto s = sectionAt(i);
        if (!s) return std::nullopt;
        if (s->name >= nameBytes->size()) continue;
        const char* name = nameBytes->data() + s->name;
        const size_t room = nameBytes->size() - s->name;
        // strnlen stays inside the table when a name lacks its NUL, and the length test keeps a
        // longer name with the same start from matching.
        if (strnlen(name, room) != wanted.size() || std::memcmp(name, wanted.data(), wanted.size()) != 0) continue;
        if (s->type == SHT_NOBITS || s->size > kMaxBlockBytes) return std::nullopt;
        return file.Read(s->offset, s->size);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadSection(const std::string& path) {
    FileReader file(path);
    auto ident = file.Read(0, EI_NIDENT);
    if (!ident || std::memcmp(ident->data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
    if ((*ident)[EI_DATA] != ELFDATA2LSB) return std::nullopt;
    switch ((*ident)[EI_CLASS]) {
        case ELFCLASS64: return FindSection<Elf64_Ehdr, Elf64_Shdr>(file);
        case ELFCLASS32: return FindSection<Elf32_Ehdr, Elf32_Shdr>(file);
        default: return std::nullopt;
    }
}

std::optional<std::string> FindValue(std::string_view block, std::string_view name) {
    // Texts run to their NUL or to the end of the block, whichever comes first.
    auto next = [&block](size_t& pos) {
        const size_t end = std::min(block.find('\0', pos), block.size());
        std::string_view text = block.substr(pos, end - pos);
        pos = end + 1;
        return text;
    };
    size_t pos = 0;
    while (pos < block.size()) {
        const std::string_view key = next(pos);
        if (key.empty()) break;
        // Without a closing NUL the name ran to the end of the block and left pos one past it,
        // where substr would throw; such a name has no value.
        if (pos > block.size()) break;
        const std::string_view value = next(pos);
        if (key == name) return std::string(value);
    }
    return std::nullopt;
}

std::string FileVersionOf(const std::string& path) {
    auto block = ReadSection(path);
    if (!block) return {};
    std::string version = FindValue(*block, "FileVersion").value_or(std::string());
    if (version.size() > kMaxValueChars) version.resize(kMaxValueChars);
    return version;
}

std::string ShownVersion(std::string_view fileVersion) {
    std::string text;
    for (char c : fileVersion.substr(0, kMaxValueChars)) {
        if (c == ' ') continue;
        text.push_back(c == ',' ? '.' : c);
    }
    if (text.size() > 5) text.erase(5, 2);
    if (text.size() > 3) text.erase(3, 1);
    return text;
}

// sizeof spans the NULs inside the block, where strlen would stop after "FileVersion". The
// literal's own closing NUL adds an empty name, which ends FindValue's walk.
std::string_view HostBlock() { return {kHostBlock, sizeof kHostBlock}; }

const void* HostBlockAddress() { return kHostBlock; }

}  // namespace version_block
