/*
 * Opens the audit log and connects it to its two helpers: the route table, which names a request's
 * action, and the hangup handler, which has the log reopen its file.
 */
#include "audit_setup.h"

#include "server/top/routes.h"

#include <cstdio>

namespace qserver {
inline namespace top {

base::Result<std::unique_ptr<AuditLog>> open_audit_log(const std::string& file,
                                                       HangupHandler& hangup) {
    auto log = AuditLog::open(file, [](std::string_view method, std::string_view path) {
        const ServerRoute* r = find_route(path, method);
        if (!r)
            return AuditAction{};
        // A request counts as changing data only under the route's own method.
        return AuditAction{route_name(r->id), r->route.changes_data && method == r->route.method};
    });
    if (!log)
        return log;
    // Captures the log itself, not `log`, which is moved out on return; the log must outlive the
    // handler's calls.
    hangup.add([&audit = **log, file] {
        if (auto reopened = audit.reopen(); !reopened)
            std::fprintf(stderr, "quorvel-server: SIGHUP: kept the audit log open: %s\n",
                         reopened.error().message.c_str());
        else
            std::fprintf(stderr, "quorvel-server: SIGHUP: reopened the audit log %s\n",
                         file.c_str());
    });
    return log;
}

}  // namespace top
}  // namespace qserver
