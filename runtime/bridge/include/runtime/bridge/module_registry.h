// Which modules the runtime has registered: the bridge offers a module's commands only
// while it is registered. Main thread only.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::bridge {

// The runtime's standard modules, in registration order: path, event, window, webview, app,
// resources, image, menu, and last the channel module.
std::vector<std::string> core_module_names();

void mark_module_registered(std::string_view name);
// The names marked so far in this process.
const std::set<std::string, std::less<>>& registered_modules();

}  // namespace runtime::bridge
