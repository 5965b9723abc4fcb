/*
 * Compares the step its caller names with the one the environment asks for and, on a match, kills
 * the process or holds the calling thread at a fifo. Each variable is read once, at the first call
 * that needs it, so later changes to the environment have no effect.
 */
#include "base/test_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace base {

namespace {

std::string from_environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

void crash_point(std::string_view step) {
    static const std::string wanted = from_environment("QUORVEL_SERVER_TEST_CRASH_AT");
    if (wanted.empty() || wanted != step)
        return;
    std::fprintf(stderr, "crash point %s reached: killing the server\n", wanted.c_str());
    ::kill(::getpid(), SIGKILL);
}

void pause_point(std::string_view step) {
    static const std::string wanted = from_environment("QUORVEL_SERVER_TEST_PAUSE_AT");
    static const std::string fifo = from_environment("QUORVEL_SERVER_TEST_PAUSE_FIFO");
    if (wanted.empty() || wanted != step || fifo.empty())
        return;
    std::fprintf(stderr, "pause point %s reached\n", wanted.c_str());
    // Opening a fifo for reading waits for its writer; the byte it writes ends the pause.
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    // A fifo that cannot be opened ends the pause at once.
    if (fd < 0)
        return;
    char byte = 0;
    // Only EINTR is retried; a byte, end of file or another error ends the wait.
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    std::fprintf(stderr, "pause point %s left\n", wanted.c_str());
}

}  // namespace base
