// What Quorvel grants its page: the core modules' default permissions, to the window "main",
// for pages on the program's own origin.
#pragma once

#include <vector>

#include "capabilities.h"
#include "capability_resolver.h"
#include "result.h"

namespace quorvel {

// The program's one capability.
std::vector<runtime::Capability> granted_capabilities();

// The core manifests with the granted capability resolved against them; the window patterns are
// compiled here, so this runs while the application context is built.
runtime::Result<runtime::CapabilitySet> make_capability_set();

}  // namespace quorvel
