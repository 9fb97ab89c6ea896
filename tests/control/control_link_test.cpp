/*
 * Checks that the control points its network link at the host's window, its own window and its
 * library, and that the CloseDeviceHandle dispatch member empties the unit list but leaves Found
 * alone.
 */
#include <gtest/gtest.h>

#include <memory>

#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "control/core/model_values.h"
#include "tests/control/control_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

class ControlLinkTest : public tvtest::ControlTest {};

TEST_F(ControlLinkTest, LinkReportsToTheHostAndClosesOnRequest) {
    CNETLibrary& link = ctrl->Link();
    EXPECT_EQ(link.NotifyWindow, host.hwnd());
    EXPECT_EQ(link.OwnWindow, hwnd);
    EXPECT_EQ(link.Library, &ctrl->Library());

    link.Found = TRUE;
    // Two units put in by hand give the close something to drop without a search.
    for (int32_t n : {1, 2}) {
        link.Units.push_back(std::make_unique<CNETDevice>());
        link.Units.back()->UnitNumber = n;
    }
    Variant result;
    ASSERT_EQ(ctrl->Invoke(dispid_k::CloseDeviceHandle, nullptr, 0, &result), S_OK);
    EXPECT_TRUE(link.Units.empty());
    EXPECT_EQ(link.Found, TRUE);  // the last search's result stands
}

}  // namespace
