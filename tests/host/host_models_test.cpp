// The host's rows of the five models: each complete for its link, and no two
// models sharing a name, a class, a module or a help file.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "host/host_models.h"

namespace {

std::string GuidText(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

TEST(HostModelsTable, RowsCompleteAndUnique) {
    std::set<std::string> names, shortForms, progIds, classes, modules, helpFiles, netSections;
    for (const HostModel& m : HostModels()) {
        SCOPED_TRACE(m.modelName ? m.modelName : "(no name)");
        ASSERT_TRUE(m.modelName && m.shortForm && m.controlProgId && m.helpFile);
        EXPECT_TRUE(names.insert(m.modelName).second);
        EXPECT_TRUE(shortForms.insert(m.shortForm).second);
        EXPECT_TRUE(progIds.insert(m.controlProgId).second);
        EXPECT_TRUE(classes.insert(GuidText(m.controlClsid)).second);
        EXPECT_TRUE(modules.insert(m.moduleFile).second);
        EXPECT_TRUE(helpFiles.insert(m.helpFile).second);
        // A networked model keeps its unit addresses in a section of its own;
        // a USB model has none.
        if (m.link == ModelLink::Network) {
            ASSERT_NE(m.netSection, nullptr);
            EXPECT_TRUE(netSections.insert(m.netSection).second);
        } else {
            EXPECT_EQ(m.netSection, nullptr);
        }
    }
    EXPECT_EQ(names.size(), 5u);
}

}  // namespace
