// Turns granted capabilities into the allowed and denied command tables. Pure: no GTK.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "runtime/core/capabilities.h"

namespace runtime::bridge {

// A grant of a program: these permissions, to pages of this context in these windows (or web
// views), given as glob patterns over their labels.
struct Capability {
    core::ExecutionContext context;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::vector<std::string> permissions;  // qualified references, e.g. "core:default"
};

// The module name whose command keys a manifest's permissions name: "core:window" gives
// "window", a manifest outside "core" its own key.
std::string module_of_manifest(std::string_view manifest_key);

// Resolves every granted reference through the manifests (sets may name sets) and records one
// entry per capability under each command key its permissions allow or deny; the window and
// web-view patterns are compiled here. Fails on a reference that no manifest holds.
base::Result<core::CapabilitySet> resolve_capabilities(core::Manifests manifests,
                                                       std::span<const Capability> granted);

}  // namespace runtime::bridge
