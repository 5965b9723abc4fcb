// A module of the runtime: a named set of native commands that page scripts may call.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace runtime::window {

class App;

struct Module {
    std::string name;  // e.g. "window"; command keys are "plugin:<name>|<cmd>"
    std::function<base::Result<void>(App&)> init;
};

// The standard modules (bridge::core_module_names()), none with an init hook.
std::vector<Module> core_modules();

}  // namespace runtime::window
