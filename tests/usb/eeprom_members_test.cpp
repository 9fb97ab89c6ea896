// ReadEEPROM and WriteEEPROM against simulated units, and the EEPROM rules
// the serial-number dialog shares with them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/usb/usb_eeprom.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "tests/usb/eeprom_units.h"

namespace {

using tvtest::EepromBytes;
using tvtest::FrameCodes;

// Runs ReadEEPROM and WriteEEPROM on simulated units and compares three things: the return value,
// the messages the host got and the raw EEPROM bytes. Units are added first, then Open makes them
// reachable by zero-based position, and faults or protection are set after that. Tables of cases
// build a fresh set of units per case, so messages and faults don't carry over; the other unit
// tests use the fixture's own set. The last tests need no unit: they call CheckEepromImage and
// TakesProtectCommands directly with model values.
class EepromMembersTest : public tvtest::IsolatedTest {
protected:
    // Starts with no unit added and nothing opened; the test of the not-found messages relies on
    // that state for its first half.
    tvtest::EepromUnits sim{env};
};

// A stored character that is no digit reads as 0, not as the error value -1. A stored '0' and a
// blank therefore return the same number, and only the warning tells them apart.
TEST_F(EepromMembersTest, ReadGivesTheUnitDigitAndWarnsAboutAnythingElse) {
    const struct {
        char stored;
        short expected;
        bool warned;
    } cases[] = {{'7', 7, false}, {'0', 0, false}, {'9', 9, false}, {' ', 0, true}, {'A', 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, c.stored));
        tvtest::EepromUnits one(env);
        one.Add(c.stored);
        ASSERT_EQ(one.Open(), 1);
        EXPECT_EQ(tvusb::ReadEEPROM(*one.units, 0), c.expected);
        const std::vector<std::string> requests = one.Requests();
        if (c.warned) {
            ASSERT_EQ(requests.size(), 1u);
            // rfind with position 0 is a prefix test: the message must begin with this text, while
            // the wording after it stays free except for the unit's position.
            EXPECT_EQ(requests[0].rfind("UM_MESSAGE_REQUEST 4 ", 0), 0u) << requests[0];
            EXPECT_NE(requests[0].find("unit 0"), std::string::npos) << requests[0];
        } else {
            EXPECT_TRUE(requests.empty());
        }
    }
}

// The two units hold different digits, so a read that went to the wrong position would show in the
// result.
TEST_F(EepromMembersTest, ReadOfTheSecondUnitReadsThatUnit) {
    sim.Add('3', 1);
    sim.Add('5', 2);
    ASSERT_EQ(sim.Open(), 2);
    EXPECT_EQ(tvusb::ReadEEPROM(*sim.units, 0), 3);
    EXPECT_EQ(tvusb::ReadEEPROM(*sim.units, 1), 5);
}

TEST_F(EepromMembersTest, MembersWithoutAUnitSayNotFound) {
    // Nothing searched yet: the found flag is clear (warning); a search that
    // opened one unit, asked for a position without one (error).
    EXPECT_EQ(tvusb::ReadEEPROM(*sim.units, 0), -1);
    EXPECT_EQ(tvusb::WriteEEPROM(*sim.units, 0, 3), FALSE);
    EXPECT_EQ(sim.Requests(), (std::vector<std::string>{"UM_MESSAGE_REQUEST 1 Not find Tarvel-W.",
                                                        "UM_MESSAGE_REQUEST 1 Not find Tarvel-W."}));
    auto unit = sim.Add('2');
    ASSERT_EQ(sim.Open(), 1);
    const std::vector<uint8_t> before = unit->Eeprom();
    // With one unit open only position 0 exists, so these are the first position past the end and
    // one below zero. The casts keep the list's element type short, the type of the position.
    for (short position : {short(1), short(-1)}) {
        SCOPED_TRACE(position);
        sim.host.clear();
        EXPECT_EQ(tvusb::ReadEEPROM(*sim.units, position), -1);
        EXPECT_EQ(tvusb::WriteEEPROM(*sim.units, position, 3), FALSE);
        EXPECT_EQ(sim.Requests(), (std::vector<std::string>{"UM_MESSAGE_REQUEST 0 Not find Tarvel-W.",
                                                            "UM_MESSAGE_REQUEST 0 Not find Tarvel-W."}));
        // The refused write must not announce a device change, which a successful write does.
        EXPECT_TRUE(sim.Messages(UM_DEVICE_CHANGE).empty());
    }
    EXPECT_EQ(unit->Eeprom(), before);
}

TEST_F(EepromMembersTest, FailedReadIsAnError) {
    auto unit = sim.Add('4');
    ASSERT_EQ(sim.Open(), 1);
    unit->SetFault(usbsim::Fault::EepromReadFailure);
    EXPECT_EQ(tvusb::ReadEEPROM(*sim.units, 0), -1);
    EXPECT_EQ(sim.Reports(), std::vector<std::string>{"UM_MESSAGE_REQUEST 0 EEPROM read failed."});
}

// Only 0 to 9 are stored as a digit. Any other number still succeeds but stores a blank: 12 is
// written as ' ' and reads back as 0.
TEST_F(EepromMembersTest, WriteStoresTheUnitTextAndTellsTheHost) {
    const struct {
        short number;
        char stored;
        short readBack;
    } cases[] = {{7, '7', 7}, {0, '0', 0}, {9, '9', 9}, {10, ' ', 0}, {12, ' ', 0}, {-1, ' ', 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        tvtest::EepromUnits one(env);
        auto unit = one.Add('5');
        ASSERT_EQ(one.Open(), 1);
        const std::vector<uint8_t> before = unit->Eeprom();

        EXPECT_EQ(tvusb::WriteEEPROM(*one.units, 0, c.number), TRUE);
        // The field is 16 bytes: ten of fixed text, one for the unit and five zero bytes. Number 7
        // gives "SERIAL 0x07" followed by the zeros.
        EXPECT_EQ(EepromBytes(*unit, 0x1F30, 16), std::string("SERIAL 0x0") + c.stored + std::string(5, '\0'));
        // Nothing else of the EEPROM changes.
        std::vector<uint8_t> after = unit->Eeprom();
        // Puts the old 16 bytes, 0x1F30 up to but not including 0x1F40, back into the copy, so
        // that comparing whole images checks every byte outside the field.
        std::copy(before.begin() + 0x1F30, before.begin() + 0x1F40, after.begin() + 0x1F30);
        EXPECT_EQ(after, before);
        EXPECT_EQ(one.Messages(UM_DEVICE_CHANGE), std::vector<std::string>{"UM_DEVICE_CHANGE 0 0"});
        // The plain write sends no protect commands.
        for (uint32_t code : FrameCodes(*unit)) {
            EXPECT_NE(code, uint32_t(tvusb::UC_EEPROM_PROTECT));
            EXPECT_NE(code, uint32_t(tvusb::UC_EEPROM_UNPROTECT));
        }
        one.host.clear();
        EXPECT_EQ(tvusb::ReadEEPROM(*one.units, 0), c.readBack);
    }
}

// Protection set either way must look the same to the caller: FALSE, one error line, unchanged
// bytes and no device change message.
TEST_F(EepromMembersTest, WriteToAProtectedUnitFails) {
    for (bool byFault : {false, true}) {
        SCOPED_TRACE(byFault ? "fault switch" : "protected by command");
        tvtest::EepromUnits one(env);
        auto unit = one.Add('5');
        ASSERT_EQ(one.Open(), 1);
        if (byFault) {
            unit->SetFault(usbsim::Fault::WriteProtected);
        } else {
            unit->SetWriteProtected(true);
        }
        const std::vector<uint8_t> before = unit->Eeprom();
        EXPECT_EQ(tvusb::WriteEEPROM(*one.units, 0, 7), FALSE);
        EXPECT_EQ(unit->Eeprom(), before);
        EXPECT_EQ(one.Reports(), std::vector<std::string>{"UM_MESSAGE_REQUEST 0 EEPROM write failed."});
        EXPECT_TRUE(one.Messages(UM_DEVICE_CHANGE).empty());
    }
}

TEST(EepromRules, WholeImageMustBeAFullImageWithTheBootHeader) {
    const ModelValues& model = TarvelWValues();
    std::vector<uint8_t> good(8192, 0xFF);
    const uint8_t header[] = {0xC2, 0xB4, 0x04, 0x15, 0x00};
    std::copy(std::begin(header), std::end(header), good.begin());
    // An empty result means the image is accepted; a refusal returns the reason as text.
    EXPECT_FALSE(tvusb::CheckEepromImage(model, good));

    const struct {
        const char* what;
        size_t size;
        size_t badByte;  // the header byte to change; 5: none
        const char* reason;
    } refused[] = {
        {"empty", 0, 5, "0 bytes"},           {"one short", 8191, 5, "8191 bytes"},
        {"one long", 8193, 5, "8193 bytes"},  {"marker", 8192, 0, "boot header"},
        {"vendor", 8192, 2, "boot header"},   {"product", 8192, 3, "boot header"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> image = good;
        // Cuts the good image or pads it with 0xFF. The one-short and one-long images keep a
        // correct header, so only their size can be the reason.
        image.resize(r.size, 0xFF);
        // Flipping the lowest bit is enough to spoil a header byte, such as 0x04 becoming 0x05 at
        // index 2. The value 5 skips this, which also keeps the empty image from being indexed.
        if (r.badByte < 5) image[r.badByte] ^= 0x01;
        const auto reason = tvusb::CheckEepromImage(model, image);
        ASSERT_TRUE(reason);
        EXPECT_EQ(reason->rfind("EEPROM write failed", 0), 0u) << *reason;
        EXPECT_NE(reason->find(r.reason), std::string::npos) << *reason;
    }
}

TEST(EepromRules, WithoutAModelBootHeaderTheImageKeepsTheUnitsHeader) {
    // Tarvel-Z units carry no boot header of the model: an image must start
    // with the bytes the unit holds.
    const ModelValues& model = TarvelZValues();
    // Five blank bytes are a header like any other here: an image is taken if it repeats them. An
    // empty unit header is different, as there is nothing to compare with, and the image is
    // refused.
    const std::vector<uint8_t> held = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<uint8_t> chip = {0xC2, 0xB4, 0x04, 0x13, 0x00};
    const struct {
        const char* what;
        std::vector<uint8_t> imageHeader;
        std::vector<uint8_t> unitHeader;
        size_t size;
        const char* reason;  // null: taken
    } cases[] = {
        {"blank header kept", held, held, 8192, nullptr},
        {"chip header kept", chip, chip, 8192, nullptr},
        {"chip header over a blank one", chip, held, 8192, "header"},
        {"last header byte differs", {0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, held, 8192, "header"},
        {"unit header unknown", held, {}, 8192, "header"},
        {"one long", held, held, 8193, "8193 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The filler differs from both headers, so a match can come only from the five bytes
        // copied in next.
        std::vector<uint8_t> image(c.size, 0x5A);
        std::copy(c.imageHeader.begin(), c.imageHeader.end(), image.begin());
        const auto reason = tvusb::CheckEepromImage(model, image, c.unitHeader);
        if (!c.reason) {
            EXPECT_FALSE(reason) << *reason;
            // An accepted image has no reason text, so the checks below, which dereference it,
            // must be skipped.
            continue;
        }
        ASSERT_TRUE(reason);
        EXPECT_EQ(reason->rfind("EEPROM write failed", 0), 0u) << *reason;
        EXPECT_NE(reason->find(c.reason), std::string::npos) << *reason;
    }
}

TEST(EepromRules, AModelWithoutProtectingFirmwareNeverProtects) {
    // The ids run from empty to bytes that sort above any letter, so the refusal comes from the
    // model and not from how the id compares.
    for (const char* id : {"TVW-1110-18A", "TVZ-9999-99Z", "\xFF\xFF", ""}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(tvusb::TakesProtectCommands(*TarvelZValues().usb, id));
    }
}

// The id is compared as text, character by character. "TVW-1110-18" is a shorter prefix of
// "TVW-1110-18A" and so sorts below it, while "TVZ-0000-00A" is above it because 'Z' beats 'W'
// before any digit is reached.
TEST(EepromRules, ProtectCommandsFromTheLowestProtectingFirmwareOn) {
    const UsbLinkValues& link = *TarvelWValues().usb;
    const struct {
        const char* id;
        bool protects;
    } cases[] = {
        {"TVW-1110-18A", true},   {"TVW-1110-18B", true},     {"TVW-1111-01A", true},
        {"TVW-1110-18A999", true},  // only 12 characters count
        {"TVW-1110-18", false},   {"TVW-1110-17Z", false},    {"TVW-1009-99Z", false},
        {"", false},              {"TVZ-0000-00A", true},     // a byte-wise comparison
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(tvusb::TakesProtectCommands(link, c.id), c.protects);
    }
}

}  // namespace
