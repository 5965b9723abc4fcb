// Build-time generator for the installed icons:
//   icon_scale <picture> <size> <out.png>
// writes the picture scaled to size × size pixels as PNG, keeping its alpha channel.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "base/gobject_ptr.h"

// Returns 2 for wrong arguments and 1 when reading, scaling or writing fails, so a build step
// stops on either.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: icon_scale <picture> <size> <out.png>\n");
        return 2;
    }
    std::string_view size_text = argv[2];
    int size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    // from_chars stops at the first character that is no digit and still reports success, so
    // "48px" would pass as 48 without the check that the whole text was used.
    if (ec != std::errc() || end != size_text.data() + size_text.size() || size < 1 ||
        size > 4096) {
        std::fprintf(stderr, "icon_scale: size must be a number from 1 to 4096, not %s\n", argv[2]);
        return 2;
    }

    base::GErrorPtr error;
    auto picture =
        base::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(argv[1], base::out(error)));
    if (!picture) {
        std::fprintf(stderr, "icon_scale: cannot read %s: %s\n", argv[1], error->message);
        return 1;
    }
    // Both sides get the same size, so a picture that is not square is stretched. A failure here
    // sets no GError, hence the fixed message.
    auto scaled = base::GObjectPtr<GdkPixbuf>::adopt(
        gdk_pixbuf_scale_simple(picture.get(), size, size, GDK_INTERP_HYPER));
    if (!scaled) {
        std::fprintf(stderr, "icon_scale: out of memory scaling %s to %d pixels\n", argv[1], size);
        return 1;
    }
    // The final nullptr ends the list of PNG options.
    if (!gdk_pixbuf_save(scaled.get(), argv[3], "png", base::out(error), nullptr)) {
        std::fprintf(stderr, "icon_scale: cannot write %s: %s\n", argv[3], error->message);
        return 1;
    }
    return 0;
}
