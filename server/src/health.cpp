#include "server/top/health.h"

#include "base/owner.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qserver {
inline namespace top {

namespace {

bool is_full(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// A reply made at once, or by work on a thread that may touch files.
class HealthExchange final : public Exchange {
  public:
    explicit HealthExchange(Reply reply) : reply_(std::move(reply)) {}
    Reply complete() override { return std::move(reply_); }

  private:
    Reply reply_;
};

}  // namespace

std::optional<std::string> Readiness::check() const {
    // Any query that reaches the database: a path no record can have.
    if (auto found = index_.find(".readyz"); !found)
        return "the index is unavailable: " + found.error().message;
    struct statvfs fs {};
    if (::statvfs(root_.c_str(), &fs) == 0 && fs.f_bavail == 0)
        return "the disk under the root is full";
    // A byte written where uploads are staged, and removed: a read-only or full file system, or
    // a folder taken away, shows here.
    std::string probe = (probe_dir_ / ".readyz-XXXXXX").string();
    base::UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
    if (!fd)
        return is_full(errno) ? "the disk under the root is full"
                              : std::string("the root is not writable: ") + std::strerror(errno);
    const bool written = ::write(fd.get(), "r", 1) == 1;
    const int error = errno;
    ::unlink(probe.c_str());
    if (!written)
        return is_full(error) ? "the disk under the root is full"
                              : std::string("the root is not writable: ") + std::strerror(error);
    if (store_probe_)
        return store_probe_();
    return std::nullopt;
}

RouteHandler health_handler() {
    return [](const RequestHead&, const Query&) -> base::Result<std::unique_ptr<Exchange>> {
        return std::make_unique<HealthExchange>(Reply{.answer = plain_answer(200, "ok")});
    };
}

RouteHandler ready_handler(const Readiness& readiness) {
    return
        [&readiness](const RequestHead&, const Query&) -> base::Result<std::unique_ptr<Exchange>> {
            return std::make_unique<HealthExchange>(
                Reply{.answer = {},
                      .work =
                          [&readiness] {
                              auto why = readiness.check();
                              return why ? plain_answer(503, "not ready: " + *why)
                                         : plain_answer(200, "ready");
                          },
                      .touches_files = true});
        };
}

}  // namespace top
}  // namespace qserver
