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

enum class RouteId { upload, filters, list, sync };

struct RepositoryRoute {
    Route route;
    RouteId id;
};

// The four requests, written once: both the head checks and the answers go by this table.
inline constexpr RepositoryRoute kRoutes[] = {
    {{"/packages/upload", "POST", true}, RouteId::upload},
    {{"/packages/filters", "GET", false}, RouteId::filters},
    {{"/packages", "GET", false}, RouteId::list},
    {{"/packages/sync", "POST", true}, RouteId::sync},
};
const RepositoryRoute* find_route(std::string_view path);

// The route table of the repository's requests: uploads read into the repository's store (at most
// `max_upload_bytes`, their text parts charged to `memory_budget`), the rest answered from the
// repository on a worker thread.
std::unique_ptr<Router> repository_router(
    Repository& repository, std::vector<std::string> allowed_origins,
    std::uint64_t max_upload_bytes, MemoryBudget* memory_budget = nullptr,
    std::chrono::seconds stall_bound = std::chrono::seconds(30));

}  // namespace qserver
