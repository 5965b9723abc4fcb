// One client connection and the request under way on it; a worker thread's job. Private to the
// HTTP server's files.
#pragma once

#include "server/http/body_source.h"
#include "server/http/http_server.h"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qserver {
inline namespace http {

// How long requests under way may take to finish after a stop signal.
inline constexpr guint kGraceSeconds = 30;

inline std::int64_t now_us() {
    return g_get_monotonic_time();
}

struct HttpServer::Connection {
    enum class State { head, body, working, writing, lingering };

    HttpServer* server = nullptr;
    base::UniqueFd fd;
    std::string peer;
    std::string client;  // of the request under way: the peer, or whom a trusted proxy names
    guint source = 0;
    GIOCondition watching = static_cast<GIOCondition>(0);
    State state = State::head;
    std::string in;  // received bytes not yet handled
    HeadScanner scanner;
    std::int64_t deadline_us = 0;
    std::int64_t waiting_since_us = 0;  // since when it waits for a request, or for its head
    bool head_started = false;          // a byte of the next request has arrived

    // The request under way.
    std::optional<RequestHead> head;
    std::unique_ptr<Exchange> exchange;  // the application's side of it
    std::int64_t started_us = 0;
    std::uint64_t body_limit = 0;
    std::uint64_t body_left = 0;  // of a Content-Length body
    std::uint64_t body_bytes = 0;
    ChunkedDecoder chunked;

    std::string out;       // the head of the answer being written
    std::string out_body;  // and its body, kept apart so that a large one is not copied
    // or a body shared with other answers (a kept list answer), held only while it is written
    std::shared_ptr<const std::string> out_shared;
    // or a file's bytes, sent by the kernel after the head
    std::shared_ptr<Answer::FileBody> out_file;
    std::uint64_t file_sent = 0;
    bool corked = false;  // TCP_CORK is on while a file's bytes are sent
    // or a body made while it is sent, taken from its source
    std::shared_ptr<BodySource> out_stream;
    std::uint64_t stream_sent = 0;
    std::size_t out_pos = 0;
    std::string_view body() const { return out_shared ? *out_shared : out_body; }
    bool close_after = false;
    int status = 0;
    std::string subject;           // the answer's, for the observers
    std::string_view failed_part;  // the same
    bool job_running = false;
    bool paused = false;       // the exchange asked to hold off reading the body
    std::uint64_t serial = 0;  // tells this connection from a later one at the same address
    bool dead = false;         // closed; freed once no job uses it
    bool in_handler = false;   // handle_input is on the stack
    HeadLimits limits;         // of heads and of trailer sections

    explicit Connection(HeadLimits head_limits)
        : scanner(head_limits), chunked(head_limits), limits(head_limits) {}
    ~Connection() {
        if (source)
            g_source_remove(source);
    }
    // Closing it loses nothing the client sent: it waits for a request (or reads on after an
    // answer), or its head is still arriving. Whether bytes wait in its socket is checked apart.
    bool evictable() const { return !dead && (state == State::head || state == State::lingering); }
    // A request whose answer the server still owes.
    bool busy() const {
        return !dead &&
               (state == State::body || state == State::working ||
                (state == State::writing && status != 0) || (state == State::head && head_started));
    }
    void reset_request() {
        head.reset();
        client.clear();
        exchange.reset();
        body_limit = body_left = body_bytes = 0;
        chunked = ChunkedDecoder(limits);
        out.clear();
        out_body.clear();
        out_shared.reset();
        out_file.reset();
        file_sent = 0;
        out_stream.reset();
        stream_sent = 0;
        out_pos = 0;
        status = 0;
        subject.clear();
        failed_part = {};
        paused = false;
        head_started = false;
        scanner.reset();
    }
};

struct HttpServer::Job {
    HttpServer* server = nullptr;
    Connection* connection = nullptr;
    std::function<Answer()> work;
    Answer result;
};

}  // namespace http
}  // namespace qserver
