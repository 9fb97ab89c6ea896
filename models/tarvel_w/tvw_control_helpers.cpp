/*
 * Shared lookups for the control's commands: three read the device library or one of its records,
 * one picks values out of a NAND configuration line. None keeps state or reports to the user; a
 * failure comes back as FALSE, 0 or an empty optional, and the caller decides what to say.
 * Selections are resolved through library.Record, whose null result stands for an index outside
 * the library.
 */
#include "models/tarvel_w/tvw_control_helpers.h"

#include <cstring>

#include "control/buffer/base/device_view.h"
#include "control/buffer/images/nand_image.h"

namespace tvw {

BOOL ParseNandConfigLine(const std::string& line, int item, std::string* out) {
    using tvbuf::NandConfigItem;
    NandConfigItem which;
    switch (item) {
        case kNandPageSize: which = NandConfigItem::PageSize; break;
        case kNandOobSize: which = NandConfigItem::OobSize; break;
        case kNandPagesPerBlock: which = NandConfigItem::PagesPerBlock; break;
        case kNandEccPos: which = NandConfigItem::EccPos; break;
        case kNandCapacity: which = NandConfigItem::Capacity; break;
        case kNandPartition: which = NandConfigItem::Partition; break;
        default: return FALSE;
    }
    tvbuf::NandValueFields values;
    if (!out || !tvbuf::ParseNandConfigLine(line, which, values)) return FALSE;
    if (which == NandConfigItem::Partition) {
        // A partition item writes four strings, so out must point to an array of at least four;
        // slot 0 of the values is skipped.
        for (size_t k = 0; k < 4; ++k) out[k] = values[k + 1];
    } else {
        out[0] = values[0];
    }
    return TRUE;
}

BOOL IsSameDeviceFamily(const CTVWLibrary& library, int32_t selectedDevice, const char name[20]) {
    const TvwDeviceRecord* selected = library.Record(selectedDevice);
    if (!selected || !name) return FALSE;
    for (uint32_t i = 0; i < library.count; ++i) {
        const TvwDeviceRecord& r = *library.Record(static_cast<int32_t>(i));
        // All 20 bytes count, including those behind a terminator, so the name must be padded like
        // the record's. The first match decides; later duplicates are not examined.
        if (std::memcmp(r.Name, name, sizeof r.Name) != 0) continue;
        return r.FamilyId != 0 && selected->FamilyId != 0 && r.FamilyId == selected->FamilyId;
    }
    return FALSE;
}

uint64_t DeviceBufferBytes(const TvwDeviceRecord& record) {
    return DeviceBufferSize(record.Width, record.Size).value_or(0);
}

std::optional<uint32_t> PackIndexOf(const CTVWLibrary& library, int32_t selected) {
    const TvwDeviceRecord* r = library.Record(selected);
    if (!r) return std::nullopt;
    return r->PackIndex;
}

}  // namespace tvw
