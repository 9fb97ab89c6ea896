// The Tarvel-W control's own helpers and members: the buffer re-creation,
// the library reload, the header setters, the pack index, the library upload
// without units, the option dialog and the buffer editor.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QTimer>

#include <optional>
#include <string>
#include <vector>

#include "control/buffer/base/messages.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/dialogs/config_pages.h"
#include "control/dialogs/view_bits_dlg.h"
#include "control/dialogs/view_buffer_dlg.h"
#include "tests/support/buffer_write_fault.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace {

using tvwtest::DeviceSpec;
using tvwtest::WriteLibrary;

constexpr LPARAM kClearStarted = MakeCommandNotice(CC_CLEAR_BUFFER, CommandState::Started);

class TvwHelpersTest : public tvwtest::TvwControlTest {
protected:
    std::string BufferBytes() {
        std::string bytes(ctrl->Buffer().BufferSize(), '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, bytes.data(), bytes.size()));
        return bytes;
    }
    size_t ClearNotices() const {
        size_t n = 0;
        for (const auto& m : host.messages())
            n += m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_COMMAND_STATE && m.lParam == kClearStarted;
        return n;
    }
    bool LogHas(const std::string& part) const {
        for (const std::string& t : host.Texts(MK_LOG))
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST_F(TvwHelpersTest, CreateBufferClearsOrReadsTheHeadersAgain) {
    ctrl->Buffer().OpenBufferFile(-1);
    Options().DefaultData = 0x5A;

    // Cleared with the default byte, across a window boundary, under the run
    // flag of the command that asked for it.
    Options().ClearSelectDevice = TRUE;
    ctrl->RunFlag = 1;
    host.clear();
    EXPECT_EQ(ctrl->CreateBuffer(0x18001), TRUE);
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x18001u);
    EXPECT_EQ(Options().BufferEnd, 0x18000);
    EXPECT_EQ(BufferBytes(), std::string(0x18001, '\x5A'));
    EXPECT_EQ(ClearNotices(), 1u);

    // Kept: a vendor header at the start is read again into the header copy.
    tvbuf::VendorHeaderFields fields{};
    tvbuf::SetFieldText(fields, tvbuf::VendorField::Model, "MODEL-W");
    const auto header = tvbuf::EncodeVendorHeader(fields);
    ASSERT_TRUE(ctrl->Buffer().WriteData(0, header.data(), header.size()));
    Options().ClearSelectDevice = FALSE;
    host.clear();
    EXPECT_EQ(ctrl->CreateBuffer(0x2000), TRUE);
    EXPECT_EQ(Options().BufferEnd, 0x1FFF);
    EXPECT_EQ(ctrl->GetSHModel(), "MODEL-W");
    EXPECT_EQ(ClearNotices(), 0u);

    // A size no file can take.
    host.clear();
    EXPECT_EQ(ctrl->CreateBuffer(uint64_t(1) << 62), FALSE);
    EXPECT_FALSE(host.Texts(MK_ERROR).empty());
    EXPECT_EQ(ClearNotices(), 0u);
}

struct ReloadCase {
    const char* name;
    int32_t unitChoice;
    int32_t selected;
    BOOL result;
    const char* device;      // selected record's name after the reload
    int32_t selectedAfter;
    uint64_t bufferSize;     // 0: not checked
    const char* error;       // error box, or null
};

TEST_F(TvwHelpersTest, ReloadLibraryTakesTheFileOfTheUnitChoice) {
    WriteLibrary(LibraryPath(0), {{"MAKER", "ALL-8", 1, 1, 8, 0x100},
                                  {"MAKER", "ALL-16", 1, 2, 16, 0x300},
                                  {"MAKER", "ALL-EMPTY", 1, 3, 8, 0}});
    WriteLibrary(LibraryPath(1), {{"MAKER", "UNIT0-FUSES", 2, 1, 1, 20}});
    const ReloadCase cases[] = {
        {"all units, the selection kept", 0, 1, TRUE, "ALL-16", 1, 0x600, nullptr},
        {"a selection equal to the count takes record 0", 0, 3, TRUE, "ALL-8", 0, 0x100, nullptr},
        {"a record without size leaves no buffer", 0, 2, TRUE, "ALL-EMPTY", 2, 0, "Create buffer failed."},
        // A fuse device: one byte per fuse, as the fuse-map loaders count them.
        {"unit 0, one bit a unit", 1, 0, TRUE, "UNIT0-FUSES", 0, 20, nullptr},
        {"unit 1 has no library file", 2, 1, FALSE, "", 0, 0, nullptr},
    };
    for (const ReloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Options().UnitSelection = c.unitChoice;
        ctrl->Buffer().OpenBufferFile(c.unitChoice - 1);
        ctrl->SelectedDevice = c.selected;
        host.clear();
        EXPECT_EQ(ctrl->ReloadLibrary(), c.result);
        EXPECT_EQ(ctrl->SelectedDevice, c.selectedAfter);
        EXPECT_EQ(Call(dispid_w::GetDeviceName).bstrVal(), c.device);
        if (c.bufferSize) {
            EXPECT_EQ(ctrl->Buffer().BufferSize(), c.bufferSize);
            EXPECT_EQ(Options().BufferEnd, static_cast<int64_t>(c.bufferSize - 1));
        }
        EXPECT_EQ(host.Texts(MK_ERROR), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
        // A library that cannot be loaded says why.
        if (!c.result) {
            EXPECT_TRUE(LogHas("select1_tvw.dat"));
        }
    }
}

TEST_F(TvwHelpersTest, HeaderSettersCutTheTextToTheirFields) {
    struct Field {
        DISPID set;
        DISPID get;
        size_t width;  // with the terminating zero
    };
    const Field fields[] = {
        {dispid_w::SetSHModle, dispid_w::GetSHModel, 21},         {dispid_w::SetSHCountry, dispid_w::GetSHCountry, 41},
        {dispid_w::SetSHCustomer, dispid_w::GetSHCustomer, 9},    {dispid_w::SetSHDate, dispid_w::GetSHDate, 15},
        {dispid_w::SetSHManager, dispid_w::GetSHManager, 25},     {dispid_w::SetSHVersion, dispid_w::GetSHVersion, 21},
        {dispid_w::SetSHCheckSum, dispid_w::GetSHCheckSum, 11},   {dispid_w::SetSHCRCSum, dispid_w::GetSHCRCSum, 11},
        {dispid_w::SetSHProductNo, dispid_w::GetSHProductNo, 21}, {dispid_w::SetSHMemory, dispid_w::GetSHMemory, 21},
        {dispid_w::SetSHSecCode, dispid_w::GetSHSecCode, 21},     {dispid_w::SetSHEtc, dispid_w::GetSHEtc, 41},
    };
    std::string longText;
    for (int i = 0; i < 60; ++i) longText += static_cast<char>('A' + i % 26);
    for (const Field& f : fields) {
        SCOPED_TRACE(f.set);
        Call(f.set, {Variant::Bstr(longText)});
        EXPECT_EQ(Call(f.get).bstrVal(), longText.substr(0, f.width - 1));
        const std::string fits = longText.substr(0, f.width - 1);
        Call(f.set, {Variant::Bstr("x")});
        EXPECT_EQ(Call(f.get).bstrVal(), "x");
        Call(f.set, {Variant::Bstr(fits)});
        EXPECT_EQ(Call(f.get).bstrVal(), fits);
    }
    // The fields are apart: the last texts all stand.
    EXPECT_EQ(Call(dispid_w::GetSHCustomer).bstrVal(), "ABCDEFGH");
    EXPECT_EQ(Call(dispid_w::GetSHEtc).bstrVal(), longText.substr(0, 40));
}

TEST_F(TvwHelpersTest, PackIndexOfTheSelectedRecord) {
    WriteLibrary(LibraryPath(0), {{"MAKER", "DEV-A", 7, 1}, {"MAKER", "DEV-B", 9, 2}});
    Options().UnitSelection = 0;
    ASSERT_TRUE(ctrl->ReloadLibrary());
    // Outside the library: 0, read as often as the host's title asks.
    for (auto [selected, pack] : {std::pair{0, 7}, {1, 9}, {2, 0}, {-1, 0}}) {
        SCOPED_TRACE(selected);
        ctrl->SelectedDevice = selected;
        EXPECT_EQ(Call(dispid_w::GetPackIndex).lVal(), pack);
    }
}

TEST_F(TvwHelpersTest, UploadLibraryWithoutAnOpenUnit) {
    // Never searched, and searched with the units closed since (the found
    // flag stays set).
    for (bool searched : {false, true}) {
        SCOPED_TRACE(searched ? "closed after a search" : "never searched");
        if (searched) {
            FindUnits("0");
            Call(dispid_w::CloseDeviceHandle);
            ASSERT_TRUE(Call(dispid_w::GetFindUSBDevice).boolVal());
        }
        host.clear();
        EXPECT_FALSE(Call(dispid_w::UploadLibrary).boolVal());
        EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{"Not find Tarvel-W."});
        EXPECT_EQ(host.count(), 1u);  // no start message
    }
}

// The option dialog, shown offscreen: a timer picks `unitIndex` on the USB
// page and presses OK (or Cancel).
class TvwSetConfigTest : public TvwHelpersTest {
protected:
    void RunDialog(int unitIndex, bool ok) {
        bool shown = false;
        QTimer closer;
        QObject::connect(&closer, &QTimer::timeout, [&] {
            auto* dlg = dynamic_cast<CConfigDlg*>(QApplication::activeModalWidget());
            if (!dlg) return;
            shown = true;
            closer.stop();
            dlg->UsbPage().UnitList()->setCurrentIndex(unitIndex);
            if (ok) dlg->accept();
            else dlg->reject();
        });
        closer.start(5);
        Call(dispid_w::SetConfig);
        EXPECT_TRUE(shown);
    }
};

TEST_F(TvwSetConfigTest, AnotherUnitChoiceTellsTheHostAndReloads) {
    WriteLibrary(LibraryPath(0), {{"MAKER", "ALL-8", 1, 1, 8, 0x100}});
    WriteLibrary(LibraryPath(2), {{"MAKER", "UNIT1-A", 1, 1, 8, 0x40}, {"MAKER", "UNIT1-B", 1, 2, 8, 0x80}});
    Call(dispid_w::SerialConfigEnable, {Variant::Bool(true)});
    Call(dispid_w::InitTVW, {Variant::I2(-1), Variant::I4(1)});
    ASSERT_EQ(Call(dispid_w::GetDeviceName).bstrVal(), "ALL-8");  // the selection lay beyond the library
    Options().ClearSelectDevice = FALSE;
    Options().DefaultData = 0x33;

    struct Case {
        const char* name;
        int unitIndex;
        bool ok;
        bool reloaded;
        const char* device;
    };
    const Case cases[] = {
        {"cancel", 2, false, false, "ALL-8"},
        {"the same choice", 0, true, false, "ALL-8"},
        {"unit 1", 2, true, true, "UNIT1-A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        ctrl->RunFlag = 1;  // the host runs the dialog as a short command
        RunDialog(c.unitIndex, c.ok);
        ctrl->RunFlag = 0;
        EXPECT_EQ(Call(dispid_w::GetDeviceName).bstrVal(), c.device);
        if (!c.reloaded) {
            EXPECT_EQ(Options().UnitSelection, 0);
            EXPECT_TRUE(host.messages().empty());
            continue;
        }
        EXPECT_EQ(Call(dispid_w::GetSerialNO).iVal(), 1);
        ASSERT_FALSE(Lines().empty());
        EXPECT_EQ(Lines().front(), "UM_DEVICE_CHANGE 0 child");
        EXPECT_EQ(Count("UM_DEVICE_CHANGE 0 child"), 1u);
        // The buffer of unit 1, sized for its record and cleared after the
        // reload (the reload itself did not clear it).
        EXPECT_EQ(ctrl->Buffer().BufferFilePath(), CMemoryMapFile::BufferFileName(1, false));
        EXPECT_EQ(BufferBytes(), std::string(0x40, '\x33'));
        EXPECT_EQ(ClearNotices(), 1u);
    }
}

struct EditCase {
    const char* name;
    uint16_t width;
    uint32_t size;
    bool shown;
    bool bits;
};

TEST_F(TvwHelpersTest, BufferEditOpensTheEditorOfTheSelectedRecord) {
    const EditCase cases[] = {
        {"bytes", 8, 0x1000, true, false},
        {"one bit a unit", 1, 96, true, true},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteLibrary(LibraryPath(0), {{"MAKER", "DEV", 1, 1, c.width, c.size}});
        Options().UnitSelection = 0;
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->SelectedDevice = 0;
        ASSERT_TRUE(ctrl->ReloadLibrary());
        bool bits = false, editor = false;
        uint32_t bitCount = 0;
        uint64_t viewSize = 0;
        CMemoryMapFile* shown = nullptr;
        platform::SetModalHook([&](const std::string&) -> std::optional<int> {
            QTimer::singleShot(0, [&] {
                QWidget* modal = QApplication::activeModalWidget();
                if (auto* b = dynamic_cast<CViewBitsBufferDlg*>(modal)) {
                    bits = true;
                    bitCount = b->BitCount;
                    shown = b->Buffer;
                }
                if (auto* e = dynamic_cast<CViewBufferDlg*>(modal)) {
                    editor = true;
                    viewSize = e->ViewSize;
                    shown = e->Buffer;
                }
                if (auto* d = qobject_cast<QDialog*>(modal)) d->accept();
            });
            return std::nullopt;  // shown, closed by the timer
        });
        EXPECT_TRUE(Call(dispid_w::BufferEdit).IsEmpty());
        platform::SetModalHook({});
        EXPECT_EQ(bits, c.bits);
        EXPECT_EQ(editor, !c.bits);
        EXPECT_EQ(shown, &ctrl->Buffer());
        if (c.bits) EXPECT_EQ(bitCount, c.size);
        else EXPECT_EQ(viewSize, ctrl->Buffer().BufferSize());
    }

    // Without a library nothing opens.
    std::vector<std::string> asked;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        asked.push_back(name);
        return IDOK;
    });
    Options().UnitSelection = 2;  // no file for unit 1
    EXPECT_FALSE(ctrl->ReloadLibrary());
    Call(dispid_w::BufferEdit);
    EXPECT_TRUE(asked.empty());
}

// The clears of the buffer whose writes fail part way: each command that
// relied on one answers FALSE after the fill's one line, with the clear's
// notices around it where the control clears on its own. The unit holds the
// device a selection gave it; past the clear it is sent nothing.
TEST_F(TvwHelpersTest, AFailedClearFailsTheCommandThatReliedOnIt) {
    constexpr uint32_t kSize = 0x30000;
    WriteLibrary(LibraryPath(0), {{"MAKER", "DEV", 1, 1, 8, kSize}});
    const auto units = FindUnits("0");
    units[0]->SetSelectedDevice(1, 1);
    Options().UnitSelection = 0;
    Options().DefaultData = 0x5A;
    ctrl->Buffer().OpenBufferFile(-1);
    ctrl->RunFlag = 1;
    auto prepare = [this, &units](BOOL clearOnSelection) {
        return [this, &units, clearOnSelection] {
            Options().ClearSelectDevice = FALSE;
            ASSERT_TRUE(ctrl->ReloadLibrary());
            const auto former = tvtest::FormerBytes(kSize);
            ASSERT_TRUE(ctrl->Buffer().WriteData(0, former.data(), former.size()));
            Options().ClearSelectDevice = clearOnSelection;
            units[0]->ResetRecords();
        };
    };
    // The frames the unit took in the failed run, polls left out.
    auto sent = [&units](std::vector<uint32_t> codes) {
        return [&units, codes] {
            std::vector<uint32_t> got;
            for (const auto& f : units[0]->Frames())
                if (f.code != usbsim::kPollCode) got.push_back(f.code);
            EXPECT_EQ(got, codes);
        };
    };
    const std::vector<std::string> started{"UM_MESSAGE_REQUEST 5 26 -1"}, failed{"UM_MESSAGE_REQUEST 5 26 0"};
    std::vector<tvtest::FillCaller> callers = {
        {"Clear Buffer", prepare(FALSE), [this] { return ctrl->ClearBuffer(); }, 0, kSize, 0x5A},
        {"Select Device", prepare(TRUE), [this] { return ctrl->SelectDeviceSilentMode("MAKER", "DEV"); }, 0, kSize,
         0x5A, started, failed},
        {"Library reload", prepare(TRUE), [this] { return ctrl->ReloadLibrary(); }, 0, kSize, 0x5A, started, failed},
        {"Device Check", prepare(TRUE), [this] { return ctrl->ReadDevice(); }, 0, kSize, 0x5A, started, failed},
    };
    callers[0].sent = sent({});
    callers[1].sent = sent({0x4001});
    callers[2].sent = sent({});
    callers[3].sent = sent({0x10010});
    tvtest::ExpectFailedFills(host, ctrl->Buffer(), callers);
}

}  // namespace
