// The small text rules that HTTP heads and multipart part heads share (RFC 9110 tokens and
// optional white space).
#pragma once

#include <glib.h>

#include <string_view>

namespace qserver {

// A character allowed in a token (a field name, a method, a parameter name).
inline bool is_tchar(unsigned char c) {
    return g_ascii_isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// `s` without the blanks and tabs around it.
inline std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

}  // namespace qserver
