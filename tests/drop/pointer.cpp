/*
 * Sends faked motion and button-one events over GDK's own X connection, and after each one syncs
 * and runs the main loop briefly before the caller goes on.
 */
#include "pointer.h"

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "harness.h"

namespace droptest {
namespace {
Display* display() {
    GdkDisplay* d = gdk_display_get_default();
    return d && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
}

// Lets both this process and the drag source handle what the last step caused.
void settle() {
    XSync(display(), False);
    pagetest::spin_for(15);
}
}  // namespace

Pointer::Pointer() {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // The null test comes first because the query needs an X11 display; the other methods don't
    // repeat it.
    available_ =
        display() && XTestQueryExtension(display(), &event_base, &error_base, &major, &minor);
}

void Pointer::move_to(Point p) {
    XTestFakeMotionEvent(display(), -1, p.x, p.y, CurrentTime);
    settle();
}

void Pointer::press() {
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    settle();
}

void Pointer::release() {
    XTestFakeButtonEvent(display(), 1, False, CurrentTime);
    settle();
}

void Pointer::glide(Point from, Point to, int steps) {
    for (int i = 1; i <= steps; ++i) {
        // Multiplying before dividing lands the last step exactly on the target: 0 to 10 in 4
        // steps visits 2, 5, 7, 10.
        move_to({from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps});
    }
}

}  // namespace droptest
