// One way to report a failure that can happen: a value or an Error, as std::expected.
// Exceptions are kept for broken invariants.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

// What kind of failure an Error is, for a caller that acts on it: none, or a value of one layer's
// own enum (the file store's, the index's, the HTTP layer's status, std::errc for a system
// call...). The kind remembers its enum: kinds of two enums never compare equal, even where their
// numbers are the same, so a failure of one layer is never taken for another layer's kind.
class ErrorKind {
  public:
    constexpr ErrorKind() = default;
    template <typename Enum>
    requires std::is_enum_v<Enum>
    constexpr ErrorKind(Enum kind)  // implicit: `Error{message, kStoreBlocked}`
        : layer_(&layer_tag<Enum>), value_(static_cast<long long>(kind)) {}

    // The kind as a value of `Enum`; nullopt when it is none or another enum's.
    template <typename Enum>
    requires std::is_enum_v<Enum>
    constexpr std::optional<Enum> as() const {
        if (layer_ != &layer_tag<Enum>)
            return std::nullopt;
        return static_cast<Enum>(value_);
    }

    template <typename Enum>
    requires std::is_enum_v<Enum>
    constexpr bool operator==(Enum kind) const {
        return layer_ == &layer_tag<Enum> && value_ == static_cast<long long>(kind);
    }

  private:
    // One object per enum: its address tells the enums apart.
    template <typename Enum>
    static constexpr char layer_tag = 0;

    const void* layer_ = nullptr;
    long long value_ = 0;
};

struct Error {
    std::string message;
    ErrorKind kind = {};
};

template <typename T>
using Result = std::expected<T, Error>;

// `return base::fail("...")` from a function that returns a Result (Result<void> for one that
// produces nothing).
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error{std::move(message)});
}

// The same with the kind of the failure, a value of the failing layer's own enum.
template <typename Enum>
requires std::is_enum_v<Enum> std::unexpected<Error> fail(Enum kind, std::string message) {
    return std::unexpected<Error>(Error{std::move(message), ErrorKind(kind)});
}

}  // namespace base
