/*
 * Keeps one process-wide set of module names, created on first use; marking a name again changes
 * nothing, and readers get a reference to the live set, not a copy.
 */
#include "runtime/bridge/module_registry.h"

namespace runtime::bridge {
namespace {
std::set<std::string, std::less<>>& modules() {
    static std::set<std::string, std::less<>> registered;
    return registered;
}
}  // namespace

std::vector<std::string> core_module_names() {
    return {"path", "event", "window", "webview", "app", "resources", "image", "menu", "channel"};
}

void mark_module_registered(std::string_view name) {
    modules().emplace(name);
}

const std::set<std::string, std::less<>>& registered_modules() {
    return modules();
}

}  // namespace runtime::bridge
