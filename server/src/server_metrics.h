// The server's metrics in the Prometheus text exposition format (version 0.0.4), served by
// GET /metrics on --metrics-listen: requests by route, method and status, their durations as a
// histogram by route, the bytes received and sent, uploads and removals, the views' publishes
// with their durations, index errors, open connections, pinned clients and the request memory
// held. Counted as requests are answered (a request observer, on the main loop's thread); the
// gauges read when the page is asked for.
#pragma once

#include "server/http/request_observer.h"
#include "server/http/route_table.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace qserver {
inline namespace top {

// Request durations, in seconds, bounded by these (and +Inf).
inline constexpr std::array<double, 12> kDurationBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1,    2.5,   10};

class ServerMetrics final : public RequestObserver {
  public:
    // The route of a request, from its method and routed path ("other" when none).
    using RouteOf = std::function<std::string_view(std::string_view method, std::string_view path)>;
    // The gauges and the views' figures, read at each scrape.
    struct Gauges {
        std::function<std::uint64_t()> open_connections;
        std::function<std::uint64_t()> request_memory_bytes;
        // For each view ("apt", "rpm"): publishes, failed ones, their time in microseconds,
        // pinned clients.
        std::function<std::vector<
            std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>>()>
            views;
    };

    ServerMetrics(RouteOf route_of, Gauges gauges)
        : route_of_(std::move(route_of)), gauges_(std::move(gauges)) {}

    void answered(const AnsweredRequest& request) override;
    // The exposition text.
    std::string text();
    // The route of GET /metrics (answered at once, on the main loop's thread).
    RouteHandler handler();

  private:
    struct PerRoute {
        std::array<std::uint64_t, kDurationBounds.size()> buckets{};  // not cumulative
        std::uint64_t count = 0;
        double seconds = 0;
        std::uint64_t received = 0, sent = 0;
    };

    RouteOf route_of_;
    Gauges gauges_;
    std::mutex mutex_;
    std::map<std::tuple<std::string, std::string, int>, std::uint64_t> requests_;
    std::map<std::string, PerRoute> routes_;
    std::uint64_t uploads_ = 0, removals_ = 0, index_errors_ = 0;
};

}  // namespace top
}  // namespace qserver
