// Checks of what a control module wrote into the registry store: its classes
// (ProgID, type name, module path) and its type library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "platform/automation.h"
#include "platform/registry.h"
#include "platform/server.h"

namespace tvtest {

struct RegisteredClass {
    CLSID clsid;
    const char* progId;
    const char* typeName;
};

// Each class is found by its ProgID, carries its type name and points at
// `module`; the type library (version 1.0) carries its name and help file.
inline void ExpectModuleRegistered(const std::string& module, std::initializer_list<RegisteredClass> classes,
                                   const GUID& typeLibId, const std::string& typeLibName,
                                   const std::string& helpFile) {
    platform::Registry reg;
    for (const RegisteredClass& c : classes) {
        SCOPED_TRACE(c.progId);
        EXPECT_EQ(platform::ClsidFromProgId(reg, c.progId), c.clsid);
        EXPECT_EQ(reg.GetString("Software\\Classes\\CLSID\\" + c.clsid.ToString(), ""), std::string(c.typeName));
        auto path = platform::ModulePathOfClass(reg, c.clsid);
        ASSERT_TRUE(path);
        EXPECT_TRUE(std::filesystem::equivalent(*path, module)) << *path;
    }
    const std::string typeLibKey = "Software\\Classes\\TypeLib\\" + typeLibId.ToString() + "\\1.0";
    EXPECT_EQ(reg.GetString(typeLibKey, ""), typeLibName);
    EXPECT_EQ(reg.GetString(typeLibKey, "HelpFile"), helpFile);
}

}  // namespace tvtest
