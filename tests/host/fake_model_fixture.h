// A model facade whose chosen models run on copies of the fake control
// module; the test sets what each member answers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "host/model_facade.h"
#include "platform/module.h"
#include "platform/server.h"
#include "tests/host/fixtures/fake_control.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace tvtest {

class FakeModels {
public:
    // Creates the controls of `codes` from fake modules in the test's module
    // folder; the other models stay without a control.
    FakeModels(const TempEnv& env, std::initializer_list<int32_t> codes) {
        const std::string source = platform::JoinPath(TARVEL_BIN_DIR, "fake_control_module.so");
        for (int32_t code : codes) {
            CDispatchWrapper* wrapper = facade.Wrapper(code);
            const std::string path = platform::JoinPath(env.moduleDir(), wrapper->model().moduleFile);
            std::filesystem::copy_file(source, path);
            void* module = platform::LoadModule(path);
            auto answer = module ? reinterpret_cast<FakeControlAnswerFn>(platform::ModuleSymbol(module, "FakeControlAnswer"))
                                 : nullptr;
            auto reset = module ? reinterpret_cast<FakeControlResetFn>(platform::ModuleSymbol(module, "FakeControlReset"))
                                : nullptr;
            if (!answer || !reset) {
                ADD_FAILURE() << "cannot load " << path;
                continue;
            }
            answers_[code] = answer;
            reset();
            EXPECT_TRUE(wrapper->Create(host.hwnd())) << wrapper->CreateError();
        }
    }

    // What member `name` of model `code` answers from now on.
    void Answer(int32_t code, const std::string& name, const Variant& v) {
        CDispatchWrapper* wrapper = facade.Wrapper(code);
        for (const auto& m : wrapper->members())
            if (name == m.name) {
                answers_.at(code)(m.id, &v, S_OK);
                return;
            }
        ADD_FAILURE() << "no member " << name;
    }

    RecordingHost host;
    CModelFacade facade;

private:
    std::map<int32_t, FakeControlAnswerFn> answers_;
};

}  // namespace tvtest
