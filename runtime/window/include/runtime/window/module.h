// A module of the shell: a named set of native commands that page scripts may call.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace runtime::window {

class App;

struct Module {
    std::string name;                       // e.g. "window"; command keys are "plugin:<name>|<cmd>"
    std::function<std::string(App&)> init;  // returns an error text, empty on success
};

// The standard modules (bridge::core_module_names()), none with an init hook.
std::vector<Module> core_modules();

}  // namespace runtime::window
