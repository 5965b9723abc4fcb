// The HTTP date (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"): the Date header of every answer,
// Last-Modified, and the dates a client sends back (If-Modified-Since, If-Range).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qserver {
inline namespace http {

// In English whatever the locale, as HTTP wants it.
std::string format_http_date(std::time_t t);
// The obsolete forms of a date are not taken (a client that sends them gets the whole file).
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace http
}  // namespace qserver
