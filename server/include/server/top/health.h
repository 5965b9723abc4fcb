// The health checks for load balancers and service managers, answered without a token:
// GET /healthz (200 while the process serves requests at all) and GET /readyz (200 while the
// index answers, the root takes files and the object store (if any) answers, else 503 with the
// reason in one line).
#pragma once

#include "server/http/route_table.h"
#include "server/index/package_index.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qserver {
inline namespace top {

inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kReadyPath = "/readyz";

class Readiness {
  public:
    // `probe_dir` is a folder of the root that this server writes (its staging folder).
    Readiness(PackageIndex& index, std::filesystem::path root, std::filesystem::path probe_dir)
        : index_(index), root_(std::move(root)), probe_dir_(std::move(probe_dir)) {}

    // With an object store: why it cannot be used now (nullopt while it answers).
    using StoreProbe = std::function<std::optional<std::string>()>;
    void set_store_probe(StoreProbe probe) { store_probe_ = std::move(probe); }

    // nullopt while ready, else why not: the index is unavailable, the disk under the root is
    // full, the root is not writable. Touches the index and the disk: called on a worker thread.
    std::optional<std::string> check() const;

  private:
    PackageIndex& index_;
    std::filesystem::path root_, probe_dir_;
    StoreProbe store_probe_;
};

// The routes' handlers: /healthz answered at once, /readyz by `readiness` on a file work thread.
RouteHandler health_handler();
RouteHandler ready_handler(const Readiness& readiness);

}  // namespace top
}  // namespace qserver
