// The audit log of a server, when --audit-log asks for one: opened at start, told of every
// answered request, reopened on SIGHUP.
#pragma once

#include "hangup.h"
#include "server/access/audit_log.h"

#include "base/result.h"

#include <memory>
#include <string>

namespace qserver {
inline namespace top {

// Opens `file` with the route table's names for the actions; SIGHUP reopens it (a failure keeps
// the old file in use and says why in the log).
base::Result<std::unique_ptr<AuditLog>> open_audit_log(const std::string& file,
                                                       HangupHandler& hangup);

}  // namespace top
}  // namespace qserver
