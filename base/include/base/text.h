// Small text rules that several parts share.
#pragma once

#include <string_view>

namespace base {

// `s` without the characters of `blanks` before it, after it, or both (by default the blanks and
// tabs that headers and line-based files allow around a value).
constexpr std::string_view trim_start(std::string_view s, std::string_view blanks = " \t") {
    while (!s.empty() && blanks.find(s.front()) != std::string_view::npos)
        s.remove_prefix(1);
    return s;
}

constexpr std::string_view trim_end(std::string_view s, std::string_view blanks = " \t") {
    while (!s.empty() && blanks.find(s.back()) != std::string_view::npos)
        s.remove_suffix(1);
    return s;
}

constexpr std::string_view trim(std::string_view s, std::string_view blanks = " \t") {
    return trim_end(trim_start(s, blanks), blanks);
}

}  // namespace base
