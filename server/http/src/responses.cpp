#include "connection.h"

#include "response_head.h"

#include "server/http/access_log.h"
#include "server/http/admission.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <cerrno>
#include <utility>

namespace qserver {

namespace {

constexpr std::int64_t kLingerUs = 2 * G_USEC_PER_SEC;  // reading on after an early answer

}  // namespace

void HttpServer::respond_error(Connection& c, const base::Error& e) {
    // The rest of the request is not read: the connection closes after the answer. A 401 names
    // the scheme that would be accepted.
    respond(c, plain_answer(e.code, e.message), true,
            e.code == 401 ? HeaderList{{"WWW-Authenticate", "Bearer"}} : HeaderList{});
}

void HttpServer::respond(Connection& c, Answer a, bool close, const HeaderList& extra) {
    if (c.dead)
        return;
    c.exchange.reset();  // what a refused request holds (a staged file) goes at once
    c.status = a.status;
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
    if (!(c.head && c.head->method == "HEAD")) {
        c.out_body = std::move(a.body);
        c.out_shared = std::move(a.shared_body);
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
    response_sent(c);
}

void HttpServer::response_sent(Connection& c) {
    // Stopped at the connection limit, the server may take the next client now: this connection
    // can make room.
    if (!draining_)
        set_accepting(true);
    const RequestHead* h = c.head ? &*c.head : nullptr;
    log_request(c.client.empty() ? c.peer : c.client, h ? h->method : "", h ? h->target : "",
                c.status, c.body_bytes, static_cast<double>(now_us() - c.started_us) / 1000.0);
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

}  // namespace qserver
