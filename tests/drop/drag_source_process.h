// The desktop-style drag source (tests/tools/drag_source) as a process of its own, like a file
// manager beside the program. It reads what the source reports (see drag_source.cpp) while the
// main loop runs, so that the test can wait for the source and for the window under its drag.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "base/gobject_ptr.h"
#include "pointer.h"

namespace droptest {

class DragSourceProcess {
  public:
    // Starts the helper with these arguments (see drag_source.cpp) and waits until its window is
    // on screen; ready() tells whether it got there.
    explicit DragSourceProcess(const std::vector<std::string>& args);
    ~DragSourceProcess();
    DragSourceProcess(const DragSourceProcess&) = delete;
    DragSourceProcess& operator=(const DragSourceProcess&) = delete;

    bool ready() const { return ready_; }
    Point centre() const { return {x_ + w_ / 2, y_ + h_ / 2}; }
    // The X window of the source's own top level.
    unsigned long window() const { return window_; }

    // How many reports have come so far: a mark for wait_answered().
    size_t mark() const;
    // Waits until the source has sent the drag's position `to` to the window under it (after the
    // reports up to `mark`) and that window has answered. False, with a test failure that says
    // what was missing, when that takes longer than `timeout_ms`.
    bool wait_answered(size_t mark, Point to, int timeout_ms = 20000);
    // Wait until the window under the dragged pointer has answered the drag's last position and
    // its latest answer takes the drop (a release now drops) or refuses it (a release now drops
    // nothing). False, with a test failure, if the drag ended first or the answer did not come.
    bool wait_accepted(int timeout_ms = 20000);
    bool wait_refused(int timeout_ms = 20000);
    // Waits until the source reports the end of a drag (dropped or cancelled) after the ones
    // waited for before.
    bool wait_drag_end(int timeout_ms = 20000);

    struct Report;
    struct Reader;

  private:
    bool wait_answer(bool accepting, int timeout_ms);
    std::string recent() const;

    base::GObjectPtr<GSubprocess> process_;
    std::shared_ptr<Reader> reader_;
    bool ready_ = false;
    int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
    unsigned long window_ = 0;
    size_t ends_waited_ = 0;
};

}  // namespace droptest
