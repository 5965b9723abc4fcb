// The web-view module's readers: every web view's label, and the calling web view's (or the one
// named by an optional "label" argument) size and position in its window, in device pixels.
#pragma once

#include "command_handler.h"

namespace runtime {

void add_webview_commands(CommandHandlers& handlers);

}  // namespace runtime
