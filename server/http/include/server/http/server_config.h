// What the HTTP server is told at start: where to listen, whom to serve and its limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qserver {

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
};

}  // namespace qserver
