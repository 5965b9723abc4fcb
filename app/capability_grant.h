// What Quorvel grants its page: the core modules' default permissions, to the window "main",
// for pages on the program's own origin.
#pragma once

#include <vector>

#include "base/result.h"
#include "runtime/bridge/capability_resolver.h"
#include "runtime/core/capabilities.h"

namespace quorvel {

// The program's one capability.
std::vector<runtime::bridge::Capability> granted_capabilities();

// The core manifests with the granted capability resolved against them; the window patterns are
// compiled here, so this runs while the application context is built.
base::Result<runtime::core::CapabilitySet> make_capability_set();

}  // namespace quorvel
