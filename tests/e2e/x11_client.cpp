/*
 * Talks to the X server over one Xlib connection, opened by the constructor and closed by the
 * destructor, to look at other programs' windows from outside. find() gives the window id that the
 * other methods take, and each of them asks the server again, so no window state is kept between
 * calls. A window can vanish between two calls, so the constructor replaces Xlib's default error
 * handler, which would end the process.
 */
#include "x11_client.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/owner.h"

namespace e2e {
namespace {
// What Xlib allocates has to go back through XFree, so each result is wrapped as soon as it is
// known to be set; the early exits below then free it too.
template <typename T>
using XPtr = base::Owner<T, XFree>;
// XDestroyImage is a macro: it calls the image's own destroy function.
using XImagePtr = base::Owner<XImage, [](XImage* image) { XDestroyImage(image); }>;
}  // namespace

// The handler is set for the whole process, so it also covers other displays and stays in place
// after this object is gone.
X11Client::X11Client() : display_(XOpenDisplay(nullptr)) {
    // Windows come and go while they are looked at; a vanished one is simply skipped.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

X11Client::~X11Client() {
    if (display_)
        XCloseDisplay(display_);
}

std::optional<WindowInfo> X11Client::find(const std::string& title) {
    if (!display_)
        return std::nullopt;
    ::Window root = DefaultRootWindow(display_), parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    // Lists only the root's direct children, from the bottom of the stack up, so with several
    // matches the lowest window is returned.
    if (!XQueryTree(display_, root, &root, &parent, &children, &count))
        return std::nullopt;
    XPtr<::Window> owned(children);
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (!XFetchName(display_, children[i], &name) || !name)
            continue;
        XPtr<char> owned_name(name);
        if (title != name)
            continue;
        XWindowAttributes attrs;
        if (!XGetWindowAttributes(display_, children[i], &attrs))
            continue;
        if (attrs.map_state != IsViewable)
            continue;
        return WindowInfo{children[i], attrs.width, attrs.height};
    }
    return std::nullopt;
}

std::optional<std::pair<long, long>> X11Client::icon_size(::Window window) {
    Atom net_wm_icon = XInternAtom(display_, "_NET_WM_ICON", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, net_wm_icon, 0, 1 << 20, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) != Success ||
        !data)
        return std::nullopt;
    XPtr<unsigned char> owned(data);
    // The property is a list of (width, height, pixels...) entries; 32-bit items come as longs.
    const auto* values = reinterpret_cast<const long*>(data);
    std::optional<std::pair<long, long>> best;
    // A 16x16 picture followed by a 32x32 one gives 1284 items: the first entry starts at 0, the
    // next at 2 + 256 = 258, and the loop ends at 258 + 2 + 1024 = 1284. The larger area wins, and
    // a tie keeps the earlier entry.
    for (unsigned long i = 0; i + 2 <= items;) {
        long w = values[i], h = values[i + 1];
        if (w <= 0 || h <= 0)
            break;
        if (!best || w * h > best->first * best->second)
            best = {{w, h}};
        i += 2 + static_cast<unsigned long>(w * h);
    }
    return best;
}

std::pair<int, int> X11Client::origin(::Window window) {
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y};
}

bool X11Client::viewable(::Window window) {
    XWindowAttributes attrs;
    return XGetWindowAttributes(display_, window, &attrs) && attrs.map_state == IsViewable;
}

bool X11Client::shows_content(::Window window) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display_, window, &attrs) || attrs.map_state != IsViewable)
        return false;
    // Reading a window that is not viewable is an X error, hence the check above; a failure after
    // it still comes back as null.
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attrs.width),
                              static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
    if (!image)
        return false;
    XImagePtr owned(image);
    const unsigned long first = XGetPixel(image, 0, 0);
    // With 32 bits a pixel the rows are compared directly, which spares a call per pixel. Each row
    // is found through bytes_per_line, since rows may be padded.
    if (image->bits_per_pixel == 32) {
        for (int y = 0; y < image->height; ++y) {
            const auto* row =
                reinterpret_cast<const uint32_t*>(image->data + y * image->bytes_per_line);
            for (int x = 0; x < image->width; ++x)
                if (row[x] != first)
                    return true;
        }
        return false;
    }
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x)
            if (XGetPixel(image, x, y) != first)
                return true;
    return false;
}

void X11Client::request_close(::Window window) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With no event mask the event goes to the client that created the window. XSendEvent merely
    // queues it, so the flush sends it; the window may still be open on return.
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
}

}  // namespace e2e
