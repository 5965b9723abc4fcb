// The real pointer of the test's X display, moved and pressed through the XTest extension as a
// user's mouse would; the page's main loop keeps running between the steps.
//
// Each step waits for what the X server reports: the pointer at its place, the button down or up.
// While the pointer follows a drag (follow()) and a move puts it over a window that takes part in
// drags (XdndAware) other than the drag source's own, the move also waits until the source has
// sent that window the drag's position and the window has answered: GTK's drag source sends no
// new position while one is unanswered and never sends a skipped one later, so a move made sooner
// would be lost. (Every GTK top level is XdndAware, the source's own too, but over its own the
// source asks itself, with no X messages to wait for.) A wait that times out fails the test and
// says what did not come.
#pragma once

namespace droptest {

class DragSourceProcess;

struct Point {
    int x = 0, y = 0;
};

class Pointer {
  public:
    Pointer();
    bool available() const { return available_; }
    void move_to(Point p);
    void press();
    // Releases the button; a drag followed till now is no longer followed.
    void release();
    // Moves there in `steps` even steps.
    void glide(Point from, Point to, int steps);
    // Follows the drag from `source` (its button pressed) until the release.
    void follow(DragSourceProcess& source) { drag_ = &source; }

  private:
    bool available_ = false;
    DragSourceProcess* drag_ = nullptr;
};

}  // namespace droptest
