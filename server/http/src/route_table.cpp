#include "server/http/route_table.h"

#include "access_log.h"
#include "admission.h"
#include "server/http/http_error.h"

namespace qserver {

namespace {

// A request answered the same whatever its body: the body is read (within the default limit)
// and dropped.
class FixedReply final : public Exchange {
  public:
    explicit FixedReply(Reply reply) : reply_(std::move(reply)) {}
    Reply complete() override { return std::move(reply_); }

  private:
    Reply reply_;
};

// A route's request whose query is malformed: its body still goes where the route sends it (so
// that a malformed body is refused as such), then 400.
class MalformedQuery final : public Exchange {
  public:
    explicit MalformedQuery(std::unique_ptr<Exchange> inner) : inner_(std::move(inner)) {}
    std::uint64_t body_limit() const override { return inner_->body_limit(); }
    std::string_view body_name() const override { return inner_->body_name(); }
    base::Result<void> feed(std::string_view bytes) override { return inner_->feed(bytes); }
    Reply complete() override {
        return Reply{plain_answer(400, "malformed percent-encoding in the query")};
    }

  private:
    std::unique_ptr<Exchange> inner_;
};

std::unique_ptr<Exchange> fixed(Reply reply) {
    return std::make_unique<FixedReply>(std::move(reply));
}

// A read below a prefix: answered on a worker thread once the (ignored) body has arrived.
class PrefixRead final : public Exchange {
  public:
    PrefixRead(Router::ReadHandler read, RequestHead head, std::string rest)
        : read_(std::move(read)), head_(std::move(head)), rest_(std::move(rest)) {}
    Reply complete() override {
        return Reply{.answer = {}, .work = [read = read_, head = head_, rest = rest_] {
                         return read(head, rest);
                     }};
    }

  private:
    Router::ReadHandler read_;
    RequestHead head_;
    std::string rest_;
};

}  // namespace

void Router::add(Route route, RouteHandler handler) {
    entries_.push_back(Entry{route, std::move(handler)});
}

void Router::add_prefix(std::string prefix, ReadHandler read) {
    prefixes_.emplace_back(std::move(prefix), std::move(read));
}

const Route* Router::find(std::string_view path) const {
    for (const auto& e : entries_)
        if (e.route.path == path)
            return &e.route;
    return nullptr;
}

base::Result<std::unique_ptr<Exchange>> Router::begin(const RequestHead& h) {
    const Entry* entry = nullptr;
    for (const auto& e : entries_)
        if (e.route.path == h.path)
            entry = &e;
    const Route* route = entry ? &entry->route : nullptr;
    const std::string* origin = h.field("origin");
    if (route && route->changes_data && h.method == route->method && origin &&
        !origin_allowed(*origin, allowed_origins_))
        return http_error(403, "origin \"" + loggable(origin->substr(0, 80)) +
                                   "\" may not change data here (see --allow-origin)");
    if (h.method == "OPTIONS") {
        // Preflight (and plain OPTIONS): which methods and headers a page may use here.
        HeaderList headers = {{"Access-Control-Allow-Methods", "GET, HEAD, POST, OPTIONS"},
                              {"Access-Control-Max-Age", "600"}};
        if (const std::string* asked = h.field("access-control-request-headers"))
            headers.emplace_back("Access-Control-Allow-Headers", *asked);
        return fixed(Reply{Answer{204, "", false}, std::move(headers)});
    }
    if (!route) {
        std::string_view target = std::string_view(h.target).substr(h.routed_at);
        target = target.substr(0, target.find('?'));
        for (const auto& [prefix, read] : prefixes_) {
            if (!target.starts_with(prefix))
                continue;
            if (h.method != "GET" && h.method != "HEAD")
                return fixed(
                    Reply{plain_answer(405, "method " + loggable(h.method) + " not allowed on " +
                                                prefix + "...; use GET"),
                          {{"Allow", "GET, HEAD, OPTIONS"}}});
            return std::make_unique<PrefixRead>(read, h, std::string(target.substr(prefix.size())));
        }
        return fixed(Reply{plain_answer(404, "not found: " + loggable(h.path))});
    }
    const bool get_like = route->method == "GET" && h.method == "HEAD";
    if (h.method != route->method && !get_like)
        return fixed(Reply{
            plain_answer(405, "method " + loggable(h.method) + " not allowed on " +
                                  std::string(route->path) + "; use " + std::string(route->method)),
            {{"Allow", route->method == "GET" ? "GET, HEAD, OPTIONS" : "POST, OPTIONS"}}});
    auto query = parse_query(h.query);
    auto exchange = entry->handler(h, query ? *query : Query{});
    if (!exchange || query)
        return exchange;
    return std::make_unique<MalformedQuery>(std::move(*exchange));
}

}  // namespace qserver
