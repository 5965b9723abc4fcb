/*
 * Turns the outcomes of a removal, a prune and a promotion into HTTP answers. Each answer_of()
 * visits the variant with one lambda per alternative, and those lambdas pass index, store and
 * missing-record failures to shared helpers, so a failure gets the same status whichever request
 * met it. The answers are plain text, except a successful prune's, which is JSON. log_outcome()
 * takes the finished answer and reports its first line.
 */
#include "lifecycle_answers.h"

#include "base/json.h"
#include "repository.h"
#include "server/answers/json_answer.h"
#include "server/index/package_index.h"
#include "server/store/file_store.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace qserver {

namespace {

// Joins lambdas into one callable by inheriting from each and bringing their call operators into
// one overload set. std::visit needs a match for every alternative, so a new one in an outcome
// fails to compile until it has its lambda.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

Answer text(int status, std::string body) {
    return plain_answer(status, std::move(body));
}

Answer index_failed(const IndexFailed& f) {
    // The order decides the status: a full disk is 507 before unavailability is asked about, and
    // what neither test claims is 500.
    if (index_full(f.error))
        return text(507, "the disk of the index is full: " + f.error.message);
    if (index_unavailable(f.error))
        return text(503, "the index is unavailable: " + f.error.message);
    return text(500, "internal error: " + f.error.message);
}

Answer store_failed(const StoreFailed& f) {
    if (f.error.code == kStoreBlocked)
        return text(409, f.error.message);
    return text(f.error.code == kStoreOutOfSpace ? 507 : 500, f.error.message);
}

Answer not_recorded(const NotRecorded& o) {
    return text(404, "not found: no package is recorded at " + shown_text(o.path));
}

}  // namespace

Answer answer_of(const RemoveOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const Removed& o) { return text(200, "removed " + o.path); },
            [](const RemovedRecordOnly& o) {
                // Half done counts as a failure: the file still lies in the store although its
                // record is gone, so the status is 500 and the text says what became of each.
                return text(
                    500, "removed the record of " + o.path +
                             ", but not its file (the next sync removes it): " + o.error.message);
            },
            [](const NotRecorded& o) { return not_recorded(o); },
            [](const NotAPackagePath& o) {
                return text(400, shown_text(o.path) + " is " + o.reason);
            },
            [](const IndexFailed& o) { return index_failed(o); },
        },
        outcome);
}

Answer answer_of(const PruneOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const Pruned& o) {
                std::vector<base::JsonNodePtr> removed;
                for (const std::string& path : o.removed)
                    removed.push_back(base::json_string(path));
                std::vector<std::pair<std::string, base::JsonNodePtr>> members;
                members.emplace_back("removed", base::json_array(std::move(removed)));
                // The body has the same shape for a dry run, and with nothing to remove "removed"
                // is an empty array, as in {"removed":[],"kept":3}.
                members.emplace_back("kept", base::json_int(static_cast<std::int64_t>(o.kept)));
                return Answer{200, answer_text(base::json_object(std::move(members)).get()), true};
            },
            [](const IndexFailed& o) { return index_failed(o); },
        },
        outcome);
}

Answer answer_of(const PromoteOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const Promoted& o) { return text(201, "stored " + o.path); },
            [](const AlreadyPromoted& o) { return text(200, "already stored " + o.path); },
            [](const PromotionConflict& o) {
                return text(409, "a different file is already stored at " + o.path + " (sha256 " +
                                     o.stored_sha256 + ")");
            },
            [](const NotRecorded& o) { return not_recorded(o); },
            [](const InvalidPromotion& o) { return text(400, o.reason); },
            [](const SourceUnavailable& o) {
                // Only a source that is gone gets 404 and the hint to sync, since a sync drops the
                // stale record; other source errors are 409 with their own message.
                return text(o.error.code == kStoreSourceGone ? 404 : 409,
                            o.error.message + (o.error.code == kStoreSourceGone
                                                   ? " (send the sync request to drop its record)"
                                                   : ""));
            },
            [](const IndexFailed& o) { return index_failed(o); },
            [](const StoreFailed& o) { return store_failed(o); },
        },
        outcome);
}

void log_outcome(const std::string& what, const Answer& answer) {
    std::string_view body = answer.body_text();
    // Without a line break find() gives npos and substr() keeps the whole body. The cut to 300
    // bytes below keeps a long prune answer from flooding the log.
    body = body.substr(0, body.find('\n'));
    if (body.size() > 300)
        body = body.substr(0, 300);
    std::fprintf(stderr, "quorvel-server: %s: %d %s\n", what.c_str(), answer.status,
                 std::string(body).c_str());
}

}  // namespace qserver
