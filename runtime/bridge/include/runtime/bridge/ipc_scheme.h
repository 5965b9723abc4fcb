// The bridge from page scripts to native commands, on the private "ipc" scheme.
//
// A call is a POST to ipc://localhost/<command key, percent-encoded>, e.g.
// ipc://localhost/plugin%3Awindow%7Ctitle, with the arguments as a JSON object in the body
// (at most 1 MiB; an empty body is no arguments). A body that refers to Blob or File data is
// not one the engine can hand over to the program: the call is answered 400 without running.
// The caller is the page's origin (its Origin header, else the origin of the web view's
// address) and the label of the window that holds the web view. The answer is the command's result
// as JSON (200), or a text message with the status that says why not: 400 malformed, 403 refused,
// 404 not found, 405 not a POST, 501 not implemented (see ipc_router.h). Every answer allows the
// page origin to read it.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "runtime/bridge/command_handler.h"
#include "runtime/core/context.h"

namespace runtime::bridge {

inline constexpr const char* kIpcScheme = "ipc";

// The label of the window that holds a web view, "" for a view of no window.
using ViewLabel = std::string (*)(WebKitWebView* view);

// Registers the "ipc" scheme on the web context and marks it secure and CORS-enabled. Calls go
// to `commands` (a table that lives as long as the program); `label_of` names the calling
// window. The web context, and every call still reading its body, share `context`. A body read
// stops when the calling web view is destroyed, and its call is dropped unanswered.
void register_ipc_scheme(WebKitWebContext* web_context,
                         std::shared_ptr<const core::Context> context,
                         const CommandHandlers& commands, ViewLabel label_of);

}  // namespace runtime::bridge
