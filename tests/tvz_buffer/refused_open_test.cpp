// A refused file open on the Tarvel-Z buffer row.
#include "models/tarvel_z/tvz_buffer_model.h"
#include "tests/buffer/refused_open_table.h"

namespace {

using tvtest::RefusedOpenTableTest;

// The cases sit in the shared fixture; each test here only hands over the model row and three
// numbers. The five tests and the RefusedOpenModel in refused_open_bytes_test.cpp pass the same
// three, so keep them in step.
TEST_F(RefusedOpenTableTest, TarvelZLeavesTheBufferAsItFoundIt) {
    RunTable(TarvelZBufferModel(), {0, 0x20, 0x40});
}

TEST_F(RefusedOpenTableTest, TarvelZSaysWhyEachOpenIsRefused) {
    RunSaysWhy(TarvelZBufferModel(), {0, 0x20, 0x40});
}

TEST_F(RefusedOpenTableTest, TarvelZRefusesAFileThatYieldsNothing) {
    RunYieldsNothing(TarvelZBufferModel(), {0, 0x20, 0x40});
}

TEST_F(RefusedOpenTableTest, TarvelZNamesTheCauseOfARefusedRead) {
    RunNamesTheCause(TarvelZBufferModel(), {0, 0x20, 0x40});
}

TEST_F(RefusedOpenTableTest, TarvelZFuseFileWhoseWriteFailsEndsTheOpen) {
    RunFuseWriteFails(TarvelZBufferModel(), {0, 0x20, 0x40});
}

}  // namespace
