#include "connection.h"

#include "server/http/http_error.h"
#include "server/http/memory_budget.h"

#include <sys/ioctl.h>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qserver {
inline namespace http {

// Closes at once; the connection itself is freed by bury(), when nothing on the stack or on a
// worker thread uses it any more.
void HttpServer::close_connection(Connection& c) {
    if (c.dead)
        return;
    c.dead = true;
    forget_peer(c.peer);
    watch(c, static_cast<GIOCondition>(0));
    c.fd.reset();
    c.exchange.reset();  // a partial upload's staged file goes with the connection
    dead_.push_back(&c);
}

void HttpServer::bury() {
    std::erase_if(dead_, [this](Connection* c) {
        if (c->job_running)
            return false;
        connections_.erase(c);
        return true;
    });
    if (!draining_ && connections_.size() < config_.max_connections && !resume_source_)
        set_accepting(true);
    maybe_quit();
}

void HttpServer::forget_peer(const std::string& peer) {
    auto it = connections_per_peer_.find(peer);
    if (it != connections_per_peer_.end() && --it->second == 0)
        connections_per_peer_.erase(it);
}

// At the limit of connections, the one that has waited longest for a request (or for the rest of
// its head) makes room; never one whose bytes wait unread in its socket, which may be a complete
// request. nullptr when every connection has a request under way.
HttpServer::Connection* HttpServer::evictable_connection() {
    std::vector<Connection*> candidates;
    for (auto& [raw, c] : connections_)
        if (c->evictable())
            candidates.push_back(raw);
    std::sort(candidates.begin(), candidates.end(), [](const Connection* a, const Connection* b) {
        return a->waiting_since_us < b->waiting_since_us;
    });
    for (Connection* c : candidates) {
        int unread = 0;
        if (::ioctl(c->fd.get(), FIONREAD, &unread) == 0 && unread == 0)
            return c;
    }
    return nullptr;
}

gboolean HttpServer::on_tick(gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    std::int64_t now = now_us();
    std::vector<Connection*> expired;
    for (auto& [raw, c] : self->connections_)
        if (!c->dead && c->state != Connection::State::working && now >= c->deadline_us)
            expired.push_back(raw);
    for (Connection* c : expired) {
        if (c->state == Connection::State::head && c->head_started) {
            self->respond_error(
                *c, base::Error{"the request head did not arrive in " +
                                    std::to_string(self->config_.header_timeout_s) + " s",
                                HttpStatus{408}});
        } else if (c->state == Connection::State::body && c->paused) {
            self->respond_error(*c,
                                base::Error{"the file store did not take the upload's bytes in " +
                                                std::to_string(self->config_.body_timeout_s) + " s",
                                            HttpStatus{503}});
        } else if (c->state == Connection::State::body) {
            self->respond_error(*c,
                                base::Error{"no byte of the request body arrived in " +
                                                std::to_string(self->config_.body_timeout_s) + " s",
                                            HttpStatus{408}});
        } else {
            self->close_connection(*c);  // idle, lingering, or a client that does not read
        }
    }
    self->bury();
    if (self->config_.memory_budget)
        self->config_.memory_budget->trim_after_large_frees();
    if (self->draining_ && now >= self->drain_deadline_us_) {
        std::fprintf(stderr, "%s: requests still under way after %us: stopping now\n",
                     self->config_.program.c_str(), kGraceSeconds);
        g_main_loop_quit(self->loop_.get());
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace http
}  // namespace qserver
