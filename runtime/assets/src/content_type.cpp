/*
 * Chooses the MIME type of an asset from its body and its requested path. The body is asked first:
 * if it opens like an HTML document, the answer is text/html whatever the path says. Otherwise the
 * extension is looked up in a fixed table, and a path without a listed extension also gives
 * text/html. The returned views point at string literals, so they stay valid after the arguments
 * are gone.
 */
#include "runtime/assets/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace runtime::assets {
namespace {

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        // tolower is undefined for negative values other than EOF, which a plain char above 0x7F
        // can be; hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

}  // namespace

bool looks_like_html(std::string_view body) {
    if (body.starts_with("\xEF\xBB\xBF"))
        body.remove_prefix(3);
    while (!body.empty() && std::isspace(static_cast<unsigned char>(body.front())))
        body.remove_prefix(1);
    for (std::string_view marker : {"<!doctype html", "<html"}) {
        if (!starts_with_ci(body, marker))
            continue;
        // The marker must end there: "<htmlfoo" is not an HTML tag.
        if (body.size() == marker.size())
            return true;
        char next = body[marker.size()];
        if (next == '>' || std::isspace(static_cast<unsigned char>(next)))
            return true;
    }
    return false;
}

std::string_view type_for_extension(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/vnd.microsoft.icon"},
        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"},
        {"txt", "text/plain"},
    }};
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: in "/v1.2/about" the dot is at 3 and the
    // slash at 5, so there is no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot))
        return "text/html";
    std::string_view ext = path.substr(dot + 1);
    for (const auto& [e, type] : kTypes)
        if (e == ext)
            return type;
    return "text/html";
}

// An HTML page given out for "/app.js" is therefore typed text/html, not text/javascript.
std::string_view content_type_for(std::string_view requested_path, std::string_view body) {
    if (looks_like_html(body))
        return "text/html";
    return type_for_extension(requested_path);
}

}  // namespace runtime::assets
