/*
 * Launches a child process through GLib's GSubprocess with a given environment, and lets a test
 * wait for its end, read its pid and read what it wrote to stderr. The constructor sends stderr to
 * a file in a new temporary folder, which can be read during the run or after it. Waiting relies
 * on the main loop turning, since that is how GLib learns that the child has ended.
 */
#include "program.h"

#include <sys/prctl.h>
#include <unistd.h>
#include <csignal>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "harness.h"

namespace e2e {

Program::Program(const std::string& path, const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args) {
    stderr_path_ = pagetest::make_temp_dir() + "/stderr";
    auto launcher = base::GObjectPtr<GSubprocessLauncher>::adopt(
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE));
    std::vector<std::string> pairs;
    for (const auto& [k, v] : env)
        pairs.push_back(k + "=" + v);
    // These pointers refer into the strings of `pairs`, so `pairs` must be complete first: a later
    // push_back could move them.
    std::vector<const char*> envp;
    for (const auto& p : pairs)
        envp.push_back(p.c_str());
    envp.push_back(nullptr);
    g_subprocess_launcher_set_environ(launcher.get(), const_cast<gchar**>(envp.data()));
    // A test that dies must not leave a window behind.
    g_subprocess_launcher_set_child_setup(
        launcher.get(), [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
    g_subprocess_launcher_set_stderr_file_path(launcher.get(), stderr_path_.c_str());
    base::GErrorPtr error;
    std::vector<const char*> argv{path.c_str()};
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    process_ = base::GObjectPtr<GSubprocess>::adopt(
        g_subprocess_launcher_spawnv(launcher.get(), argv.data(), base::out(error)));
    if (!process_) {
        // With no process to end, the destructor has nothing to kill, wait_exit gives nullopt and
        // pid gives 0.
        exited_ = true;
        g_printerr("cannot start %s: %s\n", path.c_str(), error ? error->message : "");
    }
}

Program::~Program() {
    if (process_ && !exited_) {
        g_subprocess_force_exit(process_.get());
        g_subprocess_wait(process_.get(), nullptr, nullptr);
    }
}

std::optional<int> Program::wait_exit(int timeout_ms) {
    if (!process_)
        return std::nullopt;
    bool done = pagetest::spin_until(
        [this] {
            // Polling keeps this free of callbacks that could outlive the object.
            return g_subprocess_get_identifier(process_.get()) == nullptr;
        },
        timeout_ms);
    if (!done)
        return std::nullopt;
    // The child has already ended here, so this does not block; GLib requires a wait before the
    // exit status is queried.
    g_subprocess_wait(process_.get(), nullptr, nullptr);
    exited_ = true;
    // Death by a signal has no exit code: exit(101) yields 101, a SIGKILL yields -1.
    if (!g_subprocess_get_if_exited(process_.get()))
        return -1;
    return g_subprocess_get_exit_status(process_.get());
}

int Program::pid() const {
    const char* id = process_ ? g_subprocess_get_identifier(process_.get()) : nullptr;
    return id ? std::atoi(id) : 0;
}

std::string Program::stderr_text() const {
    std::ifstream in(stderr_path_);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> base_environment(bool with_display) {
    std::map<std::string, std::string> env;
    // A variable that is unset here stays absent instead of being passed on empty.
    for (const char* name : {"PATH", "HOME", "USER", "LANG", "XAUTHORITY"})
        if (const char* v = g_getenv(name))
            env[name] = v;
    if (with_display)
        if (const char* v = g_getenv("DISPLAY"))
            env["DISPLAY"] = v;
    return env;
}

}  // namespace e2e
