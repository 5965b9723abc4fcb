#include "base/owner.h"

#include <unistd.h>

namespace base {

void UniqueFd::reset(int fd) {
    int old = std::exchange(fd_, fd);
    if (old >= 0)
        ::close(old);  // the descriptor is gone whatever close reports (EINTR included)
}

}  // namespace base
