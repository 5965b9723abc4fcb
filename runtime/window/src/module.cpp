/*
 * Turns each module name the bridge lists into a record whose empty hook makes registration skip
 * initialisation.
 */
#include "runtime/window/module.h"

#include "runtime/bridge/module_registry.h"

namespace runtime::window {

std::vector<Module> core_modules() {
    std::vector<Module> modules;
    for (std::string& name : bridge::core_module_names())
        modules.push_back(Module{std::move(name), nullptr});
    return modules;
}

}  // namespace runtime::window
