// The command line of quorvel-server, read with GOptionContext. Pure: parsing reads no file and
// opens no socket.
#pragma once

#include "base/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qserver {
inline namespace top {

inline constexpr const char* kDefaultOrigin = "quorvel://localhost";
inline constexpr std::uint64_t kDefaultMaxUploadBytes = 4ull << 30;      // 4 GiB
inline constexpr std::uint64_t kDefaultMaxRequestMemory = 256ull << 20;  // 256 MiB

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8080;  // 0 lets the system choose; the address in use is printed at start
    std::string root;           // empty: the default under the user's data directory
    std::vector<std::string> allowed_origins;  // empty: Quorvel's page origin only
    std::uint64_t max_upload_bytes = kDefaultMaxUploadBytes;
    std::vector<std::string> allowed_hosts;  // Host names accepted besides IP addresses, localhost
    unsigned header_timeout_s = 10;          // from a request's first byte to the end of its head
    unsigned idle_timeout_s = 30;            // a connection with no request under way
    unsigned body_timeout_s = 30;  // no byte of a request body arrives, or no answer byte leaves
    unsigned max_connections = 0;  // open connections (0: as many as the descriptor limit allows)
    unsigned max_connections_per_peer = 256;                      // from one address; 0: no cap
    std::uint64_t max_request_memory = kDefaultMaxRequestMemory;  // held by all requests together
    bool seed_demo = false;
    std::uint64_t keep_versions = 0;  // newest versions of a package an upload leaves (0: all)
    std::string index;        // empty: SQLite in the root; else a postgresql:// connection URI
    std::string instance_id;  // with a shared index: this server's name among those on the root
    std::string archive_key;  // a secret key file to sign with; empty: the root's own key
    bool print_archive_key = false;
    // The object store: "s3://BUCKET[/PREFIX]" in place of the root's tree; empty: the tree.
    std::string store;
    std::string s3_bucket, s3_prefix;  // from `store`
    std::string s3_endpoint;           // http(s)://HOST[:PORT]
    std::string s3_region = "us-east-1";
    bool s3_virtual_host = false;
    std::string s3_credentials;  // a credentials file; empty: AWS_* from the environment
    bool s3_redirect_downloads = false;
    std::string tokens;            // the token file; empty: every request is served without a token
    bool allow_anonymous = false;  // serve a non-loopback address without tokens
    std::vector<std::string> trusted_proxies;  // canonical addresses whose X-Forwarded-For counts
    std::string audit_log;                     // empty: none
    std::optional<std::string> metrics_host;   // unset: no metrics served
    std::uint16_t metrics_port = 0;
    bool help = false;
    bool version = false;
};

// Parses argv[1..]. Accepts "--flag value" and "--flag=value". A bad command line fails with
// one line that says why.
base::Result<Options> parse_options(const std::vector<std::string>& args);

// True when `host` (an IP address or "localhost") reaches only this machine.
bool is_loopback(const std::string& host);

// Splits "HOST:PORT", "[V6]:PORT"; a malformed one fails with the reason.
base::Result<std::pair<std::string, std::uint16_t>> parse_listen(const std::string& text);

// The usage text printed by --help.
std::string usage_text();

// The entries of the manual page's OPTIONS section, in roff, from the same table as the usage
// text (server_man_page writes them into the page when the server is built).
std::string man_options();

}  // namespace top
}  // namespace qserver
