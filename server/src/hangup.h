// SIGHUP, the administrator's "read your files again": the token file, and the audit log reopened
// after a rotation. Handled on the main loop, between requests, so that what it replaces is never
// in use by a request being checked.
#pragma once

#include <glib.h>

#include <functional>
#include <vector>

namespace qserver {
inline namespace top {

class HangupHandler {
  public:
    HangupHandler();
    ~HangupHandler();
    HangupHandler(const HangupHandler&) = delete;
    HangupHandler& operator=(const HangupHandler&) = delete;

    // Run in the order added, at each SIGHUP.
    void add(std::function<void()> action) { actions_.push_back(std::move(action)); }

  private:
    static gboolean on_signal(gpointer self);
    std::vector<std::function<void()>> actions_;
    guint source_ = 0;
};

}  // namespace top
}  // namespace qserver
