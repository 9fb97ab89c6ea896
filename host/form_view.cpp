/*
 * Lays out and updates the main form: log, sums, device, file and header panels, lamp panel and
 * status-bar progress. Free functions compute the rectangles from the view's width, with the
 * header and lamp panels hanging from the bottom of what lies above. The constructor makes the
 * widgets and files them by id in controls_; OnInitialUpdate, called once the view is in its
 * frame, adds fonts and status panes. After that a resize runs LayoutPanels, then
 * RefreshHeaderPanels, which needs the file panel already placed. Updates may come from other
 * threads, and OnViewThread carries them over to the view's own.
 */
#include "host/form_view.h"

#include <QEvent>
#include <QFontInfo>
#include <QGroupBox>
#include <QMainWindow>
#include <QPainter>
#include <QProgressBar>
#include <QResizeEvent>
#include <QStatusBar>
#include <QThread>
#include <algorithm>
#include <climits>
#include <utility>

#include "host/gang_lamps.h"
#include "host/host_log.h"
#include "host/model_facade.h"

using namespace form_id;

// --- Layout rules ------------------------------------------------------------

namespace {

constexpr int kRowHeight = 12;
constexpr int kCaptionWidth = 70;

QRect Span(int left, int top, int right, int height = kRowHeight) { return {left, top, right - left, height}; }

// Exclusive right edge, as the window rectangles count it.
int RightOf(const QRect& r) { return r.x() + r.width(); }
// QRect::bottom() would be one less: a group at y 245, 55 high, has its edge at 300 here, not 299.
int BottomOf(const QRect& r) { return r.y() + r.height(); }

}  // namespace

// Places the upper panels for a view W wide; the left part stretches and the right column keeps
// its 190 pixels. With W 600, half is 290: the file size runs from 90 to 290, the free-disk
// caption starts at 300 and its value fills 370 to 580.
std::vector<ControlPlace> PanelPlaces(int W) {
    const int half = (W - 20) / 2;
    std::vector<ControlPlace> places = {
        {kLogGroup, {10, 10, W - 220, 225}},
        {kLogPane, {20, 30, W - 240, 195}},
        {kCheckSumGroup, {W - 200, 10, 90, 40}},
        {kCheckSum, {W - 195, 30, 80, 15}},
        {kCRCSumGroup, {W - 100, 10, 90, 40}},
        {kCRCSum, {W - 95, 30, 80, 15}},
        {kDeviceGroup, {W - 200, 60, 190, 175}},
    };
    const int deviceIds[] = {kManufactureCaption, kManufacture, kDeviceNameCaption, kDeviceName,
                             kDeviceSizeCaption,  kDeviceSize,  kAdapterCaption,    kAdapterName};
    // One top per id above, by the same index: each value lies 17 below its caption and the next
    // caption 22 below that. A new id needs a top here, as the loop counts only the ids.
    const int deviceTops[] = {80, 97, 119, 136, 158, 175, 197, 214};
    for (size_t i = 0; i < std::size(deviceIds); ++i) places.push_back({deviceIds[i], {W - 190, deviceTops[i], 170, 12}});
    places.insert(places.end(), {
                                    {kFileGroup, {10, 245, W - 20, 55}},
                                    {kFileNameCaption, {20, 265, 60, 12}},
                                    {kFileName, {90, 265, W - 110, 12}},
                                    {kFileSizeCaption, {20, 282, 60, 12}},
                                    {kFileSize, {90, 282, half - 90, 12}},
                                    {kFreeDiskCaption, {half + 10, 282, 60, 12}},
                                    {kFreeDisk, {half + 80, 282, W - half - 100, 12}},
                                });
    return places;
}

QRect HeaderGroupRect(const QRect& fileGroup) {
    return {fileGroup.x(), BottomOf(fileGroup) + 10, fileGroup.width(), 105};
}

// Five rows in two columns. The rows follow g's top and the columns its width, but x values such
// as 20 and 95 count from the view's left edge, not from g. For a group at x 10, 580 wide, H is
// 290 and inner 580, so left values span 95 to 290 and right values 375 to 580.
std::vector<ControlPlace> HeaderPlaces(const QRect& g) {
    const int G = g.width();
    const int H = G / 2;
    const int inner = RightOf(g) - 10;
    // Rows are 17 apart: in a group at y 310, row 1 is at 330 and row 5 at 398, ending at 410
    // inside the group's 415.
    auto row = [&g](int r) { return g.y() + 20 + 17 * (r - 1); };
    std::vector<ControlPlace> places;
    auto left = [&](int r, int caption, int value) {
        places.push_back({caption, {20, row(r), kCaptionWidth, kRowHeight}});
        places.push_back({value, Span(95, row(r), H)});
    };
    auto right = [&](int r, int caption, int value) {
        places.push_back({caption, {H + 10, row(r), kCaptionWidth, kRowHeight}});
        places.push_back({value, Span(H + 85, row(r), inner)});
    };
    left(1, kHModelCaption, kHModel);
    right(1, kHVersionCaption, kHVersion);
    left(2, kHNationCaption, kHNation);
    // Row 2, right: checksum, then the CRC beside it.
    const int checksumEnd = G * 10 / 13;
    places.push_back({kHChecksumCaption, {H + 10, row(2), kCaptionWidth, kRowHeight}});
    places.push_back({kHChecksum, Span(H + 85, row(2), checksumEnd)});
    places.push_back({kHCRCSumCaption, {checksumEnd + 10, row(2), 55, kRowHeight}});
    places.push_back({kHCRCSum, Span(checksumEnd + 10 + 60, row(2), inner)});
    // Row 3, left: customer, then the date beside it.
    const int customerEnd = G * 2 / 7;
    // With G 580, customerEnd is 165: the customer spans 95 to 165, the date caption starts at 175
    // and the date spans 220 to 290.
    places.push_back({kHCustomerCaption, {20, row(3), kCaptionWidth, kRowHeight}});
    places.push_back({kHCustomer, Span(95, row(3), customerEnd)});
    places.push_back({kHDateCaption, {customerEnd + 10, row(3), 40, kRowHeight}});
    places.push_back({kHDate, Span(customerEnd + 10 + 45, row(3), H)});
    right(3, kHProductionCaption, kHProduction);
    left(4, kHInChargeCaption, kHInCharge);
    right(4, kHDeviceCaption, kHDevice);
    left(5, kHRemarkCaption, kHRemark);
    right(5, kHCounterCaption, kHCounter);
    return places;
}

// Lays some of the labels of HeaderPlaces out in three rows, 34 apart, so they fall on its rows 1,
// 3 and 5. Sharing the widgets means that each switch between header kinds has to place them
// again.
std::vector<ControlPlace> SmdHeaderPlaces(const QRect& g) {
    const int H = g.width() / 2;
    const int inner = RightOf(g) - 10;
    auto row = [&g](int r) { return g.y() + 20 + 34 * (r - 1); };
    return {
        {kHModelCaption, {20, row(1), kCaptionWidth, kRowHeight}},
        {kHModel, Span(95, row(1), inner)},
        {kHDeviceCaption, {20, row(2), kCaptionWidth, kRowHeight}},
        {kHDevice, Span(95, row(2), inner)},
        {kHChecksumCaption, {20, row(3), kCaptionWidth, kRowHeight}},
        {kHChecksum, Span(95, row(3), H)},
        {kHCRCSumCaption, {H + 10, row(3), 55, kRowHeight}},
        {kHCRCSum, Span(H + 10 + 60, row(3), inner)},
    };
}

// GangRect takes edges, not a width and height. Under a header group ending at 415 the panel runs
// from 425 to 594.
GangRect GangPanelRect(const QRect& above) {
    const int top = BottomOf(above) + 10;
    return {above.x(), top, RightOf(above), top + 169};
}

// --- Progress ----------------------------------------------------------------

ProgressScale ScaleProgress(uint64_t range, uint64_t position) {
    // Avoids a division by zero below; clamping the position then keeps the percentage at 100 or
    // less.
    if (range == 0) return {0, 0, 0};
    position = std::min(position, range);
    // The bar takes int values, so range and position are halved together until the range fits. A
    // range of 4294967296 needs two halvings and becomes 1073741824; a position of 2147483648
    // becomes 536870912.
    int shift = 0;
    while ((range >> shift) > static_cast<uint64_t>(INT_MAX)) ++shift;
    // Taken from the unshifted values, and in 128 bits because position * 100 can pass 64 bits. It
    // rounds down: 999 of 1000 gives 99.
    const auto percent = static_cast<int>(static_cast<unsigned __int128>(position) * 100 / range);
    return {static_cast<int>(range >> shift), static_cast<int>(position >> shift), percent};
}

QString PercentText(int percent) { return QString::asprintf("%d %%", percent); }

CPercentLabel::CPercentLabel(QWidget* parent) : QLabel(PercentText(0), parent) {
    setAlignment(Qt::AlignCenter);
    setAutoFillBackground(false);  // the status bar's background shows through
}

// Draws the text itself instead of letting QLabel do it, so a font set on the label has no effect
// here; text, alignment and palette still do.
void CPercentLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QFont font(QStringLiteral("Arial"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(14);  // a 16-pixel cell
    font.setWeight(QFont::DemiBold);
    font.setStyleStrategy(QFont::PreferQuality);
    painter.setFont(font);
    const QRect r = rect();
    const struct {
        QColor colour;
        int dx, dy;
    } passes[] = {
        {palette().color(QPalette::WindowText), 0, -3},
        {palette().color(QPalette::Dark), 2, -1},
        {QColor(0, 0, 255), 1, -2},
    };
    // Later passes cover earlier ones. The blue text comes last and lies between the other two,
    // one pixel from each both ways, so they show at its edges.
    for (const auto& pass : passes) {
        painter.setPen(pass.colour);
        painter.drawText(r.translated(pass.dx, pass.dy), static_cast<int>(alignment()), text());
    }
}

// --- The form --------------------------------------------------------------------

namespace {

constexpr int kStatusPane0Width = 300;
constexpr int kProgressPaneWidth = 100;
constexpr int kPercentPaneWidth = 50;

struct Caption {
    int id;
    const char* text;
};

// kGangGroup is absent because its panel is a CGangLampPanel, which the constructor makes
// separately.
constexpr Caption kGroups[] = {
    {kLogGroup, "Log Information"},       {kCheckSumGroup, "CheckSum"},
    {kCRCSumGroup, "CRCSum"},             {kDeviceGroup, "Device Information"},
    {kFileGroup, "File Information"},     {kHeaderGroup, "Header Information"},
};

constexpr Caption kCaptions[] = {
    {kManufactureCaption, "Manufacture"}, {kDeviceNameCaption, "Device Name"},
    {kDeviceSizeCaption, "Device Size(Bytes)"}, {kAdapterCaption, "Adapter Name"},
    {kFileNameCaption, "File Name"},      {kFileSizeCaption, "File Size"},
    {kFreeDiskCaption, "Free Disk"},      {kHModelCaption, "Model"},
    {kHNationCaption, "Nation"},          {kHCustomerCaption, "Customer"},
    {kHDateCaption, "Date"},              {kHInChargeCaption, "In charge"},
    {kHRemarkCaption, "Remark"},          {kHVersionCaption, "S/W VER"},
    {kHChecksumCaption, "Checksum"},      {kHCRCSumCaption, "CRCSum"},
    {kHProductionCaption, "Production"},  {kHDeviceCaption, "Device"},
    {kHCounterCaption, "Counter"},        {kNoHeader, "No Header Information"},
};

// Value labels of the device and file panels with the tooltip each starts with.
constexpr Caption kPanelValues[] = {
    {kManufacture, "Manufacture"}, {kDeviceName, "Device Name"}, {kDeviceSize, "Device Size"},
    {kAdapterName, "Adapter Name"}, {kFileName, "File Name"},     {kFileSize, "File Size"},
    {kFreeDisk, "Free Disk"},
};

// An id listed here gets its label in the constructor, a bold font in OnInitialUpdate and a
// tooltip in SetValueNow.
constexpr int kHeaderValues[] = {kHModel,    kHNation,  kHCustomer, kHDate,       kHInCharge, kHRemark,
                                 kHVersion,  kHChecksum, kHCRCSum,  kHProduction, kHDevice,   kHCounter};

// The vendor-header fields that the SMD header has no use for.
constexpr int kSmdUnused[] = {kHNationCaption,    kHNation,     kHCustomerCaption, kHCustomer,
                              kHDateCaption,      kHDate,       kHInChargeCaption, kHInCharge,
                              kHRemarkCaption,    kHRemark,     kHVersionCaption,  kHVersion,
                              kHProductionCaption, kHProduction, kHCounterCaption,  kHCounter};

QFont MakeFont(const char* family, int pixels, QFont::Weight weight) {
    QFont font{QString::fromLatin1(family)};
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

// The form's dialog font; where it is missing, the font whose widths come
// closest to it.
QFont DialogFont() {
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPointSize(8);
    // (A style hint would let the substitute win over "Arial".)
    if (QFontInfo(font).family() != font.family()) font.setFamily(QStringLiteral("Arial"));
    return font;
}

QString ObjectName(int id) { return QStringLiteral("control%1").arg(id); }

}  // namespace

CChildView::CChildView(CModelFacade& facade, QWidget* parent) : QWidget(parent), facade_(facade) {
    setObjectName(QStringLiteral("CChildView"));
    setFont(DialogFont());
    setAutoFillBackground(true);

    // Control, Label, Group and Place find a widget only through this map, so each one made here
    // must pass through keep.
    auto keep = [this](int id, QWidget* w) {
        w->setObjectName(ObjectName(id));
        controls_[id] = w;
    };
    // Groups first, so that the labels lie above them.
    for (const Caption& c : kGroups) keep(c.id, new QGroupBox(QString::fromLatin1(c.text), this));
    gang_ = new CGangLampPanel(this);
    keep(kGangGroup, gang_);
    logPane_ = new CLogPane(this);
    keep(kLogPane, logPane_);
    for (int id : {kCheckSum, kCRCSum}) {
        auto* label = new QLabel(QString::fromLatin1(kNoSumText), this);
        label->setAlignment(Qt::AlignCenter);
        keep(id, label);
    }
    for (const Caption& c : kCaptions) keep(c.id, new QLabel(QString::fromLatin1(c.text), this));
    for (const Caption& c : kPanelValues) keep(c.id, new QLabel(this));
    for (int id : kHeaderValues) keep(id, new QLabel(this));
    // Plain text keeps a value that looks like markup from being read as such. The two sums keep
    // the centring set above.
    for (auto& [id, w] : controls_)
        if (auto* label = qobject_cast<QLabel*>(w)) {
            label->setTextFormat(Qt::PlainText);
            if (id != kCheckSum && id != kCRCSum) label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        }
    // Comes after the loop, which has just aligned this label to the left.
    Label(kNoHeader)->setAlignment(Qt::AlignCenter);

    // The template: the panels at its own width, the header group with
    // "No Header Information" and the gang panel under it.
    for (const ControlPlace& p : PanelPlaces(kTemplateWidth)) Place(p.id, p.rect);
    // Reads back the geometry just set, so the panels have to be placed first.
    const QRect header = HeaderGroupRect(Control(kFileGroup)->geometry());
    Place(kHeaderGroup, header);
    Place(kNoHeader, header.adjusted(10, 20, -10, -10));
    // The fields get their places but stay hidden, as they would lie over the label placed just
    // before.
    for (const ControlPlace& p : HeaderPlaces(header)) Place(p.id, p.rect, false);
    const GangRect gang = GangPanelRect(header);
    gang_->LayoutSingleUnitSites(gang.left, gang.top, gang.right, gang.bottom);
    resize(kTemplateWidth, kViewHeightWithHeader);
}

CChildView::~CChildView() {
    if (statusBar_) statusBar_->removeEventFilter(this);
}

// Null for an unknown id and, in Label and Group, also for a widget of another kind.
QWidget* CChildView::Control(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

QLabel* CChildView::Label(int id) const { return qobject_cast<QLabel*>(Control(id)); }
QGroupBox* CChildView::Group(int id) const { return qobject_cast<QGroupBox*>(Control(id)); }

// Asks isHidden, not isVisible, so the answer does not depend on whether the window itself is on
// screen.
bool CChildView::HeaderPanelVisible() const { return !Control(kHeaderGroup)->isHidden(); }

template <class F>
void CChildView::OnViewThread(F&& f) {
    // A blocking queued call to an object of the same thread would deadlock, so work already on
    // the view's thread runs at once.
    if (QThread::currentThread() == thread()) {
        f();
        return;
    }
    // The caller waits until f has run on the view's thread. It must not hold anything that thread
    // is waiting for, or both stop.
    QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::BlockingQueuedConnection);
}

void CChildView::Place(int id, const QRect& rect, bool show) {
    QWidget* w = Control(id);
    if (!w) return;
    w->setGeometry(rect);
    w->setVisible(show);
}

void CChildView::OnInitialUpdate() {
    // The work is done once. The view must already sit in its frame, since CreateStatusPanes looks
    // for the status bar through window().
    if (initialised_) return;
    // Fonts and the status-bar panes.
    const QFont groupFont = MakeFont("Tahoma", 12, QFont::Black);
    const QFont largeFont = MakeFont("Tahoma", 30, QFont::Medium);
    CreateStatusPanes();

    for (const Caption& c : kGroups) Control(c.id)->setFont(groupFont);
    gang_->setFont(groupFont);
    Label(kNoHeader)->setFont(largeFont);
    auto bold = [this](int id) {
        QFont f = Label(id)->font();
        f.setBold(true);
        Label(id)->setFont(f);
    };
    for (const Caption& c : kPanelValues) bold(c.id);
    for (int id : kHeaderValues) bold(id);
    for (int id : {kCheckSum, kCRCSum}) {
        bold(id);
        QPalette red = Label(id)->palette();
        red.setColor(QPalette::WindowText, QColor(255, 0, 0));
        Label(id)->setPalette(red);
    }

    if (facade_.GetControlWindow()) {
        LayoutPanels();
        RefreshHeaderPanels();
    }

    for (const Caption& c : kPanelValues) Label(c.id)->setToolTip(QString::fromLatin1(c.text));
    for (int id : kHeaderValues) Label(id)->setToolTip(QString());
    // Set last, so that resizes caused by the layout above are ignored by resizeEvent.
    initialised_ = true;
}

void CChildView::CreateStatusPanes() {
    auto* frame = qobject_cast<QMainWindow*>(window());
    // Searches for an existing bar, because QMainWindow::statusBar() would create one. Without a
    // frame or bar no panes are made, and the progress methods have nothing to update.
    QStatusBar* bar = frame ? frame->findChild<QStatusBar*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!bar) return;
    statusBar_ = bar;
    bar->setFixedHeight(kStatusBarHeight);
    bar->setSizeGripEnabled(false);

    auto* progress = new QProgressBar(bar);
    progress->setObjectName(ObjectName(kProgressBar));
    progress->setTextVisible(false);
    progress->setFixedWidth(kProgressPaneWidth);
    progress->setRange(0, 1);  // an empty bar (0 to 0 would run as busy)
    progress->setValue(0);
    auto* percent = new CPercentLabel(bar);
    percent->setObjectName(ObjectName(kPercentPane));
    percent->setFixedWidth(kPercentPaneWidth);
    // The message pane keeps its width; the filler takes what is left.
    auto* filler = new QWidget(bar);
    // Permanent widgets line up at the right in the order added, so the filler's width decides
    // where the progress pane starts.
    bar->addPermanentWidget(progress);
    bar->addPermanentWidget(percent);
    bar->addPermanentWidget(filler);
    progress_ = progress;
    percent_ = percent;
    statusFiller_ = filler;
    bar->installEventFilter(this);
    SizeStatusFiller();
}

void CChildView::SizeStatusFiller() {
    if (!statusBar_ || !statusFiller_ || !progress_) return;
    // First a guess from the bar's width, then corrected by where the
    // bar's layout has put the progress pane.
    if (statusFiller_->maximumWidth() == QWIDGETSIZE_MAX)
        statusFiller_->setFixedWidth(std::max(0, statusBar_->width() - kStatusPane0Width - kProgressPaneWidth -
                                                     kPercentPaneWidth - 24));
    // Queued to run later, when the bar's layout can have moved the pane. If the progress pane
    // then starts at 320 instead of 300, the error is 20, and a filler 20 wider pushes it back to
    // the left.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!statusFiller_ || !progress_ || !progress_->isVisible()) return;
            const int error = progress_->x() - kStatusPane0Width;
            if (error != 0) statusFiller_->setFixedWidth(std::max(0, statusFiller_->width() + error));
        },
        Qt::QueuedConnection);
}

bool CChildView::eventFilter(QObject* watched, QEvent* event) {
    // The type first: the bar's own teardown passes through here, and it is
    // no status bar any more by then.
    if (event->type() == QEvent::Resize && watched == statusBar_) SizeStatusFiller();
    return QWidget::eventFilter(watched, event);
}

// Makes the view viewHeight tall by sizing its frame around it: the view's top within the frame,
// plus viewHeight, plus the status bar. Nothing is resized when the height already fits, which
// ends the recursion through resizeEvent and LayoutPanels.
void CChildView::SetFormHeight(int viewHeight) {
    QWidget* frame = window();
    if (frame != this) {
        const int frameHeight = mapTo(frame, QPoint(0, 0)).y() + viewHeight + kStatusBarHeight;
        if (frame->height() != frameHeight) {
            // Equal limits mean a fixed-height frame, on which a plain resize would have no
            // effect.
            if (frame->minimumHeight() == frame->maximumHeight()) frame->setFixedHeight(frameHeight);
            else frame->resize(frame->width(), frameHeight);
        }
    }
    if (height() != viewHeight) resize(width(), viewHeight);
}

void CChildView::LayoutPanels() {
    OnViewThread([this] {
        const bool header = facade_.GetSMHeader() || facade_.GetSMDHeader();
        SetFormHeight(header ? kViewHeightWithHeader : kViewHeightPlain);
        for (const ControlPlace& p : PanelPlaces(width())) Place(p.id, p.rect);
    });
}

void CChildView::PlaceGangPanel(const QRect& above) {
    const GangRect r = GangPanelRect(above);
    // A device count of 0 or 1 takes the single-unit layout.
    if (facade_.GetDeviceCount() > 1) gang_->LayoutTwoUnitSites(r.left, r.top, r.right, r.bottom);
    else gang_->LayoutSingleUnitSites(r.left, r.top, r.right, r.bottom);
}

void CChildView::HideHeaderFields() {
    // Uses HeaderPlaces for its ids alone. The SMD fields are a subset of them, so both kinds of
    // header are hidden.
    for (const ControlPlace& p : HeaderPlaces(Control(kHeaderGroup)->geometry())) Control(p.id)->hide();
}

void CChildView::ShowHeaderInfo() {
    OnViewThread([this] {
        if (!HeaderPanelVisible()) SetFormHeight(kViewHeightWithHeader);
        const QRect group = HeaderGroupRect(Control(kFileGroup)->geometry());
        Place(kHeaderGroup, group);
        Control(kNoHeader)->hide();
        // Places every field again, because ShowSmdHeaderInfo may have moved or hidden some.
        for (const ControlPlace& p : HeaderPlaces(group)) Place(p.id, p.rect);

        const std::pair<int, std::string> fields[] = {
            {kHModel, facade_.GetSHModel()},         {kHNation, facade_.GetSHCountry()},
            {kHCustomer, facade_.GetSHCustomer()},   {kHDate, facade_.GetSHDate()},
            {kHInCharge, facade_.GetSHManager()},    {kHVersion, facade_.GetSHVersion()},
            {kHChecksum, facade_.GetSHCheckSum()},   {kHCRCSum, facade_.GetSHCRCSum()},
            {kHProduction, facade_.GetSHProductNo()}, {kHDevice, facade_.GetSHMemory()},
            {kHCounter, facade_.GetSHSecCode()},     {kHRemark, facade_.GetSHEtc()},
        };
        for (const auto& [id, text] : fields) SetValueNow(id, QString::fromStdString(text));
        PlaceGangPanel(group);
    });
}

void CChildView::ShowSmdHeaderInfo(BOOL show) {
    OnViewThread([this, show] {
        if (!show) {
            if (HeaderPanelVisible()) {
                SetFormHeight(kViewHeightPlain);
                Control(kNoHeader)->hide();
                Control(kHeaderGroup)->hide();
            }
            HideHeaderFields();
            // With the header gone, the lamp panel moves up to sit under the file group.
            PlaceGangPanel(Control(kFileGroup)->geometry());
            return;
        }
        if (!HeaderPanelVisible()) SetFormHeight(kViewHeightWithHeader);
        const QRect group = HeaderGroupRect(Control(kFileGroup)->geometry());
        Place(kHeaderGroup, group);
        Control(kNoHeader)->hide();
        // These may still be showing from an earlier ShowHeaderInfo.
        for (int id : kSmdUnused) Control(id)->hide();
        for (const ControlPlace& p : SmdHeaderPlaces(group)) Place(p.id, p.rect);

        const std::pair<int, std::string> fields[] = {
            {kHModel, facade_.GetSMDModel()},
            {kHDevice, facade_.GetSMDDevice()},
            {kHChecksum, facade_.GetSMDChecksum()},
            {kHCRCSum, facade_.GetSMDCRCSum()},
        };
        for (const auto& [id, text] : fields) SetValueNow(id, QString::fromStdString(text));
        PlaceGangPanel(group);
    });
}

void CChildView::RefreshHeaderPanels() {
    // When the facade reports both headers, this one wins; with neither, the SMD call gets FALSE
    // and hides the panel.
    if (facade_.GetSMHeader()) ShowHeaderInfo();
    else ShowSmdHeaderInfo(facade_.GetSMDHeader() ? TRUE : FALSE);
}

void CChildView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // While a command runs nothing is moved.
    if (!initialised_ || !facade_.GetControlWindow() || facade_.GetBreak()) return;
    // The order matters: the header panels are placed from the file group that LayoutPanels has
    // just moved.
    LayoutPanels();
    RefreshHeaderPanels();
}

// Must run on the view's thread; SetValue is the way in from any other.
void CChildView::SetValueNow(int id, const QString& text) {
    QLabel* label = Label(id);
    if (!label) return;
    label->setText(text);
    // The device, file and header values carry their text as tooltip too.
    const bool hasTip = std::any_of(std::begin(kPanelValues), std::end(kPanelValues),
                                    [id](const Caption& c) { return c.id == id; }) ||
                        std::find(std::begin(kHeaderValues), std::end(kHeaderValues), id) != std::end(kHeaderValues);
    // Other labels, such as the two sums, get no tip.
    if (hasTip) label->setToolTip(text);
}

void CChildView::SetValue(int id, const QString& text) {
    OnViewThread([this, id, text] { SetValueNow(id, text); });
}

// Reads the label directly, without OnViewThread, so it belongs on the view's thread. An id
// without a label gives an empty text.
QString CChildView::Value(int id) const {
    QLabel* label = Label(id);
    return label ? label->text() : QString();
}

void CChildView::SetProgressRange(uint64_t range) {
    // Zero would turn the bar into a busy indicator, so it is ignored and the old range stays.
    if (range == 0) return;
    OnViewThread([this, range] {
        if (!progress_) return;
        // Kept unscaled, so that SetProgressPos scales each position by the same shift as this
        // maximum.
        progressRange_ = range;
        const ProgressScale s = ScaleProgress(range, 0);
        progress_->setRange(0, s.maximum);
        progress_->setValue(0);
        if (percent_) percent_->setText(PercentText(0));
    });
}

void CChildView::SetProgressPos(uint64_t position) {
    // Zero changes nothing; the bar returns to empty through SetProgressRange.
    if (position == 0) return;
    OnViewThread([this, position] {
        if (!progress_) return;
        const ProgressScale s = ScaleProgress(progressRange_, position);
        progress_->setValue(s.position);
        if (percent_) percent_->setText(PercentText(s.percent));
    });
}

bool CChildView::ProgressPaneEnabled() const { return progress_ && progress_->isEnabled(); }
