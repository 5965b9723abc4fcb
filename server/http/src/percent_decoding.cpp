/*
 * Decodes percent-encoded text and splits a query string into decoded keys and values. parse_query
 * cuts the raw text at '&' and '=' before it decodes each piece, so an encoded %26 or %3D stays
 * inside its key or value. One malformed escape in either makes the whole query fail with nullopt.
 */
#include "server/http/percent_decoding.h"

#include <glib.h>

namespace qserver {
inline namespace http {

std::optional<std::string> percent_decode(std::string_view s, PlusSign plus) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+' && plus == PlusSign::blank) {
            out.push_back(' ');
            continue;
        }
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // For "%4" at the end, i + 2 equals the size, so it is refused before s[i + 2] is read.
        if (i + 2 >= s.size() || !g_ascii_isxdigit(s[i + 1]) || !g_ascii_isxdigit(s[i + 2]))
            return std::nullopt;
        out.push_back(static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 +
                                        g_ascii_xdigit_value(s[i + 2])));
        i += 2;
    }
    return out;
}

std::optional<Query> parse_query(std::string_view query) {
    Query q;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        // With no '&' left, amp + 1 would wrap to 0 and the loop would never end.
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (item.empty())
            continue;
        auto eq = item.find('=');
        auto key = percent_decode(item.substr(0, eq), PlusSign::blank);
        auto value = percent_decode(eq == std::string_view::npos ? "" : item.substr(eq + 1),
                                    PlusSign::blank);
        if (!key || !value)
            return std::nullopt;
        q[*key] = *value;  // a key given twice: the last value counts
    }
    return q;
}

}  // namespace http
}  // namespace qserver
