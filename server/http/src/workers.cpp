#include "connection.h"

#include "base/gobject_ptr.h"

#include <exception>
#include <utility>

namespace qserver {

void HttpServer::run_in_thread(Connection& c, std::function<Answer()> work) {
    c.job_running = true;
    ++workers_;
    auto task = base::GObjectPtr<GTask>::adopt(g_task_new(nullptr, nullptr, job_done, nullptr));
    // The task owns the job: it is freed with the task, after job_done.
    g_task_set_task_data(task.get(), new Job{this, &c, std::move(work), {}},
                         [](gpointer job) { delete static_cast<Job*>(job); });
    g_task_run_in_thread(task.get(), run_job);
}

void HttpServer::run_job(GTask*, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    try {
        job->result = job->work();
    } catch (const std::exception& e) {
        // A broken invariant (or memory exhausted) in a worker: the request fails, not the server.
        job->result = plain_answer(500, std::string("internal error: ") + e.what());
    }
    job->work = nullptr;  // what it holds (a staged file) goes here, off the main loop
}

void HttpServer::job_done(GObject*, GAsyncResult* result, gpointer) {
    auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
    HttpServer* self = job->server;
    Connection& c = *job->connection;
    --self->workers_;
    c.job_running = false;
    self->respond(c, std::move(job->result));
    self->bury();
}

}  // namespace qserver
