/*
 * Turns the outcomes of repository work, held as variants, into answers with a status and a
 * plain-text or JSON body. Each answer_of overload visits its variant with one handler per
 * alternative, so an alternative that no handler accepts stops the build. Failures of the index
 * and of the file store go through shared helpers, which keeps their statuses alike across
 * requests. Index failures are also marked in failed_part, and upload answers get the stored path
 * as their subject. The functions hold no state between calls and need no order.
 */
#include "server/top/outcome_answers.h"

#include "base/json.h"
#include "server/answers/json_answer.h"
#include "server/http/http_error.h"
#include "server/names/shown_text.h"
#include "server/upload/upload_error.h"

#include <ctime>
#include <utility>
#include <vector>

namespace qserver {
inline namespace top {

namespace {

// Merges several lambdas into one visitor for std::visit. The using declaration brings the
// inherited call operators into one overload set; without it, a call would be ambiguous between
// the bases.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The one-line answers of the repository's requests.
constexpr auto text = plain_answer;

// Gives a body of the form {"error": message}, for requests whose clients read JSON even on
// failure. The true in the third place goes with the JSON bodies built in these functions.
Answer json_error(int status, const std::string& message) {
    std::vector<std::pair<std::string, base::JsonNodePtr>> members;
    members.emplace_back("error", base::json_string(message));
    return Answer{status, answer_text(base::json_object(std::move(members)).get()), true};
}

// Keeps the order of the input. An empty vector gives an empty array, not a missing member.
base::JsonNodePtr json_list(const std::vector<std::string>& v) {
    std::vector<base::JsonNodePtr> items;
    items.reserve(v.size());
    for (const auto& s : v)
        items.push_back(base::json_string(s));
    return base::json_array(std::move(items));
}

// Also called directly by the sync answer, which is why it sets failed_part itself instead of
// leaving that to index_failure_answer.
Answer index_unavailable_answer(const base::Error& e) {
    Answer a = text(503, "the index is unavailable: " + e.message);
    a.failed_part = "index";
    return a;
}

// A failure of the index: 503 when it is unavailable, 507 when its disk is full, else an
// internal error as any other exception of a worker would give.
Answer index_failure_answer(const IndexFailed& f) {
    // The full-disk test comes first, so an error that satisfies both tests is answered with 507,
    // not 503.
    Answer a = index_full(f.error) ? text(507, "the disk of the index is full: " + f.error.message)
               : index_unavailable(f.error) ? index_unavailable_answer(f.error)
                                            : text(500, "internal error: " + f.error.message);
    a.failed_part = "index";
    return a;
}

// 507 for a full disk (or a file past the process's size limit), 503 for a store that cannot be
// reached (nothing was recorded; trying again later may succeed), else 500.
int store_status(const base::Error& e) {
    // A kStoreBlocked error would come out as 500 here, so callers that want 409 for it test the
    // kind before they call.
    if (e.kind == kStoreUnavailable)
        return 503;
    return e.kind == kStoreOutOfSpace ? 507 : 500;
}

// The reason of a store's failure, saying so when the store is unavailable.
std::string store_reason(const base::Error& e) {
    // The prefix depends on the same kind that gives 503 in store_status, so the status and the
    // wording agree. Other kinds pass their message on unchanged.
    return e.kind == kStoreUnavailable ? "the file store is unavailable: " + e.message : e.message;
}

// Shared by removal and promotion, so both word an unknown path the same way. The path goes
// through shown_text before it is put into the reply.
Answer not_recorded(const NotRecorded& o) {
    return text(404, "not found: no package is recorded at " + shown_text(o.path));
}

// What lies at a path could not be told or used.
Answer store_failed(const StoreFailed& o) {
    // A blocked path is a conflict with what is already there, so it gets 409 and the bare
    // message. This must be decided before store_status, which knows only 503, 507 and 500.
    if (o.error.kind == kStoreBlocked)
        return text(409, o.error.message);
    return text(store_status(o.error), store_reason(o.error));
}

}  // namespace

namespace {
// Declared ahead because answer_of below wraps it. The definition in the later unnamed namespace
// is the same function, as unnamed namespaces of one source file are one namespace.
Answer upload_answer_of(const UploadOutcome& outcome);
}  // namespace

// Works in two passes over the same outcome: the first picks the status and body, the second fills
// in the subject. Handlers in upload_answer_of therefore need not set the subject themselves.
Answer answer_of(const UploadOutcome& outcome) {
    Answer a = upload_answer_of(outcome);
    // The stored path, where the outcome names one, is what the audit log records.
    a.subject = std::visit(
        [](const auto& o) -> std::string {
            // Decided at compile time for each alternative. One whose path member has another name
            // still compiles but leaves the subject empty, so a new outcome that should appear in
            // the audit log must call the member path.
            if constexpr (requires { o.path; })
                return o.path;
            else
                return {};
        },
        outcome);
    return a;
}

namespace {

// Picks only the status and body. Call answer_of instead where the subject matters.
Answer upload_answer_of(const UploadOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const Stored& o) { return text(201, "stored " + o.path); },
            [](const AlreadyStored& o) { return text(200, "already stored: " + o.path); },
            [](const Conflict& o) {
                // The hash of the stored file is included so that the sender can compare it with
                // their own copy.
                return text(409, "a different file is already stored at " + o.path + " (sha256 " +
                                     o.stored_sha256 + ")");
            },
            [](const InvalidForm& o) { return text(400, o.reason); },
            [](const InvalidPackage& o) { return text(422, "invalid package: " + o.reason); },
            [](const ChecksumMismatch& o) {
                return text(422, "checksum mismatch: the checksum file says " + o.claimed +
                                     ", the received file has " + o.received);
            },
            [](const StagingFailed& o) {
                // The wording names no path, unlike the publish failure below, which says which
                // file could not be stored.
                return text(store_status(o.error),
                            "storing the upload failed: " + store_reason(o.error));
            },
            [](const PublishFailed& o) {
                // Tested first so that a blocked path is reported as 409 with its own message,
                // without the "storing ... failed" wording.
                if (o.error.kind == kStoreBlocked)
                    return text(409, o.error.message);
                return text(store_status(o.error),
                            "storing " + o.path + " failed: " + store_reason(o.error));
            },
            [](const RemovedMeanwhile& o) {
                return text(500, "storing " + o.path + " failed: it was removed meanwhile");
            },
            [](const ChecksumFileFailed& o) {
                return text(
                    500, "storing the checksum file of " + o.path + " failed: " + o.error.message);
            },
            [](const StoredUnrecorded& o) {
                // The file is in place but its record is not. 503 marks this as temporary, and the
                // text tells the sender that repeating the same upload completes the work.
                return text(503, "stored " + o.path + " but the index is unavailable: " +
                                     o.error.message + "; send the same file again to record it");
            },
            [](const RecordFailed& o) {
                // A full disk is told apart from other record failures, as 507 instead of 500.
                // Both texts name the path.
                if (index_full(o.error))
                    return text(507, "recording " + o.path +
                                         " failed, the disk is full: " + o.error.message);
                return text(500, "recording " + o.path + " failed: " + o.error.message);
            },
            [](const NotKept& o) {
                // With keep at 3, the text says the path is older than the 3 newest versions and
                // ends with (--keep-versions 3), so the sender sees which setting refused the
                // upload.
                return text(409, "not kept: " + o.path + " is older than the " +
                                     std::to_string(o.keep) + " newest versions of " + o.package +
                                     " kept here (--keep-versions " + std::to_string(o.keep) + ")");
            },
            [](const IndexFailed& o) { return index_failure_answer(o); },
            [](const OutsideScope&) {
                return text(403, "this token may not write outside its scopes");
            },
            // What lies at the path could not be told.
            [](const StoreFailed& o) {
                if (o.error.kind == kStoreBlocked)
                    return text(409, o.error.message);
                return text(store_status(o.error), store_reason(o.error));
            },
        },
        outcome);
}

}  // namespace

Answer answer_of(const FiltersOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const FilterOptions& o) {
                return Answer{200, to_json(o), true};
            },
            [](const InvalidQuery& o) { return json_error(400, o.reason); },
            [](const IndexFailed& o) {
                // An unavailable index is answered in JSON, like a bad query of this request.
                // Other index failures get the plain-text internal error. The mark in failed_part
                // is set for both.
                Answer a = index_unavailable(o.error)
                               ? json_error(503, "the index is unavailable: " + o.error.message)
                               : text(500, "internal error: " + o.error.message);
                a.failed_part = "index";
                return a;
            },
        },
        outcome);
}

Answer answer_of(const ListOutcome& outcome) {
    return std::visit(Overloaded{
                          [](const Listed& o) {
                              // The list arrives as finished JSON, so it goes into the fourth
                              // member and the body stays empty. Code that reads only the body of
                              // this answer finds nothing there.
                              return Answer{200, {}, true, o.json};
                          },
                          [](const InvalidQuery& o) { return text(400, o.reason); },
                          [](const IndexFailed& o) { return index_failure_answer(o); },
                      },
                      outcome);
}

Answer answer_of(const SyncOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const SyncReport& o) {
                return Answer{200, to_json(o), true};
            },
            [](const IndexFailed& o) {
                // Differs from index_failure_answer: every index failure of a sync other than a
                // full disk is answered with 503, never 500.
                if (!index_full(o.error))
                    return index_unavailable_answer(o.error);
                Answer a = text(507, "the sync stopped, the disk is full: " + o.error.message);
                a.failed_part = "index";
                return a;
            },
            [](const OutsideScope&) {
                return text(403,
                            "a sync reaches the whole repository; this token is limited to part "
                            "of it");
            },
        },
        outcome);
}

int upload_failure_status(const base::Error& e) {
    // An error whose kind is not an UploadFailure yields no value here and is treated as
    // store_failed, so it ends as 500.
    switch (e.kind.as<UploadFailure>().value_or(UploadFailure::store_failed)) {
        case UploadFailure::malformed:
            return 400;
        case UploadFailure::memory_spent:
        case UploadFailure::unavailable:
        case UploadFailure::stalled:
            return 503;
        case UploadFailure::out_of_space:
            return 507;
        // Leaves the switch for the shared 500 below, which also catches a value without a case of
        // its own.
        case UploadFailure::store_failed:
            break;
    }
    return 500;
}

base::Error http_failure_of_upload(const base::Error& e) {
    // Keeps the message but replaces the kind. A stalled upload, for example, becomes
    // HttpStatus{503}, and the UploadFailure can no longer be read from the result, so tests on it
    // belong before this call.
    return base::Error{e.message, HttpStatus{upload_failure_status(e)}};
}

Answer answer_of(const RemoveOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const Removed& o) { return text(200, "removed " + o.path); },
            [](const RemovedRecordOnly& o) {
                // The removal is only half done: the record is gone while the file remains. It is
                // answered as a failure so that the client does not take the file for deleted.
                return text(
                    500, "removed the record of " + o.path +
                             ", but not its file (the next sync removes it): " + o.error.message);
            },
            [](const NotRecorded& o) { return not_recorded(o); },
            [](const NotAPackagePath& o) {
                // The reason is used as the end of the sentence "path is ...", so it has to be
                // worded to fit after "is".
                return text(400, shown_text(o.path) + " is " + o.reason);
            },
            [](const OutsideScope&) {
                return text(403, "this token may not write outside its scopes");
            },
            [](const IndexFailed& o) { return index_failure_answer(o); },
        },
        outcome);
}

Answer answer_of(const PruneOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const Pruned& o) {
                // Builds {"removed": [paths], "kept": number}. When nothing was pruned, removed is
                // an empty array and the status is still 200.
                std::vector<base::JsonNodePtr> removed;
                for (const std::string& path : o.removed)
                    removed.push_back(base::json_string(path));
                std::vector<std::pair<std::string, base::JsonNodePtr>> members;
                members.emplace_back("removed", base::json_array(std::move(removed)));
                members.emplace_back("kept", base::json_int(static_cast<std::int64_t>(o.kept)));
                return Answer{200, answer_text(base::json_object(std::move(members)).get()), true};
            },
            [](const IndexFailed& o) { return index_failure_answer(o); },
            [](const OutsideScope&) {
                return text(403, "this token may not write outside its scopes");
            },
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
            [](const OutsideScope&) {
                return text(403, "this token may not write outside its scopes");
            },
            [](const SourceUnavailable& o) {
                // A source that is gone gives 404 and a hint to run a sync, since its record
                // outlived the file. Any other trouble with the source gives 409 and the message
                // alone.
                return text(o.error.kind == kStoreSourceGone ? 404 : 409,
                            o.error.message + (o.error.kind == kStoreSourceGone
                                                   ? " (send the sync request to drop its record)"
                                                   : ""));
            },
            [](const IndexFailed& o) { return index_failure_answer(o); },
            [](const StoreFailed& o) { return store_failed(o); },
        },
        outcome);
}

namespace {

// Gives the snapshot answers one shared phrase. Name "jan", distro "debian" and release "12" give
// "snapshot jan of linux/debian/12", to which callers add their own start or end.
std::string snapshot_of(const std::string& name, const std::string& distro,
                        const std::string& release) {
    return "snapshot " + name + " of linux/" + distro + "/" + release;
}

// A time as RFC 3339 writes it, in UTC: 2027-01-03T20:15:00Z.
std::string rfc3339(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    // gmtime_r fills this local struct, whereas gmtime would use a static one shared between
    // threads.
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    // A four-digit year takes 20 characters and the ending null, so 32 bytes leave room to spare.
    // Inside this function the array hides the answer helper of the same name.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Used by the snapshot answers. The other requests spell out the same sentence in their handlers,
// so a change of wording has to be made there too.
Answer outside_scope() {
    return text(403, "this token may not write outside its scopes");
}

}  // namespace

Answer answer_of(const SnapshotOutcome& outcome) {
    return std::visit(Overloaded{
                          [](const SnapshotMade& o) {
                              return text(201, snapshot_of(o.name, o.distro, o.release) + ": " +
                                                   std::to_string(o.packages) + " packages");
                          },
                          [](const SnapshotExists& o) {
                              return text(409,
                                          snapshot_of(o.name, o.distro, o.release) + " exists");
                          },
                          [](const InvalidSnapshot& o) { return text(400, o.reason); },
                          [](const IndexFailed& o) { return index_failure_answer(o); },
                          [](const StoreFailed& o) { return store_failed(o); },
                          [](const OutsideScope&) { return outside_scope(); },
                      },
                      outcome);
}

Answer answer_of(const SnapshotListOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const SnapshotList& o) {
                // Each snapshot becomes an object with name, created and packages, in the order
                // given. With no snapshots the answer is still 200, with an empty array.
                std::vector<base::JsonNodePtr> items;
                for (const SnapshotInfo& s : o.snapshots) {
                    std::vector<std::pair<std::string, base::JsonNodePtr>> item;
                    item.emplace_back("name", base::json_string(s.name));
                    // The stored value is seconds since the epoch; 0 would be written as
                    // 1970-01-01T00:00:00Z.
                    item.emplace_back("created", base::json_string(rfc3339(s.created)));
                    item.emplace_back("packages",
                                      base::json_int(static_cast<std::int64_t>(s.packages)));
                    items.push_back(base::json_object(std::move(item)));
                }
                std::vector<std::pair<std::string, base::JsonNodePtr>> members;
                members.emplace_back("snapshots", base::json_array(std::move(items)));
                return Answer{200, answer_text(base::json_object(std::move(members)).get()), true};
            },
            [](const InvalidSnapshot& o) { return text(400, o.reason); },
            [](const IndexFailed& o) { return index_failure_answer(o); },
        },
        outcome);
}

Answer answer_of(const SnapshotDeleteOutcome& outcome) {
    return std::visit(
        Overloaded{
            [](const SnapshotDeleted& o) {
                return text(200, "removed " + snapshot_of(o.name, o.distro, o.release));
            },
            [](const NoSnapshot& o) {
                // The same phrase as in the other snapshot answers, so a missing one reads "not
                // found: no snapshot jan of linux/debian/12".
                return text(404, "not found: no " + snapshot_of(o.name, o.distro, o.release));
            },
            [](const InvalidSnapshot& o) { return text(400, o.reason); },
            [](const IndexFailed& o) { return index_failure_answer(o); },
            [](const OutsideScope&) { return outside_scope(); },
        },
        outcome);
}

std::string seed_failure_text(const Repository::SeedFailure& failure) {
    return std::visit(Overloaded{
                          [](const base::Error& e) { return e.message; },
                          [](const UploadOutcome& o) {
                              // Borrows the wording of the upload answer and drops its status.
                              // This works because the upload outcomes are answered in plain text,
                              // with the message in the body.
                              return "cannot seed the demo repository: " + answer_of(o).body;
                          },
                      },
                      failure);
}

std::string to_json(const FilterOptions& f) {
    std::vector<std::pair<std::string, base::JsonNodePtr>> members;
    members.emplace_back("os_options", json_list(f.os_options));
    members.emplace_back("distro_options", json_list(f.distro_options));
    members.emplace_back("release_options", json_list(f.release_options));
    members.emplace_back("package_options", json_list(f.package_options));
    return answer_text(base::json_object(std::move(members)).get());
}

std::string to_json(const SyncReport& r) {
    // json_int is given a signed number, so the unsigned counters are converted in this one place.
    // Values below 2^63 keep their meaning.
    auto count = [](std::uint64_t n) { return base::json_int(static_cast<std::int64_t>(n)); };
    std::vector<base::JsonNodePtr> failed;
    for (const auto& [path, error] : r.failed) {
        std::vector<std::pair<std::string, base::JsonNodePtr>> file;
        // The path goes through shown_text before it enters the report, while the error text is
        // used as it is.
        file.emplace_back("path", base::json_string(shown_text(path)));
        file.emplace_back("error", base::json_string(error));
        failed.push_back(base::json_object(std::move(file)));
    }
    std::vector<std::pair<std::string, base::JsonNodePtr>> members;
    members.emplace_back("scanned_packages", count(r.scanned));
    members.emplace_back("inserted_packages", count(r.inserted));
    members.emplace_back("skipped_files", count(r.skipped));
    members.emplace_back("missing_packages", count(r.missing));
    members.emplace_back("changed_packages", count(r.changed));
    members.emplace_back("restored_checksum_files", count(r.restored_checksums));
    // Present even when no file failed, as an empty array, so readers can loop over it without
    // testing for it. The move empties the local vector, so nothing may be added to it after this.
    members.emplace_back("failed_files", base::json_array(std::move(failed)));
    members.emplace_back("unpublishable_packages", count(r.unpublishable));
    return answer_text(base::json_object(std::move(members)).get());
}

}  // namespace top
}  // namespace qserver
