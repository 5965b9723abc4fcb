// The route table: a request head (as the parser reads it) goes to a table of routes like the
// server's, and the answer must be the one the table's rules give: OPTIONS answered 204, an unknown
// path 404, another method 405 with Allow (HEAD allowed on GET routes), a foreign Origin on a
// route that changes data 403 before the body, a malformed query 400, and everything else to the
// route's own handler with its query read.
#include "server/http/http_error.h"
#include "server/http/http_request.h"
#include "server/http/route_table.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr qserver::Route kTable[] = {
    {"/packages/upload", "POST", true},
    {"/packages/filters", "GET", false},
    {"/packages", "GET", false},
    {"/packages/sync", "POST", true},
};

class Handled final : public qserver::Exchange {
  public:
    qserver::Reply complete() override { return {qserver::Answer{299, "", false}}; }
};

void check(bool ok, const char* what) {
    if (ok)
        return;
    std::fprintf(stderr, "route table: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto head = qserver::parse_request_head(in, qserver::HeadLimits{});
    if (!head)
        return 0;
    // One table for the whole run, as the server holds one: its handlers note which route took
    // the request.
    static const qserver::Route* handled_by = nullptr;
    static qserver::Router& router = *[] {
        auto* r = new qserver::Router({"quorvel://localhost"});
        for (const auto& route : kTable)
            r->add(route,
                   [&route](const qserver::RequestHead&, const qserver::Query&)
                       -> base::Result<std::unique_ptr<qserver::Exchange>> {
                       handled_by = &route;
                       return std::make_unique<Handled>();
                   });
        return r;
    }();
    handled_by = nullptr;

    const qserver::Route* route = router.find(head->path);
    const std::string* origin = head->field("origin");
    auto exchange = router.begin(*head);
    const bool same_method = route && (head->method == route->method ||
                                       (route->method == "GET" && head->method == "HEAD"));
    const bool foreign = route && route->changes_data && head->method == route->method && origin &&
                         *origin != "quorvel://localhost";
    if (!exchange) {
        check(foreign && qserver::status_of(exchange.error()) == 403,
              "refused before the body without cause");
        return 0;
    }
    check(!foreign, "a foreign origin may change data");
    qserver::Reply reply = (*exchange)->complete();
    const int status = reply.answer.status;
    if (head->method == "OPTIONS")
        check(status == 204 && !handled_by, "OPTIONS not answered by the table");
    else if (!route)
        check(status == 404 && !handled_by, "an unknown path not answered 404");
    else if (!same_method)
        check(status == 405 && !handled_by && !reply.headers.empty() &&
                  reply.headers.front().first == "Allow",
              "another method not answered 405 with Allow");
    else if (!qserver::parse_query(head->query))
        check(status == 400 && handled_by && handled_by->path == route->path,
              "a malformed query not answered 400");
    else
        check(status == 299 && handled_by && handled_by->path == route->path,
              "a route's request not handed to it");
    return 0;
}
