// The operator's form: log pane, buffer checksum and CRC, device and file
// panels, the image header found in the buffer and the gang-site lamps, laid
// out by fixed pixel rules from the view's width, the header state and the
// unit count. It also puts a progress bar and a percent label into the
// frame's status bar.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QStatusBar>
#include <QRect>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/wintypes.h"

class CGangLampPanel;
class CLogPane;
class CModelFacade;
class QGroupBox;

// Control numbers of the form.
namespace form_id {
enum : int {
    kLogGroup = 823,
    kLogPane = 712,
    kCheckSumGroup = 713,
    kCRCSumGroup = 714,
    kDeviceGroup = 715,
    kFileGroup = 716,
    kHeaderGroup = 717,
    kGangGroup = 718,
    kCheckSum = 719,
    kCRCSum = 720,
    kManufacture = 721,
    kDeviceNameCaption = 722,
    kDeviceName = 723,
    kDeviceSizeCaption = 724,
    kDeviceSize = 725,
    kAdapterCaption = 726,
    kAdapterName = 727,
    kManufactureCaption = 728,
    kFileNameCaption = 729,
    kFileSizeCaption = 730,
    kFreeDiskCaption = 731,
    kFileName = 732,
    kFileSize = 733,
    kFreeDisk = 734,
    // Header captions 735 to 746, values 747 to 758.
    kHModelCaption = 735,
    kHNationCaption = 736,
    kHCustomerCaption = 737,
    kHDateCaption = 738,
    kHInChargeCaption = 739,
    kHRemarkCaption = 740,
    kHChecksumCaption = 741,
    kHCRCSumCaption = 742,
    kHProductionCaption = 743,
    kHDeviceCaption = 744,
    kHCounterCaption = 745,
    kHVersionCaption = 746,
    kHModel = 747,
    kHNation = 748,
    kHCustomer = 749,
    kHDate = 750,
    kHInCharge = 751,
    kHRemark = 752,
    kHVersion = 753,
    kHChecksum = 754,
    kHCRCSum = 755,
    kHProduction = 756,
    kHDevice = 757,
    kHCounter = 758,
    kNoHeader = 864,
    // The status-bar panes of the progress bar and the percent label.
    kProgressPane = 32774,
    kPercentPane = 32785,
    kProgressBar = 3019,
};
// What the checksum and CRC values show while no sum of the buffer is
// known, as the controls give such a sum.
inline constexpr const char* kNoSumText = "0000";
}  // namespace form_id

// --- Layout rules (pixels, view coordinates) ------------------------------

struct ControlPlace {
    int id;
    QRect rect;
    bool operator==(const ControlPlace&) const = default;
};

// View height, and the frame's bottom below the view's top, with and without
// a header panel; the status bar fills the difference.
inline constexpr int kViewHeightWithHeader = 604;
inline constexpr int kViewHeightPlain = 489;
inline constexpr int kFrameBottomWithHeader = 625;
inline constexpr int kFrameBottomPlain = 510;
inline constexpr int kStatusBarHeight = kFrameBottomPlain - kViewHeightPlain;
// Width the form is drawn for before its first layout.
inline constexpr int kTemplateWidth = 560;

// Log, checksum, CRC, device and file panels for view width `W`.
std::vector<ControlPlace> PanelPlaces(int W);
// The header group: under the file group, as wide, 105 high.
QRect HeaderGroupRect(const QRect& fileGroup);
// Captions and values of the vendor image header (24 controls) and of the
// SMD header (8 controls) inside the header group.
std::vector<ControlPlace> HeaderPlaces(const QRect& headerGroup);
std::vector<ControlPlace> SmdHeaderPlaces(const QRect& headerGroup);
// The gang panel: 10 below `above`, as wide, 169 high (left, top, right, bottom).
struct GangRect {
    int left, top, right, bottom;
    bool operator==(const GangRect&) const = default;
};
GangRect GangPanelRect(const QRect& above);

// --- Progress ------------------------------------------------------------

// A 64-bit range and position as the bar's int range holds them, and the
// position's share of the range in whole percent (truncated; a position
// beyond the range counts as the range's end).
struct ProgressScale {
    int maximum;
    int position;
    int percent;
    bool operator==(const ProgressScale&) const = default;
};
ProgressScale ScaleProgress(uint64_t range, uint64_t position);
QString PercentText(int percent);  // "%d %"

// The percent label beside the progress bar: its text drawn three times,
// shifted, for a raised look, on the status bar's own background.
class CPercentLabel : public QLabel {
public:
    explicit CPercentLabel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// --- The form --------------------------------------------------------------

class CChildView : public QWidget {
public:
    // `facade` answers for the current model; the frame is the view's window
    // (a QMainWindow with a status bar gets the progress panes).
    explicit CChildView(CModelFacade& facade, QWidget* parent = nullptr);
    ~CChildView() override;

    // First update: fonts, status-bar panes, label styles, the first layout
    // with the header display, tooltips. Once, after the view sits in its
    // frame.
    void OnInitialUpdate();
    bool IsInitialised() const { return initialised_; }

    // Form and frame height by the header getters; the log, checksum, CRC,
    // device and file panels for the view's width.
    void LayoutPanels();
    // The vendor image header with its twelve fields; then the gang panel.
    void ShowHeaderInfo();
    // TRUE: the SMD header with its four fields; FALSE: no header panel. Then
    // the gang panel.
    void ShowSmdHeaderInfo(BOOL show);
    // The header display choice: vendor header first, then SMD header, else
    // none.
    void RefreshHeaderPanels();

    // Sets a value label's text, and its tooltip where it has one (the
    // device, file and header values). Safe from any thread (the view's
    // thread carries it out; the caller waits).
    void SetValue(int id, const QString& text);
    QString Value(int id) const;

    // Progress of the running operation, as the controls report it: the
    // range (0 ignored) sets the position to 0; a position of 0 is ignored.
    // Nothing happens while the bar does not exist. Safe from any thread.
    void SetProgressRange(uint64_t range);
    void SetProgressPos(uint64_t position);
    // The bar's pane command is enabled exactly when the bar exists and is.
    bool ProgressPaneEnabled() const;

    QWidget* Control(int id) const;
    QLabel* Label(int id) const;
    QGroupBox* Group(int id) const;
    CLogPane* LogPane() const { return logPane_; }
    CGangLampPanel* GangPanel() const { return gang_; }
    QProgressBar* ProgressBar() const { return progress_.data(); }
    CPercentLabel* PercentLabel() const { return percent_.data(); }
    bool HeaderPanelVisible() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    template <class F>
    void OnViewThread(F&& f);
    void SetValueNow(int id, const QString& text);
    void Place(int id, const QRect& rect, bool show = true);
    void SetFormHeight(int viewHeight);
    void PlaceGangPanel(const QRect& above);
    void HideHeaderFields();
    void CreateStatusPanes();
    void SizeStatusFiller();

    CModelFacade& facade_;
    std::map<int, QWidget*> controls_;
    CLogPane* logPane_ = nullptr;
    CGangLampPanel* gang_ = nullptr;
    // Children of the status bar, which destroys them.
    QPointer<QStatusBar> statusBar_;
    QPointer<QProgressBar> progress_;
    QPointer<CPercentLabel> percent_;
    QPointer<QWidget> statusFiller_;
    uint64_t progressRange_ = 0;
    bool initialised_ = false;
};
