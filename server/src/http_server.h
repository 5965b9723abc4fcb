// The HTTP side of quorvel-server: a small HTTP/1.1 server on the GLib main loop that accepts
// connections itself (so that it can bound them, time them out and recover from running out of
// descriptors), checks every request head before anything else, streams upload bodies straight
// into the upload form reader, runs the repository's work on worker threads, writes the access
// log and stops gracefully on SIGINT and SIGTERM.
#pragma once

#include "options.h"
#include "repository.h"
#include "server/access/token_gate.h"
#include "server/http/http_error.h"
#include "server/http/http_request.h"

#include "base/owner.h"
#include "base/result.h"

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {

// The four requests, written once: both the head checks and the answers go by this table.
enum class RouteId { upload, filters, list, sync };
struct Route {
    std::string_view path;
    std::string_view method;  // GET routes also answer HEAD
    RouteId id;
    bool changes_data;  // refused for a foreign Origin
};
inline constexpr Route kRoutes[] = {
    {"/packages/upload", "POST", RouteId::upload, true},
    {"/packages/filters", "GET", RouteId::filters, false},
    {"/packages", "GET", RouteId::list, false},
    {"/packages/sync", "POST", RouteId::sync, true},
};
const Route* find_route(std::string_view path);

// The query of a request target as form fields ("+" is a blank); nullopt when malformed.
std::optional<Query> parse_query(std::string_view query);

// True when the Host header names this server: an IP address, "localhost" or an allowed name.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed_names);

class HttpServer {
  public:
    // With `tokens`, only requests that carry one of them are served.
    HttpServer(Repository& repository, const Options& options,
               std::optional<std::vector<TokenEntry>> tokens = std::nullopt);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts listening; prints the address in use. A one-line reason on failure.
    base::Result<void> listen();
    // Runs until a stop signal has been handled and the requests under way have finished.
    void run();

  private:
    struct Connection;
    struct Job;

    static gboolean on_listen_ready(gint fd, GIOCondition, gpointer self);
    static gboolean on_resume_accepting(gpointer self);
    static gboolean on_io(gint fd, GIOCondition condition, gpointer connection);
    static gboolean on_tick(gpointer self);
    static gboolean on_stop_signal(gpointer self);
    static void run_job(GTask* task, gpointer, gpointer data, GCancellable*);
    static void job_done(GObject*, GAsyncResult* result, gpointer data);

    void accept_connections();
    void set_accepting(bool on);
    void watch(Connection& c, GIOCondition condition);
    void read_from(Connection& c);
    void handle_input(Connection& c, std::string_view fresh);
    void handle_input_loop(Connection& c, std::string_view fresh);
    bool start_request(Connection& c);
    base::Result<void> admit(const RequestHead& head, const Route* route) const;
    base::Result<void> expect_body(Connection& c);
    base::Result<std::size_t> take_body(Connection& c, std::string_view data);
    void body_complete(Connection& c);
    void dispatch(Connection& c);
    void run_in_thread(Connection& c, std::function<Answer()> work);
    void respond(Connection& c, Answer a, bool close = false,
                 const std::vector<std::pair<std::string, std::string>>& extra = {});
    void respond_error(Connection& c, const base::Error& e);
    void flush(Connection& c);
    void response_sent(Connection& c);
    void close_connection(Connection& c);
    void bury();
    bool evict_idle();
    std::string allow_origin_value(const std::string* origin) const;
    bool origin_allowed(const std::string& origin) const;
    void maybe_quit();

    Repository& repository_;
    Options options_;
    HeadLimits limits_;
    TokenGate access_;
    base::UniqueFd listen_fd_;
    guint listen_source_ = 0;
    guint resume_source_ = 0;
    guint tick_source_ = 0;
    guint signal_sources_[2] = {0, 0};
    bool out_of_descriptors_ = false;
    std::map<Connection*, std::unique_ptr<Connection>> connections_;
    std::vector<Connection*> dead_;  // closed, to be freed
    std::vector<char> read_buffer_;
    base::Owner<GMainLoop, g_main_loop_unref> loop_;
    unsigned workers_ = 0;
    bool draining_ = false;
    std::int64_t drain_deadline_us_ = 0;
};

}  // namespace qserver
