// A refused file open on the buffer rows of the networked models.
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "tests/buffer/refused_open_table.h"

namespace {

using tvtest::RefusedOpenTableTest;

// The tests come in pairs that run one of the fixture's checks on the Tarvel-K row and then on the
// Tarvel-N row. Separate TEST_F cases give each run a fresh fixture and put the model's name in
// the report.
TEST_F(RefusedOpenTableTest, TarvelKLeavesTheBufferAsItFoundIt) {
    RunTable(TarvelKValues().traits.buffer, {0, 5, 4});
}

TEST_F(RefusedOpenTableTest, TarvelNLeavesTheBufferAsItFoundIt) {
    RunTable(TarvelNValues().traits.buffer, {0, 5, 4});
}

TEST_F(RefusedOpenTableTest, TarvelKSaysWhyEachOpenIsRefused) {
    RunSaysWhy(TarvelKValues().traits.buffer, {0, 5, 4});
}

TEST_F(RefusedOpenTableTest, TarvelNSaysWhyEachOpenIsRefused) {
    RunSaysWhy(TarvelNValues().traits.buffer, {0, 5, 4});
}

TEST_F(RefusedOpenTableTest, TarvelKRefusesAFileThatYieldsNothing) {
    RunYieldsNothing(TarvelKValues().traits.buffer, {0, 5, 4});
}

TEST_F(RefusedOpenTableTest, TarvelNRefusesAFileThatYieldsNothing) {
    RunYieldsNothing(TarvelNValues().traits.buffer, {0, 5, 4});
}

TEST_F(RefusedOpenTableTest, TarvelKNamesTheCauseOfARefusedRead) {
    RunNamesTheCause(TarvelKValues().traits.buffer, {0, 5, 4});
}

TEST_F(RefusedOpenTableTest, TarvelNNamesTheCauseOfARefusedRead) {
    RunNamesTheCause(TarvelNValues().traits.buffer, {0, 5, 4});
}

// As in the other pairs, both models get the same three numbers, so the buffer row is the only
// argument that differs and a failure on one model alone points to its row.
TEST_F(RefusedOpenTableTest, TarvelKFuseFileWhoseWriteFailsEndsTheOpen) {
    RunFuseWriteFails(TarvelKValues().traits.buffer, {0, 5, 4});
}

TEST_F(RefusedOpenTableTest, TarvelNFuseFileWhoseWriteFailsEndsTheOpen) {
    RunFuseWriteFails(TarvelNValues().traits.buffer, {0, 5, 4});
}

}  // namespace
