/*
 * Repairs the text to valid UTF-8 first, so that the walk can step and copy by whole characters.
 */
#include "server/names/shown_text.h"

#include "base/owner.h"

#include <glib.h>

#include <cstddef>

namespace qserver {
inline namespace names {

std::string shown_text(const std::string& text) {
    base::GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    std::string out;
    const char* p = valid.get();
    for (std::size_t chars = 0; *p && chars < 80; p = g_utf8_next_char(p), ++chars) {
        gunichar c = g_utf8_get_char(p);
        if (c < 0x20 || c == 0x7f)
            out.push_back('?');
        else
            out.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    }
    // Stopping before the terminator means the limit cut the text: 80 characters pass whole, 81
    // become 80 and the dots.
    if (*p)
        out += "...";
    return out;
}

}  // namespace names
}  // namespace qserver
