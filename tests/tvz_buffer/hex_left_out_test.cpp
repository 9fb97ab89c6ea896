// A hex file partly outside the buffer, and the chooser, on the Tarvel-Z
// buffer row.
#include "models/tarvel_z/tvz_buffer_model.h"
#include "tests/buffer/hex_left_out_table.h"

namespace {

using tvtest::HexLeftOutTest;
using tvtest::HexOpenModel;

INSTANTIATE_TEST_SUITE_P(Models, HexLeftOutTest,
                         ::testing::Values(HexOpenModel{"TarvelZ", &TarvelZBufferModel, 0,
                                                        {{0, "Binary File"}, {1, "Binary File"}}, false}),
                         tvtest::HexOpenModelName);

}  // namespace
