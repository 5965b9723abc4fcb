// Whom the server answers: the Host a request names, and the origins whose pages may change data
// and read the answers (CORS).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace http {

// True when the Host header names this server: an IP address, "localhost" or an allowed name.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed_names);

// True when a page of `origin` may change data here ("*" allows every origin).
bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed_origins);

// The Access-Control-Allow-Origin value for a request from `origin` (nullptr: none sent): "*",
// the origin itself when allowed, else the first allowed origin.
std::string allow_origin_value(const std::string* origin,
                               const std::vector<std::string>& allowed_origins);

}  // namespace http
}  // namespace qserver
