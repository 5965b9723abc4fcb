// Content types for the page's files. Pure: no GTK.
#pragma once

#include <string_view>

namespace runtime::assets {

// True when the bytes begin like an HTML document (a doctype or an <html> tag).
bool looks_like_html(std::string_view body);

// The type for a requested path, by the extension after its last "."; "text/html" when unknown.
std::string_view type_for_extension(std::string_view path);

// An HTML document is typed by its content; everything else by the requested path's extension,
// so plain style-sheet or script text is never typed by content.
std::string_view content_type_for(std::string_view requested_path, std::string_view body);

}  // namespace runtime::assets
