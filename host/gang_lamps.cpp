/*
 * Works out what the gang-site lamps should show and draws them as small socket pictures in a
 * group box. Free functions turn each unit's current and start masks into a list of lamp changes,
 * and others turn a panel rectangle into lamp and caption rectangles, so neither step touches a
 * widget. The panel class creates the lamps for both layouts once, then shows one set and hides
 * the other. The change lists that its callers bring about end in one function, which moves to the
 * panel's own thread before it touches a lamp. The pictures are drawn once per state and size and
 * shared by the lamps.
 */
#include "host/gang_lamps.h"

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QThread>

#include "host/model_facade.h"

// --- The state rule ------------------------------------------------------

LampState SiteLampState(GangMask current, GangMask start, int site, LampState active) {
    // The range check must come before the shift, since site 0 would shift by -1, which is
    // undefined.
    if (site < 1 || site > kGangSites) return LampState::Empty;
    // Site 1 is bit 0. With start 0x7 and current 0x5, sites 1 and 3 give the active state, site 2
    // gives Error because it started and has dropped out, and site 4 gives Empty.
    const GangMask bit = static_cast<GangMask>(1u << (site - 1));
    if (current & bit) return active;
    if (current != start && (start & bit)) return LampState::Error;
    return LampState::Empty;
}

// Resets only the lamps of the layout that belongs to the unit count; the others keep their state.
// Zero or fewer units mark the single-unit lamps NoUnit, and more than two units are treated like
// two.
std::vector<LampChange> PrepareLampChanges(int unitCount) {
    std::vector<LampChange> changes;
    if (unitCount <= 0) {
        for (int site = 1; site <= kGangSites; ++site) changes.push_back({kSingleUnitPanel, site, LampState::NoUnit});
    } else if (unitCount == 1) {
        for (int site = 1; site <= kGangSites; ++site) changes.push_back({kSingleUnitPanel, site, LampState::Empty});
    } else {
        for (int panel : {kUnit1Panel, kUnit2Panel})
            for (int site = 1; site <= kGangSites; ++site) changes.push_back({panel, site, LampState::Empty});
    }
    return changes;
}

// The reader keeps a reference, so the facade must outlive it. Both masks are fetched anew at each
// call, not when the reader is made.
GangMaskReader FacadeGangMasks(CModelFacade& facade) {
    return [&facade](int index) {
        const auto current = static_cast<GangMask>(facade.GetGangStatus(index));
        const auto start = static_cast<GangMask>(facade.GetStartGangStatus(index));
        return UnitGangMasks{current, start};
    };
}

// Builds the list for a running refresh or, with `final`, for the result: a set bit in the current
// mask shows Run in the first case and OK in the second. A running read with two units gives just
// two changes, site 1 of panel 1 and site 1 of panel 2.
std::vector<LampChange> GangLampChanges(int unitCount, int runningCommand, bool final,
                                        const GangMaskReader& masks) {
    std::vector<LampChange> changes;
    // An empty list leaves the lamps as they are; the final call for the same command still
    // reports.
    if (!final && runningCommand == kCommandUnitChecksum) return changes;
    // A read reports on site 1 alone, so the remaining lamps keep what the preparation gave them.
    const int lastSite = runningCommand == kCommandRead ? 1 : kGangSites;
    const LampState active = final ? LampState::OK : LampState::Run;
    for (int unit = 0; unit < unitCount; ++unit) {
        const UnitGangMasks m = masks(unit);
        // Units count from 0 and the two-unit panels from 1; a lone unit goes to the single-unit
        // panel instead.
        const int panel = unitCount < 2 ? kSingleUnitPanel : unit + 1;
        if (panel > kUnit2Panel) continue;  // no lamps for a third unit
        for (int site = 1; site <= lastSite; ++site)
            changes.push_back({panel, site, SiteLampState(m.current, m.start, site, active)});
    }
    return changes;
}

// --- Geometry ------------------------------------------------------------

namespace {

constexpr int kLampRow1 = 25;

// The caption strip, 12 high, starts directly under the lamp and has the same width.
LampPlace LargePlace(int x, int y) {
    return {QRect(QPoint(x, y), kLargeLampSize), QRect(x, y + kLargeLampSize.height(), kLargeLampSize.width(), 12)};
}

LampPlace SmallPlace(int x, int y) {
    return {QRect(QPoint(x, y), kSmallLampSize), QRect(x, y + kSmallLampSize.height(), kSmallLampSize.width(), 12)};
}

// x offsets of unit 1's small lamps; the top row has a wider second gap.
constexpr std::array<int, 8> kUnit1TopX{10, 43, 75, 107, 139, 171, 203, 235};
constexpr std::array<int, 8> kUnit1BottomX{10, 42, 74, 106, 138, 170, 202, 234};

}  // namespace

// Entry k is the top row and k + 8 the row below it. The pitch grows by one pixel for each full 8
// pixels of width beyond 390: at width 780 it is 33 + 390 / 8 = 81, so the lamps of a row start at
// 10, 91 and so on up to 577.
std::array<LampPlace, kGangSites> SingleUnitSitePlaces(const PanelRect& r) {
    const int pitch = 33 + (r.right - r.left - 390) / 8;
    std::array<LampPlace, kGangSites> places;
    for (int k = 0; k < 8; ++k) {
        const int x = r.left + 10 + k * pitch;
        places[k] = LargePlace(x, r.top + kLampRow1);
        places[k + 8] = LargePlace(x, r.top + 102);
    }
    return places;
}

// Measured from the right edge, so the legend follows it when the width changes. The order, top
// row first and left to right, must match the legend's texts and states.
std::array<LampPlace, 4> LegendPlaces(const PanelRect& r) {
    return {LargePlace(r.right - 96, r.top + kLampRow1), LargePlace(r.right - 43, r.top + kLampRow1),
            LargePlace(r.right - 96, r.top + 102), LargePlace(r.right - 43, r.top + 102)};
}

// The offsets are fixed and ignore the panel's width. The second unit's lamps run from 277 to 277
// + 7 * 32 = 501, to the right of the first unit's last lamp at 235.
std::array<LampPlace, kGangSites> TwoUnitSitePlaces(const PanelRect& r, int unit) {
    std::array<LampPlace, kGangSites> places;
    for (int k = 0; k < 8; ++k) {
        const int top = unit == 1 ? kUnit1TopX[k] : 277 + 32 * k;
        const int bottom = unit == 1 ? kUnit1BottomX[k] : 277 + 32 * k;
        places[k] = SmallPlace(r.left + top, r.top + kLampRow1);
        places[k + 8] = SmallPlace(r.left + bottom, r.top + 105);
    }
    return places;
}

// --- Pictures ------------------------------------------------------------

QColor LampColour(LampState state) {
    switch (state) {
    case LampState::NoUnit: return QColor(110, 70, 40);    // dark brown
    case LampState::Empty: return QColor(250, 240, 200);   // cream
    case LampState::Run: return QColor(255, 215, 0);       // yellow
    case LampState::OK: return QColor(40, 180, 60);        // green
    case LampState::Error: return QColor(225, 35, 35);     // red
    }
    // Reached only by a value outside the enumeration.
    return QColor(Qt::gray);
}

namespace {

// The order must equal the numeric order of the enumeration: the pictures are stored by position
// in this array but looked up by the state's own value.
constexpr std::array<LampState, 5> kStates{LampState::NoUnit, LampState::Empty, LampState::Run, LampState::OK,
                                           LampState::Error};

// A device socket seen from above in shades of one colour: the body with
// its lever, the opening and two rows of contacts.
QPixmap DrawSocket(QSize size, const QColor& colour, qreal dpr) {
    // The pixmap is allocated in device pixels; setting the ratio afterwards lets the drawing
    // below use logical units. At ratio 2 it holds twice the pixels each way and still counts as
    // `size`.
    QPixmap pixmap(size * dpr);
    pixmap.setDevicePixelRatio(dpr);
    const QColor outline = colour.darker(220);
    const QColor shade = colour.darker(130);
    const QColor light = colour.lighter(115);
    // The body fills the whole picture, so no pixel is left for the key.
    pixmap.fill(colour);
    QPainter p(&pixmap);
    const qreal w = size.width();
    const qreal h = size.height();
    p.setPen(QPen(outline, 1.0));
    p.setBrush(colour);
    // The half-pixel inset centres the one-pixel outline on the border pixels, so it is not cut
    // off at the edge.
    p.drawRect(QRectF(0.5, 0.5, w - 1, h - 1));
    // lever along the top
    p.setBrush(shade);
    p.drawRect(QRectF(4.5, 3.5, w - 9, h * 0.08));
    // opening
    const QRectF opening(w * 0.28, h * 0.2, w * 0.44, h * 0.72);
    p.setBrush(light);
    p.drawRect(opening);
    // contacts on both sides of the opening
    p.setPen(Qt::NoPen);
    p.setBrush(outline);
    const int rows = 6;
    const qreal pinW = w * 0.13;
    const qreal pinH = h * 0.055;
    for (int i = 0; i < rows; ++i) {
        // Each contact is centred in one of six equal bands of the opening's height: an opening 60
        // high would have centres 5, 15, 25 and so on below its top.
        const qreal y = opening.top() + (i + 0.5) * opening.height() / rows - pinH / 2;
        p.drawRect(QRectF(opening.left() - pinW - 1.5, y, pinW, pinH));
        p.drawRect(QRectF(opening.right() + 1.5, y, pinW, pinH));
    }
    return pixmap;
}

}  // namespace

CLampBitmaps::CLampBitmaps(qreal devicePixelRatio) {
    // A ratio of zero or less would give empty pictures, so 1 is used instead.
    const qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    for (size_t i = 0; i < kStates.size(); ++i) {
        bitmaps_[0][i] = DrawSocket(kLargeLampSize, LampColour(kStates[i]), dpr);
        bitmaps_[1][i] = DrawSocket(kSmallLampSize, LampColour(kStates[i]), dpr);
    }
}

const QPixmap& CLampBitmaps::Bitmap(LampState state, LampSize size) const {
    return bitmaps_[size == LampSize::Large ? 0 : 1][static_cast<size_t>(state)];
}

// The key colour must differ from the colours in the pictures, because exact matches become
// transparent when painting.
CTransparentStatic::CTransparentStatic(QWidget* parent) : QWidget(parent), colourKey_(255, 0, 255) {}

void CTransparentStatic::SetBitmap(const QPixmap& bitmap) {
    bitmap_ = bitmap;
    update();
}

void CTransparentStatic::paintEvent(QPaintEvent* event) {
    if (bitmap_.isNull()) {
        QWidget::paintEvent(event);
        return;
    }
    // The bitmap over a key-coloured ground at the client size; key pixels
    // let the background through.
    const qreal dpr = devicePixelRatioF();
    // Composed in device pixels and tagged with the ratio, so the final draw at (0, 0) covers the
    // widget exactly without being scaled again.
    QImage image(rect().size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(colourKey_);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Stretches the bitmap to the widget's size, whatever size it was drawn for.
        p.drawPixmap(rect(), bitmap_);
    }
    QPixmap drawn = QPixmap::fromImage(image);
    drawn.setMask(drawn.createMaskFromColor(colourKey_, Qt::MaskInColor));
    QPainter painter(this);
    painter.drawPixmap(0, 0, drawn);
}

// --- The panel -----------------------------------------------------------

namespace {

// Runs in step with the states below, index by index. NoUnit has no legend entry.
constexpr std::array<const char*, 4> kLegendTexts{"Empty", "Run", "OK", "Error"};
constexpr std::array<LampState, 4> kLegendStates{LampState::Empty, LampState::Run, LampState::OK, LampState::Error};

// The site numbers and legend texts.
QFont SiteFont() {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    // A pixel size keeps the text independent of the screen's DPI, which matters because the
    // caption rectangles are a fixed 12 pixels high.
    font.setPixelSize(9);
    font.setWeight(QFont::Medium);
    return font;
}

QLabel* MakeLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(font);
    return label;
}

// Rectangles arrive in the coordinates of the panel's parent, while a child's geometry is relative
// to the panel. With the panel at (20, 300), a lamp at (30, 325) is set to (10, 25).
void Place(QWidget* w, const QRect& r, const QPoint& origin, bool show) {
    w->setGeometry(r.translated(-origin));
    w->setVisible(show);
}

}  // namespace

// The pictures must exist before the body runs, since each lamp takes its bitmap there. Lamps and
// labels are children of the panel, which destroys them.
CGangLampPanel::CGangLampPanel(QWidget* parent)
    : QGroupBox(QStringLiteral("Gang Status"), parent),
      bitmaps_(std::make_unique<CLampBitmaps>(parent ? parent->devicePixelRatioF() : qGuiApp->devicePixelRatio())) {
    const QFont font = SiteFont();
    for (int panel = kSingleUnitPanel; panel <= kUnit2Panel; ++panel) {
        for (int site = 1; site <= kGangSites; ++site) {
            Lamp& lamp = lamps_[panel][site - 1];
            lamp.widget = new CTransparentStatic(this);
            lamp.widget->SetBitmap(bitmaps_->Bitmap(LampState::NoUnit, SizeOf(panel)));
            // Single-unit captions are plain site numbers; the others carry the panel too, such as
            // "2-5" for site 5 of unit 2.
            const QString text =
                panel == kSingleUnitPanel ? QString::number(site) : QStringLiteral("%1-%2").arg(panel).arg(site);
            lamp.label = MakeLabel(text, font, this);
        }
    }
    for (size_t i = 0; i < legend_.size(); ++i) {
        legend_[i].widget = new CTransparentStatic(this);
        legend_[i].widget->SetBitmap(bitmaps_->Bitmap(kLegendStates[i], LampSize::Large));
        legend_[i].label = MakeLabel(QString::fromLatin1(kLegendTexts[i]), font, this);
        legend_[i].state = kLegendStates[i];
    }
    // Until the view lays it out: the single-unit layout at a usable width.
    const QRect start = geometry();
    LayoutSingleUnitSites(start.x(), start.y(), start.x() + 780, start.y() + 169);
}

CGangLampPanel::~CGangLampPanel() = default;

LampSize CGangLampPanel::SizeOf(int panel) { return panel == kSingleUnitPanel ? LampSize::Large : LampSize::Small; }

// `right` and `bottom` are exclusive, so the width is right minus left. Only position and
// visibility change here: hidden lamps keep their state and picture and show them again when their
// layout returns.
void CGangLampPanel::LayoutSingleUnitSites(int left, int top, int right, int bottom) {
    const PanelRect r{left, top, right, bottom};
    const QPoint origin(left, top);
    for (int panel : {kUnit1Panel, kUnit2Panel})
        for (Lamp& lamp : lamps_[panel]) {
            lamp.widget->hide();
            lamp.label->hide();
        }
    setGeometry(left, top, right - left, bottom - top);
    const auto places = SingleUnitSitePlaces(r);
    for (int i = 0; i < kGangSites; ++i) {
        Place(lamps_[kSingleUnitPanel][i].widget, places[i].lamp, origin, true);
        Place(lamps_[kSingleUnitPanel][i].label, places[i].text, origin, true);
    }
    const auto legend = LegendPlaces(r);
    for (size_t i = 0; i < legend_.size(); ++i) {
        Place(legend_[i].widget, legend[i].lamp, origin, true);
        Place(legend_[i].label, legend[i].text, origin, true);
    }
    twoUnit_ = false;
}

void CGangLampPanel::LayoutTwoUnitSites(int left, int top, int right, int bottom) {
    const PanelRect r{left, top, right, bottom};
    const QPoint origin(left, top);
    for (Lamp& lamp : lamps_[kSingleUnitPanel]) {
        lamp.widget->hide();
        lamp.label->hide();
    }
    // The legend exists only in the single-unit layout; the second unit's lamps take up the room
    // on the right.
    for (Lamp& lamp : legend_) {
        lamp.widget->hide();
        lamp.label->hide();
    }
    setGeometry(left, top, right - left, bottom - top);
    for (int unit : {1, 2}) {
        const auto places = TwoUnitSitePlaces(r, unit);
        for (int i = 0; i < kGangSites; ++i) {
            Place(lamps_[unit][i].widget, places[i].lamp, origin, true);
            Place(lamps_[unit][i].label, places[i].text, origin, true);
        }
    }
    twoUnit_ = true;
}

// The one range check for panel and site. Out-of-range values give null, which the callers turn
// into no action or a default.
CGangLampPanel::Lamp* CGangLampPanel::Find(int panel, int site) {
    if (panel < kSingleUnitPanel || panel > kUnit2Panel || site < 1 || site > kGangSites) return nullptr;
    return &lamps_[panel][site - 1];
}

const CGangLampPanel::Lamp* CGangLampPanel::Find(int panel, int site) const {
    return const_cast<CGangLampPanel*>(this)->Find(panel, site);
}

void CGangLampPanel::SetLampNow(int panel, int site, LampState state) {
    Lamp* lamp = Find(panel, site);
    if (!lamp) return;
    lamp->state = state;
    // State and picture are set together, so the state read back matches what is shown.
    lamp->widget->SetBitmap(bitmaps_->Bitmap(state, SizeOf(panel)));
}

void CGangLampPanel::SetSiteLamp(int panel, int site, LampState state) {
    ApplyLampChanges({{panel, site, state}});
}

// May be called from another thread, which then waits until the panel's thread has applied the
// whole list. That thread must be processing events and must not itself be waiting for the caller,
// or both stop.
void CGangLampPanel::ApplyLampChanges(const std::vector<LampChange>& changes) {
    // The direct path is required, as a blocking queued call to one's own thread would deadlock.
    // The queued call also ends up here.
    if (QThread::currentThread() == thread()) {
        for (const LampChange& c : changes) SetLampNow(c.panel, c.site, c.state);
        return;
    }
    // Capturing the list by reference works because the caller is blocked until the lambda has
    // finished.
    QMetaObject::invokeMethod(
        this, [this, &changes] { ApplyLampChanges(changes); }, Qt::BlockingQueuedConnection);
}

void CGangLampPanel::PrepareGangLamps(int unitCount) { ApplyLampChanges(PrepareLampChanges(unitCount)); }

// The masks are read on the calling thread; only the finished list crosses to the panel's thread.
void CGangLampPanel::RefreshGangStatus(int unitCount, int runningCommand, const GangMaskReader& masks) {
    ApplyLampChanges(GangLampChanges(unitCount, runningCommand, false, masks));
}

void CGangLampPanel::ShowGangResult(int unitCount, int runningCommand, const GangMaskReader& masks) {
    ApplyLampChanges(GangLampChanges(unitCount, runningCommand, true, masks));
}

// An unknown panel or site also answers NoUnit, so the result alone does not tell the two cases
// apart.
LampState CGangLampPanel::SiteLamp(int panel, int site) const {
    const Lamp* lamp = Find(panel, site);
    return lamp ? lamp->state : LampState::NoUnit;
}

CTransparentStatic* CGangLampPanel::SiteLampWidget(int panel, int site) const {
    const Lamp* lamp = Find(panel, site);
    return lamp ? lamp->widget : nullptr;
}

QLabel* CGangLampPanel::SiteLabel(int panel, int site) const {
    const Lamp* lamp = Find(panel, site);
    return lamp ? lamp->label : nullptr;
}

// The index follows the legend order: 0 Empty, 1 Run, 2 OK, 3 Error. Other values give null.
CTransparentStatic* CGangLampPanel::LegendLamp(int index) const {
    return index >= 0 && index < 4 ? legend_[index].widget : nullptr;
}

QLabel* CGangLampPanel::LegendLabel(int index) const {
    return index >= 0 && index < 4 ? legend_[index].label : nullptr;
}

// The reference is valid only as long as the panel exists.
const CLampBitmaps& CGangLampPanel::Bitmaps() const { return *bitmaps_; }
