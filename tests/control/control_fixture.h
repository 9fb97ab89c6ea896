// A control with its window under a recording host, as the host holds it,
// and the set-up steps the control tests share.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/dialogs/config_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/model_values.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "tests/net/transfer_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace tvtest {

// Gives `ctrl` a library of `devices` under the one maker "MAKER" and selects
// the first device.
inline void SelectFirstDevice(CTarvelKActiveXACtrl& ctrl, std::vector<TVKDeviceRecord> devices) {
    TVKLibraryTables t;
    t.Devices = std::move(devices);
    ManufacturerRecord m{};
    std::strncpy(m.Name, "MAKER", sizeof m.Name - 1);
    t.Manufacturers.push_back(m);
    ctrl.Library().SetTables(t);
    ctrl.SelectedDevice = 0;
}

// The link as a newly created control has it: no download went out and it
// knows nothing of what the units hold. For tests whose cases stand apart.
inline void ForgetDownloads(CNETLibrary& link) {
    link.Held.clear();
    link.Downloads = 0;
    link.LastDownload = "";
}

// A device of `size` bytes, 8 bits wide, summed over all of it.
inline TVKDeviceRecord PlainDevice(const char* name, int64_t size) {
    TVKDeviceRecord r{};
    std::strncpy(r.Name, name, sizeof r.Name - 1);
    r.Size = size;
    r.Width = 8;
    r.ChecksumEnd = size - 1;
    r.BufferEnd = size - 1;
    r.PinInfo = -1;
    return r;
}

// The link of `ctrl` against simulated units on loopback: replies awaited
// `receiveMs`, no closing pause, every address answers the echo, polls 2 ms
// apart; then one device `name` of `bytes` bytes with an algorithm selected
// and its buffer file opened.
inline void UseSimulatedUnits(CTarvelKActiveXACtrl& ctrl, int receiveMs, const char* name, int64_t bytes) {
    LinkTimings timings;
    timings.receiveTimeoutMs = receiveMs;
    timings.closeWaitMs = 0;
    timings.unitQuiet = UnitWentQuiet;
    ctrl.Link().SetTimings(timings);
    ctrl.Link().SetPingForTest([](const std::string&, int) { return platform::PingResult::Reply; });
    ctrl.Link().PollIntervalMs = 2;
    ctrl.RunFlag = 1;
    TVKDeviceRecord device = PlainDevice(name, bytes);
    device.Algorithm = 1;
    SelectFirstDevice(ctrl, {device});
    ctrl.Buffer().OpenBufferFile(-1);
}

// The buffer files of a release: unit 1's own, mapped in the control, and
// the shared one beside it, which holds "keep".
struct UnitBufferFiles {
    std::string own;
    std::string other;
};

inline void MapUnitOneBuffer(CTarvelKActiveXACtrl& ctrl, UnitBufferFiles& files) {
    files.other = CMemoryMapFile::BufferFileName(-1, false);
    std::ofstream(files.other) << "keep";
    ctrl.Buffer().OpenBufferFile(1);
    ASSERT_TRUE(ctrl.Buffer().CreateMapping(0x1000));
    files.own = CMemoryMapFile::BufferFileName(1, false);
    ASSERT_TRUE(std::filesystem::exists(files.own));
}

// Runs `show` while a timer reads the title and the label texts of the first
// visible dialog, lets `more` add texts of its own, and closes the dialog.
inline std::pair<QString, QStringList> ShownDialogTexts(
    const std::function<void()>& show, const std::function<void(QDialog&, QStringList&)>& more = nullptr) {
    QString title;
    QStringList texts;
    int ticks = 0;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dlg = qobject_cast<QDialog*>(w);
            if (!dlg || !dlg->isVisible()) continue;
            title = dlg->windowTitle();
            for (QLabel* l : dlg->findChildren<QLabel*>())
                if (!l->text().isEmpty()) texts << l->text();
            if (more) more(*dlg, texts);
            dlg->reject();
            closer.stop();
            return;
        }
        if (++ticks > 400) closer.stop();
    });
    closer.start(5);
    show();
    return {title, texts};
}

class ControlTest : public IsolatedTest {
protected:
    void SetUp() override {
        ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
    }
    void TearDown() override {
        platform::SetModalHook({});
        if (ctrl) ctrl->Release();
    }

    ConfigOptions& Options() { return ctrl->Config().Options(); }

    // What the host got, one line a message as the host logs them.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        for (const auto& m : host.messages()) lines.push_back(RecordingHost::Format(m));
        return lines;
    }

    RecordingHost host;
    CTarvelKActiveXACtrl* ctrl = nullptr;
    HWND hwnd = nullptr;
};

}  // namespace tvtest
