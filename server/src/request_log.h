// The one line that each removal, prune, promotion and snapshot request leaves on standard error
// besides the access log's: what was asked, and what came of it.
#pragma once

#include "server/http/answer.h"

#include <string>

namespace qserver {
inline namespace top {

// "quorvel-server: WHAT: STATUS " and the answer's first line.
void log_outcome(const std::string& what, const Answer& answer);

}  // namespace top
}  // namespace qserver
