// The buffer editor command: which dialog it opens for the selected device,
// and over what.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/dialogs/view_bits_dlg.h"
#include "control/dialogs/view_buffer_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"

namespace {

// A library of one device. Its maker index stays 0 and points at the single blank manufacturer;
// PinInfo is -1 because the pin info list is empty.
TVKLibraryTables Tables(uint8_t width, int64_t size) {
    TVKDeviceRecord r{};
    std::strncpy(r.Name, "DEV", sizeof r.Name - 1);
    r.Size = size;
    r.Width = width;
    r.PinInfo = -1;
    TVKLibraryTables t;
    t.Devices.push_back(r);
    t.Manufacturers.push_back(ManufacturerRecord{});
    return t;
}

class ControlBufferEditTest : public tvtest::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        if (HasFatalFailure()) return;
        ctrl->Buffer().OpenBufferFile(-1);
        // An odd-looking size that the view dialog must report, whichever device is selected.
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(0x1234));
    }
    // Runs BufferEdit through the dispatch interface; the dialog that opens
    // is looked at and closed. The names the modal hook was asked.
    std::vector<std::string> Run() {
        std::vector<std::string> asked;
        platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
            asked.push_back(name);
            // Runs inside the dialog's modal loop and copies what the tests need into the members,
            // since the dialog may be gone once Run() returns.
            QTimer::singleShot(0, [this] {
                QWidget* modal = QApplication::activeModalWidget();
                bits = dynamic_cast<CViewBitsBufferDlg*>(modal) != nullptr;
                if (auto* b = dynamic_cast<CViewBitsBufferDlg*>(modal)) {
                    bitCount = b->BitCount;
                    columns = b->Columns;
                    shownBuffer = b->Buffer;
                }
                if (auto* e = dynamic_cast<CViewBufferDlg*>(modal)) {
                    viewSize = e->ViewSize;
                    shownBuffer = e->Buffer;
                    captions = {e->ErrorCaption, e->InformationCaption};
                }
                // Accepting ends the modal loop; without it the Invoke below would not return.
                if (auto* d = qobject_cast<QDialog*>(modal)) {
                    owned = d->parentWidget() != nullptr;
                    d->accept();
                }
            });
            return std::nullopt;  // shown, and closed by the timer
        });
        Variant result;
        EXPECT_EQ(ctrl->Invoke(dispid_k::BufferEdit, nullptr, 0, &result), S_OK);
        EXPECT_TRUE(result.IsEmpty());
        // The hook holds a reference to the local `asked`, so it has to be removed before this
        // function returns.
        platform::SetModalHook({});
        return asked;
    }

    bool bits = false, owned = true;
    uint32_t bitCount = 0;
    uint16_t columns = 0;
    uint64_t viewSize = 0;
    CMemoryMapFile* shownBuffer = nullptr;
    std::vector<std::string> captions;
};

TEST_F(ControlBufferEditTest, NothingWithoutADeviceTable) {
    // The library has no tables here, so no dialog may even be asked for.
    EXPECT_TRUE(Run().empty());
}

TEST_F(ControlBufferEditTest, DataWidthChoosesTheDialog) {
    // The second row's size is 2^32 + 70, of which the low 32 bits are 0x46 = 70. The last row's
    // 0x91A words of 16 bits make 0x1234 bytes, the same length as the buffer.
    struct Case {
        uint8_t width;
        int64_t size;
        const char* dialog;
        uint32_t bitCount;
    } cases[] = {
        {1, 70, "CViewBitsBufferDlg", 70},
        {1, 0x100000046, "CViewBitsBufferDlg", 0x46},  // the low 32 bits of the size
        {8, 0x1234, "CViewBufferDlg", 0},
        {16, 0x91A, "CViewBufferDlg", 0},
    };
    for (const Case& c : cases) {
        ctrl->Library().SetTables(Tables(c.width, c.size));
        ctrl->SelectedDevice = 0;
        // Both flags start opposite to what a pass must find in them where it matters: `owned` has
        // to be turned false by the dialog's missing parent, and `bits` true by the fuse dialog.
        bits = false;
        owned = true;
        // Comparing the whole list also proves that only one dialog was opened.
        EXPECT_EQ(Run(), std::vector<std::string>{c.dialog}) << int{c.width};
        // The dialog works on the control's own buffer, not on a copy.
        EXPECT_EQ(shownBuffer, &ctrl->Buffer());
        EXPECT_FALSE(owned) << "no owner window";
        EXPECT_EQ(bits, c.width == 1);
        if (c.width == 1) {
            EXPECT_EQ(bitCount, c.bitCount);
            // The fuse view has 32 columns whatever the number of bits.
            EXPECT_EQ(columns, 32);
        } else {
            EXPECT_EQ(viewSize, 0x1234u) << "the buffer size, whatever the device";
            EXPECT_EQ(captions, (std::vector<std::string>{"Tarvel-K Error", "Tarvel-K Information"}));
        }
    }
}

}  // namespace
