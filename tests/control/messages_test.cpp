/*
 * Checks that a command code and its state, packed into one LPARAM, come out again unchanged, with
 * the state in the high 16 bits and the code in the low ones.
 */
#include <gtest/gtest.h>

#include "control/buffer/base/messages.h"

TEST(CommandNotice, PacksCodeAndState) {
    struct Case { CommandCode code; CommandState state; uint32_t packed; };
    for (Case c : {Case{CC_CHECKSUM, CommandState::Started, 0xFFFF0010u},
                   Case{CC_CRC, CommandState::Started, 0xFFFF0011u},
                   Case{CC_CLEAR_BUFFER, CommandState::Started, 0xFFFF001Au},
                   Case{CC_PROGRAM, CommandState::Failed, 0x00000006u},
                   Case{CC_ADD_DEVICE, CommandState::Succeeded, 0x00010024u}}) {
        LPARAM l = MakeCommandNotice(c.code, c.state);
        // Started fills the high half with 0xFFFF, so the cast compares just 32 bits, whatever the
        // width of LPARAM.
        EXPECT_EQ(static_cast<uint32_t>(l), c.packed);
        EXPECT_EQ(NoticeCode(l), c.code);
        EXPECT_EQ(NoticeState(l), c.state);
    }
}
