/*
 * Turns a bound DISPID into the model's own, looking up only those from remapFrom on.
 */
#include "control/core/model_values.h"

std::optional<DISPID> ModelDispid(const ModelValues& values, DISPID kId) {
    if (values.remapFrom == 0 || kId < values.remapFrom) return kId;
    for (const DispidRemap& r : values.remap)
        if (r.kId == kId) return r.modelId;
    return std::nullopt;
}
