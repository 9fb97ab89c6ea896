// The Tarvel-W control over one image device: its buffer filled with a known
// byte, the eMMC merge dialogs answered by their Tarvel-W names, and the
// buffer and host messages read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/base/messages.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace tvwtest {

inline constexpr const char* kImageDeviceName = "KLMAG2GEAC-B031";
inline constexpr uint8_t kImageDefault = 0x5A;  // the DefaultData option
inline constexpr char kImageEarlier = '\x3C';   // what the buffer held before

class TvwImageTest : public TvwDesktopTest<tvtest::ScriptedDesktop> {
protected:
    using Bytes = std::string;
    using Texts = std::vector<std::string>;

    // The only device, of `pack`, with `bytes` bytes; the buffer made for it
    // holds kImageEarlier.
    void Device(uint32_t pack, uint32_t bytes = 1 << 20) {
        WriteLibrary(LibraryPath(0), {{"SAMSUNG", kImageDeviceName, pack, 1, 8, bytes}});
        Options().UnitSelection = 0;
        Options().DefaultData = kImageDefault;
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->SelectedDevice = 0;
        ASSERT_TRUE(ctrl->ReloadLibrary());
        ASSERT_TRUE(ctrl->Buffer().FillData(0, bytes, static_cast<uint8_t>(kImageEarlier)));
        ctrl->RunFlag = 1;
        ctrl->HostChecksum = ctrl->HostCRC = 0x1234;
        host.clear();
    }

    std::string Written(const std::string& name, const Bytes& bytes) {
        const std::string p = env.Path(name);
        tvtest::WriteFile(p, bytes);
        return p;
    }
    Bytes BufferBytes() {
        Bytes out(ctrl->Buffer().BufferSize(), '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, out.data(), out.size()));
        return out;
    }
    Texts Requests() const {
        Texts out;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST) out.push_back(tvtest::RecordingHost::Format(m));
        return out;
    }
    // A refusal before the buffer is touched.
    void ExpectUntouched(uint32_t bytes) {
        EXPECT_EQ(ctrl->Buffer().BufferSize(), bytes);
        EXPECT_TRUE(BufferBytes() == Bytes(bytes, kImageEarlier));
        EXPECT_EQ(ctrl->HostChecksum, 0x1234);
    }

    // The merge dialogs, asked by their Tarvel-W names, answer with these
    // paths (nothing: Cancel).
    void AnswerTwo(const std::optional<std::pair<std::string, std::string>>& paths) {
        tvtest::merges::AnswerDialog<emmc_files::SmdFiles>("CeMMCFileOpen", [paths](emmc_files::SmdFiles& f) {
            if (!paths) return false;
            f.MainFilePath = paths->first;
            f.CacheFilePath = paths->second;
            return true;
        });
    }
    struct Three {
        std::string main, cache, modem;
    };
    void AnswerThree(const std::optional<Three>& paths) {
        tvtest::merges::AnswerDialog<emmc_files::SmdModemFiles>(
            "CeMMCFileOpen262", [this, paths](emmc_files::SmdModemFiles& f) {
                modemLabel = f.ModemLabel;
                mergeType = f.MergeType;
                if (!paths) return false;
                f.MainFilePath = paths->main;
                f.CacheFilePath = paths->cache;
                f.ModemFilePath = paths->modem;
                return true;
            });
    }

    std::string path;
    std::string modemLabel;  // what the three-file dialog was given
    int mergeType = -1;
};

}  // namespace tvwtest
