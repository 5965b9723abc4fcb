// The bridge from page scripts to native commands, on the private "ipc" scheme.
//
// A call is a request to ipc://localhost/<command key, percent-encoded>, e.g.
// ipc://localhost/plugin%3Awindow%7Ctitle, with the arguments as a JSON body.
#pragma once

#include <webkit2/webkit2.h>

#include "context.h"

namespace runtime {

inline constexpr const char* kIpcScheme = "ipc";

// Registers the "ipc" scheme on the web context and marks it secure. `context` must outlive
// the web context.
void register_ipc_scheme(WebKitWebContext* web_context, const Context& context);

}  // namespace runtime
