// Every byte a refused file open leaves, on the Tarvel-P buffer row.
#include "models/tarvel_p/tvp_buffer_model.h"
#include "tests/buffer/refused_open_bytes.h"

namespace {

using tvtest::RefusedOpenBytesTest;
using tvtest::RefusedOpenModel;

INSTANTIATE_TEST_SUITE_P(Models, RefusedOpenBytesTest,
                         ::testing::Values(RefusedOpenModel{"TarvelP", &TarvelPBufferModel, {0, 0x02, 0x04}}),
                         tvtest::RefusedOpenModelName);

}  // namespace
