// The module manifests of the runtime's core modules, derived from the core command table.
// Pure: no GTK.
#pragma once

#include <string>
#include <string_view>

#include "runtime/core/capabilities.h"

namespace runtime::bridge {

// "allow-" or "deny-" and the command's name with every "_" written as "-":
// permission_identifier("allow", "set_title") == "allow-set-title".
std::string permission_identifier(std::string_view action, std::string_view command);

// A reference to a manifest's set from outside: "core:app" and "default" give "core:app:default".
std::string qualified_reference(std::string_view manifest, std::string_view identifier);

// Ten manifests: "core", whose default set lists the module default sets in table order, and
// one per module ("core:app", ...), each with an "allow-" and a "deny-" permission per command
// and a default set of the "allow-" permissions of its default commands.
core::Manifests core_manifests();

}  // namespace runtime::bridge
