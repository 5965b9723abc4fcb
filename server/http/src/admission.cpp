/*
 * Decides from header text alone whether a Host is served and which origins are allowed; no state
 * is kept between calls. host_allowed strips the port, letter case and one final dot from a name
 * before comparing it, while origins are compared exactly as sent. allow_origin_value only picks
 * the value to send and refuses nothing itself.
 */
#include "admission.h"

#include <glib.h>

namespace qserver {
inline namespace http {

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed_names) {
    std::string name;
    // An IPv6 address has colons of its own, so the brackets mark where it ends: "[::1]:8080"
    // gives "::1".
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        return g_hostname_is_ip_address(name.c_str());
    }
    auto colon = host.rfind(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        for (char c : port)
            if (!g_ascii_isdigit(c))
                return false;
    }
    for (char& c : name)
        c = g_ascii_tolower(c);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty())
        return false;
    if (name == "localhost" || g_hostname_is_ip_address(name.c_str()))
        return true;
    // Entries are compared as they stand with the lowered name, so they must be lower-case and
    // without a final dot.
    for (const auto& a : allowed_names)
        if (a == name)
            return true;
    return false;
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed_origins) {
    for (const auto& a : allowed_origins)
        if (a == "*" || a == origin)
            return true;
    return false;
}

std::string allow_origin_value(const std::string* origin,
                               const std::vector<std::string>& allowed_origins) {
    if (allowed_origins.empty())
        return "null";
    std::string value = allowed_origins.front();
    // A match does not end the loop, since a later "*" still wins. With A and B listed, origin B
    // gets B and an unlisted one gets A.
    for (const auto& a : allowed_origins) {
        if (a == "*")
            return "*";
        if (origin && a == *origin)
            value = a;
    }
    return value;
}

}  // namespace http
}  // namespace qserver
