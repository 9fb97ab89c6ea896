// NotifyAndCalcSums against the checksum and the CRC run one after the other:
// the same messages, log lines, members and stops, for every case and for a
// stop at each point of the run.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/base/messages.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/recording_host.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint64_t W = tvbuf::kWindowSize;

DeviceView Device(uint16_t algorithm, bool crcVariant = false, uint8_t width = 8) {
    DeviceView r{};
    r.Algorithm = algorithm;
    r.CrcVariant = crcVariant;
    r.Width = width;
    return r;
}

// Everything a run of the two sums leaves behind.
struct Outcome {
    std::vector<std::string> messages;
    std::vector<std::string> log;
    uint16_t checksum = 0;
    uint16_t crc = 0;
    bool running = false;
};

class SumsTogetherTest : public tvtest::OwnedBufferTest {
protected:
    // A buffer of `size` bytes with random data in `runs` ({offset, length})
    // and holes elsewhere, so that the walks meet data and zero runs.
    void Load(uint64_t size, const std::vector<std::pair<uint64_t, uint64_t>>& runs) {
        ASSERT_NO_FATAL_FAILURE(Make(size));
        std::mt19937 rng(7);
        for (const auto& [at, length] : runs) {
            Bytes data(length);
            for (auto& b : data) b = static_cast<uint8_t>(rng());
            ASSERT_TRUE(buf.WriteData(at, data.data(), data.size()));
        }
    }

    std::vector<std::string> LogLines() {
        std::vector<std::string> out;
        const std::string folder = env.moduleDir() + "/Log";
        if (!std::filesystem::exists(folder)) return out;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
        }
        return out;
    }

    // One run from a known state; the run flag cleared at message `stopAt`
    // (1-based, 0: never).
    template <typename Sums>
    Outcome Observe(Sums sums, size_t stopAt) {
        std::filesystem::remove_all(env.moduleDir() + "/Log");
        buf.SetBufferChecksum(0xAAAA);
        buf.SetBufferCRC(0xBBBB);
        run = 1;
        host.clear();
        host.ClearRunFlagAt(stopAt, &run);
        Outcome o;
        o.running = sums();
        host.ClearRunFlagAt(0, nullptr);
        for (const auto& m : host.messages()) o.messages.push_back(tvtest::RecordingHost::Format(m));
        o.log = LogLines();
        o.checksum = buf.BufferChecksum();
        o.crc = buf.BufferCRC();
        return o;
    }

    // Both ways, without a stop and with a stop at every message of the run.
    void ExpectSame(const DeviceView& device, uint64_t start, uint64_t end) {
        auto apart = [&] {
            tvbuf::NotifyAndCalcChecksum(buf, start, end, device, &run);
            if (!tvbuf::Running(&run)) return false;
            tvbuf::NotifyAndCalcCRC(buf, start, end, device, &run);
            return tvbuf::Running(&run);
        };
        auto together = [&] { return tvbuf::NotifyAndCalcSums(buf, start, end, device, &run); };
        const Outcome whole = Observe(apart, 0);
        ASSERT_GE(whole.messages.size(), 2u);
        for (size_t stopAt = 0; stopAt <= whole.messages.size(); ++stopAt) {
            SCOPED_TRACE("stop at message " + std::to_string(stopAt));
            const Outcome want = Observe(apart, stopAt);
            const Outcome got = Observe(together, stopAt);
            EXPECT_EQ(got.messages, want.messages);
            EXPECT_EQ(got.log, want.log);
            EXPECT_EQ(got.checksum, want.checksum);
            EXPECT_EQ(got.crc, want.crc);
            EXPECT_EQ(got.running, want.running);
        }
    }
};

TEST_F(SumsTogetherTest, SameAsOneAfterTheOther) {
    const uint64_t size = 5 * W + 123;
    const std::vector<std::pair<uint64_t, uint64_t>> runs = {{100, W}, {3 * W + 7, 4096}, {5 * W, 123}};
    struct Case {
        const char* name;
        DeviceView device;
        uint64_t start, end;
    } cases[] = {
        {"CRC-32, whole buffer", Device(1), 0, size - 1},
        {"old CRC, range inside", Device(1, true), W + 5, 4 * W + 9},
        {"headerless type, bytes before the start erased", Device(289), 512, size - 1},
        {"old CRC, headerless type", Device(289, true), 3 * W, size - 1},
        {"end past the buffer", Device(1), 10, size + 1000},
        {"start past the end", Device(289), 2 * W, W},
        {"one-bit device: the two ranges differ", Device(1, 0, 1), 0, size - 1},
        {"disk image without a boot record", Device(200), 0, size - 1},
    };
    ASSERT_NO_FATAL_FAILURE(Load(size, runs));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectSame(c.device, c.start, c.end);
    }
}

TEST_F(SumsTogetherTest, TheSumsAreThoseOfTheBytes) {
    // A stretch of known bytes: sum and CRC-32 (register 0) checked outright,
    // so that agreeing with the pair above is not agreeing on a wrong answer.
    ASSERT_NO_FATAL_FAILURE(Make(2 * W + 3));
    const char text[] = "abc";
    ASSERT_TRUE(buf.WriteData(W + 1, text, 3));
    const DeviceView device = Device(1);
    EXPECT_TRUE(tvbuf::NotifyAndCalcSums(buf, 0, 2 * W + 2, device, &run));
    EXPECT_EQ(buf.BufferChecksum(), 294);
    // CRC-32 of "abc" from register 0, after W + 1 zero bytes and before
    // W - 2 more: computed by the one-walk CRC on its own.
    const uint16_t crc = buf.BufferCRC();
    tvbuf::CalcCRC(buf, 0, 2 * W + 2, device, &run);
    EXPECT_EQ(crc, buf.BufferCRC());
    ASSERT_NO_FATAL_FAILURE(Make(3));
    ASSERT_TRUE(buf.WriteData(0, text, 3));
    EXPECT_TRUE(tvbuf::NotifyAndCalcSums(buf, 0, 2, device, &run));
    EXPECT_EQ(buf.BufferCRC(), 0x672F);
}

}  // namespace
