#include "pointer.h"

// gtest before the X headers, which define None as a macro.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <string>

#include "drag_source_process.h"
#include "harness.h"

namespace droptest {
namespace {

constexpr int kTimeoutMs = 10000;

Display* display() {
    GdkDisplay* d = gdk_display_get_default();
    return d && GDK_IS_X11_DISPLAY(d) ? gdk_x11_display_get_xdisplay(d) : nullptr;
}

struct PointerState {
    int x = 0, y = 0;
    bool pressed = false;
};

PointerState query() {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    XQueryPointer(display(), DefaultRootWindow(display()), &root, &child, &root_x, &root_y, &win_x,
                  &win_y, &mask);
    return {root_x, root_y, (mask & Button1Mask) != 0};
}

// Sends what was faked and waits until the X server reports the pointer in the state `wanted`
// describes; `what` names that state for the failure message.
template <typename Wanted>
void wait_for_server(Wanted wanted, const std::string& what) {
    XSync(display(), False);
    PointerState last;
    if (pagetest::spin_until([&] { return wanted(last = query()); }, kTimeoutMs))
        return;
    ADD_FAILURE() << "the X server did not report " << what << " within " << kTimeoutMs
                  << " ms: the pointer is at (" << last.x << ", " << last.y << "), its button "
                  << (last.pressed ? "down" : "up");
}

// The top-level window under `p` that a drag source finds there: the topmost viewable child of the
// root that holds the point, leaving out override-redirect windows (the drag's icon among them).
// Windows of other clients may go at any time: their errors are trapped.
Window top_level_at(Point p) {
    Display* d = display();
    GdkDisplay* gdk = gdk_display_get_default();
    gdk_x11_display_error_trap_push(gdk);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count))
        count = 0;
    for (unsigned int i = count; i-- > 0 && !found;) {  // top of the stack first
        XWindowAttributes a;
        if (XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable &&
            !a.override_redirect && p.x >= a.x && p.y >= a.y &&
            p.x < a.x + a.width + 2 * a.border_width && p.y < a.y + a.height + 2 * a.border_width)
            found = children[i];
    }
    if (children)
        XFree(children);
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return found;
}

// Whether the window takes part in drags (has XdndAware, itself or through its XdndProxy).
bool takes_drags(Window w) {
    Display* d = display();
    GdkDisplay* gdk = gdk_display_get_default();
    const auto property = [&](Window of, const char* name) -> unsigned long {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        unsigned long value = 0;
        if (XGetWindowProperty(d, of, XInternAtom(d, name, False), 0, 1, False, AnyPropertyType,
                               &type, &format, &items, &after, &data) == Success &&
            data) {
            if (format == 32 && items == 1)
                value = *reinterpret_cast<unsigned long*>(data);
            XFree(data);
        }
        return value;
    };
    gdk_x11_display_error_trap_push(gdk);
    const Window proxy = property(w, "XdndProxy");
    const bool aware = property(proxy ? proxy : w, "XdndAware") != 0;
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return aware;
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
    const size_t mark = drag_ ? drag_->mark() : 0;
    XTestFakeMotionEvent(display(), -1, p.x, p.y, CurrentTime);
    wait_for_server([&](const PointerState& s) { return s.x == p.x && s.y == p.y; },
                    "the pointer at (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")");
    if (!drag_)
        return;
    const Window under = top_level_at(p);
    if (under && under != drag_->window() && takes_drags(under))
        drag_->wait_answered(mark, p);
}

void Pointer::press() {
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    wait_for_server([](const PointerState& s) { return s.pressed; }, "the button down");
}

void Pointer::release() {
    drag_ = nullptr;
    XTestFakeButtonEvent(display(), 1, False, CurrentTime);
    wait_for_server([](const PointerState& s) { return !s.pressed; }, "the button up");
}

void Pointer::glide(Point from, Point to, int steps) {
    for (int i = 1; i <= steps; ++i) {
        // Multiplying before dividing lands the last step exactly on the target: 0 to 10 in 4
        // steps visits 2, 5, 7, 10.
        move_to({from.x + (to.x - from.x) * i / steps, from.y + (to.y - from.y) * i / steps});
    }
}

}  // namespace droptest
