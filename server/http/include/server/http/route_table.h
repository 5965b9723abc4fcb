// The route table: which path takes which method, and the answers every route shares (OPTIONS
// preflights, 404, 405 with Allow, a foreign Origin refused where data changes, a malformed
// query). The application's handlers see only requests their route takes.
#pragma once

#include "server/http/exchange.h"
#include "server/http/percent_decoding.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace http {

struct Route {
    std::string_view path;
    std::string_view method;  // a GET route also answers HEAD
    bool changes_data;        // refused for an origin that is not allowed
};

// Makes the exchange of a request its route takes, with its query read; a failure's code is the
// status to refuse it with before its body is read.
using RouteHandler =
    std::function<base::Result<std::unique_ptr<Exchange>>(const RequestHead&, const Query&)>;

class Router : public RequestHandler {
  public:
    explicit Router(std::vector<std::string> allowed_origins)
        : allowed_origins_(std::move(allowed_origins)) {}

    // A path may take several methods, each a route of its own.
    void add(Route route, RouteHandler handler);
    // GET and HEAD of every path beginning with `prefix` (which ends in "/"), answered on a
    // worker thread by `read` with the target after the prefix, still percent-encoded.
    using ReadHandler = std::function<Answer(const RequestHead&, std::string_view rest)>;
    void add_prefix(std::string prefix, ReadHandler read);
    // Another method (DELETE) of every path beginning with `prefix`, which changes data: refused
    // for an origin that is not allowed, else answered by `change` on a file work thread.
    void add_prefix_change(std::string prefix, std::string method, ReadHandler change);
    // The route of a path (exactly as decoded); nullptr when none.
    const Route* find(std::string_view path) const;

    base::Result<std::unique_ptr<Exchange>> begin(const RequestHead& head) override;

  private:
    struct Entry {
        Route route;
        RouteHandler handler;
    };
    struct PrefixEntry {
        std::string prefix;
        std::string method;  // "GET" for reads (which answer HEAD too)
        ReadHandler handler;
    };
    std::vector<Entry> entries_;
    std::vector<PrefixEntry> prefixes_;
    std::vector<std::string> allowed_origins_;
};

}  // namespace http
}  // namespace qserver
