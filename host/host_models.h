// The host's table of the five programmer models: what the host needs to know
// of each model's control (names, class identity, module file). Every
// per-model text or value of the host belongs here.
#pragma once

#include <span>
#include <string>

#include "platform/wintypes.h"

// How the model's control reaches its programmer units.
enum class ModelLink { Network, Usb };

// The host commands a model's control has beyond those every control has.
struct HostModelTraits {
    bool programVerify;    // program and verify in one command
    bool packages;         // library packages, USB firmware and CRC table downloads
    bool bigNandCrcTable;  // a CRC table of its own for large-page NAND
    bool calibrationBoot;  // boot and calibration firmware download
    bool adapterCheck;     // adapter use count
    bool fileMerge;        // file merge command
    bool sectorSetting;    // sector settings dialog
};

struct HostModel {
    const char* modelName;      // "Tarvel-K"
    const char* shortForm;      // "tvk"
    const char* controlProgId;  // ProgID of the control class
    CLSID controlClsid;         // the control is created by this identifier
    std::string moduleFile;     // control module, beside the program
    const char* netSection;     // settings section of the unit addresses; null for USB models
    const char* helpFile;       // help document beside the program
    ModelLink link;
    HostModelTraits traits;
};

// The models in the host's creation order: Tarvel-Z, Tarvel-W, Tarvel-P,
// Tarvel-N, Tarvel-K.
std::span<const HostModel> HostModels();

const HostModel& TarvelZModel();
const HostModel& TarvelWModel();
const HostModel& TarvelPModel();
const HostModel& TarvelNModel();
const HostModel& TarvelKModel();
