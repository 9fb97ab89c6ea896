// A hex text file partly outside the buffer loads what lies inside it and
// one line says how many of its data bytes lay outside and were not loaded,
// in every format the loader reads, by the dialog open and the silent one;
// a file wholly inside says nothing of the kind. Beside it, where each
// model's chooser starts and what its binary entry makes of hex text. Each
// suite instantiates it with its models.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "tests/buffer/refused_open_table.h"

namespace tvtest {

struct HexOpenModel {
    const char* name;
    const tvbuf::BufferModel& (*model)();
    uint8_t binaryOrHex;  // a file family byte whose chooser offers binary and hex text
    // File family bytes and the entry their chooser starts on.
    std::vector<std::pair<uint8_t, const char*>> chooserStarts;
    // The binary entry loads hex text as its characters (else it refuses it).
    bool binaryEntryTakesHexText;
};

inline void PrintTo(const HexOpenModel& m, std::ostream* os) { *os << m.name; }

inline std::string HexOpenModelName(const ::testing::TestParamInfo<HexOpenModel>& info) { return info.param.name; }

// Chooses `path` under the entry of the filter whose name starts with
// `entry`, and keeps the filters it was shown.
class EntryDesktop final : public platform::IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest& request) override {
        filters.push_back(request.filter);
        int index = 0;
        size_t from = 0;
        for (int i = 1; from < request.filter.size(); ++i) {
            if (request.filter.compare(from, entry.size(), entry) == 0) {
                index = i;
                break;
            }
            // Past the entry's name and its masks.
            for (int bars = 0; bars < 2 && from != std::string::npos; ++bars) {
                from = request.filter.find('|', from);
                if (from != std::string::npos) ++from;
            }
            if (from == std::string::npos) break;
        }
        if (request.filterIndex) *request.filterIndex = index;
        return path;
    }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind, const std::string&, const std::string&) override { return IDOK; }

    std::string path;
    std::string entry = "All Hex File";
    std::vector<std::string> filters;
};

class HexLeftOutTest : public RefusedOpenTableTest, public ::testing::WithParamInterface<HexOpenModel> {
protected:
    void SetUp() override {
        RefusedOpenTableTest::SetUp();
        platform::SetDesktop(&desktop);
        buf.SetModel(GetParam().model());
        Make(kSize);
        buf.SetLibrary(&catalog);
        catalog.Set("DEVICE", 0, GetParam().binaryOrHex, kSize);
    }
    void TearDown() override {
        platform::SetDesktop(nullptr);
        RefusedOpenTableTest::TearDown();
    }

    // An S1, S2 or S3 record.
    static std::string Srecord(int type, uint32_t address, const std::string& data) {
        const int addressBytes = type + 1;
        const unsigned count = static_cast<unsigned>(data.size()) + static_cast<unsigned>(addressBytes) + 1;
        char head[16];
        std::snprintf(head, sizeof head, "S%d%02X", type, count);
        std::string line = head;
        unsigned sum = count;
        auto put = [&](uint8_t b) {
            char pair[4];
            std::snprintf(pair, sizeof pair, "%02X", b);
            line += pair;
            sum += b;
        };
        for (int i = addressBytes - 1; i >= 0; --i) put(static_cast<uint8_t>(address >> (8 * i)));
        for (unsigned char c : data) put(c);
        char cc[4];
        std::snprintf(cc, sizeof cc, "%02X", ~sum & 0xFF);
        return line + cc + "\n";
    }

    // The line of a load that left `count` data bytes out.
    static std::string LeftOutLine(const std::string& path, uint64_t count, uint64_t fileOffset) {
        char text[256];
        std::snprintf(text, sizeof text,
                      " data byte%s outside the buffer's %llu bytes at file offset %llXh and buffer offset 0h: %s "
                      "not loaded.",
                      count == 1 ? " that lies" : "s that lie", static_cast<unsigned long long>(kSize),
                      static_cast<unsigned long long>(fileOffset), count == 1 ? "it was" : "they were");
        return path + " holds " + std::to_string(count) + text;
    }

    tvbuf::FileOpenResult Open(const std::string& path, tvbuf::OpenKind kind, bool silent, ConfigOptions& options) {
        tvbuf::FileOpenRequest request;
        request.device = 0;
        request.reporting = silent ? tvbuf::LoadReporting::Silent : tvbuf::LoadReporting::Boxes;
        if (silent) {
            request.path = path;
            request.kind = kind;
        }
        desktop.path = path;
        desktop.entry = kind == tvbuf::OpenKind::Binary ? "Binary File" : "All Hex File";
        return tvbuf::RunFileOpen(buf, options, request, &run);
    }

    EntryDesktop desktop;
};

// Every format, a record across the buffer's end or wholly past it, loaded
// after Yes to the size question, by the silent open as well, and with the
// question switched off: the bytes inside stand, and one line counts those
// left out.
TEST_P(HexLeftOutTest, PartlyOutsideSaysHowManyBytesWereLeftOut) {
    const std::string a = Data(16, 0x11), b = Data(16, 0x77), q = Data(4, 0xC1);
    struct Case {
        const char* name;
        std::string file;
        uint64_t fileOffset;
        uint64_t leftOut;  // 0: the file lies wholly inside
        std::vector<std::pair<uint64_t, std::string>> inside;
    };
    const std::vector<Case> cases = {
        {"Intel, across the end and past it", Intel(0x0000, a) + Intel(0x1FF8, b) + Intel(0x3000, q) + ":00000001FF\n",
         0, 12, {{0, a}, {0x1FF8, b.substr(0, 8)}}},
        {"Intel, past 64 KiB by a linear address", Intel(0x0010, q) + ":020000040001F9\n" + Intel(0x0000, b), 0, 16,
         {{0x10, q}}},
        {"Motorola S1 across the end, S3 past it", Srecord(1, 0x0000, a) + Srecord(1, 0x1FFC, b.substr(0, 8)) +
                                                       Srecord(3, 0x00012345, q.substr(0, 3)),
         0, 7, {{0, a}, {0x1FFC, b.substr(0, 4)}}},
        {"Motorola S2 past the end", Srecord(2, 0x000100, a) + Srecord(2, 0x020000, b), 0, 16, {{0x100, a}}},
        {"Tektronix", Tektronix(0x0000, q) + Tektronix(0x1FFE, q) + Tektronix(0x2000, q.substr(0, 3)), 0, 5,
         {{0, q}, {0x1FFE, q.substr(0, 2)}}},
        {"ASCII hex", "\x02\n$0000,01 02 03 04\n$1FFC,05 06 07 08 09 0A\n\x03\n$S0037,\n", 0, 2,
         {{0, "\x01\x02\x03\x04"}, {0x1FFC, "\x05\x06\x07\x08"}}},
        {"BlueCore", "@000000 1234\n@000FFF 5678\n@001000 9ABC\n", 0, 2, {{0, "\x12\x34"}, {0x1FFE, "\x56\x78"}}},
        {"one byte across the end", Intel(0x0000, a) + Intel(0x1FFF, "\xAA\xBB"), 0, 1, {{0, a}, {0x1FFF, "\xAA"}}},
        {"records below the file offset", Intel(0x0080, a) + Intel(0x0100, b), 0x100, 16, {{0, b}}},
        {"wholly inside", Intel(0x0000, a) + Intel(0x1FF0, b) + ":00000001FF\n", 0, 0, {{0, a}, {0x1FF0, b}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const int mode : {0, 1, 2}) {
            const bool silent = mode == 1, asks = mode != 2;
            SCOPED_TRACE(std::string(c.name) +
                         (mode == 0 ? ", dialog open, Yes" : mode == 1 ? ", silent open, Yes" : ", no question"));
            const std::string path = env.Path("left" + std::to_string(n++) + ".hex");
            WriteFile(path, c.file);
            ASSERT_TRUE(buf.CreateMapping(kSize));
            ConfigOptions options;
            options.OverSizeFileLoad = asks ? FALSE : TRUE;
            options.FileOffset = c.fileOffset;
            options.BufferEnd = kSize - 1;
            host.clear();
            host.ScriptAnswers({IDYES});
            EXPECT_EQ(Open(path, tvbuf::OpenKind::HexText, silent, options).ok, TRUE);

            for (const auto& [at, bytes] : c.inside) {
                std::string got(bytes.size(), '\0');
                ASSERT_TRUE(buf.ReadData(at, got.data(), got.size()));
                EXPECT_EQ(got, bytes) << "at " << at;
            }
            std::vector<std::string> said;
            for (const std::string& line : host.Texts(MK_LOG))
                if (line.find("outside the buffer") != std::string::npos) said.push_back(line);
            if (c.leftOut == 0)
                EXPECT_TRUE(said.empty()) << ::testing::PrintToString(said);
            else
                EXPECT_EQ(said, std::vector<std::string>{LeftOutLine(path, c.leftOut, c.fileOffset)});
        }
    }
}

// Where the chooser of each binary-or-hex family starts, and what the binary
// entry does with a file of hex text: refuse it with its cause, the buffer
// untouched, or load its characters as bytes.
TEST_P(HexLeftOutTest, ChooserStartAndHexTextUnderTheBinaryEntry) {
    const HexOpenModel& model = GetParam();
    const std::string hex = Intel(0x0000, Data(16, 0x31)) + ":00000001FF\n";
    const std::string path = env.Path("text.hex");
    WriteFile(path, hex);
    for (const auto& [family, start] : model.chooserStarts) {
        SCOPED_TRACE("file family " + std::to_string(family));
        catalog.Set("DEVICE", 0, family, kSize);
        std::string before;
        ASSERT_NO_FATAL_FAILURE(PutKnownBytes(0x5A, before));
        ConfigOptions options;
        options.ClearFileLoad = FALSE;
        options.BufferEnd = kSize - 1;
        host.clear();
        desktop.filters.clear();
        const BOOL ok = Open(path, tvbuf::OpenKind::Binary, false, options).ok;
        ASSERT_EQ(desktop.filters.size(), 1u);
        EXPECT_EQ(desktop.filters[0].rfind(start, 0), 0u) << desktop.filters[0];

        const std::string now = Contents();
        const std::vector<std::string> lines = host.Texts(MK_LOG);
        if (model.binaryEntryTakesHexText) {
            EXPECT_EQ(ok, TRUE);
            EXPECT_EQ(now.substr(0, hex.size()), hex);
        } else {
            EXPECT_EQ(ok, FALSE);
            EXPECT_TRUE(now == before) << "the buffer changed";
            const std::string cause = path +
                                      " could not be read into the buffer: it holds hexadecimal text, not binary "
                                      "data; choose its hex type under Files of type.";
            EXPECT_NE(std::find(lines.begin(), lines.end(), cause), lines.end()) << ::testing::PrintToString(lines);
        }
    }
}

}  // namespace tvtest
