#include "connection.h"

#include "access_log.h"
#include "admission.h"
#include "server/http/forwarded_for.h"

#include <glib-unix.h>

#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qserver {
inline namespace http {

void HttpServer::watch(Connection& c, GIOCondition condition) {
    if (c.watching == condition && (c.source || !condition))
        return;
    if (c.source)
        g_source_remove(c.source);
    c.source = 0;
    c.watching = condition;
    if (condition)
        c.source = g_unix_fd_add(c.fd.get(), condition, on_io, &c);
}

gboolean HttpServer::on_io(gint, GIOCondition condition, gpointer data) {
    auto& c = *static_cast<Connection*>(data);
    HttpServer* self = c.server;
    if (condition & G_IO_OUT)
        self->flush(c);
    else
        self->read_from(c);
    self->bury();  // may free `c`
    return G_SOURCE_CONTINUE;
}

void HttpServer::read_from(Connection& c) {
    ssize_t n = ::recv(c.fd.get(), read_buffer_.data(), read_buffer_.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        // The client went away (or finished after an early answer): whatever it was sending is
        // dropped, with its staged file.
        close_connection(c);
        return;
    }
    if (c.state == Connection::State::lingering)
        return;  // discarded
    handle_input(c, std::string_view(read_buffer_.data(), static_cast<std::size_t>(n)));
}

void HttpServer::handle_input(Connection& c, std::string_view fresh) {
    c.in_handler = true;
    handle_input_loop(c, fresh);
    c.in_handler = false;
}

void HttpServer::handle_input_loop(Connection& c, std::string_view fresh) {
    if (c.state == Connection::State::body && c.in.empty()) {
        // The usual case of a body: handled straight from the read buffer.
        auto used = take_body(c, fresh);
        if (!used)
            return respond_error(c, used.error());
        fresh.remove_prefix(*used);
        if (c.state == Connection::State::body || c.dead)
            return;
    }
    if (c.state == Connection::State::lingering)
        return;
    c.in.append(fresh);
    while (!c.dead) {
        if (c.state == Connection::State::head) {
            if (c.in.empty())
                return;
            if (!c.head_started) {
                c.head_started = true;
                c.started_us = now_us();
                c.deadline_us = c.started_us + config_.header_timeout_s * G_USEC_PER_SEC;
            }
            if (!start_request(c))
                return;
        } else if (c.state == Connection::State::body) {
            auto used = take_body(c, c.in);
            if (!used)
                return respond_error(c, used.error());
            c.in.erase(0, *used);
            if (c.state == Connection::State::body)
                return;
        } else if (c.state == Connection::State::lingering) {
            c.in.clear();
            return;
        } else {
            // An answer is being prepared or written: later requests wait.
            return;
        }
    }
}

// Reads the head once it is complete and decides what the request needs. False while the head
// has not yet arrived or the request was answered at once.
bool HttpServer::start_request(Connection& c) {
    auto end = c.scanner.scan(c.in);
    if (!end) {
        respond_error(c, end.error());
        return false;
    }
    if (!*end)
        return false;
    std::size_t head_end = **end;
    auto head = parse_request_head(std::string_view(c.in).substr(0, head_end), limits_);
    explicit_bzero(c.in.data(), head_end);  // it may hold a credential
    c.in.erase(0, head_end);
    if (!head) {
        respond_error(c, head.error());
        return false;
    }
    c.head = std::move(*head);
    const RequestHead& h = *c.head;
    c.close_after = !h.keep_alive;
    c.deadline_us = now_us() + config_.body_timeout_s * G_USEC_PER_SEC;

    c.client = client_address(h, c.peer, config_.trusted_proxies);
    c.head->client = c.client;
    auto gated = gate_ ? gate_->check(*c.head, c.client, now_us()) : base::Result<void>();
    auto admitted = gated ? admit(h) : gated;
    auto expected = admitted ? expect_body(c) : admitted;
    if (!expected) {
        respond_error(c, expected.error());
        return false;
    }
    if (h.body == RequestHead::Body::none) {
        body_complete(c);
        return true;
    }
    c.body_left = h.content_length;
    c.state = Connection::State::body;
    if (h.expect_continue) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        // Sent before anything else is written on this connection: the socket buffer takes it.
        (void)!::send(c.fd.get(), kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
    return true;
}

// Whether this server takes the request at all: not while stopping, and only for its own host
// names.
base::Result<void> HttpServer::admit(const RequestHead& h) const {
    if (draining_)
        return http_error(503, "the server is shutting down");
    if (const auto& host = h.authority; host && !host_allowed(*host, config_.allowed_hosts))
        return http_error(421, "host \"" + loggable(host->substr(0, 80)) +
                                   "\" is not served here (see --allow-host)");
    return {};
}

// The application's exchange for the request, which sets the limit of its body; a declared
// length over the limit is refused before any of the body is read.
base::Result<void> HttpServer::expect_body(Connection& c) {
    const RequestHead& h = *c.head;
    auto exchange = handler_.begin(h);
    if (!exchange)
        return std::unexpected(exchange.error());
    c.exchange = std::move(*exchange);
    c.body_limit = c.exchange->body_limit();
    if (h.body == RequestHead::Body::length && h.content_length > c.body_limit)
        return http_error(413, std::string(c.exchange->body_name()) + " too large: the limit is " +
                                   std::to_string(c.body_limit) + " bytes");
    return {};
}

base::Result<std::size_t> HttpServer::take_body(Connection& c, std::string_view data) {
    c.deadline_us = now_us() + config_.body_timeout_s * G_USEC_PER_SEC;
    auto deliver = [&](std::string_view bytes) -> base::Result<void> {
        c.body_bytes += bytes.size();
        if (c.body_bytes > c.body_limit)
            return http_error(413, std::string(c.exchange->body_name()) +
                                       " too large: the limit is " + std::to_string(c.body_limit) +
                                       " bytes");
        return c.exchange->feed(bytes);
    };
    std::size_t used = 0;
    auto pause_if_asked = [&] {
        if (c.state == Connection::State::body && c.exchange && !c.paused)
            pause_body(c);
    };
    if (c.head->body == RequestHead::Body::length) {
        used = static_cast<std::size_t>(std::min<std::uint64_t>(c.body_left, data.size()));
        if (auto r = deliver(data.substr(0, used)); !r)
            return std::unexpected(r.error());
        c.body_left -= used;
        if (c.body_left == 0)
            body_complete(c);
        else
            pause_if_asked();
    } else {
        auto n = c.chunked.feed(data, deliver);
        if (!n)
            return n;
        used = *n;
        if (c.chunked.done())
            body_complete(c);
        else
            pause_if_asked();
    }
    return used;
}

namespace {

struct ResumeToken {
    HttpServer* server;
    void* connection;
    std::uint64_t serial;
};

}  // namespace

// The exchange cannot take more for now: the connection is not read until it says so, within
// the body timeout (on_tick answers 503 past it).
void HttpServer::pause_body(Connection& c) {
    auto resume = [token = ResumeToken{this, &c, c.serial}] {
        g_idle_add(on_resume_body, new ResumeToken(token));
    };
    if (c.exchange->ready_for_more(std::move(resume)))
        return;
    c.paused = true;
    c.deadline_us = now_us() + config_.body_timeout_s * G_USEC_PER_SEC;
    watch(c, static_cast<GIOCondition>(0));
}

gboolean HttpServer::on_resume_body(gpointer data) {
    std::unique_ptr<ResumeToken> token(static_cast<ResumeToken*>(data));
    HttpServer* self = token->server;
    auto it = self->connections_.find(static_cast<Connection*>(token->connection));
    if (it == self->connections_.end())
        return G_SOURCE_REMOVE;
    Connection& c = *it->second;
    if (c.serial != token->serial || c.dead || !c.paused)
        return G_SOURCE_REMOVE;
    c.paused = false;
    if (c.state == Connection::State::body) {
        c.deadline_us = now_us() + self->config_.body_timeout_s * G_USEC_PER_SEC;
        self->watch(c, G_IO_IN);
    }
    return G_SOURCE_REMOVE;
}

void HttpServer::body_complete(Connection& c) {
    c.state = Connection::State::working;
    watch(c, static_cast<GIOCondition>(0));
    Reply reply = c.exchange->complete();
    if (reply.work) {
        // What the exchange still holds (a staged file) goes with the work, off the main loop.
        auto work = [exchange = std::shared_ptr<Exchange>(std::move(c.exchange)),
                     run = std::move(reply.work)] { return run(); };
        return run_in_thread(c, std::move(work), reply.touches_files);
    }
    respond(c, std::move(reply.answer), reply.close, reply.headers);
}

}  // namespace http
}  // namespace qserver
