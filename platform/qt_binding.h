// Binds the calling Qt thread to the window-message layer: messages sent or
// posted to its windows from other threads are handled from its Qt event loop,
// also while a modal dialog's nested loop runs; and PumpMessages on it also
// runs its pending Qt events, so long loops there stay responsive.
#pragma once

namespace platform::qt {

// Call on a thread that runs a Qt event loop (the GUI thread). Idempotent.
void BindThread();
void UnbindThread();

}  // namespace platform::qt
