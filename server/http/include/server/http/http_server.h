// A small HTTP/1.1 server on the GLib main loop that accepts connections itself (so that it can
// bound them, time them out and recover from running out of descriptors), checks every request
// head before anything else, streams bodies straight to the application's exchange, runs the
// application's work on worker threads, writes the access log and stops gracefully on SIGINT and
// SIGTERM. It knows nothing of what it serves: a RequestHandler decides that.
#pragma once

#include "server/http/exchange.h"
#include "server/http/http_request.h"
#include "server/http/request_gate.h"
#include "server/http/server_config.h"

#include "base/owner.h"
#include "base/result.h"

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace qserver {
inline namespace http {

class HttpServer {
  public:
    // Every request head passes `gate` (when given) before it reaches `handler`.
    HttpServer(RequestHandler& handler, ServerConfig config, RequestGate* gate = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts listening; prints the address in use. A one-line reason on failure.
    base::Result<void> listen();
    // Runs until a stop signal has been handled and the requests under way have finished.
    void run();
    // The connections open now (for the metrics; asked on the main loop's thread).
    std::size_t open_connections() const { return connections_.size(); }
    // The port listened on (the one picked for port 0), once listening.
    std::uint16_t port() const { return port_; }
    // As a stop signal, from any thread (a server run in process, as the tests do).
    void stop();

  private:
    struct Connection;
    struct Job;

    // Accepting and stopping (http_server.cpp).
    static gboolean on_listen_ready(gint fd, GIOCondition, gpointer self);
    static gboolean on_resume_accepting(gpointer self);
    static gboolean on_stop_signal(gpointer self);
    void accept_connections();
    void set_accepting(bool on);
    void maybe_quit();

    // Reading heads and bodies (request_input.cpp).
    static gboolean on_io(gint fd, GIOCondition condition, gpointer connection);
    void watch(Connection& c, GIOCondition condition);
    void read_from(Connection& c);
    void handle_input(Connection& c, std::string_view fresh);
    void handle_input_loop(Connection& c, std::string_view fresh);
    bool start_request(Connection& c);
    base::Result<void> admit(const RequestHead& head) const;
    base::Result<void> expect_body(Connection& c);
    base::Result<std::size_t> take_body(Connection& c, std::string_view data);
    void body_complete(Connection& c);

    // Worker threads (workers.cpp).
    void run_in_thread(Connection& c, std::function<Answer()> work, bool touches_files);
    static void run_job(GTask* task, gpointer, gpointer data, GCancellable*);
    static void job_done(GObject*, GAsyncResult* result, gpointer data);
    static void run_file_job(gpointer data, gpointer);
    static gboolean file_job_done(gpointer data);
    static void work(Job& job);
    void finish_job(Job& job);
    void pause_body(Connection& c);
    static gboolean on_resume_body(gpointer token);

    // Answers and the write loop (responses.cpp).
    void respond(Connection& c, Answer a, bool close = false, const HeaderList& extra = {});
    void respond_error(Connection& c, const base::Error& e);
    void flush(Connection& c);
    bool send_file_part(Connection& c);
    bool send_stream_part(Connection& c);
    static gboolean on_stream_ready(gpointer token);
    void response_sent(Connection& c);

    // The connections' lives: closing, freeing, timeouts (connection_lifetime.cpp).
    static gboolean on_tick(gpointer self);
    void close_connection(Connection& c);
    void bury();
    Connection* evictable_connection();
    void forget_peer(const std::string& peer);

    RequestHandler& handler_;
    RequestGate* gate_ = nullptr;
    ServerConfig config_;
    HeadLimits limits_;
    base::UniqueFd listen_fd_;
    guint listen_source_ = 0;
    guint resume_source_ = 0;
    guint tick_source_ = 0;
    guint signal_sources_[2] = {0, 0};
    bool out_of_descriptors_ = false;
    std::map<Connection*, std::unique_ptr<Connection>> connections_;
    std::unordered_map<std::string, unsigned> connections_per_peer_;  // open ones, by address
    std::vector<Connection*> dead_;                                   // closed, to be freed
    std::vector<char> read_buffer_;
    base::Owner<GMainLoop, g_main_loop_unref> loop_;
    unsigned workers_ = 0;
    GThreadPool* file_pool_ = nullptr;  // the jobs that touch the file store
    std::uint64_t next_serial_ = 0;
    std::uint16_t port_ = 0;
    bool draining_ = false;
    std::int64_t drain_deadline_us_ = 0;
};

}  // namespace http
}  // namespace qserver
