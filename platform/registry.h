// Registry store: keys holding binary, string and DWORD values, kept in one
// file (mode 0600) under the user's configuration folder. Every change is a
// read-modify-write of the whole file under an advisory lock, written to a
// temporary file and renamed into place, so a crash never leaves a
// half-written store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/wintypes.h"

namespace platform {

using RegBinary = std::vector<uint8_t>;
using RegValue = std::variant<DWORD, std::string, RegBinary>;

class Registry {
public:
    // The store file: $TARVEL_REGISTRY when set, else
    // $XDG_CONFIG_HOME/tarvel/registry (XDG_CONFIG_HOME defaulting to ~/.config).
    static std::string DefaultPath();
    // Redirects every later Registry() of this process (empty: back to default).
    static void SetPathOverride(const std::string& path);

    Registry();  // the default store
    explicit Registry(std::string path);

    const std::string& path() const { return path_; }

    // Keys are backslash-separated paths, compared case-insensitively
    // ("Software\\Tarvel\\Main"). The value name "" is the key's default value.
    bool SetValue(const std::string& key, const std::string& name, const RegValue& value);
    bool SetString(const std::string& key, const std::string& name, const std::string& v) {
        return SetValue(key, name, RegValue{v});
    }
    bool SetDword(const std::string& key, const std::string& name, DWORD v) { return SetValue(key, name, RegValue{v}); }
    bool SetBinary(const std::string& key, const std::string& name, const RegBinary& v) {
        return SetValue(key, name, RegValue{v});
    }

    std::optional<RegValue> GetValue(const std::string& key, const std::string& name) const;
    std::optional<std::string> GetString(const std::string& key, const std::string& name) const;
    std::optional<DWORD> GetDword(const std::string& key, const std::string& name) const;
    std::optional<RegBinary> GetBinary(const std::string& key, const std::string& name) const;

    bool KeyExists(const std::string& key) const;
    bool CreateKey(const std::string& key);
    // Removes the key, its values and every subkey. TRUE also when absent.
    bool DeleteKey(const std::string& key);
    bool DeleteValue(const std::string& key, const std::string& name);
    // Names of the direct subkeys, in stored spelling.
    std::vector<std::string> SubKeys(const std::string& key) const;

private:
    std::string path_;
};

}  // namespace platform
