/*
 * Gives the nine separate mask members one common order and splits file-name masks into patterns.
 * The const FileTypeMasks copies its pointers from the other overload, so the order is written
 * once. FilterPatterns rejoins what SplitFileMask yields.
 */
#include "control/buffer/base/config_options.h"

std::array<std::string*, config_defaults::kMaskCount> ConfigOptions::FileTypeMasks() {
    // Must keep the order of kFileTypeMasks, because ConfigOptionsWithMasks pairs masks and
    // members by index alone.
    return {&BinaryFileType, &IntelFileType, &MotorolaFileType, &TektronixFileType, &ASCIIFileType,
            &BlueCoreFileType, &JedecFileType, &PofFileType, &PrgFileType};
}

std::array<const std::string*, config_defaults::kMaskCount> ConfigOptions::FileTypeMasks() const {
    auto masks = const_cast<ConfigOptions*>(this)->FileTypeMasks();
    std::array<const std::string*, config_defaults::kMaskCount> out;
    for (size_t i = 0; i < masks.size(); ++i) out[i] = masks[i];
    return out;
}

ConfigOptions ConfigOptionsWithMasks(const std::array<const char*, config_defaults::kMaskCount>& masks) {
    ConfigOptions o;
    auto fields = o.FileTypeMasks();
    for (size_t i = 0; i < fields.size(); ++i) *fields[i] = masks[i];
    return o;
}

std::vector<std::string> SplitFileMask(std::string_view mask) {
    std::vector<std::string> patterns;
    size_t at = 0;
    while (at <= mask.size()) {
        size_t end = mask.find_first_of(",;", at);
        if (end == std::string_view::npos) end = mask.size();
        std::string_view p = mask.substr(at, end - at);
        while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
        while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) p.remove_suffix(1);
        if (!p.empty()) patterns.emplace_back(p);
        // Steps over the separator; after the last pattern this is size + 1, which ends the loop,
        // so "a;" gives "a" and a dropped empty pattern.
        at = end + 1;
    }
    return patterns;
}

std::string FilterPatterns(std::string_view mask) {
    std::string out;
    for (const std::string& p : SplitFileMask(mask)) {
        if (!out.empty()) out += ';';
        out += p;
    }
    return out;
}
