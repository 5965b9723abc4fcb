// The HTTP side of quorvel-server on libsoup's SoupServer: routing of the four requests, the
// cross-origin headers, streaming of upload bodies to a spool file, work off the main loop,
// the access log, and the graceful stop on SIGINT and SIGTERM.
#pragma once

#include "options.h"
#include "repository.h"

#include "gobject_ptr.h"

#include <libsoup/soup.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace qserver {

class HttpServer {
  public:
    HttpServer(Repository& repository, const Options& options, std::filesystem::path spool_dir);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts listening; prints the address in use. False and a reason on failure.
    bool listen(std::string& error);
    // Runs until a stop signal has been handled and the requests under way have finished.
    void run();

  private:
    struct Exchange;
    struct Job;

    static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self);
    static void on_got_headers(SoupServerMessage* msg, gpointer self);
    static void on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer self);
    static void on_request_finished(SoupServer*, SoupServerMessage* msg, gpointer self);
    static void on_request_aborted(SoupServer*, SoupServerMessage* msg, gpointer self);
    void request_done(SoupServerMessage* msg, bool aborted);
    static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                           gpointer self);
    static gboolean on_stop_signal(gpointer self);
    static gboolean on_grace_expired(gpointer self);
    static void run_job(GTask* task, gpointer source, gpointer data, GCancellable*);
    static void job_done(GObject* source, GAsyncResult* result, gpointer data);

    void add_cross_origin(SoupServerMessage* msg) const;
    void answer(SoupServerMessage* msg, const Answer& a) const;
    // Runs `job` on a worker thread with the message paused; the answer is sent when it returns.
    void run_in_thread(SoupServerMessage* msg, std::function<Answer()> work);
    void maybe_quit();

    Repository& repository_;
    Options options_;
    std::filesystem::path spool_dir_;
    runtime::GObjectPtr<SoupServer> server_;
    struct LoopUnref {
        void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
    };
    std::unique_ptr<GMainLoop, LoopUnref> loop_;
    unsigned in_flight_ = 0;  // requests whose headers were read and whose answers are not yet sent
    unsigned workers_ = 0;    // jobs on worker threads
    bool draining_ = false;
    guint signal_sources_[2] = {0, 0};
    guint grace_source_ = 0;
};

}  // namespace qserver
