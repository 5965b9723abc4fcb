/*
 * Kills the process when the step passed in equals the one named in the environment.
 */
#include "crash_points.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace qserver {
inline namespace repository {

void crash_point(std::string_view step) {
    // Read once, on the first call; later changes to the environment go unseen.
    static const std::string wanted = [] {
        const char* at = std::getenv("QUORVEL_SERVER_TEST_CRASH_AT");
        return std::string(at ? at : "");
    }();
    // Unset and empty both return here, even for an empty step.
    if (wanted.empty() || wanted != step)
        return;
    std::fprintf(stderr, "crash point %s reached: killing the server\n", wanted.c_str());
    ::kill(::getpid(), SIGKILL);
}

}  // namespace repository
}  // namespace qserver
