// Retention: the files of all but the newest versions of each package of a scope removed, one
// removal at a time as DELETE /files/ makes it. Only records read at the start are candidates,
// so a version uploaded meanwhile (by this server or another) is never among them.
#include "server/names/shown_text.h"
#include "server/repository/repository.h"
#include "server/repository/retention.h"

#include <algorithm>
#include <cstdio>

namespace qserver {
inline namespace repository {

namespace {

// The folder that holds every record of the prune's scope: its os, then its distro, release and
// package as far as each before is given.
std::string folder_of(const RecordScope& s) {
    std::string folder = s.os;
    for (const auto* part : {&s.distro, &s.release, &s.package}) {
        if (!*part)
            break;
        folder += "/" + **part;
    }
    return folder;
}

}  // namespace

PruneOutcome Repository::prune(const PruneRequest& request, const PathScope& scope) {
    // A prune that names folders the token never reaches is refused as every other write outside
    // the scopes is, not answered as an empty prune; one that reaches into them prunes what lies
    // inside.
    if (!scope.touches(folder_of(request.scope)))
        return OutsideScope{};
    auto records = index_.dated_records(request.scope);
    if (!records)
        return IndexFailed{records.error()};
    std::erase_if(*records,
                  [&](const DatedRecord& d) { return !scope.holds(d.record.stored_path); });
    Retention retention = select_retention(*records, request.keep);
    Pruned out{{}, retention.kept, request.dry_run};
    for (const PackageRecord& r : retention.removed) {
        if (request.dry_run) {
            out.removed.push_back(r.stored_path);
            continue;
        }
        std::lock_guard lock(publish_mutex_);
        RemoveOutcome removed = remove_locked(r);
        if (auto* failed = std::get_if<IndexFailed>(&removed))
            return *failed;
        if (auto* partly = std::get_if<RemovedRecordOnly>(&removed))
            std::fprintf(stderr, "prune: %s: its record was removed, not its file: %s\n",
                         shown_text(r.stored_path).c_str(), partly->error.message.c_str());
        // Removed by another request meanwhile (or changed since it was read): not this prune's.
        if (!std::holds_alternative<NotRecorded>(removed))
            out.removed.push_back(r.stored_path);
    }
    return out;
}

bool Repository::keep_newest_versions(const PackageRecord& stored) {
    PruneRequest request{RecordScope{stored.os, stored.distro, stored.release, stored.package},
                         keep_versions_, false};
    PruneOutcome outcome = prune(request);
    if (auto* failed = std::get_if<IndexFailed>(&outcome)) {
        std::fprintf(stderr, "keep-versions: %s: the older versions stay: %s\n",
                     shown_text(stored.stored_path).c_str(), failed->error.message.c_str());
        return false;
    }
    const Pruned& pruned = std::get<Pruned>(outcome);
    for (const std::string& path : pruned.removed)
        std::fprintf(stderr, "keep-versions %llu: removed %s\n",
                     static_cast<unsigned long long>(keep_versions_), shown_text(path).c_str());
    return std::find(pruned.removed.begin(), pruned.removed.end(), stored.stored_path) !=
           pruned.removed.end();
}

}  // namespace repository
}  // namespace qserver
