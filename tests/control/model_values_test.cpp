// The rows of model values: each complete, with the values of one link, and no
// two models sharing a name, a file, a mutex or an identity.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "control/core/model_values.h"
#include "control/net/protocol.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_n/tarvel_n_values.h"

namespace {

// The tests below walk this list, so a model has to be added here to be covered by them. The
// pointers lead to the rows themselves, not to copies.
std::vector<const ModelValues*> Rows() { return {&TarvelKValues(), &TarvelNValues()}; }

// Turns an identity into text so that it can go into the same string sets as names and files. The
// zero-padded fields have fixed widths, so two GUIDs give equal text only when they are equal.
std::string GuidText(const GUID& g) {
    // The text takes 8 + 4 + 4 + 16 hex digits and three hyphens, 35 characters, and the
    // terminator, so it fits in 40.
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Reads the fields through pointers to members, so one loop covers a whole table. A text field
// added to ModelValues is checked only once it has an entry here.
TEST(ModelValuesRows, EveryTextIsGiven) {
    using Text = const char* ModelValues::*;
    const struct {
        const char* name;
        Text field;
    } common[] = {
        {"modelName", &ModelValues::modelName},
        {"shortForm", &ModelValues::shortForm},
        {"libraryCacheFile", &ModelValues::libraryCacheFile},
        {"libraryCacheFilePerUnit", &ModelValues::libraryCacheFilePerUnit},
        {"captionError", &ModelValues::captionError},
        {"captionWarning", &ModelValues::captionWarning},
        {"captionInformation", &ModelValues::captionInformation},
        {"captionQuestion", &ModelValues::captionQuestion},
        {"textNotFound", &ModelValues::textNotFound},
        {"mergeEquipmentLine", &ModelValues::mergeEquipmentLine},
        {"drawText", &ModelValues::drawText},
        {"checksumTargetLabel", &ModelValues::checksumTargetLabel},
        {"libraryListLabel", &ModelValues::libraryListLabel},
        {"controlProgId", &ModelValues::controlProgId},
        {"controlTypeName", &ModelValues::controlTypeName},
        {"typeLibVersion", &ModelValues::typeLibVersion},
        {"typeLibName", &ModelValues::typeLibName},
        {"typeLibHelpFile", &ModelValues::typeLibHelpFile},
        {"propPageProgId", &ModelValues::propPageProgId},
        {"propPageTypeName", &ModelValues::propPageTypeName},
        {"aboutCaption", &ModelValues::aboutCaption},
        {"aboutText", &ModelValues::aboutText},
        {"fileVersion", &ModelValues::fileVersion},
        {"fileDescription", &ModelValues::fileDescription},
        {"internalName", &ModelValues::internalName},
        {"originalFilename", &ModelValues::originalFilename},
    };
    using NetText = const char* NetLinkValues::*;
    // Kept apart from the common table because these fields belong to the object behind row->net,
    // which is null on a row with a USB link.
    const struct {
        const char* name;
        NetText field;
    } net[] = {
        {"protocolToken", &NetLinkValues::protocolToken},
        {"restartDataKey", &NetLinkValues::restartDataKey},
        {"restartExeKey", &NetLinkValues::restartExeKey},
        {"lowestCompressedFirmware", &NetLinkValues::lowestCompressedFirmware},
        {"connectionMutex", &NetLinkValues::connectionMutex},
        {"packageListFile", &NetLinkValues::packageListFile},
        {"packageControlFile", &NetLinkValues::packageControlFile},
        {"packageControlEntry", &NetLinkValues::packageControlEntry},
        {"textNotNetworkMode", &NetLinkValues::textNotNetworkMode},
        {"textUartMode", &NetLinkValues::textUartMode},
        {"unitLabelFormat", &NetLinkValues::unitLabelFormat},
        {"networkUnit1Label", &NetLinkValues::networkUnit1Label},
        {"networkUnit2Label", &NetLinkValues::networkUnit2Label},
    };
    for (const ModelValues* row : Rows()) {
        SCOPED_TRACE(row->modelName);
        // The pointer is tested before its first character, so a null text fails the check instead
        // of being read, and an empty one fails as well.
        for (const auto& f : common) EXPECT_TRUE(row->*f.field && *(row->*f.field)) << f.name;
        EXPECT_NE(row->members, nullptr);
        // A row has the values of exactly one link.
        ASSERT_NE(row->net == nullptr, row->usb == nullptr);
        if (row->net) {
            for (const auto& f : net) EXPECT_TRUE(row->net->*f.field && *(row->net->*f.field)) << f.name;
        } else {
            // The assertion above has shown that exactly one link is given, so with net null this
            // pointer can be dereferenced.
            const UsbLinkValues& usb = *row->usb;
            EXPECT_NE(usb.vendorId, 0);
            EXPECT_NE(usb.productId, 0);
            // slotMutex is tested for null before strstr reads it. It must also contain a %s, so a
            // plain name without one fails.
            EXPECT_TRUE(usb.searchMutex && usb.slotMutex && std::strstr(usb.slotMutex, "%s"));
            EXPECT_TRUE(usb.chipFirmware && usb.chipFirmwareFallback);
            // An empty list would let the loop below pass without looking at a single set, so it
            // is ruled out first.
            EXPECT_FALSE(usb.firmwareSets.empty());
            for (const UsbFirmwareSet& set : usb.firmwareSets) EXPECT_TRUE(set.firmware);
            EXPECT_TRUE(usb.commandTimeoutMs && usb.operationPollMs && usb.blockTimeoutMs && usb.eepromTimeoutMs);
        }
    }
}

// Compares a value only with the same kind of value on the other rows. Each entry turns its value
// into a string, so texts and GUIDs share one loop.
TEST(ModelValuesRows, NoTwoModelsShareANameFileMutexOrIdentity) {
    const struct {
        const char* what;
        // The lambdas capture nothing, so they convert to this plain function pointer. They build
        // a std::string straight from the row's text, which must not be null; EveryTextIsGiven
        // checks those fields.
        std::string (*of)(const ModelValues&);
    } keys[] = {
        {"model name", [](const ModelValues& v) { return std::string(v.modelName); }},
        {"short form", [](const ModelValues& v) { return std::string(v.shortForm); }},
        {"library cache file", [](const ModelValues& v) { return std::string(v.libraryCacheFile); }},
        {"per-unit library cache file", [](const ModelValues& v) { return std::string(v.libraryCacheFilePerUnit); }},
        {"control ProgID", [](const ModelValues& v) { return std::string(v.controlProgId); }},
        {"property page ProgID", [](const ModelValues& v) { return std::string(v.propPageProgId); }},
        {"type library name", [](const ModelValues& v) { return std::string(v.typeLibName); }},
        {"module file", [](const ModelValues& v) { return std::string(v.originalFilename); }},
        {"control class", [](const ModelValues& v) { return GuidText(v.controlClsid); }},
        {"property page class", [](const ModelValues& v) { return GuidText(v.propPageClsid); }},
        {"type library", [](const ModelValues& v) { return GuidText(v.typeLibId); }},
        {"dispatch interface", [](const ModelValues& v) { return GuidText(v.dispatchIid); }},
        {"event interface", [](const ModelValues& v) { return GuidText(v.eventsIid); }},
        {"link mutex",
         [](const ModelValues& v) { return std::string(v.net ? v.net->connectionMutex : v.usb->searchMutex); }},
    };
    for (const auto& key : keys) {
        // A new set for each key, so a short form equal to another row's model name is no clash.
        // insert reports false in second when the value is already there, and the message then
        // names the later of the two rows.
        std::set<std::string> seen;
        for (const ModelValues* row : Rows())
            EXPECT_TRUE(seen.insert(key.of(*row)).second) << key.what << " of " << row->modelName << " is taken";
    }
    // The identities of one control differ from each other as well.
    for (const ModelValues* row : Rows()) {
        // A set keeps equal texts once, so five different identities give a size of 5, while a
        // dispatch interface equal to the event interface, for example, would give 4.
        const std::set<std::string> ids{GuidText(row->controlClsid), GuidText(row->propPageClsid),
                                        GuidText(row->typeLibId), GuidText(row->dispatchIid),
                                        GuidText(row->eventsIid)};
        EXPECT_EQ(ids.size(), 5u) << row->modelName;
    }
}

// The RESTART request a networked control sends carries its row's keys.
TEST(ModelValuesRows, RestartRequestCarriesTheRowKeys) {
    for (const ModelValues* row : Rows()) {
        // The token and the restart keys are part of the network values, so a row without them has
        // no such request to build.
        if (!row->net) continue;
        std::string frame;
        // The two answers differ on purpose of the check: with YES for the data key and NO for the
        // program key, keys or values in swapped order would not match.
        ASSERT_GT(BuildRequest(row->net->protocolToken, frame, ProtocolCommand::RESTART, {"YES", "NO"}), 0u);
        // For Tarvel-N this gives &TVNDAT:YES&TVNEXE:NO. It is searched for inside the frame, so
        // the length digits and the token in front play no part here.
        const std::string keys =
            std::string("&") + row->net->restartDataKey + ":YES&" + row->net->restartExeKey + ":NO";
        EXPECT_NE(frame.find(keys), std::string::npos) << frame;
    }
}

}  // namespace
