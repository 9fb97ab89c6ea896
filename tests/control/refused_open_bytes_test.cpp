// Every byte a refused file open leaves, on the buffer rows of the networked
// models.
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "tests/buffer/refused_open_bytes.h"

namespace {

using tvtest::RefusedOpenBytesTest;
using tvtest::RefusedOpenModel;

const tvbuf::BufferModel& TarvelKBuffer() { return TarvelKValues().traits.buffer; }
const tvbuf::BufferModel& TarvelNBuffer() { return TarvelNValues().traits.buffer; }

INSTANTIATE_TEST_SUITE_P(Models, RefusedOpenBytesTest,
                         ::testing::Values(RefusedOpenModel{"TarvelK", &TarvelKBuffer, {0, 5, 4}},
                                           RefusedOpenModel{"TarvelN", &TarvelNBuffer, {0, 5, 4}}),
                         tvtest::RefusedOpenModelName);

}  // namespace
