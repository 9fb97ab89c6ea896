/*
 * Builds the constant table of the five models once, on first use, and hands it out whole or one
 * row at a time. Two rows are written out here; the other three take their names, identifiers and
 * module files from the value functions of their controls. The enumerators serve as row indexes,
 * so their order and that of the rows must change together.
 */
#include "host/host_models.h"

#include <array>

#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "models/tarvel_w/tarvel_w_values.h"

namespace {

// A new model needs its enumerator before kCount and its row at the same position in Table(). A
// row left out would still compile, as std::array fills the remainder with value-initialized
// entries, whose modelName is null.
enum : size_t { kZ, kW, kP, kN, kK, kCount };

// The module file of a control on this system: its original file name with
// the shared-object suffix in place of ".OCX".
std::string ModuleFileOf(const char* originalFilename) {
    // Only the last dot counts: "A.B.OCX" gives "A.B.so", and a name without a dot just gains the
    // suffix. The argument must not be null, since a std::string is built from it.
    std::string name = originalFilename;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name + ".so";
}

constexpr HostModelTraits kZTraits{.programVerify = false,
                                   .packages = false,
                                   .bigNandCrcTable = false,
                                   .calibrationBoot = true,
                                   .adapterCheck = true,
                                   .fileMerge = true,
                                   .sectorSetting = false};
constexpr HostModelTraits kWTraits{.programVerify = true,
                                   .packages = true,
                                   .bigNandCrcTable = true,
                                   .calibrationBoot = false,
                                   .adapterCheck = true,
                                   .fileMerge = true,
                                   .sectorSetting = true};
constexpr HostModelTraits kPTraits{.programVerify = true,
                                   .packages = true,
                                   .bigNandCrcTable = false,
                                   .calibrationBoot = false,
                                   .adapterCheck = false,
                                   .fileMerge = false,
                                   .sectorSetting = true};
// Shared by both network rows, so a change here alters Tarvel-N and Tarvel-K together.
constexpr HostModelTraits kNetTraits{.programVerify = false,
                                     .packages = false,
                                     .bigNandCrcTable = false,
                                     .calibrationBoot = false,
                                     .adapterCheck = true,
                                     .fileMerge = true,
                                     .sectorSetting = true};

const std::array<HostModel, kCount>& Table() {
    // The Tarvel-W, Tarvel-N and Tarvel-K values come from the controls' own
    // tables, so the host and the controls cannot drift apart.
    static const std::array<HostModel, kCount> table = [] {
        // The rows keep the text pointers of these values, not copies, so the texts must live as
        // long as the table.
        const ModelValues& w = TarvelWValues();
        const ModelValues& n = TarvelNValues();
        const ModelValues& k = TarvelKValues();
        // Columns follow the field order of HostModel. The null before the help file is
        // netSection, which goes with ModelLink::Usb; host_settings.cpp tells networked models by
        // that pointer, not by the link.
        return std::array<HostModel, kCount>{{
            {"Tarvel-Z", "tvz", "TARVELZACTIVEX.TarvelZActiveXCtrl.1",
             MakeGuid("{9AF43F9B-421E-408B-9941-5122A177CFD9}"), "TarvelZActiveX.so", nullptr,
             "Tarvel-Z.html", ModelLink::Usb, kZTraits},
            {w.modelName, w.shortForm, w.controlProgId, w.controlClsid, ModuleFileOf(w.originalFilename), nullptr,
             "Tarvel-W.html", ModelLink::Usb, kWTraits},
            {"Tarvel-P", "tvp", "TarvelPActiveX.TarvelPActiveXCtrl.1",
             MakeGuid("{2D5E0D34-7BA0-4E02-B404-DEB3158063C8}"), "TarvelPActiveX.so", nullptr,
             "Tarvel-P.html", ModelLink::Usb, kPTraits},
            {n.modelName, n.shortForm, n.controlProgId, n.controlClsid, ModuleFileOf(n.originalFilename), "TVNNet",
             "Tarvel-N.html", ModelLink::Network, kNetTraits},
            {k.modelName, k.shortForm, k.controlProgId, k.controlClsid, ModuleFileOf(k.originalFilename), "TVKNet",
             "Tarvel-K.html", ModelLink::Network, kNetTraits},
        }};
    }();
    return table;
}

}  // namespace

// The table has static storage, so this span and the references below stay valid after the call.
std::span<const HostModel> HostModels() { return Table(); }

const HostModel& TarvelZModel() { return Table()[kZ]; }
const HostModel& TarvelWModel() { return Table()[kW]; }
const HostModel& TarvelPModel() { return Table()[kP]; }
const HostModel& TarvelNModel() { return Table()[kN]; }
const HostModel& TarvelKModel() { return Table()[kK]; }
