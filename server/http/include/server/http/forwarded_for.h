// The client behind a reverse proxy: X-Forwarded-For is believed only when the connection comes
// from one of the trusted proxies' addresses; anyone else could write any address there.
#pragma once

#include "server/http/http_request.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace http {

// One spelling of an IP address (an IPv4 address mapped into IPv6 as IPv4); nullopt when `text`
// is no IP address.
std::optional<std::string> canonical_address(std::string_view text);

// The key a client's address is counted under by the limits that go per client: an IPv6 address by
// its /64 ("2001:db8:1:2::/64": one host usually holds the whole prefix, so its addresses are one
// client), any other address as it is.
std::string address_counting_key(std::string_view address);

// Whether `peer` (an address as the socket gives it) is one of `trusted` (canonical addresses).
bool is_trusted_proxy(const std::string& peer, const std::vector<std::string>& trusted);

// The address of the client that sent `head` over a connection from `peer`: the peer itself,
// unless it is one of `trusted` (canonical addresses); then the right-most address of
// X-Forwarded-For that is not a trusted proxy (proxies append the address they saw). A
// malformed entry ends the walk: what lies left of it cannot be believed, and the last trusted
// hop is named instead.
std::string client_address(const RequestHead& head, const std::string& peer,
                           const std::vector<std::string>& trusted);

}  // namespace http
}  // namespace qserver
