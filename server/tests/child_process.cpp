/*
 * Runs programs for the tests and gathers their output and exit status. start_child forks and
 * hands back the pid with the read ends of the pipes; its caller must reap the child with
 * wait_for_exit. run_program does the whole round: start, read both pipes to their end, then wait.
 * A start that fails before or at the fork shows as a negative pid, while a program that cannot be
 * executed shows as exit status 127.
 */
#include "child_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace qtest {

namespace {

// End of file comes only once every copy of the write end is closed. A read error ends the loop
// like end of file and keeps what was read so far.
std::string read_all(int fd) {
    std::string s;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

}  // namespace

ChildProcess start_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty())
        return {};
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the pipe ends out of the new program; the copies dup2 makes on 1 and 2
    // lack the flag and stay open.
    if (options.pipe_output && (::pipe2(out_pipe, O_CLOEXEC) != 0))
        return {};
    base::UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (options.pipe_output && (::pipe2(err_pipe, O_CLOEXEC) != 0))
        return {};
    base::UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
    // Everything the child needs is made before the fork: after it, only calls that are safe
    // in the child of a threaded process.
    std::vector<std::string> copy = argv;
    // Points into copy, which must stay unchanged until execvp; the null marks the end.
    std::vector<char*> args;
    for (auto& a : copy)
        args.push_back(a.data());
    args.push_back(nullptr);
    const std::string cwd = options.cwd.string();
    const std::string cannot_run = "cannot run " + argv[0] + ": ";
    pid_t pid = ::fork();
    if (pid == 0) {
        if (options.pipe_output) {
            ::dup2(out_write.get(), 1);
            ::dup2(err_write.get(), 2);
        }
        // Status 126 means the setup failed, 127 that execvp did.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        for (auto [resource, value] : {std::pair{RLIMIT_NOFILE, options.limits.max_descriptors},
                                       std::pair{RLIMIT_FSIZE, options.limits.max_file_bytes}}) {
            rlimit l{value.value_or(RLIM_INFINITY), value.value_or(RLIM_INFINITY)};
            if (value && ::setrlimit(resource, &l) != 0)
                ::_exit(126);
        }
        ::execvp(args[0], args.data());
        // Read before the writes, which may change errno.
        const char* why = std::strerror(errno);
        (void)!::write(2, cannot_run.data(), cannot_run.size());
        (void)!::write(2, why, std::strlen(why));
        (void)!::write(2, "\n", 1);
        ::_exit(127);
    }
    if (pid < 0)
        return {};
    return ChildProcess{pid, std::move(out_read), std::move(err_read)};  // the write ends close
}

int wait_for_exit(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives -1, distinct from any exit status.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    RunResult r;
    ChildOptions options;
    options.cwd = cwd;
    ChildProcess child = start_child(argv, options);
    if (child.pid < 0) {
        r.err = "cannot start " + (argv.empty() ? std::string("a program") : argv[0]);
        return r;
    }
    // Both pipes are read at once: a child that fills one while the other is read never stalls.
    std::thread reader([&] { r.out = read_all(child.out.get()); });
    r.err = read_all(child.err.get());
    reader.join();
    // Waiting comes after reading, since a child blocked on a full pipe would never exit.
    r.status = wait_for_exit(child.pid);
    return r;
}

}  // namespace qtest
