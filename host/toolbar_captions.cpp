/*
 * Holds the button tables of the host's toolbars and draws the buttons that print a short caption
 * under their icon. PopulateToolBar looks a toolbar up by id and makes one button for each command
 * that has an action; those with a caption become CFunnyToolButton. Size and look come from two
 * free functions on plain values, FunnyButtonSize and CaptionLookFor, which the button feeds with
 * its font, style size and state. Its size hint and its painting use the same metrics, so the two
 * stay in step.
 */
#include "host/toolbar_captions.h"

#include <QAction>
#include <QPainter>
#include <QStyleOptionToolButton>
#include <QToolBar>
#include <QWidgetAction>
#include <algorithm>
#include <array>

namespace {

// The count is part of the type and has to follow the list: too many entries do not compile, while
// too few leave zeroed ones at the end, with command 0 and no caption.
constexpr std::array<ToolbarButtonInfo, 10> kDataButtons{{
    {608, "Open"},
    {648, "Merge"},
    {609, "Save"},
    {611, "Select"},
    {612, "Selected"},
    {601, "Down"},
    {602, "Upload"},
    {603, "Stop"},
    {607, "Edit"},
    {604, "Find"},
}};

constexpr std::array<ToolbarButtonInfo, 10> kDeviceButtons{{
    {614, "Erase"},
    {615, "Blank"},
    {616, "Program"},
    {617, "Verify"},
    {629, "P && V"},  // the doubled ampersand draws as one
    {618, "Read"},
    {619, "Auto"},
    {613, "IDCheck"},
    {620, "Chksum"},
    {646, "AdtChk"},
}};

constexpr std::array<ToolbarButtonInfo, 12> kConfigButtons{{
    {610, "SetCom"},
    {605, "Library"},
    {606, "Firmware"},
    {624, "Header"},
    {649, "AddDev"},
    {623, "Config"},
    {622, "SetAuto"},
    {637, "Tarvel"},
    {634, "Help"},
    {57665, "Exit"},
    {57664, nullptr},  // Tarvel Info
    {647, nullptr},    // Sector Setting
}};

const std::array<ToolbarInfo, 3> kToolbars{{
    {132, "Data ToolBar", kDataButtons},
    {133, "Device ToolBar", kDeviceButtons},
    {134, "Config ToolBar", kConfigButtons},
}};

// Two lines of tall and deep letters: the caption area holds at least this.
const QString kSample = QStringLiteral("AapqWZz\nAapqWZz");

// Captions draw "&&" as one ampersand.
constexpr int kCaptionFlags = Qt::TextShowMnemonic;

// Breaks lines at "\n", and the flag makes "P && V" measure as the "P & V" that is drawn.
QSize MeasureText(const QFontMetrics& fm, const QString& text) {
    return fm.boundingRect(QRect(), kCaptionFlags, text).size();
}

}  // namespace

std::span<const ToolbarInfo> HostToolbars() { return kToolbars; }

const ToolbarInfo* FindToolbar(UINT id) {
    for (const ToolbarInfo& t : kToolbars)
        if (t.id == id) return &t;
    return nullptr;
}

QString ToolbarCaption(UINT command) {
    for (const ToolbarInfo& t : kToolbars)
        for (const ToolbarButtonInfo& b : t.buttons)
            if (b.command == command && b.caption) return QString::fromLatin1(b.caption);
    return {};
}

FunnyButtonMetrics FunnyButtonSize(QSize kit, bool hasCaption, QSize captionText, QSize sampleText) {
    const int kitWidth = std::min(kit.width(), kKitWidthCap);
    if (!hasCaption) return {QSize(kitWidth, kit.height()), QSize(), QSize()};
    const QSize caption(captionText.width() + 6, captionText.height());
    // The caption is centred on its own drawn width, so one or two lines of
    // it always fit under the icon.
    const QSize textBlock(caption.width(), std::max(sampleText.height(), caption.height()));
    // For a kit of 64x36, a caption text of 24x13 and a sample 30 high, the width is capped to 50,
    // the block is 30x30 and the button 50x48, as 36 + 30 - 18 = 48.
    const QSize button(std::max(kitWidth, textBlock.width()), kit.height() + textBlock.height() - 18);
    return {button, caption, textBlock};
}

// A disabled button keeps the disabled colour even under the mouse, but is still underlined there.
CaptionLook CaptionLookFor(bool enabled, bool hovered, bool pressed, const QColor& disabledText) {
    const bool hot = hovered || pressed;
    if (!enabled) return {disabledText, hot};
    return {hot ? kCaptionHotColour : kCaptionColour, hot};
}

CFunnyToolButton::CFunnyToolButton(QAction* action, const QString& caption, QWidget* parent)
    : QToolButton(parent), caption_(caption) {
    setDefaultAction(action);
    setToolButtonStyle(Qt::ToolButtonIconOnly);
    setAutoRaise(true);
    // Has Qt repaint on entering and leaving, which the hover colour and underline of the caption
    // depend on.
    setAttribute(Qt::WA_Hover);
}

FunnyButtonMetrics CFunnyToolButton::metrics() const {
    const QFontMetrics fm(font());
    // The base class is named on purpose: this class's own sizeHint calls metrics, so an
    // unqualified call would recurse without end.
    return FunnyButtonSize(QToolButton::sizeHint(), !caption_.isEmpty(), MeasureText(fm, caption_),
                           MeasureText(fm, kSample));
}

CaptionLook CFunnyToolButton::captionLook() const {
    return CaptionLookFor(isEnabled(), underMouse(), isDown(), palette().color(QPalette::Disabled, QPalette::WindowText));
}

QSize CFunnyToolButton::sizeHint() const {
    return caption_.isEmpty() ? metrics().button : metrics().button + kCaptionFrameRoom;
}

void CFunnyToolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionToolButton opt;
    initStyleOption(&opt);
    const bool pressed = opt.state & QStyle::State_Sunken;

    // The face for the button's state, then the icon at the top.
    QStyleOptionToolButton face = opt;
    // The style draws just the button's face; icon and text are taken out of the copy because both
    // are painted below at their own places.
    face.icon = QIcon();
    face.text.clear();
    style()->drawComplexControl(QStyle::CC_ToolButton, &face, &painter, this);

    const FunnyButtonMetrics m = metrics();
    const QSize iconSize = opt.iconSize.boundedTo(size());
    const int shiftX = pressed ? style()->pixelMetric(QStyle::PM_ButtonShiftHorizontal, &opt, this) : 0;
    const int shiftY = pressed ? style()->pixelMetric(QStyle::PM_ButtonShiftVertical, &opt, this) : 0;
    if (!opt.icon.isNull()) {
        const QIcon::Mode mode = !isEnabled() ? QIcon::Disabled : (underMouse() ? QIcon::Active : QIcon::Normal);
        const QPixmap pixmap = opt.icon.pixmap(iconSize, devicePixelRatio(), mode);
        const QRect iconRect(QPoint((width() - iconSize.width()) / 2 + shiftX, 3 + shiftY), iconSize);
        painter.drawPixmap(iconRect, pixmap);
    }
    if (caption_.isEmpty()) return;

    QRect area = QRect(0, 0, width(), height() - kCaptionFrameRoom.height()).adjusted(3, 3, -3, -3);
    area.setTop(area.bottom() - m.textBlock.height() + 6);
    // Moves a caption shorter than the block down by half the spare height: a block of 30 and a
    // caption of 13 give 8. The horizontal part is 0, since FunnyButtonSize gives both the same
    // width.
    area.translate((m.textBlock.width() - m.caption.width()) / 2, (m.textBlock.height() - m.caption.height()) / 2);
    area.translate(shiftX, shiftY);

    const CaptionLook look = captionLook();
    // A copy carries the underline, so the widget's own font, which metrics measures, stays as it
    // is.
    QFont captionFont = font();
    captionFont.setUnderline(look.underline);
    painter.setFont(captionFont);
    painter.setPen(look.colour);
    painter.drawText(area, Qt::AlignCenter | kCaptionFlags, caption_);
}

void PopulateToolBar(QToolBar& bar, UINT toolbarId, const std::function<QAction*(UINT command)>& actionOf) {
    const ToolbarInfo* toolbar = FindToolbar(toolbarId);
    if (!toolbar) return;
    bar.setWindowTitle(QString::fromLatin1(toolbar->title));
    bar.setObjectName(QString::fromLatin1(toolbar->title));
    bar.setIconSize(kToolbarImageSize);
    for (const ToolbarButtonInfo& b : toolbar->buttons) {
        QAction* action = actionOf(b.command);
        if (!action) continue;
        if (!b.caption) {
            // The plain button stays on the bar, hidden; the command keeps
            // its menu entry.
            auto* plain = new QToolButton(&bar);
            plain->setDefaultAction(action);
            // Hidden through the action addWidget returns, because a toolbar governs the
            // visibility of its widgets by that action, not by the widget's own setVisible.
            bar.addWidget(plain)->setVisible(false);
            continue;
        }
        auto* button = new CFunnyToolButton(action, QString::fromLatin1(b.caption), &bar);
        button->setIconSize(kToolbarImageSize);
        bar.addWidget(button);
    }
}
