// A buffer of the Tarvel-W row owned by a recording host, for the sums and
// the CRC tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "models/tarvel_w/tvw_buffer_model.h"
#include "tests/buffer/buffer_fixture.h"

namespace tvwsumtest {

using Bytes = std::vector<uint8_t>;

inline Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

class TvwSumTest : public tvtest::OwnedBufferTest {
protected:
    TvwSumTest() { buf.SetModel(TarvelWBufferModel()); }

    void Load(const Bytes& image) {
        ASSERT_NO_FATAL_FAILURE(Make(image.size()));
        ASSERT_TRUE(buf.WriteData(0, image.data(), image.size()));
        host.clear();
    }
    // The text of the last line of the daily log ("" when there is none).
    std::string LastLogLine() {
        std::string last;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(env.moduleDir() + "/Log", ec)) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) last = line.substr(line.find('\t') + 1);
        }
        return last;
    }
};

}  // namespace tvwsumtest
