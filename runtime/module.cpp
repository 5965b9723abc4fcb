/*
 * Lists the standard modules in a fixed order, each with an empty init that cannot be called.
 */
#include "module.h"

namespace runtime {

std::vector<Module> core_modules() {
    std::vector<Module> modules;
    for (const char* name :
         {"path", "event", "window", "webview", "app", "resources", "image", "menu", "channel"})
        modules.push_back(Module{name, nullptr});
    return modules;
}

}  // namespace runtime
