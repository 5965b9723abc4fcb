/*
 * Maps a page URI to a decoded table entry in three steps: the URI is reduced to a decoded path,
 * the path is expanded into an ordered list of keys, and the first key whose entry exists and
 * decompresses is served. An unknown path therefore still gets status 200 with the root document
 * while that one is readable.
 */
#include "runtime/assets/asset_resolver.h"

#include <glib.h>

#include "base/gobject_ptr.h"
#include "runtime/assets/brotli_codec.h"
#include "runtime/assets/content_type.h"

namespace runtime::assets {
namespace {

// Percent-decodes with GLib; bytes that are not UTF-8 become U+FFFD. A text with a broken
// escape ("%zz") is kept as it stands rather than refused.
std::string percent_decode(std::string_view text) {
    std::string raw(text);
    base::GBytesPtr bytes(
        g_uri_unescape_bytes(raw.c_str(), static_cast<gssize>(raw.size()), nullptr, nullptr));
    if (bytes) {
        gsize size = 0;
        auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
        raw.assign(data ? data : "", size);
    }
    // The explicit length lets a decoded "%00" become U+FFFD too, so the C string copied below is
    // not cut short.
    base::GCharPtr valid(g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size())));
    return std::string(valid.get());
}

}  // namespace

std::string requested_path(std::string_view uri, std::string_view page_origin) {
    // Cut before decoding, so an escaped "%3F" or "%23" stays part of the path.
    uri = uri.substr(0, uri.find_first_of("?#"));
    std::string_view path;
    if (uri.size() > page_origin.size() && uri.starts_with(page_origin))
        path = uri.substr(page_origin.size());
    if (path.ends_with('/'))
        path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    if (decoded.empty())
        return "index.html";
    return decoded.substr(1);
}

// For "docs" the order is "/docs", "/docs.html", "/docs/index.html", "/index.html".
std::vector<std::string> candidate_keys(std::string_view requested) {
    std::string p(requested);
    std::vector<std::string> out;
    for (std::string c : {p, p + ".html", p + "/index.html", std::string("index.html")})
        out.push_back(c.starts_with('/') ? c : "/" + c);
    return out;
}

AssetResponse resolve_asset(std::string_view uri, std::string_view page_origin,
                            const core::AssetTable& table) {
    AssetResponse r;
    std::string path = requested_path(uri, page_origin);
    std::string previous;
    for (const std::string& key : candidate_keys(path)) {
        if (!previous.empty())
            r.fallbacks.push_back("asset " + previous + " not found; trying " + key);
        // Set before the lookup, so absent and undecodable entries are both reported on the next
        // pass.
        previous = key;
        const core::AssetEntry* entry = table.find(key);
        if (!entry)
            continue;
        std::optional<std::string> body = brotli_decode(entry->compressed);
        if (!body)
            continue;  // an entry that does not decode counts as absent
        r.status = 200;
        // Typed by the requested path, not by the key that matched.
        r.content_type = std::string(content_type_for(path, *body));
        r.body = std::move(*body);
        r.served_key = key;
        return r;
    }
    r.status = 500;
    r.content_type = "text/plain";
    r.body = "asset not found: " + path;
    return r;
}

}  // namespace runtime::assets
