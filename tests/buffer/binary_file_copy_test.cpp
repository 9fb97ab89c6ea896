// Binary loads and saves move their bytes between the files inside the
// kernel; these tests cover the ways that copy falls back, a copy error, and
// a save stopped half-way over an existing file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <set>
#include <string>

#include "control/buffer/formats/binary_files.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/test_env.h"

namespace {

using tvtest::ReadFile;
using tvtest::WriteFile;
constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t W = tvbuf::kWindowSize;

std::string RandomText(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    out[0] = '\0';  // never mistaken for hex text
    return out;
}

class BinaryFileCopyTest : public tvtest::OwnedBufferTest {
protected:
    void TearDown() override { tvbuf::SetCopyFaultForTest({}); }

    void Fill(const std::string& bytes) { ASSERT_TRUE(buf.WriteData(0, bytes.data(), bytes.size())); }
    std::string Contents(uint64_t offset, uint64_t length) {
        std::string out(length, '\0');
        EXPECT_TRUE(buf.ReadData(offset, out.data(), length));
        return out;
    }
    // Names of the plain files in the test's folder.
    std::set<std::string> Files() {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(env.root()))
            if (e.is_regular_file()) names.insert(e.path().filename().string());
        return names;
    }
};

// Whichever way the bytes go (copy_file_range, sendfile, or through memory,
// also switching half-way), a save over an older file and a load from an
// unaligned offset move exactly the range.
TEST_F(BinaryFileCopyTest, RefusedKernelCopiesFallBack) {
    const uint64_t size = 9 * MiB + 3 * W + 7;
    const std::string data = RandomText(size, 21);
    const std::string file = RandomText(5 * MiB + 11, 22);
    WriteFile(env.Path("in.bin"), file);
    struct Case {
        const char* name;
        tvbuf::CopyFault fault;
    } cases[] = {
        {"as the system does", {}},
        {"copy_file_range across file systems", {EXDEV, 0, 0}},
        {"neither kernel copy", {ENOSYS, EINVAL, 0}},
        {"copy_file_range refused half-way", {EOPNOTSUPP, 0, 3 * MiB + 5}},
        {"both refused half-way", {EINVAL, EOPNOTSUPP, MiB + 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(size);
        Fill(data);
        tvbuf::SetCopyFaultForTest(c.fault);
        const std::string saved = env.Path("saved.bin");
        WriteFile(saved, "an older file of that name");
        ASSERT_EQ(tvbuf::SaveBinaryFile(buf, saved, W - 3, size - 2, &run), 1);
        EXPECT_TRUE(ReadFile(saved) == data.substr(W - 3, size - 1 - (W - 3)));

        ASSERT_EQ(tvbuf::LoadBinaryFile(buf, env.Path("in.bin"), 7, W + 1, &run), 1);
        EXPECT_TRUE(Contents(W + 1, file.size() - 7) == file.substr(7));
        EXPECT_TRUE(Contents(0, W + 1) == data.substr(0, W + 1));
        const uint64_t after = W + 1 + file.size() - 7;
        EXPECT_TRUE(Contents(after, size - after) == data.substr(after));
        EXPECT_EQ(Files(), (std::set<std::string>{"in.bin", "saved.bin"}));
        buf.ReleaseFile();
    }
}

// Any other error of a kernel copy fails the operation (it is not retried
// through memory): the save leaves the older file as it was and no
// temporary file, the load reports FALSE.
TEST_F(BinaryFileCopyTest, CopyErrorFailsTheSaveAndTheLoad) {
    const uint64_t size = 6 * MiB + 5;
    Make(size);
    Fill(RandomText(size, 23));
    WriteFile(env.Path("in.bin"), RandomText(3 * MiB, 24));
    const std::string saved = env.Path("saved.bin");
    WriteFile(saved, "the older file");
    for (const tvbuf::CopyFault& fault : {tvbuf::CopyFault{EIO, 0, 2 * MiB}, tvbuf::CopyFault{EXDEV, ENOSPC, MiB}}) {
        SCOPED_TRACE(fault.copyRangeError);
        tvbuf::SetCopyFaultForTest(fault);
        EXPECT_EQ(tvbuf::SaveBinaryFile(buf, saved, 0, size - 1, &run), FALSE);
        EXPECT_EQ(ReadFile(saved), "the older file");
        EXPECT_EQ(tvbuf::LoadBinaryFile(buf, env.Path("in.bin"), 0, 0, &run), FALSE);
        EXPECT_EQ(Files(), (std::set<std::string>{"in.bin", "saved.bin"}));
    }
}

// A save over an existing file stopped between two pieces returns FALSE
// and leaves the old file and no temporary, on the kernel path and through
// memory.
TEST_F(BinaryFileCopyTest, StoppedSaveKeepsTheOldFile) {
    const uint64_t size = 9 * MiB;
    for (const tvbuf::CopyFault& fault : {tvbuf::CopyFault{}, tvbuf::CopyFault{ENOSYS, ENOSYS, 0}}) {
        SCOPED_TRACE(fault.copyRangeError);
        Make(size);
        Fill(RandomText(size, 25));
        tvbuf::SetCopyFaultForTest(fault);
        const std::string saved = env.Path("saved.bin");
        WriteFile(saved, "the older file");
        tvbuf::RunFlag flag{1};
        host.ClearRunFlagAt(2, &flag);  // at the first position, 8 MiB in
        EXPECT_EQ(tvbuf::SaveBinaryFile(buf, saved, 0, size - 1, &flag), FALSE);
        host.ClearRunFlagAt(0, nullptr);
        EXPECT_EQ(flag.load(), 0);
        EXPECT_EQ(ReadFile(saved), "the older file");
        EXPECT_EQ(Files(), std::set<std::string>{"saved.bin"});
        buf.ReleaseFile();
    }
}

}  // namespace
