// Where a control's buffer editor differs. Every member at its default is
// the plain (Tarvel-K) behaviour; the captions come from the control's row.
#pragma once

namespace dialogs {

struct EditorRules {
    // A page that starts at or past the buffer end draws nothing: the grids
    // keep what they show and only the address display follows (plain: the
    // address column is written and the byte cells are emptied).
    bool keepPagePastEnd = false;

    friend bool operator==(const EditorRules&, const EditorRules&) = default;
};

}  // namespace dialogs
