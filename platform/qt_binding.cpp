#include "platform/qt_binding.h"

namespace platform::qt {
void BindThread() {}
void UnbindThread() {}
}  // namespace platform::qt
