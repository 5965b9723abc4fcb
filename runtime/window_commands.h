// The window module's readers (title, sizes, positions, scale factor, state flags, theme,
// monitors, cursor) and its maximize toggle. Each acts on the calling window, or on the window
// named by an optional "label" argument. Sizes and positions are in device pixels.
#pragma once

#include "command_handler.h"

namespace runtime {

void add_window_commands(CommandHandlers& handlers);

}  // namespace runtime
