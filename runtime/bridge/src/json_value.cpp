/*
 * Parses a call's body into a JSON object and reads typed arguments from it. parse_arguments first
 * scans the raw text for what json-glib must not be given, then parses it and insists on an object
 * at the root. The argument readers expect that object and look names up through member. They have
 * three outcomes: an error for a wrong type, an empty optional for an absent name, or the value.
 */
#include "runtime/bridge/json_value.h"

#include "base/gobject_ptr.h"

namespace runtime::bridge {
namespace {

// How deep arrays and objects nest, without parsing: the parser recurses, so very deep input
// is refused before it gets there.
int nesting_depth(std::string_view text) {
    // Brackets inside strings do not count: {"a":[1,"]"]} goes to 1 at the brace and 2 at the
    // bracket, and the quoted one is skipped, so the result is 2.
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // An escape covers exactly one character. In "\\" the second backslash is used up as
            // the escaped one, so the quote after it ends the string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// True when a string of the JSON text holds the escape of a NUL character. The parser keeps
// strings as C strings, so a NUL would silently end one there ("/a\u0000/../x" would read as
// "/a"): such text is refused before parsing. Unescaped control characters are not valid JSON.
bool holds_escaped_nul(std::string_view text) {
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!in_string) {
            in_string = c == '"';
        } else if (c == '"') {
            in_string = false;
        } else if (c == '\\' && i + 1 < text.size()) {
            // substr stops at the end of the text, so a short tail simply does not match.
            if (text.substr(i + 1, 5) == "u0000")
                return true;
            ++i;  // the escaped character, which may be '"' or '\\'
        }
    }
    return false;
}

// args must hold an object. A member set to null is still returned as a node, so only a missing
// name gives a null pointer. The cast is there for json-glib's signature; nothing is changed.
JsonNode* member(const JsonNode* args, const char* name) {
    JsonObject* object = json_node_get_object(const_cast<JsonNode*>(args));
    return json_object_has_member(object, name) ? json_object_get_member(object, name) : nullptr;
}

std::unexpected<base::Error> wrong_type(const char* name, const char* expected) {
    return base::fail(std::string("argument \"") + name + "\" must be " + expected);
}

}  // namespace

base::Result<base::JsonNodePtr> parse_arguments(std::string_view body) {
    // A blank body stands for a call without arguments and gives an empty object, so handlers need
    // no special case.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return base::json_object({});
    // The scans below go byte by byte and rely on this: in valid UTF-8 no byte of a longer
    // character equals a quote, a backslash or a bracket.
    if (!g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr))
        return base::fail("the arguments are not valid UTF-8");
    if (nesting_depth(body) > kMaxJsonDepth)
        return base::fail("the arguments nest deeper than " + std::to_string(kMaxJsonDepth) +
                          " levels");
    if (holds_escaped_nul(body))
        return base::fail("the arguments hold a NUL character (\\u0000), which no command takes");
    auto parser = base::GObjectPtr<JsonParser>::adopt(json_parser_new_immutable());
    base::GErrorPtr error;
    if (!json_parser_load_from_data(parser.get(), body.data(), static_cast<gssize>(body.size()),
                                    out(error)))
        return base::fail(std::string("the arguments are not valid JSON: ") +
                          (error ? error->message : "unknown error"));
    JsonNode* root = json_parser_get_root(parser.get());
    if (!root || !JSON_NODE_HOLDS_OBJECT(root))
        return base::fail("the arguments must be a JSON object");
    // The parser owns the root and is freed on return, so the caller needs its own reference.
    return base::JsonNodePtr(json_node_ref(root));
}

base::Result<std::optional<std::string>> string_argument(const JsonNode* args, const char* name) {
    JsonNode* value = member(args, name);
    if (!value)
        return std::optional<std::string>();
    // Null, numbers, arrays and objects all fail this test, so a caller that wants the default
    // must leave the name out instead of sending null.
    if (json_node_get_value_type(value) != G_TYPE_STRING)
        return wrong_type(name, "a string");
    return std::optional<std::string>(json_node_get_string(value));
}

base::Result<std::optional<double>> number_argument(const JsonNode* args, const char* name) {
    JsonNode* value = member(args, name);
    if (!value)
        return std::optional<double>();
    const GType type = json_node_get_value_type(value);
    // json-glib keeps 3 as an integer and 3.0 as a double, so both types are accepted. Integers
    // beyond 2^53 are rounded: 9007199254740993 becomes 9007199254740992.
    if (type == G_TYPE_INT64)
        return std::optional<double>(json_node_get_int(value));
    if (type == G_TYPE_DOUBLE)
        return std::optional<double>(json_node_get_double(value));
    return wrong_type(name, "a number");
}

base::Result<std::optional<std::vector<std::string>>> string_list_argument(const JsonNode* args,
                                                                           const char* name) {
    using List = std::optional<std::vector<std::string>>;
    JsonNode* value = member(args, name);
    if (!value)
        return List();
    if (!JSON_NODE_HOLDS_ARRAY(value))
        return wrong_type(name, "an array of strings");
    JsonArray* array = json_node_get_array(value);
    std::vector<std::string> items;
    // One item that is not a string refuses the whole list. An empty array gives a present but
    // empty vector, distinct from an absent argument.
    for (guint i = 0; i < json_array_get_length(array); ++i) {
        JsonNode* item = json_array_get_element(array, i);
        if (json_node_get_value_type(item) != G_TYPE_STRING)
            return wrong_type(name, "an array of strings");
        items.emplace_back(json_node_get_string(item));
    }
    return List(std::move(items));
}

}  // namespace runtime::bridge
