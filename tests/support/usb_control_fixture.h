// A USB model's control with its window under a recording host, as the host
// holds it, its USB access on a simulated bus of this test and its waits only
// counted.
#pragma once

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/base/messages.h"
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

    // Where a download of the buffer goes in a unit.
    static constexpr uint32_t kDownloadAddress = 0x34000000;
    // The members a check of what the units hold calls.
    struct HoldingMembers {
        DISPID download, upload, program, fileOpenSilent, find;
    };
    // The binary `file` opened and downloaded to both `units` (serials 0 and
    // 1), then the buffer written again in each way it can be: the same bytes
    // (an upload of them, the file opened again, a byte written back) leave
    // the units holding it and Program runs; other bytes (also of the same
    // size and checksum), or unit 2 plugged in again, are refused with the
    // cause and no frame sent, until a download takes the buffer to them.
    void ExpectUnitsHoldTheBufferByItsBytes(const HoldingMembers& m,
                                            const std::vector<std::shared_ptr<usbsim::Unit>>& units,
                                            const std::string& file) {
        const std::string again = ". Run Download Data again.";
        const auto byteAt = [this](uint64_t at) {
            char b = 0;
            EXPECT_TRUE(ctrl->Buffer().ReadData(at, &b, 1));
            return b;
        };
        const auto put = [this](uint64_t at, char b) { EXPECT_TRUE(ctrl->Buffer().WriteData(at, &b, 1)); };
        const auto open = [&] { return Call(m.fileOpenSilent, {Variant::Bstr(file), Variant::I2(1)}).boolVal(); };
        struct Case {
            const char* what;
            std::function<void()> act;  // after a download that reached both units
            std::string line;           // behind "Program : "; empty: Program runs
        };
        const Case cases[] = {
            {"the same bytes uploaded", [&] { EXPECT_EQ(Call(m.upload).boolVal(), TRUE); }, ""},
            {"the same file opened again", [&] { EXPECT_EQ(open(), TRUE); }, ""},
            {"a byte written back as it was", [&] { put(5, byteAt(5)); }, ""},
            {"a byte changed and changed back",
             [&] {
                 const char b = byteAt(5);
                 put(5, static_cast<char>(b ^ 0x5A));
                 put(5, b);
             },
             ""},
            {"a byte changed", [&] { put(5, static_cast<char>(byteAt(5) ^ 0x5A)); },
             "USB unit 1 (serial 0) and USB unit 2 (serial 1) do not hold the buffer: the buffer changed after the "
             "last download" + again},
            // The size and the checksum stay; only the CRC tells.
            {"two bytes swapped",
             [&] {
                 const char a = byteAt(5), b = byteAt(6);
                 EXPECT_NE(a, b);
                 put(5, b);
                 put(6, a);
             },
             "USB unit 1 (serial 0) and USB unit 2 (serial 1) do not hold the buffer: the buffer changed after the "
             "last download" + again},
            {"unit 2 plugged in again",
             [&] {
                 bus.Remove(units[1]);
                 bus.Plug(units[1]);
                 Call(m.find);
                 EXPECT_EQ(ctrl->Units().units.size(), 2u);
             },
             "USB unit 2 (serial 1) does not hold the buffer: it was plugged in again after the last download" + again},
        };
        const auto frames = [&] { return units[0]->Frames().size() + units[1]->Frames().size(); };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            ctrl->RunFlag = 1;
            ASSERT_EQ(open(), TRUE);
            ASSERT_EQ(Call(m.download).boolVal(), TRUE);
            c.act();
            ctrl->RunFlag = 1;
            host.clear();
            const size_t sent = frames();
            if (c.line.empty()) {
                EXPECT_EQ(Call(m.program).boolVal(), TRUE);
                for (const std::string& line : host.Texts(MK_LOG))
                    EXPECT_EQ(line.find("hold the buffer"), std::string::npos) << line;
                continue;
            }
            EXPECT_EQ(Call(m.program).boolVal(), FALSE);
            EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{"Program : " + c.line});
            EXPECT_EQ(frames(), sent);
            // The next download takes the buffer's bytes to them.
            ctrl->RunFlag = 1;
            ASSERT_EQ(Call(m.download).boolVal(), TRUE);
            std::string buffer(ctrl->Buffer().BufferSize(), '\0');
            ASSERT_TRUE(ctrl->Buffer().ReadData(0, buffer.data(), buffer.size()));
            for (const auto& unit : units) {
                std::string stored(buffer.size(), '\0');
                ASSERT_TRUE(
                    unit->ReadStored(kDownloadAddress, {reinterpret_cast<uint8_t*>(stored.data()), stored.size()}));
                EXPECT_TRUE(stored == buffer) << "a unit holds other bytes than the buffer's";
            }
            EXPECT_EQ(Call(m.program).boolVal(), TRUE);
        }
    }

    // What a check of the way back after a file download takes of a model.
    struct FileWayBack {
        usbsim::Model model;
        DISPID downloadData, downloadFile, upload, read, program, verify, autoRun, find;
        std::function<void()> fresh;                          // a plain device, its buffer of noise
        std::function<void(const std::string&)> chooseFile;  // the next Download File's choice
        std::function<void()> selectOther;                    // another device of the buffer's size
    };
    // After a Download File (here behind a Download Data) the units were
    // given the file, not the buffer: each refusal names Download File as the
    // way back and that Download Data would send the buffer instead; units
    // last given the buffer keep "Run Download Data again.", in a sentence of
    // their own. The file sent again is what both units program.
    void ExpectTheFileIsTheWayBackAfterDownloadFile(const FileWayBack& m,
                                                   const std::vector<std::shared_ptr<usbsim::Unit>>& units,
                                                   const std::string& file) {
        const std::string fileAgain = ". Run Download File again (Download Data would send the buffer instead).";
        const std::string dataAgain = ". Run Download Data again.";
        const std::string both = "USB unit 1 (serial 0) and USB unit 2 (serial 1) do not hold the buffer: ";
        const auto run = [this](DISPID member, BOOL expected) {
            ctrl->RunFlag = 1;
            EXPECT_EQ(Call(member).boolVal(), expected) << member;
        };
        const auto downloadFile = [&](BOOL expected) {
            m.chooseFile(file);
            run(m.downloadFile, expected);
        };
        // Stops a download at its first block.
        const auto stopped = [&](DISPID member) {
            host.OnMessage([this](const tvtest::RecordedMessage& msg) -> LRESULT {
                if (msg.msg == UM_PROGRESS_POS && msg.lParam == CC_DATA_DOWNLOAD) ctrl->RunFlag = 0;
                return 0;
            });
            if (member == m.downloadFile) m.chooseFile(file);
            run(member, FALSE);
            host.OnMessage({});
            ctrl->RunFlag = 1;
        };
        const auto byteAt = [this](uint64_t at) {
            char b = 0;
            EXPECT_TRUE(ctrl->Buffer().ReadData(at, &b, 1));
            return b;
        };
        const auto put = [this](uint64_t at, char b) { EXPECT_TRUE(ctrl->Buffer().WriteData(at, &b, 1)); };
        struct Case {
            const char* what;
            std::function<void()> act;  // after the file reached both units
            std::string line;           // behind "<operation> : "
        };
        const Case cases[] = {
            {"a byte of the buffer written back as it was", [&] { put(5, byteAt(5)); },
             both + "the buffer was written after the last download" + fileAgain},
            {"another device selected", [&] { m.selectOther(); },
             both + "another device was selected after the last download" + fileAgain},
            {"unit 2 plugged in again",
             [&] {
                 bus.Remove(units[1]);
                 bus.Plug(units[1]);
                 Call(m.find);
                 EXPECT_EQ(ctrl->Units().units.size(), 2u);
             },
             "USB unit 2 (serial 1) does not hold the buffer: it was plugged in again after the last download" +
                 fileAgain},
            {"the file sent again and stopped", [&] { stopped(m.downloadFile); },
             both + "the last download was stopped before it was complete" + fileAgain},
            {"unit 2 refuses the file sent again",
             [&] {
                 usbsim::CommandScript refuses = usbsim::DefaultScript(m.model, 0x9001);
                 refuses.replyState = usbsim::kStateFailed;
                 units[1]->SetScript(0x9001, refuses);
                 downloadFile(FALSE);
                 units[1]->SetScript(0x9001, usbsim::DefaultScript(m.model, 0x9001));
             },
             both + "the last download did not reach them whole" + fileAgain},
            {"devices read into the units", [&] { run(m.read, TRUE); },
             both + "a Read replaced the data in them" + fileAgain},
            // The upload makes the first unit hold the buffer.
            {"the first unit's data uploaded, then another device selected",
             [&] {
                 run(m.upload, TRUE);
                 m.selectOther();
             },
             "USB unit 1 (serial 0) does not hold the buffer: another device was selected after the last download" +
                 dataAgain +
                 " USB unit 2 (serial 1) does not hold the buffer: another device was selected after the last "
                 "download" +
                 fileAgain},
            {"a Download Data stopped", [&] { stopped(m.downloadData); },
             both + "the last download was stopped before it was complete" + dataAgain},
            {"a Download Data, then a byte changed",
             [&] {
                 run(m.downloadData, TRUE);
                 put(5, static_cast<char>(byteAt(5) ^ 0x5A));
             },
             both + "the buffer changed after the last download" + dataAgain},
        };
        struct Operation {
            const char* name;
            DISPID member;
        };
        const Operation operations[] = {{"Program", m.program}, {"Verify", m.verify}, {"Auto", m.autoRun}};
        const auto frames = [&] { return units[0]->Frames().size() + units[1]->Frames().size(); };
        const std::string bytes = ReadFile(file);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            m.fresh();
            run(m.downloadData, TRUE);
            downloadFile(TRUE);
            c.act();
            for (const Operation& o : operations) {
                SCOPED_TRACE(o.name);
                ctrl->RunFlag = 1;
                host.clear();
                const size_t sent = frames();
                EXPECT_EQ(Call(o.member).boolVal(), FALSE);
                EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{std::string(o.name) + " : " + c.line});
                EXPECT_EQ(frames(), sent);
            }
            // The file sent again is what the units program.
            downloadFile(TRUE);
            for (const auto& unit : units) {
                std::string stored(bytes.size(), '\0');
                ASSERT_TRUE(
                    unit->ReadStored(kDownloadAddress, {reinterpret_cast<uint8_t*>(stored.data()), stored.size()}));
                EXPECT_TRUE(stored == bytes) << "a unit holds other bytes than the file's";
            }
            host.clear();
            const auto programs = [](const usbsim::Unit& unit) {
                const auto f = unit.Frames();
                return std::count_if(f.begin(), f.end(), [](const usbsim::FrameRecord& r) { return r.code == 0x10002; });
            };
            const auto before = programs(*units[0]) + programs(*units[1]);
            run(m.program, TRUE);
            EXPECT_EQ(programs(*units[0]) + programs(*units[1]), before + 2);
            for (const std::string& line : host.Texts(MK_LOG))
                EXPECT_EQ(line.find("hold the buffer"), std::string::npos) << line;
        }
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
