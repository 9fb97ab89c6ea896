// A refused file open on the Tarvel-W buffer row.
#include "models/tarvel_w/tvw_buffer_model.h"
#include "tests/buffer/refused_open_table.h"

namespace {

using tvtest::RefusedOpenTableTest;

TEST_F(RefusedOpenTableTest, TarvelWLeavesTheBufferAsItFoundIt) {
    RunTable(TarvelWBufferModel(), {0, 2, 4});
}

TEST_F(RefusedOpenTableTest, TarvelWSaysWhyEachOpenIsRefused) {
    RunSaysWhy(TarvelWBufferModel(), {0, 2, 4});
}

TEST_F(RefusedOpenTableTest, TarvelWRefusesAFileThatYieldsNothing) {
    RunYieldsNothing(TarvelWBufferModel(), {0, 2, 4});
}

TEST_F(RefusedOpenTableTest, TarvelWNamesTheCauseOfARefusedRead) {
    RunNamesTheCause(TarvelWBufferModel(), {0, 2, 4});
}

TEST_F(RefusedOpenTableTest, TarvelWFuseFileWhoseWriteFailsEndsTheOpen) {
    RunFuseWriteFails(TarvelWBufferModel(), {0, 2, 4});
}

}  // namespace
