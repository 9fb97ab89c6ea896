// The rows of the USB models beside the Tarvel-K one: each complete, and no
// two models sharing a name, a file, a mutex or an identity.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "models/tarvel_p/tarvel_p_values.h"
#include "models/tarvel_p/tvp_dispatch_table.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_z/tarvel_z_values.h"

namespace {

// The pointers outlive this call, so each accessor has to return a reference to an object that
// stays alive, not to a temporary. TarvelKValues is left out on purpose: the completeness test
// makes demands that are meant for these three rows, and the uniqueness test adds that row itself.
std::vector<const ModelValues*> UsbRows() { return {&TarvelWValues(), &TarvelZValues(), &TarvelPValues()}; }

// Reads the same fields from each row through pointers to members, so one table serves all rows. A
// text field added to ModelValues is checked only once it is entered in the table as well.
TEST(UsbModelRows, EveryTextAndIdentityIsGiven) {
    using Text = const char* ModelValues::*;
    const struct {
        const char* name;
        Text field;
    } texts[] = {
        {"modelName", &ModelValues::modelName},
        {"shortForm", &ModelValues::shortForm},
        {"libraryCacheFile", &ModelValues::libraryCacheFile},
        {"libraryCacheFilePerUnit", &ModelValues::libraryCacheFilePerUnit},
        {"captionError", &ModelValues::captionError},
        {"captionWarning", &ModelValues::captionWarning},
        {"captionInformation", &ModelValues::captionInformation},
        {"captionQuestion", &ModelValues::captionQuestion},
        {"textNotFound", &ModelValues::textNotFound},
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
    for (const ModelValues* row : UsbRows()) {
        SCOPED_TRACE(row->modelName);
        // The null test has to come first, since the second half reads the first character. EXPECT
        // lets the loop go on, so one run names all missing texts of a row.
        for (const auto& t : texts) EXPECT_TRUE(row->*t.field && *(row->*t.field)) << t.name;
        EXPECT_NE(row->members, nullptr);
        EXPECT_EQ(row->net, nullptr);
        // ASSERT ends the whole test here, so rows after one without a usb block are not looked at
        // in that run.
        ASSERT_NE(row->usb, nullptr);
        EXPECT_EQ(row->miscStatus, 0x20191u);
        // A set drops duplicates: if two of the five identities were equal, its size would be 4
        // instead of 5.
        const std::set<std::string> ids{row->controlClsid.ToString(), row->propPageClsid.ToString(),
                                        row->typeLibId.ToString(), row->dispatchIid.ToString(),
                                        row->eventsIid.ToString()};
        EXPECT_EQ(ids.size(), 5u);
        // GUID{} is what an identity reads when it was never filled in. The size check alone would
        // let a single one through.
        EXPECT_EQ(ids.count(GUID{}.ToString()), 0u);
    }
}

TEST(UsbModelRows, NoTwoModelsShareANameFileMutexOrIdentity) {
    std::vector<const ModelValues*> rows = UsbRows();
    rows.push_back(&TarvelKValues());
    // Each key is turned into a std::string so that texts are compared by content and not by
    // address, which also means that no text read here may be null. The link mutex comes from the
    // net block where a row has one and from the usb block otherwise, so a row needs at least one
    // of the two.
    const struct {
        const char* what;
        std::string (*of)(const ModelValues&);
    } keys[] = {
        {"model name", [](const ModelValues& v) { return std::string(v.modelName); }},
        {"short form", [](const ModelValues& v) { return std::string(v.shortForm); }},
        {"library cache file", [](const ModelValues& v) { return std::string(v.libraryCacheFile); }},
        {"control ProgID", [](const ModelValues& v) { return std::string(v.controlProgId); }},
        {"property page ProgID", [](const ModelValues& v) { return std::string(v.propPageProgId); }},
        {"type library name", [](const ModelValues& v) { return std::string(v.typeLibName); }},
        {"module file", [](const ModelValues& v) { return std::string(v.originalFilename); }},
        {"control class", [](const ModelValues& v) { return v.controlClsid.ToString(); }},
        {"property page class", [](const ModelValues& v) { return v.propPageClsid.ToString(); }},
        {"type library", [](const ModelValues& v) { return v.typeLibId.ToString(); }},
        {"dispatch interface", [](const ModelValues& v) { return v.dispatchIid.ToString(); }},
        {"event interface", [](const ModelValues& v) { return v.eventsIid.ToString(); }},
        {"watched device class", [](const ModelValues& v) { return v.deviceInterfaceClass.ToString(); }},
        {"link mutex",
         [](const ModelValues& v) { return std::string(v.net ? v.net->connectionMutex : v.usb->searchMutex); }},
    };
    for (const auto& key : keys) {
        // The set starts empty for each key, so a value may occur under two different keys of one
        // row. Within a key, insert reports false for a value already there, and the message names
        // the later of the two rows.
        std::set<std::string> seen;
        for (const ModelValues* row : rows)
            EXPECT_TRUE(seen.insert(key.of(*row)).second) << key.what << " of " << row->modelName << " is taken";
    }
}

// What the Tarvel-P row gives its control and the host.
TEST(UsbModelRows, TarvelPRegistrationAndTexts) {
    const ModelValues& p = TarvelPValues();
    // A COM host finds the control by this class and by the ProgIDs below, so a changed value here
    // cuts off hosts that already use the control.
    EXPECT_EQ(p.controlClsid.ToString(), "{2D5E0D34-7BA0-4E02-B404-DEB3158063C8}");
    EXPECT_STREQ(p.controlProgId, "TarvelPActiveX.TarvelPActiveXCtrl.1");
    EXPECT_STREQ(p.propPageProgId, "TarvelPActiveX.TarvelPActiveXPropPage.1");
    EXPECT_STREQ(p.typeLibName, "TarvelPActiveXLib");
    EXPECT_STREQ(p.aboutCaption, "About TarvelPActiveX Control");
    EXPECT_STREQ(p.aboutText, "Tarvel-P ActiveX Control, Version 1.1");
    EXPECT_STREQ(p.originalFilename, "TarvelPActiveX.OCX");
    // Compared by address: the row must point at the TarvelPMembers table itself, not at a copy
    // with equal entries.
    EXPECT_EQ(p.members, &TarvelPMembers);
    EXPECT_EQ(p.remapFrom, 0);
    // The editor and selection dialog of the Tarvel-W control.
    EXPECT_EQ(p.traits.editor, TarvelWValues().traits.editor);
    EXPECT_TRUE(p.traits.reportsDeviceEventsDuringCommand);
}

}  // namespace
