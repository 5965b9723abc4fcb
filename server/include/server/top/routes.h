// Every route of the server as a route of the HTTP layer: which path takes which method, and what
// each does with the repository, the downloads, the archive key and the views.
#pragma once

#include "server/downloads/downloads.h"
#include "server/http/memory_budget.h"
#include "server/http/route_table.h"
#include "server/publish/package_views.h"
#include "server/repository/repository.h"
#include "server/top/health.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace top {

enum class RouteId {
    upload,
    filters,
    list,
    sync,
    prune,
    promote,
    make_snapshot,
    list_snapshots,
    delete_snapshot,
    files,
    remove,
    keys,
    apt,
    rpm,
    healthz,
    readyz
};

struct ServerRoute {
    // For a prefix route, `route.path` is the prefix (ending in "/"): its method (GET also
    // answering HEAD) on every path below it.
    Route route;
    RouteId id;
    bool prefix = false;
    bool open = false;  // served without a token (the health checks)
};

// Every route of the server, written once: the head checks, the token gate and the answers all go
// by this table.
inline constexpr ServerRoute kRoutes[] = {
    {{"/packages/upload", "POST", true}, RouteId::upload},
    {{"/packages/filters", "GET", false}, RouteId::filters},
    {{"/packages", "GET", false}, RouteId::list},
    {{"/packages/sync", "POST", true}, RouteId::sync},
    {{"/packages/prune", "POST", true}, RouteId::prune},
    {{"/packages/promote", "POST", true}, RouteId::promote},
    {{"/packages/snapshots", "POST", true}, RouteId::make_snapshot},
    {{"/packages/snapshots", "GET", false}, RouteId::list_snapshots},
    {{"/packages/snapshots", "DELETE", true}, RouteId::delete_snapshot},
    {{"/files/", "GET", false}, RouteId::files, true},
    {{"/files/", "DELETE", true}, RouteId::remove, true},
    {{"/keys/", "GET", false}, RouteId::keys, true},
    {{"/apt/", "GET", false}, RouteId::apt, true},
    {{"/rpm/", "GET", false}, RouteId::rpm, true},
    {{kHealthPath, "GET", false}, RouteId::healthz, false, true},
    {{kReadyPath, "GET", false}, RouteId::readyz, false, true},
};
// The route of a path (exactly as decoded): its own, or the prefix route it lies below; nullptr
// when none. A path that takes several methods has a route for each: the one of `method`
// (a GET route answering HEAD too), else the first.
const ServerRoute* find_route(std::string_view path, std::string_view method = {});

// Whether a request changes data (and so needs a write token): its route's method does.
bool changes_data(const RequestHead& head);

// What a route's requests are called (the audit log's and the metrics' name for them).
std::string_view route_name(RouteId id);

// What the routes answer from.
struct RouteTargets {
    Repository& repository;
    Downloads& downloads;
    PackageViews& views;  // /keys/, /apt/ and /rpm/
    const Readiness& readiness;
};

struct RouteLimits {
    std::vector<std::string> allowed_origins;
    std::uint64_t max_upload_bytes = 0;
    MemoryBudget* memory_budget = nullptr;  // charged with the text parts of uploads
    std::chrono::seconds stall_bound = std::chrono::seconds(30);
};

// The route table of every route: uploads read into the repository's store (at most
// `max_upload_bytes`), the rest answered from the targets on a worker thread.
std::unique_ptr<Router> server_router(const RouteTargets& targets, RouteLimits limits);

}  // namespace top
}  // namespace qserver
