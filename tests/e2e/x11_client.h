// A tiny X11 client for end-to-end tests: finds top-level windows by title, reads their size and
// icon, and asks them to close the way a window manager does (WM_DELETE_WINDOW).
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <utility>

namespace e2e {

struct WindowInfo {
    ::Window id = 0;
    int width = 0, height = 0;
};

class X11Client {
  public:
    X11Client();  // opens $DISPLAY
    ~X11Client();
    X11Client(const X11Client&) = delete;
    X11Client& operator=(const X11Client&) = delete;

    bool connected() const { return display_ != nullptr; }
    // The first top-level window whose title is `title`, if any.
    std::optional<WindowInfo> find(const std::string& title);
    // Width and height of the largest picture in the window's _NET_WM_ICON, if it has one.
    std::optional<std::pair<long, long>> icon_size(::Window window);
    // Whether the window is mapped and all its ancestors are: only then can it take the focus.
    bool viewable(::Window window);
    // Where the window's inside begins on the screen.
    std::pair<int, int> origin(::Window window);
    // Whether the window shows anything yet: its image, as the X server holds it, has more than
    // one colour (an unpainted window is one flat colour). False while it cannot be read.
    bool shows_content(::Window window);
    // Sends WM_DELETE_WINDOW, as a window manager does when the user closes the window.
    void request_close(::Window window);

  private:
    Display* display_ = nullptr;
};

}  // namespace e2e
