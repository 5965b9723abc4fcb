#include "access_log.h"

#include "server/http/secret_mask.h"

#include <cstdio>

namespace qserver {
inline namespace http {

std::string loggable(std::string_view text) {
    std::string s(text.empty() ? "-" : text);
    // A newline in the target would otherwise split the entry; bytes from 0x80 up pass unchanged.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return s;
}

void log_request(std::string_view peer, std::string_view method, std::string_view target,
                 int status, std::uint64_t body_bytes, double milliseconds) {
    // Whatever the target holds, no run of it that could be a token is written.
    std::fprintf(stderr, "%s \"%s %s\" %d %llu %.1fms\n", std::string(peer).c_str(),
                 loggable(masked_target(method)).c_str(), loggable(masked_target(target)).c_str(),
                 status, static_cast<unsigned long long>(body_bytes), milliseconds);
}

}  // namespace http
}  // namespace qserver
