// The text of a JSON answer built with json-glib's nodes (base/json.h). Written here rather than
// by json-glib's generator, whose escapes differ from the answers' (it writes "\b" and "\f", and
// leaves U+001F unescaped, which is not JSON): every string is quoted by base::append_json_string,
// as in the list answer.
// Compact, members in the order they were added.
#pragma once

#include "base/json.h"

#include <string>

namespace qserver {
inline namespace answers {

std::string answer_text(const JsonNode* node);

}  // namespace answers
}  // namespace qserver
