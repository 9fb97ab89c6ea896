/*
 * Checks the path from a gang's site masks to the lamps on the screen. The current mask and the
 * start mask are compared site by site to give a lamp state, and the unit count and command decide
 * which panel's sites change at all. Panel 0 holds the single-unit lamps, panels 1 and 2 the
 * halves of the two-unit layout. Expected states are written as 16-letter strings with site 1 at
 * the left, so a wrong site shows at its place. The same cases are then driven through the real
 * widget, and finally the masks are taken from a fake control through the facade.
 */
#include "host/gang_lamps.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <filesystem>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/model_facade.h"
#include "platform/module.h"
#include "platform/server.h"
#include "tests/host/fixtures/fake_control.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

// Lamps written as one letter per site: '-' no unit, 'e' Empty, 'R' Run,
// 'O' OK, 'X' Error.
char Letter(LampState s) {
    switch (s) {
    case LampState::NoUnit: return '-';
    case LampState::Empty: return 'e';
    case LampState::Run: return 'R';
    case LampState::OK: return 'O';
    case LampState::Error: return 'X';
    }
    // A value outside the enum gives a letter that no expected string contains, so it shows up as
    // a mismatch.
    return '?';
}

// Keeps only the changes of one panel and writes each at index site - 1, so sites must be 1 to 16.
// A site without a change stays '.', which tells "left alone" apart from "set to Empty". If a site
// occurs twice, the later change wins, as it would on the screen.
std::string SitesOf(const std::vector<LampChange>& changes, int panel) {
    std::string out(16, '.');  // '.' untouched
    for (const LampChange& c : changes)
        if (c.panel == panel) out[c.site - 1] = Letter(c.state);
    return out;
}

// Bit 0 is site 1. A site in the current mask takes the active state, one only in the start mask
// is Error, and one in neither is Empty. For 0x000B against 0x000F, bits 0, 1 and 3 are current
// and bit 2 is only started, so the string begins RRXR.
TEST(GangLampsTest, SiteStateFromCurrentAndStartMasks) {
    struct Row {
        GangMask current, start;
        // The state given to working sites: Run while a command is going, OK once it has ended.
        // Error and Empty do not depend on it.
        LampState active;
        std::string expect;  // sites 1 to 16
    };
    const Row rows[] = {
        // sites 1 to 4 started, site 3 dropped out
        {0x000B, 0x000F, LampState::Run, "RRXReeeeeeeeeeee"},
        {0x000B, 0x000F, LampState::OK, "OOXOeeeeeeeeeeee"},
        // equal masks: no site fails, whatever the bits
        {0x8421, 0x8421, LampState::Run, "ReeeeReeeeReeeeR"},
        {0x0000, 0x0000, LampState::OK, "eeeeeeeeeeeeeeee"},
        // a site in the current mask but not the start mask is active
        {0x0030, 0x0010, LampState::OK, "eeeeOOeeeeeeeeee"},
        // every site failed; site 16 is the sign bit of the control's short
        {0x0000, 0xFFFF, LampState::OK, "XXXXXXXXXXXXXXXX"},
        {0x8000, 0xC000, LampState::Run, "eeeeeeeeeeeeeeXR"},
    };
    for (const Row& r : rows) {
        std::string got;
        for (int site = 1; site <= 16; ++site) got += Letter(SiteLampState(r.current, r.start, site, r.active));
        EXPECT_EQ(got, r.expect) << std::hex << r.current << " " << r.start;
    }
}

// With no unit, or a negative count, the single-unit lamps go to NoUnit. One unit empties panel 0
// only, and two or more empty panels 1 and 2 only. The lamps of the other layout get no change,
// which the dots show.
TEST(GangLampsTest, PrepareByUnitCount) {
    struct Row {
        int units;
        std::string single, unit1, unit2;
    };
    const Row rows[] = {
        {-1, "----------------", "................", "................"},
        {0, "----------------", "................", "................"},
        {1, "eeeeeeeeeeeeeeee", "................", "................"},
        {2, "................", "eeeeeeeeeeeeeeee", "eeeeeeeeeeeeeeee"},
        {3, "................", "eeeeeeeeeeeeeeee", "eeeeeeeeeeeeeeee"},
    };
    for (const Row& r : rows) {
        const auto changes = PrepareLampChanges(r.units);
        EXPECT_EQ(SitesOf(changes, 0), r.single) << r.units;
        EXPECT_EQ(SitesOf(changes, 1), r.unit1) << r.units;
        EXPECT_EQ(SitesOf(changes, 2), r.unit2) << r.units;
    }
}

// Command 3 changes only site 1 of each unit, whatever the masks say about the others. Command 14
// changes nothing while it runs, but its end shows the masks like other commands. A single unit
// goes to panel 0; with more units, index 0 goes to panel 1 and index 1 to panel 2.
TEST(GangLampsTest, RunningAndFinalStateByCommandAndUnits) {
    const std::map<int, UnitGangMasks> units = {
        {0, {0x000B, 0x000F}},  // sites 1 to 4, site 3 failed
        {1, {0x0101, 0x0101}},
        {2, {0xFFFF, 0xFFFF}},  // a third unit has no lamps
    };
    struct Row {
        const char* what;
        int units, command;
        bool final;
        std::string single, unit1, unit2;
    };
    const Row rows[] = {
        {"program, one unit", 1, 6, false, "RRXReeeeeeeeeeee", "................", "................"},
        {"program ends", 1, 6, true, "OOXOeeeeeeeeeeee", "................", "................"},
        {"read: site 1 only", 1, 3, false, "R...............", "................", "................"},
        {"read ends", 1, 3, true, "O...............", "................", "................"},
        {"unit checksum runs", 1, 14, false, "................", "................", "................"},
        {"unit checksum ends", 1, 14, true, "OOXOeeeeeeeeeeee", "................", "................"},
        {"no unit", 0, 6, true, "................", "................", "................"},
        {"two units", 2, 4, false, "................", "RRXReeeeeeeeeeee", "ReeeeeeeReeeeeee"},
        {"three units", 3, 4, true, "................", "OOXOeeeeeeeeeeee", "OeeeeeeeOeeeeeee"},
        {"two units read", 2, 3, true, "................", "O...............", "O..............."},
    };
    for (const Row& r : rows) {
        // Records the zero-based unit indexes for which masks were requested, since each request
        // may be a call to the control.
        std::vector<int> asked;
        const auto changes = GangLampChanges(r.units, r.command, r.final, [&](int i) {
            asked.push_back(i);
            // at() throws for an index outside 0 to 2, so a request for a unit that does not exist
            // fails the test.
            return units.at(i);
        });
        EXPECT_EQ(SitesOf(changes, 0), r.single) << r.what;
        EXPECT_EQ(SitesOf(changes, 1), r.unit1) << r.what;
        EXPECT_EQ(SitesOf(changes, 2), r.unit2) << r.what;
        // SitesOf drops changes of other panels, so a change meant for a third unit would go
        // unseen without this check.
        for (const LampChange& c : changes) EXPECT_TRUE(c.panel >= 0 && c.panel <= 2) << r.what;
        // While command 14 runs, no masks may be read. In the other rows every unit is read once,
        // even the third one, which has no lamps, and no unit means no read.
        if (r.command == 14 && !r.final) EXPECT_TRUE(asked.empty()) << r.what;
        else EXPECT_EQ(asked.size(), static_cast<size_t>(r.units)) << r.what;
    }
}

// The rows fit a pitch of 33 + (width - 390) / 8 with integer division. Width 780 gives 33 + 48 =
// 81. Width 300 gives -90 / 8 = -11 and so 22, where rounding down would give 21.
TEST(GangLampsTest, SingleUnitLayoutByPanelWidth) {
    struct Row {
        PanelRect r;
        int pitch;
    };
    const Row rows[] = {
        {{10, 360, 790, 529}, 81},  // 780 wide
        {{10, 360, 400, 529}, 33},  // 390 wide: lamps side by side
        {{0, 0, 397, 169}, 33},     // 7 over: truncated
        {{5, 7, 305, 176}, 22},     // under 390: toward zero, overlapping
        {{0, 0, 383, 169}, 33},     // -7 / 8 is 0
    };
    for (const Row& row : rows) {
        const PanelRect& r = row.r;
        const auto places = SingleUnitSitePlaces(r);
        // Sites 1 to 8 form the upper row and 9 to 16 the lower one, in the same columns. Each
        // label starts where its lamp ends: 25 + 48 = 73 and 102 + 48 = 150.
        for (int k = 0; k < 8; ++k) {
            const int x = r.left + 10 + k * row.pitch;
            EXPECT_EQ(places[k], (LampPlace{QRect(x, r.top + 25, 33, 48), QRect(x, r.top + 73, 33, 12)})) << k;
            EXPECT_EQ(places[k + 8], (LampPlace{QRect(x, r.top + 102, 33, 48), QRect(x, r.top + 150, 33, 12)}))
                << k + 8;
        }
        // The legend is a two by two block measured from the right edge, so it does not move with
        // the pitch of the site lamps.
        const auto legend = LegendPlaces(r);  // Empty, Run, OK, Error
        const QPoint legendAt[] = {{r.right - 96, r.top + 25}, {r.right - 43, r.top + 25},
                                   {r.right - 96, r.top + 102}, {r.right - 43, r.top + 102}};
        for (int i = 0; i < 4; ++i) {
            const QPoint at = legendAt[i];
            EXPECT_EQ(legend[i], (LampPlace{QRect(at, QSize(33, 48)), QRect(at.x(), at.y() + 48, 33, 12)})) << i;
        }
    }
}

// The offsets are fixed and not quite regular. Columns are 32 apart, but in the upper row of unit
// 1 the sites from 2 on stand one pixel further right: site 3 is at 75 while site 11 below it is
// at 74. One formula for both rows would break this.
TEST(GangLampsTest, TwoUnitLayoutIgnoresTheWidth) {
    struct Row {
        int unit, site, x, y;
    };
    const Row rows[] = {
        {1, 1, 10, 25},   {1, 2, 43, 25},    {1, 3, 75, 25},   {1, 8, 235, 25},  {1, 9, 10, 105},
        {1, 10, 42, 105}, {1, 11, 74, 105},  {1, 16, 234, 105}, {2, 1, 277, 25}, {2, 2, 309, 25},
        {2, 8, 501, 25},  {2, 9, 277, 105},  {2, 16, 501, 105},
    };
    // The second rectangle is only 97 wide, narrower than the lamps need, and must still give the
    // same offsets from its left and top.
    for (const PanelRect r : {PanelRect{10, 360, 790, 529}, PanelRect{3, 4, 100, 173}}) {
        for (const Row& row : rows) {
            const LampPlace p = TwoUnitSitePlaces(r, row.unit)[row.site - 1];
            const int x = r.left + row.x, y = r.top + row.y;
            EXPECT_EQ(p, (LampPlace{QRect(x, y, 27, 39), QRect(x, y + 39, 27, 12)})) << row.unit << "-" << row.site;
        }
    }
}

// Reads the states back from the widget, not from a change list, so it shows what earlier calls
// left behind.
std::string PanelLetters(const CGangLampPanel& panel, int p) {
    std::string out;
    for (int site = 1; site <= 16; ++site) out += Letter(panel.SiteLamp(p, site));
    return out;
}

TEST(GangLampsTest, PanelShowsTheGangState) {
    // The view is declared before the panel so that it is destroyed after it. A QWidget deletes
    // the children it still has, and the panel lives on the stack.
    QWidget view;
    view.resize(800, 560);
    CGangLampPanel panel(&view);
    view.show();

    // No unit, then one unit running Program on sites 1 to 4 with site 3 failing.
    panel.PrepareGangLamps(0);
    EXPECT_EQ(PanelLetters(panel, 0), "----------------");
    panel.PrepareGangLamps(1);
    const GangMaskReader one = [](int) { return UnitGangMasks{0x000B, 0x000F}; };
    panel.RefreshGangStatus(1, 6, one);
    EXPECT_EQ(PanelLetters(panel, 0), "RRXReeeeeeeeeeee");
    // The result turns the running sites to OK, while site 3 stays Error because it is still
    // missing from the current mask.
    panel.ShowGangResult(1, 6, one);
    EXPECT_EQ(PanelLetters(panel, 0), "OOXOeeeeeeeeeeee");
    // Each lamp shows its state's picture.
    for (int site = 1; site <= 16; ++site)
        EXPECT_EQ(panel.SiteLampWidget(0, site)->Bitmap().cacheKey(),
                  panel.Bitmaps().Bitmap(panel.SiteLamp(0, site), LampSize::Large).cacheKey())
            << site;

    // Read touches only site 1.
    panel.PrepareGangLamps(1);
    // The lamps were emptied again just before. Without that, sites 2 to 4 would still show the
    // result of the last command, since this one leaves them alone.
    panel.RefreshGangStatus(1, 3, one);
    EXPECT_EQ(PanelLetters(panel, 0), "Reeeeeeeeeeeeeee");

    // Two units: small lamps of both halves.
    panel.LayoutTwoUnitSites(10, 360, 790, 529);
    panel.PrepareGangLamps(2);
    // Index 0 is unit 1, with sites 1 to 8 working. Index 1 is unit 2, where 0x8001 was started
    // and nothing is left, so sites 1 and 16 fail.
    panel.ShowGangResult(2, 4, [](int i) { return i == 0 ? UnitGangMasks{0x00FF, 0x00FF} : UnitGangMasks{0, 0x8001}; });
    EXPECT_EQ(PanelLetters(panel, 1), "OOOOOOOOeeeeeeee");
    EXPECT_EQ(PanelLetters(panel, 2), "XeeeeeeeeeeeeeeX");
    // Copies of one QPixmap share their cache key, so equal keys mean that the lamp shows the very
    // picture from the set, here the small one.
    EXPECT_EQ(panel.SiteLampWidget(2, 16)->Bitmap().cacheKey(),
              panel.Bitmaps().Bitmap(LampState::Error, LampSize::Small).cacheKey());

    // Out of range does nothing.
    panel.SetSiteLamp(3, 1, LampState::Run);
    panel.SetSiteLamp(1, 0, LampState::Run);
    panel.SetSiteLamp(1, 17, LampState::Run);
    panel.SetSiteLamp(-1, 1, LampState::Run);
    EXPECT_EQ(PanelLetters(panel, 1), "OOOOOOOOeeeeeeee");
    EXPECT_EQ(panel.SiteLampWidget(3, 1), nullptr);
}

TEST(GangLampsTest, LayoutsShowOneSetOfLamps) {
    QWidget view;
    view.resize(800, 560);
    CGangLampPanel panel(&view);
    // isVisible() is true only when the parents are shown as well, so the view has to be on the
    // screen before the checks below.
    view.show();
    EXPECT_EQ(panel.title(), "Gang Status");

    // The arguments are left, top, right and bottom, not a size: 790 - 10 = 780 wide and 529 - 360
    // = 169 high.
    panel.LayoutTwoUnitSites(10, 360, 790, 529);
    EXPECT_EQ(panel.geometry(), QRect(10, 360, 780, 169));
    EXPECT_TRUE(panel.IsTwoUnitLayout());
    for (int site = 1; site <= 16; ++site) {
        EXPECT_FALSE(panel.SiteLampWidget(0, site)->isVisible());
        EXPECT_FALSE(panel.SiteLabel(0, site)->isVisible());
        for (int p : {1, 2}) {
            EXPECT_TRUE(panel.SiteLampWidget(p, site)->isVisible());
            EXPECT_EQ(panel.SiteLabel(p, site)->text().toStdString(),
                      std::to_string(p) + "-" + std::to_string(site));
        }
    }
    // The legend belongs to the single-unit layout and is hidden with its lamps.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(panel.LegendLamp(i)->isVisible());
    // Positions are the parent's: unit 2's last lamp inside the group.
    EXPECT_EQ(panel.SiteLampWidget(2, 16)->geometry(), QRect(501, 105, 27, 39));
    EXPECT_EQ(panel.SiteLabel(2, 16)->geometry(), QRect(501, 144, 27, 12));

    panel.LayoutSingleUnitSites(10, 360, 790, 529);
    EXPECT_FALSE(panel.IsTwoUnitLayout());
    for (int site = 1; site <= 16; ++site) {
        EXPECT_TRUE(panel.SiteLampWidget(0, site)->isVisible());
        EXPECT_EQ(panel.SiteLabel(0, site)->text().toStdString(), std::to_string(site));
        EXPECT_FALSE(panel.SiteLampWidget(1, site)->isVisible());
        EXPECT_FALSE(panel.SiteLabel(2, site)->isVisible());
    }
    const char* legend[] = {"Empty", "Run", "OK", "Error"};
    const LampState states[] = {LampState::Empty, LampState::Run, LampState::OK, LampState::Error};
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(panel.LegendLamp(i)->isVisible());
        EXPECT_EQ(panel.LegendLabel(i)->text().toStdString(), legend[i]);
        EXPECT_EQ(panel.LegendLamp(i)->Bitmap().cacheKey(),
                  panel.Bitmaps().Bitmap(states[i], LampSize::Large).cacheKey());
    }
    // Site 16 lies at 10 + 10 + 7 * 81 = 587 in the view. Less the panel's own left of 10, that is
    // 577 inside the panel.
    EXPECT_EQ(panel.SiteLampWidget(0, 16)->geometry(), QRect(10 + 7 * 81, 102, 33, 48));
    EXPECT_EQ(panel.LegendLamp(3)->geometry(), QRect(780 - 43, 102, 33, 48));
}

TEST(GangLampsTest, AnotherThreadsChangeIsCarriedOutByThePanelsThread) {
    QWidget view;
    CGangLampPanel panel(&view);
    // Starts from Empty, so that the dashes at the end can only come from the worker's call.
    panel.PrepareGangLamps(1);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        panel.PrepareGangLamps(0);  // waits until the panel's thread has done it
        done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(PanelLetters(panel, 0), "----------------");
}

TEST(GangLampsTest, KeyColourLetsTheBackgroundThrough) {
    QWidget parent;
    parent.resize(40, 20);
    QPalette pal = parent.palette();
    pal.setColor(QPalette::Window, QColor(0, 0, 255));
    parent.setPalette(pal);
    parent.setAutoFillBackground(true);
    CTransparentStatic lamp(&parent);
    EXPECT_EQ(lamp.ColourKey(), QColor(255, 0, 255));
    lamp.setGeometry(0, 0, 40, 20);
    QPixmap bitmap(40, 20);
    bitmap.fill(QColor(255, 0, 255));
    {
        // The painter ends with this block, before the pixmap is handed to the lamp.
        QPainter p(&bitmap);
        p.fillRect(20, 0, 20, 20, QColor(0, 200, 0));
    }
    lamp.SetBitmap(bitmap);
    // grab() draws the parent and then its child into a pixmap, without a window on the screen.
    // The left half of the lamp is key colour and must show the blue parent; the right half keeps
    // its green.
    const QImage shot = parent.grab().toImage();
    EXPECT_EQ(QColor(shot.pixel(5, 10)), QColor(0, 0, 255));
    EXPECT_EQ(QColor(shot.pixel(30, 10)), QColor(0, 200, 0));

    // The lamp pictures have no key pixel: they draw whole.
    const CLampBitmaps bitmaps;
    for (LampState s : {LampState::NoUnit, LampState::Empty, LampState::Run, LampState::OK, LampState::Error}) {
        for (LampSize size : {LampSize::Large, LampSize::Small}) {
            const QImage img = bitmaps.Bitmap(s, size).toImage();
            EXPECT_EQ(img.size(), size == LampSize::Large ? QSize(33, 48) : QSize(27, 39));
            // The mask drops the alpha byte, so a pixel counts as key colour by its red, green and
            // blue alone.
            bool hasKey = false;
            for (int y = 0; y < img.height(); ++y)
                for (int x = 0; x < img.width(); ++x) hasKey |= (img.pixel(x, y) & 0xFFFFFF) == 0xFF00FF;
            EXPECT_FALSE(hasKey) << Letter(s);
        }
    }
}

// The masks come from the current model's control as 16-bit values: site 16
// is the sign bit of the control's short.
class GangLampsFacadeTest : public tvtest::IsolatedTest {};

TEST_F(GangLampsFacadeTest, MasksFromTheCurrentControl) {
    CModelFacade facade;
    tvtest::RecordingHost host;
    // The fake module is copied under the file name that the facade's model expects.
    const std::string path = platform::JoinPath(env.moduleDir(), facade.m_TVW.model().moduleFile);
    std::filesystem::copy_file(platform::JoinPath(TARVEL_BIN_DIR, "fake_control_module.so"), path);
    void* module = platform::LoadModule(path);
    ASSERT_NE(module, nullptr);
    auto reset = reinterpret_cast<FakeControlResetFn>(platform::ModuleSymbol(module, "FakeControlReset"));
    auto answer = reinterpret_cast<FakeControlAnswerFn>(platform::ModuleSymbol(module, "FakeControlAnswer"));
    auto calls = reinterpret_cast<FakeControlCallsFn>(platform::ModuleSymbol(module, "FakeControlCalls"));
    ASSERT_TRUE(reset && answer && calls);
    reset();
    ASSERT_TRUE(facade.m_TVW.Create(host.hwnd())) << facade.m_TVW.CreateError();
    facade.SetModelCode(MODEL_TVW);
    // Looks up a member's id by name in the control's own table, so the test does not depend on
    // the numbers. An unknown name gives -1.
    auto id = [](const char* name) {
        for (const auto& m : CTarvelWActiveX::Members())
            if (std::string(m.name) == name) return m.id;
        return DISPID{-1};
    };
    // As signed shorts these are -32767 and -16381. Sites 1 and 16 are current, and 1, 2, 15 and
    // 16 were started, so 2 and 15 fail.
    const Variant current = Variant::I2(static_cast<SHORT>(0x8001));
    const Variant start = Variant::I2(static_cast<SHORT>(0xC003));
    answer(id("GetUSBDeviceGangStatus"), &current, S_OK);
    answer(id("GetUSBDeviceStartGangStatus"), &start, S_OK);

    const auto changes = GangLampChanges(1, 6, true, FacadeGangMasks(facade));
    EXPECT_EQ(SitesOf(changes, 0), "OXeeeeeeeeeeeeXO");
    const std::vector<FakeCall>& seen = *calls();
    // One unit costs exactly two calls, the current mask first and then the start mask. The count
    // is asserted before the elements are used.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, id("GetUSBDeviceGangStatus"));
    EXPECT_EQ(seen[1].id, id("GetUSBDeviceStartGangStatus"));
}

}  // namespace
