// The answers of the repository's outcomes: every status and text that the four requests answer
// with is chosen here, and only here (and those of removals, prunes and promotions).
#pragma once

#include "server/http/answer.h"
#include "server/repository/outcomes.h"
#include "server/repository/repository.h"

#include <string>

namespace qserver {
inline namespace top {

Answer answer_of(const UploadOutcome& outcome);
Answer answer_of(const FiltersOutcome& outcome);
Answer answer_of(const ListOutcome& outcome);
Answer answer_of(const SyncOutcome& outcome);
Answer answer_of(const RemoveOutcome& outcome);
Answer answer_of(const PruneOutcome& outcome);
Answer answer_of(const PromoteOutcome& outcome);
Answer answer_of(const SnapshotOutcome& outcome);
Answer answer_of(const SnapshotListOutcome& outcome);
Answer answer_of(const SnapshotDeleteOutcome& outcome);

// The status of an upload body's failure (an UploadFailure), and the failure as the HTTP layer
// answers it.
int upload_failure_status(const base::Error& e);
base::Error http_failure_of_upload(const base::Error& e);

// The line the server prints when it cannot seed the demo repository.
std::string seed_failure_text(const Repository::SeedFailure& failure);

std::string to_json(const FilterOptions& f);
std::string to_json(const SyncReport& r);

}  // namespace top
}  // namespace qserver
