#include "http_server.h"

#include "local_file_store.h"

#include <glib-unix.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

using runtime::GCharPtr;
using runtime::GErrorPtr;
using runtime::GObjectPtr;
using runtime::out;

namespace qserver {

namespace {

constexpr const char* kExchangeKey = "quorvel-exchange";
constexpr guint kGraceSeconds = 30;

std::int64_t now_us() {
    return g_get_monotonic_time();
}

// Text for the access log: control characters written as "?".
std::string loggable(const char* text) {
    std::string s = text ? text : "-";
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}

Answer plain(int status, std::string body) {
    return Answer{status, std::move(body) + "\n", false};
}

// A received request body on disk, removed with its owner.
struct SpoolFile {
    std::filesystem::path path;
    ~SpoolFile() {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

}  // namespace

// What the server keeps for one request; destroyed with the message.
struct HttpServer::Exchange {
    std::int64_t started_us = now_us();
    bool counted = false;
    bool upload = false;
    int spool_fd = -1;
    std::filesystem::path spool_path;
    std::uint64_t received = 0;
    bool too_large = false;
    std::string write_error;

    ~Exchange() {
        close_spool();
        if (!spool_path.empty())
            ::unlink(spool_path.c_str());
    }
    void close_spool() {
        if (spool_fd >= 0)
            ::close(spool_fd);
        spool_fd = -1;
    }
};

struct HttpServer::Job {
    HttpServer* server = nullptr;
    GObjectPtr<SoupServerMessage> msg;
    std::function<Answer()> work;
    Answer result;
};

HttpServer::HttpServer(Repository& repository, const Options& options,
                       std::filesystem::path spool_dir)
    : repository_(repository),
      options_(options),
      spool_dir_(std::move(spool_dir)),
      server_(GObjectPtr<SoupServer>::adopt(SOUP_SERVER(g_object_new(
          SOUP_TYPE_SERVER, "server-header", "quorvel-server/" QUORVEL_SERVER_VERSION, nullptr)))),
      loop_(g_main_loop_new(nullptr, FALSE)) {
    g_signal_connect(server_.get(), "request-started", G_CALLBACK(on_request_started), this);
    g_signal_connect(server_.get(), "request-finished", G_CALLBACK(on_request_finished), this);
    g_signal_connect(server_.get(), "request-aborted", G_CALLBACK(on_request_aborted), this);
    soup_server_add_handler(server_.get(), nullptr, on_request, this, nullptr);
}

HttpServer::~HttpServer() {
    for (guint id : signal_sources_)
        if (id)
            g_source_remove(id);
    if (grace_source_)
        g_source_remove(grace_source_);
    if (server_) {
        soup_server_disconnect(server_.get());
        g_signal_handlers_disconnect_by_data(server_.get(), this);
    }
}

bool HttpServer::listen(std::string& error) {
    std::string host = options_.host == "localhost" ? "127.0.0.1" : options_.host;
    auto address = GObjectPtr<GInetAddress>::adopt(g_inet_address_new_from_string(host.c_str()));
    if (!address) {
        error =
            "cannot listen on '" + options_.host + "': the host must be an IP address or localhost";
        return false;
    }
    auto socket_address =
        GObjectPtr<GSocketAddress>::adopt(g_inet_socket_address_new(address.get(), options_.port));
    GErrorPtr err;
    // Many clients connect at once (behind a load balancer, for one): GSocket's default queue of
    // 10 pending connections would drop the others' first attempts for a second or reset them.
    auto socket = GObjectPtr<GSocket>::adopt(
        g_socket_new(g_socket_address_get_family(socket_address.get()), G_SOCKET_TYPE_STREAM,
                     G_SOCKET_PROTOCOL_TCP, out(err)));
    if (socket)
        g_socket_set_listen_backlog(socket.get(), 1024);
    if (!socket || !g_socket_bind(socket.get(), socket_address.get(), TRUE, out(err)) ||
        !g_socket_listen(socket.get(), out(err)) ||
        !soup_server_listen_socket(server_.get(), socket.get(),
                                   static_cast<SoupServerListenOptions>(0), out(err))) {
        error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                (err ? err->message : "unknown error");
        return false;
    }
    // Stop signals are handled before the address is announced: whoever starts the server on
    // that line may stop it at once, and gets the graceful stop.
    signal_sources_[0] = g_unix_signal_add(SIGINT, on_stop_signal, this);
    signal_sources_[1] = g_unix_signal_add(SIGTERM, on_stop_signal, this);
    GSList* uris = soup_server_get_uris(server_.get());
    for (GSList* l = uris; l; l = l->next) {
        GCharPtr text(g_uri_to_string(static_cast<GUri*>(l->data)));
        std::fprintf(stderr, "quorvel-server: listening on %s\n", text.get());
    }
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return true;
}

void HttpServer::run() {
    g_main_loop_run(loop_.get());
    // Jobs that were still running when a second signal cut the drain short finish first:
    // they own files in the spool and staging folders.
    while (workers_ > 0)
        g_main_context_iteration(nullptr, TRUE);
    std::fprintf(stderr, "quorvel-server: stopped\n");
}

void HttpServer::on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
    g_object_set_data_full(G_OBJECT(msg), kExchangeKey, new Exchange,
                           [](gpointer p) { delete static_cast<Exchange*>(p); });
    g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), self);
}

void HttpServer::on_got_headers(SoupServerMessage* msg, gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    auto* ex = static_cast<Exchange*>(g_object_get_data(G_OBJECT(msg), kExchangeKey));
    if (!ex)
        return;
    ex->started_us = now_us();
    ex->counted = true;
    ++self->in_flight_;
    self->add_cross_origin(msg);
    // No request body is ever kept in memory: uploads stream to a spool file, others are ignored.
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    if (soup_server_message_get_status(msg) != 0)
        return;

    if (self->draining_) {
        self->answer(msg, plain(SOUP_STATUS_SERVICE_UNAVAILABLE, "the server is shutting down"));
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                     "close");
        return;
    }
    const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
    if (std::strcmp(soup_server_message_get_method(msg), SOUP_METHOD_POST) != 0 ||
        std::strcmp(path, "/packages/upload") != 0)
        return;

    SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
    if (!is_multipart_form(soup_message_headers_get_one(request, "Content-Type"))) {
        self->answer(msg, plain(SOUP_STATUS_UNSUPPORTED_MEDIA_TYPE,
                                "the upload must be a multipart/form-data body with a boundary"));
        return;
    }
    if (soup_message_headers_get_encoding(request) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<std::uint64_t>(soup_message_headers_get_content_length(request)) >
            self->options_.max_upload_bytes) {
        self->answer(msg, plain(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                "upload too large: the limit is " +
                                    std::to_string(self->options_.max_upload_bytes) + " bytes"));
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection",
                                     "close");
        return;
    }
    std::string error;
    ex->spool_fd = create_temp_file(self->spool_dir_, "body-", ex->spool_path, error);
    if (ex->spool_fd < 0) {
        self->answer(msg, plain(SOUP_STATUS_INTERNAL_SERVER_ERROR, error));
        return;
    }
    ex->upload = true;
    g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), self);
}

void HttpServer::on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    auto* ex = static_cast<Exchange*>(g_object_get_data(G_OBJECT(msg), kExchangeKey));
    if (!ex || ex->too_large || !ex->write_error.empty())
        return;
    gsize size = 0;
    auto* p = static_cast<const char*>(g_bytes_get_data(chunk, &size));
    ex->received += size;
    if (ex->received > self->options_.max_upload_bytes) {
        // A body without a declared length outgrew the limit: drop what was kept, read on to the
        // end.
        ex->too_large = true;
        ex->close_spool();
        ::unlink(ex->spool_path.c_str());
        ex->spool_path.clear();
        return;
    }
    while (size > 0) {
        ssize_t n = ::write(ex->spool_fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ex->write_error = std::string("cannot keep the upload: ") + std::strerror(errno);
            ex->close_spool();
            return;
        }
        p += n;
        size -= static_cast<gsize>(n);
    }
}

void HttpServer::on_request_finished(SoupServer*, SoupServerMessage* msg, gpointer self) {
    static_cast<HttpServer*>(self)->request_done(msg, false);
}

void HttpServer::on_request_aborted(SoupServer*, SoupServerMessage* msg, gpointer self) {
    static_cast<HttpServer*>(self)->request_done(msg, true);
}

void HttpServer::request_done(SoupServerMessage* msg, bool aborted) {
    auto* self = this;
    auto* ex = static_cast<Exchange*>(g_object_get_data(G_OBJECT(msg), kExchangeKey));
    if (!ex || !ex->counted)
        return;
    ex->counted = false;
    GUri* uri = soup_server_message_get_uri(msg);
    std::string target = loggable(uri ? g_uri_get_path(uri) : nullptr);
    if (uri && g_uri_get_query(uri))
        target += "?" + loggable(g_uri_get_query(uri));
    double ms = static_cast<double>(now_us() - ex->started_us) / 1000.0;
    std::fprintf(stderr, "%s \"%s %s\" %u %llu %.1fms%s\n",
                 loggable(soup_server_message_get_remote_host(msg)).c_str(),
                 loggable(soup_server_message_get_method(msg)).c_str(), target.c_str(),
                 soup_server_message_get_status(msg), static_cast<unsigned long long>(ex->received),
                 ms, aborted ? " aborted" : "");
    // The spool file is not needed once the answer is out.
    ex->close_spool();
    if (!ex->spool_path.empty()) {
        ::unlink(ex->spool_path.c_str());
        ex->spool_path.clear();
    }
    --self->in_flight_;
    self->maybe_quit();
}

void HttpServer::add_cross_origin(SoupServerMessage* msg) const {
    SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
    const auto& allowed = options_.allowed_origins;
    const char* origin =
        soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
    std::string value = allowed.front();
    for (const auto& a : allowed) {
        if (a == "*") {
            value = "*";
            break;
        }
        if (origin && a == origin)
            value = a;
    }
    soup_message_headers_replace(response, "Access-Control-Allow-Origin", value.c_str());
    if (value != "*")
        soup_message_headers_append(response, "Vary", "Origin");
}

void HttpServer::answer(SoupServerMessage* msg, const Answer& a) const {
    soup_server_message_set_status(msg, static_cast<guint>(a.status), nullptr);
    SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(response, "Cache-Control", "no-store");
    soup_server_message_set_response(
        msg, a.json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8",
        SOUP_MEMORY_COPY, a.body.data(), a.body.size());
}

void HttpServer::on_request(SoupServer*, SoupServerMessage* msg, const char* path,
                            GHashTable* query, gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    auto* ex = static_cast<Exchange*>(g_object_get_data(G_OBJECT(msg), kExchangeKey));
    const std::string method = soup_server_message_get_method(msg);
    const std::string p = path ? path : "";
    SoupMessageHeaders* response = soup_server_message_get_response_headers(msg);

    struct Route {
        const char* path;
        const char* method;
    };
    static constexpr Route routes[] = {{"/packages/upload", "POST"},
                                       {"/packages/filters", "GET"},
                                       {"/packages", "GET"},
                                       {"/packages/sync", "POST"}};
    const Route* route = nullptr;
    for (const auto& r : routes)
        if (p == r.path)
            route = &r;

    if (method == "OPTIONS") {
        // Preflight (and plain OPTIONS): which methods and headers a page may use here.
        std::string allow = route ? std::string(route->method) + ", OPTIONS" : "GET, POST, OPTIONS";
        if (!route && p != "*") {
            self->answer(msg, plain(SOUP_STATUS_NOT_FOUND, "not found: " + loggable(p.c_str())));
            return;
        }
        soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
        soup_message_headers_replace(response, "Allow", allow.c_str());
        soup_message_headers_replace(response, "Access-Control-Allow-Methods", allow.c_str());
        const char* asked = soup_message_headers_get_one(
            soup_server_message_get_request_headers(msg), "Access-Control-Request-Headers");
        if (asked)
            soup_message_headers_replace(response, "Access-Control-Allow-Headers", asked);
        soup_message_headers_replace(response, "Access-Control-Max-Age", "600");
        return;
    }
    if (!route) {
        self->answer(msg, plain(SOUP_STATUS_NOT_FOUND, "not found: " + loggable(p.c_str())));
        return;
    }
    const bool get_like = std::string(route->method) == "GET" && method == "HEAD";
    if (method != route->method && !get_like) {
        soup_message_headers_replace(
            response, "Allow",
            std::string(route->method) == "GET" ? "GET, HEAD, OPTIONS" : "POST, OPTIONS");
        self->answer(msg, plain(SOUP_STATUS_METHOD_NOT_ALLOWED,
                                "method " + loggable(method.c_str()) + " not allowed on " + p +
                                    "; use " + route->method));
        return;
    }

    Query q;
    if (query) {
        GHashTableIter it;
        gpointer k, v;
        g_hash_table_iter_init(&it, query);
        while (g_hash_table_iter_next(&it, &k, &v))
            q.emplace(static_cast<const char*>(k), v ? static_cast<const char*>(v) : "");
    }

    try {
        // Off the main loop: a database server's index answers over the network, and a slow or
        // lost one must not hold up every other request.
        if (p == "/packages/filters") {
            self->run_in_thread(msg, [self, q] { return self->repository_.filters(q); });
        } else if (p == "/packages") {
            self->run_in_thread(msg, [self, q] { return self->repository_.list(q); });
        } else if (p == "/packages/sync") {
            self->run_in_thread(msg, [self] { return self->repository_.sync(); });
        } else {
            if (!ex || !ex->upload) {
                self->answer(
                    msg, plain(SOUP_STATUS_INTERNAL_SERVER_ERROR, "the upload was not received"));
            } else if (ex->too_large) {
                self->answer(msg,
                             plain(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                   "upload too large: the limit is " +
                                       std::to_string(self->options_.max_upload_bytes) + " bytes"));
            } else if (!ex->write_error.empty()) {
                self->answer(msg, plain(SOUP_STATUS_INSUFFICIENT_STORAGE, ex->write_error));
            } else {
                // The job takes the spool file over and removes it when done, before the answer
                // goes out.
                ex->close_spool();
                auto spool = std::make_shared<SpoolFile>(std::exchange(ex->spool_path, {}));
                const char* ct = soup_message_headers_get_one(
                    soup_server_message_get_request_headers(msg), "Content-Type");
                std::string content_type = ct ? ct : "";
                self->run_in_thread(msg, [self, spool, content_type] {
                    UploadForm form;
                    FileStore& store = self->repository_.store();
                    FormError fe =
                        read_upload_form(spool->path.string(), content_type, store, form);
                    if (fe.status != 0)
                        return plain(fe.status, fe.reason);
                    return self->repository_.upload(form);
                });
            }
        }
    } catch (const std::exception& e) {
        self->answer(msg, plain(SOUP_STATUS_INTERNAL_SERVER_ERROR,
                                std::string("internal error: ") + e.what()));
    }
}

void HttpServer::run_in_thread(SoupServerMessage* msg, std::function<Answer()> work) {
    auto* job = new Job{this, GObjectPtr<SoupServerMessage>::ref(msg), std::move(work), {}};
    soup_server_message_pause(msg);
    ++workers_;
    auto task = GObjectPtr<GTask>::adopt(g_task_new(nullptr, nullptr, job_done, job));
    g_task_set_task_data(task.get(), job, nullptr);  // job_done owns and frees it
    g_task_run_in_thread(task.get(), run_job);
}

void HttpServer::run_job(GTask*, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    try {
        job->result = job->work();
    } catch (const std::exception& e) {
        job->result =
            plain(SOUP_STATUS_INTERNAL_SERVER_ERROR, std::string("internal error: ") + e.what());
    }
}

void HttpServer::job_done(GObject*, GAsyncResult*, gpointer data) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    HttpServer* self = job->server;
    self->answer(job->msg.get(), job->result);
    soup_server_message_unpause(job->msg.get());
    --self->workers_;
    self->maybe_quit();
}

gboolean HttpServer::on_stop_signal(gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    if (self->draining_) {
        std::fprintf(stderr, "quorvel-server: second stop signal: stopping now\n");
        g_main_loop_quit(self->loop_.get());
        return G_SOURCE_CONTINUE;
    }
    self->draining_ = true;
    std::fprintf(stderr, "quorvel-server: stopping after %u request(s) under way\n",
                 self->in_flight_);
    self->grace_source_ = g_timeout_add_seconds(kGraceSeconds, on_grace_expired, self);
    self->maybe_quit();
    return G_SOURCE_CONTINUE;
}

gboolean HttpServer::on_grace_expired(gpointer data) {
    auto* self = static_cast<HttpServer*>(data);
    self->grace_source_ = 0;
    std::fprintf(stderr, "quorvel-server: %u request(s) still under way after %us: stopping now\n",
                 self->in_flight_, kGraceSeconds);
    g_main_loop_quit(self->loop_.get());
    return G_SOURCE_REMOVE;
}

void HttpServer::maybe_quit() {
    if (draining_ && in_flight_ == 0 && workers_ == 0)
        g_main_loop_quit(loop_.get());
}

}  // namespace qserver
