#include "server/http/route_table.h"

#include "access_log.h"
#include "admission.h"
#include "server/http/http_error.h"

namespace qserver {
inline namespace http {

namespace {

// A request answered the same whatever its body: the body is read (within the default limit)
// and dropped.
class FixedReply final : public Exchange {
  public:
    explicit FixedReply(Reply reply) : reply_(std::move(reply)) {}
    // Moves the stored reply out, so it can be called just once.
    Reply complete() override { return std::move(reply_); }

  private:
    Reply reply_;
};

// A route's request whose query is malformed: its body still goes where the route sends it (so
// that a malformed body is refused as such), then 400.
class MalformedQuery final : public Exchange {
  public:
    explicit MalformedQuery(std::unique_ptr<Exchange> inner) : inner_(std::move(inner)) {}
    // The inner exchange's limit and name apply, so a body that is too large gets the same 413 as
    // with a good query.
    std::uint64_t body_limit() const override { return inner_->body_limit(); }
    std::string_view body_name() const override { return inner_->body_name(); }
    base::Result<void> feed(std::string_view bytes) override { return inner_->feed(bytes); }
    // The inner exchange is not completed, so the work it would start there never runs.
    Reply complete() override {
        return Reply{plain_answer(400, "malformed percent-encoding in the query")};
    }

  private:
    std::unique_ptr<Exchange> inner_;
};

std::unique_ptr<Exchange> fixed(Reply reply) {
    return std::make_unique<FixedReply>(std::move(reply));
}

// A request below a prefix: answered on a worker thread once the (ignored) body has arrived (a
// file work thread for a change).
class PrefixRead final : public Exchange {
  public:
    PrefixRead(Router::ReadHandler read, RequestHead head, std::string rest, bool touches_files)
        : read_(std::move(read)),
          head_(std::move(head)),
          rest_(std::move(rest)),
          touches_files_(touches_files) {}
    Reply complete() override {
        return Reply{
            .answer = {},
            .work = [read = read_, head = head_, rest = rest_] { return read(head, rest); },
            .touches_files = touches_files_};
    }

  private:
    Router::ReadHandler read_;
    RequestHead head_;
    std::string rest_;
    bool touches_files_;
};

bool takes(std::string_view route_method, std::string_view method) {
    return method == route_method || (route_method == "GET" && method == "HEAD");
}

// The Allow header and the words of a 405 for the methods of a path.
std::pair<std::string, std::string> allowed(const std::vector<std::string_view>& methods) {
    std::string allow, use;
    for (std::size_t i = 0; i < methods.size(); ++i) {
        allow += std::string(methods[i]) + (methods[i] == "GET" ? ", HEAD" : "") + ", ";
        use += (i == 0 ? "" : i + 1 == methods.size() ? " or " : ", ") + std::string(methods[i]);
    }
    return {allow + "OPTIONS", use};
}

}  // namespace

void Router::add(Route route, RouteHandler handler) {
    entries_.push_back(Entry{route, std::move(handler)});
}

void Router::add_prefix(std::string prefix, ReadHandler read) {
    prefixes_.push_back(PrefixEntry{std::move(prefix), "GET", std::move(read)});
}

void Router::add_prefix_change(std::string prefix, std::string method, ReadHandler change) {
    prefixes_.push_back(PrefixEntry{std::move(prefix), std::move(method), std::move(change)});
}

const Route* Router::find(std::string_view path) const {
    for (const auto& e : entries_)
        if (e.route.path == path)
            return &e.route;
    return nullptr;
}

base::Result<std::unique_ptr<Exchange>> Router::begin(const RequestHead& h) {
    // The routes of the path, and the one that takes the method.
    const Entry* entry = nullptr;
    std::vector<std::string_view> methods;
    for (const auto& e : entries_)
        if (e.route.path == h.path) {
            methods.push_back(e.route.method);
            if (takes(e.route.method, h.method))
                entry = &e;
        }
    // Else the prefix routes of the target.
    const PrefixEntry* prefixed = nullptr;
    std::string_view rest;
    std::string_view prefix_of_target;
    if (methods.empty()) {
        std::string_view target = std::string_view(h.target).substr(h.routed_at);
        target = target.substr(0, target.find('?'));
        for (const auto& p : prefixes_) {
            if (!target.starts_with(p.prefix))
                continue;
            prefix_of_target = p.prefix;
            methods.push_back(p.method);
            if (takes(p.method, h.method)) {
                prefixed = &p;
                rest = target.substr(p.prefix.size());
            }
        }
    }
    const bool changes_data =
        (entry && entry->route.changes_data) || (prefixed && prefixed->method != "GET");
    const std::string* origin = h.field("origin");
    if (changes_data && origin && !origin_allowed(*origin, allowed_origins_))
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
    if (methods.empty())
        return fixed(Reply{plain_answer(404, "not found: " + loggable(h.path))});
    if (prefixed)
        return std::make_unique<PrefixRead>(prefixed->handler, h, std::string(rest),
                                            prefixed->method != "GET");
    if (!entry) {
        auto [allow, use] = allowed(methods);
        const std::string where =
            prefix_of_target.empty() ? std::string(h.path) : std::string(prefix_of_target) + "...";
        return fixed(Reply{plain_answer(405, "method " + loggable(h.method) + " not allowed on " +
                                                 loggable(where) + "; use " + use),
                           {{"Allow", allow}}});
    }
    auto query = parse_query(h.query);
    auto exchange = entry->handler(h, query ? *query : Query{});
    if (!exchange || query)
        return exchange;
    return std::make_unique<MalformedQuery>(std::move(*exchange));
}

}  // namespace http
}  // namespace qserver
