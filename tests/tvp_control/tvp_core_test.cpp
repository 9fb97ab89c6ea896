// The Tarvel-P control object's own rules: the members it binds, the record
// getters before and after a library load, the buffer it creates for the
// selected device, the library reload, the library upload, the buffer editor,
// its drawing and its about box.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/dialogs/view_bits_dlg.h"
#include "control/dialogs/view_buffer_dlg.h"
#include "platform/desktop.h"
#include "tests/support/tvp_library_image.h"
#include "tests/tvp_control/tvp_fixture.h"

namespace {

using tvpimage::Rec;

constexpr LPARAM kClearStarted = MakeCommandNotice(CC_CLEAR_BUFFER, CommandState::Started);

std::string LibraryOf(const std::vector<Rec>& records, const std::string& trailer = {}) {
    std::string out;
    for (const Rec& r : records) out += tvpimage::Record(r);
    return trailer.empty() ? out : out + tvpimage::Trailer(trailer);
}

Rec Device(const char* name, uint32_t size, uint16_t width = 8) {
    Rec r;
    r.name = name;
    r.size = size;
    r.width = width;
    return r;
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

class TvpCoreTest : public tvptest::TvpControlTest {
protected:
    uint64_t BufferSize() { return static_cast<uint64_t>(Call(dispid_p::GetBufferSize).cyVal().int64); }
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
    struct Record {
        std::string name, maker, adapter, libVer;
        int32_t pack;
    };
    Record Selected() {
        return {Call(dispid_p::GetDeviceName).bstrVal(), Call(dispid_p::GetManufacture).bstrVal(),
                Call(dispid_p::GetAdapterName).bstrVal(), Call(dispid_p::GetLibVer).bstrVal(),
                Call(dispid_p::GetPackIndex).lVal()};
    }
};

// Every member of the table answers.
TEST_F(TvpCoreTest, EveryMemberIsBound) {
    std::vector<std::string> missing;
    for (const platform::MemberInfo& m : TarvelPMembers())
        if (!ctrl->IsBound(m.name)) missing.push_back(m.name);
    EXPECT_EQ(missing, std::vector<std::string>{});
}

// Before any library was loaded, and after a load that failed, the record
// getters answer empty texts and 0 whatever the selection; the buffer
// editor shows nothing and the buffer cannot be cleared.
TEST_F(TvpCoreTest, GettersWithoutALibraryAnswerEmpty) {
    const Record empty{"", "", "", "", 0};
    for (int32_t selected : {0, 5, -1}) {
        SCOPED_TRACE(selected);
        ctrl->SelectedDevice = selected;
        const Record r = Selected();
        EXPECT_EQ(std::vector<std::string>({r.name, r.maker, r.adapter, r.libVer}),
                  std::vector<std::string>({"", "", "", ""}));
        EXPECT_EQ(r.pack, 0);
    }
    EXPECT_EQ(BufferSize(), 0u);

    // A file shorter than a record loads nothing.
    tvtest::WriteFile(LibraryPath(0), std::string(139, 'x'));
    Options().UnitSelection = 0;
    EXPECT_FALSE(ctrl->ReloadLibrary());
    EXPECT_EQ(Selected().name, "");
    EXPECT_EQ(Selected().pack, 0);

    bool shown = false;
    platform::SetModalHook([&](const std::string&) -> std::optional<int> {
        shown = true;
        return IDCANCEL;
    });
    Call(dispid_p::BufferEdit);
    platform::SetModalHook({});
    EXPECT_FALSE(shown);
    host.clear();
    EXPECT_FALSE(Call(dispid_p::ClearBuffer).boolVal());
    EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{kNoLibraryText});
}

// The selected record's texts, pack index and the library's trailer.
TEST_F(TvpCoreTest, GettersReadTheSelectedRecord) {
    Rec first = Device("A29040", 0x100);
    Rec second = Device("K9F1G08", 0x200);
    second.maker = "Samsung";
    second.adapter = "AD-TSOP48";
    second.pack = 43;
    tvtest::WriteFile(LibraryPath(0), LibraryOf({first, second}, "TVP-1110-18A"));
    Call(dispid_p::InitTVP, {Variant::I2(-1), Variant::I4(1)});
    const Record r = Selected();
    EXPECT_EQ(r.name, "K9F1G08");
    EXPECT_EQ(r.maker, "Samsung");
    EXPECT_EQ(r.adapter, "AD-TSOP48");
    EXPECT_EQ(r.libVer, "TVP-1110-18A");
    EXPECT_EQ(r.pack, 43);
}

// With ClearSelectDevice the new buffer is filled with the default byte
// after the clear notice; without it the vendor header is read again. The
// size is a 64-bit one.
TEST_F(TvpCoreTest, CreateBufferClearsOrReadsTheVendorHeader) {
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
    tvbuf::SetFieldText(fields, tvbuf::VendorField::Model, "MODEL-P");
    const auto header = tvbuf::EncodeVendorHeader(fields);
    ASSERT_TRUE(ctrl->Buffer().WriteData(0, header.data(), header.size()));
    Options().ClearSelectDevice = FALSE;
    host.clear();
    ASSERT_EQ(ctrl->CreateBuffer(0x2000), TRUE);
    EXPECT_EQ(Call(dispid_p::GetSHModel).bstrVal(), "MODEL-P");
    EXPECT_EQ(ClearNotices(), 0u);

    // Past 4 GiB (the file stays sparse: no space is reserved).
    CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return 0; });
    const uint64_t big = 0x140000001ull;
    EXPECT_EQ(ctrl->CreateBuffer(big), TRUE);
    CMemoryMapFile::SetReserveHookForTest({});
    EXPECT_EQ(Options().BufferEnd, big - 1);
    EXPECT_EQ(BufferSize(), big);
    ctrl->Buffer().ReleaseFile();
}

struct ReloadCase {
    const char* name;
    int32_t unitChoice;
    int32_t selected;
    BOOL result;
    int32_t selectedAfter;
    const char* device;   // of the selected record afterwards
    uint64_t bufferSize;  // reported afterwards
    const char* error;    // error box, or null
};

// The library of the unit choice sizes the buffer for the selected record:
// (width / 8) x size, a device one bit wide a byte for each fuse; a
// selection past the records becomes record 0; a device without size gets
// no buffer but the reload succeeds.
TEST_F(TvpCoreTest, ReloadLibraryTakesTheFileOfTheUnitChoice) {
    tvtest::WriteFile(LibraryPath(0), LibraryOf({Device("ALL-8", 0x100), Device("ALL-16", 0x300, 16),
                                                 Device("FUSES", 4096, 1), Device("FUSES-ODD", 4097, 1),
                                                 Device("ALL-32", 0x40, 32), Device("EMPTY", 0)}));
    tvtest::WriteFile(LibraryPath(1), LibraryOf({Device("UNIT0-A", 0x40)}));
    const ReloadCase cases[] = {
        {"all units, the selection kept", 0, 1, TRUE, 1, "ALL-16", 0x600, nullptr},
        {"one bit wide: 4096 fuses", 0, 2, TRUE, 2, "FUSES", 4096, nullptr},
        {"one bit wide: 4097 fuses", 0, 3, TRUE, 3, "FUSES-ODD", 4097, nullptr},
        {"32 bits wide", 0, 4, TRUE, 4, "ALL-32", 0x100, nullptr},
        {"a selection equal to the count takes record 0", 0, 6, TRUE, 0, "ALL-8", 0x100, nullptr},
        {"a negative selection takes record 0", 0, -1, TRUE, 0, "ALL-8", 0x100, nullptr},
        {"a record without size leaves no buffer", 0, 5, TRUE, 5, "EMPTY", 0, "Create buffer failed."},
        {"unit 0 with its own library", 1, 0, TRUE, 0, "UNIT0-A", 0x40, nullptr},
    };
    for (const ReloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Options().UnitSelection = c.unitChoice;
        ctrl->Buffer().OpenBufferFile(c.unitChoice - 1);
        ctrl->SelectedDevice = c.selected;
        host.clear();
        EXPECT_EQ(ctrl->ReloadLibrary(), c.result);
        EXPECT_EQ(Call(dispid_p::GetSelectDevice).lVal(), c.selectedAfter);
        EXPECT_EQ(Call(dispid_p::GetDeviceName).bstrVal(), c.device);
        EXPECT_EQ(BufferSize(), c.bufferSize);
        if (c.bufferSize) {
            EXPECT_EQ(Options().BufferEnd, c.bufferSize - 1);
        }
        EXPECT_EQ(host.Texts(MK_ERROR), c.error ? std::vector<std::string>{c.error} : std::vector<std::string>{});
    }
}

// A library file that cannot be opened: FALSE with the reason logged; the
// library and its version, the buffer (size and bytes) and the selected
// device stay as they were.
TEST_F(TvpCoreTest, ReloadWithAFileThatCannotBeOpenedKeepsBufferAndSelection) {
    tvtest::WriteFile(LibraryPath(0), LibraryOf({Device("ALL-8", 0x100), Device("ALL-16", 0x300, 16),
                                                 Device("ALL-C", 0x80)},
                                                "TVP-1110-18A"));
    Call(dispid_p::InitTVP, {Variant::I2(-1), Variant::I4(2)});
    ASSERT_EQ(BufferSize(), 0x80u);
    const std::string before(0x80, '\x3C');
    ASSERT_TRUE(ctrl->Buffer().WriteData(0, before.data(), before.size()));

    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no file for the unit choice", [this] { Options().UnitSelection = 2; }},
        {"a folder in the file's place",
         [this] {
             Options().UnitSelection = 1;
             std::filesystem::create_directories(LibraryPath(1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        host.clear();
        EXPECT_FALSE(ctrl->ReloadLibrary());
        EXPECT_EQ(ctrl->SelectedDevice, 2);
        EXPECT_EQ(BufferSize(), 0x80u);
        EXPECT_EQ(BufferBytes(), before);
        EXPECT_EQ(host.Texts(MK_ERROR), std::vector<std::string>{});
        ASSERT_EQ(host.Texts(MK_LOG).size(), 1u);
        EXPECT_NE(host.Texts(MK_LOG)[0].find("The library in use stays."), std::string::npos)
            << host.Texts(MK_LOG)[0];
        EXPECT_EQ(ctrl->Library().DeviceCount(), 3);
        EXPECT_EQ(Call(dispid_p::GetDeviceName).bstrVal(), "ALL-C");
        EXPECT_EQ(Call(dispid_p::GetLibVer).bstrVal(), "TVP-1110-18A");
    }
}

// A library without its trailer is taken, and the version of before stays,
// the reason logged.
TEST_F(TvpCoreTest, ReloadOfALibraryWithoutItsTrailerKeepsTheVersion) {
    tvtest::WriteFile(LibraryPath(0), LibraryOf({Device("ALL-8", 0x100)}, "TVP-1110-18A"));
    Call(dispid_p::InitTVP, {Variant::I2(-1), Variant::I4(0)});
    ASSERT_EQ(Call(dispid_p::GetLibVer).bstrVal(), "TVP-1110-18A");
    tvtest::WriteFile(LibraryPath(0), LibraryOf({Device("NEW-A", 0x100), Device("NEW-B", 0x200)}));
    host.clear();
    EXPECT_TRUE(ctrl->ReloadLibrary());
    EXPECT_EQ(ctrl->Library().DeviceCount(), 2);
    EXPECT_EQ(Call(dispid_p::GetDeviceName).bstrVal(), "NEW-A");
    EXPECT_EQ(Call(dispid_p::GetLibVer).bstrVal(), "TVP-1110-18A");
    ASSERT_EQ(host.Texts(MK_LOG).size(), 1u);
    EXPECT_NE(host.Texts(MK_LOG)[0].find("no version text"), std::string::npos) << host.Texts(MK_LOG)[0];
}

// The unit choice and selection at start, and a new unit number.
TEST_F(TvpCoreTest, InitAndSerialNumberTakeTheUnitsLibrary) {
    tvtest::WriteFile(LibraryPath(0), LibraryOf({Device("ALL-8", 0x100), Device("ALL-B", 0x200)}));
    tvtest::WriteFile(LibraryPath(1), LibraryOf({Device("U0-A", 0x40), Device("U0-B", 0x80), Device("U0-C", 0xC0)}));
    Call(dispid_p::InitTVP, {Variant::I2(0), Variant::I4(2)});
    EXPECT_EQ(Call(dispid_p::GetSerialNO).iVal(), 0);
    EXPECT_EQ(ctrl->Buffer().BufferFilePath(), CMemoryMapFile::BufferFileName(0, false));
    EXPECT_EQ(Call(dispid_p::GetDeviceName).bstrVal(), "U0-C");
    EXPECT_EQ(BufferSize(), 0xC0u);

    Call(dispid_p::SetSerialNO, {Variant::I2(-1)});
    EXPECT_EQ(Options().UnitSelection, 0);
    EXPECT_EQ(ctrl->Buffer().BufferFilePath(), CMemoryMapFile::BufferFileName(-1, false));
    EXPECT_EQ(Call(dispid_p::GetSelectDevice).lVal(), 0);
    EXPECT_EQ(Call(dispid_p::GetDeviceName).bstrVal(), "ALL-8");
    EXPECT_EQ(BufferSize(), 0x100u);
}

// The library of the first unit, with its firmware identifier behind the
// records, is stored and loaded; without a unit the warning.
TEST_F(TvpCoreTest, UploadLibraryStoresAndLoadsTheUnitsList) {
    EXPECT_FALSE(Call(dispid_p::UploadLibrary).boolVal());
    EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{"Not find Tarvel-P."});

    auto units = FindUnits("0");
    units[0]->SetFirmwareId("TVP-1110-18A");
    usbsim::CommandScript query = units[0]->Script(0xE001);
    query.value32 = 3;
    units[0]->SetScript(0xE001, query);
    const std::string list = tvpimage::List(3);
    units[0]->SetUploadImage(0x30700000, std::vector<uint8_t>(list.begin(), list.end()));
    // The host starts the control before any library is stored: the
    // selection waits for one.
    Call(dispid_p::InitTVP, {Variant::I2(-1), Variant::I4(2)});
    ASSERT_EQ(ctrl->SelectedDevice, 2);
    ASSERT_TRUE(Call(dispid_p::UploadLibrary).boolVal());
    EXPECT_EQ(tvtest::ReadFile(LibraryPath(0)), list + tvpimage::Trailer("TVP-1110-18A"));
    EXPECT_EQ(ctrl->Library().DeviceCount(), 3);
    EXPECT_EQ(Call(dispid_p::GetDeviceName).bstrVal(), "Dev2");
    EXPECT_EQ(Call(dispid_p::GetLibVer).bstrVal(), "TVP-1110-18A");
    EXPECT_EQ(BufferSize(), 0x80000u);
}

// The buffer editor: a device one bit wide shows its fuses as bits, 32 a
// row; any other the bytes of the whole buffer. Afterwards the vendor header
// is read again. Without a buffer no editor opens.
TEST_F(TvpCoreTest, BufferEditChoosesTheView) {
    tvtest::WriteFile(LibraryPath(0), LibraryOf({Device("BYTES", 0x4000), Device("FUSES", 4096, 1),
                                                 Device("WORDS", 0x800, 16)}));
    Call(dispid_p::InitTVP, {Variant::I2(-1), Variant::I4(0)});
    struct Case {
        const char* name;
        int32_t device;
        bool bits;
        uint32_t bitCount;
        uint64_t viewSize;
    };
    const Case cases[] = {
        {"bytes", 0, false, 0, 0x4000},
        {"fuses", 1, true, 4096, 0},
        {"words", 2, false, 0, 0x1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctrl->SelectedDevice = c.device;
        ASSERT_TRUE(ctrl->CreateBuffer(tvp::BufferBytes(*ctrl->Library().Record(c.device))));
        tvbuf::VendorHeaderFields fields{};
        tvbuf::SetFieldText(fields, tvbuf::VendorField::Model, c.name);
        const auto header = tvbuf::EncodeVendorHeader(fields);
        // Written after the mapping was made: only a new read finds it.
        if (!c.bits) {
            ASSERT_TRUE(ctrl->Buffer().WriteData(0, header.data(), header.size()));
        }
        std::optional<bool> bits;
        uint32_t bitCount = 0;
        uint16_t columns = 0;
        int rows = 0;
        uint64_t viewSize = 0;
        platform::SetModalHook([&](const std::string&) -> std::optional<int> {
            QTimer::singleShot(0, [&] {
                QWidget* modal = QApplication::activeModalWidget();
                if (auto* b = dynamic_cast<CViewBitsBufferDlg*>(modal)) {
                    bits = true;
                    bitCount = b->BitCount;
                    columns = b->Columns;
                    rows = b->Rows();
                }
                if (auto* e = dynamic_cast<CViewBufferDlg*>(modal)) {
                    bits = false;
                    viewSize = e->ViewSize;
                }
                if (auto* d = qobject_cast<QDialog*>(modal)) d->accept();
            });
            return std::nullopt;
        });
        Call(dispid_p::BufferEdit);
        platform::SetModalHook({});
        ASSERT_TRUE(bits.has_value());
        EXPECT_EQ(*bits, c.bits);
        if (c.bits) {
            EXPECT_EQ(bitCount, c.bitCount);
            EXPECT_EQ(columns, 32);
            EXPECT_EQ(rows, 4096 / 32 + 3);
        } else {
            EXPECT_EQ(viewSize, c.viewSize);
            EXPECT_EQ(tvbuf::FieldText(ctrl->Buffer().VendorFields(), tvbuf::VendorField::Model), c.name);
        }
    }

    // Without a buffer there is nothing to show.
    Call(dispid_p::ReleaseBufferFile);
    bool shown = false;
    platform::SetModalHook([&](const std::string&) -> std::optional<int> {
        shown = true;
        return IDCANCEL;
    });
    host.clear();
    Call(dispid_p::BufferEdit);
    platform::SetModalHook({});
    EXPECT_FALSE(shown);
    EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{"No buffer to edit."});
}

// The buffer size is that of a buffer that is there: a released buffer file
// leaves none.
TEST_F(TvpCoreTest, BufferSizeOnlyOfAMappedBuffer) {
    ctrl->Buffer().OpenBufferFile(-1);
    ASSERT_TRUE(ctrl->CreateBuffer(0x3000));
    EXPECT_EQ(BufferSize(), 0x3000u);
    EXPECT_FALSE(ctrl->CreateBuffer(0));
    EXPECT_EQ(BufferSize(), 0u);
    ASSERT_TRUE(ctrl->CreateBuffer(0x1800));
    const std::string path = ctrl->Buffer().BufferFilePath();
    EXPECT_TRUE(Call(dispid_p::ReleaseBufferFile).boolVal());
    EXPECT_EQ(BufferSize(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The control draws its model's text at the top left of a white surface.
TEST_F(TvpCoreTest, DrawsTheModelsText) {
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
    EXPECT_EQ(drawn, surface(QStringLiteral("Tarvel-P ActiveX")));
    EXPECT_NE(drawn, surface(QStringLiteral("Tarvel-W ActiveX")));
}

TEST_F(TvpCoreTest, AboutBoxNamesTheControl) {
    QString title;
    QStringList texts;
    EXPECT_TRUE(WithModal<QDialog>([&] { EXPECT_TRUE(Call(DISPID_ABOUTBOX).IsEmpty()); },
                                   [&](QDialog& dlg) {
                                       title = dlg.windowTitle();
                                       for (QLabel* l : dlg.findChildren<QLabel*>())
                                           if (!l->text().isEmpty()) texts << l->text();
                                       dlg.accept();
                                   }));
    EXPECT_EQ(title, "About TarvelPActiveX Control");
    EXPECT_EQ(texts, QStringList{"Tarvel-P ActiveX Control, Version 1.1"});
}

}  // namespace
