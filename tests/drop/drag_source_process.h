// The desktop-style drag source (tests/tools/drag_source) as a process of its own, like a file
// manager beside the program.
#pragma once

#include <gio/gio.h>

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

    bool ready() const { return ready_; }
    Point centre() const { return {x_ + w_ / 2, y_ + h_ / 2}; }
    // Waits until the window under the dragged pointer has said it takes the drop, so that a
    // release now drops; false if the drag ended first.
    bool wait_accepted();
    // Waits until the source reports the end of a drag (dropped or cancelled).
    bool wait_drag_end();

  private:
    std::string next_line();

    base::GObjectPtr<GSubprocess> process_;
    base::GObjectPtr<GDataInputStream> out_;
    bool ready_ = false;
    int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
};

}  // namespace droptest
