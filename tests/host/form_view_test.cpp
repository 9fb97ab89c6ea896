// The operator's form: its layout rules, the progress scaling, and the form
// itself in a frame over fake model controls.
#include "host/form_view.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGroupBox>
#include <QMainWindow>
#include <QStatusBar>
#include <atomic>
#include <climits>
#include <set>
#include <thread>

#include "host/gang_lamps.h"
#include "tests/host/fake_model_fixture.h"
#include "tests/support/test_env.h"

namespace {

using namespace form_id;

// A missing id is a non-fatal failure, so the remaining rows still run. The null rectangle it
// returns equals no row of the tables here, so the caller's comparison fails too and names the
// width and id.
QRect FindPlace(const std::vector<ControlPlace>& places, int id) {
    for (const ControlPlace& p : places)
        if (p.id == id) return p.rect;
    ADD_FAILURE() << "no place for " << id;
    return {};
}

TEST(FormLayoutTest, PanelsFollowTheViewWidth) {
    struct Row {
        int W, id;
        QRect rect;
    };
    // The log group takes the spare width, W - 220: 340 at 560 and 561 at 781. The device group
    // keeps its 190 pixels and moves with the right edge, to x = W - 200. The file panel splits at
    // (W - 20) / 2: at 781 that is 380, so the file size runs from 90 to 380 and the free disk
    // caption starts ten pixels on, at 390.
    const Row rows[] = {
        {560, kLogGroup, {10, 10, 340, 225}},     {560, kLogPane, {20, 30, 320, 195}},
        {560, kCheckSumGroup, {360, 10, 90, 40}}, {560, kCheckSum, {365, 30, 80, 15}},
        {560, kCRCSumGroup, {460, 10, 90, 40}},   {560, kCRCSum, {465, 30, 80, 15}},
        {560, kDeviceGroup, {360, 60, 190, 175}}, {560, kManufactureCaption, {370, 80, 170, 12}},
        {560, kManufacture, {370, 97, 170, 12}},  {560, kDeviceSize, {370, 175, 170, 12}},
        {560, kAdapterName, {370, 214, 170, 12}}, {560, kFileGroup, {10, 245, 540, 55}},
        {560, kFileNameCaption, {20, 265, 60, 12}}, {560, kFileName, {90, 265, 450, 12}},
        {560, kFileSizeCaption, {20, 282, 60, 12}}, {560, kFileSize, {90, 282, 180, 12}},
        {560, kFreeDiskCaption, {280, 282, 60, 12}}, {560, kFreeDisk, {350, 282, 190, 12}},
        // An odd width: (W - 20) / 2 truncates.
        {781, kLogGroup, {10, 10, 561, 225}},     {781, kFileSize, {90, 282, 290, 12}},
        {781, kFreeDiskCaption, {390, 282, 60, 12}}, {781, kFreeDisk, {460, 282, 301, 12}},
        {781, kDeviceGroup, {581, 60, 190, 175}},
    };
    for (const Row& r : rows) EXPECT_EQ(FindPlace(PanelPlaces(r.W), r.id), r.rect) << r.W << " " << r.id;
    // The table names only some of the ids, so the count catches a place that was added or dropped
    // outside it.
    EXPECT_EQ(PanelPlaces(560).size(), 22u);
}

// The left column's values end at H, the right column's captions start at H + 10 and its values at
// H + 85. Two rows are split again: the customer ends at G*2/7 and the checksum at G*10/13, each
// followed by a ten pixel gap. For G 555 the customer is 158 - 95 = 63 wide, and the checksum runs
// from 277 + 85 = 362 to 426, which is 64.
TEST(FormLayoutTest, VendorHeaderInTwoColumnsWithSplitRows) {
    struct Row {
        int groupWidth, id;
        QRect rect;
    };
    // Group at x 10, y 310; G 540: H 270, G*2/7 = 154, G*10/13 = 415.
    // G 555: H 277, G*2/7 = 158, G*10/13 = 426.
    const Row rows[] = {
        {540, kHModelCaption, {20, 330, 70, 12}},   {540, kHModel, {95, 330, 175, 12}},
        {540, kHVersionCaption, {280, 330, 70, 12}}, {540, kHVersion, {355, 330, 185, 12}},
        {540, kHNation, {95, 347, 175, 12}},        {540, kHChecksumCaption, {280, 347, 70, 12}},
        {540, kHChecksum, {355, 347, 60, 12}},      {540, kHCRCSumCaption, {425, 347, 55, 12}},
        {540, kHCRCSum, {485, 347, 55, 12}},        {540, kHCustomer, {95, 364, 59, 12}},
        {540, kHDateCaption, {164, 364, 40, 12}},   {540, kHDate, {209, 364, 61, 12}},
        {540, kHProduction, {355, 364, 185, 12}},   {540, kHInChargeCaption, {20, 381, 70, 12}},
        {540, kHDevice, {355, 381, 185, 12}},       {540, kHRemark, {95, 398, 175, 12}},
        {540, kHCounterCaption, {280, 398, 70, 12}}, {540, kHCounter, {355, 398, 185, 12}},
        {555, kHCustomer, {95, 364, 63, 12}},       {555, kHDateCaption, {168, 364, 40, 12}},
        {555, kHDate, {213, 364, 64, 12}},          {555, kHChecksum, {362, 347, 64, 12}},
        {555, kHCRCSumCaption, {436, 347, 55, 12}}, {555, kHCRCSum, {496, 347, 59, 12}},
    };
    for (const Row& r : rows)
        EXPECT_EQ(FindPlace(HeaderPlaces({10, 310, r.groupWidth, 105}), r.id), r.rect) << r.groupWidth << " " << r.id;

    // The set drops duplicates and keeps the ids sorted, so these three checks ask for 24
    // different ids, none below the model caption and none above the counter value.
    std::set<int> ids;
    for (const ControlPlace& p : HeaderPlaces({10, 310, 540, 105})) ids.insert(p.id);
    EXPECT_EQ(ids.size(), 24u);
    EXPECT_EQ(*ids.begin(), kHModelCaption);
    EXPECT_EQ(*ids.rbegin(), kHCounter);
}

// The rows are 34 pixels apart, twice the step of the vendor header, so three of them span the
// same group height as its five. Model and device use the full width, 95 + 445 = 540; only the
// checksum row is split in two columns.
TEST(FormLayoutTest, SmdHeaderInThreeRows) {
    const QRect group{10, 310, 540, 105};
    const std::pair<int, QRect> rows[] = {
        {kHModelCaption, {20, 330, 70, 12}}, {kHModel, {95, 330, 445, 12}},
        {kHDeviceCaption, {20, 364, 70, 12}}, {kHDevice, {95, 364, 445, 12}},
        {kHChecksumCaption, {20, 398, 70, 12}}, {kHChecksum, {95, 398, 175, 12}},
        {kHCRCSumCaption, {280, 398, 55, 12}}, {kHCRCSum, {340, 398, 200, 12}},
    };
    for (const auto& [id, rect] : rows) EXPECT_EQ(FindPlace(SmdHeaderPlaces(group), id), rect) << id;
    // Every id placed is in the table, so an equal count means that the layout adds no others.
    EXPECT_EQ(SmdHeaderPlaces(group).size(), std::size(rows));
}

// Each panel starts ten pixels under the one above: 245 + 55 + 10 = 310, then 310 + 105 + 10 =
// 425. The last two numbers of a GangRect are edges and not sizes: 550 is 10 + 540, and the panel
// is 169 high in both positions.
TEST(FormLayoutTest, HeaderAndGangPanelsStackUnderTheFilePanel) {
    const QRect file{10, 245, 540, 55};
    EXPECT_EQ(HeaderGroupRect(file), QRect(10, 310, 540, 105));
    EXPECT_EQ(GangPanelRect(file), (GangRect{10, 310, 550, 479}));
    EXPECT_EQ(GangPanelRect(HeaderGroupRect(file)), (GangRect{10, 425, 550, 594}));
    // Both fit the view's height for their state.
    EXPECT_LE(GangPanelRect(file).bottom, kViewHeightPlain);
    EXPECT_LE(GangPanelRect(HeaderGroupRect(file)).bottom, kViewHeightWithHeader);
}

// QProgressBar counts in int, so a longer range has to be scaled down before the bar can show it.
// The largest rows also rule out a plain position * 100, which would overflow 64 bits.
TEST(ProgressScaleTest, SixtyFourBitRangesFitTheBar) {
    constexpr uint64_t k2_31 = 1ULL << 31, k2_32 = 1ULL << 32;
    struct Row {
        uint64_t range, position;
        int percent;
    };
    // Percentages are truncated and not rounded: INT_MAX / 2 of INT_MAX is just under 50 and gives
    // 49. The rows around 2^31 and 2^32 sit where a cast to 32 bits would lose the high part.
    const Row rows[] = {
        {100, 0, 0},
        {100, 50, 50},
        {100, 100, 100},
        {100, 250, 100},  // beyond the range: its end
        {3, 2, 66},       // truncated
        {INT_MAX, INT_MAX / 2, 49},
        {k2_31, k2_31 / 4, 25},
        {k2_32, k2_32 / 2, 50},
        {k2_32 + 7, k2_32 - 1, 99},
        {5'000'000'000ULL, 1'250'000'000ULL, 25},
        {64ULL << 30, 48ULL << 30, 75},  // 64 GiB
        {UINT64_MAX, UINT64_MAX / 3, 33},
        {UINT64_MAX, UINT64_MAX, 100},
    };
    for (const Row& r : rows) {
        const ProgressScale s = ScaleProgress(r.range, r.position);
        EXPECT_EQ(s.percent, r.percent) << r.range << " " << r.position;
        EXPECT_GT(s.maximum, 0);
        EXPECT_LE(s.position, s.maximum);
        // The bar shows the same share, to within one step of its range.
        const double share = static_cast<double>(std::min(r.position, r.range)) / static_cast<double>(r.range);
        // Scaling may cost up to one bar step, hence 1 / maximum; the 1e-9 covers rounding in the
        // double division. The position is capped at the range first, so the row with 250 of 100
        // expects a full bar.
        EXPECT_NEAR(static_cast<double>(s.position) / s.maximum, share, 1.0 / s.maximum + 1e-9);
        // A range that fits an int must reach the bar unchanged. A longer one must still use at
        // least half of the int range: 2^31 halved once is 2^30, just above INT_MAX / 2.
        if (r.range <= static_cast<uint64_t>(INT_MAX)) EXPECT_EQ(s.maximum, static_cast<int>(r.range));
        else EXPECT_GE(s.maximum, INT_MAX / 2);  // the scaled range keeps its resolution
    }
    // A zero range has no share to compute, so the result is all zeros whatever the position, with
    // no division by the range.
    EXPECT_EQ(ScaleProgress(0, 10), (ProgressScale{0, 0, 0}));
    EXPECT_EQ(PercentText(37), "37 %");
}

// --- The form in a frame ----------------------------------------------------

class FormViewTest : public tvtest::IsolatedTest {
protected:
    // The status bar has to exist before OnInitialUpdate, because the progress panes live in it.
    // OnInitialUpdate itself is left to each test, so that a test can first set what the controls
    // answer.
    void SetUp() override {
        models.facade.SetModelCode(MODEL_TVK);
        view = new CChildView(models.facade);
        frame.setCentralWidget(view);
        frame.statusBar();
        frame.resize(560, 700);
        frame.show();
        Settle();
    }
    // Handling one event can post further resize or layout events, so several passes run before a
    // test reads any geometry.
    static void Settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    void Answer(int32_t code, const char* name, const Variant& v) { models.Answer(code, name, v); }
    QRect Geometry(int id) const { return view->Control(id)->geometry(); }
    // isHidden tells whether the control itself was hidden, whatever the state of its parents;
    // isVisible would also depend on the window being shown.
    bool Shown(int id) const { return !view->Control(id)->isHidden(); }

    // Declared before the frame so that it is destroyed after it: the view is built on this facade
    // and goes with the frame. MODEL_TVZ is left out on purpose of the list, which gives one test
    // a model without a control.
    tvtest::FakeModels models{env, {MODEL_TVK, MODEL_TVP, MODEL_TVN}};
    QMainWindow frame;
    // Owned by the frame from setCentralWidget on; the fixture must not delete it.
    CChildView* view = nullptr;
};

// The header display and the gang layout by model, header getters and unit count.
TEST_F(FormViewTest, FirstUpdateShowsTheHeaderAndGangLayoutOfTheModel) {
    enum Header { kNone, kVendor, kSmd };
    struct Row {
        int32_t model;
        const char* countMember;
        int units;
        bool sm, smd;
        Header header;
        bool twoUnits;
    };
    // When both header flags are set, the vendor header wins. Two or more units give the two-unit
    // layout, while one or none gives the single one. The member that reports the unit count
    // differs by model, so each row names its own.
    const Row rows[] = {
        {MODEL_TVK, "GetNETDeviceCount", 2, true, true, kVendor, true},  // vendor header asked first
        {MODEL_TVK, "GetNETDeviceCount", 1, false, true, kSmd, false},
        {MODEL_TVN, "GetNETDeviceCount", 3, false, false, kNone, true},
        {MODEL_TVP, "GetUSBDeviceCount", 2, false, true, kNone, true},  // no SMD header on this model
        {MODEL_TVP, "GetUSBDeviceCount", 0, true, false, kVendor, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.model << " units " << r.units << " sm " << r.sm << " smd " << r.smd);
        models.facade.SetModelCode(r.model);
        Answer(r.model, r.countMember, Variant::I4(r.units));
        Answer(r.model, "GetSMHeader", Variant::Bool(r.sm));
        // FakeModels::Answer fails the test for a name the model has no member for, so the SMD
        // members are skipped on MODEL_TVP. The smd flag of its rows therefore never reaches the
        // control. Answers stay in force from row to row, which is why each row sets its flags
        // again, false ones included.
        if (r.model != MODEL_TVP) Answer(r.model, "GetSMDHeader", Variant::Bool(r.smd));
        Answer(r.model, "GetSHModel", Variant::Bstr("VH model"));
        if (r.model != MODEL_TVP) Answer(r.model, "GetSMDModel", Variant::Bstr("SMD model"));

        // A new frame and view for each row, since the first update is what is tested; the
        // fixture's own view would carry over the state of the row before.
        QMainWindow f;
        auto* v = new CChildView(models.facade);
        f.setCentralWidget(v);
        f.statusBar();
        f.resize(560, 700);
        f.show();
        v->OnInitialUpdate();
        Settle();

        const bool header = r.header != kNone;
        EXPECT_EQ(!v->Control(kHeaderGroup)->isHidden(), header);
        EXPECT_TRUE(v->Control(kNoHeader)->isHidden());
        EXPECT_EQ(v->height(), header ? kViewHeightWithHeader : kViewHeightPlain);
        EXPECT_EQ(f.height(), v->y() + (header ? kFrameBottomWithHeader : kFrameBottomPlain));
        EXPECT_EQ(v->Value(kHModel), r.header == kVendor ? "VH model" : r.header == kSmd ? "SMD model" : "");
        EXPECT_EQ(!v->Control(kHNation)->isHidden(), r.header == kVendor);
        EXPECT_EQ(v->GangPanel()->IsTwoUnitLayout(), r.twoUnits);
        EXPECT_EQ(v->GangPanel()->geometry().top(), header ? 425 : 310);
        EXPECT_EQ(v->GangPanel()->geometry().width(), v->width() - 20);
        EXPECT_EQ(v->Control(kFileGroup)->geometry(), QRect(10, 245, v->width() - 20, 55));
    }
}

TEST_F(FormViewTest, HeaderPanelsComeAndGoWithTheFrameHeight) {
    // The three arrays run in parallel: getter i fills value i, which stands beside caption i, so
    // their order must change together. Each getter answers with its own name, so a field wired to
    // the wrong getter shows up in the comparison.
    const char* getters[] = {"GetSHModel",   "GetSHCountry", "GetSHCustomer", "GetSHDate",
                             "GetSHManager", "GetSHEtc",     "GetSHVersion",  "GetSHCheckSum",
                             "GetSHCRCSum",  "GetSHProductNo", "GetSHMemory", "GetSHSecCode"};
    const int values[] = {kHModel,   kHNation,   kHCustomer, kHDate,       kHInCharge, kHRemark,
                          kHVersion, kHChecksum, kHCRCSum,   kHProduction, kHDevice,   kHCounter};
    const int captions[] = {kHModelCaption,    kHNationCaption,   kHCustomerCaption, kHDateCaption,
                            kHInChargeCaption, kHRemarkCaption,   kHVersionCaption,  kHChecksumCaption,
                            kHCRCSumCaption,   kHProductionCaption, kHDeviceCaption, kHCounterCaption};
    for (size_t i = 0; i < std::size(getters); ++i) Answer(MODEL_TVK, getters[i], Variant::Bstr(getters[i]));
    Answer(MODEL_TVK, "GetNETDeviceCount", Variant::I4(2));

    // Start without a header: the template's header group goes, the frame shrinks.
    view->OnInitialUpdate();
    Settle();
    EXPECT_FALSE(view->HeaderPanelVisible());
    EXPECT_EQ(view->height(), kViewHeightPlain);
    EXPECT_EQ(frame.height(), view->y() + kFrameBottomPlain);
    EXPECT_EQ(view->Label(kManufacture)->toolTip(), "Manufacture");
    EXPECT_EQ(view->Label(kFreeDisk)->toolTip(), "Free Disk");

    // A vendor header grows the frame and shows all twelve fields.
    Answer(MODEL_TVK, "GetSMHeader", Variant::Bool(true));
    // A changed answer has no effect on the form by itself; this call asks the control again and
    // lays out the panels anew.
    view->RefreshHeaderPanels();
    Settle();
    EXPECT_EQ(view->height(), kViewHeightWithHeader);
    EXPECT_EQ(frame.height(), view->y() + kFrameBottomWithHeader);
    EXPECT_EQ(Geometry(kHeaderGroup), QRect(10, 310, view->width() - 20, 105));
    for (size_t i = 0; i < std::size(values); ++i) {
        EXPECT_TRUE(Shown(values[i])) << values[i];
        EXPECT_TRUE(Shown(captions[i])) << captions[i];
        EXPECT_EQ(view->Value(values[i]), getters[i]) << values[i];
        EXPECT_EQ(view->Label(values[i])->toolTip(), getters[i]) << values[i];
    }
    EXPECT_TRUE(view->GangPanel()->IsTwoUnitLayout());
    EXPECT_EQ(view->GangPanel()->geometry().top(), 425);

    // The SMD header: three rows, the model value included.
    Answer(MODEL_TVK, "GetSMHeader", Variant::Bool(false));
    // The vendor flag had to be cleared first, as it takes precedence over this one.
    Answer(MODEL_TVK, "GetSMDHeader", Variant::Bool(true));
    const std::pair<const char*, int> smd[] = {
        {"GetSMDModel", kHModel}, {"GetSMDDevice", kHDevice}, {"GetSMDChecksum", kHChecksum}, {"GetSMDCRCSum", kHCRCSum}};
    for (const auto& [getter, id] : smd) Answer(MODEL_TVK, getter, Variant::Bstr(getter));
    view->RefreshHeaderPanels();
    Settle();
    EXPECT_EQ(view->height(), kViewHeightWithHeader);
    // These four ids also belong to the vendor header and still held its texts, so the check
    // proves that the old values were replaced.
    for (const auto& [getter, id] : smd) {
        EXPECT_TRUE(Shown(id)) << id;
        EXPECT_EQ(view->Value(id), getter);
    }
    EXPECT_EQ(Geometry(kHModel), QRect(95, 330, view->width() - 20 - 95, 12));
    for (int id : {kHNation, kHNationCaption, kHCustomer, kHDate, kHInCharge, kHRemark, kHVersion, kHProduction,
                   kHCounter, kHCounterCaption})
        EXPECT_FALSE(Shown(id)) << id;

    // No header again: the frame shrinks and the gang panel moves up.
    Answer(MODEL_TVK, "GetSMDHeader", Variant::Bool(false));
    Answer(MODEL_TVK, "GetNETDeviceCount", Variant::I4(1));
    view->RefreshHeaderPanels();
    Settle();
    EXPECT_FALSE(view->HeaderPanelVisible());
    EXPECT_EQ(view->height(), kViewHeightPlain);
    EXPECT_EQ(frame.height(), view->y() + kFrameBottomPlain);
    for (int id : values) EXPECT_FALSE(Shown(id)) << id;
    for (int id : captions) EXPECT_FALSE(Shown(id)) << id;
    EXPECT_FALSE(view->GangPanel()->IsTwoUnitLayout());
    EXPECT_EQ(view->GangPanel()->geometry().top(), 310);
    EXPECT_FALSE(Shown(kNoHeader));
}

// The frame is resized once before the first update and once after it, both times away from the
// template width. Since the log group's width depends on the view width, a layout pass at either
// point would move it off the template place.
TEST_F(FormViewTest, WithoutAControlTheTemplateStays) {
    models.facade.SetModelCode(MODEL_TVZ);  // no control created for it
    frame.resize(700, frame.height());
    Settle();
    view->OnInitialUpdate();
    frame.resize(720, frame.height());
    Settle();
    EXPECT_EQ(Geometry(kLogGroup), FindPlace(PanelPlaces(kTemplateWidth), kLogGroup));
    EXPECT_EQ(Geometry(kFreeDisk), FindPlace(PanelPlaces(kTemplateWidth), kFreeDisk));
    EXPECT_TRUE(Shown(kNoHeader));
    EXPECT_TRUE(view->HeaderPanelVisible());
}

TEST_F(FormViewTest, ResizeWhileACommandRunsMovesNothing) {
    view->OnInitialUpdate();
    Settle();
    const int before = view->width();
    EXPECT_EQ(Geometry(kLogGroup).width(), before - 220);

    // A control that answers true here counts as busy, and the form then leaves its panels alone
    // on a resize.
    Answer(MODEL_TVK, "GetBreak", Variant::Bool(true));
    frame.resize(frame.width() + 100, frame.height());
    Settle();
    // Makes sure that the view did widen; otherwise the unchanged panels below would prove
    // nothing.
    ASSERT_EQ(view->width(), before + 100);
    EXPECT_EQ(Geometry(kLogGroup).width(), before - 220);
    EXPECT_EQ(Geometry(kDeviceGroup).x(), before - 200);

    Answer(MODEL_TVK, "GetBreak", Variant::Bool(false));
    // The next resize after the command catches up on the skipped one too: the panels follow the
    // full 100 + 20 pixels, not just the last 20.
    frame.resize(frame.width() + 20, frame.height());
    Settle();
    EXPECT_EQ(Geometry(kLogGroup).width(), before + 120 - 220);
    EXPECT_EQ(Geometry(kDeviceGroup).x(), before + 120 - 200);
}

TEST_F(FormViewTest, ProgressPanesShowSixtyFourBitOperations) {
    view->OnInitialUpdate();
    Settle();
    QProgressBar* bar = view->ProgressBar();
    CPercentLabel* percent = view->PercentLabel();
    ASSERT_TRUE(bar && percent);
    EXPECT_EQ(bar->parentWidget(), frame.statusBar());
    EXPECT_EQ(bar->width(), 100);
    EXPECT_EQ(percent->width(), 50);
    EXPECT_EQ(bar->x(), 300);  // the message pane keeps 300 pixels
    EXPECT_EQ(percent->text(), "0 %");
    EXPECT_TRUE(view->ProgressPaneEnabled());

    const uint64_t range = 6'000'000'000ULL;
    // Six billion does not fit an int, so the bar gets a scaled maximum and the check below
    // compares shares instead of raw positions.
    view->SetProgressRange(range);
    EXPECT_EQ(bar->value(), 0);
    EXPECT_GT(bar->maximum(), INT_MAX / 2);
    view->SetProgressPos(1'500'000'000ULL);
    EXPECT_EQ(percent->text(), "25 %");
    EXPECT_NEAR(static_cast<double>(bar->value()) / bar->maximum(), 0.25, 1e-6);

    // Zero range and zero position are ignored.
    view->SetProgressRange(0);
    // Position zero is not a way to rewind the bar; a new nonzero range does that, as the end of
    // this test shows.
    view->SetProgressPos(0);
    EXPECT_EQ(percent->text(), "25 %");

    // From the worker thread, as the controls report.
    std::atomic<bool> done{false};
    // Qt widgets may be touched only on the GUI thread, so the position has to be handed over to
    // it. The loop below keeps serving events meanwhile, because a plain join could block the very
    // thread the worker may be waiting for.
    std::thread worker([&] {
        view->SetProgressPos(range);
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    // No events are served after the join, so the labels must already be up to date when
    // SetProgressPos returns to the worker.
    EXPECT_EQ(percent->text(), "100 %");
    EXPECT_EQ(bar->value(), bar->maximum());

    view->SetProgressRange(200);
    EXPECT_EQ(percent->text(), "0 %");
    EXPECT_EQ(bar->maximum(), 200);

    // The pane's state is read from the bar itself, so disabling the widget is enough to change
    // the answer.
    bar->setEnabled(false);
    EXPECT_FALSE(view->ProgressPaneEnabled());
}

// Without a frame there is no status bar to hold the panes, so the bar pointer stays null. The two
// setters at the end have nothing to compare; they must simply return without using it.
TEST_F(FormViewTest, AFormWithoutStatusBarHasNoProgress) {
    CChildView alone(models.facade);
    alone.OnInitialUpdate();
    EXPECT_EQ(alone.ProgressBar(), nullptr);
    EXPECT_FALSE(alone.ProgressPaneEnabled());
    alone.SetProgressRange(10);
    alone.SetProgressPos(5);
}

}  // namespace
