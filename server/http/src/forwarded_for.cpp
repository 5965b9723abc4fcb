/*
 * Finds the address a request is attributed to when it may have come through reverse proxies.
 * canonical_address gives each address one spelling, so that plain string comparison with the
 * trusted list works; the list's entries must be in that spelling too. client_address starts at
 * the peer and follows X-Forwarded-For back for as long as the hops are trusted.
 */
#include "server/http/forwarded_for.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace qserver {
inline namespace http {

namespace {

using base::trim;

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

std::optional<std::string> canonical_address(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return std::nullopt;
    std::string s(text);
    char out[INET6_ADDRSTRLEN] = "";
    in_addr a4{};
    if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
        ::inet_ntop(AF_INET, &a4, out, sizeof out);
        return std::string(out);
    }
    in6_addr a6{};
    if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1)
        return std::nullopt;
    // An IPv4 address carried in IPv6 is written as plain IPv4, from the last 4 of the 16 bytes,
    // so both forms match the same list entry.
    if (IN6_IS_ADDR_V4MAPPED(&a6))
        ::inet_ntop(AF_INET, a6.s6_addr + 12, out, sizeof out);
    else
        ::inet_ntop(AF_INET6, &a6, out, sizeof out);
    return std::string(out);
}

std::string address_counting_key(std::string_view address) {
    std::string text(address);
    in6_addr a6{};
    if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &a6) != 1 ||
        IN6_IS_ADDR_V4MAPPED(&a6))
        return text;
    // Only the first 64 bits are kept, so all addresses of one /64 network share a key: "::1"
    // becomes "::/64". IPv4 and unreadable text are returned unchanged above.
    std::memset(a6.s6_addr + 8, 0, 8);
    char out[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET6, &a6, out, sizeof out);
    return std::string(out) + "/64";
}

bool is_trusted_proxy(const std::string& peer, const std::vector<std::string>& trusted) {
    return !trusted.empty() && contains(trusted, canonical_address(peer).value_or(peer));
}

std::string client_address(const RequestHead& head, const std::string& peer,
                           const std::vector<std::string>& trusted) {
    if (trusted.empty())
        return peer;
    std::string hop = canonical_address(peer).value_or(peer);
    if (!contains(trusted, hop))
        return peer;
    // Proxies that see several X-Forwarded-For lines join them in order: so does this.
    std::string chain;
    // Names are compared exactly, so the head's field names must already be lower-case.
    for (const auto& [name, value] : head.fields)
        if (name == "x-forwarded-for")
            chain += (chain.empty() ? "" : ",") + value;
    std::string_view rest = chain;
    // Read from the right, as each proxy appends the address it saw, while entries further left
    // may be the client's own invention. With peer P2, chain "X, A, P1" and both proxies trusted,
    // A is returned and X is never read.
    while (!rest.empty()) {
        auto comma = rest.rfind(',');
        std::string_view item =
            trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        auto address = canonical_address(item);
        // An empty or unreadable entry ends the walk, leaving the last trusted hop as the client.
        if (!address)
            break;
        hop = *address;
        if (!contains(trusted, hop))
            return hop;
    }
    return hop;
}

}  // namespace http
}  // namespace qserver
