// What the HTTP server is told at start: where to listen, whom to serve and its limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qserver {
inline namespace http {

class MemoryBudget;
class RequestObserver;

inline constexpr unsigned kDefaultConnectionsPerPeer = 256;

struct ServerConfig {
    std::string program = "http-server";  // in log lines and, with the version, the Server header
    std::string version;
    std::string host = "127.0.0.1";  // an IP address or "localhost"
    std::uint16_t port = 0;
    std::vector<std::string> allowed_hosts;    // Host names served besides IP addresses, localhost
    std::vector<std::string> allowed_origins;  // CORS: "*" or origins; the first is the default
    unsigned header_timeout_s = 10;            // from a request's first byte to the end of its head
    unsigned idle_timeout_s = 30;              // a connection with no request under way
    unsigned body_timeout_s = 30;  // no byte of a request body arrives, or no answer byte leaves
    unsigned max_connections = 512;
    // Canonical addresses of reverse proxies whose X-Forwarded-For names the client.
    std::vector<std::string> trusted_proxies;
    // Open connections from one address at most (0: no cap); more are refused at once with 503.
    unsigned max_connections_per_peer = kDefaultConnectionsPerPeer;
    // What the requests hold in memory together (not owned; none: not bounded); the server gives
    // its freed memory back to the system after large amounts were given back to it.
    MemoryBudget* memory_budget = nullptr;
    // Paths whose refusals before routing (401, 403, 429, 413, 503...) are the JSON object
    // {"error": REASON} rather than text: the page reads a failure of its filters request only as
    // JSON, and shows a text answer as a parser's error instead of the reason.
    std::vector<std::string> json_refusal_paths;
    // Told of every answered request (not owned).
    std::vector<RequestObserver*> observers;
};

// The connections a process may hold when `descriptors` files may be open (RLIMIT_NOFILE): all
// but a reserve for the index, staged files and the tree, never fewer than one.
unsigned connections_for_descriptors(std::uint64_t descriptors);

}  // namespace http
}  // namespace qserver
