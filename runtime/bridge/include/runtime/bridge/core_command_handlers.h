// The native commands that need no GTK: the app module's identity readers and the path module's
// string commands. Pure.
#pragma once

#include "runtime/bridge/command_handler.h"

namespace runtime::bridge {

// app: name, version, identifier, shell_version, bundle_type.
void add_app_commands(CommandHandlers& handlers);
// path: basename, dirname, extname, is_absolute, join, normalize.
void add_path_commands(CommandHandlers& handlers);

}  // namespace runtime::bridge
