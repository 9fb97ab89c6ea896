// The check of a host wrapper's binding against a control's own member table.
#pragma once

#include <gtest/gtest.h>

#include <span>

#include "platform/dispatch.h"

namespace tvtest {

// Every member a wrapper binds has its DISPID, name and types in the
// control's own table, and the live control answers its name lookup with the
// same DISPID.
inline void ExpectBindingEqualsTable(std::span<const platform::MemberInfo> binding,
                                     std::span<const platform::MemberInfo> table, IDispatch* live) {
    ASSERT_NE(live, nullptr);
    platform::MemberTable control(table);
    for (const platform::MemberInfo& m : binding) {
        SCOPED_TRACE(m.name);
        const platform::MemberInfo* c = control.Find(m.id);
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c->name, m.name);
        EXPECT_EQ(c->result, m.result);
        ASSERT_EQ(c->paramCount, m.paramCount);
        for (int i = 0; i < m.paramCount; ++i) {
            EXPECT_EQ(c->params[i].type, m.params[i].type) << "parameter " << i;
            EXPECT_STREQ(c->params[i].name, m.params[i].name) << "parameter " << i;
        }
        DISPID id = 0;
        ASSERT_EQ(live->GetIDsOfNames(m.name, &id), S_OK);
        EXPECT_EQ(id, m.id);
    }
}

}  // namespace tvtest
