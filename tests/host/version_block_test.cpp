/*
 * Checks how version texts are read from an ELF file's version section and shortened for display.
 * The text tests pass ready-made strings straight to ShownVersion and FindValue. The file tests
 * wrap such blocks in ELF images built in memory, write them to disk and read them back through
 * FileVersionOf or ReadSection; input that can't be used has to give an empty text or nullopt. The
 * last test reads real binaries, so the control module must already be built.
 */
#include "host/version_block.h"

#include <gtest/gtest.h>

#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "tests/host/elf_fixture.h"
#include "tests/support/test_env.h"

namespace {

using version_block::FileVersionOf;
using version_block::FindValue;
using version_block::ShownVersion;

struct ShownCase {
    const char* fileVersion;
    const char* shown;
};

TEST(VersionTextTest, ShownVersionRule) {
    const ShownCase cases[] = {
        {"1, 9, 9, 0", "1.99"},
        {"1, 1, 7, 0", "1.17"},
        {"2,0,1,0", "2.01"},
        {"1, 10, 2, 0", "1.1.0"},  // cut by position all the same
        {"", ""},
        {"1", "1"},
        {"1, 2", "1.2"},
        {"1, 2, 3", "1.23"},
        {"1, 2, 3, 4, 5", "1.23.5"},
        {"  ,, ", ".."},
        {"abcdefgh", "abceh"},
    };
    for (const ShownCase& c : cases) EXPECT_EQ(ShownVersion(c.fileVersion), c.shown) << '"' << c.fileVersion << '"';
}

TEST(VersionTextTest, LongVersionIsCutBeforeTheEdits) {
    const std::string longText(300, '7');
    // The 3 stands for the three characters the edits remove. With the cut made last, later sevens
    // would fill their places.
    EXPECT_EQ(ShownVersion(longText), std::string(version_block::kMaxValueChars - 3, '7'));
}

TEST(VersionTextTest, ValuesArePairedByPosition) {
    using namespace std::string_literals;
    // A value that spells a name is not taken for one.
    const std::string block = "Comment\0FileVersion\0FileVersion\0"s "1, 2, 3, 4\0\0"s;
    // Read in pairs, the block is Comment = "FileVersion", then FileVersion = "1, 2, 3, 4". A
    // plain text search would stop at the first pair's value.
    EXPECT_EQ(FindValue(block, "FileVersion"), "1, 2, 3, 4");
    EXPECT_EQ(FindValue(block, "Comment"), "FileVersion");
    EXPECT_EQ(FindValue(block, "Missing"), std::nullopt);
    // Nothing after the closing empty name counts; an unterminated last value does.
    EXPECT_EQ(FindValue("\0FileVersion\0" "9\0"s, "FileVersion"), std::nullopt);
    // The literal is split after \0 because "\01" would be read as a single octal escape.
    EXPECT_EQ(FindValue("FileVersion\0" "1, 0"s, "FileVersion"), "1, 0");
    EXPECT_EQ(FindValue("FileVersion"s, "FileVersion"), std::nullopt);
}

class VersionFileTest : public tvtest::IsolatedTest {};

TEST_F(VersionFileTest, FileVersionOfFiles) {
    using tvtest::ElfFixtureOptions;
    using tvtest::MakeElf;
    using tvtest::VersionBlockOf;
    const std::string good = MakeElf(VersionBlockOf("1, 9, 9, 0"));
    struct Case {
        const char* name;
        std::string bytes;
        const char* expected;
    };
    const Case cases[] = {
        {"elf64", good, "1, 9, 9, 0"},
        {"elf32", MakeElf(VersionBlockOf("3, 4, 5, 6"), ElfFixtureOptions{.elf32 = true}), "3, 4, 5, 6"},
        {"no section", MakeElf(std::nullopt), ""},
        {"other section", MakeElf(VersionBlockOf("1"), ElfFixtureOptions{.sectionName = ".tarvel_versions"}), ""},
        {"no FileVersion", MakeElf(std::string("ProductName\0Tarvel\0\0", 20)), ""},
        {"empty block", MakeElf(std::string()), ""},
        {"big-endian", MakeElf(VersionBlockOf("1"), ElfFixtureOptions{.bigEndian = true}), ""},
        {"section table cut", good.substr(0, good.size() - 10), ""},
        {"header only", good.substr(0, 64), ""},
        {"not elf", "FileVersion\0" "1, 2, 3, 4\0", ""},
        {"empty file", "", ""},
    };
    for (const Case& c : cases) {
        const std::string path = env.Path(c.name);
        tvtest::WriteFile(path, c.bytes);
        EXPECT_EQ(FileVersionOf(path), c.expected) << c.name;
    }
    EXPECT_EQ(FileVersionOf(env.Path("missing")), "");
    EXPECT_EQ(FileVersionOf(env.root()), "");  // a folder
}

TEST_F(VersionFileTest, SectionOutsideTheFileIsRefused) {
    std::string file = tvtest::MakeElf(tvtest::VersionBlockOf("1, 0, 0, 0"));
    // Point the version section's data past the end of the file.
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    Elf64_Shdr section;
    // Entry 0 of an ELF section table is the reserved null section; the fixture's version section
    // is expected at index 2.
    const size_t at = header.e_shoff + 2 * sizeof(Elf64_Shdr);
    std::memcpy(&section, file.data() + at, sizeof section);
    // The data still starts inside the file, 4 bytes before its end, but its unchanged size runs
    // past it. Checking the offset alone would let this through.
    section.sh_offset = file.size() - 4;
    std::memcpy(file.data() + at, &section, sizeof section);
    tvtest::WriteFile(env.Path("bad"), file);
    EXPECT_EQ(version_block::ReadSection(env.Path("bad")), std::nullopt);
}

TEST(VersionModuleTest, ProgramAndControlModuleCarryTheirBlocks) {
    // This test program links the host, so it carries the host's block.
    EXPECT_EQ(FileVersionOf("/proc/self/exe"), "1, 9, 9, 0");
    EXPECT_EQ(ShownVersion(FileVersionOf("/proc/self/exe")), "1.99");

    // The control module carries the texts of its model table.
    const std::string module = std::string(TARVEL_BIN_DIR) + "/TarvelKActiveXA.so";
    const auto block = version_block::ReadSection(module);
    // Stops here when there is no block, since the lines below dereference it.
    ASSERT_TRUE(block);
    const ModelValues& k = TarvelKValues();
    EXPECT_EQ(FindValue(*block, "FileVersion"), k.fileVersion);
    EXPECT_EQ(FindValue(*block, "FileDescription"), k.fileDescription);
    EXPECT_EQ(FindValue(*block, "InternalName"), k.internalName);
    EXPECT_EQ(FindValue(*block, "OriginalFilename"), k.originalFilename);
}

}  // namespace
