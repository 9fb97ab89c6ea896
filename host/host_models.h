// The host's table of the five programmer models: what the host needs to know
// of each model's control (names, class identity, module file). Every
// per-model text or value of the host belongs here.
#pragma once

#include <span>
#include <string>

#include "platform/wintypes.h"

struct HostModel {
    const char* modelName;      // "Tarvel-K"
    const char* shortForm;      // "tvk"
    const char* controlProgId;  // ProgID of the control class
    CLSID controlClsid;         // the control is created by this identifier
    std::string moduleFile;     // control module, beside the program
    const char* netSection;     // settings section of the unit addresses; null for USB models
    const char* helpFile;       // help document beside the program
};

// The models in the host's creation order: Tarvel-Z, Tarvel-W, Tarvel-P,
// Tarvel-N, Tarvel-K.
std::span<const HostModel> HostModels();

const HostModel& TarvelZModel();
const HostModel& TarvelWModel();
const HostModel& TarvelPModel();
const HostModel& TarvelNModel();
const HostModel& TarvelKModel();
