// Percent-decoding (RFC 3986) of request paths and of queries read as form fields.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qserver {
inline namespace http {

enum class PlusSign { kept, blank };

// `text` with each "%XX" replaced by its byte (and "+" by a blank when asked); nullopt when a "%"
// is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text, PlusSign plus = PlusSign::kept);

using Query = std::map<std::string, std::string>;

// The query of a request target as form fields ("+" is a blank; a key given twice keeps its last
// value); nullopt when malformed.
std::optional<Query> parse_query(std::string_view query);

}  // namespace http
}  // namespace qserver
