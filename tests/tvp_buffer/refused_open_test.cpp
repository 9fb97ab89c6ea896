// A refused file open on the Tarvel-P buffer row.
#include "models/tarvel_p/tvp_buffer_model.h"
#include "tests/buffer/refused_open_table.h"

namespace {

using tvtest::RefusedOpenTableTest;

// Each test passes the Tarvel-P model and one set of three values to a runner of the shared
// fixture, so the steps are not repeated here.
TEST_F(RefusedOpenTableTest, TarvelPLeavesTheBufferAsItFoundIt) {
    RunTable(TarvelPBufferModel(), {0, 0x02, 0x04});
}

TEST_F(RefusedOpenTableTest, TarvelPSaysWhyEachOpenIsRefused) {
    RunSaysWhy(TarvelPBufferModel(), {0, 0x02, 0x04});
}

TEST_F(RefusedOpenTableTest, TarvelPRefusesAFileThatYieldsNothing) {
    RunYieldsNothing(TarvelPBufferModel(), {0, 0x02, 0x04});
}

TEST_F(RefusedOpenTableTest, TarvelPNamesTheCauseOfARefusedRead) {
    RunNamesTheCause(TarvelPBufferModel(), {0, 0x02, 0x04});
}

// The values match those of the four tests above; a change to them belongs in all five.
TEST_F(RefusedOpenTableTest, TarvelPFuseFileWhoseWriteFailsEndsTheOpen) {
    RunFuseWriteFails(TarvelPBufferModel(), {0, 0x02, 0x04});
}

}  // namespace
