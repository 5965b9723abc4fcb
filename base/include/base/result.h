// One way to report a failure that can happen: a value or an Error, as std::expected.
// Exceptions are kept for broken invariants.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

struct Error {
    std::string message;
    // What kind of failure, for a caller that acts on it (0: no particular kind). Each layer
    // names its own codes: the server's HTTP layer the status to answer with, the file tree an
    // errno.
    int code = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// `return base::fail("...")` from a function that returns a Result (Result<void> for one that
// produces nothing).
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

inline std::unexpected<Error> fail(int code, std::string message) {
    return std::unexpected<Error>(Error{std::move(message), code});
}

}  // namespace base
