// Boot-map checksum and CRC of NAND boot images, against a python model of
// their ranges and sums, and through the Tarvel-Z sums.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "control/buffer/storage/boot_map.h"
#include "control/buffer/storage/checksum.h"
#include "control/buffer/images/image_headers.h"
#include "tests/support/test_env.h"
#include "tests/tvz_buffer/tvz_fixture.h"

namespace {

using tvbuf::BootMapResult;
using tvbuf::CVodovararMAP;
using tvztest::Bytes;
using tvztest::Device;

// Turns byte offsets into window numbers when ProgressFollowsTheWindowsOfTheRanges works out the
// positions it expects.
constexpr uint64_t W = tvbuf::kWindowSize;
// Records of buffers without a header count from 1,024 bytes before them.
constexpr uint32_t kShift = 1024;

enum class Head { None, Vendor, Smd };

// These words go into the job list as the last field of a line, so they must stay the ones the
// python model reads.
const char* HeadName(Head h) { return h == Head::Vendor ? "vendor" : h == Head::Smd ? "smd" : "none"; }
// Bytes in front of the range to sum. StartOf builds on it, and with it the place of the map, the
// mark and the record.
uint64_t HeadSize(Head h) { return h == Head::Vendor ? 1024 : h == Head::Smd ? 160 : 0; }

// A boot image: pattern bytes; from the range start (behind the header) the
// map bytes, zeros up to the first byte above 6 `markAt` bytes on, and the
// record 0xA568 bytes behind that byte.
struct Boot {
    uint64_t size = 0x20000;
    Head head = Head::None;
    Bytes map;
    // Counted from the range start. It must be at least map.size(), since Image writes only this
    // many map bytes, and the map itself must hold nothing above 6, or the search would stop
    // inside it.
    uint64_t markAt = 0x40;
    // Record words as stored.
    uint32_t a = 0, b = 0, c = 0, p = 0x800, mark = 1;
    // Set by hand only to claim a map of another length than the one in the image.
    uint32_t mapSize = UINT32_MAX;  // UINT32_MAX: 17 per map byte
};

uint64_t StartOf(const Boot& b) { return HeadSize(b.head); }
// With the default markAt and no header this is 0x40 + 0xA568 = 0xA5A8; a vendor header moves it
// to 0xA9A8.
uint64_t RecordAt(const Boot& b) { return StartOf(b) + b.markAt + 0xA568; }

Bytes Image(const Boot& b) {
    Bytes img(b.size);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 7 + 3);
    // Stored low byte first this gives 7F AA AF 7E, the four bytes by which the vendor header is
    // known.
    if (b.head == Head::Vendor) tvbuf::PutLe32(img.data(), 0x7EAFAA7F);
    if (b.head == Head::Smd) std::memcpy(img.data(), "SMDHEADC", 8);
    const uint64_t start = StartOf(b);
    // The zeros behind the map matter: pattern bytes left there would mostly be above 6 and would
    // be taken for the mark.
    for (uint64_t i = 0; i < b.markAt; ++i) img[start + i] = i < b.map.size() ? b.map[i] : 0;
    img[start + b.markAt] = 0xA5;
    const uint64_t at = RecordAt(b);
    // An image too short for the record goes without one instead of being written past its end.
    // Size 0xA5C0 leaves 24 bytes behind 0xA5A8, too few for the word at offset 32.
    if (at + tvbuf::kBootMapRecordSize <= img.size()) {
        // The reader divides by 17 again: nine map bytes are stored as 153.
        const uint32_t mapSize = b.mapSize == UINT32_MAX ? 17 * static_cast<uint32_t>(b.map.size()) : b.mapSize;
        // In order: map size, area start, area boundary, data start, page size and mark, the
        // fields of BootMapRecord. The bytes between these words keep the image pattern.
        const std::pair<size_t, uint32_t> words[] = {{4, mapSize}, {12, b.a}, {20, b.b},
                                                     {24, b.c}, {28, b.p},    {32, b.mark}};
        for (const auto& [offset, value] : words) tvbuf::PutLe32(img.data() + at + offset, value);
    }
    return img;
}

// The answer carries the number of a BootMapResult: 1 is Done, 2 NoBootMap, 0 Failed. The default
// -1 is none of these, so a job without an answer cannot pass for a refusal.
struct ModelAnswer {
    int answer = -1;
    uint32_t checksum = 0;
    uint32_t crc = 0;
    std::vector<CVodovararMAP> ranges;
};

// The end is the last byte of the range, not one past it. The path stays empty until Model has
// written the image to a file.
struct Job {
    std::string path;
    uint64_t start, end;
    Head head;
};

// The model's answers to the jobs, in order.
std::vector<ModelAnswer> RunModel(const std::vector<Job>& jobs, const std::string& listPath) {
    std::string list;
    for (const Job& j : jobs)
        list += j.path + " " + std::to_string(j.start) + " " + std::to_string(j.end) + " " + HeadName(j.head) + "\n";
    tvtest::WriteFile(listPath, list);
    const std::string command = std::string(TVZ_PYTHON) + " " + TVZ_BOOT_MAP_MODEL + " " + listPath;
    // One process answers the whole list, so the answers can be matched to the jobs only by their
    // order.
    FILE* model = ::popen(command.c_str(), "r");
    EXPECT_NE(model, nullptr);
    std::string output;
    if (model) {
        char chunk[4096];
        // Read to the end before pclose: a model still writing to a closed pipe would be stopped
        // and report a failure of its own.
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, model)) > 0;) output.append(chunk, n);
        EXPECT_EQ(::pclose(model), 0) << output;
    }
    std::vector<ModelAnswer> out;
    std::istringstream lines(output);
    // The word "answer" opens a new entry, and the checksum, crc and range words that follow
    // belong to that entry until the next one opens.
    for (std::string word; lines >> word;) {
        if (word == "answer") {
            out.emplace_back();
            lines >> out.back().answer;
        } else if (out.empty()) {
            // A value before the first answer has no entry to go to, and back() of an empty vector
            // is undefined. Stopping here leaves the count short, which the check below reports
            // along with the output.
            break;
        } else if (word == "checksum") {
            // Sums and range bounds come in hex, answers in decimal. The base sticks to the
            // stream, so it is set back after each value.
            lines >> std::hex >> out.back().checksum >> std::dec;
        } else if (word == "crc") {
            lines >> std::hex >> out.back().crc >> std::dec;
        } else if (word == "range") {
            CVodovararMAP r;
            lines >> std::hex >> r.first >> r.last >> std::dec;
            out.back().ranges.push_back(r);
        }
    }
    EXPECT_EQ(out.size(), jobs.size()) << output;
    // Callers index the result by job. Padding keeps that within bounds after a short output, and
    // the padded entries fail on their answer of -1.
    out.resize(jobs.size());
    return out;
}

class TvzBootMap : public tvztest::TvzBufferTest {
protected:
    // Loads the image into the buffer.
    void Load(const Bytes& img) {
        Fresh(img.size(), 0);
        Put(0, img);
        // Drops whatever filling the buffer posted, so later looks at the host find only messages
        // of the sums.
        host.clear();
    }
    // Writes the images to files and asks the model about each.
    std::vector<ModelAnswer> Model(const std::vector<Bytes>& images, const std::vector<Job>& ranges) {
        // Needs one entry in ranges for each image, at the same index; only the paths are filled
        // in here. The file names repeat from call to call, so a second call in a test overwrites
        // the first one's images.
        std::vector<Job> jobs = ranges;
        for (size_t i = 0; i < images.size(); ++i) {
            jobs[i].path = env.Path("boot" + std::to_string(i) + ".bin");
            tvtest::WriteFile(jobs[i].path, std::string(images[i].begin(), images[i].end()));
        }
        return RunModel(jobs, env.Path("jobs.txt"));
    }
    ModelAnswer Model(const Bytes& img, uint64_t start, uint64_t end, Head head) {
        return Model(std::vector<Bytes>{img}, {Job{"", start, end, head}})[0];
    }
    // Searches the log texts gathered since the host was last cleared.
    bool Logged(const char* part) const {
        for (const std::string& t : host.Texts(MK_LOG))
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
};

// Every case against the model: the answer, the ranges of the pure range
// builder, both sums; refusals and fallbacks say why in the log.
TEST_F(TvzBootMap, SumsAndRangesMatchTheModel) {
    // Limits worth knowing when editing the table: an area range runs from a + p to b - 1. With a
    // at 0x2000 and p 0x800, b at 0x2800 gives 0x2800 to 0x27FF, empty and kept, while b at 0x27FF
    // ends at 0x27FE and is refused. Without a header 1,024 comes off each offset, so a stored
    // kShift - 16 would lie before the buffer. In the last case the fourth page starts at 0x1E800
    // + 3 * 0x800 = 0x20000, the buffer's size.
    struct Case {
        const char* name;
        Boot boot;
        uint64_t end;  // 0: the buffer's last byte
        BootMapResult expected;
    } cases[] = {
        {"no header: areas, marked pages and the tail",
         {.map = {5, 3, 5, 0, 4, 5, 6, 1, 2}, .a = kShift + 0x2000, .b = kShift + 0x4000, .c = kShift + 0xC000},
         0, BootMapResult::Done},
        {"vendor header: offsets as stored, pages across a window",
         {.head = Head::Vendor, .map = {5, 5, 5, 3}, .a = 0x200, .b = 0x3000, .c = 0xF400, .p = 0x400},
         0, BootMapResult::Done},
        {"SMD header: the tail stops at the range end",
         {.head = Head::Smd, .map = {4, 5}, .a = 0x1000, .b = 0x3000, .c = 0xB000, .p = 0x200},
         0x1ABCD, BootMapResult::Done},
        {"an empty area range is kept",
         {.map = {5}, .a = kShift + 0x2000, .b = kShift + 0x2800, .c = kShift + 0xC000},
         0, BootMapResult::Done},
        {"no byte to sum",
         {.map = {}, .a = kShift + 0x2000, .b = kShift + 0x2800, .c = kShift + 0x3000},
         0x2FFF, BootMapResult::NoBootMap},
        {"record mark 2", {.map = {5}, .a = kShift, .b = kShift + 0x2000, .c = kShift + 0xC000, .mark = 2}, 0,
         BootMapResult::NoBootMap},
        {"the first byte is above 6",
         {.map = {}, .markAt = 0, .a = kShift, .b = kShift + 0x2000, .c = kShift + 0xC000}, 0,
         BootMapResult::Failed},
        {"record past the buffer end",
         {.size = 0xA5C0, .map = {}, .a = kShift, .b = kShift + 0x2000, .c = kShift + 0x4000}, 0,
         BootMapResult::Failed},
        {"map past the buffer end",
         {.map = {5}, .a = kShift, .b = kShift + 0x2000, .c = kShift + 0xC000, .mapSize = 17 * 0x20001}, 0,
         BootMapResult::Failed},
        {"page size 0", {.map = {5}, .a = kShift, .b = kShift + 0x2000, .c = kShift + 0xC000, .p = 0}, 0,
         BootMapResult::Failed},
        {"area start below 1024 without a header",
         {.map = {5}, .a = kShift - 16, .b = kShift + 0x2000, .c = kShift + 0xC000}, 0, BootMapResult::Failed},
        {"offsets below 1024 without a header", {.map = {5}, .a = 0x10, .b = 0x100, .c = 0x200, .p = 0x10}, 0,
         BootMapResult::Failed},
        {"area range starts past its end",
         {.map = {5}, .a = kShift + 0x2000, .b = kShift + 0x27FF, .c = kShift + 0xC000}, 0, BootMapResult::Failed},
        {"data range starts past its end",
         {.map = {5}, .a = kShift, .b = kShift + 0xB801, .c = kShift + 0xC000}, 0, BootMapResult::Failed},
        {"a marked page past the buffer end",
         {.map = {5, 5, 5, 5}, .a = kShift, .b = kShift + 0x2000, .c = kShift + 0x1E800}, 0x1E7FF,
         BootMapResult::Failed},
    };
    std::vector<Bytes> images;
    std::vector<Job> jobs;
    for (const Case& c : cases) {
        images.push_back(Image(c.boot));
        // Image, job and model answer share one index from here on, so all three lists must grow
        // together.
        jobs.push_back({"", StartOf(c.boot), c.end ? c.end : c.boot.size - 1, c.boot.head});
    }
    const std::vector<ModelAnswer> models = Model(images, jobs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Bytes& img = images[i];
        const uint64_t start = jobs[i].start, end = jobs[i].end;
        const ModelAnswer& model = models[i];
        // The table is held against the model before the buffer code runs, so a wrong table entry
        // stops here and is not blamed on the sums.
        ASSERT_EQ(model.answer, static_cast<int>(c.expected));
        Load(img);

        // Starting at 1 shows that a refused sum really writes its 0 and does not just leave the
        // variable alone.
        uint32_t sum = 1, crc = 1;
        EXPECT_EQ(tvbuf::CalcBootMapChecksum(buf, start, end, sum, &run), c.expected);
        EXPECT_EQ(tvbuf::CalcBootMapCRC(buf, start, end, crc, &run), c.expected);
        EXPECT_EQ(sum, model.checksum);
        EXPECT_EQ(crc, model.crc);
        // Load cleared the host, so a matching text can only come from the two calls above. A
        // finished sum must log none.
        EXPECT_EQ(Logged("Boot map"), c.expected != BootMapResult::Done);

        // The pure builder from the record and the map as they lie in the image.
        const uint64_t at = RecordAt(c.boot);
        // These cases are refused before there is a record to parse, so the builder has nothing to
        // be given.
        if (c.boot.markAt == 0 || at + tvbuf::kBootMapRecordSize > img.size()) continue;
        uint8_t record[tvbuf::kBootMapRecordSize];
        std::memcpy(record, img.data() + at, sizeof record);
        const tvbuf::BootMapRecord parsed = tvbuf::ParseBootMapRecord(record);
        // The span below would reach past the image. The case with a map size of 17 * 0x20001
        // claims 0x20001 map bytes in a buffer of 0x20000 and is left to the sums above.
        if (parsed.mapSize / 17 > img.size() - start) continue;
        // The flag tells the builder to take the 1,024 bytes off the stored offsets, which applies
        // only without a header. The last two arguments differ: one is the last byte of the range,
        // the other the size of the buffer.
        const tvbuf::BootMapRanges ranges = tvbuf::BuildBootMapRanges(
            parsed, c.boot.head == Head::None, {img.data() + start, parsed.mapSize / 17}, end, img.size());
        EXPECT_EQ(ranges.result, c.expected);
        if (c.expected == BootMapResult::Done) {
            EXPECT_EQ(ranges.ranges, model.ranges);
        }
    }
}

// The edges of the page walk, spelled out: map bytes 5, 5, 3, 5 join pages 0
// and 1 to the data range, page 3 stands alone; no tail when the range ends
// with the last page counted, a tail of its own behind a skipped page.
TEST_F(TvzBootMap, PagesJoinTheRangeTheyFollow) {
    // Less the shift, the area range is 0x1000 + 0x800 = 0x1800 to 0x1FFF and the data range
    // 0x2800 to 0x7FFF. Page 0 starts at 0x8000, right behind the latter, so a map byte 5 there
    // extends it to 0x87FF. The record stays the same for every case; the walk goes by the length
    // of the map passed in, not by mapSize.
    const tvbuf::BootMapRecord record{.mapSize = 4 * 17,
                                      .areaStart = kShift + 0x1000,
                                      .areaBoundary = kShift + 0x2000,
                                      .dataStart = kShift + 0x8000,
                                      .pageSize = 0x800,
                                      .mark = 1};
    // In 5, 5, 3, 5 page 2, 0x9000 to 0x97FF, is left out, so page 3 opens a range at 0x9800. A 0
    // in the map makes no gap: 5, 0, 5 runs through to the end.
    struct Case {
        const char* name;
        Bytes map;
        uint64_t end;
        std::vector<CVodovararMAP> ranges;
    } cases[] = {
        {"5, 5, 3, 5", {5, 5, 3, 5}, 0x9FFF, {{0x1800, 0x1FFF}, {0x2800, 0x8FFF}, {0x9800, 0x9FFF}}},
        {"5, 3 and a tail", {5, 3}, 0xFFFF, {{0x1800, 0x1FFF}, {0x2800, 0x87FF}, {0x9000, 0xFFFF}}},
        {"a tail joins the last page", {5, 0, 5}, 0xFFFF, {{0x1800, 0x1FFF}, {0x2800, 0xFFFF}}},
        {"a tail of one byte", {5, 3}, 0x9000, {{0x1800, 0x1FFF}, {0x2800, 0x87FF}, {0x9000, 0x9000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tvbuf::BootMapRanges r = tvbuf::BuildBootMapRanges(record, true, c.map, c.end, 0x10000);
        EXPECT_EQ(r.result, BootMapResult::Done);
        EXPECT_EQ(r.ranges, c.ranges);
    }
}

// No byte above 6 in the first 0x88000 bytes of the range: refused, even
// with one right behind them.
TEST_F(TvzBootMap, MarkMustLieWithinTheSearch) {
    Bytes img(0x90000, 0);
    // Values 0 to 6 only: 6 is the highest byte the search still passes over.
    for (size_t i = 0; i < 0x88000; ++i) img[i] = static_cast<uint8_t>(i % 7);
    // The search covers offsets 0 to 0x87FFF, so this is the first byte it must not see.
    img[0x88000] = 0xA5;
    Load(img);
    uint32_t value = 1;
    EXPECT_EQ(tvbuf::CalcBootMapChecksum(buf, 0, img.size() - 1, value, &run), BootMapResult::Failed);
    EXPECT_EQ(value, 0u);
    // The text is what proves the limit. A search that did find the byte would look for the record
    // at 0x88000 + 0xA568 = 0x92568, past the buffer end, and be refused as well.
    EXPECT_TRUE(Logged("no byte above 6"));
}

// Progress: range end / WindowSize + 1, the window of start, each window the
// ranges enter, and the range at the end, all under the sum's code.
TEST_F(TvzBootMap, ProgressFollowsTheWindowsOfTheRanges) {
    // With a vendor header the offsets count from the buffer start: the ranges are 0xA00 to
    // 0x2FFF, 0x3800 to 0x1FFFF with page 0 joined, and 0x20800 to 0x2FFFF with the tail.
    const Boot boot{.size = 0x30000, .head = Head::Vendor, .map = {5, 3, 5}, .a = 0x200, .b = 0x3000, .c = 0x1F800};
    const Bytes img = Image(boot);
    const uint64_t end = img.size() - 1;
    const ModelAnswer model = Model(img, 1024, end, Head::Vendor);
    ASSERT_EQ(model.answer, 1);
    Load(img);
    // Windows in the order the ranges enter them.
    std::vector<WPARAM> expected = {end / W + 1, 1024 / W};
    // Steps from the range start to each window boundary inside the range. A range that begins in
    // the window where the last one ended adds nothing. The first range is the exception: its
    // window is listed even if it equals the window of start, hence the test for two entries.
    for (const CVodovararMAP& r : model.ranges)
        for (uint64_t at = r.first; at <= r.last; at = (at / W + 1) * W)
            if (expected.size() == 2 || expected.back() != at / W) expected.push_back(at / W);
    expected.push_back(end / W + 1);

    for (const CommandCode code : {CC_CHECKSUM, CC_CRC}) {
        SCOPED_TRACE(code);
        host.clear();
        uint32_t value = 0;
        const BootMapResult result = code == CC_CRC ? tvbuf::CalcBootMapCRC(buf, 1024, end, value, &run)
                                                    : tvbuf::CalcBootMapChecksum(buf, 1024, end, value, &run);
        ASSERT_EQ(result, BootMapResult::Done);
        std::vector<WPARAM> seen;
        for (const auto& m : host.messages()) {
            if (m.msg != UM_PROGRESS_RANGE && m.msg != UM_PROGRESS_POS) continue;
            EXPECT_EQ(m.lParam, static_cast<LPARAM>(code));
            // Holds only if the range message comes first and everything after it is a position.
            EXPECT_EQ(m.msg == UM_PROGRESS_RANGE, seen.empty());
            seen.push_back(m.wParam);
        }
        EXPECT_EQ(seen, expected);
    }
}

// A cleared run flag, before or during the sum, gives 0.
TEST_F(TvzBootMap, StoppedRunFlagFails) {
    const Boot boot{.map = {5, 5}, .a = kShift + 0x2000, .b = kShift + 0x4000, .c = kShift + 0xC000};
    const Bytes img = Image(boot);
    Load(img);
    // 0 enters each sum with the flag already cleared; 2 enters with it set and has the host clear
    // it while the sum runs.
    for (const size_t clearAt : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(clearAt);
        run = clearAt ? 1 : 0;
        host.clear();
        if (clearAt) host.ClearRunFlagAt(clearAt, &run);
        uint32_t sum = 1, crc = 1;
        EXPECT_EQ(tvbuf::CalcBootMapChecksum(buf, 0, img.size() - 1, sum, &run), BootMapResult::Failed);
        // The first sum ended with the flag cleared. Unless it is set again and the host armed
        // anew, the CRC would only repeat the case of a flag cleared beforehand.
        run = clearAt ? 1 : 0;
        host.clear();
        if (clearAt) host.ClearRunFlagAt(clearAt, &run);
        EXPECT_EQ(tvbuf::CalcBootMapCRC(buf, 0, img.size() - 1, crc, &run), BootMapResult::Failed);
        EXPECT_EQ(sum, 0u);
        EXPECT_EQ(crc, 0u);
    }
    // Takes the flag's address away from the host, so nothing posted later clears it.
    host.ClearRunFlagAt(0, nullptr);
}

// The Tarvel-Z sums of an algorithm-440 device take the boot map over the
// range behind the header, fall back to the plain sums when it has none,
// and fail when it is refused; the one walk for both sums agrees.
// A map that alternates data and skipped pages makes a range per page: the
// list is bounded, and a map past the bound is refused with its reason
// instead of growing with the image.
TEST_F(TvzBootMap, RangeListIsBounded) {
    const DeviceView boot = Device("NAND", 0x80000, false, 440);
    for (const size_t pages : {size_t{60000}, size_t{70000}}) {
        SCOPED_TRACE(pages);
        // A page size of 1 lets this many pages fit: 70,000 pairs take 140,000 bytes from 0x40000
        // on and end before 0x80000.
        Boot b{.size = 0x80000, .head = Head::Vendor, .map = {}, .a = 0x800, .b = 0x3000, .c = 0x40000, .p = 1};
        for (size_t i = 0; i < pages; ++i) b.map.insert(b.map.end(), {5, 3});
        // The default of 0x40 would cut the map to 64 bytes, so the mark moves behind it, with 16
        // zeros between.
        b.markAt = b.map.size() + 0x10;
        Load(Image(b));
        tvbuf::SumStatus status{};
        tvbuf::CalcChecksum(buf, 0, b.size - 1, boot, &run, &status);
        bool said = false;
        for (const auto& m : host.messages())
            said = said || tvtest::RecordingHost::Format(m).find("Boot map refused : more than 65536 ranges") !=
                               std::string::npos;
        // One range for each 5, plus at most three for area, data and tail: 60,003 stays under the
        // bound of 65,536 and 70,003 exceeds it.
        const bool refused = pages * 1 + 3 > tvbuf::kMaxBootMapRanges;
        EXPECT_EQ(status, refused ? tvbuf::SumStatus::HeaderCheck : tvbuf::SumStatus::Ok);
        EXPECT_EQ(said, refused);
    }
}

// The three answers lead to three outcomes: 1 takes the model's sums, 2 the plain sums, 0 gives 0
// and the status HeaderCheck.
TEST_F(TvzBootMap, TarvelZSumsTakeTheBootMap) {
    const DeviceView boot = Device("NAND", 0x20000, false, 440);
    const DeviceView plain = Device("NAND", 0x20000, false, 0);
    // What the sums give without a boot map: the 1,024 header bytes count as 0xFF, added to the
    // checksum as 1024 * 255 and fed to the CRC behind the data. Passing all ones to zlib makes
    // its register start at 0.
    auto plainSums = [](const Bytes& img) {
        uint32_t sum = 1024u * 255;
        for (size_t i = 1024; i < img.size(); ++i) sum += img[i];
        Bytes fed(img.begin() + 1024, img.end());
        fed.insert(fed.end(), 1024, 0xFF);
        const auto crc = static_cast<uint32_t>(::crc32(0xFFFFFFFFul, fed.data(), static_cast<uInt>(fed.size())));
        return std::pair<uint32_t, uint32_t>{sum & 0xFFFF, crc & 0xFFFF};
    };
    struct Case {
        const char* name;
        Boot boot;
        int answer;
    } cases[] = {
        {"a boot map", {.head = Head::Vendor, .map = {5, 4, 5}, .a = 0x800, .b = 0x3000, .c = 0xF400}, 1},
        {"record mark 2", {.head = Head::Vendor, .map = {5}, .a = 0x800, .b = 0x3000, .c = 0xF400, .mark = 2}, 2},
        {"page size 0", {.head = Head::Vendor, .map = {5}, .a = 0x800, .b = 0x3000, .c = 0xF400, .p = 0}, 0},
    };
    std::vector<Bytes> images;
    std::vector<Job> jobs;
    for (const Case& c : cases) {
        images.push_back(Image(c.boot));
        // The model is told to start behind the header, while the sums below are given 0 and move
        // there on their own.
        jobs.push_back({"", 1024, c.boot.size - 1, Head::Vendor});
    }
    const std::vector<ModelAnswer> models = Model(images, jobs);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Bytes& img = images[i];
        const uint64_t end = img.size() - 1;
        const ModelAnswer& model = models[i];
        ASSERT_EQ(model.answer, c.answer);
        Load(img);
        const auto [plainSum, plainCrc] = plainSums(img);
        // Only the low 16 bits are compared, so the model's sums are cut to match.
        const uint32_t wantSum = c.answer == 1 ? model.checksum & 0xFFFF : c.answer == 2 ? plainSum : 0;
        const uint32_t wantCrc = c.answer == 1 ? model.crc & 0xFFFF : c.answer == 2 ? plainCrc : 0;

        tvbuf::SumStatus status{};
        EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, end, boot, &run, &status) & 0xFFFF, wantSum);
        EXPECT_EQ(status, c.answer == 0 ? tvbuf::SumStatus::HeaderCheck : tvbuf::SumStatus::Ok);
        // Compared without a mask: the value kept in the buffer must already be cut to 16 bits.
        EXPECT_EQ(buf.BufferChecksum(), wantSum);
        EXPECT_EQ(tvbuf::CalcCRC(buf, 0, end, boot, &run, &status) & 0xFFFF, wantCrc);
        EXPECT_EQ(buf.BufferCRC(), wantCrc);

        // Both sums at once: the results and messages of the two apart.
        auto lines = [this] {
            std::vector<std::string> out;
            for (const auto& m : host.messages()) out.push_back(tvtest::RecordingHost::Format(m));
            return out;
        };
        // Checksum first, then CRC: the combined call is held to the same messages in the same
        // order, so swapping these two lines would break the comparison.
        host.clear();
        tvbuf::NotifyAndCalcChecksum(buf, 0, end, boot, &run);
        tvbuf::NotifyAndCalcCRC(buf, 0, end, boot, &run);
        const std::vector<std::string> apart = lines();
        // The calls above have already stored the right values. Overwriting them makes sure that
        // the combined call stores its own results.
        buf.SetBufferChecksum(0x1111);
        buf.SetBufferCRC(0x2222);
        host.clear();
        // True is expected for the refused map too; the refusal shows in the two stored zeros.
        EXPECT_TRUE(tvbuf::NotifyAndCalcSums(buf, 0, end, boot, &run));
        EXPECT_EQ(buf.BufferChecksum(), wantSum);
        EXPECT_EQ(buf.BufferCRC(), wantCrc);
        EXPECT_EQ(lines(), apart);

        // Other algorithms keep the plain sums.
        EXPECT_EQ(tvbuf::CalcChecksum(buf, 0, end, plain, &run) & 0xFFFF, plainSum);
        EXPECT_EQ(tvbuf::CalcCRC(buf, 0, end, plain, &run) & 0xFFFF, plainCrc);
    }
    // The devices above are built with 440 by hand. If the row's number changes, they would get
    // the plain sums, so both have to change together.
    EXPECT_EQ(TarvelZBufferModel().sums.bootMapAlgorithm, 440u);
}

}  // namespace
