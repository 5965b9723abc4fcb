#include "connection.h"
#include "server/http/http_error.h"
#include "server/http/request_observer.h"

#include "response_head.h"

#include "access_log.h"
#include "admission.h"

#include "server/http/secret_mask.h"

#include "base/json.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace qserver {
inline namespace http {

namespace {

constexpr std::int64_t kLingerUs = 2 * G_USEC_PER_SEC;  // reading on after an early answer

// While a file's bytes are sent the socket is corked: the kernel sends only full segments, and
// what is left when the cork comes off. Without it (the connection has TCP_NODELAY for the small
// answers), every opening of the client's receive window went out at once as a segment of its
// own: on loopback some 1.6 to 1.9 times as many segments for the same bytes, the server's time
// going into sending them and waking the client for each. The head is not held back for the
// file's first bytes: it leaves at once, alone (held, 50 downloads at once took 1.3 times as
// long). A socket that refuses the option is only slower.
void set_corked(int fd, bool& corked, bool on) {
    if (corked == on)
        return;
    int value = on ? 1 : 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    corked = on;
}

}  // namespace

void HttpServer::respond_error(Connection& c, const base::Error& e) {
    // The rest of the request is not read: the connection closes after the answer. A 401 names
    // the scheme that would be accepted.
    const int status = status_of(e);
    Answer a = plain_answer(status, e.message);
    if (c.head && std::find(config_.json_refusal_paths.begin(), config_.json_refusal_paths.end(),
                            c.head->path) != config_.json_refusal_paths.end()) {
        a.body = "{\"error\":";
        base::append_json_string(a.body, e.message);
        a.body += "}\n";  // one line, as every refusal before routing is
        a.json = true;
    }
    respond(c, std::move(a), true,
            status == 401 ? HeaderList{{"WWW-Authenticate", "Bearer"}} : HeaderList{});
}

void HttpServer::respond(Connection& c, Answer a, bool close, const HeaderList& extra) {
    if (c.dead)
        return;
    c.exchange.reset();  // what a refused request holds (a staged file) goes at once
    c.status = a.status;
    c.subject = std::move(a.subject);
    c.failed_part = a.failed_part;
    // A refusal may echo what the request named (a path not found): never what of its target
    // could be a token, whichever part echoes it.
    if (a.status >= 400 && c.head && !a.body.empty())
        a.body = without_target_runs(a.body, c.head->target);
    if (close || draining_)
        c.close_after = true;
    c.out.clear();
    c.out.reserve(512);
    append_response_head(
        c.out, a, extra,
        ResponseHeadFacts{
            config_.program + "/" + config_.version,
            allow_origin_value(c.head ? c.head->field("origin") : nullptr, config_.allowed_origins),
            c.close_after, c.head && c.head->http10});
    c.out_body.clear();
    c.out_shared.reset();
    c.out_file.reset();
    c.file_sent = 0;
    c.out_stream.reset();
    c.stream_sent = 0;
    if (!(c.head && c.head->method == "HEAD") && a.status != 304) {
        c.out_body = std::move(a.body);
        c.out_shared = std::move(a.shared_body);
        c.out_file = std::move(a.file);
        c.out_stream = std::move(a.stream);
    }
    c.out_pos = 0;
    c.state = Connection::State::writing;
    c.deadline_us = now_us() + config_.body_timeout_s * G_USEC_PER_SEC;
    flush(c);
}

// The one write loop: as much as the socket takes now, the rest when it is writable again.
void HttpServer::flush(Connection& c) {
    const std::string_view body = c.body();
    const std::size_t total = c.out.size() + body.size();
    while (c.out_pos < total) {
        iovec parts[2];
        int count = 0;
        if (c.out_pos < c.out.size())
            parts[count++] = {c.out.data() + c.out_pos, c.out.size() - c.out_pos};
        std::size_t body_at = c.out_pos > c.out.size() ? c.out_pos - c.out.size() : 0;
        if (body_at < body.size())
            parts[count++] = {const_cast<char*>(body.data()) + body_at, body.size() - body_at};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t n = ::sendmsg(c.fd.get(), &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                c.deadline_us = now_us() + config_.body_timeout_s * G_USEC_PER_SEC;
                watch(c, G_IO_OUT);
                return;
            }
            return close_connection(c);
        }
        c.out_pos += static_cast<std::size_t>(n);
    }
    if (c.out_file && !send_file_part(c))
        return;
    if (c.out_stream && !send_stream_part(c))
        return;
    response_sent(c);
}

// A file's bytes straight from the page cache to the socket: the server holds no copy of them,
// however slowly the client reads. At most kFileSlice a turn, so that one fast download does not
// hold up the other connections. True once the whole file is sent.
bool HttpServer::send_file_part(Connection& c) {
    constexpr std::uint64_t kFileSlice = 8 << 20;
    Answer::FileBody& f = *c.out_file;
    if (c.file_sent < f.length)
        set_corked(c.fd.get(), c.corked, true);
    std::uint64_t this_turn = 0;
    while (c.file_sent < f.length) {
        if (this_turn >= kFileSlice) {
            watch(c, G_IO_OUT);  // writable at once: the rest on the loop's next turn
            return false;
        }
        off_t offset = static_cast<off_t>(f.offset + c.file_sent);
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(f.length - c.file_sent, kFileSlice));
        ssize_t n = ::sendfile(c.fd.get(), f.fd.get(), &offset, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                c.deadline_us = now_us() + config_.body_timeout_s * G_USEC_PER_SEC;
                watch(c, G_IO_OUT);
                return false;
            }
            close_connection(c);
            return false;
        }
        if (n == 0) {
            // The file became shorter than its length was: the answer cannot be completed.
            std::fprintf(stderr, "quorvel-server: a file shrank while it was sent; closing\n");
            close_connection(c);
            return false;
        }
        c.file_sent += static_cast<std::uint64_t>(n);
        this_turn += static_cast<std::uint64_t>(n);
        c.deadline_us = now_us() + config_.body_timeout_s * G_USEC_PER_SEC;
    }
    return true;
}

namespace {

// Which connection a source's wake-up is for: it may come after the connection closed, or from
// an answer before this one.
struct StreamToken {
    HttpServer* server;
    void* connection;
    std::uint64_t serial;
};

}  // namespace

// A streamed body's bytes as its source makes them ready, at most kStreamSlice a turn. While
// nothing is ready the connection waits for the source's wake-up, watching nothing; a source
// that fails, or ends short of its length, cuts the connection. True once the whole body is
// sent.
bool HttpServer::send_stream_part(Connection& c) {
    constexpr std::uint64_t kStreamSlice = 8 << 20;
    BodySource& source = *c.out_stream;
    std::uint64_t this_turn = 0;
    while (c.stream_sent < source.length()) {
        if (this_turn >= kStreamSlice) {
            watch(c, G_IO_OUT);
            return false;
        }
        BodySource::Ready ready = source.ready([token = StreamToken{this, &c, c.serial}] {
            g_idle_add(on_stream_ready, new StreamToken(token));
        });
        if (ready.failed) {
            std::fprintf(stderr, "quorvel-server: %s %s: cut after %llu of %llu bytes: %s\n",
                         c.head ? c.head->method.c_str() : "", c.head ? c.head->path.c_str() : "",
                         static_cast<unsigned long long>(c.stream_sent),
                         static_cast<unsigned long long>(source.length()),
                         source.failure().c_str());
            close_connection(c);
            return false;
        }
        if (ready.bytes.empty()) {
            // The source's wake-up brings the connection back; till then the body timeout runs.
            c.deadline_us = now_us() + config_.body_timeout_s * G_USEC_PER_SEC;
            watch(c, static_cast<GIOCondition>(0));
            return false;
        }
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(ready.bytes.size(), source.length() - c.stream_sent));
        ssize_t n = ::send(c.fd.get(), ready.bytes.data(), want, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                c.deadline_us = now_us() + config_.body_timeout_s * G_USEC_PER_SEC;
                watch(c, G_IO_OUT);
                return false;
            }
            close_connection(c);
            return false;
        }
        source.consume(static_cast<std::size_t>(n));
        c.stream_sent += static_cast<std::uint64_t>(n);
        this_turn += static_cast<std::uint64_t>(n);
        c.deadline_us = now_us() + config_.body_timeout_s * G_USEC_PER_SEC;
    }
    return true;
}

gboolean HttpServer::on_stream_ready(gpointer data) {
    std::unique_ptr<StreamToken> token(static_cast<StreamToken*>(data));
    HttpServer* self = token->server;
    auto it = self->connections_.find(static_cast<Connection*>(token->connection));
    if (it == self->connections_.end())
        return G_SOURCE_REMOVE;
    Connection& c = *it->second;
    if (c.serial != token->serial || c.dead || c.state != Connection::State::writing ||
        !c.out_stream)
        return G_SOURCE_REMOVE;
    self->flush(c);
    self->bury();  // may free `c`
    return G_SOURCE_REMOVE;
}

void HttpServer::response_sent(Connection& c) {
    set_corked(c.fd.get(), c.corked, false);  // the answer's last bytes leave now
    // Stopped at the connection limit, the server may take the next client now: this connection
    // can make room.
    if (!draining_)
        set_accepting(true);
    const RequestHead* h = c.head ? &*c.head : nullptr;
    const std::int64_t took_us = now_us() - c.started_us;
    const std::string_view client = c.client.empty() ? c.peer : c.client;
    log_request(client, h ? h->method : "", h ? h->target : "", c.status, c.body_bytes,
                static_cast<double>(took_us) / 1000.0);
    if (!config_.observers.empty()) {
        const AnsweredRequest answered{
            .method = h ? std::string_view(h->method) : std::string_view(),
            .path = h ? std::string_view(h->path) : std::string_view(),
            .target = h ? std::string_view(h->target) : std::string_view(),
            .client = client,
            .token_name = h ? std::string_view(h->token_name) : std::string_view(),
            .subject = c.subject,
            .failed_part = c.failed_part,
            .status = c.status,
            .bytes_received = c.body_bytes,
            .bytes_sent = c.out.size() + c.body().size() + c.file_sent + c.stream_sent,
            .seconds = static_cast<double>(took_us) / 1e6};
        for (RequestObserver* o : config_.observers)
            o->answered(answered);
    }
    bool close = c.close_after;
    c.reset_request();
    if (close) {
        // Read on (and drop) for a moment after the answer so that a client still sending gets
        // to read it instead of a reset.
        ::shutdown(c.fd.get(), SHUT_WR);
        c.state = Connection::State::lingering;
        c.in.clear();
        c.waiting_since_us = now_us();
        c.deadline_us = c.waiting_since_us + kLingerUs;
        watch(c, G_IO_IN);
        return;
    }
    c.state = Connection::State::head;
    c.waiting_since_us = now_us();
    c.deadline_us = c.waiting_since_us + config_.idle_timeout_s * G_USEC_PER_SEC;
    watch(c, G_IO_IN);
    if (!c.in.empty() && !c.in_handler)
        handle_input(c, {});  // a request sent before this answer (when not already handled)
}

}  // namespace http
}  // namespace qserver
