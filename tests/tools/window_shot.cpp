// Saves what one X window shows as a PNG file, for the screenshots in docs/.
//
//   window_shot WINDOW_ID OUT.png
//
// WINDOW_ID as xdotool prints it (decimal, or hexadecimal with 0x). Exits 1 with a message when
// the window cannot be read or the file cannot be written.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "base/gobject_ptr.h"
#include "base/owner.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: window_shot WINDOW_ID OUT.png\n");
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "window_shot: cannot open the display\n");
        return 1;
    }
    char* end = nullptr;
    const unsigned long id = std::strtoul(argv[1], &end, 0);
    if (end == argv[1] || *end != '\0' || id == 0) {
        std::fprintf(stderr, "window_shot: not a window id: %s\n", argv[1]);
        return 2;
    }
    GdkDisplay* display = gdk_display_get_default();
    auto window =
        base::GObjectPtr<GdkWindow>::adopt(gdk_x11_window_foreign_new_for_display(display, id));
    if (!window) {
        std::fprintf(stderr, "window_shot: no window %s\n", argv[1]);
        return 1;
    }
    auto picture = base::GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_get_from_window(window.get(), 0, 0, gdk_window_get_width(window.get()),
                                   gdk_window_get_height(window.get())));
    if (!picture) {
        std::fprintf(stderr, "window_shot: cannot read window %s (not mapped?)\n", argv[1]);
        return 1;
    }
    base::GErrorPtr error;
    if (!gdk_pixbuf_save(picture.get(), argv[2], "png", base::out(error), nullptr)) {
        std::fprintf(stderr, "window_shot: cannot write %s: %s\n", argv[2], error->message);
        return 1;
    }
    return 0;
}
