// The arguments of a bridge call, on json-glib: parsing and typed readers. Pure: no GTK.
#pragma once

#include <json-glib/json-glib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace runtime::bridge {

inline constexpr int kMaxJsonDepth = 64;

// A call's arguments: an empty body is an empty object; anything else must be a JSON object,
// valid UTF-8, nested at most kMaxJsonDepth deep, with no NUL character in any string or member
// name (strings reach commands whole or not at all).
base::Result<base::JsonNodePtr> parse_arguments(std::string_view body);

// Argument readers. A missing member gives nullopt; a member of the wrong type an error.
base::Result<std::optional<std::string>> string_argument(const JsonNode* args, const char* name);
base::Result<std::optional<double>> number_argument(const JsonNode* args, const char* name);
base::Result<std::optional<std::vector<std::string>>> string_list_argument(const JsonNode* args,
                                                                           const char* name);

}  // namespace runtime::bridge
