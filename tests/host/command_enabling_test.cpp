/*
 * Checks the mask that greys commands, in which a set bit disables. A command answers to its own
 * bit and, depending on the command, to bit 30 while something runs and bit 31 while no unit is
 * found. The mask has two stages, tested apart: CommandBaseMask works from the command code, the
 * idle state and the search result, then ApplyDeviceRules adds bits for model, pack index, maker
 * and menu style. UpdateCommandMask gives the result of both for the traits that ReadDeviceTraits
 * takes from a facade, tested with no control and with a fake networked one.
 */
#include "host/command_enabling.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "host/model_facade.h"
#include "host/toolbar_captions.h"
#include "platform/module.h"
#include "platform/server.h"
#include "tests/host/fixtures/fake_control.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

// The shift starts from a one of the mask's own type, because the tests use bits up to 63 and an
// int shifted that far is undefined. Bits({6, 31}) is 0x80000040, and an empty list gives 0.
EnableMask Bits(std::initializer_list<int> bits) {
    EnableMask m = 0;
    for (int b : bits) m |= EnableMask{1} << b;
    return m;
}

// Turns a mask back into ascending bit numbers, so a failed comparison prints "6,31" against "6"
// instead of two large decimals. A zero mask gives an empty string.
std::string BitList(EnableMask m) {
    std::string out;
    for (int b = 0; b < 64; ++b)
        if (m & (EnableMask{1} << b)) out += (out.empty() ? "" : ",") + std::to_string(b);
    return out;
}

// Every command under the mask: its bit and which shared bits reach it.
struct CommandRow {
    UINT command;
    int bit;
    // `busy` means that bit 30 disables the command, `noUnit` that bit 31 does.
    bool busy, noUnit;
};
// 603, 604 and 623 have neither flag and react to their own bits alone, so a base mask has to name
// bits 6, 7 and 23 itself. The bit does not follow from the command number: 607 has bit 3, 601 has
// bit 4 and 649 has bit 32.
const std::vector<CommandRow> kCommandRows = {
    {608, 0, true, false},  {609, 1, true, false},   {607, 3, true, false},   {601, 4, true, true},
    {602, 5, true, true},   {603, 6, false, false},  {604, 7, false, false},  {610, 8, false, true},
    {605, 9, false, true},  {606, 10, false, true},  {611, 11, true, false},  {612, 12, true, true},
    {613, 13, false, true}, {614, 14, false, true},  {615, 15, false, true},  {616, 16, false, true},
    {617, 17, false, true}, {618, 18, false, true},  {619, 19, false, true},  {620, 20, true, false},
    {622, 22, false, true}, {623, 23, false, false}, {624, 24, true, false},  {647, 25, true, true},
    {648, 26, true, false}, {629, 27, false, true},  {637, 28, true, false},  {646, 29, false, true},
    {649, 32, true, false},
};

TEST(CommandEnablingTest, EachCommandFollowsItsOwnAndSharedBits) {
    // The loop sees only the rows listed here, so the size check is what fails when a command
    // joins the real table without a row in this one.
    EXPECT_EQ(CommandEnableTable().size(), kCommandRows.size());
    for (const CommandRow& r : kCommandRows) {
        SCOPED_TRACE(r.command);
        EXPECT_TRUE(IsCommandEnabled(0, r.command));
        EXPECT_FALSE(IsCommandEnabled(Bits({r.bit}), r.command));
        EXPECT_EQ(IsCommandEnabled(Bits({30}), r.command), !r.busy);
        EXPECT_EQ(IsCommandEnabled(Bits({31}), r.command), !r.noUnit);
        // Another command's bit leaves it alone.
        EXPECT_TRUE(IsCommandEnabled(~(Bits({r.bit, 30, 31})), r.command)) << "only its own bits count";
    }
    // Bits 2 and 21 and the upper bits but 32 disable nothing; Stop starts disabled.
    for (const CommandRow& r : kCommandRows)
        EXPECT_TRUE(IsCommandEnabled(Bits({2, 21, 33, 40, 63}), r.command)) << r.command;
    EXPECT_FALSE(IsCommandEnabled(kInitialEnableMask, 603));
    EXPECT_TRUE(IsCommandEnabled(kInitialEnableMask, 604));
}

// A command without a row has no bit to look up, so even a mask with all its bits set cannot grey
// it.
TEST(CommandEnablingTest, CommandsOutsideTheTableAreAlwaysEnabled) {
    // Help, Exit, about, a hidden accelerator, a view command.
    for (UINT command : {634u, 57665u, 57664u, 627u, 59392u})
        EXPECT_TRUE(IsCommandEnabled(~EnableMask{0}, command)) << command;
}

TEST(CommandEnablingTest, BaseMaskByCommandAndState) {
    // None of these bits occurs in a recomputed mask below, so a kept mask cannot be mistaken for
    // a fresh one.
    const EnableMask old = Bits({3, 12, 40});
    struct Row {
        int code;
        bool idle, found;
        EnableMask expect;
    };
    // Bits 7 and 23 are named because 604 and 623 ignore bits 30 and 31. Bit 6 stays clear so that
    // 603 can end the run. Bit 31 is set even when the last search found a unit, as the second row
    // shows.
    const EnableMask busy = Bits({7, 23, 30, 31});
    // Code 36 still recomputes the mask while 37 and -1 keep it, which pins both ends of the
    // range. Once idle, bit 6 greys 603 again and bit 31 depends on `found`.
    const Row rows[] = {
        {0, false, false, busy},
        {6, false, true, busy},
        {36, false, false, busy},
        {6, true, true, Bits({6})},
        {6, true, false, Bits({6, 31})},
        {0, true, false, Bits({6, 31})},
        // codes that only a control reports, and codes out of range, keep the mask
        {16, false, false, old},
        {17, true, true, old},
        {28, true, false, old},
        {29, false, true, old},
        {30, true, true, old},
        {-1, true, true, old},
        {37, false, false, old},
    };
    for (const Row& r : rows)
        EXPECT_EQ(BitList(CommandBaseMask(old, r.code, r.idle, r.found)), BitList(r.expect))
            << "code " << r.code << " idle " << r.idle << " found " << r.found;
}

struct RuleRow {
    const char* what;
    int32_t model;
    LONG p;
    const char* manufacturer;
    USHORT style;
    // The bits the rules add to an empty mask.
    EnableMask expect;
};

constexpr USHORT kAllStyles = 0x1FFF;  // every menu item the device offers

TEST(CommandEnablingTest, DeviceRulesByModelPackIndexAndStyle) {
    // In "K Program only" the style is 0x1FFF without 0x0002, that is 0x1FFD, and the one missing
    // item sets bit 16, the bit of command 616; bits 25, 27 and 32 are there for index 119
    // whatever the style. The style 0xE0D0 gives the same bits as style 0, so none of its six set
    // bits offers a command.
    const RuleRow rows[] = {
        // Tarvel-Z: merge and Add Device only with 0x8007
        {"Z plain", MODEL_TVZ, 5, "HEADINFO", 0, Bits({25, 26, 27, 32})},
        {"Z 0x8007", MODEL_TVZ, 0x8007, "HEADINFO", 0, Bits({25, 27})},
        // Tarvel-W
        {"W plain", MODEL_TVW, 100, "HEADINFO", 0, Bits({25, 26, 32})},
        {"W FAT", MODEL_TVW, 45, "HEADINFO", 0, Bits({24, 25, 26, 32})},
        {"W 258", MODEL_TVW, 258, "HEADINFO", 0, Bits({24, 25, 26, 32})},
        {"W 270 merges", MODEL_TVW, 270, "HEADINFO", 0, Bits({24, 25, 26, 32})},
        {"W 208 merges", MODEL_TVW, 208, "HEADINFO", 0, Bits({25, 32})},
        {"W 273 merges", MODEL_TVW, 273, "HEADINFO", 0, Bits({25, 32})},
        {"W 119 does not merge", MODEL_TVW, 119, "HEADINFO", 0, Bits({25, 26, 32})},
        {"W 259", MODEL_TVW, 259, "HEADINFO", 0, Bits({5, 24, 25, 32})},
        {"W 300", MODEL_TVW, 300, "HEADINFO", 0, Bits({0, 4, 26, 32})},
        {"W 400 header", MODEL_TVW, 400, "Samsung", 0, Bits({25, 32})},
        {"W other maker", MODEL_TVW, 100, "Samsung", 0, Bits({24, 25, 26, 32})},
        {"W ignores style", MODEL_TVW, 100, "HEADINFO", kAllStyles, Bits({25, 26, 32})},
        // Tarvel-P
        {"P FAT", MODEL_TVP, 45, "HEADINFO", 0, Bits({24, 25, 26, 29, 32})},
        {"P 251", MODEL_TVP, 251, "HEADINFO", 0, Bits({24, 25, 26, 29, 32})},
        {"P 252", MODEL_TVP, 252, "HEADINFO", 0, Bits({25, 26, 29, 32})},
        {"P 300", MODEL_TVP, 300, "HEADINFO", 0, Bits({0, 4, 26, 29, 32})},
        {"P plain", MODEL_TVP, 10, "HEADINFO", 0, Bits({25, 26, 29, 32})},
        // Tarvel-N and Tarvel-K: algorithm and menu style
        {"K 300", MODEL_TVK, 300, "HEADINFO", kAllStyles, Bits({26, 27, 32})},
        {"K 290", MODEL_TVK, 290, "HEADINFO", kAllStyles, Bits({25, 27})},
        {"N 400", MODEL_TVN, 400, "Samsung", kAllStyles, Bits({25, 27})},
        {"N 401", MODEL_TVN, 401, "Samsung", kAllStyles, Bits({25, 26, 27, 32})},
        {"K 46", MODEL_TVK, 46, "HEADINFO", kAllStyles, Bits({24, 25, 26, 27, 32})},
        {"N 203", MODEL_TVN, 203, "HEADINFO", kAllStyles, Bits({24, 25, 26, 27, 32})},
        {"K 259 merges", MODEL_TVK, 259, "HEADINFO", kAllStyles, Bits({25, 27, 32})},
        {"K 208 does not merge", MODEL_TVK, 208, "HEADINFO", kAllStyles, Bits({25, 26, 27, 32})},
        {"K no style", MODEL_TVK, 119, "", 0,
         Bits({0, 1, 4, 5, 14, 15, 16, 17, 18, 24, 25, 27, 32})},
        {"K unused style bits", MODEL_TVK, 119, "HEADINFO", 0xE0D0,
         Bits({0, 1, 4, 5, 14, 15, 16, 17, 18, 24, 25, 27, 32})},
        {"K Program only", MODEL_TVK, 119, "HEADINFO", kAllStyles & ~0x0002, Bits({16, 25, 27, 32})},
        {"K Save only", MODEL_TVK, 119, "HEADINFO", kAllStyles & ~0x0200, Bits({1, 25, 27, 32})},
        {"N no Erase", MODEL_TVN, 119, "HEADINFO", kAllStyles & ~0x0020, Bits({14, 25, 27, 32})},
        {"K header style", MODEL_TVK, 119, "HEADINFO", kAllStyles & ~0x1000, Bits({24, 25, 27, 32})},
        // The header rule alone: any model, the exact maker name.
        {"no model", 0, 0, "HEADINFO", 0, 0},
        {"no model, maker", 0, 0, "", 0, Bits({24})},
        {"no model, case", 0, 0, "headinfo", 0, Bits({24})},
        {"no model, 401", 0, 401, "", 0, 0},
    };
    for (const RuleRow& r : rows) {
        const DeviceTraits d{r.model, r.p, r.manufacturer, r.style};
        // Starting from 0 shows the rules' own bits. The second pass starts from bits 6 and 31 and
        // expects the union, since a rule that cleared a bit would undo what the base mask had
        // disabled.
        EXPECT_EQ(BitList(ApplyDeviceRules(0, d)), BitList(r.expect)) << r.what;
        // The rules only add bits.
        EXPECT_EQ(BitList(ApplyDeviceRules(Bits({6, 31}), d)), BitList(r.expect | Bits({6, 31}))) << r.what;
    }
}

// The toolbar buttons a visible toolbar shows enabled under `mask`.
std::vector<UINT> EnabledButtons(EnableMask mask, UINT toolbar) {
    std::vector<UINT> out;
    // A button without a caption is skipped because the toolbar does not show it. `toolbar` must
    // be an id that FindToolbar knows.
    for (const ToolbarButtonInfo& b : FindToolbar(toolbar)->buttons)
        if (b.caption && IsCommandEnabled(mask, b.command)) out.push_back(b.command);
    return out;
}

TEST(CommandEnablingTest, WhileACommandRunsOnlyStopHelpAndExitAreEnabled) {
    for (int32_t model : {MODEL_TVZ, MODEL_TVW, MODEL_TVP, MODEL_TVN, MODEL_TVK}) {
        // The device rules can only add bits, so no model, index or style can bring back a command
        // that the running state disabled. 634 and 57665 stay because they have no row in the
        // table.
        const EnableMask m =
            ApplyDeviceRules(CommandBaseMask(kInitialEnableMask, 6, false, true), {model, 273, "HEADINFO", 0x1FFF});
        EXPECT_EQ(EnabledButtons(m, 132), std::vector<UINT>{603}) << model;
        EXPECT_EQ(EnabledButtons(m, 133), std::vector<UINT>{}) << model;
        EXPECT_EQ(EnabledButtons(m, 134), (std::vector<UINT>{634, 57665})) << model;
    }
}

TEST(CommandEnablingTest, AfterASearchWithoutUnitOpenIsEnabledProgramIsNot) {
    // The base mask is {6, 31} and the rules for this device add {25, 26, 32}. 608 has bit 0 and
    // ignores bit 31, so it stays enabled; 616 is stopped by bit 31 alone and returns once a unit
    // is found.
    const EnableMask m = ApplyDeviceRules(CommandBaseMask(0, 0, true, false), {MODEL_TVW, 100, "HEADINFO", 0});
    EXPECT_TRUE(IsCommandEnabled(m, 608));
    EXPECT_FALSE(IsCommandEnabled(m, 616));
    EXPECT_FALSE(IsCommandEnabled(m, 603));
    EXPECT_TRUE(IsCommandEnabled(m, 604));
    const EnableMask found = ApplyDeviceRules(CommandBaseMask(0, 0, true, true), {MODEL_TVW, 100, "HEADINFO", 0});
    EXPECT_TRUE(IsCommandEnabled(found, 616));
}

TEST(CommandEnablingTest, WithoutAModelOnlyTheHeaderRuleApplies) {
    CModelFacade facade;  // no control created
    facade.SetModelCode(0);
    // With no control the maker reads as an empty string, which is not "HEADINFO", so bit 24
    // appears in each mask below. A missing control also counts as no unit found, hence bit 31.
    // Code 29 keeps the old mask, so {3} only gains 24.
    const DeviceTraits d = ReadDeviceTraits(facade);
    EXPECT_EQ(d.model, 0);
    EXPECT_EQ(d.packIndex, 0);
    EXPECT_EQ(d.manufacturer, "");
    // Start of a command, then its end: the search found nothing.
    EXPECT_EQ(BitList(UpdateCommandMask(kInitialEnableMask, 6, false, facade)), BitList(Bits({7, 23, 24, 30, 31})));
    EXPECT_EQ(BitList(UpdateCommandMask(Bits({7, 23, 30, 31}), 6, true, facade)), BitList(Bits({6, 24, 31})));
    EXPECT_EQ(BitList(UpdateCommandMask(Bits({3}), 29, true, facade)), BitList(Bits({3, 24})));
}

// The facade's reading of a networked model: its algorithm, maker and menu
// style, and whether its last search found a unit.
class CommandEnablingFacadeTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override {
        const std::string path = platform::JoinPath(env.moduleDir(), facade.m_TVK.model().moduleFile);
        // The fake module takes the file name the model loads, so it must be in place before
        // Create. The test loads the same path to get at the functions that plan the control's
        // answers.
        std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, "fake_control_module.so"), path);
        void* module = platform::LoadModule(path);
        ASSERT_NE(module, nullptr);
        reset = reinterpret_cast<FakeControlResetFn>(platform::ModuleSymbol(module, "FakeControlReset"));
        answer = reinterpret_cast<FakeControlAnswerFn>(platform::ModuleSymbol(module, "FakeControlAnswer"));
        ASSERT_TRUE(reset && answer);
        reset();
        ASSERT_TRUE(facade.m_TVK.Create(host.hwnd())) << facade.m_TVK.CreateError();
        facade.SetModelCode(MODEL_TVK);
    }
    void Answer(const char* member, const Variant& v) {
        // Answers are planned by member id, so the name is looked up first. An unknown name fails
        // the test instead of leaving the control without the planned answer.
        for (const auto& m : CTarvelKActiveXA::Members())
            if (std::string(m.name) == member) return answer(m.id, &v, S_OK);
        FAIL() << member;
    }

    // Declared before the facade so that it is destroyed after it: the control was created on this
    // host's window.
    tvtest::RecordingHost host;
    CModelFacade facade;
    FakeControlResetFn reset = nullptr;
    FakeControlAnswerFn answer = nullptr;
};

TEST_F(CommandEnablingFacadeTest, RebuildReadsTheCurrentModel) {
    Answer("GetAlgorithm", Variant::I4(300));
    Answer("GetManufacture", Variant::Bstr("HEADINFO"));
    Answer("GetMenuStyle", Variant::UI2(0xFFFD));  // no Program
    Answer("GetFindNETDevice", Variant::Bool(true));
    const DeviceTraits d = ReadDeviceTraits(facade);
    EXPECT_EQ(d.model, MODEL_TVK);
    EXPECT_EQ(d.packIndex, 300);
    EXPECT_EQ(d.manufacturer, "HEADINFO");
    EXPECT_EQ(d.menuStyle, 0xFFFD);
    // Bit 6 comes from the idle state, 16 from the style without 0x0002, and 26, 27 and 32 from
    // index 300 on this model. When the search answer turns false, only bit 31 is added.
    EXPECT_EQ(BitList(UpdateCommandMask(Bits({7, 23, 30, 31}), 6, true, facade)), BitList(Bits({6, 16, 26, 27, 32})));
    Answer("GetFindNETDevice", Variant::Bool(false));
    EXPECT_EQ(BitList(UpdateCommandMask(Bits({7, 23, 30, 31}), 6, true, facade)),
              BitList(Bits({6, 16, 26, 27, 31, 32})));
}

}  // namespace
