// Input files that are no regular files: every reader refuses a FIFO (which
// no one writes) or a folder at once instead of waiting in open().
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/storage/file_descriptor.h"
#include "control/buffer/formats/fuse_files.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/packages/md5_table.h"
#include "control/buffer/packages/pit_table.h"
#include "control/buffer/ufs/ufs_header.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/no_block.h"
#include "tests/support/test_env.h"

namespace {

using tvtest::ReturnsWithoutBlocking;

class InputFileTest : public tvtest::OwnedBufferTest {
protected:
    void SetUp() override {
        fifo = env.Path("pipe.bin");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        folder = env.Path("folder.bin");
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        Make(4096);
    }
    std::string fifo, folder;
};

TEST_F(InputFileTest, OpenRefusesEverythingButARegularFile) {
    const std::string regular = env.Path("plain.bin");
    tvtest::WriteFile(regular, "data");
    struct Case {
        std::string path;
        int error;  // 0: opened
    };
    const std::vector<Case> cases = {{regular, 0}, {fifo, EINVAL}, {folder, EISDIR}, {env.Path("none"), ENOENT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        bool blocked = !ReturnsWithoutBlocking(fifo, [&] {
            errno = 0;
            const int fd = tvbuf::OpenInputFile(c.path);
            EXPECT_EQ(fd >= 0 ? 0 : errno, c.error);
            if (fd >= 0) {
                // The descriptor reads as a blocking one.
                EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
                char bytes[4];
                EXPECT_EQ(read(fd, bytes, sizeof bytes), 4);
                close(fd);
            }
        });
        EXPECT_FALSE(blocked);
    }
}

TEST_F(InputFileTest, ReadersRefuseAFifoAndAFolderAtOnce) {
    struct Reader {
        const char* name;
        std::function<bool(const std::string&)> read;  // true: the reader took the file
    };
    const std::vector<Reader> readers = {
        {"hex load", [&](const std::string& p) { return tvbuf::LoadHexFile(buf, p, 0, 0, FALSE, &run) != 0; }},
        {"binary load", [&](const std::string& p) { return tvbuf::LoadBinaryFile(buf, p, 0, 0, &run) != 0; }},
        {"file range",
         [&](const std::string& p) {
             char head[16];
             return tvbuf::ReadFileRange(p, 0, head, sizeof head) != 0;
         }},
        {"JEDEC load",
         [&](const std::string& p) {
             uint32_t sum = 0, fuses = 0;
             return tvbuf::LoadJedecFile(buf, p, &sum, &fuses, &run) != 0;
         }},
        {"POF load", [&](const std::string& p) { return tvbuf::LoadPofFile(buf, p, &run) != 0; }},
        {"PIT file",
         [&](const std::string& p) {
             tvbuf::PitTable table;
             return tvbuf::ReadPitFile(p, 1 << 20, table) == tvbuf::PitStatus::kOk;
         }},
        {"MD5 package",
         [&](const std::string& p) {
             tvbuf::Md5TableBytes table{};
             tvbuf::TarHeaderBytes header{};
             return tvbuf::ReadMd5PackageTable(p, table, header);
         }},
        {"UFS header file",
         [&](const std::string& p) {
             tvbuf::UfsHeader block{};
             tvbuf::UfsPartitionFileNames names{};
             return tvbuf::ReadUfsHeaderFile(p, block, names);
         }},
        {"mass header", [&](const std::string& p) { return CMemoryMapFile::FileHasMassHeader(p) != 0; }},
    };
    for (const Reader& r : readers) {
        for (const std::string& path : {fifo, folder}) {
            SCOPED_TRACE(std::string(r.name) + " " + path);
            bool took = true;
            EXPECT_TRUE(ReturnsWithoutBlocking(fifo, [&] { took = r.read(path); }));
            EXPECT_FALSE(took);
        }
    }
    // The hex probe cannot open the file, which it reports as not binary;
    // what matters is that it returns.
    EXPECT_TRUE(ReturnsWithoutBlocking(fifo, [&] { tvbuf::FileLooksBinary(fifo); }));
}

}  // namespace
