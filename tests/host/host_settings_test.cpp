/*
 * Checks how a settings record travels between memory and the registry store. The tests set parts
 * of a record, save them under a profile and section name, and then load them into a fresh record
 * or look at the raw stored value. A load that finds nothing usable returns FALSE and leaves the
 * defaults of that profile and section in the record. The collected log lines tell the two
 * failures apart: a missing value is silent, while a value of the wrong size or kind gives one
 * line.
 */
#include "host/host_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "control/buffer/base/config_options.h"
#include "platform/registry.h"
#include "tests/support/test_env.h"

namespace {

using host_settings::FieldText;
using host_settings::kRegistryKey;
using host_settings::SectionKey;

class HostSettingsTest : public tvtest::IsolatedTest {
protected:
    // A record that collects its log lines.
    CSettingsRecord Record() {
        CSettingsRecord r;
        // The callback holds a pointer to the fixture, so a record must not be used after its test
        // has ended. The records of one test all append to the same list.
        r.Log = [this](const std::string& line) { logLines.push_back(line); };
        return r;
    }
    BOOL Load(CSettingsRecord& r, const std::string& profile, const std::string& section) {
        return r.LoadSection(kRegistryKey, profile, profile, section);
    }
    BOOL Save(CSettingsRecord& r, const std::string& profile, const std::string& section) {
        return r.SaveSection(kRegistryKey, profile, profile, section);
    }
    std::optional<platform::RegBinary> Stored(const std::string& profile, const std::string& section) {
        // The key is built from the same arguments in the same order as in Load and Save, so this
        // shows the raw value they work on, before any unscrambling.
        return platform::Registry().GetBinary(SectionKey(kRegistryKey, profile, profile, section), "");
    }
    void Store(const std::string& profile, const std::string& section, const platform::RegValue& value) {
        // A failed ASSERT leaves only this helper: the test is marked failed but runs on.
        ASSERT_TRUE(platform::Registry().SetValue(SectionKey(kRegistryKey, profile, profile, section), "", value));
    }

    std::vector<std::string> logLines;
};

// The unit number is the only default here that depends on the profile, so the caller passes it
// in.
void ExpectConfigDefaults(const ConfigSettings& c, int32_t unit) {
    EXPECT_EQ(c.SelectedDevice, 0);
    EXPECT_EQ(c.UnitNumber, unit);
    EXPECT_EQ(FieldText(c.FirmwareFolder), "");
    EXPECT_EQ(FieldText(c.PackageFolder), "");
    EXPECT_EQ(c.ClearFileLoad, 1);
    EXPECT_EQ(c.ClearSelectDevice, 0);
    EXPECT_EQ(c.CRCSumFileLoad, 1);
    EXPECT_EQ(c.ChecksumFileLoad, 1);
    EXPECT_EQ(c.OverSizeFileLoad, 0);
    EXPECT_EQ(c.FlushMMF, 1);
    const char* masks[] = {"*.*",   "*.hex",       "*.s0;*.s1;*.s2;*.s19;*.mot", "*.hex;*.tek", "*.asc",
                           "*.xdv;*.xpv", "*.jed", "*.pof",                      "*.prg"};
    // Masks are compared by position. If kSettingsMaskCount grows, the array above needs the new
    // entry too, or this loop reads past its end.
    for (int i = 0; i < kSettingsMaskCount; ++i) EXPECT_EQ(FieldText(c.FileTypeMasks[i]), masks[i]) << i;
    EXPECT_EQ(c.CompTrans, 0);
}

void ExpectNetDefaults(const NetSettings& n) {
    EXPECT_EQ(FieldText(n.Unit[0].IPAddress), config_defaults::kUnit1Address);
    EXPECT_EQ(FieldText(n.Unit[1].IPAddress), config_defaults::kUnit2Address);
    for (const NetUnitSettings& u : n.Unit) {
        EXPECT_EQ(u.Port, 8678);
        // One password default for the host and the controls.
        EXPECT_EQ(FieldText(u.Password), config_defaults::kPassword);
    }
}

TEST_F(HostSettingsTest, EmptyStoreGivesDefaults) {
    struct Case {
        const char* profile;
        int32_t unit;
    };
    // Tarvel-K and Tarvel-N start at unit 0, and so do the suffixed names Tarvel-K_0 and
    // Tarvel-N_1. The suffix counts as well: Tarvel-K_2 gets -1 like the other models.
    const Case cases[] = {{"Tarvel-Z", -1}, {"Tarvel-W", -1}, {"Tarvel-P", -1},  {"Tarvel-N", 0},
                          {"Tarvel-K", 0},  {"Tarvel-K_0", 0}, {"Tarvel-N_1", 0}, {"Tarvel-K_2", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        CSettingsRecord r = Record();
        // FALSE says that nothing was loaded, yet the caller can go on with the record, because
        // the defaults are already in it.
        EXPECT_EQ(Load(r, c.profile, "Config"), FALSE);
        ExpectConfigDefaults(r.Config, c.unit);
    }

    CSettingsRecord main = Record();
    EXPECT_EQ(Load(main, "Tarvel", "Main"), FALSE);
    EXPECT_EQ(main.Main.ModelCode, 3);  // Tarvel-Z
    EXPECT_EQ(main.Main.AutoSelect, 1);
    EXPECT_EQ(main.Main.BufferClear, 1);

    // Both section names fill the same Net part. TVNNet is loaded under the Tarvel-K profile too,
    // and still gives the network defaults.
    for (const char* section : {"TVKNet", "TVNNet"}) {
        CSettingsRecord r = Record();
        EXPECT_EQ(Load(r, "Tarvel-K", section), FALSE);
        ExpectNetDefaults(r.Net);
    }
    EXPECT_TRUE(logLines.empty());  // a missing section is no news
}

TEST_F(HostSettingsTest, SectionsRoundTrip) {
    CSettingsRecord k = Record();
    // Starting from the defaults gives known contents to the fields not set below, since the whole
    // record is compared later.
    k.SetDefaults("Tarvel-K", "Config");
    k.Config.UnitNumber = 1;  // not the networked default 0
    k.Config.SelectedDevice = 4711;
    host_settings::SetField(k.Config.FirmwareFolder, "/srv/firmware/tvk");
    host_settings::SetField(k.Config.FileTypeMasks[8], "*.prg;*.bin");
    k.Config.CompTrans = 1;
    ASSERT_EQ(Save(k, "Tarvel-K", "Config"), TRUE);

    CSettingsRecord main = Record();
    main.Main = MainSettings{5, 0, 0};
    ASSERT_EQ(Save(main, "Tarvel", "Main"), TRUE);

    CSettingsRecord z = Record();
    z.SetDefaults("Tarvel-Z", "Config");
    z.Config.SelectedDevice = 12;
    ASSERT_EQ(Save(z, "Tarvel-Z", "Config"), TRUE);

    CSettingsRecord k2 = Record();
    ASSERT_EQ(Load(k2, "Tarvel-K", "Config"), TRUE);
    // Comparing bytes also covers the fields this test does not name and whatever lies behind the
    // NUL of a text.
    EXPECT_EQ(std::memcmp(&k2.Config, &k.Config, sizeof(ConfigSettings)), 0);
    EXPECT_EQ(k2.Config.UnitNumber, 1);
    CSettingsRecord main2 = Record();
    ASSERT_EQ(Load(main2, "Tarvel", "Main"), TRUE);
    EXPECT_EQ(main2.Main.ModelCode, 5);
    EXPECT_EQ(main2.Main.AutoSelect, 0);
    // Each profile keeps its own section.
    CSettingsRecord z2 = Record();
    ASSERT_EQ(Load(z2, "Tarvel-Z", "Config"), TRUE);
    EXPECT_EQ(z2.Config.SelectedDevice, 12);
    // The default -1 was saved along with the device. Had the Tarvel-K section been read instead,
    // this would be 1.
    EXPECT_EQ(z2.Config.UnitNumber, -1);
    EXPECT_TRUE(logLines.empty());
}

TEST_F(HostSettingsTest, NetworkRecordIsStoredScrambled) {
    CSettingsRecord r = Record();
    r.SetDefaults("Tarvel-K", "TVKNet");
    host_settings::SetField(r.Net.Unit[0].IPAddress, "127.0.0.21");
    host_settings::SetField(r.Net.Unit[1].IPAddress, "127.0.0.22");
    r.Net.Unit[1].Port = 9000;
    host_settings::SetField(r.Net.Unit[1].Password, "4321");
    // Copied before the save, so that a save which scrambled the record in place would be noticed.
    const NetSettings plain = r.Net;
    ASSERT_EQ(Save(r, "Tarvel-K", "TVKNet"), TRUE);
    EXPECT_EQ(std::memcmp(&r.Net, &plain, sizeof plain), 0);  // the record itself stays plain

    const auto stored = Stored("Tarvel-K", "TVKNet");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), sizeof(NetSettings));
    const auto* bytes = reinterpret_cast<const uint8_t*>(&plain);
    // No byte may be stored as it is in memory, and that includes the ports and the unused ends of
    // the text fields.
    for (size_t i = 0; i < stored->size(); ++i) EXPECT_NE((*stored)[i], bytes[i]) << "byte " << i;

    CSettingsRecord back = Record();
    ASSERT_EQ(Load(back, "Tarvel-K", "TVKNet"), TRUE);
    EXPECT_EQ(std::memcmp(&back.Net, &plain, sizeof plain), 0);

    // The store that holds the passwords is the user's own.
    struct stat st{};
    ASSERT_EQ(::stat(env.registryPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(HostSettingsTest, StoredRecordOfWrongSizeCountsAsMissing) {
    struct Case {
        const char* profile;
        const char* section;
        size_t size;
    };
    // Config has 2896 bytes and Main 12, so 2892 and 8 are four bytes short, while 2897 and 13 are
    // one too long. An empty value, size 0, is not the same as an absent one: it must be logged.
    const Case cases[] = {
        {"Tarvel-K", "Config", 0},    {"Tarvel-K", "Config", 2892}, {"Tarvel-W", "Config", 2897},
        {"Tarvel-Z", "Config", 100000}, {"Tarvel", "Main", 8},       {"Tarvel", "Main", 13},
        {"Tarvel-K", "TVKNet", 36},   {"Tarvel-N", "TVNNet", 73},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + c.section + " " + std::to_string(c.size));
        Store(c.profile, c.section, platform::RegBinary(c.size, 0x11));
        // Without this the count of one line below would hold for the first case only.
        logLines.clear();
        CSettingsRecord r = Record();
        EXPECT_EQ(Load(r, c.profile, c.section), FALSE);
        // A second record with the same defaults is the measure. All three parts are compared, so
        // a failed load may not disturb the parts its section does not own.
        CSettingsRecord defaults;
        defaults.SetDefaults(c.profile, c.section);
        EXPECT_EQ(std::memcmp(&r.Config, &defaults.Config, sizeof(ConfigSettings)), 0);
        EXPECT_EQ(std::memcmp(&r.Main, &defaults.Main, sizeof(MainSettings)), 0);
        EXPECT_EQ(std::memcmp(&r.Net, &defaults.Net, sizeof(NetSettings)), 0);
        ASSERT_EQ(logLines.size(), 1u);
        EXPECT_NE(logLines[0].find(c.section), std::string::npos) << logLines[0];
        EXPECT_NE(logLines[0].find(std::to_string(c.size) + " bytes"), std::string::npos) << logLines[0];
    }

    // A value that is not binary data at all.
    Store("Tarvel", "Main", platform::RegValue{std::string("3")});
    logLines.clear();
    CSettingsRecord r = Record();
    EXPECT_EQ(Load(r, "Tarvel", "Main"), FALSE);
    EXPECT_EQ(r.Main.ModelCode, 3);
    EXPECT_EQ(logLines.size(), 1u);
}

TEST_F(HostSettingsTest, TextFieldsEndWithNulAfterLoading) {
    // Records with no NUL anywhere: every text is cut at its field's end.
    Store("Tarvel-K", "Config", platform::RegBinary(sizeof(ConfigSettings), 'A'));
    CSettingsRecord c = Record();
    ASSERT_EQ(Load(c, "Tarvel-K", "Config"), TRUE);
    // The field has 260 bytes and the last one is made NUL on loading, which leaves 259 of the
    // stored letters.
    EXPECT_EQ(FieldText(c.Config.FirmwareFolder), std::string(259, 'A'));
    EXPECT_EQ(FieldText(c.Config.PackageFolder), std::string(259, 'A'));
    for (const auto& mask : c.Config.FileTypeMasks) EXPECT_EQ(FieldText(mask), std::string(259, 'A'));
    EXPECT_EQ(c.Config.PackageFolder[259], '\0');

    const char clear = 'B';
    // Loading undoes the scramble with an XOR of each byte. XOR with the same value twice gives
    // the byte back, so this record reads as 'B' throughout.
    Store("Tarvel-K", "TVKNet", platform::RegBinary(sizeof(NetSettings), clear ^ host_settings::kNetScramble));
    CSettingsRecord n = Record();
    ASSERT_EQ(Load(n, "Tarvel-K", "TVKNet"), TRUE);
    for (const NetUnitSettings& u : n.Net.Unit) {
        EXPECT_EQ(FieldText(u.IPAddress), std::string(15, clear));
        EXPECT_EQ(FieldText(u.Password), std::string(15, clear));
    }
}

TEST_F(HostSettingsTest, UnknownSectionIsNeitherStoredNorRead) {
    CSettingsRecord r = Record();
    EXPECT_EQ(Save(r, "Tarvel", "Other"), FALSE);
    EXPECT_FALSE(Stored("Tarvel", "Other"));
    EXPECT_EQ(Load(r, "Tarvel", "Other"), FALSE);
}

TEST(HostSettingsFieldTest, SetFieldCutsToTheFieldLessOne) {
    char field[8];
    // Filled with a visible letter, so that a missing NUL would show up in the text read back.
    std::memset(field, 'x', sizeof field);
    // Ten characters meet eight bytes: seven are kept, "0123456", and the last byte stays free for
    // the NUL.
    host_settings::SetField(field, "0123456789");
    EXPECT_EQ(FieldText(field), "0123456");
    // A shorter text must end at its own length and not let the older "23456" show behind it.
    host_settings::SetField(field, "ab");
    EXPECT_EQ(FieldText(field), "ab");
    EXPECT_EQ(field[7], '\0');
}

}  // namespace
