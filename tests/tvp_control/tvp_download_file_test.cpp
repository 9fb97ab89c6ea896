// A file bigger than the device on its way to two simulated Tarvel-P units:
// after Yes to the size question, or with the oversize option, it goes down
// cut to the device's size, on the plain and on the header path, and no
// status poll follows the blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tvp_control/tvp_transfer_fixture.h"

namespace {

using namespace tvptest;

class TvpDownloadFileTest : public TvpTransferBase {};

constexpr uint32_t kSize = 100000;

TEST_F(TvpDownloadFileTest, BiggerFileGoesDownCutToTheDevice) {
    const std::string bigger = Request(MK_QUESTION, "The file size is bigger the buffer. Continues?");
    struct Case {
        const char* what;
        uint16_t hs;  // header size; 0 plain device
        bool overSize;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"plain, Yes", 0, false, {bigger}},
        {"plain, option", 0, true, {}},
        {"header device, Yes", 512, false, {bigger}},
        {"header device, option", 512, true, {}},
    };
    // Longer than the device by more than the last block reaches.
    const std::string file = Noise(150000, 4);
    ASSERT_NO_FATAL_FAILURE(Open("01"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Device(Rec(1, kSize, c.hs)));
        Options().OverSizeFileLoad = c.overSize ? TRUE : FALSE;
        desktop.opens = {File("big.bin", file)};
        host.ScriptAnswers({IDYES});
        EXPECT_EQ(ctrl->DownloadFile(), TRUE);
        EXPECT_EQ(Requests(), c.said);
        const uint64_t blocks = (kSize - c.hs + kBlock - 1) / kBlock;
        for (const auto& unit : units) {
            const auto frames = unit->Frames();
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(frames.back().code, kDownloadCode);
            EXPECT_EQ(frames.back().count, blocks);
            std::string expected = file.substr(c.hs, kSize - c.hs);
            expected.resize(blocks * kBlock, static_cast<char>(kFill));
            EXPECT_TRUE(Stored(*unit, blocks * kBlock) == expected);
        }
    }
}

}  // namespace
