// What the tests of the image merges and image opens share: the requests the
// host window records, a buffer that starts as a known 5,000 bytes, the file
// dialogs answered by the modal hook, the log read back, and the sums and
// identity a finished (or unfinished) image carries.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/files/load_checks.h"
#include "control/buffer/packages/md5_table.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/merges/binary_merge.h"
#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/base/messages.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace tvtest::merges {

using Bytes = std::string;
using Lines = std::vector<std::string>;

// ---- Requests as RecordingHost::Format gives them ------------------------------------

inline std::string Request(int kind, const std::string& text) {
    return "UM_MESSAGE_REQUEST " + std::to_string(kind) + " " + text;
}
inline std::string Warning(const std::string& text) { return Request(1, text); }
inline const std::string kFillStarted = "UM_MESSAGE_REQUEST 5 26 -1";
inline const std::string kFileLoad = Request(4, "File Load ...");
inline const std::string kChecksumStarted = "UM_MESSAGE_REQUEST 5 16 -1";
inline const std::string kCRCStarted = "UM_MESSAGE_REQUEST 5 17 -1";
// A merge that cleared the buffer, loaded and summed.
inline const Lines kBuilt = {kFillStarted, kFileLoad, kChecksumStarted, kCRCStarted};
inline const std::string kStopped = "// Merge stopped: the buffer holds no finished image.";

// ---- Bytes and sums ------------------------------------------------------------------

inline Bytes Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n, '\0');
    for (auto& x : b) x = static_cast<char>(rng());
    return b;
}
// A text in a field of `width` bytes, NUL-padded.
inline std::string Field(const std::string& text, size_t width) {
    std::string f = text.substr(0, width);
    f.resize(width, '\0');
    return f;
}
inline std::string Hex4(uint32_t v) {
    char t[8];
    std::snprintf(t, sizeof t, "%04X", v & 0xFFFF);
    return t;
}

// The sums the units compute over [from, end] of an image whose first `from`
// bytes count as erased.
struct Sums {
    std::string checksum, crc;
};
inline Sums Expected(const Bytes& image, uint64_t from, uint64_t end) {
    uint32_t sum = static_cast<uint32_t>(255 * from);
    std::string fed = image.substr(from, end - from + 1);
    for (unsigned char b : fed) sum += b;
    fed.append(from, '\xFF');
    const auto crc = crc32_z(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(fed.data()), fed.size());
    return {Hex4(sum), Hex4(static_cast<uint32_t>(crc))};
}

// ---- The file dialogs ----------------------------------------------------------------

template <class Form>
Form* ShownFormOf() {
    return emmc_files::Shown<Form>();
}
template <>
inline binary_merge::MergeFiles* ShownFormOf<binary_merge::MergeFiles>() {
    return binary_merge::ShownMergeFiles();
}

// The modal hook answers the dialog `dialog` showing a `Form`: OK when `fill`
// filled it and returned true, else Cancel; other dialogs are cancelled.
template <class Form>
void AnswerDialog(const std::string& dialog, std::function<bool(Form&)> fill) {
    platform::SetModalHook([dialog, fill](const std::string& name) -> std::optional<int> {
        Form* form = ShownFormOf<Form>();
        if (name != dialog || !form || !fill(*form)) return IDCANCEL;
        return IDOK;
    });
}

// The Binary Merge dialog answers OK with `paths` and `table` (or Cancel).
inline void AnswerMergeFiles(const binary_merge::PathList& paths, const tvbuf::Md5TableBytes& table,
                             bool ok = true) {
    AnswerDialog<binary_merge::MergeFiles>(binary_merge::kDialogName, [paths, table, ok](binary_merge::MergeFiles& f) {
        if (!ok) return false;
        f.Paths = paths;
        f.Md5Table = table;
        return true;
    });
}

// ---- The fixture ---------------------------------------------------------------------

// The buffer before a command: 5,000 bytes of 0xC3, summed up to its end.
constexpr char kBefore = '\xC3';
constexpr uint64_t kBeforeSize = 5000;
constexpr uint64_t kBeforeEnd = 4999;

// A device record of 8-bit width summed over [start, kBeforeEnd].
inline TVKDeviceRecord MergeDevice(const char* name, int algorithm, int64_t deviceBytes, int64_t start = 0) {
    TVKDeviceRecord r{};
    std::strncpy(r.Name, name, sizeof r.Name - 1);
    r.Algorithm = static_cast<uint16_t>(algorithm);
    r.Width = 8;
    r.Size = deviceBytes;
    r.ChecksumStart = start;
    r.ChecksumEnd = kBeforeEnd;
    return r;
}

class MergeBufferTest : public OwnedBufferTest {
protected:
    // The buffer as a command finds it.
    void MakeBefore() {
        ASSERT_NO_FATAL_FAILURE(Make(kBeforeSize));
        ASSERT_TRUE(buf.FillData(0, kBeforeSize, static_cast<uint8_t>(kBefore)));
    }
    void TearDown() override {
        platform::SetModalHook({});
        CMemoryMapFile::SetReserveHookForTest({});
    }

    // `r` the only (selected) device; the buffer's end as before.
    void UseDevice(const TVKDeviceRecord& r, std::vector<ManufacturerRecord> makers = {}) {
        TVKLibraryTables tables;
        tables.Devices = {r};
        tables.Manufacturers = std::move(makers);
        library.SetTables(std::move(tables));
        buf.SetLibrary(&library);
        bufferEnd = kBeforeEnd;
        host.clear();
    }
    const TVKDeviceRecord& Record() { return *library.Device(0); }

    // Writes `bytes` at `name` below the test's folder; the path.
    std::string Written(const std::string& name, const Bytes& bytes) {
        const std::string path = env.Path(name);
        WriteFile(path, bytes);
        return path;
    }

    Lines Requests() {
        Lines out;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST) out.push_back(RecordingHost::Format(m));
        return out;
    }
    // Progress of the file load (command 10) only.
    Lines LoadProgress() {
        Lines out;
        for (const auto& m : host.messages())
            if ((m.msg == UM_PROGRESS_RANGE || m.msg == UM_PROGRESS_POS) && m.lParam == CC_FILE_OPEN)
                out.push_back(RecordingHost::Format(m));
        return out;
    }

    Bytes Contents(uint64_t at, uint64_t length) {
        Bytes out(length, '\0');
        EXPECT_TRUE(buf.ReadData(at, out.data(), length));
        return out;
    }
    Bytes Contents() { return Contents(0, buf.BufferSize()); }
    // The buffer holds `expected` exactly; else where they first differ.
    void ExpectContents(const Bytes& expected) {
        const Bytes got = Contents();
        ASSERT_EQ(got.size(), expected.size());
        if (got != expected) {
            size_t at = 0;
            while (got[at] == expected[at]) ++at;
            ADD_FAILURE() << "first differing byte at 0x" << std::hex << at;
        }
    }
    // The buffer as MakeBefore left it.
    void ExpectUntouched() {
        EXPECT_EQ(buf.BufferSize(), kBeforeSize);
        EXPECT_TRUE(Contents() == Bytes(kBeforeSize, kBefore));
        EXPECT_EQ(bufferEnd, kBeforeEnd);
        EXPECT_EQ(Record().ChecksumEnd, static_cast<int64_t>(kBeforeEnd));
    }

    // The log's lines, each without what precedes its first tab (the time);
    // `onlyStamps`: only a "hh:mm:ss<tab>" stamp is taken off, so that the
    // lines a multi-line entry continues with stay whole.
    Lines LogLines(bool onlyStamps = false) {
        Lines out;
        const std::string folder = env.moduleDir() + "/Log";
        if (!std::filesystem::exists(folder)) return out;
        for (const auto& file : std::filesystem::directory_iterator(folder)) {
            std::ifstream in(file.path());
            for (std::string line; std::getline(in, line);) {
                if (!onlyStamps) {
                    out.push_back(line.substr(line.find('\t') + 1));
                    continue;
                }
                const bool stamped = line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == '\t';
                out.push_back(stamped ? line.substr(9) : line);
            }
        }
        return out;
    }
    bool Logged(const std::string& line) {
        const Lines lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    void ClearLog() { std::filesystem::remove_all(env.moduleDir() + "/Log"); }

    // `merge` run with the run flag cleared at the first message `at` picks;
    // the flag set again after.
    BOOL RunStoppedAt(const std::function<bool(const RecordedMessage&)>& at, const std::function<BOOL()>& merge) {
        host.OnMessage([&](const RecordedMessage& m) -> LRESULT {
            if (at(m)) run = 0;
            return 0;
        });
        const BOOL result = merge();
        host.OnMessage({});
        run = 1;
        return result;
    }

    tvbuf::ImageIdentity StoredIdentity(uint64_t at) {
        tvbuf::ImageIdentity stored{};
        EXPECT_TRUE(buf.ReadData(at, &stored, sizeof stored));
        return stored;
    }
    // No sums and no identity at `identityAt`: nothing takes the buffer for a
    // finished image.
    void ExpectUnfinished(uint64_t identityAt) {
        EXPECT_EQ(buf.BufferChecksum(), 0);
        EXPECT_EQ(buf.BufferCRC(), 0);
        const tvbuf::ImageIdentity stored = StoredIdentity(identityAt);
        EXPECT_EQ(Bytes(reinterpret_cast<const char*>(&stored), sizeof stored), Bytes(30, '\0'));
    }

    CTVKLibrary library{TarvelKValues()};
    uint64_t bufferEnd = kBeforeEnd;
};

}  // namespace tvtest::merges
