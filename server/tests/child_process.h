// The one way the tests start programs: the built server, nginx, apt-get, dpkg-deb, curl, gpgv,
// openssl... A program is started with fork and exec (found on PATH unless its name holds a
// "/"), optionally in a folder of its own, with its standard output and error piped back and
// resource limits of its own.
#pragma once

#include "base/owner.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qtest {

// Resource limits for a child (soft and hard), to provoke its failure paths.
struct ProcessLimits {
    std::optional<unsigned> max_descriptors;  // RLIMIT_NOFILE
    std::optional<unsigned> max_file_bytes;   // RLIMIT_FSIZE: writes past it fail like a full disk
};

struct ChildOptions {
    std::filesystem::path cwd;  // empty: the test's own folder
    bool pipe_output = true;    // else the child writes to the test's standard output and error
    ProcessLimits limits;
};

// A started program: its id (-1 when it could not start) and, when piped, the read ends of its
// standard output and error. A program that cannot be run exits 127 with the reason on its
// standard error.
struct ChildProcess {
    pid_t pid = -1;
    base::UniqueFd out, err;
};
ChildProcess start_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Waits for the child to end: its exit status, or -1 when a signal ended it.
int wait_for_exit(pid_t pid);

// Runs a program to its end: its exit status (-1 when it could not start or a signal ended it)
// and its output whole (NUL bytes included).
struct RunResult {
    int status = -1;
    std::string out, err;
};
RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

}  // namespace qtest
