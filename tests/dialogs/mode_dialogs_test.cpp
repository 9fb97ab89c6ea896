// The auto-mode, checksum target, communication-mode and sector dialogs:
// their rules as tables and their widgets offscreen.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QRadioButton>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/dialogs/checksum_target_dlg.h"
#include "control/dialogs/choice_list_dlg.h"
#include "control/dialogs/logic/mode_choices.h"
#include "control/dialogs/logic/sector_settings.h"

namespace {

TEST(SectorSettings, RangeChecksInOrder) {
    struct Case {
        uint32_t start, count;
        int32_t maxSectors;
        std::optional<std::string> refusal;
    } cases[] = {
        {998, 2, 1000, std::nullopt},
        {999, 1, 1000, "Start sector is less than 998"},
        {10, 990, 1000, std::nullopt},
        {10, 991, 1000, "End sector is less than 1000"},
        {0, 0, 1000, "Read sectors is larger than 1."},
        {0, 1, 1000, std::nullopt},
        {0, 67108864, 100000000, "Read sectors is less than 67108863."},
        {0, 67108863, 100000000, std::nullopt},
        {0xFFFFFFF0u, 0x20, 1000, "Start sector is less than 998"},  // checked before the wrapping sum
        // Limits of 0 and 1 do not wrap: no start passes.
        {0, 1, 0, "Start sector is less than -2"},
        {0, 1, 1, "Start sector is less than -1"},
        {998, 0xFFFFFFFFu, 1000, "End sector is less than 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
        EXPECT_EQ(sector::CheckRange(c.start, c.count, c.maxSectors), c.refusal);
    }
    EXPECT_EQ(sector::Caption(1000), "Read Sector Setting. (MAX : 1000)");
}

TEST(SectorSettings, NumberFields) {
    const std::pair<const char*, uint32_t> cases[] = {{"", 0}, {"0", 0}, {"2048", 2048}, {"4294967295", 0xFFFFFFFFu},
                                                      {"4294967296", 0}};
    for (auto [text, value] : cases) EXPECT_EQ(sector::ReadNumber(text), value) << text;
}

TEST(SectorSettings, BlockFieldsAndFill) {
    const std::vector<uint8_t> block = sector::BuildBlock({12, 2048, 512, "BOOT1"}, 0xA5);
    ASSERT_EQ(block.size(), 65536u);
    const std::string head(block.begin(), block.begin() + 80);
    const std::string expected = std::string("DORAVEVIDURI\0\0\0\0", 16) + std::string("12").append(14, '\0') +
                                 std::string("2048").append(12, '\0') + std::string("0X200").append(11, '\0') +
                                 std::string("BOOT1").append(11, '\0');
    EXPECT_EQ(head, expected);
    EXPECT_EQ(std::count(block.begin() + 80, block.end(), 0xA5), 65456);
}

TEST(ModeChoices, ValuesOfTheChoices) {
    EXPECT_EQ(modes::AutoModeValue(0), 1);
    EXPECT_EQ(modes::AutoModeValue(2), 3);
    modes::ComMode mode{};
    EXPECT_TRUE(modes::ComModeOf(0, &mode));
    EXPECT_EQ(mode, modes::ComMode::Network);
    EXPECT_TRUE(modes::ComModeOf(1, &mode));
    EXPECT_EQ(mode, modes::ComMode::Uart);
    for (int bad : {-1, 2, 7}) EXPECT_FALSE(modes::ComModeOf(bad, &mode)) << bad;
    EXPECT_EQ(modes::ChecksumCommandCode(0), 14);
    EXPECT_EQ(modes::ChecksumCommandCode(1), 15);
}

TEST(ModeDialogs, ListDialogsOpenOnTheFirstEntry) {
    struct Case {
        std::function<CChoiceListDlg*()> make;
        const char* caption;
        const char* group;
        std::vector<std::string> entries;
    } cases[] = {
        {[] { return new CAutoModeDlg; }, "AutoMode Config", "Select AutoMode",
         {"Erase - Program - Verify", "Erase", "Verify"}},
        {[] { return new CComModeDlg; }, "ComMode Config", "Select ComMode", {"NETWORK", "UART"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        std::unique_ptr<CChoiceListDlg> dlg(c.make());
        EXPECT_EQ(dlg->windowTitle().toStdString(), c.caption);
        EXPECT_EQ(dlg->findChild<QGroupBox*>()->title().toStdString(), c.group);
        QComboBox* list = dlg->ChoiceList();
        ASSERT_EQ(list->count(), static_cast<int>(c.entries.size()));
        for (int i = 0; i < list->count(); ++i) EXPECT_EQ(list->itemText(i).toStdString(), c.entries[i]);

        dlg->show();
        EXPECT_EQ(list->currentIndex(), 0);
        list->setCurrentIndex(list->count() - 1);
        dlg->OnOK();
        EXPECT_EQ(dlg->Choice, list->count() - 1);
        EXPECT_EQ(dlg->result(), QDialog::Accepted);

        // A new dialog for the next command starts over.
        std::unique_ptr<CChoiceListDlg> next(c.make());
        next->show();
        EXPECT_EQ(next->ChoiceList()->currentIndex(), 0);
        next->reject();
        EXPECT_EQ(next->Choice, 0);
    }
}

TEST(ModeDialogs, ChecksumTargetOpensOnTheUnits) {
    CChecksumDlg dlg("Tarvel-K");
    EXPECT_EQ(dlg.windowTitle().toStdString(), "Checksum/CRC");
    EXPECT_EQ(dlg.UnitsButton()->text().toStdString(), "Tarvel-K");
    EXPECT_EQ(dlg.BufferButton()->text().toStdString(), "GUI");
    dlg.show();
    EXPECT_TRUE(dlg.UnitsButton()->isChecked());
    dlg.BufferButton()->setChecked(true);
    dlg.OnOK();
    EXPECT_EQ(dlg.Choice, 1);
    dlg.show();  // opened again: the first button once more
    EXPECT_TRUE(dlg.UnitsButton()->isChecked());
    dlg.OnOK();
    EXPECT_EQ(dlg.Choice, 0);
}

}  // namespace
