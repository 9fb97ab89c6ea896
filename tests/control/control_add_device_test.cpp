// The Add Device command: the dialog over the library's "COMMON TAR2"
// devices, the save chooser, and the merge file of the block and the range.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/formats/binary_files.h"
#include "control/dialogs/add_device_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"
#include "tests/support/test_env.h"

namespace {

using Names = std::vector<std::string>;
// Size of the test devices and of the buffer mapping alike, so the range below always lies inside
// the buffer.
constexpr size_t kSize = 0x3000;
// Both ends are inclusive, so the range holds 0x2FFE - 0x100 + 1 = 0x2EFF bytes. It starts after
// the first byte and ends one before the last (0x2FFF), so a save of the whole buffer would not
// match.
constexpr uint64_t kStart = 0x100, kEnd = 0x2FFE;

// The scripted save chooser; question boxes are answered Yes. Keeps what it
// was asked.
class MergeDesktop final : public platform::IDesktop {
public:
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    // Records the request, then answers with `path`; an empty `path` plays the user cancelling the
    // chooser.
    std::optional<std::string> ChooseSaveFile(HWND owner, const platform::FileDialogRequest& r) override {
        ++asked;
        // The parameter hides the member of the same name, hence `this->`.
        this->owner = owner;
        request = r;
        return path;
    }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    int MessageBox(HWND, platform::BoxKind kind, const std::string& caption, const std::string&) override {
        captions.push_back(caption);
        return kind == platform::BoxKind::Question ? IDYES : IDOK;
    }

    std::optional<std::string> path;
    int asked = 0;
    HWND owner = nullptr;
    platform::FileDialogRequest request;
    Names captions;
};

// For records with a char array `Name`. The record starts zeroed and at most size - 1 characters
// are copied, so the name stays terminated and a longer one is cut.
template <typename Record>
Record Named(const char* name) {
    Record r{};
    std::strncpy(r.Name, name, sizeof r.Name - 1);
    return r;
}

// `maker`, `adapter` and `pinInfo` are zero-based indexes into the lists that Tables() fills, so
// reordering those lists changes what a device refers to.
TVKDeviceRecord Device(uint8_t maker, const char* name, uint16_t adapter, int16_t pinInfo) {
    TVKDeviceRecord r = Named<TVKDeviceRecord>(name);
    r.Manufacturer = maker;
    r.Adapter = adapter;
    r.PinInfo = pinInfo;
    r.Algorithm = 290;
    r.Size = kSize;
    r.Width = 8;
    return r;
}

// Two "COMMON TAR2" devices of different packages among others; a maker
// name differing only in case does not count.
TVKLibraryTables Tables() {
    TVKLibraryTables t;
    t.Manufacturers = {Named<ManufacturerRecord>("MACRONIX"), Named<ManufacturerRecord>("COMMON TAR2"),
                       Named<ManufacturerRecord>("Common Tar2")};
    t.Adapters = {Named<AdapterRecord>("TVA-SOP8"), Named<AdapterRecord>("TVA-BGA153 EMMC"),
                  Named<AdapterRecord>("TVA-BGA153 UFS")};
    t.Packages = {Named<PackageRecord>("SOP"), Named<PackageRecord>("FBGA")};
    // The package text in the dialog comes from here: device 1 has pin info 1, which gives package
    // 1 "FBGA" and 153 pins, so "FBGA153"; device 3 has pin info 2 and becomes "FBGA169". The
    // differing pin counts make them different packages.
    PinInfoRecord sop{}, bga153{}, bga169{};
    sop.Package = 0;
    sop.PinCount = 8;
    bga153.Package = 1;
    bga153.PinCount = 153;
    bga169.Package = 1;
    bga169.PinCount = 169;
    t.PinInfos = {sop, bga153, bga169};
    t.Devices = {Device(0, "MX25L6433F", 0, 0), Device(1, "TAR2 EMMC 4M", 1, 1), Device(2, "TAR2 LOOKALIKE", 1, 1),
                 Device(1, "TAR2 UFS 4M", 2, 2)};
    return t;
}

class ControlAddDeviceTest : public tvtest::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so the failure has to
        // be checked before `ctrl` is used.
        if (HasFatalFailure()) return;
        platform::SetDesktop(&desktop);
        // The block is shared by the whole process; names left by an earlier test would otherwise
        // show up in this one.
        tvbuf::TheCommonTarBlock().Clear();
        ctrl->Library().SetTables(Tables());
        ctrl->Buffer().OpenBufferFile(-1);
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(kSize));
        data.resize(kSize);
        // Neighbouring bytes differ by 13 (modulo 256), so a saved range that is off by one byte
        // does not compare equal.
        for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 13 + 5);
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, data.data(), data.size()));
        Options().BufferStart = kStart;
        Options().BufferEnd = kEnd;
        ctrl->RunFlag = 1;
        desktop.path = env.Path("merge.bin");
    }
    void TearDown() override {
        // The desktop is a member of this fixture, so the global pointer to it is taken back
        // before the fixture is destroyed.
        platform::SetDesktop(nullptr);
        tvbuf::TheCommonTarBlock().Clear();
        ControlTest::TearDown();
    }

    // Calls the command by its dispatch id, as a host does. S_OK is checked apart from the result,
    // so a FALSE returned here is the command's own answer.
    int32_t Invoke() {
        Variant result;
        EXPECT_EQ(ctrl->Invoke(dispid_k::AddDevice, nullptr, 0, &result), S_OK);
        return result.boolVal() ? TRUE : FALSE;
    }
    // The dialog answers `answer` through the modal hook without showing.
    void HookAnswers(int answer) {
        platform::SetModalHook([this, answer](const std::string& name) -> std::optional<int> {
            hooked.push_back(name);
            return answer;
        });
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    MergeDesktop desktop;
    std::string data;
    Names hooked;
};

TEST_F(ControlAddDeviceTest, CancelInEitherStepWritesNothing) {
    ASSERT_TRUE(tvbuf::TheCommonTarBlock().SetName(0, "TAR2 EMMC 4M"));
    // A copy of the whole block with one name already in it, so that a cleared block would be
    // noticed as well as an added name.
    const tvbuf::CommonTarBlock before = tvbuf::TheCommonTarBlock();

    HookAnswers(IDCANCEL);
    EXPECT_EQ(Invoke(), FALSE);
    EXPECT_EQ(hooked, Names{"CAddDeviceDlg"});
    EXPECT_EQ(desktop.asked, 0);

    HookAnswers(IDOK);
    // Now the dialog is accepted and the chooser is the step that cancels.
    desktop.path.reset();
    EXPECT_EQ(Invoke(), FALSE);
    EXPECT_EQ(desktop.asked, 1);
    // Compares every byte, the tag and the unused name slots included.
    EXPECT_EQ(std::memcmp(&tvbuf::TheCommonTarBlock(), &before, sizeof before), 0);
    EXPECT_FALSE(Exists(env.Path("merge.bin")));
}

TEST_F(ControlAddDeviceTest, SavedFileIsTheBlockThenTheRange) {
    // The dialog lists only the "COMMON TAR2" devices; both are added (the
    // second after the package question) and saved.
    Names listed, packages;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        hooked.push_back(name);
        // The zero timer is queued before the dialog runs and fires inside its modal loop. The
        // captures by reference hold because Invoke() returns only after the dialog has closed.
        QTimer::singleShot(0, [&] {
            auto* dlg = dynamic_cast<CAddDeviceDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            QTreeWidget* list = dlg->DeviceList();
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                listed.push_back(list->topLevelItem(i)->text(0).toStdString());
                packages.push_back(list->topLevelItem(i)->text(1).toStdString());
                list->topLevelItem(i)->setSelected(true);
            }
            // The package question comes up during this click and MergeDesktop answers it Yes, so
            // both devices are in the selected list before Save is clicked.
            dlg->AddButton()->click();
            dlg->SaveButton()->click();
            if (dlg->isVisible()) dlg->reject();  // never hang
        });
        // No answer from the hook means that the dialog is really shown.
        return std::nullopt;
    });
    EXPECT_EQ(Invoke(), TRUE);
    EXPECT_EQ(hooked, Names{"CAddDeviceDlg"});
    EXPECT_EQ(listed, (Names{"TAR2 EMMC 4M", "TAR2 UFS 4M"}));
    EXPECT_EQ(packages, (Names{"FBGA153", "FBGA169"}));
    // Exactly one box for two added devices: the first has nothing to differ from.
    EXPECT_EQ(desktop.captions, Names{TarvelKValues().captionWarning});

    EXPECT_EQ(desktop.asked, 1);
    EXPECT_EQ(desktop.owner, host.hwnd());
    EXPECT_EQ(desktop.request.filter, "Merge Binary File(*.*)|*.*||");
    EXPECT_EQ(desktop.request.defaultExtension, "");
    EXPECT_TRUE(desktop.request.overwritePrompt);
    EXPECT_FALSE(desktop.request.mustExist);

    // The expected block is laid out by hand, independently of CommonTarBlock: 1024 zero bytes,
    // the tag at 0, and the names in 32-byte slots from offset 32, so name i starts at 32 * (i +
    // 1).
    std::string block(1024, '\0');
    std::memcpy(block.data(), "COMMON_TAR2", 11);
    std::memcpy(block.data() + 32, "TAR2 EMMC 4M", 12);
    std::memcpy(block.data() + 64, "TAR2 UFS 4M", 11);
    const std::string file = tvtest::ReadFile(env.Path("merge.bin"));
    // 1024 + 0x2EFF = 13055 bytes. This is an ASSERT because substr throws when its start lies
    // beyond the end of the file.
    ASSERT_EQ(file.size(), 1024 + (kEnd - kStart + 1));
    EXPECT_EQ(file.substr(0, 1024), block);
    EXPECT_EQ(file.substr(1024), data.substr(kStart, kEnd - kStart + 1));
}

TEST_F(ControlAddDeviceTest, ASavedBlockComesBackLocked) {
    ASSERT_TRUE(tvbuf::TheCommonTarBlock().SetName(0, "TAR2 UFS 4M"));
    Names shown;
    // Starts as true, so the false expected below can only come from the timer having looked at
    // the button.
    bool removable = true;
    platform::SetModalHook([&](const std::string&) -> std::optional<int> {
        QTimer::singleShot(0, [&] {
            auto* dlg = dynamic_cast<CAddDeviceDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            QTreeWidget* list = dlg->SelectedList();
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                shown.push_back(list->topLevelItem(i)->text(1).toStdString());
            // A row is selected first, so that a disabled Remove button cannot be put down to an
            // empty selection.
            if (list->topLevelItemCount() > 0) list->topLevelItem(0)->setSelected(true);
            removable = dlg->RemoveButton()->isEnabled();
            // Leaving by reject makes the command answer FALSE before the save chooser is asked.
            dlg->reject();
        });
        return std::nullopt;
    });
    EXPECT_EQ(Invoke(), FALSE);
    EXPECT_EQ(shown, Names{"TAR2 UFS 4M"});
    EXPECT_FALSE(removable);
    EXPECT_EQ(desktop.asked, 0);
}

}  // namespace
