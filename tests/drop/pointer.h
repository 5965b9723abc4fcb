// The real pointer of the test's X display, moved and pressed through the XTest extension as a
// user's mouse would; the page's main loop keeps running between the steps.
#pragma once

namespace droptest {

struct Point {
    int x = 0, y = 0;
};

class Pointer {
  public:
    Pointer();
    bool available() const { return available_; }
    void move_to(Point p);
    void press();
    void release();
    // Moves there in `steps` even steps, letting the main loop run after each.
    void glide(Point from, Point to, int steps);

  private:
    bool available_ = false;
};

}  // namespace droptest
