// Serves the asset table on the runtime's private scheme.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "runtime/core/context.h"

namespace runtime::assets {

// Registers the asset scheme on the web context and marks it secure. The web context shares
// `context` until it lets go of the scheme.
void register_asset_scheme(WebKitWebContext* web_context,
                           std::shared_ptr<const core::Context> context);

}  // namespace runtime::assets
