/*
 * Builds a fixed list of one capability and resolves it together with the core manifests; a
 * failure to resolve goes back to the caller.
 */
#include "capability_grant.h"

#include "manifests.h"

namespace quorvel {

std::vector<runtime::Capability> granted_capabilities() {
    runtime::Capability main;
    main.context = runtime::ExecutionContext::local();
    main.windows = {"main"};
    main.permissions = {"core:default"};
    return {main};
}

base::Result<runtime::CapabilitySet> make_capability_set() {
    return runtime::resolve_capabilities(runtime::core_manifests(), granted_capabilities());
}

}  // namespace quorvel
