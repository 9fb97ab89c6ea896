// The download members through the dispatch interface of a control that has
// no device library yet: each refuses without a word to the host.
#include <gtest/gtest.h>

#include <vector>

#include "control/core/dispatch_table.h"
#include "tests/control/control_fixture.h"

namespace {

using ControlDownloadTest = tvtest::ControlTest;

TEST_F(ControlDownloadTest, NothingWithoutALibrary) {
    struct Case {
        DISPID id;
        std::vector<Variant> args;
    };
    const std::string path = env.Path("file.bin");
    tvtest::WriteFile(path, "binary");
    const Case cases[] = {
        {dispid_k::DownloadData, {}},
        {dispid_k::DownloadFile, {}},
        {dispid_k::DownloadFileSilentMode, {Variant::Bstr(path)}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.id);
        Variant result;
        ASSERT_EQ(ctrl->Invoke(c.id, c.args.data(), static_cast<unsigned>(c.args.size()), &result), S_OK);
        EXPECT_FALSE(result.boolVal());
    }
    // Only the reason, once a call.
    EXPECT_EQ(Lines(), std::vector<std::string>(3, "UM_MESSAGE_REQUEST 4 No device library: run Upload Library first."));
    EXPECT_TRUE(ctrl->IsBinaryFile(path));
}

}  // namespace
