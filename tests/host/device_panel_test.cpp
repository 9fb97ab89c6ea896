// The title, device panel, file panel and free-space texts, and the
// refreshes that put them into the form.
#include "host/device_panel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "host/form_view.h"
#include "tests/host/elf_fixture.h"
#include "tests/host/fake_model_fixture.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;

namespace {

using namespace form_id;

// The two functions differ only for an empty version: TitleText leaves out the firmware part,
// FirmwareTitleText keeps " - FW Version : " with nothing behind it. Codes 7 and 0 give an empty
// title from both, even when a version is passed.
TEST(TitleTextTest, NamesTheModelAndTheFirmwareWhenThereIsOne) {
    struct Row {
        int32_t code;
        const char* fw;
        std::string title, firmwareReport;
    };
    const Row rows[] = {
        {MODEL_TVK, "", "Tarvel-K GUI(1.99) : LIB 3.2", "Tarvel-K GUI(1.99) : LIB 3.2 - FW Version : "},
        {MODEL_TVK, "TVK 2.05", "Tarvel-K GUI(1.99) : LIB 3.2 - FW Version : TVK 2.05",
         "Tarvel-K GUI(1.99) : LIB 3.2 - FW Version : TVK 2.05"},
        {MODEL_TVZ, "", "Tarvel-Z GUI(1.99) : LIB 3.2", "Tarvel-Z GUI(1.99) : LIB 3.2 - FW Version : "},
        {MODEL_TVW, "x", "Tarvel-W GUI(1.99) : LIB 3.2 - FW Version : x",
         "Tarvel-W GUI(1.99) : LIB 3.2 - FW Version : x"},
        {MODEL_TVP, "", "Tarvel-P GUI(1.99) : LIB 3.2", "Tarvel-P GUI(1.99) : LIB 3.2 - FW Version : "},
        {MODEL_TVN, "N1", "Tarvel-N GUI(1.99) : LIB 3.2 - FW Version : N1",
         "Tarvel-N GUI(1.99) : LIB 3.2 - FW Version : N1"},
        {7, "N1", "", ""},
        {0, "", "", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(TitleText(r.code, "1.99", "LIB 3.2", r.fw), r.title) << r.code << " " << r.fw;
        EXPECT_EQ(FirmwareTitleText(r.code, "1.99", "LIB 3.2", r.fw), r.firmwareReport) << r.code << " " << r.fw;
    }
}

TEST(DevicePanelTextTest, BufferSizeInHexadecimalAndDecimal) {
    // The hexadecimal part is padded to at least ten digits: 0xABCDEF has six and gets four zeros
    // in front. Ten is no upper limit, so the eleven digits of the last row stay whole.
    const std::pair<LONGLONG, std::string> rows[] = {
        {0, "0x0000000000 (0)"},
        {0xABCDEF, "0x0000ABCDEF (11259375)"},
        {0x100000000LL, "0x0100000000 (4294967296)"},
        {0x10000000000LL, "0x10000000000 (1099511627776)"},  // more than ten digits
    };
    for (const auto& [size, text] : rows) EXPECT_EQ(BufferSizeText(size), text);
}

TEST(DevicePanelTextTest, ByteCountsGroupedByThrees) {
    // Groups are counted from the right and keep their inner zeros, so 1000023 becomes 1,000,023.
    // The last row is the largest unsigned 64-bit value.
    const std::pair<ULONGLONG, std::string> rows[] = {
        {0, "0 Bytes"},
        {999, "999 Bytes"},
        {1000, "1,000 Bytes"},
        {1000023, "1,000,023 Bytes"},
        {123456789012ULL, "123,456,789,012 Bytes"},
        {std::numeric_limits<ULONGLONG>::max(), "18,446,744,073,709,551,615 Bytes"},
    };
    for (const auto& [bytes, text] : rows) EXPECT_EQ(FreeSpaceText(bytes), text);
    // File sizes are signed 64-bit numbers, unlike the free space, so their own maximum is tried,
    // and below it a size beyond 32 bits.
    EXPECT_EQ(FileSizeText(std::numeric_limits<LONGLONG>::max()), "9,223,372,036,854,775,807 Bytes");
    EXPECT_EQ(FileSizeText(5000000000LL), "5,000,000,000 Bytes");
    // A leading minus stays in front of the first group and gets no comma behind it.
    EXPECT_EQ(GroupDigits("-1234567"), "-1,234,567");
}

class DevicePanelTest : public tvtest::IsolatedTest {
protected:
    // Declared before the form, which is built on this facade and so must be destroyed first.
    tvtest::FakeModels models{env, {MODEL_TVK}};
    CChildView view{models.facade};
};

TEST_F(DevicePanelTest, HostVersionFromTheProgramFile) {
    EXPECT_EQ(HostVersionText(), "");  // no program file yet
    // From "1, 9, 9, 0" the first number goes before the point and the next two behind it, giving
    // "1.99". The fourth is not shown. In the same way "2, 0, 3, 0" gives "2.03".
    tvtest::WriteFile(env.moduleDir() + "/Tarvel", tvtest::MakeElf(tvtest::VersionBlockOf("1, 9, 9, 0")));
    EXPECT_EQ(HostVersionText(), "1.99");
    tvtest::WriteFile(env.Path("other/Tarvel"), tvtest::MakeElf(tvtest::VersionBlockOf("2, 0, 3, 0")));
    // A folder passed in replaces the default, which is the folder of the running program.
    EXPECT_EQ(HostVersionText(env.Path("other")), "2.03");
}

TEST_F(DevicePanelTest, TitleRefreshAppliesTheRulesSetsTheTitleAndFillsTheDevicePanel) {
    tvtest::WriteFile(env.moduleDir() + "/Tarvel", tvtest::MakeElf(tvtest::VersionBlockOf("1, 9, 9, 0")));
    models.facade.SetModelCode(MODEL_TVK);
    models.Answer(MODEL_TVK, "GetLibVer", Variant::Bstr("LIB 3.2"));
    models.Answer(MODEL_TVK, "GetDeviceName", Variant::Bstr("KLMBG4GEND"));
    models.Answer(MODEL_TVK, "GetManufacture", Variant::Bstr("SAMSUNG"));
    // Nine hexadecimal digits, so the form shows one leading zero: 0x03A3800000, which is
    // 15627976704 in decimal.
    models.Answer(MODEL_TVK, "GetBufferSize", Variant::Cy(0x3A3800000LL));
    models.Answer(MODEL_TVK, "GetAdapterName", Variant::Bstr("EMMC-153"));
    models.Answer(MODEL_TVK, "GetCheckSumGUI", Variant::Bstr("1A2B"));
    models.Answer(MODEL_TVK, "GetCRCSumGUI", Variant::Bstr("3C4D"));

    std::vector<std::string> steps;
    // Both callbacks write to one list, so their order can be checked: the rules have to be
    // applied before the title is set.
    const TitleFrame frame{[&steps] { steps.push_back("rules"); },
                           [&steps](const std::string& t) { steps.push_back("title " + t); }};
    EXPECT_EQ(UpdateTitleAndStatus(models.facade, frame, &view, ""), "Tarvel-K GUI(1.99) : LIB 3.2");
    EXPECT_EQ(steps, (std::vector<std::string>{"rules", "title Tarvel-K GUI(1.99) : LIB 3.2"}));

    const std::pair<int, QString> fields[] = {
        {kDeviceName, "KLMBG4GEND"}, {kManufacture, "SAMSUNG"}, {kDeviceSize, "0x03A3800000 (15627976704)"},
        {kAdapterName, "EMMC-153"},  {kCheckSum, "1A2B"},       {kCRCSum, "3C4D"},
    };
    for (const auto& [id, text] : fields) {
        EXPECT_EQ(view.Value(id).toStdString(), text.toStdString()) << id;
        // Checksum and CRC have no tooltip.
        const bool tip = id != kCheckSum && id != kCRCSum;
        EXPECT_EQ(view.Label(id)->toolTip().toStdString(), tip ? text.toStdString() : "") << id;
    }

    steps.clear();
    // Without a form the title is still built, set and returned, and only the filling of the panel
    // falls away.
    EXPECT_EQ(UpdateTitleAndStatus(models.facade, frame, nullptr, "TVK 2.05"),
              "Tarvel-K GUI(1.99) : LIB 3.2 - FW Version : TVK 2.05");
    models.facade.SetModelCode(7);
    EXPECT_EQ(UpdateTitleAndStatus(models.facade, frame, nullptr, "TVK 2.05"), "");
    // For a code that is no model the frame is still called, with an empty title, so the earlier
    // model's name does not stay.
    EXPECT_EQ(steps.back(), "title ");
}

TEST_F(DevicePanelTest, FilePanelShowsThePathAndTheSizeWhenTheFileOpens) {
    const std::string file = env.Path("data/image.bin");
    tvtest::WriteFile(file, "");
    // Stretches the empty file to the wanted length without writing a million bytes of content.
    fs::resize_file(file, 1000023);
    EXPECT_TRUE(ShowFileInfo(view, file));
    EXPECT_EQ(view.Value(kFileName), QString::fromStdString(file));
    EXPECT_EQ(view.Label(kFileName)->toolTip(), QString::fromStdString(file));
    EXPECT_EQ(view.Value(kFileSize), "1,000,023 Bytes");
    EXPECT_EQ(view.Label(kFileSize)->toolTip(), "1,000,023 Bytes");

    // A file that does not open, a folder, the two files of a merge or the
    // empty path a merge hands back: the path changes and no size stays from
    // the earlier file.
    for (const std::string& other :
         {env.Path("data/missing.bin"), env.Path("data"), file + " + " + file, std::string()}) {
        // Shows the good file again before each bad path. Otherwise the size would already be
        // empty from the round before and the check for it would prove nothing.
        ShowFileInfo(view, file);
        EXPECT_FALSE(ShowFileInfo(view, other)) << other;
        EXPECT_EQ(view.Value(kFileName), QString::fromStdString(other));
        EXPECT_EQ(view.Value(kFileSize), "") << other;
    }
}

TEST_F(DevicePanelTest, FilePanelFromAnotherThread) {
    const std::string file = env.Path("five.bin");
    tvtest::WriteFile(file, "12345");
    BOOL shown = FALSE;
    std::atomic<bool> done{false};
    // This thread goes on processing events until the worker is done. If it joined at once, a call
    // that waits for the form's thread would never return.
    std::thread worker([&] {
        shown = ShowFileInfo(view, file);
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_TRUE(shown);
    EXPECT_EQ(view.Value(kFileSize), "5 Bytes");
}

TEST_F(DevicePanelTest, FreeSpaceOfTheProgramsFileSystem) {
    const std::optional<ULONGLONG> free = FreeDiskBytes(env.moduleDir());
    // The rest of the test needs a folder whose file system can be asked, so it stops here if
    // there is none.
    ASSERT_TRUE(free.has_value());
    EXPECT_FALSE(FreeDiskBytes(env.Path("no/such/folder")).has_value());

    ShowFreeDiskSpace(&view);
    const std::string shown = view.Value(kFreeDisk).toStdString();
    EXPECT_EQ(view.Label(kFreeDisk)->toolTip().toStdString(), shown);
    // Grouped digits, then " Bytes"; the count itself moves with the disk.
    ASSERT_GT(shown.size(), 6u);
    EXPECT_EQ(shown.substr(shown.size() - 6), " Bytes");
    // Takes the commas out so that the digits can be grouped again and compared. A field of "1,234
    // Bytes" gives "1234", which must turn back into the same text.
    std::string plain;
    for (char c : shown.substr(0, shown.size() - 6))
        if (c != ',') plain += c;
    // Needed because the search for a non-digit finds nothing in an empty string either and would
    // pass.
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.find_first_not_of("0123456789"), std::string::npos) << shown;
    EXPECT_EQ(GroupDigits(plain) + " Bytes", shown);

    // A folder that cannot be asked leaves the field as it was; no form, nothing.
    ShowFreeDiskSpace(&view, env.Path("no/such/folder"));
    EXPECT_EQ(view.Value(kFreeDisk).toStdString(), shown);
    ShowFreeDiskSpace(nullptr);
}

}  // namespace
