// A hex file partly outside the buffer, and the chooser, on the buffer rows
// of the networked models.
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "tests/buffer/hex_left_out_table.h"

namespace {

using tvtest::HexLeftOutTest;
using tvtest::HexOpenModel;

const tvbuf::BufferModel& TarvelKBuffer() { return TarvelKValues().traits.buffer; }
const tvbuf::BufferModel& TarvelNBuffer() { return TarvelNValues().traits.buffer; }

// A hex-family device (1) starts on the hex entry, any other on the binary one.
INSTANTIATE_TEST_SUITE_P(Models, HexLeftOutTest,
                         ::testing::Values(HexOpenModel{"TarvelK", &TarvelKBuffer, 0,
                                                        {{0, "Binary File"}, {1, "All Hex File"}}, false},
                                           HexOpenModel{"TarvelN", &TarvelNBuffer, 0,
                                                        {{0, "Binary File"}, {1, "All Hex File"}}, false}),
                         tvtest::HexOpenModelName);

}  // namespace
