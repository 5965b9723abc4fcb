// The window module's readers (title, sizes, positions, scale factor, state flags, theme,
// monitors, cursor) and its maximize toggle. Each acts on the calling window, or on the window
// named by an optional "label" argument. Sizes and positions are in device pixels.
#pragma once

#include "runtime/bridge/command_handler.h"

namespace runtime::window {

void add_window_commands(bridge::CommandHandlers& handlers);

}  // namespace runtime::window
