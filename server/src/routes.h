// The four requests of the repository as routes of the HTTP layer: which path takes which method,
// and what each does with the repository.
#pragma once

#include "server/http/memory_budget.h"
#include "server/http/route_table.h"
#include "server/repository/repository.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {

enum class RouteId { upload, filters, list, sync, prune, promote };

struct RepositoryRoute {
    Route route;
    RouteId id;
};

// The requests, written once: both the head checks and the answers go by this table.
inline constexpr RepositoryRoute kRoutes[] = {
    {{"/packages/upload", "POST", true}, RouteId::upload},
    {{"/packages/filters", "GET", false}, RouteId::filters},
    {{"/packages", "GET", false}, RouteId::list},
    {{"/packages/sync", "POST", true}, RouteId::sync},
    {{"/packages/prune", "POST", true}, RouteId::prune},
    {{"/packages/promote", "POST", true}, RouteId::promote},
};
const RepositoryRoute* find_route(std::string_view path);

// Whether a request changes data (and so needs a write token): a route's method that does, or a
// DELETE of a stored file.
bool changes_data(const RequestHead& head);

// The answer to DELETE /files/REST: the package's removal.
Answer remove_file(Repository& repository, std::string_view rest);

// The route table of the repository's requests: uploads read into the repository's store (at most
// `max_upload_bytes`, their text parts charged to `memory_budget`), the rest answered from the
// repository on a worker thread.
std::unique_ptr<Router> repository_router(
    Repository& repository, std::vector<std::string> allowed_origins,
    std::uint64_t max_upload_bytes, MemoryBudget* memory_budget = nullptr,
    std::chrono::seconds stall_bound = std::chrono::seconds(30));

}  // namespace qserver
