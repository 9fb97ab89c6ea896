// The bit view: heading rows, row labels and 0/1 cells, least significant
// bit first.
#include <gtest/gtest.h>

#include <QString>

#include <cstdint>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/dialogs/view_bits_dlg.h"
#include "tests/buffer/buffer_fixture.h"

namespace {

// Builds the bit view over a small buffer file and compares its grid text with strings worked out
// by hand. Each test sizes the buffer with Make, writes bytes with Fill, then constructs the
// dialog from the buffer, a bit count and a row width. Bits flattens one data row so a whole row
// compares at once.
class ViewBitsTest : public tvtest::OwnedBufferTest {
protected:
    void Fill(const std::vector<uint8_t>& bytes) { ASSERT_TRUE(buf.WriteData(0, bytes.data(), bytes.size())); }
    // The cells of data row r (from 0), bits k = 0 to C - 1.
    QString Bits(const CViewBitsBufferDlg& dlg, int r) {
        QString bits;
        for (int k = 0; k < dlg.Cols() - 1; ++k) {
            // Skips the three heading rows and the label column.
            const QString cell = dlg.Cell(r + 3, k + 1);
            // A dot keeps one character per column and tells an absent bit from a 0.
            bits += cell.isEmpty() ? QStringLiteral(".") : cell;
        }
        return bits;
    }
};

TEST_F(ViewBitsTest, SeventyBitsInRowsOfThirtyTwo) {
    Make(16);
    // Bytes 01 80 FF 00 | A5 ... | 0x3C in byte 8 (bits 64 to 71).
    Fill({0x01, 0x80, 0xFF, 0x00, 0xA5, 0x00, 0x00, 0x00, 0x3C, 0xFF});
    CViewBitsBufferDlg dlg(&buf, 70, 32);
    EXPECT_EQ(dlg.windowTitle(), "View Bits Buffer");
    EXPECT_EQ(dlg.Cols(), 33);
    // Three heading rows plus 70 / 32 rounded up, 3 data rows.
    EXPECT_EQ(dlg.Rows(), 6);
    EXPECT_EQ(dlg.Cell(0, 0), "Address0");
    EXPECT_EQ(dlg.Cell(1, 0), "Address1");
    EXPECT_EQ(dlg.Cell(2, 0), "Address2");
    // Column numbers, one digit a heading row: 000 ... 031.
    QString hundreds, tens, units;
    for (int c = 1; c <= 32; ++c) {
        hundreds += dlg.Cell(0, c);
        tens += dlg.Cell(1, c);
        units += dlg.Cell(2, c);
    }
    EXPECT_EQ(hundreds, QString(32, QLatin1Char('0')));
    EXPECT_EQ(tens, "00000000001111111111222222222233");
    EXPECT_EQ(units, "01234567890123456789012345678901");
    EXPECT_EQ(dlg.Cell(3, 0), "000000");
    // Labels are hexadecimal bit offsets: the second row starts at bit 32, 0x20.
    EXPECT_EQ(dlg.Cell(4, 0), "000020");
    EXPECT_EQ(dlg.Cell(5, 0), "000040");
    EXPECT_EQ(Bits(dlg, 0), "10000000000000011111111100000000");
    EXPECT_EQ(Bits(dlg, 1), "10100101000000000000000000000000");
    // Bits 64 to 69 are the low six of 0x3C; the other 26 cells lie past bit 69.
    EXPECT_EQ(Bits(dlg, 2), "001111..........................");
}

TEST_F(ViewBitsTest, BitsBeyondAShortBufferStayEmpty) {
    Make(2);
    Fill({0xF0, 0x0F});
    CViewBitsBufferDlg dlg(&buf, 40, 16);
    EXPECT_EQ(dlg.Cols(), 17);
    // Rows follow the 40 bits asked for, not the 16 the buffer holds.
    EXPECT_EQ(dlg.Rows(), 6);
    EXPECT_EQ(dlg.Cell(5, 0), "000020");
    EXPECT_EQ(Bits(dlg, 0), "0000111111110000");
    EXPECT_EQ(Bits(dlg, 1), "................");
    EXPECT_EQ(Bits(dlg, 2), "................");
    // Wide rows: column numbers above 99 use the hundreds row.
    CViewBitsBufferDlg wide(&buf, 16, 128);
    EXPECT_EQ(wide.Rows(), 4);
    // Column 124 shows bit 123, read downwards as 1, 2, 3.
    EXPECT_EQ(wide.Cell(0, 124), "1");
    EXPECT_EQ(wide.Cell(1, 124), "2");
    EXPECT_EQ(wide.Cell(2, 124), "3");
    EXPECT_EQ(wide.Cell(3, 16), "0");
    EXPECT_EQ(wide.Cell(3, 17), "");
}

}  // namespace
