/*
 * Keeps module names in one process-wide set, created on first use; marking a name twice changes
 * nothing.
 */
#include "module_registry.h"

namespace runtime {
namespace {
std::set<std::string, std::less<>>& modules() {
    static std::set<std::string, std::less<>> registered;
    return registered;
}
}  // namespace

void mark_module_registered(std::string_view name) {
    modules().emplace(name);
}

const std::set<std::string, std::less<>>& registered_modules() {
    return modules();
}

}  // namespace runtime
