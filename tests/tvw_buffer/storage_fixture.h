// A test buffer with the Tarvel-W row (or the plain row, to show where the
// two differ), owned by a recording host window.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/base/buffer_model.h"
#include "control/buffer/base/messages.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/test_env.h"

namespace tvwtest {

using Bytes = std::vector<uint8_t>;
using Progressions = std::vector<std::pair<UINT, WPARAM>>;
constexpr uint64_t W = 65536;

// Byte i of the test pattern.
inline uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>(i * 7 + (i >> 16) * 13 + 1); }
inline Bytes PatternRun(uint64_t start, uint64_t length) {
    Bytes v(length);
    for (uint64_t i = 0; i < length; ++i) v[i] = PatternByte(start + i);
    return v;
}

// The two rows a case may name.
enum class Row { Plain, TarvelW };
inline const tvbuf::BufferModel& ModelOf(Row row) {
    static const tvbuf::BufferModel plain{};
    return row == Row::Plain ? plain : TarvelWBufferModel();
}
inline const char* NameOf(Row row) { return row == Row::Plain ? "plain" : "Tarvel-W"; }

class TvwBufferTest : public tvtest::OwnedBufferTest {
protected:
    // A fresh buffer of `size` bytes with the row's model; no messages yet.
    void Make(uint64_t size, Row row = Row::TarvelW) {
        buf.SetModel(ModelOf(row));
        OwnedBufferTest::Make(size);
    }
    void Put(uint64_t offset, const Bytes& bytes) {
        ASSERT_TRUE(buf.WriteData(offset, bytes.data(), bytes.size()));
        host.clear();
    }
    // Progress messages as (message, wParam), each with the operation code.
    Progressions Progress(CommandCode code) {
        Progressions out;
        for (const auto& m : host.messages()) {
            EXPECT_TRUE(m.msg == UM_PROGRESS_RANGE || m.msg == UM_PROGRESS_POS) << m.msg;
            EXPECT_EQ(m.lParam, code);
            out.emplace_back(m.msg, m.wParam);
        }
        return out;
    }
    std::string ModuleFile(const std::string& name) const { return env.moduleDir() + "/" + name; }
    // Today's log file of the control: "Log/YYYYMMDD.txt" in the module folder.
    std::string TodaysLogPath() const {
        char day[16];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(day, sizeof day, "%Y%m%d", &local);
        return env.moduleDir() + "/Log/" + day + ".txt";
    }
    // Its text ("" when there is none).
    std::string TodaysLog() const {
        std::ifstream in(TodaysLogPath(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

inline Progressions Expected(uint64_t range, const std::vector<WPARAM>& positions) {
    Progressions out{{UM_PROGRESS_RANGE, range}};
    for (auto p : positions) out.emplace_back(UM_PROGRESS_POS, p);
    return out;
}

}  // namespace tvwtest
