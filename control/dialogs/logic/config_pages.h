// What the pages of the configuration dialog do, without widgets: the values
// each page shows, its Default values, the unit check-box rule and the
// reading of the Network page's texts on OK.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "control/buffer/base/config_options.h"

// File page.
struct FilePageValues {
    BOOL ClearFileLoad = TRUE;
    BOOL ChecksumFileLoad = TRUE;
    BOOL CRCSumFileLoad = TRUE;
    BOOL OverSizeFileLoad = FALSE;
    uint64_t FileOffset = 0;
    uint64_t BufferOffset = 0;
    uint64_t BufferStart = 0;
    uint64_t BufferEnd = 0;
    friend bool operator==(const FilePageValues&, const FilePageValues&) = default;
};
// Default: the end goes back to the value it had when the dialog opened.
FilePageValues FilePageDefaults(uint64_t openedBufferEnd);

// Buffer page.
struct BufferPageValues {
    uint8_t DefaultData = 0xFF;
    BOOL ClearSelectDevice = FALSE;
    BOOL CompTrans = TRUE;
    BOOL FlushMMF = TRUE;  // "Using only files."
    friend bool operator==(const BufferPageValues&, const BufferPageValues&) = default;
};
// Default leaves the compression choice as shown.
BufferPageValues BufferPageDefaults(BOOL shownCompTrans);

// File Type page: the nine masks in page order.
using FileTypePageValues = std::array<std::string, config_defaults::kMaskCount>;
FileTypePageValues FileTypePageDefaults();

// The unit check boxes of the Network page (units 1 and 2). One unit always
// stays selected; an unchecked unit's fields are disabled.
class UnitChoice {
public:
    void Load(int32_t unitSelection);
    // The operator sets or clears unit's box.
    void SetChecked(int unit, bool checked);
    bool Checked(int unit) const { return checked_[Index(unit)]; }
    bool FieldsEnabled(int unit) const { return Checked(unit); }
    int32_t UnitSelection() const;

private:
    static int Index(int unit) { return unit == 1 ? 0 : 1; }
    std::array<bool, 2> checked_{true, true};
};

// Field rules of the Network page.
enum class TextState { Invalid, Intermediate, Acceptable };
// Four decimal parts 0 to 255 separated by dots; Intermediate while typing.
TextState CheckAddressText(std::string_view text);
// Port text: the leading decimal digits, valid from 1 to 65535.
std::optional<int32_t> PortFromText(std::string_view text);
inline constexpr int kMaxPortDigits = 5;
// Passwords travel inside a log-in frame as "PASSWORD:<text>": printable
// ASCII, no "&" or ":" (they would change the frame), at most this long.
inline constexpr int kMaxPasswordLength = static_cast<int>(kUnitPasswordChars);
bool IsPasswordText(std::string_view text);

// The texts of one unit's fields.
struct UnitNetTexts {
    std::string Address;
    std::string Port;
    std::string Password;
};

// Reads the units' texts the operator changed since the dialog opened
// (`opened`) into the options; a field left as it opened keeps its option
// value exactly. A changed field of a checked unit must hold a complete
// address, a port from 1 to 65535 or a valid password; otherwise nothing is
// stored and the warning text to show is returned. A changed field of an
// unchecked unit that does not read as a valid value keeps its option value.
std::optional<std::string> ReadNetworkTexts(const std::array<UnitNetTexts, 2>& opened,
                                            const std::array<UnitNetTexts, 2>& texts, const UnitChoice& units,
                                            const std::array<std::string, 2>& unitLabels,
                                            UnitNetOptions& unit1, UnitNetOptions& unit2);

// Where one model's configuration dialog differs from another's.
struct ConfigDlgRow {
    std::string warningCaption;  // caption of the dialog's warnings
    // The fourth page: "Network" (two unit check boxes with their addresses)
    // or "USB" (a choice among all units, unit 0 and unit 1).
    bool usbPage = false;
    std::array<std::string, 2> unitLabels;  // Network page: the unit check boxes
    std::string usbModelName;               // USB page: "Tarvel-W" names the target and the units
    bool compressionOption = true;          // Buffer page: "Data compression transmission."
    bool segmentationOption = false;        // USB page: the hidden "USB Data Segmentation"
    // The masks the options start with.
    std::array<const char*, config_defaults::kMaskCount> defaultMasks = config_defaults::kFileTypeMasks;
};
// The row of a USB control's dialog: USB page, no compression option, the
// masks separated by ",".
ConfigDlgRow UsbConfigDlgRow(const std::string& modelName, const std::string& warningCaption,
                             bool segmentationOption);

// USB page texts: the label over the unit choice and the choice's entries
// (unit choice 0, 1, 2).
std::string UsbTargetText(const std::string& modelName);
std::array<std::string, 3> UsbUnitChoiceTexts(const std::string& modelName);

// The page values shown for the options.
FilePageValues FileValuesOf(const ConfigOptions& options);
BufferPageValues BufferValuesOf(const ConfigOptions& options);
FileTypePageValues FileTypeValuesOf(const ConfigOptions& options);

// Everything the pages hold, as read when the dialog opened and on OK.
struct ConfigPagesRead {
    FilePageValues File;
    BufferPageValues Buffer;
    FileTypePageValues FileTypes;
    UnitChoice Units;
    std::array<UnitNetTexts, 2> Network;
    int32_t UsbUnit = 0;  // the USB page's choice (-1: none shown)
    BOOL UsbDataSegmentation = FALSE;
};
// Stores what changed on the pages since they were read at opening
// (`opened`) into the options, or stores nothing and returns the warning to
// show. An option whose controls read as they did at opening keeps its exact
// value, even one the controls cannot show (a BOOL other than 0 and 1, a
// default data value past a byte, an unknown unit selection).
std::optional<std::string> ApplyConfigPages(const ConfigPagesRead& opened, const ConfigPagesRead& pages,
                                            const std::array<std::string, 2>& unitLabels, ConfigOptions& options);
