/*
 * Turns the body of a call into a JSON node, reads typed arguments from it and builds nodes for
 * results. A body is checked for blankness, encoding, depth and escaped NULs before json-glib
 * parses it, and its root must be an object, which the argument readers rely on. Nodes are owned
 * through JsonNodePtr; the object and array builders take over the nodes passed to them.
 */
#include "json_value.h"

#include "gobject_ptr.h"

namespace runtime {
namespace {

// How deep arrays and objects nest, without parsing: the parser recurses, so very deep input
// is refused before it gets there.
int nesting_depth(std::string_view text) {
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        // Brackets inside a string are text and do not count, so the scan has to follow quotes and
        // escapes.
        if (in_string) {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // For {"a":[[]]} the depth goes 1, 2, 3, and 3 is returned.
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
            // substr stops at the end of the text, so a cut-off escape simply fails to match.
            if (text.substr(i + 1, 5) == "u0000")
                return true;
            // Without this skip, an escaped backslash followed by the plain text u0000 would be
            // taken for a NUL.
            ++i;  // the escaped character, which may be '"' or '\\'
        }
    }
    return false;
}

// The node returned is borrowed from args, which must hold an object; nullptr means the member is
// absent.
JsonNode* member(const JsonNode* args, const char* name) {
    JsonObject* object = json_node_get_object(const_cast<JsonNode*>(args));
    return json_object_has_member(object, name) ? json_object_get_member(object, name) : nullptr;
}

Error wrong_type(const char* name, const char* expected) {
    return Error{std::string("argument \"") + name + "\" must be " + expected};
}

}  // namespace

Result<JsonNodePtr> parse_arguments(std::string_view body) {
    // A body of nothing but whitespace counts as empty and gives an object without members.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return json_object({});
    // With an explicit length, g_utf8_validate also refuses raw NUL bytes in the body.
    if (!g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr))
        return Error{"the arguments are not valid UTF-8"};
    if (nesting_depth(body) > kMaxJsonDepth)
        return Error{"the arguments nest deeper than " + std::to_string(kMaxJsonDepth) + " levels"};
    if (holds_escaped_nul(body))
        return Error{"the arguments hold a NUL character (\\u0000), which no command takes"};
    auto parser = GObjectPtr<JsonParser>::adopt(json_parser_new_immutable());
    GErrorPtr error;
    // The temporary made by out() hands the error over when the condition has been evaluated, so
    // it can be read inside the branch.
    if (!json_parser_load_from_data(parser.get(), body.data(), static_cast<gssize>(body.size()),
                                    out(error)))
        return Error{std::string("the arguments are not valid JSON: ") +
                     (error ? error->message : "unknown error")};
    JsonNode* root = json_parser_get_root(parser.get());
    if (!root || !JSON_NODE_HOLDS_OBJECT(root))
        return Error{"the arguments must be a JSON object"};
    // The parser owns the root and is released on return; the extra reference keeps the node alive
    // for the caller.
    return JsonNodePtr(json_node_ref(root));
}

std::string json_text(const JsonNode* node) {
    // json_to_string returns an allocated string, which GCharPtr frees after the copy is made.
    GCharPtr text(json_to_string(const_cast<JsonNode*>(node), FALSE));
    return text ? std::string(text.get()) : std::string("null");
}

JsonNodePtr json_null() {
    return JsonNodePtr(json_node_init_null(json_node_alloc()));
}

JsonNodePtr json_bool(bool value) {
    return JsonNodePtr(json_node_init_boolean(json_node_alloc(), value));
}

JsonNodePtr json_int(std::int64_t value) {
    return JsonNodePtr(json_node_init_int(json_node_alloc(), value));
}

JsonNodePtr json_double(double value) {
    return JsonNodePtr(json_node_init_double(json_node_alloc(), value));
}

JsonNodePtr json_string(std::string_view value) {
    // A string_view need not end in NUL, but json-glib reads a C string, so the copy supplies the
    // terminator; text after an embedded NUL is lost.
    const std::string copy(value);
    return JsonNodePtr(json_node_init_string(json_node_alloc(), copy.c_str()));
}

JsonNodePtr json_object(std::vector<std::pair<std::string, JsonNodePtr>> members) {
    JsonObject* object = json_object_new();
    // When a name occurs twice, the later value replaces the earlier one.
    for (auto& [name, value] : members)
        json_object_set_member(object, name.c_str(), value.release());  // takes the node
    JsonNode* node = json_node_alloc();
    json_node_init_object(node, object);
    // The node holds its own reference to the object, so the one from json_object_new is dropped
    // here.
    json_object_unref(object);
    return JsonNodePtr(node);
}

JsonNodePtr json_array(std::vector<JsonNodePtr> items) {
    JsonArray* array = json_array_sized_new(static_cast<guint>(items.size()));
    for (auto& item : items)
        json_array_add_element(array, item.release());  // takes the node
    JsonNode* node = json_node_alloc();
    json_node_init_array(node, array);
    // As with objects, the node keeps the array alive from here on.
    json_array_unref(array);
    return JsonNodePtr(node);
}

Result<std::optional<std::string>> string_argument(const JsonNode* args, const char* name) {
    JsonNode* value = member(args, name);
    if (!value)
        return std::optional<std::string>();
    // A member that is present but null fails this test too: it gives an error, not nullopt.
    if (json_node_get_value_type(value) != G_TYPE_STRING)
        return wrong_type(name, "a string");
    return std::optional<std::string>(json_node_get_string(value));
}

Result<std::optional<double>> number_argument(const JsonNode* args, const char* name) {
    JsonNode* value = member(args, name);
    if (!value)
        return std::optional<double>();
    // json-glib stores 3 as an integer and 3.5 as a double, so both types are accepted; integers
    // beyond 2^53 may be rounded in the conversion.
    const GType type = json_node_get_value_type(value);
    if (type == G_TYPE_INT64)
        return std::optional<double>(json_node_get_int(value));
    if (type == G_TYPE_DOUBLE)
        return std::optional<double>(json_node_get_double(value));
    return wrong_type(name, "a number");
}

Result<std::optional<std::vector<std::string>>> string_list_argument(const JsonNode* args,
                                                                     const char* name) {
    using List = std::optional<std::vector<std::string>>;
    JsonNode* value = member(args, name);
    if (!value)
        return List();
    if (!JSON_NODE_HOLDS_ARRAY(value))
        return wrong_type(name, "an array of strings");
    JsonArray* array = json_node_get_array(value);
    std::vector<std::string> items;
    for (guint i = 0; i < json_array_get_length(array); ++i) {
        JsonNode* item = json_array_get_element(array, i);
        // One wrong item fails the whole list: ["a", 1] gives an error, not a list with "a" alone.
        if (json_node_get_value_type(item) != G_TYPE_STRING)
            return wrong_type(name, "an array of strings");
        items.emplace_back(json_node_get_string(item));
    }
    return List(std::move(items));
}

}  // namespace runtime
