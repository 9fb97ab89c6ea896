// The "Gang Status" panel: one lamp per gang site (device socket) of the
// connected programmer units. With one unit (or none) 16 large lamps in two
// rows of 8 with a legend; with two units 16 small lamps per unit, unit 1 in
// the left half and unit 2 in the right half.
#pragma once

#include <QColor>
#include <QGroupBox>
#include <QPixmap>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CModelFacade;
class QLabel;

// Sites of one unit: bit n set is site n+1.
using GangMask = uint16_t;

inline constexpr int kGangSites = 16;

enum class LampState { NoUnit, Empty, Run, OK, Error };
enum class LampSize { Large, Small };

// Lamp picture sizes, in pixels.
inline constexpr QSize kLargeLampSize{33, 48};
inline constexpr QSize kSmallLampSize{27, 39};

// Panels of the lamps: the single-unit panel, and the halves of unit 1 and
// unit 2 in the two-unit panel.
enum GangPanel : int { kSingleUnitPanel = 0, kUnit1Panel = 1, kUnit2Panel = 2 };

// --- The state rule ------------------------------------------------------

// State of site `site` (1 to 16) from a unit's current mask and start mask,
// `active` being Run while the operation runs and OK at its end. A site that
// was in the start mask and dropped out of the current one is the failed one;
// with equal masks no site fails.
LampState SiteLampState(GangMask current, GangMask start, int site, LampState active);

// One lamp to set.
struct LampChange {
    int panel;  // GangPanel
    int site;   // 1 to 16
    LampState state;
    bool operator==(const LampChange&) const = default;
};

// Start state of every lamp of the layout that fits `unitCount`: no unit
// (0 or less), Empty on the single-unit panel (1), Empty on both two-unit
// panels (2 or more).
std::vector<LampChange> PrepareLampChanges(int unitCount);

// Current and start masks of unit `index` (0 for the first unit).
struct UnitGangMasks {
    GangMask current;
    GangMask start;
};
using GangMaskReader = std::function<UnitGangMasks(int index)>;

// Reads the masks of the current model's units through the facade, the
// current mask first.
GangMaskReader FacadeGangMasks(CModelFacade& facade);

// Running state (`final` false) or final state (`final` true) of every
// considered site of every unit. `runningCommand` is the host's command code:
// the checksum on the programmers (14) shows no running state; Read (3)
// considers only site 1. Units beyond the second have no lamps; the reader
// is asked for every unit in order all the same.
std::vector<LampChange> GangLampChanges(int unitCount, int runningCommand, bool final,
                                        const GangMaskReader& masks);

inline constexpr int kCommandRead = 3;
inline constexpr int kCommandUnitChecksum = 14;

// --- Geometry ------------------------------------------------------------

// The panel's rectangle as left, top, right, bottom in its parent's
// coordinates.
struct PanelRect {
    int left, top, right, bottom;
};

// A lamp and the label below it, in the parent's coordinates.
struct LampPlace {
    QRect lamp;
    QRect text;
    bool operator==(const LampPlace&) const = default;
};

// Large lamps of sites 1 to 16 in the single-unit layout.
std::array<LampPlace, kGangSites> SingleUnitSitePlaces(const PanelRect& r);
// Legend lamps in the order Empty, Run, OK, Error.
std::array<LampPlace, 4> LegendPlaces(const PanelRect& r);
// Small lamps of sites 1 to 16 of unit 1 or 2 in the two-unit layout.
std::array<LampPlace, kGangSites> TwoUnitSitePlaces(const PanelRect& r, int unit);

// --- Pictures ------------------------------------------------------------

// Colour of a lamp's picture.
QColor LampColour(LampState state);

// The lamp pictures, drawn once for a device pixel ratio and kept.
class CLampBitmaps {
public:
    explicit CLampBitmaps(qreal devicePixelRatio = 1.0);
    const QPixmap& Bitmap(LampState state, LampSize size) const;

private:
    std::array<std::array<QPixmap, 5>, 2> bitmaps_;
};

// A static that shows a bitmap with the key colour (magenta) transparent.
class CTransparentStatic : public QWidget {
public:
    explicit CTransparentStatic(QWidget* parent = nullptr);

    void SetBitmap(const QPixmap& bitmap);
    const QPixmap& Bitmap() const { return bitmap_; }
    QColor ColourKey() const { return colourKey_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colourKey_;
    QPixmap bitmap_;
};

// --- The panel -----------------------------------------------------------

// The "Gang Status" group with every lamp, site number and legend of both
// layouts. It starts in the single-unit layout, every lamp showing no unit.
class CGangLampPanel : public QGroupBox {
public:
    explicit CGangLampPanel(QWidget* parent = nullptr);
    ~CGangLampPanel() override;

    // Move the group to the rectangle (in the parent's coordinates) and lay
    // out the single-unit panel, or the two-unit panel.
    void LayoutSingleUnitSites(int left, int top, int right, int bottom);
    void LayoutTwoUnitSites(int left, int top, int right, int bottom);
    bool IsTwoUnitLayout() const { return twoUnit_; }

    // Puts a state's picture into one lamp; any panel other than 0 to 2 or
    // site other than 1 to 16 does nothing. Safe from any thread: from
    // another thread the change is carried out by the panel's thread, and the
    // call waits for it.
    void SetSiteLamp(int panel, int site, LampState state);
    void ApplyLampChanges(const std::vector<LampChange>& changes);

    // The frame's three gang operations on this panel.
    void PrepareGangLamps(int unitCount);
    void RefreshGangStatus(int unitCount, int runningCommand, const GangMaskReader& masks);
    void ShowGangResult(int unitCount, int runningCommand, const GangMaskReader& masks);

    // What a lamp shows (NoUnit for a panel or site out of range).
    LampState SiteLamp(int panel, int site) const;
    CTransparentStatic* SiteLampWidget(int panel, int site) const;
    QLabel* SiteLabel(int panel, int site) const;
    CTransparentStatic* LegendLamp(int index) const;  // Empty, Run, OK, Error
    QLabel* LegendLabel(int index) const;

    const CLampBitmaps& Bitmaps() const;

private:
    struct Lamp {
        CTransparentStatic* widget = nullptr;
        QLabel* label = nullptr;
        LampState state = LampState::NoUnit;
    };
    Lamp* Find(int panel, int site);
    const Lamp* Find(int panel, int site) const;
    void SetLampNow(int panel, int site, LampState state);
    static LampSize SizeOf(int panel);

    std::array<std::array<Lamp, kGangSites>, 3> lamps_;
    std::array<Lamp, 4> legend_;
    std::unique_ptr<CLampBitmaps> bitmaps_;
    bool twoUnit_ = false;
};
