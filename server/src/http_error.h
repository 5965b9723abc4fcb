// The error type of the server's HTTP layer and upload reader: the status to answer with and a
// one-line reason for the client.
#pragma once

#include <expected>
#include <string>

namespace qserver {

struct HttpError {
    int status = 400;
    std::string reason;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

inline std::unexpected<HttpError> http_error(int status, std::string reason) {
    return std::unexpected(HttpError{status, std::move(reason)});
}

}  // namespace qserver
