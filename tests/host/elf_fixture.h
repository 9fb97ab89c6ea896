// Small ELF files for the version block tests: a file header, a section name
// table and, when given, one data section; nothing else.
#pragma once

#include <elf.h>

#include <cstring>
#include <optional>
#include <string>

namespace tvtest {

struct ElfFixtureOptions {
    bool elf32 = false;
    bool bigEndian = false;
    std::string sectionName = ".tarvel_version";
};

template <typename Ehdr, typename Shdr>
std::string MakeElfOf(const std::optional<std::string>& data, const ElfFixtureOptions& o) {
    const std::string names = std::string("\0.shstrtab\0", 11) + o.sectionName + std::string(1, '\0');
    const size_t namesAt = sizeof(Ehdr);
    const size_t dataAt = namesAt + names.size();
    const size_t dataSize = data ? data->size() : 0;
    const size_t sectionsAt = (dataAt + dataSize + 7) & ~size_t{7};
    const int count = data ? 3 : 2;

    Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = o.elf32 ? ELFCLASS32 : ELFCLASS64;
    header.e_ident[EI_DATA] = o.bigEndian ? ELFDATA2MSB : ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_version = EV_CURRENT;
    header.e_ehsize = sizeof(Ehdr);
    header.e_shoff = sectionsAt;
    header.e_shentsize = sizeof(Shdr);
    header.e_shnum = static_cast<decltype(header.e_shnum)>(count);
    header.e_shstrndx = 1;

    Shdr sections[3]{};
    sections[1].sh_name = 1;
    sections[1].sh_type = SHT_STRTAB;
    sections[1].sh_offset = namesAt;
    sections[1].sh_size = names.size();
    sections[2].sh_name = 11;
    sections[2].sh_type = SHT_PROGBITS;
    sections[2].sh_offset = dataAt;
    sections[2].sh_size = dataSize;

    std::string file(sectionsAt + count * sizeof(Shdr), '\0');
    std::memcpy(file.data(), &header, sizeof header);
    std::memcpy(file.data() + namesAt, names.data(), names.size());
    if (data) std::memcpy(file.data() + dataAt, data->data(), dataSize);
    std::memcpy(file.data() + sectionsAt, sections, count * sizeof(Shdr));
    return file;
}

// An ELF file whose version section holds `data` (no such section when
// `data` is empty-optional).
inline std::string MakeElf(const std::optional<std::string>& data, const ElfFixtureOptions& o = {}) {
    return o.elf32 ? MakeElfOf<Elf32_Ehdr, Elf32_Shdr>(data, o) : MakeElfOf<Elf64_Ehdr, Elf64_Shdr>(data, o);
}

// A version block with the one value "FileVersion".
inline std::string VersionBlockOf(const std::string& fileVersion) {
    return std::string("FileVersion\0", 12) + fileVersion + std::string("\0\0", 2);
}

}  // namespace tvtest
