// The host's three toolbars: which command buttons they carry, the short
// caption each button prints under its icon, and the button that does it.
#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <QToolButton>
#include <functional>
#include <span>

#include "platform/wintypes.h"

class QAction;
class QToolBar;

// One button of a toolbar: a null caption keeps the plain button, hidden.
struct ToolbarButtonInfo {
    UINT command;
    const char* caption;
};

struct ToolbarInfo {
    UINT id;
    const char* title;
    std::span<const ToolbarButtonInfo> buttons;
};

// Every button image is this size.
inline constexpr QSize kToolbarImageSize{33, 30};

// The three toolbars in the frame's order, each in its button order.
std::span<const ToolbarInfo> HostToolbars();
const ToolbarInfo* FindToolbar(UINT id);

// The caption of a command's button: empty for a command the table does not
// caption (including the two hidden ones).
QString ToolbarCaption(UINT command);

// Sizes of a captioned button.
struct FunnyButtonMetrics {
    QSize button;     // the button's size
    QSize caption;    // the caption as drawn, 6 pixels wider than its text
    QSize textBlock;  // the area the caption is centred in
};

// The size rule: the kit's size `kit` (width capped at 50); with a caption,
// `captionText` and `sampleText` are the measured sizes of the caption and of
// a two-line sample in the button's font.
FunnyButtonMetrics FunnyButtonSize(QSize kit, bool hasCaption, QSize captionText, QSize sampleText);

inline constexpr int kKitWidthCap = 50;
// Room a captioned button adds around the rule's size, so that the caption
// and its underline clear the button's frame.
inline constexpr QSize kCaptionFrameRoom{4, 3};
inline constexpr QColor kCaptionColour{64, 64, 255};
inline constexpr QColor kCaptionHotColour{255, 64, 64};

// Caption colour and underline for a button's state.
struct CaptionLook {
    QColor colour;
    bool underline;
};
CaptionLook CaptionLookFor(bool enabled, bool hovered, bool pressed, const QColor& disabledText);

// A toolbar button that prints its caption, blue, under its icon; red and
// underlined while hovered or pressed.
class CFunnyToolButton : public QToolButton {
public:
    CFunnyToolButton(QAction* action, const QString& caption, QWidget* parent = nullptr);

    const QString& caption() const { return caption_; }
    // The size rule for this button's font (the button itself adds
    // kCaptionFrameRoom when it has a caption).
    FunnyButtonMetrics metrics() const;
    // The caption's look in the button's present state.
    CaptionLook captionLook() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString caption_;
};

// Fills `bar` with the buttons of toolbar `toolbarId`, each for the action
// `actionOf` gives for its command (a command without action is skipped).
void PopulateToolBar(QToolBar& bar, UINT toolbarId, const std::function<QAction*(UINT command)>& actionOf);
