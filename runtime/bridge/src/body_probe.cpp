#include "body_probe.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "base/gobject_ptr.h"

namespace runtime::bridge {
namespace {

// One running check: the copy's process, and what ends it early.
struct Probe {
    pid_t pid = -1;
    BodyProbeDone done;
    base::GObjectPtr<GCancellable> cancellable;
    gulong cancel_handler = 0;
    guint timeout_source = 0;
    bool timed_out = false;
};

// In the copy: take the body as the program would, and end. A fault ends the copy with its
// signal, without a core file and whatever handlers the program had set.
[[noreturn]] void take_body_and_exit(WebKitURISchemeRequest* request) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_DUMPABLE, 0);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP})
        signal(fault, SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
    // The stream is not released: the copy ends here, and _exit runs no clean-up of the
    // program's state.
    [[maybe_unused]] GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    _exit(0);
}

void kill_copy(Probe* probe) {
    kill(probe->pid, SIGKILL);
}

void on_copy_ended(GPid pid, gint wait_status, gpointer data) {
    std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
    g_spawn_close_pid(pid);
    if (probe->timeout_source)
        g_source_remove(probe->timeout_source);
    if (probe->cancel_handler)
        g_cancellable_disconnect(probe->cancellable.get(), probe->cancel_handler);

    base::Result<void> result;
    if (g_cancellable_is_cancelled(probe->cancellable.get()))
        result = base::fail("the call was cancelled");
    else if (probe->timed_out)
        result = base::fail("the engine did not hand it over within " +
                            std::to_string(kBodyProbeTimeoutSeconds) + " seconds");
    else if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != 0)
        result = base::fail(
            "it refers to Blob or File data, which the engine cannot hand over "
            "to the program; send the bytes themselves (a string or an "
            "ArrayBuffer)");
    probe->done(std::move(result));
}

gboolean on_timeout(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    probe->timeout_source = 0;
    probe->timed_out = true;
    kill_copy(probe);
    return G_SOURCE_REMOVE;
}

}  // namespace

void probe_request_body(WebKitURISchemeRequest* request, GCancellable* cancellable,
                        BodyProbeDone done) {
    const pid_t pid = fork();
    if (pid == 0)
        take_body_and_exit(request);
    if (pid < 0) {
        done(base::fail(std::string("its check could not start: ") + std::strerror(errno)));
        return;
    }
    auto probe = std::make_unique<Probe>();
    probe->pid = pid;
    probe->done = std::move(done);
    probe->cancellable = base::GObjectPtr<GCancellable>::ref(cancellable);
    Probe* raw = probe.release();  // owned by the child watch until the copy has ended
    raw->timeout_source = g_timeout_add_seconds(kBodyProbeTimeoutSeconds, on_timeout, raw);
    if (cancellable)
        raw->cancel_handler = g_cancellable_connect(
            cancellable,
            G_CALLBACK(+[](GCancellable*, gpointer data) { kill_copy(static_cast<Probe*>(data)); }),
            raw, nullptr);
    g_child_watch_add(pid, on_copy_ended, raw);
}

}  // namespace runtime::bridge
