// The SMD merges of types 268, 272, 274, 277 and 280: layouts byte for byte,
// header words, sums and identity, refusals before the buffer changes, files
// that change under the merge, and stops.
#include "control/buffer/merges/smd_merges.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/files/load_checks.h"
#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "platform/desktop.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/smd_merge_fixtures.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

using namespace tvbuf;
using namespace tvtest::merges;
using tvtest::SmdMergeSpec;
using tvtest::SmdSource;

namespace {

constexpr const char* kDevice = "KLMBG4GEND-B031";
constexpr uint8_t kFill = 0xEE;

// What the dialog saw and answers.
struct DialogSeen {
    std::string name;
    BOOL wp8Mode = FALSE;
    int mergeType = -1;
    std::string modemLabel;
};

class SmdMergesTest : public MergeBufferTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakeBefore());
        Select(268);
    }

    void Select(uint16_t algorithm, const char* name = kDevice) {
        UseDevice(MergeDevice(name, algorithm, int64_t{1} << 24));
    }

    // Writes the set's files; the dialog answers with them in row order.
    void Files(const SmdMergeSpec& spec) { paths = tvtest::WriteSmdMergeFiles(spec, env.Path("set")); }
    void Dialog(bool ok = true) {
        seen = {};
        platform::SetModalHook([this, ok](const std::string& name) -> std::optional<int> {
            seen.name = name;
            if (auto* two = emmc_files::Shown<emmc_files::SmdFiles>()) {
                seen.wp8Mode = two->Wp8Mode;
                if (!ok || paths.size() != 2) return IDCANCEL;
                two->MainFilePath = paths[0];
                two->CacheFilePath = paths[1];
                return IDOK;
            }
            if (auto* three = emmc_files::Shown<emmc_files::SmdModemFiles>()) {
                seen.mergeType = three->MergeType;
                seen.modemLabel = three->ModemLabel;
                if (!ok || paths.size() != 3) return IDCANCEL;
                three->MainFilePath = paths[0];
                three->ModemFilePath = paths[1];
                three->CacheFilePath = paths[2];
                return IDOK;
            }
            return IDCANCEL;
        });
    }
    BOOL Run(int type, bool ok = true) {
        Dialog(ok);
        ImageCommandContext image{buf, 0, bufferEnd, &run, kFill};
        MergeContext ctx{image, "Select Equipment : Tarvel K \r\n", host.hwnd()};
        reported = "unchanged";
        BOOL result = FALSE;
        switch (type) {
            case 268: result = MergeUnifiedCscSmd(ctx, reported); break;
            case 272: result = MergeUnifiedCscSmd272(ctx, reported); break;
            case 274: result = MergeWp7Smd(ctx, reported); break;
            case 277: result = MergeWp8Smd(ctx, reported); break;
            case 280: result = MergeFactorySmd(ctx, reported); break;
            default: ADD_FAILURE() << type;
        }
        EXPECT_EQ(reported, "");
        return result;
    }

    ImageIdentity StoredIdentity() { return MergeBufferTest::StoredIdentity(480); }
    void ExpectUnfinished() { MergeBufferTest::ExpectUnfinished(480); }

    std::vector<std::string> paths;
    std::string reported;
    DialogSeen seen;
};

uint32_t Word(const Bytes& b, size_t at) { return tvtest::SmdGet32(b, at); }

// ---- Layouts ---------------------------------------------------------------------

TEST_F(SmdMergesTest, FileSetsAreMergedByteForByteSummedAndStamped) {
    SmdMergeSpec twoCsc = tvtest::UnifiedCscSpec(268);
    // Two entries named CSC: the lowest (2) is merged, into the main entry of
    // its index (2), whatever that one is named; a main file longer than the
    // image is cut.
    twoCsc.main.entries.push_back({2, "CACHE", 0x1C00 - 0x400, 0x400, false, 15});
    twoCsc.main.entries[1].length = 0x800;  // SYSTEM ends where CACHE starts
    twoCsc.csc.entries.push_back({2, "CSC", 0xC00, 0x400, false, 23});
    twoCsc.main.fileSize = 0x4100;
    twoCsc.placements = {{SmdSource::Csc, 2, 2}};

    SmdMergeSpec wp7Twice = tvtest::Wp7Spec();
    // A main entry matched twice (the later, shorter load last) and a name
    // held by two main entries.
    wp7Twice.modem.entries = {{0, "CSC", 0x800, 0x700, true, 64}, {2, "DUP", 0xF00, 0x100, true, 65}};
    wp7Twice.csc.entries = {{3, "CSC", 0xA00, 0x200, true, 72}};
    wp7Twice.main.entries.push_back({5, "DUP", 0x3000, 0x200, false, 56});
    wp7Twice.main.entries.push_back({6, "DUP", 0x3400, 0x200, false, 57});
    wp7Twice.placements = {{SmdSource::Modem, 0, 3}, {SmdSource::Modem, 2, 5}, {SmdSource::Modem, 2, 6},
                           {SmdSource::Csc, 3, 3}};

    SmdMergeSpec cscFull = tvtest::UnifiedCscSpec(268);
    cscFull.csc.entries[1].length = 0x800;  // exactly its room
    cscFull.csc.fileSize = 0x1100;

    struct Case {
        const char* name;
        SmdMergeSpec spec;
        const char* device = kDevice;
    } cases[] = {
        {"268: CSC shorter than its partition, main file shorter than the image", tvtest::UnifiedCscSpec(268)},
        {"268: the lowest CSC entry, main file longer than the image", twoCsc},
        {"268: CSC partition as long as its room", cscFull},
        {"272: header once with AND", tvtest::UnifiedCscSpec(272)},
        {"277: the first marked CSC entry", tvtest::Wp8CscSpec(277)},
        {"280: factory names", tvtest::Wp8CscSpec(280)},
        {"274: modem and CSC entries by name", tvtest::Wp7Spec()},
        {"274: a partition loaded twice, a name in two main entries", wp7Twice},
        {"268: a device name longer than the identity's field", tvtest::UnifiedCscSpec(268),
         "KLMBG4GEND-B031-EXTENDED-NAME"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int type = c.spec.type;
        Select(static_cast<uint16_t>(type), c.device);
        Files(c.spec);
        ASSERT_TRUE(Run(type));

        const uint64_t size = c.spec.main.first + c.spec.main.second;
        EXPECT_EQ(buf.BufferSize(), size);
        EXPECT_EQ(bufferEnd, size - 1);
        EXPECT_EQ(Record().ChecksumEnd, static_cast<int64_t>(size - 1));

        const Bytes unstamped = tvtest::ExpectedSmdImage(c.spec, kFill);
        ASSERT_EQ(unstamped.size(), size);
        const Bytes expected = tvtest::StampSmdIdentity(unstamped, c.device);
        ASSERT_NO_FATAL_FAILURE(ExpectContents(expected));
        const Bytes got = Contents();
        const tvtest::SmdSums sums = tvtest::SmdImageSums(unstamped);
        EXPECT_EQ(buf.BufferChecksum(), sums.checksum);
        EXPECT_EQ(buf.BufferCRC(), sums.crc);

        // The header words and lengths taken over, read from the buffer.
        const bool wp8 = tvtest::SmdWp8Form(type);
        const size_t words = wp8 ? 68 : 64;
        EXPECT_EQ(Word(got, words), c.spec.csc.wordA);
        EXPECT_EQ(Word(got, words + 4), c.spec.csc.wordB);
        const auto& last = c.spec.placements.back();
        const auto* source = tvtest::SmdFindEntry(last.from == SmdSource::Modem ? c.spec.modem : c.spec.csc,
                                                  last.fromEntry);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(Word(got, tvtest::SmdEntryAt(last.mainEntry) + 28), source->length);
        EXPECT_EQ(got.substr(0, 3), type == 272 ? "AND" : Bytes(tvtest::SmdFileBytes(c.spec.main, type), 0, 3));
        if (type == 268 || type == 274) {
            Bytes copy = got.substr(c.spec.main.copyAt, 2048);
            copy.replace(480, 30, got.substr(480, 30));  // only the first header carries the stamp
            EXPECT_TRUE(copy == got.substr(0, 2048));
        }

        // The identity names the device in as many bytes as its check reads.
        EXPECT_EQ(JudgeIdentity(library, 0, StoredIdentity(), buf.BufferChecksum(), buf.BufferCRC()),
                  IdentityVerdict::Accepted);

        EXPECT_EQ(Requests(), kBuilt);
        EXPECT_TRUE(Logged("Unified SMD : " + paths[0]));
        EXPECT_TRUE(Logged("CSC SMD : " + paths.back()));
        EXPECT_EQ(Logged("Modem SMD : " + paths[1]), type == 274);
        if (type == 274) {
            EXPECT_EQ(seen.name, "CEMMCFileOpenDlg262");
            EXPECT_EQ(seen.mergeType, 274);
            EXPECT_EQ(seen.modemLabel, "Modem SMD Image (Except for some models)");
        } else {
            EXPECT_EQ(seen.name, "CEMMCFileOpenDlg");
            EXPECT_EQ(seen.wp8Mode, wp8 ? TRUE : FALSE);
        }
        host.clear();
    }
}

TEST_F(SmdMergesTest, Type272LeavesTheCopyPlaceToTheMainFile) {
    SmdMergeSpec spec = tvtest::UnifiedCscSpec(272);
    spec.main.fileSize = 0x4000;
    spec.main.copyAt = 0xFFFFFF00;  // not used by this type
    Select(272);
    Files(spec);
    ASSERT_TRUE(Run(272));
    const Bytes main = tvtest::SmdFileBytes(spec.main, 272);
    EXPECT_TRUE(Contents().substr(0x3800) == main.substr(0x3800));
}

// ---- Refusals before the buffer changes --------------------------------------------

TEST_F(SmdMergesTest, RefusalsLeaveTheBufferAsItWas) {
    const std::string kCscNoFit = Warning("The CSC partition does not fit its place in the main SMD image.");
    const std::string kModemNoFit = Warning("The modem partition does not fit its place in the main SMD image.");
    const std::string kBadSize = Warning("The image size in the main SMD header is out of range.");
    using Change = std::function<void(SmdMergeSpec&)>;
    struct Case {
        const char* name;
        int type;
        Change change;
        Lines messages;
        std::function<void()> files = {};  // after the files are written
        bool ok = true;
    } cases[] = {
        {"cancel", 268, [](SmdMergeSpec&) {}, {}, {}, false},
        {"268 main missing", 268, [](SmdMergeSpec&) {}, {Warning("Unified SMD File Read Failed.")},
         [this] { paths[0] = env.Path("set/none.smd"); }},
        {"274 main shorter than its header", 274, [](SmdMergeSpec&) {}, {Warning("Main SMD File Read Failed.")},
         [this] { ASSERT_EQ(truncate(paths[0].c_str(), 2047), 0); }},
        {"268 CSC is a folder", 268, [](SmdMergeSpec&) {}, {Warning("CSC SMD File Read Failed.")},
         [this] { paths[1] = env.Path("set"); }},
        {"274 modem missing", 274, [](SmdMergeSpec&) {}, {Warning("MODEM SMD File Read Failed.")},
         [this] { paths[1].clear(); }},
        {"277 main of another type", 277, [](SmdMergeSpec& s) { s.main.typeName = "FAC_EMMC_MainOS"; },
         {Warning("Not Main SMD File.")}},
        {"280 CSC of another type", 280, [](SmdMergeSpec& s) { s.csc.typeName = "WP8_EMMC_CSC"; },
         {Warning("Not CSC SMD File.")}},
        {"274 modem of another type", 274, [](SmdMergeSpec& s) { s.modem.typeName = "WP7_EMMC_MODEX"; },
         {Warning("Not MODEM SMD File.")}},
        {"268 models differ", 268, [](SmdMergeSpec& s) { s.csc.model = "SM-T998"; },
         {Warning("Different Model Name.")}},
        {"274 main and modem models differ", 274, [](SmdMergeSpec& s) { s.modem.model = "SM-T998"; },
         {Warning("Different Model Name.")}},
        {"268 no entry named CSC", 268, [](SmdMergeSpec& s) { s.csc.entries[1].name = "CSC1"; },
         {Warning("Not Find CSC Partition.")}},
        {"277 no marked CSC entry", 277,
         [](SmdMergeSpec& s) {
             for (auto& e : s.csc.entries) e.marked = false;
         },
         {Warning("Not Find CSC Partition.")}},
        {"274 marked entries in no main entry", 274,
         [](SmdMergeSpec& s) {
             s.modem.entries = {{5, "RADIO", 0xE00, 0x100, true, 62}};
             s.csc.entries = {{3, "NOTHERE", 0xA00, 0x100, true, 72}};
         },
         {Warning("Not Find Merge Partition.")}},
        {"268 CSC length 0", 268, [](SmdMergeSpec& s) { s.csc.entries[1].length = 0; },
         {Warning("CSC SMD File Load Failed.")}},
        {"274 marked modem length 0", 274, [](SmdMergeSpec& s) { s.modem.entries[0].length = 0; },
         {Warning("Modem SMD File Load Failed.")}},
        {"268 CSC data past the end of its file", 268, [](SmdMergeSpec& s) { s.csc.fileSize = 0xBFF; },
         {Warning("CSC SMD File Load Failed.")}},
        {"268 CSC offset past the end of its file", 268, [](SmdMergeSpec& s) { s.csc.entries[1].offset = 0x10000; },
         {Warning("CSC SMD File Load Failed.")}},
        {"268 CSC longer than the room before the next partition", 268,
         [](SmdMergeSpec& s) {
             s.csc.entries[1].length = 0x801;
             s.csc.fileSize = 0x1200;
         },
         {kCscNoFit}},
        {"268 main CSC partition inside the header", 268, [](SmdMergeSpec& s) { s.main.entries[2].offset = 0x7FF; },
         {kCscNoFit}},
        {"268 main CSC partition past the image", 268, [](SmdMergeSpec& s) { s.main.entries[2].offset = 0x4000; },
         {kCscNoFit}},
        {"268 CSC runs into the header copy", 268,
         [](SmdMergeSpec& s) {
             s.main.entries[3].length = 0;  // no partition after CSC
             s.main.copyAt = 0x1E00;
         },
         {kCscNoFit}},
        {"274 modem longer than the room before the next partition", 274,
         [](SmdMergeSpec& s) {
             s.modem.entries[0].length = 0x801;
             s.modem.entries[1].offset = 0x1100;
             s.modem.fileSize = 0x1400;
         },
         {kModemNoFit}},
        {"268 size words that wrap at 32 bits", 268,
         [](SmdMergeSpec& s) {
             s.main.first = 0xFFFFF000;
             s.main.second = 0x5000;
         },
         {kBadSize}},
        {"277 size words that wrap at 64 bits", 277,
         [](SmdMergeSpec& s) {
             s.main.first = 0xFFFFFFFFFFFFF000;
             s.main.second = 0x5000;
         },
         {kBadSize}},
        {"277 size above 32 bits is larger than the device", 277,
         [](SmdMergeSpec& s) { s.main.first = 0x100003000; },
         {Warning("The file size is bigger the buffer.")}},
        {"268 size smaller than the header", 268,
         [](SmdMergeSpec& s) {
             s.main.first = 0x400;
             s.main.second = 0x3FF;
         },
         {kBadSize}},
        {"268 header copy past the image", 268, [](SmdMergeSpec& s) { s.main.copyAt = 0x3801; },
         {Warning("The header copy of the main SMD image lies outside the image.")}},
        {"268 main file reads as hex text", 268, [](SmdMergeSpec& s) { s.main.typeName = "@0000\n"; },
         {Warning("Unified SMD File Load Failed.")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(static_cast<uint16_t>(c.type));
        SmdMergeSpec spec = tvtest::SmdMergeSpecFor(c.type);
        c.change(spec);
        Files(spec);
        if (c.files) c.files();
        EXPECT_FALSE(Run(c.type, c.ok));
        EXPECT_EQ(Requests(), c.messages);
        ExpectUntouched();
        host.clear();
    }
}

TEST_F(SmdMergesTest, BufferThatCannotBeCreatedIsAnError) {
    Files(tvtest::UnifiedCscSpec(268));
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t size) { return size > kBeforeSize ? ENOSPC : 0; });
    EXPECT_FALSE(Run(268));
    const Lines got = Requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), Request(0, "Create buffer failed."));
    EXPECT_EQ(buf.BufferSize(), kBeforeSize);
}

// ---- Faults after the buffer changed ------------------------------------------------

TEST_F(SmdMergesTest, CompanionCutAfterTheChecksFailsWithItsLoadWarning) {
    struct Case {
        int type;
        size_t file;  // row of the file cut when the loads begin
        std::string warning;
    } cases[] = {
        {268, 1, Warning("CSC SMD File Load Failed.")},
        {274, 1, Warning("Modem SMD File Load Failed.")},
        {274, 2, Warning("CSC SMD File Load Failed.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        Select(static_cast<uint16_t>(c.type));
        Files(tvtest::SmdMergeSpecFor(c.type));
        const std::string cut = paths[c.file];
        host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
            if (m.msg == UM_MESSAGE_REQUEST && m.text == "File Load ...") {
                EXPECT_EQ(truncate(cut.c_str(), 0x900), 0);
            }
            return 0;
        });
        EXPECT_FALSE(Run(c.type));
        host.OnMessage({});
        EXPECT_EQ(Requests(), (Lines{kFillStarted, kFileLoad, c.warning}));
        ExpectUnfinished();
        host.clear();
    }
}

TEST_F(SmdMergesTest, StopEndsTheMergeWithoutAFinishedImage) {
    using At = std::function<bool(const tvtest::RecordedMessage&)>;
    const At fill = [](const tvtest::RecordedMessage& m) {
        return m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE && NoticeCode(m.lParam) == CC_CLEAR_BUFFER;
    };
    const At load = [](const tvtest::RecordedMessage& m) {
        return m.msg == UM_PROGRESS_RANGE && m.lParam == CC_FILE_OPEN;
    };
    int loads = 0;
    const At secondLoad = [&loads](const tvtest::RecordedMessage& m) {
        return m.msg == UM_PROGRESS_RANGE && m.lParam == CC_FILE_OPEN && ++loads == 2;
    };
    const At checksum = [](const tvtest::RecordedMessage& m) {
        return m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE && NoticeCode(m.lParam) == CC_CHECKSUM;
    };
    struct Case {
        const char* name;
        int type;
        const At& at;
        Lines messages;
    } cases[] = {
        {"268 while the buffer is filled", 268, fill, {kFillStarted}},
        {"268 as the main file loads", 268, load, {kFillStarted, kFileLoad}},
        {"274 as the first companion partition loads", 274, secondLoad, {kFillStarted, kFileLoad}},
        {"277 when the checksum starts", 277, checksum, {kFillStarted, kFileLoad, kChecksumStarted}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Select(static_cast<uint16_t>(c.type));
        Files(tvtest::SmdMergeSpecFor(c.type));
        // A finished image first, so the stop has sums and an identity to undo.
        ASSERT_TRUE(Run(c.type));
        ASSERT_NE(buf.BufferChecksum(), 0);
        host.clear();
        loads = 0;
        EXPECT_FALSE(RunStoppedAt(c.at, [&] { return Run(c.type); }));
        EXPECT_EQ(Requests(), c.messages);
        EXPECT_TRUE(Logged(kStopped));
        ExpectUnfinished();
        EXPECT_EQ(JudgeIdentity(library, 0, StoredIdentity(), buf.BufferChecksum(), buf.BufferCRC()),
                  IdentityVerdict::DeviceDiffers);
        host.clear();
    }
}

TEST_F(SmdMergesTest, PathsInTheLogAreEscaped) {
    SmdMergeSpec spec = tvtest::UnifiedCscSpec(268);
    paths = tvtest::WriteSmdMergeFiles(spec, env.Path("se\tt"));
    Dialog();
    ImageCommandContext image{buf, 0, bufferEnd, &run, kFill};
    MergeContext ctx{image, "", host.hwnd()};
    ASSERT_TRUE(MergeUnifiedCscSmd(ctx, reported));
    EXPECT_TRUE(Logged("Unified SMD : " + env.Path("se\\x09t") + "/main_268.smd"));
}

// The sets the end-to-end run uses are the ones checked above.
TEST_F(SmdMergesTest, WrittenSetsGiveTheirImage) {
    for (int type : {268, 272, 274, 277, 280}) {
        SCOPED_TRACE(type);
        Select(static_cast<uint16_t>(type));
        const tvtest::SmdMergeSet set = tvtest::WriteSmdMergeSet(type, env.Path("e2e"), kDevice, kFill);
        paths = set.paths;
        ASSERT_TRUE(Run(type));
        EXPECT_TRUE(Contents() == set.image);
        EXPECT_EQ(buf.BufferChecksum(), set.sums.checksum);
        EXPECT_EQ(buf.BufferCRC(), set.sums.crc);
    }
}

}  // namespace
