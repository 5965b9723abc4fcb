/*
 * Makes one capability for the local context and the window "main", then resolves it against the
 * core manifests; make_context passes a resolution failure on as its own error.
 */
#include "capability_grant.h"

#include "runtime/bridge/manifests.h"

namespace quorvel {

std::vector<runtime::bridge::Capability> granted_capabilities() {
    runtime::bridge::Capability main;
    main.context = runtime::core::ExecutionContext::local();
    main.windows = {"main"};
    main.permissions = {"core:default"};
    return {main};
}

base::Result<runtime::core::CapabilitySet> make_capability_set() {
    return runtime::bridge::resolve_capabilities(runtime::bridge::core_manifests(),
                                                 granted_capabilities());
}

}  // namespace quorvel
