// One way to report a failure that can happen: a value or an Error, as std::expected.
// Exceptions are kept for broken invariants.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

struct Error {
    std::string message;
};

template <typename T>
using Result = std::expected<T, Error>;

// `return base::fail("...")` from a function that returns a Result (Result<void> for one that
// produces nothing).
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace base
