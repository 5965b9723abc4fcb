/*
 * Runs the added actions from a GLib main loop source, which keeps this object's address until the
 * destructor removes it.
 */
#include "hangup.h"

#include <glib-unix.h>

#include <csignal>

namespace qserver {
inline namespace top {

HangupHandler::HangupHandler() : source_(g_unix_signal_add(SIGHUP, on_signal, this)) {}

HangupHandler::~HangupHandler() {
    if (source_)
        g_source_remove(source_);
}

gboolean HangupHandler::on_signal(gpointer data) {
    for (auto& action : static_cast<HangupHandler*>(data)->actions_)
        action();
    // Keeps the source for later signals.
    return G_SOURCE_CONTINUE;
}

}  // namespace top
}  // namespace qserver
