// The one line that each removal, prune, promotion and snapshot request leaves on standard error
// besides the access log's: what was asked, and what came of it.
#pragma once

#include "server/http/answer.h"

#include <string>
#include <string_view>

namespace qserver {
inline namespace top {

// "quorvel-server: WHAT: STATUS " and the answer's first line. WHAT and the answer echo values of
// the request's `target` (as sent), which a client may have filled with a token: each run of a
// token's characters that the target holds is masked in the line, as in the access log.
void log_outcome(const std::string& what, const Answer& answer, std::string_view target);

}  // namespace top
}  // namespace qserver
