// The small text rules that HTTP heads and multipart part heads share (RFC 9110 tokens and
// optional white space).
#pragma once

#include "base/text.h"

#include <glib.h>

#include <string_view>

namespace qserver {
inline namespace http {

// A character allowed in a token (a field name, a method, a parameter name).
inline bool is_tchar(unsigned char c) {
    return g_ascii_isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// `s` without the blanks and tabs around it.
using base::trim;

}  // namespace http
}  // namespace qserver
