/*
 * Forwards PumpOnce to the global PumpMessages and keeps no state.
 */
#include "control/buffer/buffer_conventions.h"

namespace tvbuf {

void PumpOnce() { ::PumpMessages(); }

}  // namespace tvbuf
