/*
 * Checks the captioned toolbar buttons at two levels. Plain function calls come first: the size
 * rule, the caption table and the colour choice are compared with tables of expected values, with
 * no widget involved. The fixture's tests then fill real toolbars through a callback that supplies
 * one action per command, show them, and read back size hints, visibility and rendered pixels. The
 * numbers fixed in the first group, such as the 6 pixels added to a caption's width, reappear in
 * the second.
 */
#include "host/toolbar_captions.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QPixmap>
#include <QToolBar>
#include <QWidgetAction>
#include <map>
#include <memory>

namespace {

// Worked from the rows: a caption is its text width plus 6 (20 gives 26), and the button takes the
// larger of that and the kit width capped at 50, so 48 + 6 = 54 may exceed the cap. The text block
// is as high as the taller of caption and sample, and with a kit height of 36 the button is 18
// higher than it: 26 gives 44, 40 gives 58.
TEST(ToolbarCaptionsTest, SizeRule) {
    struct Case {
        const char* name;
        QSize kit;
        bool hasCaption;
        QSize captionText, sampleText;
        QSize button, caption, textBlock;
    };
    const Case cases[] = {
        {"no caption keeps the kit size", {40, 36}, false, {}, {}, {40, 36}, {}, {}},
        {"no caption, kit width capped", {64, 36}, false, {}, {}, {50, 36}, {}, {}},
        {"short caption keeps the kit width", {40, 36}, true, {20, 13}, {50, 26}, {40, 44}, {26, 13}, {26, 26}},
        {"wide caption widens the button", {40, 36}, true, {48, 13}, {50, 26}, {54, 44}, {54, 13}, {54, 26}},
        {"caption narrower than the cap", {64, 36}, true, {30, 13}, {50, 26}, {50, 44}, {36, 13}, {36, 26}},
        {"caption taller than the sample", {40, 36}, true, {30, 40}, {50, 26}, {40, 58}, {36, 40}, {36, 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FunnyButtonMetrics m = FunnyButtonSize(c.kit, c.hasCaption, c.captionText, c.sampleText);
        EXPECT_EQ(m.button, c.button);
        // The empty sizes in the rows without a caption are placeholders and are not compared.
        if (!c.hasCaption) continue;
        EXPECT_EQ(m.caption, c.caption);
        EXPECT_EQ(m.textBlock, c.textBlock);
    }
}

TEST(ToolbarCaptionsTest, CaptionTable) {
    const auto bars = HostToolbars();
    // Fatal on a mismatch, because the lines below index the list.
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(bars[0].id, 132u);
    EXPECT_STREQ(bars[0].title, "Data ToolBar");
    EXPECT_EQ(bars[0].buttons.size(), 10u);
    EXPECT_STREQ(bars[1].title, "Device ToolBar");
    EXPECT_EQ(bars[1].buttons.size(), 10u);
    EXPECT_STREQ(bars[2].title, "Config ToolBar");
    EXPECT_EQ(bars[2].buttons.size(), 12u);

    // The doubled ampersand is Qt's escape for a literal one in button text; a single one would
    // mark a shortcut letter. The last three commands must yield an empty caption.
    const std::map<UINT, QString> captions = {
        {608, "Open"},   {612, "Selected"}, {601, "Down"},     {604, "Find"},  {629, "P && V"},
        {613, "IDCheck"}, {646, "AdtChk"},  {606, "Firmware"}, {637, "Tarvel"}, {57665, "Exit"},
        {57664, ""},      {647, ""},        {9999, ""},
    };
    for (const auto& [command, caption] : captions) EXPECT_EQ(ToolbarCaption(command), caption) << command;
    EXPECT_EQ(FindToolbar(135), nullptr);
}

// Hover or press alone turns an enabled caption red and underlined. When disabled, the passed grey
// wins over the hover colour, yet the underline still follows the hover.
TEST(ToolbarCaptionsTest, CaptionLookByState) {
    const QColor grey(128, 128, 128);
    struct Case {
        bool enabled, hovered, pressed;
        QColor colour;
        bool underline;
    };
    const Case cases[] = {
        {true, false, false, QColor(64, 64, 255), false},
        {true, true, false, QColor(255, 64, 64), true},
        {true, false, true, QColor(255, 64, 64), true},
        {false, false, false, grey, false},
        {false, true, false, grey, true},
    };
    for (const Case& c : cases) {
        const CaptionLook look = CaptionLookFor(c.enabled, c.hovered, c.pressed, grey);
        EXPECT_EQ(look.colour, c.colour) << c.enabled << c.hovered << c.pressed;
        EXPECT_EQ(look.underline, c.underline) << c.enabled << c.hovered << c.pressed;
    }
}

class ToolbarWidgetTest : public ::testing::Test {
protected:
    // Creates the action on first request and returns the same pointer afterwards. The map owns it
    // and outlives the toolbar, which is local to the test body.
    QAction* ActionOf(UINT command) {
        auto& slot = actions[command];
        if (!slot) {
            QPixmap image(kToolbarImageSize);
            // Dark green is (0, 128, 0), at least 64 away from the caption's blue and red in some
            // channel, so icon pixels don't enter the counts.
            image.fill(Qt::darkGreen);
            slot = std::make_unique<QAction>(QIcon(image), QStringLiteral("Command %1").arg(command));
        }
        return slot.get();
    }
    std::map<UINT, std::unique_ptr<QAction>> actions;
};

// Pixels of the button drawn in a colour near `c`.
int PixelsNear(const QImage& image, const QColor& c) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor p = image.pixelColor(x, y);
            // All three channels must be within 29. The blue and red looked for differ by 191 in
            // the red channel, so one pixel cannot count for both.
            if (std::abs(p.red() - c.red()) < 30 && std::abs(p.green() - c.green()) < 30 &&
                std::abs(p.blue() - c.blue()) < 30)
                ++n;
        }
    return n;
}

TEST_F(ToolbarWidgetTest, ConfigToolbarButtons) {
    QToolBar bar;
    PopulateToolBar(bar, 134, [this](UINT c) { return ActionOf(c); });
    EXPECT_EQ(bar.windowTitle(), "Config ToolBar");
    // Buttons that don't fit are hidden by QToolBar behind its extension button, which would fail
    // the visibility checks below.
    bar.resize(2000, 120);  // room for every button
    bar.show();

    const QList<QAction*> items = bar.actions();
    ASSERT_EQ(items.size(), 12);
    int hidden = 0;
    for (QAction* item : items) {
        auto* holder = qobject_cast<QWidgetAction*>(item);
        ASSERT_NE(holder, nullptr);
        QWidget* w = bar.widgetForAction(item);
        auto* funny = dynamic_cast<CFunnyToolButton*>(w);
        if (!funny) {
            // Tarvel Info and Sector Setting stay plain and hidden; their
            // commands stay visible elsewhere.
            EXPECT_FALSE(item->isVisible());
            EXPECT_FALSE(w->isVisible());
            ++hidden;
            continue;
        }
        EXPECT_TRUE(w->isVisible());
        const FunnyButtonMetrics m = funny->metrics();
        const QSize hint = funny->sizeHint();
        const QFontMetrics fm(funny->font());
        // The qualified call bypasses any override and gives Qt's own width for the button, capped
        // as in the size rule.
        EXPECT_GE(hint.width(), std::min(funny->QToolButton::sizeHint().width(), kKitWidthCap));
        EXPECT_GE(hint.width(), fm.horizontalAdvance(funny->caption()) + 6) << funny->caption().toStdString();
        // Room for the icon and two lines of caption.
        EXPECT_GE(hint.height(), kToolbarImageSize.height() + fm.height()) << funny->caption().toStdString();
        EXPECT_EQ(hint, m.button + kCaptionFrameRoom);
    }
    // Without this count the loop would also pass if every button were plain.
    EXPECT_EQ(hidden, 2);
    // The hidden bar item is a separate QWidgetAction, so the command's own action keeps its
    // visibility.
    EXPECT_TRUE(ActionOf(57664)->isVisible());
}

TEST_F(ToolbarWidgetTest, CaptionTurnsRedWhileHovered) {
    QToolBar bar;
    PopulateToolBar(bar, 133, [this](UINT c) { return ActionOf(c); });
    bar.resize(2000, 120);
    bar.show();
    auto* program = dynamic_cast<CFunnyToolButton*>(bar.widgetForAction(bar.actions().at(2)));
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->caption(), "Program");
    const QColor blue(64, 64, 255), red(255, 64, 64);

    // Grabbing renders the widget afresh in its current state, so no event loop has to run between
    // a change and its check.
    QImage normal = program->grab().toImage();
    EXPECT_GT(PixelsNear(normal, blue), 0);
    EXPECT_EQ(PixelsNear(normal, red), 0);

    // Sets the attribute behind underMouse() directly, so the result doesn't depend on the real
    // pointer and no enter event is sent.
    program->setAttribute(Qt::WA_UnderMouse, true);
    EXPECT_TRUE(program->captionLook().underline);
    QImage hovered = program->grab().toImage();
    EXPECT_GT(PixelsNear(hovered, red), 0);
    EXPECT_EQ(PixelsNear(hovered, blue), 0);

    program->setAttribute(Qt::WA_UnderMouse, false);
    QImage left = program->grab().toImage();
    EXPECT_GT(PixelsNear(left, blue), 0);
    EXPECT_EQ(PixelsNear(left, red), 0);

    // Disabling goes through the action, and the button has to follow it: the caption then shows
    // neither colour.
    program->defaultAction()->setEnabled(false);
    QImage disabled = program->grab().toImage();
    EXPECT_EQ(PixelsNear(disabled, blue), 0);
    EXPECT_EQ(PixelsNear(disabled, red), 0);
}

}  // namespace
