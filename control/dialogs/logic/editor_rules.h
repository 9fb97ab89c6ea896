// Where a control's buffer editor and the dialogs it shares with it (vendor
// header, device selection) differ. Every member at its default is the plain
// (Tarvel-K) behaviour; the captions come from the control's row.
#pragma once

#include <array>
#include <string_view>

namespace dialogs {

// A column of the device selection list: its heading and its share of the
// list's client width (width / divisor).
struct DeviceColumn {
    std::string_view heading;
    int divisor;

    friend bool operator==(const DeviceColumn&, const DeviceColumn&) = default;
};

struct EditorRules {
    // A page that starts at or past the buffer end draws nothing: the grids
    // keep what they show and only the address display follows (plain: the
    // address column is written and the byte cells are emptied).
    bool keepPagePastEnd = false;
    // The editor's closing button and the label of its address display.
    std::string_view closeButton = "OK";
    std::string_view addressLabel = "Current Address : ";
    // The fill dialog's three fields and the find dialog's address are
    // labelled with "(h)" behind their names.
    bool hexFieldLabels = false;
    // The device selection list's columns: device, package, adapter.
    std::array<DeviceColumn, 3> selectColumns = {{{"Device", 2}, {"Package", 5}, {"Adapter", 3}}};
    // The vendor header dialog stores an empty Remark and an empty
    // Production NO as "..".
    bool headerDotsForEmptyNotes = false;

    friend bool operator==(const EditorRules&, const EditorRules&) = default;
};

}  // namespace dialogs
