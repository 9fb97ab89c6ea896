// Writes of the buffer that fail from an offset on, and what a fill that met
// them says and leaves.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "tests/support/recording_host.h"

namespace tvtest {

// Every write of a buffer at or past `from` fails with `error` while it lives.
class BufferWriteFault {
public:
    BufferWriteFault(uint64_t from, int error) { CMemoryMapFile::SetWriteFaultForTest(from, error); }
    ~BufferWriteFault() { CMemoryMapFile::SetWriteFaultForTest(0, 0); }
    BufferWriteFault(const BufferWriteFault&) = delete;
    BufferWriteFault& operator=(const BufferWriteFault&) = delete;
};

// The system's own limit on file sizes at `from` while it lives: every
// write of a regular file of this process at or past it fails with EFBIG
// (a write across it stops there), with the signal the limit raises ignored.
// Space reserved or zeroed inside a file's size is not bounded by it. Both
// are restored after; nothing else of the test writes files meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(uint64_t from) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        EXPECT_EQ(sigaction(SIGXFSZ, &ignore, &action_), 0);
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &limit_), 0);
        rlimit limit = limit_;
        limit.rlim_cur = static_cast<rlim_t>(from);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0) << std::strerror(errno);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &limit_);
        sigaction(SIGXFSZ, &action_, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit limit_{};
    struct sigaction action_ {};
};

// The one line of `what` ("Buffer fill") whose write failed at `at`.
inline std::string WriteFailedText(const char* what, uint64_t at, int error) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "0x%08llX", static_cast<unsigned long long>(at));
    return std::string(what) + " failed: the buffer could not be written at " + offset + " (" +
           std::strerror(error) + "); it holds the new bytes below that offset and part of its former bytes from "
                                  "there on.";
}

// The buffer's bytes [0, size).
inline std::vector<uint8_t> BytesOf(CMemoryMapFile& buf) {
    std::vector<uint8_t> bytes(buf.BufferSize());
    EXPECT_TRUE(buf.ReadData(0, bytes.data(), bytes.size()));
    return bytes;
}

// `former` with [0, at) set to `fill`: a fill of `fill` whose writes failed
// from `at` on.
inline std::vector<uint8_t> FilledBelow(std::vector<uint8_t> former, uint64_t at, uint8_t fill) {
    for (uint64_t i = 0; i < at && i < former.size(); ++i) former[i] = fill;
    return former;
}

// Bytes no fill makes: i * 7 + 3.
inline std::vector<uint8_t> FormerBytes(uint64_t size) {
    std::vector<uint8_t> bytes(size);
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// A command that fills bytes [start, end) of the buffer before it goes on.
struct FillCaller {
    const char* name;
    std::function<void()> prepare;  // the buffer made, holding what the fill is to replace
    std::function<int32_t()> run;
    uint64_t start, end;
    uint8_t fill;
    std::vector<std::string> before = {}, after = {};  // the host's requests around the fill's line
    bool refills = true;                     // run again without the fault, it fills every byte
    // The bytes the buffer would hold had the fill written none (null: those
    // after `prepare`), for a command that writes more than its fill.
    std::function<std::vector<uint8_t>()> former = nullptr;
    // The bytes a whole run makes, where they are not all `fill` (a swap).
    std::function<std::vector<uint8_t>()> made = nullptr;
    // The caller arms the fault itself (ArmLateFault) once its fill begins.
    bool lateFault = false;
    const char* what = "Buffer fill";
    // Checks, after the failed run, what the units were sent in it: nothing
    // that takes the failed fill as done.
    std::function<void()> sent = nullptr;
};

// The fault of the row that runs, for a caller that arms it late.
inline std::pair<uint64_t, int>& LateFault() {
    static std::pair<uint64_t, int> fault{0, 0};
    return fault;
}
inline void ArmLateFault() { CMemoryMapFile::SetWriteFaultForTest(LateFault().first, LateFault().second); }

// Each caller with the buffer's writes failing from a third and from two
// thirds of its fill on (ENOSPC, EIO): it answers FALSE, the host gets the
// fill's one line between `before` and `after` and no other request, the
// buffer holds the fill below that offset and its former bytes from there
// on, and the units got what `sent` allows. Then, without the fault, the
// same call answers TRUE (and, with `refills`, fills every byte of its
// range).
inline void ExpectFailedFills(RecordingHost& host, CMemoryMapFile& buf, const std::vector<FillCaller>& callers) {
    for (const FillCaller& c : callers) {
        const uint64_t third = (c.end - c.start) / 3;
        for (const auto& [from, error] : {std::pair{c.start + third, ENOSPC}, std::pair{c.start + 2 * third + 5, EIO}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::strerror(error));
            ASSERT_NO_FATAL_FAILURE(c.prepare());
            std::vector<uint8_t> expected = c.former ? c.former() : BytesOf(buf);
            const std::vector<uint8_t> made = c.made ? c.made() : std::vector<uint8_t>();
            for (uint64_t i = c.start; i < from; ++i) expected[i] = c.made ? made[i] : c.fill;
            host.clear();
            {
                BufferWriteFault fault(c.lateFault ? 0 : from, c.lateFault ? 0 : error);
                LateFault() = {from, error};
                EXPECT_EQ(c.run(), 0);
            }
            LateFault() = {0, 0};
            std::vector<std::string> lines = c.before;
            lines.push_back("UM_MESSAGE_REQUEST 4 " + WriteFailedText(c.what, from, error));
            lines.insert(lines.end(), c.after.begin(), c.after.end());
            std::vector<std::string> got;
            for (const auto& m : host.messages())
                if (m.msg == UM_MESSAGE_REQUEST) got.push_back(RecordingHost::Format(m));
            EXPECT_EQ(got, lines);
            EXPECT_TRUE(BytesOf(buf) == expected);
            if (c.sent) c.sent();

            // Straight after the failure: nothing takes the failed fill as done.
            EXPECT_NE(c.run(), 0);
            if (!c.refills) continue;
            const std::vector<uint8_t> now = BytesOf(buf);
            EXPECT_EQ(static_cast<uint64_t>(std::count(now.begin() + static_cast<long>(c.start),
                                                       now.begin() + static_cast<long>(c.end), c.fill)),
                      c.end - c.start);
        }
    }
}

}  // namespace tvtest
