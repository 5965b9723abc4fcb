// The access log: one line on stderr per answered request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qserver {
inline namespace http {

// Text as written to the log and into refusals: control characters as "?", empty as "-".
std::string loggable(std::string_view text);

// One line for an answered request; runs of the method and target that could be a token are
// masked (see secret_mask.h).
void log_request(std::string_view peer, std::string_view method, std::string_view target,
                 int status, std::uint64_t body_bytes, double milliseconds);

}  // namespace http
}  // namespace qserver
