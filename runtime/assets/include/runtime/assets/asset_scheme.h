// Serves the asset table on the runtime's private scheme.
#pragma once

#include <webkit2/webkit2.h>

#include "runtime/core/context.h"

namespace runtime::assets {

// Registers the asset scheme on the web context and marks it secure. `context` must outlive
// the web context.
void register_asset_scheme(WebKitWebContext* web_context, const core::Context& context);

}  // namespace runtime::assets
