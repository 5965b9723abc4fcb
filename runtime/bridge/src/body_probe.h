// Whether the engine can hand this process a scheme request's body.
//
// A body that refers to Blob data (a Blob, a File, a form holding a file) is resolved by the
// engine through a registry that only its web and network processes hold: asked for such a
// body here, the engine dereferences the missing registry and takes the program down, and it
// offers no way to ask first. So a forked copy of the program asks: the engine builds the body
// the same way in the copy, and when the copy survives, the program will too.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "base/result.h"

namespace runtime::bridge {

// How long the copy may take before the body counts as unreadable.
inline constexpr guint kBodyProbeTimeoutSeconds = 10;

// Calls `done` on the main loop with success when the body of `request` can be taken, or with
// why not. Cancelling `cancellable` ends the check at once and reports an error.
using BodyProbeDone = std::move_only_function<void(base::Result<void>)>;
void probe_request_body(WebKitURISchemeRequest* request, GCancellable* cancellable,
                        BodyProbeDone done);

}  // namespace runtime::bridge
