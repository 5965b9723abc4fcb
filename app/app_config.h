// Quorvel's compiled-in settings and the application context built from them.
#pragma once

#include "base/result.h"
#include "runtime/core/context.h"

namespace quorvel {

inline constexpr const char* kAssetScheme = "quorvel";

// The engine settings alone, which start-up needs before the context is built.
runtime::core::EngineConfig engine_config();

runtime::core::Config make_config();

// Builds the whole application context: settings, package information (the version parsed as a
// semantic version), the asset table, the default window icon and the capability set; or why a
// part cannot be built.
base::Result<runtime::core::Context> make_context();

}  // namespace quorvel
