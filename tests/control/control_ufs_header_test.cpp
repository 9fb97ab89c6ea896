// The UFS header command: the editor it opens over the buffer and the
// selected device, and what it does without one.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/buffer/ufs_header.h"
#include "control/dialogs/ufs_header_dlg.h"
#include "control/link/control_ctrl.h"
#include "control/link/dispatch_table.h"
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
    // Runs SetUFSHeader through the dispatch interface; the editor that
    // opens is looked at and closed with Escape. The names the hook was asked.
    std::vector<std::string> Run() {
        std::vector<std::string> asked;
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            asked.push_back(name);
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
        EXPECT_EQ(ctrl->Invoke(dispid_k::SetUFSHeader, nullptr, 0, &result), S_OK);
        EXPECT_TRUE(result.IsEmpty());
        platform::SetModalHook({});
        return asked;
    }

    QWidget hostWidget;
    bool shown = false;
    QWidget* owner = nullptr;
    std::string product;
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

TEST_F(ControlUfsHeaderTest, OffTheGuiThreadNothingOpens) {
    ctrl->Library().SetTables(Tables());
    ctrl->SelectedDevice = 0;
    std::vector<std::string> asked;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        asked.push_back(name);
        return IDOK;
    });
    HRESULT hr = E_FAIL;
    std::thread worker([&] {
        Variant result;
        hr = ctrl->Invoke(dispid_k::SetUFSHeader, nullptr, 0, &result);
    });
    worker.join();
    EXPECT_EQ(hr, S_OK);
    EXPECT_TRUE(asked.empty());
}

}  // namespace
