// Every byte a refused file open leaves, on the Tarvel-Z buffer row.
#include "models/tarvel_z/tvz_buffer_model.h"
#include "tests/buffer/refused_open_bytes.h"

namespace {

using tvtest::RefusedOpenBytesTest;
using tvtest::RefusedOpenModel;

INSTANTIATE_TEST_SUITE_P(Models, RefusedOpenBytesTest,
                         ::testing::Values(RefusedOpenModel{"TarvelZ", &TarvelZBufferModel, {0, 0x20, 0x40}}),
                         tvtest::RefusedOpenModelName);

}  // namespace
