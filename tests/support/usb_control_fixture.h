// A USB model's control with its window under a recording host, as the host
// holds it, its USB access on a simulated bus of this test and its waits only
// counted.
#pragma once

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/dialogs/config_dlg.h"
#include "control/core/model_values.h"
#include "platform/desktop.h"
#include "platform/usb.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"
#include "tests/usb_sim/usb_sim.h"

namespace tvtest {

template <class Ctrl, const ModelValues& (*Row)()>
class UsbControlTest : public IsolatedTest {
protected:
    void SetUp() override {
        platform::usb::SetBackend(bus.Backend());
        ctrl = new Ctrl(Row());
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
        ctrl->Units().Timings().sleep = [this](uint32_t ms) {
            waits.push_back(ms);
            if (onWait) onWait(waits.size());
        };
    }
    void TearDown() override {
        platform::SetModalHook({});
        if (ctrl) ctrl->Release();
        platform::usb::SetBackend(nullptr);
    }

    ConfigOptions& Options() { return ctrl->Config().Options(); }

    Variant Call(DISPID id, std::vector<Variant> args = {}) {
        Variant result;
        EXPECT_EQ(ctrl->Invoke(id, args.data(), static_cast<unsigned>(args.size()), &result), S_OK) << id;
        return result;
    }

    std::string LibraryPath(int32_t unitChoice) const { return ctrl->Library().CacheFilePath(unitChoice - 1); }

    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        for (const auto& m : host.messages()) lines.push_back(RecordingHost::Format(m));
        return lines;
    }
    size_t Count(const std::string& line) const {
        const auto lines = Lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
    }
    bool Saw(const std::string& line) const { return Count(line) > 0; }

    // A member that needs the buffer, and the one log line of its refusal
    // (empty: "No buffer for the selected device: NAME.").
    struct BufferRefusal {
        DISPID member;
        std::vector<Variant> args;
        std::string line;
    };
    // The model's members a selection check reads.
    struct SelectionMembers {
        DISPID selectSilent, deviceName, takeSums, checksum, crc, bufferSize;
    };
    // A selection that fails.
    struct FailingDevice {
        const char* maker;
        const char* device;
        bool noRoom;  // the free space is too small for it
    };
    // With `good` selected and sums taken over bytes of its buffer, each of
    // `failing` fails its selection: nothing of that buffer is shown (no sums,
    // no size) or used (every refusal answers FALSE with its line and `unit`
    // gets no frame, the file `unwritten` stays absent), until `good` is
    // selected again and has `goodSize` bytes.
    void ExpectFailedSelectionsKeepNothing(const SelectionMembers& m, const FailingDevice& good, uint64_t goodSize,
                                           const std::vector<FailingDevice>& failing,
                                           const std::vector<BufferRefusal>& refusals, const usbsim::Unit& unit,
                                           const std::string& unwritten) {
        auto select = [&](const FailingDevice& d) {
            return Call(m.selectSilent, {Variant::Bstr(d.maker), Variant::Bstr(d.device)}).boolVal();
        };
        for (const FailingDevice& f : failing) {
            SCOPED_TRACE(f.device);
            ASSERT_EQ(select(good), TRUE);
            ASSERT_TRUE(ctrl->Buffer().WriteData(0, "\x12\x34", 2));
            ASSERT_EQ(Call(m.takeSums).boolVal(), TRUE);
            ASSERT_NE(Call(m.checksum).bstrVal(), "0000");

            if (f.noRoom) CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
            EXPECT_EQ(select(f), FALSE);
            CMemoryMapFile::SetReserveHookForTest({});
            EXPECT_EQ(Call(m.deviceName).bstrVal(), f.device);
            EXPECT_EQ(Call(m.checksum).bstrVal(), "0000");
            EXPECT_EQ(Call(m.crc).bstrVal(), "0000");
            EXPECT_EQ(Call(m.bufferSize).cyVal().int64, 0);

            const size_t sent = unit.Frames().size();
            for (const BufferRefusal& r : refusals) {
                SCOPED_TRACE(r.member);
                host.clear();
                EXPECT_EQ(Call(r.member, r.args).boolVal(), FALSE);
                const std::string line =
                    r.line.empty() ? std::string("No buffer for the selected device: ") + f.device + "." : r.line;
                EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{line});
                EXPECT_EQ(unit.Frames().size(), sent);
            }
            EXPECT_FALSE(std::filesystem::exists(unwritten));
        }
        ASSERT_EQ(select(good), TRUE);
        EXPECT_EQ(static_cast<uint64_t>(Call(m.bufferSize).cyVal().int64), goodSize);
        host.clear();
        EXPECT_EQ(Call(m.takeSums).boolVal(), TRUE);
        const std::vector<std::string> logs = host.Texts(MK_LOG);
        EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.rfind("No buffer", 0) == 0; }),
                  0);
    }

    usbsim::Bus bus;
    RecordingHost host;
    Ctrl* ctrl = nullptr;
    HWND hwnd = nullptr;
    std::vector<uint32_t> waits;
    std::function<void(size_t)> onWait;
};

// A control test with `desktop` answering the control's file choosers and
// message boxes while a test runs.
template <class Base, class Desktop>
class WithDesktop : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        platform::SetDesktop(&desktop);
    }
    void TearDown() override {
        platform::SetDesktop(nullptr);
        Base::TearDown();
    }

    Desktop desktop;
};

}  // namespace tvtest
