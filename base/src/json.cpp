#include "base/json.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace base {

std::string json_text(const JsonNode* node) {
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
    const std::string copy(value);
    return JsonNodePtr(json_node_init_string(json_node_alloc(), copy.c_str()));
}

JsonNodePtr json_object(std::vector<std::pair<std::string, JsonNodePtr>> members) {
    JsonObject* object = json_object_new();
    for (auto& [name, value] : members)
        json_object_set_member(object, name.c_str(), value.release());  // takes the node
    JsonNode* node = json_node_alloc();
    json_node_init_object(node, object);
    json_object_unref(object);
    return JsonNodePtr(node);
}

JsonNodePtr json_array(std::vector<JsonNodePtr> items) {
    JsonArray* array = json_array_sized_new(static_cast<guint>(items.size()));
    for (auto& item : items)
        json_array_add_element(array, item.release());  // takes the node
    JsonNode* node = json_node_alloc();
    json_node_init_array(node, array);
    json_array_unref(array);
    return JsonNodePtr(node);
}

namespace {

// Sixteen bytes, compared all at once (SSE2 on x86-64, NEON on ARM).
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// True when one of the sixteen bytes at `p` is a control character, '"', '\\' or DEL.
bool any_needs_escape16(const char* p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    auto hits = (v < 0x20) | (v == '"') | (v == '\\') | (v == 0x7f);
    std::uint64_t halves[2];
    std::memcpy(halves, &hits, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// The escape of a byte that JSON needs escaped ("\\n", "\\u0001"), or an empty view.
std::string_view escape_of(unsigned char c, char (&buf)[8]) {
    if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7f)
        return {};
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            buf[0] = '\\';
            buf[1] = 'u';
            buf[2] = '0';
            buf[3] = '0';
            buf[4] = kHex[c >> 4];
            buf[5] = kHex[c & 0xf];
            return std::string_view(buf, 6);
        }
    }
}

// Whether any byte of `text` needs an escape, checked sixteen bytes at a time (the last ones
// again with the bytes before them, or padded with blanks): the common value has none and is then
// copied in one go.
bool any_needs_escape(std::string_view text) {
    const char* p = text.data();
    const std::size_t n = text.size();
    if (n < 16) {
        char padded[16];
        std::memset(padded, ' ', sizeof padded);
        std::copy_n(p, n, padded);
        return any_needs_escape16(padded);
    }
    for (std::size_t i = 0; i + 16 <= n; i += 16)
        if (any_needs_escape16(p + i))
            return true;
    return any_needs_escape16(p + n - 16);
}

}  // namespace

std::size_t json_string_size(std::string_view text) {
    std::size_t size = 2 + text.size();
    if (!any_needs_escape(text))
        return size;
    char buf[8];
    for (unsigned char c : text)
        if (auto escape = escape_of(c, buf); !escape.empty())
            size += escape.size() - 1;
    return size;
}

char* write_json_string(char* out, std::string_view text) {
    *out++ = '"';
    if (!any_needs_escape(text)) {
        out = std::copy_n(text.data(), text.size(), out);
        *out++ = '"';
        return out;
    }
    std::size_t run = 0;  // start of the bytes that need no escape
    char buf[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto escape = escape_of(static_cast<unsigned char>(text[i]), buf);
        if (escape.empty())
            continue;
        out = std::copy_n(text.data() + run, i - run, out);
        out = std::copy_n(escape.data(), escape.size(), out);
        run = i + 1;
    }
    out = std::copy_n(text.data() + run, text.size() - run, out);
    *out++ = '"';
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + json_string_size(text), [&](char* p, std::size_t) {
        return static_cast<std::size_t>(write_json_string(p + at, text) - p);
    });
}

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

}  // namespace base
