// The sector settings of a moviNAND read on the Tarvel-P control: its form
// of the sector dialog (no boot partition, no device limits), the 64-byte
// sector block on two simulated units and the buffer made at the sectors'
// size.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/dialogs/sector_dlg.h"
#include "tests/tvp_control/tvp_transfer_fixture.h"

namespace {

using namespace tvptest;

class TvpSectorTest : public TvpTransferBase {
protected:
    // The sector dialog as the operator fills it (nothing typed for an
    // empty optional), or cancelled; what it showed when it opened is kept.
    void Answer(std::optional<std::string> start, std::optional<std::string> count, bool ok = true) {
        platform::SetModalHook([=, this](const std::string& name) -> std::optional<int> {
            if (name != "CSectorSettingDlg") return IDCANCEL;
            CSectorSettingDlg& dlg = ctrl->SectorDlg();
            dlg.OnInitDialog();
            shown.push_back(dlg.StartField()->text().toStdString() + "/" + dlg.CountField()->text().toStdString());
            caption = dlg.windowTitle().toStdString();
            bootShown = !dlg.BootList()->isHidden();
            if (!ok) return IDCANCEL;
            if (start) dlg.StartField()->setText(QString::fromStdString(*start));
            if (count) dlg.CountField()->setText(QString::fromStdString(*count));
            dlg.OnOK();
            return dlg.result() == QDialog::Accepted ? IDOK : IDCANCEL;
        });
    }

    std::vector<std::string> shown;
    std::string caption;
    bool bootShown = true;
};

// The block a unit reads: 32768 + P bytes, a 64-byte header of text fields,
// the fill byte behind it.
std::string SectorBlock(const std::string& start, const std::string& count, size_t p = 512) {
    std::string block(kBlock + p, static_cast<char>(kFill));
    std::fill(block.begin(), block.begin() + 64, '\0');
    block.replace(0, 12, "DORAVEVIDURI");
    block.replace(16, start.size(), start);
    block.replace(32, count.size(), count);
    block.replace(48, 5, "0X200");
    return block;
}

// Every unit takes the frame and the block, the buffer is made at read
// sectors x 512 bytes; a start past 2^31 goes out unsigned.
TEST_F(TvpSectorTest, SectorBlockGoesToEveryUnitAndSizesTheBuffer) {
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    struct Case {
        std::string start, count;
        uint64_t bytes;
    };
    for (const Case& c : {Case{"7", "1000", 512000}, Case{"4294967295", "1", 512}}) {
        SCOPED_TRACE(c.start);
        ASSERT_NO_FATAL_FAILURE(Device(Rec(300, 0x10000)));
        Answer(c.start, c.count);
        ASSERT_EQ(ctrl->SetSector(), TRUE);
        for (const auto& unit : units) {
            EXPECT_EQ(Codes(*unit), std::vector<uint32_t>{kHeaderDown});
            EXPECT_EQ(FramesOf(*unit, kHeaderDown).at(0).parameter, kAddress);
            EXPECT_EQ(FramesOf(*unit, kHeaderDown).at(0).count, 1u);
            ASSERT_EQ(unit->SectorBlocks().size(), 1u);
            EXPECT_TRUE(Text(unit->SectorBlocks()[0]) == SectorBlock(c.start, c.count));
        }
        EXPECT_EQ(ctrl->Buffer().BufferSize(), c.bytes);
        EXPECT_EQ(Options().BufferEnd, c.bytes - 1);
        EXPECT_EQ(caption, "Read Sector Setting.");
        EXPECT_FALSE(bootShown);
    }
}

// The refusals before the dialog are log lines; Cancel sends nothing.
TEST_F(TvpSectorTest, RefusalsAreLogLinesAndCancelSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(Open("0"));
    ASSERT_NO_FATAL_FAILURE(Device(Rec(47, 0x10000)));
    EXPECT_EQ(ctrl->SetSector(), FALSE);
    EXPECT_EQ(Lines(), std::vector<std::string>{Request(MK_LOG, "Not supported device.")});

    ASSERT_NO_FATAL_FAILURE(Device(Rec(300, 0x10000)));
    Answer("0", "10", false);
    EXPECT_EQ(ctrl->SetSector(), FALSE);
    EXPECT_TRUE(Codes(*units[0]).empty());
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x10000u);

    ctrl->Units().found = false;
    host.clear();
    EXPECT_EQ(ctrl->SetSector(), FALSE);
    EXPECT_EQ(Lines(), std::vector<std::string>{Request(MK_LOG, "Not find Tarvel-P.")});
}

// The dialog's checks: a first use shows 0 and 0 and refuses read sectors
// 0; 3145727 read sectors pass with any start, 3145728 do not; the start is
// kept inside 32 bits with the sectors it reads; the values of the last OK
// are shown again, a refusal changes nothing.
TEST_F(TvpSectorTest, DialogChecksAndKeepsItsValues) {
    struct Case {
        std::optional<std::string> start, count;
        std::string box;    // empty: accepted
        std::string shown;  // when it opened
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, "Read sectors is larger than 1.", "0/0"},
        {"0", "3145728", "Read sectors is less than 3145727.", "0/0"},
        {"99999999", "3145727", "", "0/0"},
        {"4294967295", "1", "", "99999999/3145727"},
        {"4294967295", "2", "Start sector is less than 4294967295.", "4294967295/1"},
        {"4294967296", "1", "Start sector is less than 4294967296.", "4294967295/1"},
        {std::nullopt, "4294967297", "Read sectors is less than 3145727.", "4294967295/1"},
        {"12", "34", "", "4294967295/1"},
        {std::nullopt, std::nullopt, "", "12/34"},
    };
    CSectorSettingDlg& dlg = ctrl->SectorDlg();
    dlg.UseForm(sector::kReadForm);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start.value_or("-") + " " + c.count.value_or("-"));
        desktop.boxes.clear();
        dlg.setResult(QDialog::Rejected);
        dlg.OnInitDialog();
        EXPECT_EQ(dlg.StartField()->text().toStdString() + "/" + dlg.CountField()->text().toStdString(), c.shown);
        EXPECT_EQ(dlg.windowTitle().toStdString(), "Read Sector Setting.");
        if (c.start) dlg.StartField()->setText(QString::fromStdString(*c.start));
        if (c.count) dlg.CountField()->setText(QString::fromStdString(*c.count));
        dlg.OnOK();
        EXPECT_EQ(dlg.result() == QDialog::Accepted, c.box.empty());
        EXPECT_EQ(desktop.BoxTexts(), c.box.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.box});
    }
    EXPECT_TRUE(dlg.Values().BootPartition.empty());
    // The same form again keeps the values.
    dlg.UseForm(sector::kReadForm);
    EXPECT_EQ(dlg.StartSector, 12u);
    EXPECT_EQ(dlg.SectorCount, 34u);
}

}  // namespace
