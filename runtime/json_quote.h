// A text written as a JSON string literal, quotes included.
#pragma once

#include <string>
#include <string_view>

namespace runtime {

// Escapes quotes, backslashes and control characters; other bytes (UTF-8) stay as they are.
std::string json_quote(std::string_view text);

}  // namespace runtime
