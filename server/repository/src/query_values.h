// The rules that the filters and list queries share.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

namespace qserver {
inline namespace repository {

inline bool valid_utf8(const std::string& s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

inline bool all_utf8(std::initializer_list<const std::optional<std::string>*> values) {
    for (const auto* v : values)
        if (*v && !valid_utf8(**v))
            return false;
    return true;
}

inline constexpr const char* kNotUtf8 = "query values must be UTF-8";

}  // namespace repository
}  // namespace qserver
