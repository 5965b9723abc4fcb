/*
 * Builds the permission manifests of the core modules from the command table. core_manifests gives
 * each module its own manifest, with permissions and a default set, and adds one under
 * kCoreManifest whose default set refers to all the module defaults, so a single reference to it
 * covers them.
 */
#include "runtime/bridge/manifests.h"

#include <algorithm>

#include "runtime/bridge/core_commands.h"

namespace runtime::bridge {
namespace {
constexpr std::string_view kDefaultSet = "default";

// action must be "allow" or "deny": any other text would be filed under the denied commands.
core::Permission command_permission(std::string_view action, std::string_view command) {
    core::Permission p;
    p.identifier = permission_identifier(action, command);
    (action == "allow" ? p.commands_allow : p.commands_deny).emplace_back(command);
    return p;
}

}  // namespace

std::string permission_identifier(std::string_view action, std::string_view command) {
    std::string id = std::string(action) + "-" + std::string(command);
    // The action is left as it is and underscores after it become hyphens: "allow" and "set_size"
    // give "allow-set-size". Commands differing only in '_' and '-' would share an identifier, and
    // emplace would keep the first.
    std::replace(id.begin() + static_cast<std::ptrdiff_t>(action.size()), id.end(), '_', '-');
    return id;
}

std::string qualified_reference(std::string_view manifest, std::string_view identifier) {
    return std::string(manifest) + ":" + std::string(identifier);
}

core::Manifests core_manifests() {
    core::Manifests manifests;
    core::PermissionSet core_default{std::string(kDefaultSet), "", {}};
    for (const ModuleCommands& module : core_module_commands()) {
        const std::string key = core_manifest_key(module.module);
        core::Manifest m;
        core::PermissionSet defaults{std::string(kDefaultSet), "", {}};
        for (const CommandSpec& command : module.commands) {
            for (std::string_view action : {"allow", "deny"}) {
                core::Permission p = command_permission(action, command.name);
                m.permissions.emplace(p.identifier, p);
            }
            // N commands get both permissions above but are left out here. The name is
            // unqualified, as it refers to the same manifest.
            if (command.in_default_set)
                defaults.permissions.push_back(permission_identifier("allow", command.name));
        }
        m.default_set = std::move(defaults);
        manifests.emplace(key, std::move(m));
        // This reference crosses manifests, so it needs the module's key in front of the set's
        // name.
        core_default.permissions.push_back(qualified_reference(key, kDefaultSet));
    }
    core::Manifest core;
    core.default_set = std::move(core_default);
    manifests.emplace(std::string(kCoreManifest), std::move(core));
    return manifests;
}

}  // namespace runtime::bridge
