// The commands of the runtime's core modules: the one table from which the module manifests, their
// permissions and default sets, and the command keys are all derived. Pure data: no GTK.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace runtime::bridge {

struct CommandSpec {
    std::string_view name;  // e.g. "set_title"
    bool in_default_set;    // whether the module's default permission set allows it
};

struct ModuleCommands {
    std::string_view module;  // e.g. "window"; its manifest is "core:window"
    std::span<const CommandSpec> commands;
};

// The core modules that have commands, in the order in which the "core" manifest's default set
// lists their default sets.
std::span<const ModuleCommands> core_module_commands();

// The manifest key of a module: "core:" + module name; the umbrella manifest is "core".
inline constexpr std::string_view kCoreManifest = "core";
std::string core_manifest_key(std::string_view module);

// The key by which a page calls a module's command: "plugin:<module>|<command>".
std::string command_key(std::string_view module, std::string_view command);

}  // namespace runtime::bridge
