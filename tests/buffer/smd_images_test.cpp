/*
 * Tests four image commands (types 259, 260, 276 and 289) by running them on files written from
 * known layouts and comparing the whole buffer, its sums, the message requests and the device
 * record with values worked out here. A test selects a device record, scripts the dialog answer
 * and then runs the command; the selection comes first because it sets the ID pattern, device size
 * and checksum range the command works with. Successful runs expect the buffer re-sized to the
 * image, refusals expect it as SetUp left it, and loads that fail midway expect the new size
 * filled with one clear value.
 */
#include "control/buffer/images/smd_images.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "control/buffer/images/image_headers.h"
#include "control/buffer/images/sparse_image.h"
#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "platform/desktop.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/smd_image_fixtures.h"
#include "tests/buffer/sparse_writer.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"
#include "tests/support/outside_tools.h"

using namespace tvbuf;
using namespace tvtest::merges;

namespace {

using tvtest::Quote;
using tvtest::Shell;
using tvtest::Tool;
// The merge stamps this name into a 20-byte field of the main header, so its 15 characters fit
// without being cut.
constexpr const char* kDevice = "KLMAG2GEAC-B031";
// The type-276 tag "EMMCSMDIMG2" begins with the same ten bytes, so this pattern alone can't tell
// the two forms apart; the "no 276 tag" case depends on the eleventh byte.
constexpr const char* kSmdTag = "EMMCSMDIMG";  // the device's ID pattern at 0

// Errors go out as request kind 0, which is why the re-size test can look for the prefix
// "UM_MESSAGE_REQUEST 0 ".
std::string Error(const std::string& text) { return Request(0, text); }
const std::string kNotSmd = Warning("The selected file is not eMMC SMD image file.");
const std::string kNotCache = Warning("The selected file is not Cache SMD image file.");
const std::string kTooLarge = Warning("The file size is bigger the buffer.");
const std::string kNotExt4 = Warning("The selected file is not Ext4 Compressed Image file.");
const std::string kImageCut = Warning("The image file is shorter than the partitions its header lists.");
const std::string kNoPartition = Warning("The partition of the Cache SMD image is not in the eMMC SMD image.");
const std::string kCreateFailed = Error("Create buffer failed.");

// Answers the open-file dialogs with a scripted path (nothing: Cancel).
class ScriptedDesktop final : public platform::IDesktop {
public:
    // The request is recorded before the answer is given, so a cancelled dialog is recorded as
    // well.
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest& r) override {
        requests.push_back(r);
        return answer;
    }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    // Answers at once and records nothing, so a message box neither blocks a test nor shows up in
    // its expectations.
    int MessageBox(HWND, platform::BoxKind, const std::string&, const std::string&) override { return IDOK; }
    std::optional<std::string> answer;
    std::vector<platform::FileDialogRequest> requests;
};

// Smd goes with type 260, Smd2 with 276, Ext4 with 289 and Merge with 259; the tests select the
// matching algorithm before they call Run.
enum class Command { Smd, Smd2, Ext4, Merge };

// Fixture shared by the commands: it owns the scripted desktop and the returned path, and wraps
// device selection, dialog answers and the call itself, so that a test holds little more than its
// files and expectations.
class SmdImagesTest : public MergeBufferTest {
protected:
    void SetUp() override {
        platform::SetDesktop(&desktop);
        // A fatal failure in the helper would otherwise return from the helper alone; this form
        // ends SetUp too, so no device is selected on a half-made buffer.
        ASSERT_NO_FATAL_FAILURE(MakeBefore());
        Select(260);
    }
    void TearDown() override {
        // The platform layer holds a plain pointer to a member of this fixture, so it is taken
        // back before the fixture is destroyed.
        platform::SetDesktop(nullptr);
        MergeBufferTest::TearDown();
    }

    // The selected device: the tag as its ID pattern, `deviceBytes` large,
    // sums from `start` to `end`.
    void Select(uint16_t algorithm, int64_t start = 0, int64_t end = kBeforeEnd, int64_t deviceBytes = 1 << 24) {
        TVKDeviceRecord r = MergeDevice(kDevice, algorithm, deviceBytes, start);
        // The default end is that of the old buffer, which lets a test see whether a re-size moved
        // the record's range end or left it alone.
        r.ChecksumEnd = end;
        r.Id[0].Offset = 0;
        r.Id[0].Count = 10;
        std::memcpy(r.Id[0].Bytes, kSmdTag, 10);
        UseDevice(r);
    }

    // The dialog answers with `main` (and, for the merge, `cache`).
    void Choose(const std::optional<std::string>& main, const std::string& cache = {}) {
        // Both ways of asking are scripted: the single-file commands read the desktop's answer,
        // the merge reads the two paths of its form. A test can therefore call Choose without
        // regard to the command that follows.
        desktop.answer = main;
        // The paths are captured by value because the callback runs after Choose has returned.
        // Returning false stands for Cancel and leaves the form's paths unset.
        AnswerDialog<emmc_files::SmdFiles>("CEMMCFileOpenDlg", [main, cache](emmc_files::SmdFiles& form) {
            if (!main) return false;
            form.MainFilePath = *main;
            form.CacheFilePath = cache;
            return true;
        });
    }
    BOOL Run(Command c) {
        // The context points at `run`, so a message handler can stop a load by setting it to 0.
        // The last value, 0xEE, is what a failed SMD load fills the buffer with; the ext4 command
        // clears to 0x00 whatever is passed here.
        ImageCommandContext ctx{buf, 0, bufferEnd, &run, 0xEE};
        // Without this a path left by an earlier case could satisfy a later check.
        path.clear();
        switch (c) {
            case Command::Smd: return OpenEmmcSmdImage(ctx, path);
            case Command::Smd2: return OpenEmmcSmdImage2(ctx, path);
            case Command::Ext4: return OpenExt4CompressedImage(ctx, path);
            case Command::Merge: return MergeEmmcCacheSmd(ctx, path);
        }
        return FALSE;
    }

    // The buffer as SetUp left it.
    void ExpectUntouched() {
        // A refused command must leave the buffer mapped as well as unchanged, so the mapping is
        // checked ahead of the base class's comparison.
        EXPECT_TRUE(buf.HasMapping());
        MergeBufferTest::ExpectUntouched();
    }
    // The sums are compared as text because the same strings are later written into the merged
    // header.
    void ExpectSums(const Sums& s) {
        EXPECT_EQ(Hex4(buf.BufferChecksum()), s.checksum);
        EXPECT_EQ(Hex4(buf.BufferCRC()), s.crc);
    }
    // The log's "// " lines.
    Lines LogLines() {
        Lines out;
        for (const std::string& text : MergeBufferTest::LogLines())
            if (text.rfind("// ", 0) == 0) out.push_back(text);
        return out;
    }

    ScriptedDesktop desktop;
    std::string path;
};

// ---- Types 260 and 276 --------------------------------------------------------

TEST_F(SmdImagesTest, SmdImagesAreSizedByTheirHeaderAndSummed) {
    // The sizes add up to 14429 bytes, so the type-260 image has 1536 + 14429 = 15965 bytes and
    // the type-276 image 2560 + 14429 = 16989. The odd last size shows that the buffer isn't
    // rounded up to a sector.
    const std::vector<Part> parts = {{1, 4096, "boot"}, {7, 10000, "system"}, {9, 333, "cache"}};
    struct Case {
        const char* name;
        Command command;
        Bytes image;
        Bytes trailer;    // file bytes behind the image, not loaded
        int64_t start;    // record's checksum range start
        bool recordEnd;   // the re-size sets the record's range end
    } cases[] = {
        {"260", Command::Smd, SmdImage(parts, 1), "", 0, true},
        {"260 range behind the header, file longer", Command::Smd, SmdImage(parts, 2), Random(777, 3), 1536, true},
        {"276", Command::Smd2, SmdImage(parts, 4, true), "", 0, false},
        {"276 range behind the header", Command::Smd2, SmdImage(parts, 5, true), Random(100, 6), 2560, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Selecting again in each round also puts the record's range end back to the old buffer's,
        // which the previous round may have moved.
        Select(c.command == Command::Smd ? 260 : 276, c.start);
        const std::string file = Written("image.smd", c.image + c.trailer);
        Choose(file);
        ASSERT_TRUE(Run(c.command));
        EXPECT_EQ(path, file);
        // Counts the image without its trailer: the size must come from the header's partition
        // sizes, not from the file's length.
        const uint64_t n = c.image.size();
        EXPECT_EQ(buf.BufferSize(), n);
        EXPECT_EQ(bufferEnd, n - 1);
        // Type 260 moves the record's end to the last image byte, while type 276 leaves it where
        // it was.
        EXPECT_EQ(Record().ChecksumEnd, c.recordEnd ? static_cast<int64_t>(n - 1) : kBeforeEnd);
        EXPECT_TRUE(Contents() == c.image);
        // The sums run to the last image byte in both forms, even for type 276, whose record still
        // shows the old end. A start of 1536 or 2560 keeps the header out of them.
        ExpectSums(Expected(c.image, static_cast<uint64_t>(c.start), n - 1));
        EXPECT_EQ(Requests(), (Lines{kFileLoad, kChecksumStarted, kCRCStarted}));
        // A fatal check, since the lines below index the first request.
        ASSERT_EQ(desktop.requests.size(), 1u);
        EXPECT_EQ(desktop.requests[0].filter, "eMMC SMD Image File(*.*)|*.*||");
        EXPECT_EQ(desktop.requests[0].defaultExtension, "*.*");
        EXPECT_TRUE(desktop.requests[0].initialPath.empty());
        // Dropped so that the count of one holds again in the next round.
        desktop.requests.clear();
    }
}

TEST_F(SmdImagesTest, SmdRefusalsLeaveTheBufferAsItWas) {
    const std::vector<Part> parts = {{1, 4096, "boot"}, {2, 8192, "system"}};
    // The image has 1536 + 4096 + 8192 = 13824 bytes, its type-276 counterpart 2560 + 12288 =
    // 14848. The size cases below stand one byte to the wrong side of a limit, except the cut
    // type-276 file, which ends after its first partition.
    const Bytes image = SmdImage(parts, 7);
    Bytes otherTag = image;
    // Index 3 lies inside the ten-byte ID pattern, so the change is enough for a refusal.
    otherTag[3] = 'X';
    const Bytes image2 = SmdImage(parts, 8, true);
    constexpr int64_t kDevice16M = 1 << 24;
    // The messages fix the order of the checks: a wrong tag is refused before "File Load" is
    // announced, while a short header, missing partition bytes or too small a device are reported
    // after it. In all of them the buffer must not have been touched yet.
    struct Case {
        const char* name;
        Command command;
        std::optional<Bytes> file;  // nothing: the dialog is cancelled
        Lines messages;
        int64_t deviceBytes = kDevice16M;
    } cases[] = {
        {"cancel", Command::Smd, std::nullopt, {}},
        {"cancel 276", Command::Smd2, std::nullopt, {}},
        {"ID pattern differs", Command::Smd, otherTag, {kNotSmd}},
        {"no 276 tag", Command::Smd2, image, {kNotSmd}},
        {"shorter than the header", Command::Smd, image.substr(0, 1535), {kFileLoad, kNotSmd}},
        {"276 shorter than its header", Command::Smd2, image2.substr(0, 2559), {kFileLoad, kNotSmd}},
        {"shorter than the partitions", Command::Smd, image.substr(0, image.size() - 1), {kFileLoad, kImageCut}},
        {"276 shorter than the partitions", Command::Smd2, image2.substr(0, 2560 + 4096), {kFileLoad, kImageCut}},
        {"larger than the device", Command::Smd, image, {kFileLoad, kTooLarge},
         static_cast<int64_t>(image.size() - 1)},
        {"276 larger than the device", Command::Smd2, image2, {kFileLoad, kTooLarge},
         static_cast<int64_t>(image2.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.command == Command::Smd ? 260 : 276, 0, kBeforeEnd, c.deviceBytes);
        Choose(c.file ? std::optional<std::string>(Written("refused.smd", *c.file)) : std::nullopt);
        EXPECT_FALSE(Run(c.command));
        EXPECT_EQ(Requests(), c.messages);
        // The cases share one buffer, so a refusal that changed it would also fail the cases after
        // it.
        ExpectUntouched();
    }
    // Exactly as large as the device is taken.
    Select(260, 0, kBeforeEnd, static_cast<int64_t>(image.size()));
    // With a device of 13824 bytes the same image loads, so the limit itself is allowed; at 13823
    // it was refused above.
    Choose(Written("fits.smd", image));
    EXPECT_TRUE(Run(Command::Smd));
    EXPECT_EQ(buf.BufferSize(), image.size());
}

// ---- Re-size failure and files that change while they load ----------------------

TEST_F(SmdImagesTest, FailedResizeMapsTheOldBufferAgain) {
    const Bytes image = SmdImage({{1, 70000, "system"}}, 10);
    // Only reservations larger than the old buffer fail. The image needs 71536 bytes and is turned
    // down, while mapping the old size again still succeeds, which is the recovery under test.
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t size) { return size > kBeforeSize ? ENOSPC : 0; });
    Choose(Written("image.smd", image));
    EXPECT_FALSE(Run(Command::Smd));
    const Lines got = Requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], kFileLoad);
    // The wording after the prefix comes from the operating system and can differ, so just the
    // kind of message is checked.
    EXPECT_EQ(got[1].rfind("UM_MESSAGE_REQUEST 0 ", 0), 0u);  // the system's text
    EXPECT_EQ(got[2], kCreateFailed);
    ExpectUntouched();
    // Later commands still work on the old buffer.
    EXPECT_TRUE(buf.WriteData(kBeforeSize - 4, "abcd", 4));
    EXPECT_EQ(Contents(kBeforeSize - 4, 4), "abcd");
}

// By the time the change strikes, the buffer already has its new size and the old contents are
// gone. The expected result is therefore not the old buffer but a fill with 0xEE and an error that
// names the changed file.
TEST_F(SmdImagesTest, FileThatShrinksOrGoesAwayWhileLoadingIsAnError) {
    const Bytes image = SmdImage({{1, 200000, "system"}}, 11);
    const Bytes cache = CacheImage(1, "csc", 512, Random(5000, 12));
    struct Case {
        const char* name;
        Command command;
        // On POSIX systems an unlinked file stays readable through a descriptor that is already
        // open, yet the cases that remove the file expect the same error as those that cut it.
        std::function<void(const std::string&)> change;  // on the first progress range
        bool cacheChanges;
    } cases[] = {
        {"260 truncated", Command::Smd, [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 3000), 0); }, false},
        {"260 removed", Command::Smd, [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, false},
        {"259 main truncated", Command::Merge, [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 3000), 0); },
         false},
        {"259 cache removed", Command::Merge, [](const std::string& p) { ASSERT_EQ(unlink(p.c_str()), 0); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.command == Command::Smd ? 260 : 259);
        // Written anew in each round because the previous one truncated or removed one of them.
        const std::string main = Written("image.smd", image), cacheFile = Written("cache.csc", cache);
        const std::string changing = c.cacheChanges ? cacheFile : main;
        Choose(main, cacheFile);
        int ranges = 0;
        const int wanted = c.cacheChanges ? 2 : 1;  // the cache range follows the main image
        host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
            // The counter grows on range messages only, as the message test comes first. Comparing
            // for equality makes the change happen once, even if more ranges follow.
            if (m.msg == UM_PROGRESS_RANGE && ++ranges == wanted) c.change(changing);
            return 0;
        });
        EXPECT_FALSE(Run(c.command));
        // The handler refers to locals of this round, so it is taken off before they go out of
        // scope.
        host.OnMessage({});
        const Lines got = Requests();
        ASSERT_GE(got.size(), 2u);
        // The fill comes before the error, so the buffer is already cleared when the user is told
        // that it was.
        EXPECT_EQ(got[got.size() - 2], kFillStarted);
        EXPECT_EQ(got.back(), Error("File Load failed: " + changing +
                                    " changed while it was read. The buffer was cleared to 0xEE."));
        EXPECT_EQ(buf.BufferSize(), image.size());
        // When the cache file is the one that changes, the main image's bytes are cleared too; no
        // half-merged image stays behind.
        EXPECT_TRUE(Contents() == Bytes(image.size(), '\xEE'));
    }
}

TEST_F(SmdImagesTest, StopDuringTheLoadEndsWithoutAnError) {
    const Bytes image = SmdImage({{1, 300000, "system"}}, 19);
    Choose(Written("image.smd", image));
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        // The stop arrives at the first progress position, in the middle of the copy, through the
        // pointer Run put into the context.
        if (m.msg == UM_PROGRESS_POS) run = 0;
        return 0;
    });
    EXPECT_FALSE(Run(Command::Smd));
    host.OnMessage({});
    // Nothing may follow the load message: a stop starts no sums, no fill and no error text.
    EXPECT_EQ(Requests(), Lines{kFileLoad});
    EXPECT_EQ(buf.BufferSize(), image.size());  // the re-size stays
}

// ---- Type 259 -------------------------------------------------------------------

TEST_F(SmdImagesTest, CacheMergePlacesTheCacheDataAndStampsTheIdentity) {
    // The offsets follow from the sizes: 1536, 5632, 14632 and 20632, with the image ending at
    // 21144. Two entries share id 8, and the data must go to the first of them.
    const std::vector<Part> parts = {{3, 4096, "boot"}, {5, 9000, "system"}, {8, 6000, "cache"}, {8, 512, "late"}};
    struct Case {
        const char* name;
        uint32_t cacheId;
        size_t entry;      // the main entry that takes the cache data
        uint32_t dataAt;   // of the cache data in its file
        size_t dataBytes;  // shorter than the partition: the rest stays the main image's
        int64_t start;
    } cases[] = {
        {"first of two equal ids", 8, 2, 512, 6000, 0},
        {"short cache data, far offset", 8, 2, 4000, 2500, 1536},
        {"first entry", 3, 0, 600, 4096, 1536},
        {"longer cache data is cut at the partition", 5, 1, 512, 9500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(259, c.start);
        const Bytes main = SmdImage(parts, 13);
        const Bytes data = Random(c.dataBytes, 14);
        // The name carries the entry number, so a name written into the wrong entry can't match by
        // chance.
        const std::string cacheName = "csc-" + std::to_string(c.entry);
        const std::string mainPath = Written("main.smd", main);
        Choose(mainPath, Written("cache.csc", CacheImage(c.cacheId, cacheName, c.dataAt, data)));
        ASSERT_TRUE(Run(Command::Merge));
        // The command reports the main file's path, not the cache's.
        EXPECT_EQ(path, mainPath);

        // The image the sums cover: the main image with the cache data.
        Bytes merged = main;
        // Entries begin at 16 and take 64 bytes each, with the data offset in their second word.
        // For entry 2 that gives 16 + 128 = 144, and the word at 148 reads 14632.
        const size_t at = 16 + 64 * c.entry;
        const uint32_t partAt = Le32(reinterpret_cast<const uint8_t*>(merged.data()) + at + 4);
        const size_t partBytes = parts[c.entry].size;
        // Both lengths are the smaller of partition and data, so the image keeps its size. With
        // 2500 bytes for a partition of 6000 the last 3500 stay the main image's; of 9500 bytes
        // for one of 9000 the last 500 are dropped.
        merged.replace(partAt, std::min(partBytes, data.size()), data.substr(0, partBytes));
        // Taken before the name and identity go in, because the identity holds these very sums.
        // With a start of 0 the sums thus cover the header as it was loaded, not as it ends up.
        const Sums sums = Expected(merged, static_cast<uint64_t>(c.start), merged.size() - 1);
        ExpectSums(sums);
        // Then the header: the cache's name in the entry, the identity.
        merged.replace(at + 32, 32, Field(cacheName, 32));
        // The 16 entries end at 16 + 16 * 64 = 1040, so the identity at 1072 lies clear of them.
        // Its 30 bytes are 20 for the device name and 5 for each sum, which puts the checksum at
        // 1092 and the CRC at 1097.
        merged.replace(1072, 30, Field(kDevice, 20) + Field(sums.checksum, 5) + Field(sums.crc, 5));
        EXPECT_EQ(buf.BufferSize(), main.size());
        EXPECT_EQ(bufferEnd, main.size() - 1);
        EXPECT_EQ(Record().ChecksumEnd, static_cast<int64_t>(main.size() - 1));
        EXPECT_TRUE(Contents() == merged);
        EXPECT_EQ(Requests(), (Lines{kFileLoad, kChecksumStarted, kCRCStarted}));
    }
}

// As in the single-image refusals, both tags are judged before the load is announced, and sizes
// and partitions after it. The expected messages pin that order, and each refusal must come before
// the old buffer is given up.
TEST_F(SmdImagesTest, CacheMergeRefusals) {
    const std::vector<Part> parts = {{3, 4096, "boot"}, {5, 9000, "system"}};
    const Bytes main = SmdImage(parts, 15);
    const Bytes cache = CacheImage(5, "csc", 512, Random(3000, 16));
    Bytes otherTag = main;
    otherTag[0] = 'X';
    Bytes tagByte = cache;
    tagByte[12] = '\x01';  // "CSCSMDIMG" then a non-zero byte
    Bytes zeroSize = main;
    Put32(zeroSize, 16 + 64 * 1, 0);
    // The file shrinks by the 9000 bytes its header no longer lists. It then agrees with its
    // header, so the empty partition is what gets refused rather than a file that is too short.
    zeroSize.resize(main.size() - 9000);
    Bytes pastImage = main;
    // The offset becomes 5633 and 5633 + 9000 = 14633, one byte past the 14632-byte image. The
    // sizes are unchanged, so the check on the file's length still passes.
    Put32(pastImage, 16 + 64 * 1 + 4, 1536 + 4096 + 1);  // the partition runs past the image
    Bytes farData = cache;
    // The data offset equals the file's length of 3512, which leaves no cache data at all.
    Put32(farData, 20, static_cast<uint32_t>(cache.size()));
    struct Case {
        const char* name;
        std::optional<Bytes> main;  // nothing: cancelled
        Bytes cache;
        Lines messages;
        int64_t deviceBytes = 1 << 24;
    } cases[] = {
        {"cancel", std::nullopt, cache, {}},
        {"main ID pattern differs", otherTag, cache, {kNotSmd}},
        {"cache tag with a non-zero byte", main, tagByte, {kNotCache}},
        {"cache shorter than its tag", main, cache.substr(0, 15), {kNotCache}},
        {"cache shorter than its header", main, cache.substr(0, 511), {kFileLoad, kNotCache}},
        {"main shorter than its header", main.substr(0, 1535), cache, {kFileLoad, kNotSmd}},
        {"main shorter than its partitions", main.substr(0, main.size() - 1), cache, {kFileLoad, kImageCut}},
        {"no partition of the cache's id", main, CacheImage(4, "csc", 512, Random(3000, 17)),
         {kFileLoad, kNoPartition}},
        {"partition of no bytes", zeroSize, cache, {kFileLoad, kNoPartition}},
        {"partition past the image", pastImage, cache, {kFileLoad, kNoPartition}},
        {"cache data past its file", main, farData, {kFileLoad, kNotCache}},
        {"larger than the device", main, cache, {kFileLoad, kTooLarge}, static_cast<int64_t>(main.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(259, 0, kBeforeEnd, c.deviceBytes);
        Choose(c.main ? std::optional<std::string>(Written("main.smd", *c.main)) : std::nullopt,
               Written("cache.csc", c.cache));
        EXPECT_FALSE(Run(Command::Merge));
        EXPECT_EQ(Requests(), c.messages);
        ExpectUntouched();
    }
}

// ---- Type 289 on real ext4 file systems -------------------------------------------

// The buffer takes the extent map the expansion writes: the data, the sparse
// buffer size + 516, or the data with its map when that is longer (64, 128,
// ... records behind data that does not end in a gap).
TEST_F(SmdImagesTest, Ext4CompressedImagesOfManyExtentsOpen) {
    // The counts lie around the point where the padded map outgrows the other size. Behind the
    // data, 62 gaps give 1012 against a 512-byte map and 64 give 1028 against 1024, so the first
    // size wins; 63 give 1020 against 1024 and 127 give 1532 against 1536, so the map does.
    for (const uint32_t gaps : {62u, 63u, 64u, 127u}) {
        SCOPED_TRACE(gaps);
        tvtest::SparseImageSpec spec;
        spec.longForm = true;
        Bytes data;
        for (uint32_t k = 0; k <= gaps; ++k) {
            spec.chunks.push_back(tvtest::RawChunk(1, 4096, k));
            data += spec.chunks.back().data;
            // No gap follows the last run, so the data reaches the end of the image and there is
            // one record more than there are gaps.
            if (k < gaps) spec.chunks.push_back(tvtest::DontCareChunk(1));
        }
        // Records of {start sector, bytes}: each run a block behind a block gap.
        const uint32_t records = gaps + 1;
        Bytes map(4, '\0');
        Put32(map, 0, records);
        for (uint32_t k = 0; k < records; ++k) {
            map += Bytes(8, '\0');
            // Run k starts at block 2k, as a gap precedes each run but the first. In 512-byte
            // sectors that is 2k * 4096 / 512 = 16k, so the third run (k = 2) starts at sector 32.
            Put32(map, 4 + 8 * k, 16 * k);
            Put32(map, 8 + 8 * k, 4096);
        }
        // Pads data and map together to a whole sector. For 64 records the map has 4 + 512 = 516
        // bytes and grows to 1024. The sum is never a multiple of 512 beforehand, since the count
        // word leaves it 4 past a multiple of 8.
        map.resize(map.size() + 512 - (data.size() + map.size()) % 512, '\0');
        const uint64_t sized = data.size() + 8ull * gaps + 516;
        const uint64_t n = std::max<uint64_t>(sized, data.size() + map.size());

        Select(289, 0);
        const std::string image = Written("many.ext4c", tvtest::BuildSparse(spec));
        Choose(image);
        ASSERT_TRUE(Run(Command::Ext4));
        ASSERT_EQ(buf.BufferSize(), n);
        EXPECT_EQ(bufferEnd, n - 1);
        Bytes expected = data + map;
        // Only ever adds zeros, as n is at least data plus map; for 62 gaps it adds 500.
        expected.resize(n, '\0');
        const Bytes all = Contents();
        EXPECT_TRUE(all == expected);
        ExpectSums(Expected(all, 0, n - 1));
    }
}

// Adds a real ext4 file system to the fixture, made once per test, and the means to compare it
// with what the buffer describes. The tests are skipped where the outside tools are not installed.
class Ext4CompressedTest : public SmdImagesTest {
protected:
    void SetUp() override {
        SmdImagesTest::SetUp();
        img2simg = Tool("img2simg");
        if (!tvtest::HaveTool("mkfs.ext4") || img2simg.empty()) GTEST_SKIP() << "mkfs.ext4 or img2simg not installed";
        const std::string tree = env.Path("tree");
        std::string text;
        // The multiplication scatters the numbers but stays the same in each run, so the file
        // system's data is varied yet repeatable.
        for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
        tvtest::WriteFile(tree + "/notes.txt", text);
        tvtest::WriteFile(tree + "/sub/data.bin", Random(150000, 18));
        // A long run of zeros followed by a few bytes gives the sparse writer an area to store as
        // a fill instead of raw data.
        tvtest::WriteFile(tree + "/sub/zeros.bin", Bytes(60000, '\0') + "end");
        raw = env.Path("fs.raw");
        ASSERT_TRUE(tvtest::MakeExt4(tree, raw, "2M", "-N 32 -O ^has_journal"));
    }
    // img2simg's image of the file system at a block size, in the 32/16 form.
    tvtest::SparseImageSpec Sparse(uint32_t blockSize) {
        const std::string out = env.Path("fs.simg");
        EXPECT_TRUE(Shell(Quote(img2simg) + " " + Quote(raw) + " " + Quote(out) + " " + std::to_string(blockSize)));
        tvtest::SparseImageSpec spec;
        EXPECT_TRUE(tvtest::ParseSparse(tvtest::ReadFile(out), spec));
        // img2simg writes the 28/12 header form, which the command refuses, as RefusalsAndFailures
        // shows. Setting the flag makes BuildSparse write the same chunks in the form it takes.
        spec.longForm = true;
        return spec;
    }
    // The file system the buffer describes: each run of data placed where the
    // extent map behind the data puts it, zeros elsewhere.
    Bytes Rebuild(uint64_t dataBytes, uint64_t size) {
        Bytes out(size, '\0');
        const Bytes map = Contents(dataBytes, buf.BufferSize() - dataBytes);
        const uint32_t n = Le32(reinterpret_cast<const uint8_t*>(map.data()));
        uint64_t from = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const auto* rec = reinterpret_cast<const uint8_t*>(map.data()) + 4 + 8 * i;
            // Widened before the multiplication, because a 32-bit sector number times 512 can
            // exceed 32 bits. A record of {16, 4096} places its run at bytes 8192 to 12287.
            const uint64_t at = uint64_t{Le32(rec)} * 512, length = Le32(rec + 4);
            EXPECT_LE(at + length, size);
            // The expectation above doesn't stop the function, and a replace beyond the end would
            // throw or make the result longer.
            if (at + length > size) break;
            if (length == 0) continue;
            out.replace(at, length, Contents(from, length));
            // Runs lie packed one behind the other in the buffer, so the source moves on by the
            // run's length alone, while the target jumps over the gaps.
            from += length;
        }
        // All data bytes must belong to a record; a map that lists too few or too many would
        // otherwise show up only as a vague mismatch.
        EXPECT_EQ(from, dataBytes);
        return out;
    }

    std::string img2simg, raw;
};

TEST_F(Ext4CompressedTest, SparseFileExpandsIntoTheBuffer) {
    struct Case {
        const char* name;
        uint32_t blockSize;
        bool dontCare;  // zero fills written as don't-care chunks
        int64_t start;
    } cases[] = {
        {"4096, don't care", 4096, true, 0},
        {"4096, zero fills", 4096, false, 512},
        {"1024, don't care", 1024, true, 0},
    };
    const Bytes fs = tvtest::ReadFile(raw);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(289, c.start);
        // The log is read back at the end of the round, so lines of earlier rounds are removed
        // first.
        std::filesystem::remove_all(env.moduleDir() + "/Log");
        tvtest::SparseImageSpec spec = Sparse(c.blockSize);
        if (c.dontCare) tvtest::ZeroFillsToDontCare(spec);
        const Bytes file = tvtest::BuildSparse(spec);
        const std::string image = Written("fs.ext4c", file);
        const uint64_t counted = GetSparseBufferSize32(image, 0);
        ASSERT_NE(counted, kSparseSizeError);
        // Old buffer bytes must not survive: the open clears the buffer first.
        ASSERT_TRUE(buf.FillData(0, kBeforeSize, static_cast<uint8_t>(kBefore)));
        desktop.requests.clear();
        Choose(image);
        ASSERT_TRUE(Run(Command::Ext4));
        EXPECT_EQ(path, image);
        const uint64_t n = counted + 516;
        EXPECT_EQ(buf.BufferSize(), n);
        EXPECT_EQ(bufferEnd, n - 1);
        EXPECT_EQ(Record().ChecksumEnd, static_cast<int64_t>(n - 1));
        ASSERT_EQ(desktop.requests.size(), 1u);
        EXPECT_EQ(desktop.requests[0].filter, "Ext4 Compressed Image File(*.*)|*.*||");

        const Bytes all = Contents();
        // The buffer holds the expanded data without its gaps, so its length is that of the same
        // image with the don't-care chunks taken out. The lambda works on a copy, which leaves the
        // spec whole.
        const uint64_t data = tvtest::ExpandPlain([&] {
                                  auto s = spec;
                                  std::erase_if(s.chunks, [](const auto& k) { return k.type == kChunkDontCare; });
                                  return s;
                              }())
                                  .size();
        EXPECT_TRUE(Rebuild(data, fs.size()) == fs);
        const uint32_t records = Le32(reinterpret_cast<const uint8_t*>(all.data()) + data);
        // The map is a count word and 8 bytes for each record; with 10 records it ends 84 bytes
        // behind the data.
        const uint64_t used = data + 4 + 8ull * records;
        EXPECT_TRUE(all.substr(used) == Bytes(n - used, '\0'));  // cleared, not old bytes
        ExpectSums(Expected(all, static_cast<uint64_t>(c.start), n - 1));

        const Lines got = Requests();
        // The fill comes first here, unlike in the SMD loads, because the bytes behind the map
        // have to be zero rather than whatever the buffer held.
        EXPECT_EQ(got, (Lines{kFillStarted, kFileLoad, kChecksumStarted, kCRCStarted}));
        char padAt[32], headerAt[32];
        std::snprintf(padAt, sizeof padAt, "0x%llX", static_cast<unsigned long long>(file.size()));
        std::snprintf(headerAt, sizeof headerAt, "0x%llX",
                      static_cast<unsigned long long>((file.size() + 511) / 512 * 512));
        const Lines log = LogLines();
        // Fatal, because the next check steps back six lines from the end of the log.
        ASSERT_GE(log.size(), 6u);
        EXPECT_EQ(Lines(log.end() - 6, log.end()),
                  (Lines{"// File[EXT4 Data] : 0x0", "// Buffer[EXT4 Data] : 0x0",
                         std::string("// File[PAD] : ") + padAt, "// Buffer[PAD] : 0x0",
                         std::string("// File[EXT4 Header] : ") + headerAt, "// Buffer[EXT4 Header] : 0x0"}));
    }
}

TEST_F(Ext4CompressedTest, RefusalsAndFailures) {
    tvtest::SparseImageSpec spec = Sparse(4096);
    tvtest::ZeroFillsToDontCare(spec);
    tvtest::SparseImageSpec shortForm = spec;
    shortForm.longForm = false;
    const Bytes image = tvtest::BuildSparse(spec);
    Bytes badVersion = image;
    badVersion[4] = 2;  // major version 2: the size walk counts it, the expansion refuses it
    // None of these refusals announces a fill or a load, so the form and the device size are
    // checked before the buffer is cleared.
    struct Case {
        const char* name;
        std::optional<Bytes> file;
        int64_t deviceBytes;
        Lines messages;
    } cases[] = {
        {"cancel", std::nullopt, 1 << 24, {}},
        {"28/12 form as img2simg writes it", tvtest::BuildSparse(shortForm), 1 << 24, {kNotExt4}},
        {"not a sparse file", tvtest::ReadFile(raw), 1 << 24, {kNotExt4}},
        {"empty file", Bytes(), 1 << 24, {kNotExt4}},
        {"larger than the device", image, 4096, {kTooLarge}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(289, 0, kBeforeEnd, c.deviceBytes);
        Choose(c.file ? std::optional<std::string>(Written("fs.ext4c", *c.file)) : std::nullopt);
        EXPECT_FALSE(Run(Command::Ext4));
        EXPECT_EQ(Requests(), c.messages);
        ExpectUntouched();
    }

    // A file the size walk takes but the expansion refuses, and one that is
    // cut while it expands: an error each, the buffer cleared to 0x00.
    const std::string bad = Written("bad.ext4c", badVersion);
    const uint64_t counted = GetSparseBufferSize32(bad, 0);
    // Makes sure the size walk does accept the file; otherwise the command would refuse it early
    // and the failure inside the expansion would not be reached.
    ASSERT_NE(counted, kSparseSizeError);
    Select(289);
    Choose(bad);
    EXPECT_FALSE(Run(Command::Ext4));
    EXPECT_EQ(Requests().back(), Error("File Load failed: " + bad +
                                       " could not be expanded (the log gives the reason). The buffer was cleared to "
                                       "0x00."));
    // The re-size is not undone after a failed expansion: the buffer keeps the counted size plus
    // 516, filled with zeros.
    EXPECT_EQ(buf.BufferSize(), counted + 516);
    EXPECT_TRUE(Contents() == Bytes(counted + 516, '\0'));

    Select(289);
    const std::string file = Written("cut.ext4c", image);
    Choose(file);
    bool loading = false, cut = false;
    host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
        // Progress messages may also come from the fill that precedes the load, so the file is cut
        // only once the load has been announced.
        if (m.msg == UM_MESSAGE_REQUEST && m.text == "File Load ...") loading = true;
        if (loading && (m.msg == UM_PROGRESS_RANGE || m.msg == UM_PROGRESS_POS) && !cut) {
            cut = true;
            EXPECT_EQ(truncate(file.c_str(), 5000), 0);
        }
        return 0;
    });
    EXPECT_FALSE(Run(Command::Ext4));
    host.OnMessage({});
    // Without a cut the run would prove nothing about files that change while they are read.
    ASSERT_TRUE(cut);
    EXPECT_EQ(Requests().back(),
              Error("File Load failed: " + file + " changed while it was read. The buffer was cleared to "
                    "0x00."));
    EXPECT_TRUE(Contents() == Bytes(buf.BufferSize(), '\0'));
}

}  // namespace
