/*
 * Counts answered requests and renders the totals as Prometheus text. answered() updates the maps
 * and counters under mutex_, and text() takes the same mutex, so a page shows the request figures
 * at one moment. Gauges are not stored: their callbacks are asked while the page is being built.
 * handler() renders the page as soon as a request arrives and gives it to an exchange that only
 * delivers it. The handler and the callbacks refer to objects that must live as long as the route
 * is in use.
 */
#include "server_metrics.h"

#include "server/http/answer.h"

#include <cstdio>

namespace qserver {
inline namespace top {

namespace {

// A label's value: "\", the quote and the line feed escaped.
std::string label(std::string_view value) {
    // Label values stand between quotes on a single line, so these characters would otherwise end
    // the value or the line early: a"b becomes a\"b.
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Must come once per metric, before its samples. The help text is not escaped, so it has to be
// free of line feeds and backslashes.
void head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

class MetricsExchange final : public Exchange {
  public:
    explicit MetricsExchange(std::string text) : text_(std::move(text)) {}
    Reply complete() override {
        // The text is moved into the answer, so the exchange can complete only once.
        Answer a{200, std::move(text_), false};
        a.content_type = "text/plain; version=0.0.4; charset=utf-8";
        return Reply{.answer = std::move(a)};
    }

  private:
    std::string text_;
};

// The method as a label: a client may send any token as a method, and each new label would be a
// new series held for the process's life, so only the methods HTTP names are kept apart.
std::string_view method_label(std::string_view method) {
    // Returns the literal, not the argument, so the view stays valid after the request is gone.
    // The comparison is case-sensitive: "get" counts as "other".
    for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
        if (method == known)
            return known;
    return method.empty() ? "-" : "other";
}

}  // namespace

void ServerMetrics::answered(const AnsweredRequest& r) {
    // The route is looked up before the lock is taken, so the callback never runs under mutex_.
    // The name is copied into a string to serve as a map key.
    const std::string route(route_of_ ? route_of_(r.method, r.path) : "other");
    std::lock_guard lock(mutex_);
    ++requests_[{route, std::string(method_label(r.method)), r.status}];
    PerRoute& p = routes_[route];
    std::size_t bucket = 0;
    // Finds the first bound not below the duration: 0.03 s goes to the bucket of 0.05, and exactly
    // 0.05 goes there too. A request of 12 s passes every bound and is counted only in `count`.
    while (bucket < kDurationBounds.size() && r.seconds > kDurationBounds[bucket])
        ++bucket;
    if (bucket < kDurationBounds.size())
        ++p.buckets[bucket];
    ++p.count;
    p.seconds += r.seconds;
    p.received += r.bytes_received;
    p.sent += r.bytes_sent;
    const bool done = r.status >= 200 && r.status < 300;
    if (route == "upload" && done)
        ++uploads_;
    if (route == "remove" && done)
        ++removals_;
    // Counted by the failed part alone, whatever the status or route.
    if (r.failed_part == "index")
        ++index_errors_;
}

std::string ServerMetrics::text() {
    std::string out;
    std::lock_guard lock(mutex_);
    head(out, "quorvel_http_requests_total", "counter",
         "Requests answered, by route, method and status.");
    for (const auto& [key, n] : requests_) {
        const auto& [route, method, status] = key;
        out += "quorvel_http_requests_total{route=\"" + label(route) + "\",method=\"" +
               label(method) + "\",status=\"" + std::to_string(status) + "\"} " +
               std::to_string(n) + "\n";
    }
    head(out, "quorvel_http_request_duration_seconds", "histogram",
         "Time from a request's first byte to its answer's last, by route.");
    for (const auto& [route, p] : routes_) {
        // The format wants each bucket to include the smaller ones: stored counts 2, 1, 0 come out
        // as 2, 3, 3. The +Inf bucket uses `count`, which also covers durations beyond the last
        // bound.
        std::uint64_t cumulative = 0;
        const std::string labels = "route=\"" + label(route) + "\"";
        for (std::size_t i = 0; i < kDurationBounds.size(); ++i) {
            cumulative += p.buckets[i];
            out += "quorvel_http_request_duration_seconds_bucket{" + labels + ",le=\"" +
                   number(kDurationBounds[i]) + "\"} " + std::to_string(cumulative) + "\n";
        }
        out += "quorvel_http_request_duration_seconds_bucket{" + labels + ",le=\"+Inf\"} " +
               std::to_string(p.count) + "\n";
        out +=
            "quorvel_http_request_duration_seconds_sum{" + labels + "} " + number(p.seconds) + "\n";
        out += "quorvel_http_request_duration_seconds_count{" + labels + "} " +
               std::to_string(p.count) + "\n";
    }
    head(out, "quorvel_http_received_bytes_total", "counter", "Request body bytes, by route.");
    // The routes are walked again for each metric because the samples of one metric must stay
    // together under its head.
    for (const auto& [route, p] : routes_)
        out += "quorvel_http_received_bytes_total{route=\"" + label(route) + "\"} " +
               std::to_string(p.received) + "\n";
    head(out, "quorvel_http_sent_bytes_total", "counter",
         "Answer bytes, heads included, by route.");
    for (const auto& [route, p] : routes_)
        out += "quorvel_http_sent_bytes_total{route=\"" + label(route) + "\"} " +
               std::to_string(p.sent) + "\n";
    head(out, "quorvel_uploads_total", "counter", "Uploads answered with a success.");
    out += "quorvel_uploads_total " + std::to_string(uploads_) + "\n";
    head(out, "quorvel_removals_total", "counter", "Removals answered with a success.");
    out += "quorvel_removals_total " + std::to_string(removals_) + "\n";
    head(out, "quorvel_index_errors_total", "counter",
         "Requests answered with a failure of the index.");
    out += "quorvel_index_errors_total " + std::to_string(index_errors_) + "\n";
    // The gauge callbacks run with mutex_ held, so they must not call back into this object, which
    // would lock it twice. An unset callback leaves its metrics out of the page.
    if (gauges_.views) {
        // Asked once, so the four metrics below come from the same set of figures.
        const auto views = gauges_.views();
        head(out, "quorvel_publishes_total", "counter",
             "Descriptions of a release made again because its packages changed, by view.");
        for (const auto& [view, publishes, failed, us, pins] : views)
            out += "quorvel_publishes_total{view=\"" + view + "\"} " + std::to_string(publishes) +
                   "\n";
        head(out, "quorvel_publish_failures_total", "counter", "Publishes that failed, by view.");
        for (const auto& [view, publishes, failed, us, pins] : views)
            out += "quorvel_publish_failures_total{view=\"" + view + "\"} " +
                   std::to_string(failed) + "\n";
        head(out, "quorvel_publish_seconds_total", "counter", "Time the publishes took, by view.");
        // Microseconds become seconds: 2500000 is shown as 2.5.
        for (const auto& [view, publishes, failed, us, pins] : views)
            out += "quorvel_publish_seconds_total{view=\"" + view + "\"} " +
                   number(static_cast<double>(us) / 1e6) + "\n";
        head(out, "quorvel_pinned_clients", "gauge",
             "Clients pinned to a release's description now, by view.");
        for (const auto& [view, publishes, failed, us, pins] : views)
            out += "quorvel_pinned_clients{view=\"" + view + "\"} " + std::to_string(pins) + "\n";
    }
    if (gauges_.open_connections) {
        head(out, "quorvel_open_connections", "gauge", "Connections open now.");
        out += "quorvel_open_connections " + std::to_string(gauges_.open_connections()) + "\n";
    }
    if (gauges_.request_memory_bytes) {
        head(out, "quorvel_request_memory_bytes", "gauge",
             "Bytes of request data held in memory now (the text parts of upload forms).");
        out +=
            "quorvel_request_memory_bytes " + std::to_string(gauges_.request_memory_bytes()) + "\n";
    }
    return out;
}

// Captures `this`, so the metrics object must outlive the route.
RouteHandler ServerMetrics::handler() {
    return [this](const RequestHead&, const Query&) -> base::Result<std::unique_ptr<Exchange>> {
        return std::make_unique<MetricsExchange>(text());
    };
}

}  // namespace top
}  // namespace qserver
