#include "request_log.h"

#include <cstdio>
#include <string_view>

namespace qserver {
inline namespace top {

void log_outcome(const std::string& what, const Answer& answer) {
    std::string_view body = answer.body_text();
    body = body.substr(0, body.find('\n'));
    if (body.size() > 300)
        body = body.substr(0, 300);
    std::fprintf(stderr, "quorvel-server: %s: %d %s\n", what.c_str(), answer.status,
                 std::string(body).c_str());
}

}  // namespace top
}  // namespace qserver
