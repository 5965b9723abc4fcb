/*
 * Builds one line from a request's subject and its answer, masks it against the target and writes
 * it to standard error.
 */
#include "request_log.h"

#include "server/http/secret_mask.h"

#include <cstdio>
#include <string_view>

namespace qserver {
inline namespace top {

void log_outcome(const std::string& what, const Answer& answer, std::string_view target) {
    std::string_view body = answer.body_text();
    // With no line feed, find gives npos and the whole body stays.
    body = body.substr(0, body.find('\n'));
    if (body.size() > 300)
        body = body.substr(0, 300);
    const std::string line = without_target_runs(
        what + ": " + std::to_string(answer.status) + " " + std::string(body), target);
    std::fprintf(stderr, "quorvel-server: %s\n", line.c_str());
}

}  // namespace top
}  // namespace qserver
