/*
 * Turns requests into repository calls and the outcomes into answers. server_router walks kRoutes
 * once and binds the entries to handlers: an exact-path handler returns an Exchange, whose
 * complete() gives back an answer or work to run later, while a prefix handler is given the rest
 * of the path. Work outlives the handler call that made it, so it captures query and scope by
 * value and reaches the repository through a pointer or reference; the repository must therefore
 * outlive the router and its exchanges. Removal, prune, promotion and snapshot changes pass
 * through log_outcome once their answer is known. find_route and changes_data answer questions
 * about a request from the same table.
 */
#include "server/top/routes.h"

#include "lifecycle_queries.h"
#include "request_log.h"
#include "server/http/http_error.h"
#include "server/names/shown_text.h"
#include "server/top/outcome_answers.h"
#include "server/upload/multipart_parser.h"
#include "server/upload/upload_form.h"
#include "server/upload/upload_pump.h"

#include <utility>

namespace qserver {
inline namespace top {

namespace {

// An upload's form as the repository takes it; the staged file stays with the form.
SentForm sent_form(UploadForm& f) {
    // The strings are moved out, so a form can be converted only once; has_file, has_checksum and
    // file_digest are passed without a move.
    return SentForm{std::move(f.fields),
                    f.has_file,
                    std::move(f.file_part_name),
                    f.file_digest,
                    f.has_checksum,
                    std::move(f.checksum_part_name),
                    std::move(f.checksum_text)};
}

// The form must stay alive for the whole call, since the repository gets only a raw pointer to the
// staged file. sent_form does not touch `staged`, so the order in which the arguments are
// evaluated does not matter.
Answer upload_answer(Repository& repository, UploadForm& form, const PathScope& scope) {
    return answer_of(repository.upload(sent_form(form), form.staged.get(), scope));
}

// The value of a query key, or nullopt when it is absent or empty.
std::optional<std::string> query_value(const Query& q, const char* key) {
    // For "?os=&distro=debian", "os" gives nullopt just as if it were missing, and "distro" gives
    // "debian".
    auto it = q.find(key);
    if (it == q.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

FilterQuery filter_query(const Query& q) {
    return FilterQuery{query_value(q, "os"), query_value(q, "distro"), query_value(q, "release")};
}

// A missing package becomes an empty string, while the other three stay optional, so the
// repository can still tell that they were not given.
ListQuery list_query(const Query& q) {
    return ListQuery{query_value(q, "package").value_or(""), query_value(q, "os"),
                     query_value(q, "distro"), query_value(q, "release")};
}

// A request answered from the repository on a worker thread once its (small) body has arrived.
class RepositoryWork final : public Exchange {
  public:
    // `touches_files` is handed on unchanged in the Reply; it defaults to false, which suits work
    // that only queries.
    explicit RepositoryWork(std::function<Answer()> work, bool touches_files = false)
        : work_(std::move(work)), touches_files_(touches_files) {}
    // The work is moved out, so a second call would hand back an empty function. The answer stays
    // empty here because the work produces the real one.
    Reply complete() override {
        return Reply{.answer = {}, .work = std::move(work_), .touches_files = touches_files_};
    }

  private:
    std::function<Answer()> work_;
    bool touches_files_;
};

// An upload: the body is read as a form into a staged file of the store as it arrives, on the
// upload's own thread; the repository checks and publishes it on a file work thread.
class UploadExchange final : public Exchange {
  public:
    // The stage callback copies scope_, not the parameter, which has been moved from by then. This
    // relies on scope_ being declared before pump_, as members are initialised in declaration
    // order. The callback keeps its own copy of the scope but only a reference to the repository.
    UploadExchange(Repository& repository, std::string boundary, std::uint64_t limit,
                   MemoryBudget* budget, std::chrono::seconds stall_bound, PathScope scope)
        : repository_(repository),
          scope_(std::move(scope)),
          pump_(std::make_unique<UploadFormReader>(
                    std::move(boundary), repository.store(), budget,
                    [&repository, scope = scope_](const std::map<std::string, std::string>& f,
                                                  const std::string& part_name) {
                        return repository.stage_upload(f, part_name, scope);
                    }),
                budget),
          limit_(limit),
          stall_bound_(stall_bound) {}

    std::uint64_t body_limit() const override { return limit_; }
    std::string_view body_name() const override { return "upload"; }
    // A push that fails ends the upload while its body is still arriving, with the form error
    // turned into an HTTP failure.
    base::Result<void> feed(std::string_view bytes) override {
        if (auto fed = pump_.push(bytes); !fed)
            return std::unexpected(http_failure_of_upload(fed.error()));
        return {};
    }
    // Whether more bytes are welcome is the pump's decision; `resume` goes to it so that reading
    // can continue later.
    bool ready_for_more(std::function<void()> resume) override {
        return pump_.has_room(std::move(resume));
    }
    Reply complete() override {
        // Usually the pump has read everything already: a faulty form is answered at once.
        if (auto ready = pump_.finish_if_idle()) {
            // Two layers are unpacked: an empty outer value means the pump was not idle, and an
            // inner error means the form was read and found faulty. That error is answered without
            // any work, and the connection is marked to close.
            if (!*ready)
                return Reply{.answer = plain_answer(upload_failure_status(ready->error()),
                                                    ready->error().message),
                             .close = true};
            // std::function needs a copyable callable, and a shared_ptr gives one whatever the
            // form itself allows. Copies of the work share this one form, whose strings
            // upload_answer moves out, so the work must run only once.
            auto shared = std::make_shared<UploadForm>(std::move(**ready));
            // This work captures no `this`: the form is shared, the scope copied and the
            // repository referenced, so it does not depend on the exchange.
            return Reply{
                .answer = {},
                .work = [&repository = repository_, shared,
                         scope = scope_] { return upload_answer(repository, *shared, scope); },
                .touches_files = true};
        }
        // Else the rest is read on the file work thread (the exchange lives until it ends).
        return Reply{.answer = {},
                     .work =
                         [this] {
                             // Runs on the work thread because finish() may have to wait for the
                             // rest of the form. It uses pump_, scope_ and repository_ through
                             // `this`, unlike the work above.
                             auto form = pump_.finish(stall_bound_);
                             if (!form)
                                 return plain_answer(upload_failure_status(form.error()),
                                                     form.error().message);
                             // `form` is local to the work, so the staged file it owns lasts until
                             // the repository has returned its outcome.
                             return upload_answer(repository_, *form, scope_);
                         },
                     .touches_files = true};
    }

  private:
    Repository& repository_;
    // Must stay above pump_, whose constructor argument copies it.
    PathScope scope_;  // what the request may reach
    UploadPump pump_;
    std::uint64_t limit_;
    std::chrono::seconds stall_bound_;
};

// Refuses a body that is not a usable form before any of it is read, so no reader or pump is
// created for it.
base::Result<std::unique_ptr<Exchange>> begin_upload(Repository& repository,
                                                     const RequestHead& head,
                                                     std::uint64_t max_upload_bytes,
                                                     MemoryBudget* budget,
                                                     std::chrono::seconds stall_bound) {
    // A request without the field is checked as if its content type were empty.
    const std::string* ct = head.field("content-type");
    auto boundary = form_boundary(ct ? *ct : "");
    if (!boundary)
        return http_error(415, "the upload must be a multipart/form-data body with a boundary");
    // The scope is copied into the exchange, which goes on after this call has returned.
    return std::make_unique<UploadExchange>(repository, std::move(*boundary), max_upload_bytes,
                                            budget, stall_bound, head.scope);
}

// DELETE /files/REST, POST /packages/prune and POST /packages/promote: the request read from
// the target, the repository's outcome answered, and one log line of what came of it.
Answer remove_answer(Repository& repository, std::string_view rest, const PathScope& scope,
                     std::string_view target) {
    // A path that cannot be parsed never reaches the repository: it is answered with 400 and
    // logged with "-" in place of the path, as in "remove -: 400 ...".
    auto path = removal_path(rest);
    Answer a = path ? answer_of(repository.remove(*path, scope)) : plain_answer(400, path.error());
    log_outcome("remove " + (path ? shown_text(*path) : std::string("-")), a, target);
    return a;
}

// Describes a parsed prune for the log, leaving out the filters that were not given. With os
// "linux", distro "debian", no release or package, keep 3 and a dry run, it gives "prune os=linux
// distro=debian keep=3 (dry run)".
std::string prune_subject(const PruneRequest& r) {
    std::string s = "prune os=" + shown_text(r.scope.os);
    // The pairs hold pointers to the optionals, to avoid copying them: *value asks whether one is
    // set, **value is its text. The braced list only compiles while the three fields share one
    // type.
    for (const auto& [key, value] :
         {std::pair{"distro", &r.scope.distro}, std::pair{"release", &r.scope.release},
          std::pair{"package", &r.scope.package}})
        if (*value)
            s += std::string(" ") + key + "=" + shown_text(**value);
    return s + " keep=" + std::to_string(r.keep) + (r.dry_run ? " (dry run)" : "");
}

Answer prune_answer(Repository& repository, const Query& q, const PathScope& scope,
                    std::string_view target) {
    // Parsing happens here, within the work, so a bad query also leaves its log line. There is no
    // request to describe then, and the subject is the bare word "prune".
    auto request = prune_request(q);
    Answer a =
        request ? answer_of(repository.prune(*request, scope)) : plain_answer(400, request.error());
    log_outcome(request ? prune_subject(*request) : "prune", a, target);
    return a;
}

// Follows the same steps as prune_answer. A move of path P to distro D and release R is logged as
// "promote P to D/R (move)"; without the move flag the suffix is missing.
Answer promote_answer(Repository& repository, const Query& q, const PathScope& scope,
                      std::string_view target) {
    auto request = promote_request(q);
    Answer a = request ? answer_of(repository.promote(*request, scope))
                       : plain_answer(400, request.error());
    log_outcome(request ? "promote " + shown_text(request->path) + " to " +
                              shown_text(request->distro) + "/" + shown_text(request->release) +
                              (request->move ? " (move)" : "")
                        : std::string("promote"),
                a, target);
    return a;
}

// POST, GET and DELETE /packages/snapshots; the two that change data leave a log line.
Answer snapshot_answer(Repository& repository, RouteId id, const Query& q, const PathScope& scope,
                       std::string_view target) {
    // Absent and empty values both become empty strings and are passed on as they are; nothing is
    // rejected at this point.
    const SnapshotRequest request{
        query_value(q, "os").value_or(""), query_value(q, "distro").value_or(""),
        query_value(q, "release").value_or(""), query_value(q, "name").value_or("")};
    // Listing changes nothing, so it returns before the log line is written.
    if (id == RouteId::list_snapshots)
        return answer_of(repository.list_snapshots(request, scope));
    // Any id other than make_snapshot deletes from here on, so this function must only be bound to
    // the three snapshot routes.
    Answer a = id == RouteId::make_snapshot ? answer_of(repository.create_snapshot(request, scope))
                                            : answer_of(repository.delete_snapshot(request, scope));
    log_outcome(std::string(id == RouteId::make_snapshot ? "snapshot " : "delete snapshot ") +
                    shown_text(request.name) + " of linux/" + shown_text(request.distro) + "/" +
                    shown_text(request.release),
                a, target);
    return a;
}

// Wraps queries that leave touches_files at false; work on the store's files builds RepositoryWork
// directly and passes true.
std::unique_ptr<Exchange> work(std::function<Answer()> f) {
    return std::make_unique<RepositoryWork>(std::move(f));
}

// The answers below a prefix route.
Router::ReadHandler read_handler(const RouteTargets& t, RouteId id) {
    switch (id) {
        case RouteId::files:
            return [&d = t.downloads](const RequestHead& h, std::string_view rest) {
                return d.get(h, rest);
            };
        case RouteId::keys:
            return [&v = t.views](const RequestHead& h, std::string_view rest) {
                return v.key(h, rest);
            };
        case RouteId::apt:
            return [&v = t.views](const RequestHead& h, std::string_view rest) {
                return v.apt(h, rest);
            };
        case RouteId::rpm:
            return [&v = t.views](const RequestHead& h, std::string_view rest) {
                return v.rpm(h, rest);
            };
        // An id without a read handler yields an empty one. A new prefix route for reading needs a
        // case here, or it would be registered with nothing to call.
        default:
            return {};
    }
}

}  // namespace

// These names have to stay distinct and stable: ServerMetrics compares its route labels with
// "upload" and "remove", spelled as they are here. The switch has no default, so a compiler can
// warn when a new id lacks a name.
std::string_view route_name(RouteId id) {
    switch (id) {
        case RouteId::upload:
            return "upload";
        case RouteId::filters:
            return "filters";
        case RouteId::list:
            return "list";
        case RouteId::sync:
            return "sync";
        case RouteId::prune:
            return "prune";
        case RouteId::promote:
            return "promote";
        case RouteId::make_snapshot:
            return "snapshot";
        case RouteId::list_snapshots:
            return "snapshots";
        case RouteId::delete_snapshot:
            return "delete-snapshot";
        case RouteId::remove:
            return "remove";
        case RouteId::files:
            return "files";
        case RouteId::keys:
            return "keys";
        case RouteId::apt:
            return "apt";
        case RouteId::rpm:
            return "rpm";
        case RouteId::healthz:
            return "healthz";
        case RouteId::readyz:
            return "readyz";
    }
    // Reached only by a value that matches none of the cases above.
    return "other";
}

// An entry that matches both path and method wins; failing that, the first entry with a matching
// path is returned, and null means that no path matched. A non-null result therefore does not
// prove that the method is allowed. Where several entries fit, table order decides.
const ServerRoute* find_route(std::string_view path, std::string_view method) {
    const ServerRoute* first = nullptr;
    for (const auto& r : kRoutes) {
        if (!(r.prefix ? path.starts_with(r.route.path) : r.route.path == path))
            continue;
        // HEAD is accepted wherever GET is, without an entry of its own.
        if (method == r.route.method || (r.route.method == "GET" && method == "HEAD"))
            return &r;
        if (!first)
            first = &r;
    }
    return first;
}

// The method is compared again because find_route may fall back to an entry for another method. A
// PATCH on a path that has only a changing POST route finds that entry, yet the result is false.
bool changes_data(const RequestHead& head) {
    const ServerRoute* r = find_route(head.path, head.method);
    return r && r->route.changes_data && head.method == r->route.method;
}

// Only allowed_origins is moved out of `limits`; the other members are copied to locals so that
// handlers can capture them by value. `targets` is needed only while the router is built, but what
// its members refer to must live on.
std::unique_ptr<Router> server_router(const RouteTargets& targets, RouteLimits limits) {
    auto router = std::make_unique<Router>(std::move(limits.allowed_origins));
    Repository* repo = &targets.repository;
    const std::uint64_t max_upload_bytes = limits.max_upload_bytes;
    MemoryBudget* memory_budget = limits.memory_budget;
    const std::chrono::seconds stall_bound = limits.stall_bound;
    for (const auto& r : kRoutes) {
        if (r.prefix) {
            // Removal is the one prefix route that changes data, so it is added with its own
            // method. The other prefix routes are reads and get their handler by id.
            if (r.id == RouteId::remove)
                router->add_prefix_change(std::string(r.route.path), std::string(r.route.method),
                                          [repo](const RequestHead& h, std::string_view rest) {
                                              return remove_answer(*repo, rest, h.scope, h.target);
                                          });
            else
                router->add_prefix(std::string(r.route.path), read_handler(targets, r.id));
            continue;
        }
        RouteHandler handler;
        switch (r.id) {
            case RouteId::upload:
                // The query is ignored: what an upload describes comes from the form's fields.
                handler = [repo, max_upload_bytes, memory_budget, stall_bound](
                              const RequestHead& head, const Query&) {
                    return begin_upload(*repo, head, max_upload_bytes, memory_budget, stall_bound);
                };
                break;
            case RouteId::filters:
                handler = [repo](const RequestHead& head,
                                 const Query& q) -> base::Result<std::unique_ptr<Exchange>> {
                    // The query is converted while the handler runs, so the work owns its filter
                    // values and needs neither `q` nor `head` afterwards.
                    return work([repo, q = filter_query(q), scope = head.scope] {
                        return answer_of(repo->filters(q, scope));
                    });
                };
                break;
            case RouteId::list:
                handler = [repo](const RequestHead& head,
                                 const Query& q) -> base::Result<std::unique_ptr<Exchange>> {
                    // Converted early, as for the filters; the inner `q` is the ListQuery, not the
                    // raw query.
                    return work([repo, q = list_query(q), scope = head.scope] {
                        return answer_of(repo->list(q, scope));
                    });
                };
                break;
            case RouteId::sync:
                handler = [repo](const RequestHead& head,
                                 const Query&) -> base::Result<std::unique_ptr<Exchange>> {
                    // The final true marks the work as touching files, which work() would leave
                    // false.
                    return std::make_unique<RepositoryWork>(
                        [repo, scope = head.scope] { return answer_of(repo->sync(scope)); }, true);
                };
                break;
            case RouteId::prune:
                handler = [repo](const RequestHead& head,
                                 const Query& q) -> base::Result<std::unique_ptr<Exchange>> {
                    // The raw query is copied, not parsed, because prune_answer does the parsing
                    // and logs its failure. The target goes along for masking the log line.
                    return std::make_unique<RepositoryWork>(
                        [repo, q, scope = head.scope, target = head.target] {
                            return prune_answer(*repo, q, scope, target);
                        },
                        true);
                };
                break;
            case RouteId::promote:
                handler = [repo](const RequestHead& head,
                                 const Query& q) -> base::Result<std::unique_ptr<Exchange>> {
                    return std::make_unique<RepositoryWork>(
                        [repo, q, scope = head.scope, target = head.target] {
                            return promote_answer(*repo, q, scope, target);
                        },
                        true);
                };
                break;
            case RouteId::healthz:
                handler = health_handler();
                break;
            case RouteId::readyz:
                handler = ready_handler(targets.readiness);
                break;
            case RouteId::make_snapshot:
            case RouteId::list_snapshots:
            case RouteId::delete_snapshot:
                // One handler serves three methods on the same path; the captured id tells
                // snapshot_answer which of them was asked for.
                handler = [repo, id = r.id](
                              const RequestHead& head,
                              const Query& q) -> base::Result<std::unique_ptr<Exchange>> {
                    // Creating and deleting are marked as touching files, listing is not.
                    return std::make_unique<RepositoryWork>(
                        [repo, id, q, scope = head.scope, target = head.target] {
                            return snapshot_answer(*repo, id, q, scope, target);
                        },
                        id != RouteId::list_snapshots);
                };
                break;
            // Listed so that the switch names every id. Entries with the prefix flag were already
            // handled by the `continue` above; without that flag, one of these would be added with
            // an empty handler.
            case RouteId::files:
            case RouteId::remove:
            case RouteId::keys:
            case RouteId::apt:
            case RouteId::rpm:
                break;  // prefix routes
        }
        router->add(r.route, std::move(handler));
    }
    return router;
}

}  // namespace top
}  // namespace qserver
