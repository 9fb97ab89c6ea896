/*
 * Moves the settings records between memory and the registry store as raw bytes, and fills in
 * defaults when a load finds nothing usable. The section name selects the record through KindOf,
 * both when loading and when saving. The two directions share SectionKey for the place and
 * Scramble for network records, so a change to either helper makes records stored earlier
 * unreadable. Exceptions while reading or writing the store end in a reported line and FALSE.
 */
#include "host/host_settings.h"

#include <bit>
#include <cstring>
#include <iostream>
#include <span>

#include "control/buffer/base/config_options.h"
#include "host/host_models.h"
#include "platform/registry.h"

static_assert(std::endian::native == std::endian::little, "the records are stored little-endian");

namespace host_settings {

namespace {

enum class Kind { Config, Main, Net, Unknown };

Kind KindOf(const std::string& section) {
    if (section == kConfigSection) return Kind::Config;
    if (section == kMainSection) return Kind::Main;
    // Network sections come from the model table, so a new networked model is recognised without a
    // change here. The null test must come first, because a std::string cannot be compared with a
    // null pointer.
    for (const HostModel& m : HostModels())
        if (m.netSection && section == m.netSection) return Kind::Net;
    return Kind::Unknown;
}

// A networked model's profile, or one of its per-unit profiles ("_0", "_1").
bool IsNetworkedProfile(const std::string& profile) {
    // "Tarvel-K" and "Tarvel-K_1" match; "Tarvel-K_2" does not, nor does "Tarvel-Z", whose
    // netSection is null.
    for (const HostModel& m : HostModels()) {
        if (!m.netSection) continue;
        const std::string name = m.modelName;
        if (profile == name || profile == name + "_0" || profile == name + "_1") return true;
    }
    return false;
}

// XOR undoes itself, so the same call serves loading and saving: 0x31 becomes 0x96, and 0x96
// becomes 0x31 again.
void Scramble(std::span<uint8_t> bytes) {
    for (uint8_t& b : bytes) b ^= kNetScramble;
}

// Stored bytes may fill a field without a NUL. Overwriting the last byte bounds the text, so a
// 16-byte field yields at most 15 characters.
template <size_t N>
void Terminate(char (&field)[N]) {
    field[N - 1] = '\0';
}

}  // namespace

std::string SectionKey(const std::string& key, const std::string& product, const std::string& profile,
                       const std::string& section) {
    // With key "VORNSKA", product and profile both "Tarvel" and section "Main", the result is
    // "Software\VORNSKA\Tarvel\Main". A profile unlike the product adds a level of its own before
    // the section.
    std::string path = "Software\\" + key + "\\" + product;
    if (profile != product) path += "\\" + profile;
    return path + "\\" + section;
}

void SetField(char* field, size_t size, const std::string& text) {
    // Without this return, size - 1 would wrap around to a huge count.
    if (size == 0) return;
    const size_t n = std::min(text.size(), size - 1);
    // Clearing the whole field supplies the NUL and keeps remains of a longer old text out of the
    // stored record.
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), n);
}

}  // namespace host_settings

using namespace host_settings;

void CSettingsRecord::Report(const std::string& line) const {
    // Calling an empty std::function would throw, hence the test.
    if (Log) Log(line);
    else std::cerr << "Tarvel: " << line << '\n';
}

void CSettingsRecord::SetDefaults(const std::string& profile, const std::string& section) {
    switch (KindOf(section)) {
        case Kind::Config: {
            ConfigSettings& c = Config;
            c = ConfigSettings{};  // both folders empty
            // Networked profiles start at unit 0, the others at -1.
            c.UnitNumber = IsNetworkedProfile(profile) ? 0 : -1;
            c.ClearFileLoad = 1;
            c.ClearSelectDevice = 0;
            c.CRCSumFileLoad = 1;
            c.ChecksumFileLoad = 1;
            c.OverSizeFileLoad = 0;
            c.FlushMMF = 1;
            // The default masks must stand in the same order as the record's FileTypeMasks, as
            // they are matched by index.
            for (int i = 0; i < kSettingsMaskCount; ++i)
                SetField(c.FileTypeMasks[i], config_defaults::kFileTypeMasks[static_cast<size_t>(i)]);
            c.CompTrans = 0;
            break;
        }
        case Kind::Main:
            Main = MainSettings{kDefaultModelCode, 1, 1};
            break;
        case Kind::Net: {
            // The controls' own defaults, so that one default serves both.
            const char* addresses[2] = {config_defaults::kUnit1Address, config_defaults::kUnit2Address};
            Net = NetSettings{};
            for (int u = 0; u < 2; ++u) {
                NetUnitSettings& unit = Net.Unit[u];
                SetField(unit.IPAddress, addresses[u]);
                unit.Port = kDefaultPort;
                SetField(unit.Password, config_defaults::kPassword);
            }
            break;
        }
        case Kind::Unknown: break;
    }
}

BOOL CSettingsRecord::LoadSection(const std::string& key, const std::string& product, const std::string& profile,
                                  const std::string& section, Hive, BOOL) {
    const Kind kind = KindOf(section);
    // A view of the member itself, so the later copy writes straight into the record. Its length
    // is also the exact size demanded of the stored value: 2896, 12 or 72 bytes.
    std::span<uint8_t> bytes;
    switch (kind) {
        case Kind::Config: bytes = std::span(reinterpret_cast<uint8_t*>(&Config), sizeof Config); break;
        case Kind::Main: bytes = std::span(reinterpret_cast<uint8_t*>(&Main), sizeof Main); break;
        case Kind::Net: bytes = std::span(reinterpret_cast<uint8_t*>(&Net), sizeof Net); break;
        case Kind::Unknown: break;
    }

    std::optional<platform::RegValue> stored;
    try {
        stored = platform::Registry().GetValue(SectionKey(key, product, profile, section), "");
    } catch (...) {
        Report("Settings \"" + section + "\" of \"" + profile + "\" could not be read; defaults used.");
        SetDefaults(profile, section);
        return FALSE;
    }
    if (!stored) {
        SetDefaults(profile, section);
        return FALSE;
    }
    // Must precede the size check: bytes is empty for an unknown section, so any stored data would
    // be reported as having the wrong size.
    if (kind == Kind::Unknown) return TRUE;  // nothing of the record is read

    // get_if gives null when the value is of another type. The size test keeps the copy below
    // within both buffers; a 70-byte network record is refused with "70 bytes, not 72".
    const auto* stream = std::get_if<platform::RegBinary>(&*stored);
    if (!stream || stream->size() != bytes.size()) {
        Report("Settings \"" + section + "\" of \"" + profile + "\" have " +
               (stream ? std::to_string(stream->size()) + " bytes" : std::string("no binary data")) + ", not " +
               std::to_string(bytes.size()) + "; defaults used.");
        SetDefaults(profile, section);
        return FALSE;
    }
    std::memcpy(bytes.data(), stream->data(), bytes.size());

    switch (kind) {
        case Kind::Config:
            Terminate(Config.FirmwareFolder);
            Terminate(Config.PackageFolder);
            for (auto& mask : Config.FileTypeMasks) Terminate(mask);
            break;
        case Kind::Net:
            // Unscrambling comes before Terminate; in the other order the written NULs would turn
            // into 0xA7.
            Scramble(bytes);
            for (NetUnitSettings& unit : Net.Unit) {
                Terminate(unit.IPAddress);
                Terminate(unit.Password);
            }
            break;
        // The Main record holds only integers and needs no repair.
        default: break;
    }
    return TRUE;
}

BOOL CSettingsRecord::SaveSection(const std::string& key, const std::string& product, const std::string& profile,
                                  const std::string& section, Hive, BOOL) {
    platform::RegBinary stream;
    // The byte count comes from the argument's type, so the struct itself must be passed, not a
    // pointer to it.
    auto take = [&stream](const auto& record) {
        const auto* p = reinterpret_cast<const uint8_t*>(&record);
        stream.assign(p, p + sizeof record);
    };
    switch (KindOf(section)) {
        case Kind::Config: take(Config); break;
        case Kind::Main: take(Main); break;
        case Kind::Net:
            // Scrambled in the copy; the record itself stays plain.
            take(Net);
            Scramble(stream);
            break;
        case Kind::Unknown: return FALSE;
    }
    try {
        // A false result gives FALSE without a log line; an exception gives FALSE with one.
        return platform::Registry().SetBinary(SectionKey(key, product, profile, section), "", stream) ? TRUE : FALSE;
    } catch (...) {
        Report("Settings \"" + section + "\" of \"" + profile + "\" could not be stored.");
        return FALSE;
    }
}
