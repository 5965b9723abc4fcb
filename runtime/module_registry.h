// Which modules the running shell has registered: the bridge offers a module's commands only
// while it is registered. Main thread only.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace runtime {

void mark_module_registered(std::string_view name);
// The names marked so far in this process.
const std::set<std::string, std::less<>>& registered_modules();

}  // namespace runtime
