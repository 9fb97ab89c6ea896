// Package files the firmware tests write: zip files of stored entries and
// program files carrying a version section.
#pragma once

#include <elf.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace linktest {

// Low byte first, as zip files store numbers: 0x1234 becomes 34 12. Bits above the sixteenth are
// dropped.
inline void Put16(std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, unsigned long v) {
    Put16(s, v & 0xFFFF);
    Put16(s, (v >> 16) & 0xFFFF);
}

// A zip file of stored entries, in the given order.
inline std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, central;
    for (const auto& [name, data] : entries) {
        const unsigned long crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
        // Taken before the entry is appended, so it points at the entry's local header; the first
        // one is 0.
        const unsigned long offset = out.size();
        // These fields stand in the same order in the local header and in the central record, so
        // they are built once and used in both.
        std::string common;
        Put16(common, 20);  // version needed
        Put16(common, 0);   // flags
        Put16(common, 0);   // stored
        Put16(common, 0);
        Put16(common, 0x21);  // time and date
        Put32(common, crc);
        // Stored data is not compressed, so the compressed and the full size are equal.
        Put32(common, data.size());
        Put32(common, data.size());
        Put16(common, name.size());
        Put16(common, 0);
        out += "PK\x03\x04" + common + name + data;
        // The zero byte is added as a char, because a string literal would end at it.
        central += std::string("PK\x01\x02") + '\x14' + '\x00' + common;
        Put16(central, 0);  // comment
        Put16(central, 0);  // disk
        Put16(central, 0);  // internal attributes
        Put32(central, 0);  // external attributes
        Put32(central, offset);
        central += name;
    }
    const unsigned long centralOffset = out.size();
    out += central + "PK\x05\x06";
    Put16(out, 0);
    Put16(out, 0);
    // The count is written twice, for this disk and for the whole archive.
    Put16(out, entries.size());
    Put16(out, entries.size());
    Put32(out, central.size());
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}

// A minimal ELF file whose version section holds the given pairs.
inline std::string ElfWithVersion(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The length is given because the text begins with a zero byte. The names start at offsets 1
    // and 11, which sh_name uses below.
    const std::string names("\0.shstrtab\0.tarvel_version\0", 27);
    std::string block;
    // The pair A, 1 becomes A, zero, 1, zero; one more zero ends the list, 5 bytes in all.
    for (const auto& [n, v] : pairs) block += n + '\0' + v + '\0';
    block += '\0';
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_version = EV_CURRENT;
    eh.e_ehsize = sizeof eh;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 3;
    eh.e_shstrndx = 1;
    // The section table comes last: with that 5-byte block it starts at 64 + 27 + 5 = 96.
    eh.e_shoff = sizeof eh + names.size() + block.size();
    // Entry 0 stays all zero, as ELF reserves it.
    Elf64_Shdr sh[3]{};
    sh[1].sh_name = 1;
    sh[1].sh_type = SHT_STRTAB;
    sh[1].sh_offset = sizeof eh;
    sh[1].sh_size = names.size();
    sh[2].sh_name = 11;
    sh[2].sh_type = SHT_PROGBITS;
    sh[2].sh_offset = sizeof eh + names.size();
    sh[2].sh_size = block.size();
    std::string file(reinterpret_cast<const char*>(&eh), sizeof eh);
    // The parts must follow in this order, since the offsets above were computed from it.
    file += names + block;
    file.append(reinterpret_cast<const char*>(sh), sizeof sh);
    return file;
}

}  // namespace linktest
