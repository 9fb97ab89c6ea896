// The file family byte of a Tarvel-Z device as the open and the save read
// it: bits 0 to 4 before bit 5 before bit 6 before bit 7.
#include <gtest/gtest.h>

#include <string>

#include "control/buffer/files/file_save.h"
#include "control/buffer/files/open_row.h"
#include "models/tarvel_z/tvz_buffer_model.h"

namespace {

using tvbuf::HexProbeRule;
using tvbuf::OpenFilter;
using tvbuf::OpenReader;
using tvbuf::SaveOffer;
using tvbuf::SaveWriter;

// Runs one table of family bytes through both the open row and the save planner, so the two sides
// are held to the same precedence. Single-bit bytes fix what each family means, and mixed bytes
// fix which bit wins: 0x60 has bits 5 and 6 and must come out as Jedec, 0xC0 has bits 6 and 7 and
// must come out as Pof, and 0x90 has bits 4 and 7 and must act like a low-bit byte.
TEST(TvzFileRows, FamilyByte) {
    struct Case {
        uint8_t byte;
        OpenFilter filter;
        OpenReader reader;
        // HexEntry goes with any of bits 0 to 4, Always with 0x80 alone; 0x00 and the Jedec and
        // Pof rows expect Never.
        HexProbeRule probe;
        // True only while bits 5 to 7 are all clear: 0x01 expects it, but 0x21 does not, though
        // both open as BinaryThenHex.
        bool sizeQuestion;     // the binary entry asks before a larger file
        // False for 0x00 alone, so this is set even in rows whose reader is not the hex one.
        bool hexReaderProbes;  // the hex reader refuses what its probe calls binary
        SaveOffer offer;
        // Kept apart from the offer because the two can differ: 0x80 offers Prg but writes
        // IntelHex.
        SaveWriter writer;
    } cases[] = {
        {0x00, OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::Never, true, false, SaveOffer::SixFormats,
         SaveWriter::ByFormat},
        {0x01, OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::HexEntry, true, true,
         SaveOffer::SixFormats, SaveWriter::ByFormat},
        {0x10, OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::HexEntry, true, true,
         SaveOffer::SixFormats, SaveWriter::ByFormat},
        {0x1F, OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::HexEntry, true, true,
         SaveOffer::SixFormats, SaveWriter::ByFormat},
        {0x20, OpenFilter::Jedec, OpenReader::Jedec, HexProbeRule::Never, false, true, SaveOffer::Jedec,
         SaveWriter::Jedec},
        {0x21, OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::HexEntry, false, true,
         SaveOffer::SixFormats, SaveWriter::ByFormat},
        {0x90, OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::HexEntry, false, true,
         SaveOffer::SixFormats, SaveWriter::ByFormat},
        {0x40, OpenFilter::Pof, OpenReader::Pof, HexProbeRule::Never, false, true, SaveOffer::Pof, SaveWriter::Pof},
        {0x60, OpenFilter::Jedec, OpenReader::Jedec, HexProbeRule::Never, false, true, SaveOffer::Jedec,
         SaveWriter::Jedec},
        {0x80, OpenFilter::Prg, OpenReader::Hex, HexProbeRule::Always, false, true, SaveOffer::Prg,
         SaveWriter::IntelHex},
        {0xC0, OpenFilter::Pof, OpenReader::Pof, HexProbeRule::Never, false, true, SaveOffer::Pof, SaveWriter::Pof},
        {0xE0, OpenFilter::Jedec, OpenReader::Jedec, HexProbeRule::Never, false, true, SaveOffer::Jedec,
         SaveWriter::Jedec},
        {0xFF, OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::HexEntry, false, true,
         SaveOffer::SixFormats, SaveWriter::ByFormat},
    };
    for (const Case& c : cases) {
        // The byte is promoted to int, so a failure names it in decimal: 0x90 shows as 144.
        SCOPED_TRACE(std::to_string(c.byte));
        const tvbuf::OpenFamily& family = TarvelZOpenRow().FamilyOf(c.byte);
        EXPECT_EQ(family.filter, c.filter);
        EXPECT_EQ(family.reader, c.reader);
        EXPECT_EQ(family.probe, c.probe);
        EXPECT_EQ(family.binaryChecks, c.sizeQuestion);
        EXPECT_EQ(family.hexReaderProbes, c.hexReaderProbes);
        // Without a header the plan must not depend on whether the save goes through the dialog.
        for (bool dialog : {true, false}) {
            const tvbuf::SavePlan plan = tvbuf::PlanSave(TarvelZSaveRow(), 0, c.byte, false, dialog);
            EXPECT_EQ(plan.offer, c.offer);
            EXPECT_EQ(plan.writer, c.writer);
        }
        // A leading vendor or SMD header offers the binary file alone; the
        // text families still take the silent save's file type.
        const tvbuf::SavePlan headed = tvbuf::PlanSave(TarvelZSaveRow(), 0, c.byte, true, true);
        EXPECT_EQ(headed.offer, SaveOffer::Binary);
        // The writer still depends on the family under a header: 0x21 keeps ByFormat, while 0x20
        // and 0x80 change from Jedec and IntelHex to Binary.
        EXPECT_EQ(headed.writer, c.writer == SaveWriter::ByFormat ? SaveWriter::ByFormat : SaveWriter::Binary);
    }
}

}  // namespace
