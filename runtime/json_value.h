// JSON values for the bridge, on json-glib: an owner type for nodes, parsing of a call's
// arguments and builders for results. Pure: no GTK.
#pragma once

#include <json-glib/json-glib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

namespace runtime {

struct JsonNodeDeleter {
    void operator()(JsonNode* n) const { json_node_unref(n); }
};
using JsonNodePtr = std::unique_ptr<JsonNode, JsonNodeDeleter>;

inline constexpr int kMaxJsonDepth = 64;

// A call's arguments: an empty body is an empty object; anything else must be a JSON object,
// valid UTF-8, nested at most kMaxJsonDepth deep, with no NUL character in any string or member
// name (strings reach commands whole or not at all).
Result<JsonNodePtr> parse_arguments(std::string_view body);

// Compact JSON text of a node.
std::string json_text(const JsonNode* node);

JsonNodePtr json_null();
JsonNodePtr json_bool(bool value);
JsonNodePtr json_int(std::int64_t value);
JsonNodePtr json_double(double value);
JsonNodePtr json_string(std::string_view value);
JsonNodePtr json_object(std::vector<std::pair<std::string, JsonNodePtr>> members);
JsonNodePtr json_array(std::vector<JsonNodePtr> items);

// Argument readers. A missing member gives nullopt; a member of the wrong type an error.
Result<std::optional<std::string>> string_argument(const JsonNode* args, const char* name);
Result<std::optional<double>> number_argument(const JsonNode* args, const char* name);
Result<std::optional<std::vector<std::string>>> string_list_argument(const JsonNode* args,
                                                                     const char* name);

}  // namespace runtime
