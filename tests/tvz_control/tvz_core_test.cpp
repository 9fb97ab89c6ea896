// The Tarvel-Z control object's own rules: the members it binds, the buffer
// it creates for the selected device, the library reload, the unit choice at
// start and in the option dialog, the checksum target, the device
// notifications, its drawing and its about box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRadioButton>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/dialogs/checksum_target_dlg.h"
#include "control/dialogs/config_pages.h"
#include "platform/devnotify.h"
#include "tests/support/tvz_library_image.h"
#include "tests/tvz_control/tvz_fixture.h"

namespace {

constexpr LPARAM kClearStarted = MakeCommandNotice(CC_CLEAR_BUFFER, CommandState::Started);

struct Dev {
    const char* name;
    uint32_t size;
    uint8_t width = 8;
};

// A library of plain devices of one maker.
std::string LibraryOf(const std::vector<Dev>& devices) {
    tvzimage::Library lib;
    lib.Maker("Amic");
    lib.Adapter("AD-DIP");
    lib.AddPackage({});
    for (const Dev& d : devices)
        lib.Device(0, tvzimage::Entry(0, d.name, tvzimage::Record({.size = d.size, .width = d.width})));
    return lib.Image();
}

// Runs `call` while a timer hands the first modal dialog of type D to `act`,
// which closes it; false when no such dialog showed.
template <class D>
bool WithModal(const std::function<void()>& call, const std::function<void(D&)>& act) {
    bool shown = false;
    int ticks = 0;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* dlg = dynamic_cast<D*>(QApplication::activeModalWidget())) {
            shown = true;
            closer.stop();
            act(*dlg);
            return;
        }
        if (++ticks > 400) closer.stop();
    });
    closer.start(5);
    call();
    return shown;
}

class TvzCoreRulesTest : public tvztest::TvzControlTest {
protected:
    uint64_t BufferSize() { return static_cast<uint64_t>(Call(dispid_z::GetBufferSize).cyVal().int64); }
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
    std::vector<std::string> DeviceChanges() const {
        std::vector<std::string> lines;
        for (const auto& l : Lines())
            if (l.rfind("UM_DEVICE_CHANGE", 0) == 0) lines.push_back(l);
        return lines;
    }
};

// Every member of the table answers.
TEST_F(TvzCoreRulesTest, EveryMemberIsBound) {
    std::vector<std::string> missing;
    for (const platform::MemberInfo& m : TarvelZMembers())
        if (!ctrl->IsBound(m.name)) missing.push_back(m.name);
    EXPECT_EQ(missing, std::vector<std::string>{});
}

// The buffer size is that of a buffer that is there: a mapping that could
// not be made leaves none, and reports why.
TEST_F(TvzCoreRulesTest, BufferSizeOnlyOfABufferThatExists) {
    ctrl->Buffer().OpenBufferFile(-1);
    Options().ClearSelectDevice = FALSE;
    EXPECT_EQ(BufferSize(), 0u);
    ASSERT_EQ(ctrl->CreateBuffer(0x3000), TRUE);
    EXPECT_EQ(BufferSize(), 0x3000u);

    struct Case {
        const char* name;
        uint64_t size;
        int reserveError;  // of the space reservation, 0 for none
    };
    const Case cases[] = {
        {"a size no file can take", uint64_t(1) << 62, 0},
        {"a full disk", 0x8000, ENOSPC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ctrl->CreateBuffer(0x3000), TRUE);
        if (c.reserveError) CMemoryMapFile::SetReserveHookForTest([&](int, uint64_t) { return c.reserveError; });
        host.clear();
        EXPECT_EQ(ctrl->CreateBuffer(c.size), FALSE);
        CMemoryMapFile::SetReserveHookForTest({});
        EXPECT_EQ(host.Texts(MK_ERROR).size(), 1u);
        EXPECT_FALSE(ctrl->Buffer().HasMapping());
        EXPECT_EQ(BufferSize(), 0u);
        EXPECT_EQ(Options().BufferEnd, c.size - 1);
        EXPECT_EQ(ClearNotices(), 0u);
    }
    // A buffer made again is reported again.
    ASSERT_EQ(ctrl->CreateBuffer(0x1800), TRUE);
    EXPECT_EQ(BufferSize(), 0x1800u);
    // A buffer file let go leaves no buffer either.
    EXPECT_TRUE(Call(dispid_z::ReleaseBufferFile).boolVal());
    EXPECT_EQ(BufferSize(), 0u);
}

// With ClearSelectDevice the new buffer is filled with the default byte
// after the clear notice; without it the headers at its start are read
// again.
TEST_F(TvzCoreRulesTest, CreateBufferClearsOrReadsTheHeaders) {
    ctrl->Buffer().OpenBufferFile(-1);
    Options().DefaultData = 0x5A;
    Options().ClearSelectDevice = TRUE;
    ctrl->RunFlag = 1;
    host.clear();
    ASSERT_EQ(ctrl->CreateBuffer(0x18001), TRUE);
    EXPECT_EQ(Options().BufferEnd, 0x18000u);
    EXPECT_EQ(BufferBytes(), std::string(0x18001, '\x5A'));
    ASSERT_EQ(ClearNotices(), 1u);
    EXPECT_EQ(host.messages().front().lParam, kClearStarted);

    tvbuf::VendorHeaderFields fields{};
    tvbuf::SetFieldText(fields, tvbuf::VendorField::Model, "MODEL-Z");
    const auto header = tvbuf::EncodeVendorHeader(fields);
    ASSERT_TRUE(ctrl->Buffer().WriteData(0, header.data(), header.size()));
    Options().ClearSelectDevice = FALSE;
    host.clear();
    ASSERT_EQ(ctrl->CreateBuffer(0x2000), TRUE);
    EXPECT_EQ(Call(dispid_z::GetSHModel).bstrVal(), "MODEL-Z");
    EXPECT_EQ(ClearNotices(), 0u);
    EXPECT_EQ(BufferBytes().substr(0, header.size()), std::string(header.begin(), header.end()));
}

struct ReloadCase {
    const char* name;
    int32_t unitChoice;
    int32_t selected;
    BOOL result;
    int32_t selectedAfter;
    const char* device;   // name of the selected record after the reload
    uint64_t bufferSize;  // reported after the reload
    const char* error;    // error box, or null
    const char* log;      // part of a log line, or null
};

// The library of the unit choice; a selection past it becomes record 0; a
// missing library keeps the one loaded and the selection inside it.
TEST_F(TvzCoreRulesTest, ReloadLibraryTakesTheFileOfTheUnitChoice) {
    tvtest::WriteFile(LibraryPath(0), LibraryOf({{"ALL-8", 0x100}, {"ALL-16", 0x300, 16}, {"ALL-EMPTY", 0}}));
    tvtest::WriteFile(LibraryPath(1), LibraryOf({{"UNIT0-A", 0x40}}));
    const ReloadCase cases[] = {
        {"all units, the selection kept", 0, 1, TRUE, 1, "ALL-16", 0x600, nullptr, nullptr},
        {"a selection equal to the count takes record 0", 0, 3, TRUE, 0, "ALL-8", 0x100, nullptr, nullptr},
        {"a negative selection takes record 0", 0, -1, TRUE, 0, "ALL-8", 0x100, nullptr, nullptr},
        {"a record without size leaves no buffer", 0, 2, TRUE, 2, "ALL-EMPTY", 0, "Create buffer failed.", nullptr},
        {"unit 0 with its own library", 1, 0, TRUE, 0, "UNIT0-A", 0x40, nullptr, nullptr},
        // Unit 1 has no file: the library of unit 0 stays.
        {"missing file, a selection past the held library", 2, 4, FALSE, 0, "UNIT0-A", 0, nullptr,
         "select1_tvz.dat"},
    };
    for (const ReloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Options().UnitSelection = c.unitChoice;
        ctrl->Buffer().OpenBufferFile(c.unitChoice - 1);
        ctrl->SelectedDevice = c.selected;
        host.clear();
        EXPECT_EQ(ctrl->ReloadLibrary(), c.result);
        EXPECT_EQ(Call(dispid_z::GetSelectDevice).lVal(), c.selectedAfter);
        EXPECT_EQ(Call(dispid_z::GetDeviceName).bstrVal(), c.device);
        EXPECT_EQ(BufferSize(), c.bufferSize);
        if (c.bufferSize) {
            EXPECT_EQ(Options().BufferEnd, c.bufferSize - 1);
        }
        EXPECT_EQ(host.Texts(MK_ERROR), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
        if (c.log) {
            EXPECT_TRUE(LogHas(c.log));
        }
    }

    // A missing file while the selection lies inside the held library.
    Options().UnitSelection = 0;
    ctrl->Buffer().OpenBufferFile(-1);
    ctrl->SelectedDevice = 1;
    ASSERT_TRUE(ctrl->ReloadLibrary());
    Options().UnitSelection = 2;
    EXPECT_FALSE(ctrl->ReloadLibrary());
    EXPECT_EQ(ctrl->SelectedDevice, 1);
    EXPECT_EQ(Call(dispid_z::GetDeviceName).bstrVal(), "ALL-16");
}

// A buffer that cannot be made for the selected record: the reload still
// succeeds, says so and reports no buffer.
TEST_F(TvzCoreRulesTest, ReloadWithABufferThatCannotBeMade) {
    tvtest::WriteFile(LibraryPath(0), LibraryOf({{"ALL-8", 0x100}, {"BIG", 0x9000}}));
    Options().UnitSelection = 0;
    ctrl->Buffer().OpenBufferFile(-1);
    ASSERT_TRUE(ctrl->ReloadLibrary());
    ASSERT_EQ(BufferSize(), 0x100u);
    ctrl->SelectedDevice = 1;
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return ENOSPC; });
    host.clear();
    EXPECT_TRUE(ctrl->ReloadLibrary());
    CMemoryMapFile::SetReserveHookForTest({});
    const std::vector<std::string> errors = host.Texts(MK_ERROR);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors.back(), "Create buffer failed.");
    EXPECT_EQ(BufferSize(), 0u);
    EXPECT_EQ(Call(dispid_z::GetDeviceName).bstrVal(), "BIG");
}

// The unit choice, the buffer file of that unit and the selected device at
// start; the selection is kept where the library has it.
TEST_F(TvzCoreRulesTest, InitTakesUnitBufferFileAndDevice) {
    tvtest::WriteFile(LibraryPath(0), LibraryOf({{"ALL-8", 0x100}, {"ALL-B", 0x200}}));
    tvtest::WriteFile(LibraryPath(1), LibraryOf({{"U0-A", 0x40}, {"U0-B", 0x80}, {"U0-C", 0xC0}}));
    struct Case {
        int16_t serial;
        int32_t device;
        int32_t selectedAfter;
        const char* name;
        uint64_t bufferSize;
    };
    const Case cases[] = {
        {0, 2, 2, "U0-C", 0xC0},
        {-1, 1, 1, "ALL-B", 0x200},
        {-1, 5, 0, "ALL-8", 0x100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Call(dispid_z::InitTVZ, {Variant::I2(c.serial), Variant::I4(c.device)});
        EXPECT_EQ(Call(dispid_z::GetSerialNO).iVal(), c.serial);
        EXPECT_EQ(Options().UnitSelection, c.serial + 1);
        EXPECT_EQ(ctrl->Buffer().BufferFilePath(), CMemoryMapFile::BufferFileName(c.serial, false));
        EXPECT_EQ(Call(dispid_z::GetSelectDevice).lVal(), c.selectedAfter);
        EXPECT_EQ(Call(dispid_z::GetDeviceName).bstrVal(), c.name);
        EXPECT_EQ(BufferSize(), c.bufferSize);
    }
}

// The checksum target through the 16-bit reference: 14 the units, 15 the
// host; Cancel answers FALSE and leaves the value.
TEST_F(TvzCoreRulesTest, ChecksumTargetThroughAShortReference) {
    struct Case {
        const char* name;
        int choice;  // -1 cancels
        bool result;
        int16_t type;
    };
    const Case cases[] = {
        {"units", 0, true, 14},
        {"host", 1, true, 15},
        {"cancel", -1, false, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int16_t type = 99;
        Variant result;
        const bool shown = WithModal<CChecksumDlg>(
            [&] {
                std::vector<Variant> args = {Variant::I2Ref(&type)};
                EXPECT_EQ(ctrl->Invoke(dispid_z::ChecksumCRC, args.data(), 1, &result), S_OK);
            },
            [&](CChecksumDlg& dlg) {
                if (c.choice < 0) return dlg.reject();
                (c.choice == 1 ? dlg.BufferButton() : dlg.UnitsButton())->setChecked(true);
                dlg.accept();
            });
        EXPECT_TRUE(shown);
        EXPECT_EQ(result.boolVal(), c.result);
        EXPECT_EQ(type, c.type);
    }
}

// The option dialog: Cancel changes nothing; OK hands the temporary-location
// option to the buffer; a new unit choice has the host search again, takes
// that unit's buffer file and library, and clears the buffer once.
TEST_F(TvzCoreRulesTest, SetConfigFollowsTheUnitChoice) {
    tvtest::WriteFile(LibraryPath(0), LibraryOf({{"ALL-8", 0x100}}));
    tvtest::WriteFile(LibraryPath(2), LibraryOf({{"U1-A", 0x40}, {"U1-B", 0x80}}));
    struct Case {
        const char* name;
        int unitIndex;
        bool ok;
        BOOL clearSelectDevice;
        bool switched;
    };
    const Case cases[] = {
        {"cancel", 2, false, FALSE, false},
        {"the same choice", 0, true, FALSE, false},
        {"unit 1", 2, true, FALSE, true},
        {"unit 1, cleared by the new buffer", 2, true, TRUE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options().ClearSelectDevice = FALSE;
        Call(dispid_z::InitTVZ, {Variant::I2(-1), Variant::I4(0)});
        ASSERT_EQ(Call(dispid_z::GetDeviceName).bstrVal(), "ALL-8");
        const std::string before(0x100, '\x11');
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, before.data(), before.size()));
        Options().ClearSelectDevice = c.clearSelectDevice;
        Options().DefaultData = 0x33;
        Options().FlushMMF = FALSE;  // what the dialog shows and stores on OK
        ctrl->Buffer().SetFlushMMF(TRUE);
        host.clear();
        ctrl->RunFlag = 1;  // the host runs the dialog as a short command
        EXPECT_TRUE(WithModal<CConfigDlg>([&] { Call(dispid_z::SetConfig); },
                                          [&](CConfigDlg& dlg) {
                                              dlg.UsbPage().UnitList()->setCurrentIndex(c.unitIndex);
                                              if (c.ok) dlg.accept();
                                              else dlg.reject();
                                          }));
        ctrl->RunFlag = 0;
        EXPECT_EQ(ctrl->Buffer().FlushMMF(), c.ok ? FALSE : TRUE);
        if (!c.switched) {
            EXPECT_EQ(Options().UnitSelection, 0);
            EXPECT_TRUE(host.messages().empty()) << ::testing::PrintToString(Lines());
            EXPECT_EQ(ctrl->Buffer().BufferFilePath(), CMemoryMapFile::BufferFileName(-1, false));
            EXPECT_EQ(BufferBytes(), before);
            continue;
        }
        EXPECT_EQ(Call(dispid_z::GetSerialNO).iVal(), 1);
        ASSERT_FALSE(Lines().empty());
        EXPECT_EQ(Lines().front(), "UM_DEVICE_CHANGE 0 child");
        EXPECT_EQ(Count("UM_DEVICE_CHANGE 0 child"), 1u);
        EXPECT_EQ(ctrl->Buffer().BufferFilePath(), CMemoryMapFile::BufferFileName(1, false));
        EXPECT_EQ(Call(dispid_z::GetDeviceName).bstrVal(), "U1-A");
        EXPECT_EQ(BufferBytes(), std::string(0x40, '\x33'));
        EXPECT_EQ(ClearNotices(), 1u);
    }
}

// Arrival and removal of the units' class are reported, also while a command
// runs, and once; other events, classes and record types send nothing.
TEST_F(TvzCoreRulesTest, DeviceChangesAlsoWhileACommandRuns) {
    const GUID other = MakeGuid("{11111111-2222-3333-4444-555555555555}");
    const GUID own = TarvelZValues().deviceInterfaceClass;
    struct Case {
        const char* name;
        WPARAM event;
        GUID cls;
        DWORD type;
        int32_t runFlag;
        bool sent;
    };
    const Case cases[] = {
        {"arrival", DBT_DEVICEARRIVAL, own, DBT_DEVTYP_DEVICEINTERFACE, 0, true},
        {"removal", DBT_DEVICEREMOVECOMPLETE, own, DBT_DEVTYP_DEVICEINTERFACE, 0, true},
        {"arrival while running", DBT_DEVICEARRIVAL, own, DBT_DEVTYP_DEVICEINTERFACE, 1, true},
        {"removal while running", DBT_DEVICEREMOVECOMPLETE, own, DBT_DEVTYP_DEVICEINTERFACE, 1,
         true},
        {"another class", DBT_DEVICEARRIVAL, other, DBT_DEVTYP_DEVICEINTERFACE, 0, false},
        {"the networked models' class", DBT_DEVICEARRIVAL, DeviceInterfaceClass, DBT_DEVTYP_DEVICEINTERFACE, 0, false},
        {"another class while running", DBT_DEVICEARRIVAL, other, DBT_DEVTYP_DEVICEINTERFACE, 1, false},
        {"another record type", DBT_DEVICEARRIVAL, own, 2, 0, false},
        {"query remove", 0x8001, own, DBT_DEVTYP_DEVICEINTERFACE, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctrl->RunFlag = c.runFlag;
        host.clear();
        DEV_BROADCAST_DEVICEINTERFACE record{sizeof(DEV_BROADCAST_DEVICEINTERFACE), c.type, 0, c.cls, {0}};
        EXPECT_EQ(SendMessage(hwnd, WM_DEVICECHANGE, c.event, reinterpret_cast<LPARAM>(&record)), 0);
        const std::vector<std::string> expected =
            c.sent ? std::vector<std::string>{"UM_DEVICE_CHANGE " + std::to_string(c.event) + " child"}
                   : std::vector<std::string>{};
        EXPECT_EQ(DeviceChanges(), expected);
        // Nothing was held for the command's end.
        Call(dispid_z::SetBreak, {Variant::Bool(false)});
        Call(dispid_z::GetBreak);
        EXPECT_EQ(DeviceChanges(), expected);
    }
}

// The control draws its model's text at the top left of a white surface.
TEST_F(TvzCoreRulesTest, DrawsTheModelsText) {
    auto* widget = static_cast<QWidget*>(ctrl->GetWidget());
    ASSERT_NE(widget, nullptr);
    widget->resize(320, 80);
    const QImage drawn = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const auto surface = [&](const QString& text) {
        QImage image(drawn.size(), QImage::Format_RGB32);
        image.setDevicePixelRatio(drawn.devicePixelRatio());
        QPainter painter(&image);
        painter.setFont(widget->font());
        painter.fillRect(QRect(QPoint(0, 0), widget->size()), Qt::white);
        painter.drawText(QPoint(0, painter.fontMetrics().ascent()), text);
        return image;
    };
    EXPECT_EQ(drawn, surface(QStringLiteral("Tarvel-Z ActiveX")));
    EXPECT_NE(drawn, surface(QStringLiteral("Tarvel-W ActiveX")));
}

TEST_F(TvzCoreRulesTest, AboutBoxNamesTheControl) {
    QString title;
    QStringList texts;
    EXPECT_TRUE(WithModal<QDialog>([&] { EXPECT_TRUE(Call(DISPID_ABOUTBOX).IsEmpty()); },
                                   [&](QDialog& dlg) {
                                       title = dlg.windowTitle();
                                       for (QLabel* l : dlg.findChildren<QLabel*>())
                                           if (!l->text().isEmpty()) texts << l->text();
                                       dlg.accept();
                                   }));
    EXPECT_EQ(title, "About TarvelZActiveX Control");
    EXPECT_EQ(texts, QStringList{"Tarvel-Z ActiveX Control, Version 1.1"});
}

}  // namespace
