// The web-view module's readers: every web view's label, and the calling web view's (or the one
// named by an optional "label" argument) size and position in its window, in device pixels.
#pragma once

#include "runtime/bridge/command_handler.h"

namespace runtime::window {

void add_webview_commands(bridge::CommandHandlers& handlers);

}  // namespace runtime::window
