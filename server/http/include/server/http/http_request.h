// Parsing of an HTTP/1.1 request head and of a chunked request body. Pure: no I/O. Every
// malformed request gets a base::Error with the status to answer (400, 414, 431, 501, 505) and a
// one-line reason, never a silent close.
#pragma once

#include "server/http/http_error.h"
#include "server/names/path_scope.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qserver {
inline namespace http {

struct HeadLimits {
    std::size_t max_line = 8 * 1024;   // request line or one header line, in bytes
    std::size_t max_head = 64 * 1024;  // the whole head
    std::size_t max_fields = 100;      // header lines
};

struct RequestHead {
    std::string method;
    std::string target;  // as sent: path and query
    // Where the path that is routed begins in `target`: past the scheme and authority of an
    // absolute-form target, and past the "/t/…" that stands in the target for a token taken out
    // of the path (see TokenGate).
    std::size_t routed_at = 0;
    std::string path;  // percent-decoded path
    // The host the request is for: the authority of an absolute-form target
    // ("GET http://host/path"), else the Host field; none for HTTP/1.0 without Host.
    std::optional<std::string> authority;
    std::string query;  // raw query, without "?"
    bool http10 = false;
    std::vector<std::pair<std::string, std::string>> fields;  // names lower-cased, values trimmed

    enum class Body { none, length, chunked };
    Body body = Body::none;
    std::uint64_t content_length = 0;
    bool keep_alive = true;
    bool expect_continue = false;
    // The address the request comes from, as the access log names it (the peer, or the client
    // a trusted proxy names); set by the server once the head is read, empty elsewhere.
    std::string client;
    // Who the gate found behind the request (see TokenGate): its token's name (empty without
    // tokens, or for a token that has none) and the stored paths it may reach.
    std::string token_name;
    PathScope scope;

    // The value of a field given once; nullptr when absent.
    const std::string* field(std::string_view name) const;
};

// Finds where a head ends as its bytes arrive, checking the limits on the way, so that a head
// that is too long is refused as soon as it passes them. Scans each byte once.
class HeadScanner {
  public:
    explicit HeadScanner(HeadLimits limits) : limits_(limits) {}
    // `buffer` holds the request from its first byte; it only grows between calls. Returns the
    // offset just past the empty line that ends the head, nullopt while it has not arrived, or
    // the error to answer with.
    base::Result<std::optional<std::size_t>> scan(std::string_view buffer);
    // Blank lines before the request line (allowed between requests), to be dropped.
    std::size_t leading_blank() const { return leading_; }
    void reset() { *this = HeadScanner(limits_); }

  private:
    base::Result<void> check_method_so_far(std::string_view line) const;
    base::Result<void> check_line_limits(std::size_t line_length, std::size_t head_length,
                                         bool first) const;

    HeadLimits limits_;
    std::size_t pos_ = 0, line_start_ = 0, leading_ = 0, lines_ = 0;
};

// Parses a complete head (as delimited by find_head_end).
base::Result<RequestHead> parse_request_head(std::string_view head, const HeadLimits& limits);

// One "name: value" line of a head or a trailer section: the name lower-cased, the value without
// the blanks around it; folded lines, names that are not tokens and control characters refused.
base::Result<std::pair<std::string, std::string>> parse_field_line(std::string_view line);

// Strict Content-Length: digits only, at most 2^63-1.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// Incremental decoder of a chunked body. `feed` takes received bytes and hands decoded data to
// `sink`; it returns how many input bytes it used (all of them unless the body ended). The
// trailer section follows the rules of a head's field lines and its limits; its fields are
// dropped.
class ChunkedDecoder {
  public:
    explicit ChunkedDecoder(HeadLimits limits = {}) : limits_(limits) {}
    template <typename Sink>
    base::Result<std::size_t> feed(std::string_view in, Sink&& sink);
    bool done() const { return state_ == State::done; }

  private:
    enum class State { size, size_bws, size_ext, size_lf, data, data_cr, data_lf, trailer, done };
    using Step = base::Result<std::size_t>;  // input bytes used
    Step step(std::string_view in, std::string_view& data);
    // One function per state; each uses bytes from the front of `in`.
    Step on_size(std::string_view in);
    Step on_size_bws(std::string_view in);
    Step on_size_ext(std::string_view in);
    Step on_size_lf(std::string_view in);
    Step on_data(std::string_view in, std::string_view& data);
    Step on_data_end(std::string_view in);
    Step on_trailer(std::string_view in);
    base::Result<void> end_trailer_line();

    HeadLimits limits_;
    State state_ = State::size;
    std::uint64_t remaining_ = 0;
    int size_digits_ = 0;
    std::size_t line_bytes_ = 0;
    std::string trailer_line_;
    std::size_t trailer_bytes_ = 0, trailer_fields_ = 0;
};

template <typename Sink>
base::Result<std::size_t> ChunkedDecoder::feed(std::string_view in, Sink&& sink) {
    std::size_t used = 0;
    while (used < in.size() && state_ != State::done) {
        std::string_view data;
        auto n = step(in.substr(used), data);
        if (!n)
            return std::unexpected(n.error());
        used += *n;
        if (!data.empty()) {
            if (auto r = sink(data); !r)
                return std::unexpected(r.error());
        }
    }
    return used;
}

}  // namespace http
}  // namespace qserver
