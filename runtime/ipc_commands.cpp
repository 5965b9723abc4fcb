/*
 * Builds the table of native commands on the first call, passing it through four add functions;
 * later calls return the same table.
 */
#include "ipc_commands.h"

#include "core_command_handlers.h"
#include "webview_commands.h"
#include "window_commands.h"

namespace runtime {

const CommandHandlers& implemented_commands() {
    static const CommandHandlers handlers = [] {
        CommandHandlers h;
        add_app_commands(h);
        add_path_commands(h);
        add_window_commands(h);
        add_webview_commands(h);
        return h;
    }();
    return handlers;
}

}  // namespace runtime
