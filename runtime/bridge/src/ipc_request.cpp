/*
 * Turns a call's URI into a command key, splits a key into module and command, and derives an
 * origin from a URL. The router runs command_key_of and then parse_command_key on its result,
 * while the scheme handler uses origin_of when a request carries no Origin header. The first two
 * report bad input as an error text, origin_of as an empty string.
 */
#include "runtime/bridge/ipc_request.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "base/gobject_ptr.h"

namespace runtime::bridge {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

bool is_name(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '_' || c == '-';
    });
}

}  // namespace

base::Result<std::string> command_key_of(std::string_view uri) {
    // The slash belongs to the prefix, so a longer host name that merely starts like kIpcOrigin
    // does not match.
    const std::string prefix = std::string(kIpcOrigin) + "/";
    if (!uri.starts_with(prefix))
        return base::fail("not a call of " + std::string(kIpcOrigin));
    std::string_view escaped = uri.substr(prefix.size());
    // The query is cut off before unescaping, so an encoded %3F stays part of the key:
    // "plugin%3Aapp%7Cname?x=1" yields "plugin:app|name".
    escaped = escaped.substr(0, escaped.find_first_of("?#"));
    if (escaped.empty())
        return base::fail("the request names no command");

    base::GErrorPtr error;
    // Bytes carry their length, so a decoded %00 reaches the control character test below instead
    // of ending the key early.
    base::GBytesPtr bytes(g_uri_unescape_bytes(
        std::string(escaped).c_str(), static_cast<gssize>(escaped.size()), nullptr, out(error)));
    if (!bytes)
        return base::fail("the command key is not validly percent-encoded");
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    std::string key(data ? data : "", size);
    if (std::any_of(key.begin(), key.end(), [](char c) { return g_ascii_iscntrl(c); }))
        return base::fail("the command key holds control characters");
    if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr))
        return base::fail("the command key is not UTF-8");
    return key;
}

base::Result<CommandName> parse_command_key(std::string_view key) {
    // A key without the prefix is no error here; the router answers it with 404.
    if (!key.starts_with(kPluginPrefix))
        return CommandName{false, "", std::string(key)};
    std::string_view rest = key.substr(kPluginPrefix.size());
    // The split is at the first bar. A second one lands in the command, where is_name refuses it.
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos)
        return base::fail("malformed command key \"" + std::string(key) +
                          "\": expected plugin:<module>|<command>");
    std::string_view module = rest.substr(0, bar), command = rest.substr(bar + 1);
    if (!is_name(module))
        return base::fail("malformed module name in \"" + std::string(key) + "\"");
    if (!is_name(command))
        return base::fail("malformed command name in \"" + std::string(key) + "\"");
    return CommandName{true, std::string(module), std::string(command)};
}

std::string origin_of(std::string_view url) {
    base::GUriPtr parsed(g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!parsed)
        return "";
    const char* host = g_uri_get_host(parsed.get());
    if (!host || !*host)
        return "";
    std::string origin = std::string(g_uri_get_scheme(parsed.get())) + "://" + host;
    if (int port = g_uri_get_port(parsed.get()); port != -1) {
        origin += ':';  // appended apart: GCC 12 warns falsely on ":" + std::string at -O3
        origin += std::to_string(port);
    }
    return origin;
}

}  // namespace runtime::bridge
