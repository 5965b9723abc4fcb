/*
 * Serves HTTP from one GLib main loop, which accepts, reads, parses and writes on non-blocking
 * sockets, while list, filter, sync and upload work runs on worker threads. A connection goes from
 * head through body, if there is one, to working and writing, then back to head or on to
 * lingering. Workers hand their answer back through job_done on the loop, so connection state
 * needs no lock. Closing only marks a connection dead; bury frees it once no callback or job uses
 * it. listen must succeed before run is called.
 */
#include "http_server.h"

#include "server/access/forwarded_for.h"
#include "server/upload/upload_form.h"

#include "base/gobject_ptr.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <utility>

namespace qserver {

namespace {

// How long a graceful stop waits for requests under way. on_tick checks it once a second, so the
// stop may come about a second later.
constexpr guint kGraceSeconds = 30;
constexpr std::int64_t kLingerUs = 2 * G_USEC_PER_SEC;  // reading on after an early answer
constexpr std::uint64_t kMaxOtherBody = 64 * 1024;      // bodies of requests that are not uploads
// Size of the one read buffer that the connections share; this works because only the loop thread
// reads, one connection at a time.
constexpr std::size_t kReadSize = 256 * 1024;

// Monotonic time: deadlines do not move when the system clock is set.
std::int64_t now_us() {
    return g_get_monotonic_time();
}

// Text for the access log: control characters written as "?".
std::string loggable(std::string_view text) {
    // An empty text becomes "-", so that a log line keeps its number of fields.
    std::string s(text.empty() ? "-" : text);
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}

// The line end is added here; callers pass the message without one.
Answer plain(int status, std::string body) {
    return Answer{status, std::move(body) + "\n", false};
}

// A status missing from the table still gives a well-formed status line, with "Unknown" as its
// phrase.
const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        case 507:
            return "Insufficient Storage";
        default:
            return "Unknown";
    }
}

// "GMT" is literal text in the format and is right only because the time is taken in UTC. A failed
// format gives an empty string.
std::string http_date() {
    base::Owner<GDateTime, g_date_time_unref> t(g_date_time_new_now_utc());
    base::GCharPtr s(g_date_time_format(t.get(), "%a, %d %b %Y %H:%M:%S GMT"));
    return s ? s.get() : "";
}

// The largest listen queue the system allows.
int listen_backlog() {
    std::ifstream f("/proc/sys/net/core/somaxconn");
    int n = 0;
    // An unreadable file, or a value that is not a positive number, falls through to the
    // compiled-in SOMAXCONN.
    if (f >> n && n > 0)
        return n;
    return SOMAXCONN;
}

// Decodes one key or value of a query: "+" is a space, and "%2F" is 2 * 16 + 15 = 47, the "/". A
// "%" without two hex digits after it makes the whole text invalid.
std::optional<std::string> form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%') {
            // Both digits must lie inside the text: in "%4" the size is 2 and i + 2 is 2, so it is
            // refused before s[i + 2] is read.
            if (i + 2 >= s.size() || !g_ascii_isxdigit(s[i + 1]) || !g_ascii_isxdigit(s[i + 2]))
                return std::nullopt;
            out.push_back(static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 +
                                            g_ascii_xdigit_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

// The path must equal a table entry in full; a trailing slash makes it another path. Callers have
// to handle nullptr, which stands for an unknown path.
const Route* find_route(std::string_view path) {
    for (const auto& r : kRoutes)
        if (r.path == path)
            return &r;
    return nullptr;
}

// "a=1&b&&c=x+y" gives a = "1", b = "" and c = "x y": an item without "=" has an empty value and
// empty items are skipped. One malformed escape rejects the query as a whole.
std::optional<Query> parse_query(std::string_view query) {
    Query q;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        // Without an "&" this was the last item and the rest becomes empty, which ends the loop.
        // `item` stays valid, since only the view moves and not the text.
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (item.empty())
            continue;
        auto eq = item.find('=');
        auto key = form_decode(item.substr(0, eq));
        auto value = form_decode(eq == std::string_view::npos ? "" : item.substr(eq + 1));
        if (!key || !value)
            return std::nullopt;
        q[*key] = *value;  // a key given twice: the last value counts
    }
    return q;
}

// Accepts localhost, an IP address literal or one of allowed_names, with or without a port. The
// host is lower-cased and loses one trailing dot before the comparison, so "Example.ORG.:8080" is
// looked up as "example.org". Entries of allowed_names are compared as they are and must already
// have that form.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed_names) {
    std::string name;
    // An IPv6 literal has colons of its own, so the bracketed form is taken apart before the split
    // at the last colon. "[::1]:8080" gives the name "::1" and the rest ":8080". Only an IP
    // address may stand in brackets.
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos)
            return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return false;
        return g_hostname_is_ip_address(name.c_str());
    }
    // Without a colon, rfind gives npos and substr keeps the whole host. A bare "::1" splits into
    // ":" and "1", so it does not count as an IP address here.
    auto colon = host.rfind(':');
    name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        for (char c : port)
            if (!g_ascii_isdigit(c))
                return false;
    }
    for (char& c : name)
        c = g_ascii_tolower(c);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    // Reached by an empty host, by ":80" and by "." alone, since the port and the dot are already
    // gone.
    if (name.empty())
        return false;
    if (name == "localhost" || g_hostname_is_ip_address(name.c_str()))
        return true;
    for (const auto& a : allowed_names)
        if (a == name)
            return true;
    return false;
}

// One client connection and the request under way on it.
struct HttpServer::Connection {
    // head waits for a request head or collects one, and body takes in its body. In working the
    // request is being dispatched or a job runs, and the socket is not watched. writing sends the
    // answer. lingering follows a final answer: input is read and thrown away.
    enum class State { head, body, working, writing, lingering };

    // Not owned: the server holds its connections in connections_ and outlives them.
    HttpServer* server = nullptr;
    base::UniqueFd fd;
    std::string peer;
    std::string client;  // of the request under way: the peer, or who a trusted proxy names
    // The GLib source that watches `fd`, or 0 when nothing is watched. `watching` is the condition
    // it waits for; watch() keeps the two in step.
    guint source = 0;
    GIOCondition watching = static_cast<GIOCondition>(0);
    State state = State::head;
    std::string in;  // received bytes not yet handled
    HeadScanner scanner;
    // When on_tick gives up on the connection. Which timeout it stands for depends on the state,
    // and it is ignored while the state is working.
    std::int64_t deadline_us = 0;
    bool head_started = false;  // a byte of the next request has arrived

    // The request under way.
    std::optional<RequestHead> head;
    // Stays nullptr for an unknown path, which dispatch turns into a 404.
    const Route* route = nullptr;
    std::int64_t started_us = 0;
    std::uint64_t body_limit = 0;
    std::uint64_t body_left = 0;  // of a Content-Length body
    // Body bytes delivered so far, held against body_limit and written to the access log.
    std::uint64_t body_bytes = 0;
    ChunkedDecoder chunked;
    std::unique_ptr<UploadFormReader> upload;

    std::string out;       // the head of the answer being written
    std::string out_body;  // and its body, kept apart so that a large one is not copied
    // or a body shared with other answers (a kept list answer), held only while it is written
    std::shared_ptr<const std::string> out_shared;
    // Counts through head and body as if they were one text: a value below out.size() is still in
    // the head.
    std::size_t out_pos = 0;
    std::string_view body() const { return out_shared ? *out_shared : out_body; }
    bool close_after = false;
    // 0 while no answer is set; busy() uses it to tell an answer still owed.
    int status = 0;
    // While this is true a Job points at the connection, and bury must leave it alone.
    bool job_running = false;
    bool dead = false;        // closed; freed once no job uses it
    bool in_handler = false;  // handle_input is on the stack

    explicit Connection(HeadLimits limits) : scanner(limits) {}
    // A source left behind would call on_io with a pointer to freed memory.
    ~Connection() {
        if (source)
            g_source_remove(source);
    }
    // A request whose answer the server still owes.
    bool busy() const {
        // An idle connection does not count, as no byte of a request has come, and neither does a
        // lingering one, whose answer is already out. A graceful stop waits only for connections
        // that are busy.
        return !dead &&
               (state == State::body || state == State::working ||
                (state == State::writing && status != 0) || (state == State::head && head_started));
    }
    // Clears what belongs to one request. `in` is kept on purpose, because it may hold the start
    // of the next request; the state, the deadline and close_after are left to the caller.
    void reset_request() {
        head.reset();
        client.clear();
        route = nullptr;
        body_limit = body_left = body_bytes = 0;
        chunked = ChunkedDecoder();
        upload.reset();
        out.clear();
        out_body.clear();
        out_shared.reset();
        out_pos = 0;
        status = 0;
        head_started = false;
        scanner.reset();
    }
};

// What travels to a worker and back. While the worker runs, `work` and `result` are its own;
// `connection` is only carried along and is used again on the main loop, in job_done.
struct HttpServer::Job {
    HttpServer* server = nullptr;
    Connection* connection = nullptr;
    std::function<Answer()> work;
    Answer result;
};

// Without a token list the gate is default-constructed. With one, it also gets a test that tells
// it which requests change data.
HttpServer::HttpServer(Repository& repository, const Options& options,
                       std::optional<std::vector<TokenEntry>> tokens)
    : repository_(repository),
      options_(options),
      access_(tokens ? TokenGate(std::move(*tokens),
                                 [](const RequestHead& h) {
                                     // Only the route's own method counts as a change: an OPTIONS
                                     // request to the same path does not.
                                     const Route* r = find_route(h.path);
                                     return r && r->changes_data && h.method == r->method;
                                 })
                     : TokenGate()),
      read_buffer_(kReadSize),
      loop_(g_main_loop_new(nullptr, FALSE)) {}

HttpServer::~HttpServer() {
    // The connections go first, each removing its own source. No job may be running by now, since
    // jobs hold plain pointers to the server and its connections; run() returns only after they
    // have ended.
    connections_.clear();
    for (guint id :
         {listen_source_, resume_source_, tick_source_, signal_sources_[0], signal_sources_[1]})
        if (id)
            g_source_remove(id);
}

base::Result<void> HttpServer::listen() {
    // The address parser below takes numeric addresses only and looks up no names, so "localhost"
    // is mapped by hand to the IPv4 loopback address.
    std::string host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
    auto address =
        base::GObjectPtr<GInetAddress>::adopt(g_inet_address_new_from_string(host.c_str()));
    if (!address)
        return base::fail("cannot listen on '" + options_.host +
                          "': the host must be an IP address or localhost");
    auto socket_address = base::GObjectPtr<GSocketAddress>::adopt(
        g_inet_socket_address_new(address.get(), options_.port));
    sockaddr_storage native{};
    gboolean converted =
        g_socket_address_to_native(socket_address.get(), &native, sizeof native, nullptr);
    gssize native_size = g_socket_address_get_native_size(socket_address.get());
    if (!converted)
        return base::fail("cannot listen on '" + options_.host + "'");

    // Must be called straight after the failing call, because it reports errno. The text is built
    // before the socket is reset, as closing it could change errno.
    auto fail = [&](const char* what) {
        std::string why = "cannot listen on " + options_.host + ":" +
                          std::to_string(options_.port) + ": " + what + ": " + std::strerror(errno);
        listen_fd_.reset();
        return base::fail(std::move(why));
    };
    // Non-blocking, so that accept_connections gets EAGAIN at the end of the queue instead of
    // stopping the whole loop.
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
    // The socket is asked for its real address: with port 0 in the options the system picks the
    // port, and it can be read only from here.
    sockaddr_storage bound{};
    socklen_t bound_size = sizeof bound;
    ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&bound), &bound_size);
    char text[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (bound.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        port = ntohs(a->sin6_port);
        std::fprintf(stderr, "quorvel-server: listening on http://[%s]:%d/\n", text, port);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&bound);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        port = ntohs(a->sin_port);
        std::fprintf(stderr, "quorvel-server: listening on http://%s:%d/\n", text, port);
    }
    // Clients that connect between the listen call and this line are not lost; they wait in the
    // listen queue.
    set_accepting(true);
    // One tick a second drives all the timeouts, so a deadline may be noticed up to about a second
    // late.
    tick_source_ = g_timeout_add_seconds(1, on_tick, this);
    return {};
}

void HttpServer::run() {
    // Blocks until the drain is done, the grace time runs out or a second stop signal arrives.
    g_main_loop_run(loop_.get());
    // Jobs still running when a second signal cut the drain short finish first: they own files
    // in the staging folder.
    while (workers_ > 0)
        g_main_context_iteration(nullptr, TRUE);
    std::fprintf(stderr, "quorvel-server: stopped\n");
}

// --- Accepting -------------------------------------------------------------------------------

void HttpServer::set_accepting(bool on) {
    // Does nothing while the resume timer is pending: that timer turns accepting on itself, and
    // starting earlier would undo the pause. Calling this twice with the same value has no further
    // effect.
    if (on && !listen_source_ && !resume_source_ && listen_fd_)
        listen_source_ = g_unix_fd_add(listen_fd_.get(), G_IO_IN, on_listen_ready, this);
    else if (!on && listen_source_) {
        g_source_remove(listen_source_);
        listen_source_ = 0;
    }
}

gboolean HttpServer::on_listen_ready(gint, GIOCondition, gpointer data) {
    static_cast<HttpServer*>(data)->accept_connections();
    return G_SOURCE_CONTINUE;
}

gboolean HttpServer::on_resume_accepting(gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    // Cleared before set_accepting, which refuses to start while a timer is noted. If the limit of
    // connections is reached, the listener stays off and bury turns it on when there is room.
    self->resume_source_ = 0;
    if (self->connections_.size() < self->options_.max_connections)
        self->set_accepting(true);
    return G_SOURCE_REMOVE;
}

void HttpServer::accept_connections() {
    // At most 64 clients per wake-up, so that a burst cannot keep the loop from its other
    // connections. If more are waiting, the listener is still readable and the loop comes back.
    for (int i = 0; i < 64; ++i) {
        if (connections_.size() >= options_.max_connections && !evict_idle()) {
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
                    std::fprintf(stderr,
                                 "quorvel-server: cannot accept connections: %s; retrying\n",
                                 std::strerror(errno));
                out_of_descriptors_ = true;
                set_accepting(false);
                if (!resume_source_)
                    resume_source_ = g_timeout_add(100, on_resume_accepting, this);
            }
            return;  // EAGAIN, or a connection that was reset before it was accepted
        }
        if (out_of_descriptors_) {
            std::fprintf(stderr, "quorvel-server: accepting connections again\n");
            out_of_descriptors_ = false;
        }
        // Small answers leave at once instead of waiting for an acknowledgement of earlier data.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>(limits_);
        c->server = this;
        c->fd = base::UniqueFd(fd);
        char text[INET6_ADDRSTRLEN] = "-";
        if (peer.ss_family == AF_INET6)
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text,
                        sizeof text);
        else if (peer.ss_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text,
                        sizeof text);
        c->peer = text;
        c->deadline_us = now_us() + options_.idle_timeout_s * G_USEC_PER_SEC;
        // Taken before the move below empties `c`. The same address is the key in connections_, so
        // bury can find the owner from a plain pointer.
        Connection* raw = c.get();
        connections_.emplace(raw, std::move(c));
        watch(*raw, G_IO_IN);
    }
}

// --- Reading ---------------------------------------------------------------------------------

void HttpServer::watch(Connection& c, GIOCondition condition) {
    // Spares a re-registration when nothing changes. The second half matters for a condition of 0,
    // where having no source is the wanted state.
    if (c.watching == condition && (c.source || !condition))
        return;
    // This may remove the source whose callback is running right now, for example when on_io leads
    // to an answer. GLib allows that, and the callback's G_SOURCE_CONTINUE does not bring the
    // source back.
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
    // GLib also reports hang-ups and errors that were not asked for. Without G_IO_OUT they go to
    // read_from, where recv turns them into an end or an error.
    if (condition & G_IO_OUT)
        self->flush(c);
    else
        self->read_from(c);
    self->bury();  // may free `c`
    return G_SOURCE_CONTINUE;
}

void HttpServer::read_from(Connection& c) {
    ssize_t n = ::recv(c.fd.get(), read_buffer_.data(), read_buffer_.size(), 0);
    // Nothing to read after all, or interrupted: the source stays and fires again.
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
    // The view points into the shared read buffer and is good only during this call; handle_input
    // copies what it must keep into c.in.
    handle_input(c, std::string_view(read_buffer_.data(), static_cast<std::size_t>(n)));
}

void HttpServer::handle_input(Connection& c, std::string_view fresh) {
    // While this is set, response_sent does not call handle_input again: the loop below takes up
    // the next request itself. Many small requests sent at once would otherwise nest one call in
    // another.
    c.in_handler = true;
    handle_input_loop(c, fresh);
    c.in_handler = false;
}

void HttpServer::handle_input_loop(Connection& c, std::string_view fresh) {
    // Only when c.in is empty, because bytes kept from before come first in the stream and must be
    // handled first.
    if (c.state == Connection::State::body && c.in.empty()) {
        // The usual case of a body: handled straight from the read buffer.
        auto used = take_body(c, fresh);
        if (!used)
            return respond_error(c, used.error());
        fresh.remove_prefix(*used);
        // If the body goes on, all of `fresh` was used. Otherwise the body has ended, and what is
        // left in `fresh` belongs to a later request.
        if (c.state == Connection::State::body || c.dead)
            return;
    }
    if (c.state == Connection::State::lingering)
        return;
    c.in.append(fresh);
    // Each turn takes one step. An answer that goes out in full puts the state back to head, so
    // that the next request already in c.in is served in the same call.
    while (!c.dead) {
        if (c.state == Connection::State::head) {
            if (c.in.empty())
                return;
            // The header timeout counts from the first byte and is not renewed by later ones, so a
            // head that trickles in still runs out of time. For a request that was sent early, the
            // clock starts when its turn comes.
            if (!c.head_started) {
                c.head_started = true;
                c.started_us = now_us();
                c.deadline_us = c.started_us + options_.header_timeout_s * G_USEC_PER_SEC;
            }
            if (!start_request(c))
                return;
        } else if (c.state == Connection::State::body) {
            auto used = take_body(c, c.in);
            if (!used)
                return respond_error(c, used.error());
            // take_body may have answered and, on a closing connection, cleared c.in already;
            // erasing from 0 is valid on an empty string too.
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
    // Three outcomes: an error, no end found yet, or the offset just past the head. The last is
    // why `end` is dereferenced twice below.
    auto end = c.scanner.scan(c.in);
    if (!end) {
        respond_error(c, end.error());
        return false;
    }
    if (!*end)
        return false;
    std::size_t head_end = **end;
    // The parsed head must own its text, since the bytes it was read from are wiped and erased
    // right after.
    auto head = parse_request_head(std::string_view(c.in).substr(0, head_end), limits_);
    explicit_bzero(c.in.data(), head_end);  // it may hold a token
    c.in.erase(0, head_end);
    if (!head) {
        respond_error(c, head.error());
        return false;
    }
    c.head = std::move(*head);
    const RequestHead& h = *c.head;
    c.close_after = !h.keep_alive;
    // From here on the body timeout replaces the header timeout.
    c.deadline_us = now_us() + options_.body_timeout_s * G_USEC_PER_SEC;

    c.client = client_address(h, c.peer, options_.trusted_proxies);
    // Has to come before find_route, which needs the path without the token. `h` refers to *c.head
    // and therefore sees the changed path.
    auto access = access_.check(*c.head, c.client, now_us());  // takes the token out of the path
    c.route = find_route(h.path);
    // A chain in which the first refusal wins: access, then admit, then expect_body. A step is
    // skipped once an earlier one has failed, so a refused request sets up no upload reader.
    auto admitted = access ? admit(h, c.route) : access;
    auto expected = admitted ? expect_body(c) : admitted;
    if (!expected) {
        respond_error(c, expected.error());
        return false;
    }
    if (h.body == RequestHead::Body::none) {
        // May send the whole answer before it returns, which resets c.head; `h` must not be used
        // after this call.
        body_complete(c);
        return true;
    }
    // A declared length of 0 needs no special case: on the loop's next turn take_body uses 0
    // bytes, finds body_left at 0 and completes the body.
    c.body_left = h.content_length;
    c.state = Connection::State::body;
    // Such a client holds its body back until it sees this line. It is sent only after the checks
    // above, so a refused client need not send the body at all.
    if (h.expect_continue) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        // Sent before anything else is written on this connection: the socket buffer takes it.
        (void)!::send(c.fd.get(), kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
    }
    return true;
}

// Whether this server takes the request at all: not while stopping, only for its own host
// names, and changes of data only from allowed origins.
base::Result<void> HttpServer::admit(const RequestHead& h, const Route* route) const {
    if (draining_)
        return http_error(503, "the server is shutting down");
    // A request without a Host field passes this test. The name is cut to 80 characters to keep
    // the answer short.
    if (const std::string* host = h.field("host");
        host && !host_allowed(*host, options_.allowed_hosts))
        return http_error(421, "host \"" + loggable(host->substr(0, 80)) +
                                   "\" is not served here (see --allow-host)");
    // Checked only when the field is there: browsers send it, while command-line clients usually
    // do not. Reading is not restricted here.
    const std::string* origin = h.field("origin");
    if (route && route->changes_data && h.method == route->method && origin &&
        !origin_allowed(*origin))
        return http_error(403, "origin \"" + loggable(origin->substr(0, 80)) +
                                   "\" may not change data here (see --allow-origin)");
    return {};
}

// The limit of the request's body, and for an upload the reader its body goes to; a declared
// length over the limit is refused before any of the body is read.
base::Result<void> HttpServer::expect_body(Connection& c) {
    const RequestHead& h = *c.head;
    const bool upload = c.route && c.route->id == RouteId::upload && h.method == "POST";
    c.body_limit = upload ? options_.max_upload_bytes : kMaxOtherBody;
    // A chunked body declares no length, so it passes here and is measured in take_body as it
    // arrives.
    const bool too_large = h.body == RequestHead::Body::length && h.content_length > c.body_limit;
    if (!upload) {
        if (too_large)
            return http_error(413, "request body too large: the limit is " +
                                       std::to_string(c.body_limit) + " bytes");
        return {};
    }
    const std::string* ct = h.field("content-type");
    auto boundary = form_boundary(ct ? *ct : "");
    if (!boundary)
        return http_error(415, "the upload must be a multipart/form-data body with a boundary");
    if (too_large)
        return http_error(
            413, "upload too large: the limit is " + std::to_string(c.body_limit) + " bytes");
    // Made last, after the content type and the declared length have been accepted.
    c.upload = std::make_unique<UploadFormReader>(std::move(*boundary), repository_.store());
    return {};
}

// Takes from `data` what belongs to the current body and returns how many bytes that was; the rest
// is the caller's to keep for the next request. An error means that the request has to be refused.
base::Result<std::size_t> HttpServer::take_body(Connection& c, std::string_view data) {
    // Renewed on each call, so the timeout limits the gap between two arrivals and not the length
    // of the whole upload.
    c.deadline_us = now_us() + options_.body_timeout_s * G_USEC_PER_SEC;
    auto deliver = [&](std::string_view bytes) -> base::Result<void> {
        c.body_bytes += bytes.size();
        // Tested before the bytes reach the reader, so nothing over the limit is fed to it. For a
        // chunked body this is the only size check.
        if (c.body_bytes > c.body_limit)
            return http_error(413, std::string(c.upload ? "upload" : "request body") +
                                       " too large: the limit is " + std::to_string(c.body_limit) +
                                       " bytes");
        if (c.upload)
            return c.upload->feed(bytes);
        return {};
    };
    std::size_t used = 0;
    if (c.head->body == RequestHead::Body::length) {
        // With body_left 100 and 150 bytes at hand, used is 100 and the other 50 stay with the
        // caller. The minimum is taken in 64 bits and cannot exceed data.size(), so the cast loses
        // nothing.
        used = static_cast<std::size_t>(std::min<std::uint64_t>(c.body_left, data.size()));
        if (auto r = deliver(data.substr(0, used)); !r)
            return std::unexpected(r.error());
        c.body_left -= used;
        // May answer at once and reset the request, so only the local `used` is read after it.
        if (c.body_left == 0)
            body_complete(c);
    } else {
        auto n = c.chunked.feed(data, deliver);
        if (!n)
            return n;
        // Saved before body_complete for the same reason: that call can replace the decoder.
        used = *n;
        if (c.chunked.done())
            body_complete(c);
    }
    return used;
}

void HttpServer::body_complete(Connection& c) {
    c.state = Connection::State::working;
    // Further input stays in the socket's own buffer while a job runs, so an eager client cannot
    // make c.in grow. It also means that a client that leaves is noticed only when the answer is
    // written.
    watch(c, static_cast<GIOCondition>(0));
    dispatch(c);
}

// --- Answering -------------------------------------------------------------------------------

void HttpServer::dispatch(Connection& c) {
    const RequestHead& h = *c.head;
    // Comes before the route lookup, so a preflight is answered for unknown paths too.
    if (h.method == "OPTIONS") {
        // Preflight (and plain OPTIONS): which methods and headers a page may use here.
        std::vector<std::pair<std::string, std::string>> extra = {
            {"Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS"},
            {"Access-Control-Max-Age", "600"}};
        // The headers asked for are granted by repeating them in the answer.
        if (const std::string* asked = h.field("access-control-request-headers"))
            extra.emplace_back("Access-Control-Allow-Headers", *asked);
        return respond(c, Answer{204, "", false}, false, extra);
    }
    if (!c.route)
        return respond(c, plain(404, "not found: " + loggable(h.path)));
    // HEAD is served wherever GET is; respond then leaves out the body.
    const bool get_like = c.route->method == "GET" && h.method == "HEAD";
    if (h.method != c.route->method && !get_like)
        return respond(
            c,
            plain(405, "method " + loggable(h.method) + " not allowed on " +
                           std::string(c.route->path) + "; use " + std::string(c.route->method)),
            false, {{"Allow", c.route->method == "GET" ? "GET, HEAD, OPTIONS" : "POST, OPTIONS"}});
    auto query = parse_query(h.query);
    if (!query)
        return respond(c, plain(400, "malformed percent-encoding in the query"));
    switch (c.route->id) {
        case RouteId::filters:
            // The query is copied into the job, which outlives this call and its locals.
            return run_in_thread(c, [this, q = *query] { return repository_.filters(q); });
        case RouteId::list:
            return run_in_thread(c, [this, q = *query] { return repository_.list(q); });
        case RouteId::sync:
            return run_in_thread(c, [this] { return repository_.sync(); });
        case RouteId::upload: {
            auto form = c.upload->finish();
            // Dropped once finish() has handed over the form, so that the connection keeps nothing
            // of the upload while the job runs.
            c.upload.reset();
            if (!form)
                return respond_error(c, form.error());
            // std::function needs something it can copy; the shared pointer gives it that without
            // copying the form.
            auto shared = std::make_shared<UploadForm>(std::move(*form));
            return run_in_thread(c, [this, shared] { return repository_.upload(*shared); });
        }
    }
}

void HttpServer::run_in_thread(Connection& c, std::function<Answer()> work) {
    c.job_running = true;
    // Counted up here and down in job_done, both on the main loop, so a plain counter is enough.
    // run and maybe_quit wait for it to reach 0.
    ++workers_;
    // GLib calls job_done in the main context of the thread that creates the task, which brings
    // the result back to the loop. The running task holds its own reference, so this one may go at
    // the end of the function.
    auto task = base::GObjectPtr<GTask>::adopt(g_task_new(nullptr, nullptr, job_done, nullptr));
    // The task owns the job: it is freed with the task, after job_done.
    g_task_set_task_data(task.get(), new Job{this, &c, std::move(work), {}},
                         [](gpointer job) { delete static_cast<Job*>(job); });
    g_task_run_in_thread(task.get(), run_job);
}

// Runs on a pool thread and must not touch job->connection, which belongs to the main loop. An
// exception may not leave it, as GLib's C code could not handle one.
void HttpServer::run_job(GTask*, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    try {
        job->result = job->work();
    } catch (const std::exception& e) {
        // A broken invariant (or memory exhausted) in a worker: the request fails, not the server.
        job->result = plain(500, std::string("internal error: ") + e.what());
    }
    job->work = nullptr;  // what it holds (a staged file) goes here, off the main loop
}

void HttpServer::job_done(GObject*, GAsyncResult* result, gpointer) {
    auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
    HttpServer* self = job->server;
    Connection& c = *job->connection;
    --self->workers_;
    // Has to come before respond: a whole answer may go out in there and a waiting request may
    // start the next job, which sets the flag again. Clearing it afterwards would let bury free a
    // connection in use.
    c.job_running = false;
    self->respond(c, std::move(job->result));
    self->bury();
}

// Picks the one value that Access-Control-Allow-Origin can carry. With A and B allowed, a page
// from B gets B; a page from C, or a request without an origin, gets A, which does not match C, so
// the browser keeps the answer from that page. A "*" anywhere in the list wins. The list must not
// be empty.
std::string HttpServer::allow_origin_value(const std::string* origin) const {
    const auto& allowed = options_.allowed_origins;
    std::string value = allowed.front();
    for (const auto& a : allowed) {
        if (a == "*")
            return "*";
        if (origin && a == *origin)
            value = a;
    }
    return value;
}

bool HttpServer::origin_allowed(const std::string& origin) const {
    for (const auto& a : options_.allowed_origins)
        if (a == "*" || a == origin)
            return true;
    return false;
}

// The code goes out as the HTTP status, so an error that gets here must carry one.
void HttpServer::respond_error(Connection& c, const base::Error& e) {
    // The rest of the request is not read: the connection closes after the answer.
    respond(c, plain(e.code, e.message), true);
}

// Builds the head and starts writing. The answer may be fully sent before this returns, and then
// the request is already reset, so callers should return straight after it.
void HttpServer::respond(Connection& c, Answer a, bool close,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
    if (c.dead)
        return;
    c.upload.reset();  // a refused upload's staged file goes at once
    c.status = a.status;
    // The flag is only raised here, never lowered: a client that asked to close keeps its wish.
    // During a stop each answer ends its connection.
    if (close || draining_)
        c.close_after = true;
    // There is no head when the request could not be parsed; the answer then gets the default
    // origin.
    std::string allow = allow_origin_value(c.head ? c.head->field("origin") : nullptr);
    std::string& o = c.out;
    o.clear();
    o.reserve(512);
    o += "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
    o += "Server: quorvel-server/" QUORVEL_SERVER_VERSION "\r\nDate: " + http_date() + "\r\n";
    // HTTP allows neither a body nor a Content-Length with 204.
    if (a.status != 204) {
        o += a.json ? "Content-Type: application/json; charset=utf-8\r\n"
                    : "Content-Type: text/plain; charset=utf-8\r\n";
        // Measured before the body is moved away, and for HEAD as well, which has to state the
        // length that GET would send.
        o += "Content-Length: " + std::to_string(a.body_text().size()) + "\r\n";
    }
    o += "Cache-Control: no-store\r\nAccess-Control-Allow-Origin: " + allow + "\r\n";
    // The answer then depends on the asking origin, and caches must not give it to another one.
    if (allow != "*")
        o += "Vary: Origin\r\n";
    for (const auto& [name, value] : extra)
        o += name + ": " + value + "\r\n";
    // HTTP/1.1 keeps a connection open unless told otherwise, while an HTTP/1.0 client has to be
    // told that it stays open.
    if (c.close_after)
        o += "Connection: close\r\n";
    else if (c.head && c.head->http10)
        o += "Connection: keep-alive\r\n";
    o += "\r\n";
    c.out_body.clear();
    c.out_shared.reset();
    if (!(c.head && c.head->method == "HEAD")) {
        c.out_body = std::move(a.body);
        c.out_shared = std::move(a.shared_body);
    }
    c.out_pos = 0;
    c.state = Connection::State::writing;
    c.deadline_us = now_us() + options_.body_timeout_s * G_USEC_PER_SEC;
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
        // Where to go on in the body. With a head of 200 bytes and a body of 1000, out_pos 150
        // sends 50 head bytes and the whole body, and out_pos 500 sends the body from 300 on.
        std::size_t body_at = c.out_pos > c.out.size() ? c.out_pos - c.out.size() : 0;
        if (body_at < body.size())
            parts[count++] = {const_cast<char*>(body.data()) + body_at, body.size() - body_at};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = static_cast<std::size_t>(count);
        // Head and body leave in one call without being joined in memory. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of a SIGPIPE that would end the process.
        ssize_t n = ::sendmsg(c.fd.get(), &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                // Renewed whenever the socket is full again, so a slow reader is kept as long as
                // it takes something within the timeout.
                c.deadline_us = now_us() + options_.body_timeout_s * G_USEC_PER_SEC;
                watch(c, G_IO_OUT);
                return;
            }
            // The client is gone; this request gets no line in the access log, which is written in
            // response_sent.
            return close_connection(c);
        }
        c.out_pos += static_cast<std::size_t>(n);
    }
    response_sent(c);
}

// Runs when the last byte has been handed to the socket, which does not yet mean that the client
// has it. It writes the log line first, because reset_request clears the values that the line
// needs.
void HttpServer::response_sent(Connection& c) {
    // Null after an unreadable head, and the log then shows "-". It points into c.head and is
    // invalid after the reset below.
    const RequestHead* h = c.head ? &*c.head : nullptr;
    double ms = static_cast<double>(now_us() - c.started_us) / 1000.0;
    std::fprintf(stderr, "%s \"%s %s\" %d %llu %.1fms\n",
                 (c.client.empty() ? c.peer : c.client).c_str(),
                 loggable(h ? h->method : "").c_str(), loggable(h ? h->target : "").c_str(),
                 c.status, static_cast<unsigned long long>(c.body_bytes), ms);
    bool close = c.close_after;
    c.reset_request();
    if (close) {
        // Read on (and drop) for a moment after the answer so that a client still sending gets
        // to read it instead of a reset.
        ::shutdown(c.fd.get(), SHUT_WR);
        c.state = Connection::State::lingering;
        c.in.clear();
        c.deadline_us = now_us() + kLingerUs;
        watch(c, G_IO_IN);
        return;
    }
    c.state = Connection::State::head;
    c.deadline_us = now_us() + options_.idle_timeout_s * G_USEC_PER_SEC;
    watch(c, G_IO_IN);
    // The socket does not report bytes that were already read into c.in, so without this call a
    // waiting request would lie there until the client sent more. This is the path after a job or
    // a delayed write.
    if (!c.in.empty() && !c.in_handler)
        handle_input(c, {});  // a request sent before this answer (when not already handled)
}

// Closes at once; the connection itself is freed by bury(), when nothing on the stack or on a
// worker thread uses it any more.
void HttpServer::close_connection(Connection& c) {
    // Makes a second call harmless and puts a connection into dead_ only once.
    if (c.dead)
        return;
    c.dead = true;
    // The source goes before the descriptor is closed, or the loop would poll a closed number that
    // a new client might soon get.
    watch(c, static_cast<GIOCondition>(0));
    c.fd.reset();
    c.upload.reset();  // a partial upload's staged file goes with the connection
    dead_.push_back(&c);
}

void HttpServer::bury() {
    std::erase_if(dead_, [this](Connection* c) {
        // Stays in the list for now; job_done clears the flag and calls bury again.
        if (c->job_running)
            return false;
        // Destroys the connection, so a caller must not use its own reference after bury.
        connections_.erase(c);
        return true;
    });
    // Room may have come free, so a listener stopped at the limit starts again, unless a retry
    // timer is pending.
    if (!draining_ && connections_.size() < options_.max_connections && !resume_source_)
        set_accepting(true);
    maybe_quit();
}

// At the limit of connections, the one that waited longest for a request makes room.
bool HttpServer::evict_idle() {
    Connection* oldest = nullptr;
    // Only connections with no byte of a request are candidates. They all got their deadline from
    // the same idle timeout, so the earliest deadline marks the longest wait.
    for (auto& [raw, c] : connections_)
        if (!c->dead && c->state == Connection::State::head && !c->head_started &&
            (!oldest || c->deadline_us < oldest->deadline_us))
            oldest = raw;
    if (!oldest)
        return false;
    close_connection(*oldest);
    // Called at once because dead connections still count in connections_.size();
    // accept_connections needs the place now.
    bury();
    return true;
}

gboolean HttpServer::on_tick(gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    std::int64_t now = now_us();
    // Collected first and handled after, so that the map is not walked while connections are
    // answered or closed. The pointers stay valid because only bury erases connections.
    std::vector<Connection*> expired;
    for (auto& [raw, c] : self->connections_)
        if (!c->dead && c->state != Connection::State::working && now >= c->deadline_us)
            expired.push_back(raw);
    for (Connection* c : expired) {
        // A client that is in the middle of sending a request is told why with a 408; in the other
        // states there is no request left to answer, or the client is not reading.
        if (c->state == Connection::State::head && c->head_started) {
            self->respond_error(
                *c, base::Error{"the request head did not arrive in " +
                                    std::to_string(self->options_.header_timeout_s) + " s",
                                408});
        } else if (c->state == Connection::State::body) {
            self->respond_error(
                *c, base::Error{"no byte of the request body arrived in " +
                                    std::to_string(self->options_.body_timeout_s) + " s",
                                408});
        } else {
            self->close_connection(*c);  // idle, lingering, or a client that does not read
        }
    }
    self->bury();
    if (self->draining_ && now >= self->drain_deadline_us_) {
        std::fprintf(stderr, "quorvel-server: requests still under way after %us: stopping now\n",
                     kGraceSeconds);
        // Leaves the loop even though requests are open; run still waits for the workers.
        g_main_loop_quit(self->loop_.get());
    }
    return G_SOURCE_CONTINUE;
}

gboolean HttpServer::on_stop_signal(gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    // A second signal does not wait for connections any longer.
    if (self->draining_) {
        std::fprintf(stderr, "quorvel-server: second stop signal: stopping now\n");
        g_main_loop_quit(self->loop_.get());
        return G_SOURCE_CONTINUE;
    }
    // Set before anything is closed, as bury below tests it. The listener is not switched off: a
    // request that arrives from now on gets a 503 from admit.
    self->draining_ = true;
    self->drain_deadline_us_ = now_us() + kGraceSeconds * G_USEC_PER_SEC;
    unsigned busy = 0;
    std::vector<Connection*> idle;
    for (auto& [raw, c] : self->connections_) {
        if (c->busy())
            ++busy;
        else if (c->state == Connection::State::head)
            idle.push_back(raw);
    }
    std::fprintf(stderr, "quorvel-server: stopping after %u request(s) under way\n", busy);
    for (Connection* c : idle)
        self->close_connection(*c);
    // With nothing under way this already ends the loop, through maybe_quit.
    self->bury();
    return G_SOURCE_CONTINUE;
}

void HttpServer::maybe_quit() {
    // A running job still owes an answer, so the count of workers is tested before the
    // connections.
    if (!draining_ || workers_ > 0)
        return;
    for (auto& [raw, c] : connections_)
        if (c->busy())
            return;
    g_main_loop_quit(loop_.get());
}

}  // namespace qserver
