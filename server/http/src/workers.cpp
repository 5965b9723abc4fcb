#include "connection.h"

#include "base/gobject_ptr.h"

#include <exception>
#include <utility>

namespace qserver {
inline namespace http {

namespace {

// Threads for the work that touches the file store, apart from those answering from the index.
constexpr int kFileWorkThreads = 8;

}  // namespace

void HttpServer::run_in_thread(Connection& c, std::function<Answer()> work, bool touches_files) {
    c.job_running = true;
    ++workers_;
    if (touches_files) {
        if (!file_pool_)
            file_pool_ = g_thread_pool_new(run_file_job, nullptr, kFileWorkThreads, FALSE, nullptr);
        g_thread_pool_push(file_pool_, new Job{this, &c, std::move(work), {}}, nullptr);
        return;
    }
    auto task = base::GObjectPtr<GTask>::adopt(g_task_new(nullptr, nullptr, job_done, nullptr));
    // The task owns the job: it is freed with the task, after job_done.
    g_task_set_task_data(task.get(), new Job{this, &c, std::move(work), {}},
                         [](gpointer job) { delete static_cast<Job*>(job); });
    g_task_run_in_thread(task.get(), run_job);
}

void HttpServer::work(Job& job) {
    try {
        job.result = job.work();
    } catch (const std::exception& e) {
        // A broken invariant (or memory exhausted) in a worker: the request fails, not the server.
        job.result = plain_answer(500, std::string("internal error: ") + e.what());
    }
    job.work = nullptr;  // what it holds (a staged file) goes here, off the main loop
}

void HttpServer::run_job(GTask*, gpointer, gpointer data, GCancellable*) {
    work(*static_cast<Job*>(data));
}

void HttpServer::run_file_job(gpointer data, gpointer) {
    work(*static_cast<Job*>(data));
    g_idle_add(file_job_done, data);
}

void HttpServer::job_done(GObject*, GAsyncResult* result, gpointer) {
    auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
    job->server->finish_job(*job);
}

gboolean HttpServer::file_job_done(gpointer data) {
    std::unique_ptr<Job> job(static_cast<Job*>(data));
    job->server->finish_job(*job);
    return G_SOURCE_REMOVE;
}

void HttpServer::finish_job(Job& job) {
    Connection& c = *job.connection;
    --workers_;
    c.job_running = false;
    respond(c, std::move(job.result));
    bury();
}

}  // namespace http
}  // namespace qserver
