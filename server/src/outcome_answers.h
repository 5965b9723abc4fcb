// The answers of the repository's outcomes: every status and text that the four requests answer
// with is chosen here, and only here.
#pragma once

#include "server/http/answer.h"
#include "server/repository/outcomes.h"
#include "server/repository/repository.h"

#include <string>

namespace qserver {

Answer answer_of(const UploadOutcome& outcome);
Answer answer_of(const FiltersOutcome& outcome);
Answer answer_of(const ListOutcome& outcome);
Answer answer_of(const SyncOutcome& outcome);

// The line the server prints when it cannot seed the demo repository.
std::string seed_failure_text(const Repository::SeedFailure& failure);

std::string to_json(const FilterOptions& f);
std::string to_json(const SyncReport& r);

}  // namespace qserver
