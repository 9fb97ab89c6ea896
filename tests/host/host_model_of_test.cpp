// The model behind each model code, and none for the codes outside the five.
#include <gtest/gtest.h>

#include <string>

#include "host/host_models.h"
#include "host/model_facade.h"

namespace {

TEST(HostModelOf, EachCodeItsModelOthersNone) {
    const struct {
        int32_t code;
        const HostModel* model;
    } rows[] = {
        {MODEL_TVZ, &TarvelZModel()}, {MODEL_TVW, &TarvelWModel()}, {MODEL_TVP, &TarvelPModel()},
        {MODEL_TVN, &TarvelNModel()}, {MODEL_TVK, &TarvelKModel()}, {0, nullptr},
        {2, nullptr},                 {7, nullptr},                 {9, nullptr},
        {-1, nullptr},
    };
    for (const auto& r : rows) EXPECT_EQ(HostModelOf(r.code), r.model) << r.code;
}

}  // namespace
