// The failures of the server's HTTP layer are base::Error values whose kind is the status to
// answer with (an HttpStatus) and whose message is a one-line reason for the client.
#pragma once

#include "base/result.h"

#include <string>

namespace qserver {
inline namespace http {

// The HTTP layer's kind of failure: the status of the answer, 400 to 599.
enum class HttpStatus : int {};

inline std::unexpected<base::Error> http_error(int status, std::string reason) {
    return base::fail(HttpStatus{status}, std::move(reason));
}

// The status that a failure answers with: its own when the HTTP layer named it, else 500 (a
// failure of another layer that reached the HTTP layer unanswered).
inline int status_of(const base::Error& e) {
    auto status = e.kind.as<HttpStatus>();
    return status ? static_cast<int>(*status) : 500;
}

}  // namespace http
}  // namespace qserver
