// The audit log: who changed what, and who was refused. One JSON object a line, appended to a
// file of mode 0600 and written with one write(2) each (so flushed per line, and whole even when
// another process appends too): the time (RFC 3339, UTC, milliseconds), the client as the access
// log names it, the token's name (null without one), the action, its target, the status and the
// bytes received. Never a token: the target is the routed path, the token already taken out, or
// what the answer says the request acted on (an upload's stored path). Reopened on request, for
// log rotation.
#pragma once

#include "server/http/request_observer.h"

#include "base/owner.h"
#include "base/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qserver {
inline namespace access {

struct AuditAction {
    std::string_view name;  // "upload", "sync", "list", ...; empty when no route has the path
    bool changes_data = false;
};

class AuditLog final : public RequestObserver {
  public:
    // What a request is, from its method and routed path.
    using Classify = std::function<AuditAction(std::string_view method, std::string_view path)>;

    // Opens (creates) the file for appending and makes it private. Fails with the reason.
    static base::Result<std::unique_ptr<AuditLog>> open(const std::filesystem::path& path,
                                                        Classify classify);

    // Opens the file by its name again (after a rotation moved it away); on failure the old one
    // stays in use, and the reason is returned.
    base::Result<void> reopen();

    // Writes a line for every request that changes data and every one refused with 401, 403 or
    // 429.
    void answered(const AnsweredRequest& request) override;

    // The line for `request` (with its line feed); `time_us` in microseconds since 1970. Pure.
    static std::string line(const AnsweredRequest& request, std::string_view action,
                            std::int64_t time_us);

  private:
    AuditLog(std::filesystem::path path, base::UniqueFd fd, Classify classify)
        : path_(std::move(path)), fd_(std::move(fd)), classify_(std::move(classify)) {}

    std::filesystem::path path_;
    base::UniqueFd fd_;
    Classify classify_;
    bool failing_ = false;  // a write failed: said once in the log until one succeeds again
};

}  // namespace access
}  // namespace qserver
