// JSON helpers: an owner for json-glib nodes, builders for values, compact text, and quoting of
// strings for answers written directly as text.
#pragma once

#include <json-glib/json-glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/owner.h"

namespace base {

using JsonNodePtr = Owner<JsonNode, json_node_unref>;

// Compact JSON text of a node.
std::string json_text(const JsonNode* node);

JsonNodePtr json_null();
JsonNodePtr json_bool(bool value);
JsonNodePtr json_int(std::int64_t value);
JsonNodePtr json_double(double value);
JsonNodePtr json_string(std::string_view value);
JsonNodePtr json_object(std::vector<std::pair<std::string, JsonNodePtr>> members);
JsonNodePtr json_array(std::vector<JsonNodePtr> items);

// Appends `text` as a JSON string literal, quotes included: quotes, backslashes and control
// characters (DEL too) are escaped, other bytes (UTF-8) kept as they are. No temporary per value:
// a long list answer writes a million of them.
void append_json_string(std::string& out, std::string_view text);

// The same written into a buffer, for answers that manage their own: the literal's exact size,
// the most bytes it can take (every byte escaped as \u00XX), and writing it at `out`, which must
// have room for json_string_size(text) bytes; returns the end of what was written.
std::size_t json_string_size(std::string_view text);
constexpr std::size_t json_string_bound(std::size_t text_size) {
    return 6 * text_size + 2;
}
char* write_json_string(char* out, std::string_view text);

// The same, as a new string.
std::string json_quote(std::string_view text);

}  // namespace base
