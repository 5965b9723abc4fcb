/*
 * Calls write until the view is empty, cutting from its front what each call took; empty input
 * succeeds without a call, whatever the descriptor.
 */
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace base {

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // Saved before later calls can change errno.
            const int e = errno;
            return fail(std::errc(e), std::strerror(e));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace base
