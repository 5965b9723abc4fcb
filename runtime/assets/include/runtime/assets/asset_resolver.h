// Turns a request URI of the asset scheme into the response the web view gets. Pure: no GTK.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/asset_table.h"

namespace runtime::assets {

struct AssetResponse {
    int status = 200;          // 200, or 500 when not even the HTML document can be served
    std::string content_type;  // "text/html", "text/css", ... or "text/plain" for the failure
    std::string body;          // the decoded file, or the error text
    std::string served_key;    // the entry that was served; empty on failure
    // One line per fallback taken, for debug-level diagnostics.
    std::vector<std::string> fallbacks;
};

// The path part of a request, decoded: "" for the document itself, else without the leading "/".
std::string requested_path(std::string_view uri, std::string_view page_origin);

// The candidate asset keys for a requested path, in lookup order.
std::vector<std::string> candidate_keys(std::string_view requested);

// Resolves a request URI (e.g. "quorvel://localhost/main.js?x") against the table.
AssetResponse resolve_asset(std::string_view uri, std::string_view page_origin,
                            const core::AssetTable& table);

}  // namespace runtime::assets
