// The buffer editor over a buffer that holds a test pattern in its first and
// last bytes (large sizes as sparse files), with the operator's clicks and keys.
#pragma once

#include <QString>
#include <QTableWidget>
#include <QTest>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "control/buffer/base/messages.h"
#include "control/dialogs/hex_edit.h"
#include "control/dialogs/logic/editor_rules.h"
#include "control/dialogs/view_buffer_dlg.h"
#include "platform/desktop.h"
#include "tests/buffer/buffer_fixture.h"

namespace tvtest {

class EditorFixture : public OwnedBufferTest {
protected:
    using PatternFn = uint8_t (*)(uint64_t);
    explicit EditorFixture(PatternFn pattern) : pattern_(pattern) {}

    void TearDown() override {
        CMemoryMapFile::SetReserveHookForTest({});
        platform::SetModalHook({});
    }

    static QString Hex(uint64_t value, int width) {
        char text[24];
        std::snprintf(text, sizeof text, "%0*" PRIX64, width, value);
        return QString::fromLatin1(text);
    }

    // A buffer of `size` bytes holding the pattern over [0, head) and over its
    // last `tail` bytes; sizes above 64 MiB are sparse files.
    void MakeBuffer(uint64_t size, uint64_t head, uint64_t tail = 0) {
        if (size > (64u << 20)) CMemoryMapFile::SetReserveHookForTest([](int, uint64_t) { return 0; });
        Make(size);
        Put(0, std::min(head, size));
        Put(size - tail, size);
    }
    void Put(uint64_t from, uint64_t to) {
        if (from >= to) return;
        std::vector<uint8_t> v(to - from);
        for (uint64_t i = from; i < to; ++i) v[i - from] = pattern_(i);
        ASSERT_TRUE(buf.WriteData(from, v.data(), v.size()));
    }
    CViewBufferDlg& OpenWith(const dialogs::EditorRules& rules) {
        dlg = std::make_unique<CViewBufferDlg>(&buf, buf.BufferSize(), rules);
        dlg->show();
        dlg->activateWindow();
        dlg->HexGrid()->setFocus();
        return *dlg;
    }
    // Clicks a cell of the hex grid (row, column from 1) or the text grid
    // (row from 1, column from 0), as the operator does.
    void ClickHex(int row, int col) {
        dlg->HexGrid()->setFocus();
        dlg->HexGrid()->setCurrentCell(row - 1, col - 1);
    }
    void ClickText(int row, int col) {
        dlg->TextGrid()->setFocus();
        dlg->TextGrid()->setCurrentCell(row - 1, col);
    }
    void Type(QWidget* grid, const char* keys) { QTest::keyClicks(grid, QString::fromLatin1(keys)); }
    uint8_t At(uint64_t address) { return Get(address, 1)[0]; }
    // The page shown holds the buffer's bytes from `address` on.
    void ExpectPage(uint64_t address) {
        const uint64_t size = buf.BufferSize();
        for (int r = 1; r <= 16; ++r) {
            const uint64_t line = address + static_cast<uint64_t>(r - 1) * 16;
            ASSERT_EQ(dlg->HexCell(r, 0), Hex(line, 10)) << r;
            for (int c = 1; c <= 16; ++c) {
                const uint64_t a = line + static_cast<uint64_t>(c - 1);
                ASSERT_EQ(dlg->HexCell(r, c), a < size ? Hex(At(a), 2) : QString()) << std::hex << a;
            }
        }
    }
    void ExpectSelected(uint64_t address, int row, int col) {
        EXPECT_EQ(dlg->SelectedAddress, address);
        EXPECT_EQ(dlg->AddressEdit()->GetValue64(), address);
        EXPECT_EQ(dlg->HexRow, row);
        EXPECT_EQ(dlg->HexCol, col);
        EXPECT_EQ(dlg->TextRow, row);
        EXPECT_EQ(dlg->TextCol, col - 1);
        EXPECT_EQ(dlg->HexGrid()->currentRow(), row - 1);
        EXPECT_EQ(dlg->HexGrid()->currentColumn(), col - 1);
        EXPECT_EQ(dlg->TextGrid()->currentRow(), row - 1);
        EXPECT_EQ(dlg->TextGrid()->currentColumn(), col - 1);
    }
    void Jump(uint64_t address) {
        SendMessage(dlg->JumpWindow(), UM_JUMP_ADDRESS, reinterpret_cast<WPARAM>(&address), 0);
    }

    std::unique_ptr<CViewBufferDlg> dlg;

private:
    PatternFn pattern_;
};

}  // namespace tvtest
