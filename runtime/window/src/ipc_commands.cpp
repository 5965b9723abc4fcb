/*
 * Collects the handlers of four command groups into one table, built on the first call and kept
 * for the program's life, so callers may hold the reference.
 */
#include "ipc_commands.h"

#include "runtime/bridge/core_command_handlers.h"
#include "webview_commands.h"
#include "window_commands.h"

namespace runtime::window {

const bridge::CommandHandlers& implemented_commands() {
    static const bridge::CommandHandlers handlers = [] {
        bridge::CommandHandlers h;
        bridge::add_app_commands(h);
        bridge::add_path_commands(h);
        add_window_commands(h);
        add_webview_commands(h);
        return h;
    }();
    return handlers;
}

}  // namespace runtime::window
