// The UFS header command: the editor it opens over the buffer and the
// selected device, and what it does without one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/buffer/ufs/ufs_header.h"
#include "control/dialogs/ufs_header_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"

namespace {

constexpr const char* kNoDevice = "UM_MESSAGE_REQUEST 0 The selected device is not in the device library.";

TVKLibraryTables Tables() {
    TVKDeviceRecord r{};
    std::strncpy(r.Name, "THG UFS 4M(x)", sizeof r.Name - 1);
    r.Algorithm = 401;
    r.ManagedCapacity = 0x100;
    r.PinInfo = -1;
    TVKLibraryTables t;
    t.Devices.push_back(r);
    ManufacturerRecord m{};
    std::strcpy(m.Name, "KIOXIA");
    t.Manufacturers.push_back(m);
    return t;
}

class ControlUfsHeaderTest : public tvtest::ControlTest {
protected:
    // The control window inside a host widget, as the host places it.
    void SetUp() override {
        ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), &hostWidget, &hwnd), S_OK);
        ctrl->Buffer().OpenBufferFile(-1);
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(0x100000));
    }
    // Runs SetUFSHeader through the dispatch interface, here or on a worker
    // thread while this thread handles its window's messages; the editor that
    // opens is looked at and closed with Escape. The names the hook was asked.
    std::vector<std::string> Run(bool onWorker = false) {
        std::vector<std::string> asked;
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            asked.push_back(name);
            askedOn = std::this_thread::get_id();
            QTimer::singleShot(0, [this] {
                auto* dlg = dynamic_cast<CUFSHeaderDlg*>(QApplication::activeModalWidget());
                if (!dlg) return;
                shown = dlg == CUFSHeaderDlg::Shown();
                owner = dlg->parentWidget();
                product = dlg->Block().ProductName;
                dlg->reject();
            });
            return std::nullopt;  // shown, and closed by the timer
        });
        Variant result;
        HRESULT hr = E_FAIL;
        if (onWorker) {
            std::atomic<bool> done{false};
            std::thread worker([&] {
                hr = ctrl->Invoke(dispid_k::SetUFSHeader, nullptr, 0, &result);
                done = true;
            });
            for (int i = 0; i < 5000 && !done; ++i) {
                QApplication::processEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            worker.join();
        } else {
            hr = ctrl->Invoke(dispid_k::SetUFSHeader, nullptr, 0, &result);
        }
        EXPECT_EQ(hr, S_OK);
        EXPECT_TRUE(result.IsEmpty());
        platform::SetModalHook({});
        return asked;
    }

    QWidget hostWidget;
    bool shown = false;
    QWidget* owner = nullptr;
    std::string product;
    std::thread::id askedOn;
};

TEST_F(ControlUfsHeaderTest, OpensTheEditorOverTheSelectedDevice) {
    ctrl->Library().SetTables(Tables());
    ctrl->SelectedDevice = 0;
    host.clear();
    EXPECT_EQ(Run(), std::vector<std::string>{"CUFSHeaderDlg"});
    EXPECT_TRUE(shown);
    EXPECT_EQ(product, "THG UFS 4M") << "the device's defaults on the block";
    EXPECT_EQ(owner, &hostWidget) << "owned by the host window";
    EXPECT_TRUE(Lines().empty());
    // Closed without OK: the buffer holds no block.
    uint8_t signature[8] = {};
    ctrl->Buffer().ReadData(tvbuf::kUfsHeaderOffset, signature, sizeof signature);
    EXPECT_NE(std::memcmp(signature, "UFSHEAD", 7), 0);
}

TEST_F(ControlUfsHeaderTest, WithoutASelectedDeviceNothingOpens) {
    struct Case {
        const char* what;
        bool tables;
        int32_t selected;
    };
    for (const Case& c : {Case{"no device table", false, 0}, Case{"no selection", true, -1},
                          Case{"past the table", true, 1}}) {
        SCOPED_TRACE(c.what);
        if (c.tables) ctrl->Library().SetTables(Tables());
        ctrl->SelectedDevice = c.selected;
        host.clear();
        EXPECT_TRUE(Run().empty());
        EXPECT_EQ(Lines(), std::vector<std::string>{kNoDevice});
    }
}

// Called on a worker (the host's command thread), the editor opens on the
// thread of the control window while the worker waits.
TEST_F(ControlUfsHeaderTest, CalledOnAWorkerTheEditorOpensOnTheWindowThread) {
    ctrl->Library().SetTables(Tables());
    ctrl->SelectedDevice = 0;
    EXPECT_EQ(Run(true), std::vector<std::string>{"CUFSHeaderDlg"});
    EXPECT_EQ(askedOn, std::this_thread::get_id());
    EXPECT_TRUE(shown);
    EXPECT_EQ(product, "THG UFS 4M");
    EXPECT_EQ(owner, &hostWidget);
}

}  // namespace
