// The answers of the removal, prune and promotion outcomes, and the one log line each request
// leaves besides the access log's: what it did.
#pragma once

#include "lifecycle_outcomes.h"
#include "server/http/answer.h"

#include <string>

namespace qserver {

Answer answer_of(const RemoveOutcome& outcome);
Answer answer_of(const PruneOutcome& outcome);
Answer answer_of(const PromoteOutcome& outcome);

// "quorvel-server: WHAT: " and the answer's first line, on standard error.
void log_outcome(const std::string& what, const Answer& answer);

}  // namespace qserver
