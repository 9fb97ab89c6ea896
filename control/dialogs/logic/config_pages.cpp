/*
 * Supplies the rules behind the configuration pages: defaults, checks of the typed network texts,
 * and the way page values go into ConfigOptions. ApplyConfigPages compares the pages as opened
 * with the pages as they are now and stores only the differences, so an option whose control was
 * left alone keeps its exact value. Network texts are tested first, and a refusal returns the
 * message to show and leaves the options untouched.
 */
#include "control/dialogs/logic/config_pages.h"

#include <cctype>

FilePageValues FilePageDefaults(uint64_t openedBufferEnd) {
    FilePageValues v;
    v.BufferEnd = openedBufferEnd;
    return v;
}

// The caller passes in the CompTrans now shown, so going back to the defaults does not change it.
BufferPageValues BufferPageDefaults(BOOL shownCompTrans) {
    BufferPageValues v;
    v.ClearSelectDevice = TRUE;
    v.CompTrans = shownCompTrans;
    return v;
}

FileTypePageValues FileTypePageDefaults() {
    FileTypePageValues v;
    for (int i = 0; i < config_defaults::kMaskCount; ++i) v[i] = config_defaults::kFileTypeMasks[i];
    return v;
}

// 1 checks the first unit only, 2 the second only, and 0 or another value checks both; at least
// one box is therefore checked after loading.
void UnitChoice::Load(int32_t unitSelection) { checked_ = {unitSelection != 2, unitSelection != 1}; }

void UnitChoice::SetChecked(int unit, bool checked) {
    int i = Index(unit);
    // Clearing the last checked box checks it again.
    checked_[i] = checked || !checked_[1 - i];
}

// Load and SetChecked leave at least one box checked, so when the first is clear the second must
// be set.
int32_t UnitChoice::UnitSelection() const {
    if (checked_[0] && checked_[1]) return 0;
    return checked_[0] ? 1 : 2;
}

// Invalid is text that more typing at the end cannot repair, Intermediate an address still
// unfinished. "1.2.3" and "1.2..4" are Intermediate, as is empty text; "256" and "1.2.3.4.5" are
// Invalid.
TextState CheckAddressText(std::string_view text) {
    int parts = 0;
    size_t pos = 0;
    bool complete = true;
    while (true) {
        size_t dot = text.find('.', pos);
        std::string_view part = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        // At most three characters a part also keeps the value below 1000, so it cannot overflow.
        if (++parts > 4 || part.size() > 3) return TextState::Invalid;
        int value = 0;
        for (char c : part) {
            // The cast is needed because isdigit is undefined for negative char values.
            if (!std::isdigit(static_cast<unsigned char>(c))) return TextState::Invalid;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return TextState::Invalid;
        if (part.empty()) complete = false;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return complete && parts == 4 ? TextState::Acceptable : TextState::Intermediate;
}

// Reads the leading digits and ignores what follows: "80x" gives 80, while "x80", "0" and empty
// text give nothing.
std::optional<int32_t> PortFromText(std::string_view text) {
    int64_t value = 0;
    size_t digits = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        value = value * 10 + (c - '0');
        // Leaving as soon as the value passes 65535 keeps a long row of digits from overflowing.
        if (value > 65535) return std::nullopt;
        ++digits;
    }
    if (digits == 0 || value < 1) return std::nullopt;
    return static_cast<int32_t>(value);
}

bool IsPasswordText(std::string_view text) {
    if (text.size() > static_cast<size_t>(kMaxPasswordLength)) return false;
    // Leaves printable ASCII except the two separators; bytes above 0x7E fail whether char is
    // signed or not. An empty password passes.
    for (char c : text)
        if (c < 0x20 || c > 0x7E || c == '&' || c == ':') return false;
    return true;
}

std::optional<std::string> ReadNetworkTexts(const std::array<UnitNetTexts, 2>& opened,
                                            const std::array<UnitNetTexts, 2>& texts, const UnitChoice& units,
                                            const std::array<std::string, 2>& unitLabels,
                                            UnitNetOptions& unit1, UnitNetOptions& unit2) {
    // Edits go into copies, so a refusal for the second unit does not leave the first one half
    // changed.
    std::array<UnitNetOptions, 2> read{unit1, unit2};
    for (int i = 0; i < 2; ++i) {
        const UnitNetTexts& t = texts[i];
        // Units count from 1, the arrays from 0. A bad text stops OK only for a checked unit; for
        // an unchecked one it is passed over and the old option stays, while a good text is still
        // stored.
        const bool checked = units.Checked(i + 1);
        // A text left as it was opened is not tested, so an unusual stored value does not block
        // OK.
        if (t.Address != opened[i].Address) {
            const bool ok = CheckAddressText(t.Address) == TextState::Acceptable;
            if (checked && !ok) return "Enter the IP address of " + unitLabels[i] + " as four numbers from 0 to 255.";
            if (ok) read[i].Address = t.Address;
        }
        if (t.Port != opened[i].Port) {
            const std::optional<int32_t> port = PortFromText(t.Port);
            if (checked && !port) return "Enter a port from 1 to 65535 for " + unitLabels[i] + ".";
            if (port) read[i].Port = *port;
        }
        if (t.Password != opened[i].Password) {
            const bool ok = IsPasswordText(t.Password);
            if (checked && !ok)
                return "Enter a password of at most " + std::to_string(kMaxPasswordLength) +
                       " characters without & or : for " + unitLabels[i] + ".";
            if (ok) read[i].Password = t.Password;
        }
    }
    unit1 = read[0];
    unit2 = read[1];
    return std::nullopt;
}

FilePageValues FileValuesOf(const ConfigOptions& o) {
    // The values are matched by position, so their order has to follow the members of
    // FilePageValues.
    return {o.ClearFileLoad, o.ChecksumFileLoad, o.CRCSumFileLoad, o.OverSizeFileLoad,
            o.FileOffset,    o.BufferOffset,     o.BufferStart,    o.BufferEnd};
}

BufferPageValues BufferValuesOf(const ConfigOptions& o) {
    // The page shows the low byte only: 0x1FF appears as 0xFF. ApplyConfigPages leaves the option
    // at 0x1FF unless the control changes.
    return {static_cast<uint8_t>(o.DefaultData & 0xFF), o.ClearSelectDevice, o.CompTrans, o.FlushMMF};
}

FileTypePageValues FileTypeValuesOf(const ConfigOptions& o) {
    const auto masks = o.FileTypeMasks();
    FileTypePageValues v;
    for (size_t i = 0; i < v.size(); ++i) v[i] = *masks[i];
    return v;
}

namespace {

// The option takes the control's value only when the control changed.
template <class Option, class Value>
void TakeChanged(Option& option, const Value& opened, const Value& now) {
    if (now != opened) option = now;
}

}  // namespace

std::optional<std::string> ApplyConfigPages(const ConfigPagesRead& opened, const ConfigPagesRead& pages,
                                            const std::array<std::string, 2>& unitLabels, ConfigOptions& options) {
    // All changes are made on a copy that replaces the options at the end, after nothing more can
    // be refused.
    ConfigOptions next = options;
    if (auto refusal =
            ReadNetworkTexts(opened.Network, pages.Network, pages.Units, unitLabels, next.Unit1, next.Unit2))
        return refusal;

    const FilePageValues& f0 = opened.File;
    const FilePageValues& f = pages.File;
    TakeChanged(next.ClearFileLoad, f0.ClearFileLoad, f.ClearFileLoad);
    TakeChanged(next.ChecksumFileLoad, f0.ChecksumFileLoad, f.ChecksumFileLoad);
    TakeChanged(next.CRCSumFileLoad, f0.CRCSumFileLoad, f.CRCSumFileLoad);
    TakeChanged(next.OverSizeFileLoad, f0.OverSizeFileLoad, f.OverSizeFileLoad);
    TakeChanged(next.FileOffset, f0.FileOffset, f.FileOffset);
    TakeChanged(next.BufferOffset, f0.BufferOffset, f.BufferOffset);
    TakeChanged(next.BufferStart, f0.BufferStart, f.BufferStart);
    TakeChanged(next.BufferEnd, f0.BufferEnd, f.BufferEnd);

    const BufferPageValues& b0 = opened.Buffer;
    const BufferPageValues& b = pages.Buffer;
    TakeChanged(next.DefaultData, b0.DefaultData, b.DefaultData);
    TakeChanged(next.ClearSelectDevice, b0.ClearSelectDevice, b.ClearSelectDevice);
    TakeChanged(next.CompTrans, b0.CompTrans, b.CompTrans);
    TakeChanged(next.FlushMMF, b0.FlushMMF, b.FlushMMF);

    // The pointers lead into next, so writing through them changes the copy and not the caller's
    // options.
    auto masks = next.FileTypeMasks();
    for (size_t i = 0; i < masks.size(); ++i) TakeChanged(*masks[i], opened.FileTypes[i], pages.FileTypes[i]);

    // Both sides are control readings, not the stored option: a stored 5 shows as both units,
    // reads as 0 twice, and stays 5.
    TakeChanged(next.UnitSelection, opened.Units.UnitSelection(), pages.Units.UnitSelection());
    // Writes the same option as the unit boxes; when both changed, this later one wins.
    TakeChanged(next.UnitSelection, opened.UsbUnit, pages.UsbUnit);
    TakeChanged(next.UsbDataSegmentation, opened.UsbDataSegmentation, pages.UsbDataSegmentation);
    options = std::move(next);
    return std::nullopt;
}

// Members not set here keep the initial values of ConfigDlgRow.
ConfigDlgRow UsbConfigDlgRow(const std::string& modelName, const std::string& warningCaption,
                             bool segmentationOption) {
    ConfigDlgRow row;
    row.warningCaption = warningCaption;
    row.usbPage = true;
    row.usbModelName = modelName;
    row.compressionOption = false;
    row.segmentationOption = segmentationOption;
    row.defaultMasks = config_defaults::kUsbFileTypeMasks;
    return row;
}

std::string UsbTargetText(const std::string& modelName) { return "Target " + modelName; }

std::array<std::string, 3> UsbUnitChoiceTexts(const std::string& modelName) {
    // The order follows the UnitSelection values: 0 for both units, 1 for the first, 2 for the
    // second, so "#0" stands at index 1.
    return {"All " + modelName, modelName + " #0", modelName + " #1"};
}
