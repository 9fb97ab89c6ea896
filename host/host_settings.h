// The operator's settings as the host keeps them per user: fixed-size binary
// records in the registry store, one section per record ("Config" per model,
// "Main", and the unit addresses of the networked models).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/wintypes.h"

namespace host_settings {

inline constexpr const char* kRegistryKey = "VORNSKA";
inline constexpr const char* kMainProfile = "Tarvel";

// The networked models' sections of unit addresses are in the model table.
inline constexpr const char* kConfigSection = "Config";
inline constexpr const char* kMainSection = "Main";

inline constexpr int32_t kDefaultModelCode = 3;  // Tarvel-Z
inline constexpr int32_t kDefaultPort = 8678;

// Every byte of a stored network record is combined with this value.
inline constexpr uint8_t kNetScramble = 0xA7;

// Where the store keeps a section: only the user's own store exists.
enum class Hive { CurrentUser };

}  // namespace host_settings

inline constexpr int kSettingsPathChars = 260;
inline constexpr int kSettingsMaskCount = 9;

// Section "Config", 2896 bytes, little-endian.
struct ConfigSettings {
    int32_t SelectedDevice;
    int32_t UnitNumber;  // handed to the control as a 16-bit value
    char FirmwareFolder[kSettingsPathChars];
    char PackageFolder[kSettingsPathChars];
    int32_t ClearFileLoad;
    int32_t ClearSelectDevice;
    int32_t CRCSumFileLoad;
    int32_t ChecksumFileLoad;
    int32_t OverSizeFileLoad;
    int32_t FlushMMF;
    // Binary, Intel, Motorola, Tektronix, ASCII, BlueCore, JEDEC, POF, PRG.
    char FileTypeMasks[kSettingsMaskCount][kSettingsPathChars];
    int32_t CompTrans;  // networked models only
};
static_assert(sizeof(ConfigSettings) == 2896);
static_assert(offsetof(ConfigSettings, PackageFolder) == 268);
static_assert(offsetof(ConfigSettings, ClearFileLoad) == 528);
static_assert(offsetof(ConfigSettings, FlushMMF) == 548);
static_assert(offsetof(ConfigSettings, FileTypeMasks) == 552);
static_assert(offsetof(ConfigSettings, CompTrans) == 2892);

// Section "Main", 12 bytes.
struct MainSettings {
    int32_t ModelCode;
    int32_t AutoSelect;
    int32_t BufferClear;  // clear the buffer after a model change
};
static_assert(sizeof(MainSettings) == 12);

// One unit of a network record, 36 bytes.
struct NetUnitSettings {
    char IPAddress[16];
    int32_t Port;
    char Password[16];
};
static_assert(sizeof(NetUnitSettings) == 36);

// The network sections ("TVNNet", "TVKNet"), 72 bytes, stored scrambled.
struct NetSettings {
    NetUnitSettings Unit[2];
};
static_assert(sizeof(NetSettings) == 72);

// One settings object of the frame; each uses the parts its sections need.
class CSettingsRecord {
public:
    ConfigSettings Config{};
    MainSettings Main{};
    NetSettings Net{};

    // Log lines (never a password); stderr when unset.
    std::function<void(const std::string&)> Log;

    // Reads the section into the record: TRUE when it was stored with the
    // section's exact size. A missing section, or one of another size, sets
    // the section's defaults and gives FALSE; the latter also logs a line.
    // Every text field ends with a NUL after loading. `product` and `profile`
    // are the same text in every call of the host; `raise` is FALSE.
    BOOL LoadSection(const std::string& key, const std::string& product, const std::string& profile,
                     const std::string& section, host_settings::Hive hive = host_settings::Hive::CurrentUser,
                     BOOL raise = FALSE);
    // Stores the section's bytes (network records scrambled), replacing what
    // was there. FALSE for an unknown section or when the store fails.
    BOOL SaveSection(const std::string& key, const std::string& product, const std::string& profile,
                     const std::string& section, host_settings::Hive hive = host_settings::Hive::CurrentUser,
                     BOOL raise = FALSE);

    // The defaults of one section; the Config defaults depend on the profile.
    void SetDefaults(const std::string& profile, const std::string& section);

private:
    void Report(const std::string& line) const;
};

namespace host_settings {

// The registry key under which a section is stored.
std::string SectionKey(const std::string& key, const std::string& product, const std::string& profile,
                       const std::string& section);

// Copies `text` into a fixed field, cut to the field's size less one.
void SetField(char* field, size_t size, const std::string& text);
template <size_t N>
void SetField(char (&field)[N], const std::string& text) {
    SetField(field, N, text);
}

// The text of a fixed field (up to its NUL or its end).
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    size_t n = 0;
    while (n < N && field[n] != '\0') ++n;
    return std::string(field, n);
}

}  // namespace host_settings
