/*
 * Hands out the file-type masks as pointers into the options object, in one fixed order.
 */
#include "control/buffer/config_options.h"

std::array<std::string*, config_defaults::kMaskCount> ConfigOptions::FileTypeMasks() {
    return {&BinaryFileType, &IntelFileType, &MotorolaFileType, &TektronixFileType, &ASCIIFileType,
            &BlueCoreFileType, &JedecFileType, &PofFileType, &PrgFileType};
}

std::array<const std::string*, config_defaults::kMaskCount> ConfigOptions::FileTypeMasks() const {
    // The cast only lets both overloads share one list; the pointers go out as const.
    auto masks = const_cast<ConfigOptions*>(this)->FileTypeMasks();
    std::array<const std::string*, config_defaults::kMaskCount> out;
    for (size_t i = 0; i < masks.size(); ++i) out[i] = masks[i];
    return out;
}
