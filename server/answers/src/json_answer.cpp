/*
 * Turns a json-glib node tree into JSON text by one recursive walk, in which nested calls append
 * to the same string, so no partial texts are built and joined.
 */
#include "server/answers/json_answer.h"

namespace qserver {
inline namespace answers {

namespace {

void append(std::string& out, JsonNode* node) {
    switch (json_node_get_node_type(node)) {
        case JSON_NODE_OBJECT: {
            JsonObject* object = json_node_get_object(node);
            out += '{';
            // The list itself is the caller's to free, while the names in it still belong to the
            // object, so the object must stay unchanged during the loop.
            base::GListPtr names(json_object_get_members(object));  // in the order added
            for (GList* l = names.get(); l; l = l->next) {
                const auto* name = static_cast<const char*>(l->data);
                if (l != names.get())
                    out += ',';
                base::append_json_string(out, name);
                out += ':';
                append(out, json_object_get_member(object, name));
            }
            out += '}';
            return;
        }
        case JSON_NODE_ARRAY: {
            JsonArray* array = json_node_get_array(node);
            out += '[';
            // An empty array skips the loop and gives "[]"; three elements get commas before i = 1
            // and i = 2 only.
            for (guint i = 0, n = json_array_get_length(array); i < n; ++i) {
                if (i)
                    out += ',';
                append(out, json_array_get_element(array, i));
            }
            out += ']';
            return;
        }
        // Whatever is neither string nor boolean is read as a 64-bit integer, so a double of 2.5
        // would come out as 2.
        case JSON_NODE_VALUE:
            if (json_node_get_value_type(node) == G_TYPE_STRING)
                base::append_json_string(out, json_node_get_string(node));
            else if (json_node_get_value_type(node) == G_TYPE_BOOLEAN)
                out += json_node_get_boolean(node) ? "true" : "false";
            else
                out += std::to_string(json_node_get_int(node));  // the answers hold no fractions
            return;
        case JSON_NODE_NULL:
            out += "null";
            return;
    }
}

}  // namespace

std::string answer_text(const JsonNode* node) {
    std::string out;
    // The cast is there because json-glib's getters take non-const nodes; the walk only reads the
    // tree.
    append(out, const_cast<JsonNode*>(node));
    return out;
}

}  // namespace answers
}  // namespace qserver
