#include "server/http/http_server.h"

#include "connection.h"

#include "server/http/forwarded_for.h"

#include "base/gobject_ptr.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

namespace qserver {
inline namespace http {

namespace {

constexpr std::size_t kReadSize = 256 * 1024;
// The largest listen queue the system allows.
int listen_backlog() {
    std::ifstream f("/proc/sys/net/core/somaxconn");
    int n = 0;
    if (f >> n && n > 0)
        return n;
    return SOMAXCONN;
}

}  // namespace

HttpServer::HttpServer(RequestHandler& handler, ServerConfig config, RequestGate* gate)
    : handler_(handler),
      gate_(gate),
      config_(std::move(config)),
      read_buffer_(kReadSize),
      loop_(g_main_loop_new(nullptr, FALSE)) {}

HttpServer::~HttpServer() {
    // The connections go first, then the pool is freed: its arguments let queued jobs run and wait
    // for them. The sources hold a pointer to this object, so none may outlive it.
    connections_.clear();
    if (file_pool_)
        g_thread_pool_free(file_pool_, FALSE, TRUE);
    // An id is 0 while its source does not exist. The code that ends a source resets its id,
    // because removing a stale one could hit another source.
    for (guint id :
         {listen_source_, resume_source_, tick_source_, signal_sources_[0], signal_sources_[1]})
        if (id)
            g_source_remove(id);
}

base::Result<void> HttpServer::listen() {
    std::string host = config_.host == "localhost" ? "127.0.0.1" : config_.host;
    auto address =
        base::GObjectPtr<GInetAddress>::adopt(g_inet_address_new_from_string(host.c_str()));
    if (!address)
        return base::fail("cannot listen on '" + config_.host +
                          "': the host must be an IP address or localhost");
    auto socket_address = base::GObjectPtr<GSocketAddress>::adopt(
        g_inet_socket_address_new(address.get(), config_.port));
    sockaddr_storage native{};
    gboolean converted =
        g_socket_address_to_native(socket_address.get(), &native, sizeof native, nullptr);
    gssize native_size = g_socket_address_get_native_size(socket_address.get());
    if (!converted)
        return base::fail("cannot listen on '" + config_.host + "'");

    auto fail = [&](const char* what) {
        std::string why = "cannot listen on " + config_.host + ":" + std::to_string(config_.port) +
                          ": " + what + ": " + std::strerror(errno);
        listen_fd_.reset();
        return base::fail(std::move(why));
    };
    listen_fd_.reset(::socket(native.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listen_fd_)
        return fail("socket");
    int one = 1;
    ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&native),
               static_cast<socklen_t>(native_size)) != 0)
        return fail("bind");
    // A short queue turns bursts of clients into SYN retries of a second or more.
    if (::listen(listen_fd_.get(), listen_backlog()) != 0)
        return fail("listen");

    // Stop signals are handled before the address is announced: whoever starts the server on
    // that line may stop it at once, and gets the graceful stop.
    signal_sources_[0] = g_unix_signal_add(SIGINT, on_stop_signal, this);
    signal_sources_[1] = g_unix_signal_add(SIGTERM, on_stop_signal, this);
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
    char text[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (bound.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
        std::fprintf(stderr, "%s: listening on http://[%s]:%d/\n", config_.program.c_str(), text,
                     port);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&bound);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
        std::fprintf(stderr, "%s: listening on http://%s:%d/\n", config_.program.c_str(), text,
                     port);
    }
    port_ = static_cast<std::uint16_t>(port);
    set_accepting(true);
    tick_source_ = g_timeout_add_seconds(1, on_tick, this);
    return {};
}

void HttpServer::run() {
    // Returns after maybe_quit or a second stop signal. The loop no longer runs after that, so the
    // default context is driven by hand below, sleeping between events.
    g_main_loop_run(loop_.get());
    // Jobs still running when a second signal cut the drain short finish first: they own files
    // in the staging folder.
    while (workers_ > 0)
        g_main_context_iteration(nullptr, TRUE);
    std::fprintf(stderr, "%s: stopped\n", config_.program.c_str());
}

// --- Accepting -------------------------------------------------------------------------------

void HttpServer::set_accepting(bool on) {
    // Safe to repeat, since a listener already watched is not added twice. While the retry timer
    // is pending the call does nothing, which keeps the pause after running out of descriptors
    // intact.
    if (on && !listen_source_ && !resume_source_ && listen_fd_)
        listen_source_ = g_unix_fd_add(listen_fd_.get(), G_IO_IN, on_listen_ready, this);
    else if (!on && listen_source_) {
        g_source_remove(listen_source_);
        listen_source_ = 0;
    }
}

gboolean HttpServer::on_listen_ready(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    self->accept_connections();
    self->bury();  // the connections closed to make room
    // Also right when accept_connections has just removed this very source: GLib does not revive a
    // destroyed one.
    return G_SOURCE_CONTINUE;
}

gboolean HttpServer::on_resume_accepting(gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    // Cleared first, because set_accepting refuses to start while this id is set, and the timer
    // ends with this call anyway.
    self->resume_source_ = 0;
    if (self->connections_.size() < self->config_.max_connections)
        self->set_accepting(true);
    return G_SOURCE_REMOVE;
}

namespace {

std::string peer_address(const sockaddr_storage& peer) {
    // Stays "-" for a family other than IPv4 and IPv6; such peers then share one count.
    char text[INET6_ADDRSTRLEN] = "-";
    if (peer.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, text,
                    sizeof text);
    else if (peer.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text,
                    sizeof text);
    return text;
}

// A peer over its cap gets a status line, as far as its socket takes it at once, and the close.
void refuse_over_cap(base::UniqueFd fd, unsigned cap) {
    const std::string reason =
        "too many connections from this address: at most " + std::to_string(cap) + "\n";
    // The send does not wait and its result is dropped, so a slow client cannot hold up the accept
    // loop. MSG_NOSIGNAL keeps a peer that has already gone from raising SIGPIPE.
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(reason.size()) + "\r\nConnection: close\r\nRetry-After: 1\r\n\r\n" + reason;
    (void)!::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd.get(), SHUT_WR);
}

}  // namespace

void HttpServer::accept_connections() {
    for (int i = 0; i < 64; ++i) {
        const bool at_limit = connections_.size() >= config_.max_connections;
        if (at_limit && !evictable_connection()) {
            // The rest wait in the listen queue until a connection closes.
            set_accepting(false);
            return;
        }
        sockaddr_storage peer{};
        socklen_t peer_size = sizeof peer;
        int fd = ::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the queue keeps the clients; try again shortly rather than
                // spinning on a listener that stays readable.
                if (!out_of_descriptors_)
                    std::fprintf(stderr, "%s: cannot accept connections: %s; retrying\n",
                                 config_.program.c_str(), std::strerror(errno));
                out_of_descriptors_ = true;
                set_accepting(false);
                if (!resume_source_)
                    resume_source_ = g_timeout_add(100, on_resume_accepting, this);
            }
            return;  // EAGAIN, or a connection that was reset before it was accepted
        }
        base::UniqueFd accepted(fd);
        if (out_of_descriptors_) {
            std::fprintf(stderr, "%s: accepting connections again\n", config_.program.c_str());
            out_of_descriptors_ = false;
        }
        std::string address = peer_address(peer);
        // One address may not hold every connection: the others' clients stay served. A trusted
        // proxy's address is not one client but the road of all those behind it (nginx opens a
        // connection for each request under way beyond the ones it keeps): it is not capped, and
        // --max-connections still bounds everything together.
        auto from_peer = connections_per_peer_.find(address);
        if (config_.max_connections_per_peer && from_peer != connections_per_peer_.end() &&
            from_peer->second >= config_.max_connections_per_peer &&
            !is_trusted_proxy(address, config_.trusted_proxies)) {
            refuse_over_cap(std::move(accepted), config_.max_connections_per_peer);
            continue;
        }
        if (at_limit) {
            // Looked for again: bytes may have arrived meanwhile on the one found before. When
            // none is left, this one is kept all the same and the rest wait in the queue.
            if (Connection* room = evictable_connection())
                close_connection(*room);
            else
                i = 64;
        }
        ++connections_per_peer_[address];
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>(limits_);
        c->server = this;
        c->serial = ++next_serial_;
        c->fd = std::move(accepted);
        c->peer = std::move(address);
        c->waiting_since_us = now_us();
        c->deadline_us = c->waiting_since_us + config_.idle_timeout_s * G_USEC_PER_SEC;
        Connection* raw = c.get();
        connections_.emplace(raw, std::move(c));
        watch(*raw, G_IO_IN);
    }
}

// --- Stopping --------------------------------------------------------------------------------

void HttpServer::stop() {
    g_idle_add(
        [](gpointer self) {
            on_stop_signal(self);
            return G_SOURCE_REMOVE;
        },
        this);
}

gboolean HttpServer::on_stop_signal(gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    if (self->draining_) {
        std::fprintf(stderr, "%s: second stop signal: stopping now\n",
                     self->config_.program.c_str());
        g_main_loop_quit(self->loop_.get());
        return G_SOURCE_CONTINUE;
    }
    self->draining_ = true;
    self->drain_deadline_us_ = now_us() + kGraceSeconds * G_USEC_PER_SEC;
    unsigned busy = 0;
    // Collected first and closed after the loop, so that connections_ is not walked while
    // close_connection is at work.
    std::vector<Connection*> idle;
    for (auto& [raw, c] : self->connections_) {
        if (c->busy())
            ++busy;
        else if (c->state == Connection::State::head)
            idle.push_back(raw);
    }
    std::fprintf(stderr, "%s: stopping after %u request(s) under way\n",
                 self->config_.program.c_str(), busy);
    for (Connection* c : idle)
        self->close_connection(*c);
    self->bury();
    return G_SOURCE_CONTINUE;
}

void HttpServer::maybe_quit() {
    // Does nothing outside a drain, so it can be called after any event. A running worker or a
    // single busy connection keeps the loop going; idle ones do not.
    if (!draining_ || workers_ > 0)
        return;
    for (auto& [raw, c] : connections_)
        if (c->busy())
            return;
    g_main_loop_quit(loop_.get());
}

}  // namespace http
}  // namespace qserver
