// Every byte a refused file open leaves, on the Tarvel-W buffer row.
#include "models/tarvel_w/tvw_buffer_model.h"
#include "tests/buffer/refused_open_bytes.h"

namespace {

using tvtest::RefusedOpenBytesTest;
using tvtest::RefusedOpenModel;

INSTANTIATE_TEST_SUITE_P(Models, RefusedOpenBytesTest,
                         ::testing::Values(RefusedOpenModel{"TarvelW", &TarvelWBufferModel, {0, 2, 4}}),
                         tvtest::RefusedOpenModelName);

}  // namespace
