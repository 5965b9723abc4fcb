// A module of the shell: a named set of native commands that page scripts may call.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace runtime {

class App;

struct Module {
    std::string name;                       // e.g. "window"; command keys are "plugin:<name>|<cmd>"
    std::function<std::string(App&)> init;  // returns an error text, empty on success
};

// The shell's standard modules, in registration order: path, event, window, webview, app,
// resources, image, menu, and last the channel module.
std::vector<Module> core_modules();

}  // namespace runtime
