// Percent-decoding and query reading, against GLib's own unescaping: both must accept the same
// texts and give the same bytes; a form field's "+" is a blank, "%2B" a plus.
#include "server/http/percent_decoding.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

std::optional<std::string> glib_unescape(const std::string& text) {
    GBytes* bytes =
        g_uri_unescape_bytes(text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr);
    if (!bytes)
        return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string out(data ? data : "", size);
    g_bytes_unref(bytes);
    return out;
}

void check(bool ok, const char* what, std::string_view input) {
    if (ok)
        return;
    std::fprintf(stderr, "%s for \"%.*s\"\n", what, static_cast<int>(input.size()), input.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // GLib reads a C string: texts with NUL are decoded by ours alone.
    if (text.find('\0') == std::string::npos) {
        check(qserver::percent_decode(text) == glib_unescape(text), "paths differ from GLib", text);
        std::string plus_as_escape;
        plus_as_escape.reserve(text.size() * 3);
        for (char c : text) {
            if (c == '+')
                plus_as_escape.append("%20");
            else
                plus_as_escape.push_back(c);
        }
        check(qserver::percent_decode(text, qserver::PlusSign::blank) ==
                  glib_unescape(plus_as_escape),
              "form fields differ from GLib", text);
    }
    // A query reads when each of its fields decodes, and then holds each field's last value.
    auto query = qserver::parse_query(text);
    bool fields_decode = true;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::string_view item = rest.substr(0, rest.find('&'));
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        if (item.empty())
            continue;
        auto eq = item.find('=');
        auto key = qserver::percent_decode(item.substr(0, eq), qserver::PlusSign::blank);
        auto value = qserver::percent_decode(
            eq == std::string_view::npos ? "" : item.substr(eq + 1), qserver::PlusSign::blank);
        fields_decode = fields_decode && key && value;
        if (query && key && value)
            check(query->contains(*key), "a field is missing from the query", text);
    }
    check(query.has_value() == fields_decode, "query accepted or refused wrongly", text);
    return 0;
}
