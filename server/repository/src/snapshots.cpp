// Snapshots: a release's packages frozen under a name. Each package file is kept in the store's
// snapshot area (a hard link where possible, so a snapshot costs no copy of the bytes) before the
// snapshot is recorded, so that its repository never names a file it cannot serve, and the bytes
// stay there after the package leaves the release (removed, pruned) until the snapshot is deleted.
#include "server/repository/repository.h"
#include "server/repository/snapshot_paths.h"

#include "server/names/names.h"
#include "server/names/shown_text.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace qserver {
inline namespace repository {

namespace {

// The threads that place a snapshot's files.
constexpr std::size_t kSnapshotLinkThreads = 4;

// The checks every snapshot request shares; `with_name` for the ones that name a snapshot.
std::optional<std::string> bad_request(const SnapshotRequest& r, bool with_name) {
    if (r.os != "linux")
        return std::string("snapshots are of linux releases: os=linux is required");
    if (r.distro.empty() || r.release.empty())
        return std::string("distro and release are required");
    for (const auto& [key, value] :
         {std::pair{"distro", &r.distro}, std::pair{"release", &r.release}})
        if (auto safe = check_component(*value); !safe)
            return std::string("invalid ") + key + " \"" + shown_text(*value) +
                   "\": " + safe.error().message;
    if (!with_name)
        return std::nullopt;
    if (r.name.empty())
        return std::string("name is required");
    if (auto bad = bad_snapshot_name(r.name))
        return "invalid snapshot name \"" + shown_text(r.name) + "\": " + *bad;
    return std::nullopt;
}

}  // namespace

std::vector<base::Result<void>> Repository::keep_files(const std::vector<DatedRecord>& records,
                                                       const std::string& name) {
    // Each link costs a few folder lookups and a link: some 70 us, most of a snapshot of ten
    // thousand packages when made one after another, so a few threads share them (the folders
    // they make are made once, whoever comes first; nothing is flushed until all are placed).
    std::vector<base::Result<void>> results(records.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < records.size(); i = next++) {
            const PackageRecord& r = records[i].record;
            results[i] = store_.keep_for_snapshot(r.stored_path, StoredDigest{r.sha256, r.size},
                                                  snapshot_key(r, name));
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(kSnapshotLinkThreads, (records.size() + 255) / 256);
    std::vector<std::thread> others;
    for (std::size_t t = 1; t < threads; ++t)
        others.emplace_back(work);
    work();
    for (auto& t : others)
        t.join();
    return results;
}

SnapshotOutcome Repository::create_snapshot(const SnapshotRequest& request,
                                            const PathScope& scope) {
    if (auto bad = bad_request(request, true))
        return InvalidSnapshot{*bad};
    if (!scope.holds("linux/" + request.distro + "/" + request.release))
        return OutsideScope{};
    auto existing = index_.snapshots(request.distro, request.release);
    if (!existing)
        return IndexFailed{existing.error()};
    if (std::any_of(existing->begin(), existing->end(),
                    [&](const SnapshotInfo& s) { return s.name == request.name; }))
        return SnapshotExists{request.name, request.distro, request.release};
    auto records =
        index_.dated_records(RecordScope{"linux", request.distro, request.release, std::nullopt});
    if (!records)
        return IndexFailed{records.error()};
    const std::vector<base::Result<void>> links = keep_files(*records, request.name);
    std::vector<DatedRecord> kept;
    kept.reserve(records->size());
    for (std::size_t i = 0; i < records->size(); ++i) {
        const DatedRecord& d = (*records)[i];
        const PackageRecord& r = d.record;
        const base::Result<void>& linked = links[i];
        if (linked) {
            kept.push_back(d);
            continue;
        }
        // Removed meanwhile, or its file no longer holds the recorded bytes: not a package the
        // release offers, nor one the snapshot can.
        if (linked.error().kind == kStoreSourceGone || linked.error().kind == kStoreSourceChanged) {
            std::fprintf(stderr, "snapshot %s: left out %s: %s\n", shown_text(request.name).c_str(),
                         shown_text(r.stored_path).c_str(), linked.error().message.c_str());
            continue;
        }
        return StoreFailed{linked.error()};
    }
    if (auto flushed = store_.flush_snapshot_area(); !flushed)
        return StoreFailed{flushed.error()};
    auto made = index_.create_snapshot(request.distro, request.release, request.name, kept);
    if (!made)
        return IndexFailed{made.error()};
    if (!*made)  // made meanwhile by another request, which keeps the same files
        return SnapshotExists{request.name, request.distro, request.release};
    return SnapshotMade{request.name, request.distro, request.release, kept.size()};
}

SnapshotListOutcome Repository::list_snapshots(const SnapshotRequest& request,
                                               const PathScope& scope) {
    if (auto bad = bad_request(request, false))
        return InvalidSnapshot{*bad};
    // Names, times and counts of a release the token may not read are not shown to it (its
    // snapshots' repositories answer it 404).
    if (!scope.holds("linux/" + request.distro + "/" + request.release))
        return SnapshotList{};
    auto listed = index_.snapshots(request.distro, request.release);
    if (!listed)
        return IndexFailed{listed.error()};
    return SnapshotList{std::move(*listed)};
}

SnapshotDeleteOutcome Repository::delete_snapshot(const SnapshotRequest& request,
                                                  const PathScope& scope) {
    if (auto bad = bad_request(request, true))
        return InvalidSnapshot{*bad};
    if (!scope.holds("linux/" + request.distro + "/" + request.release))
        return OutsideScope{};
    auto deleted = index_.delete_snapshot(request.distro, request.release, request.name);
    if (!deleted)
        return IndexFailed{deleted.error()};
    if (!*deleted)
        return NoSnapshot{request.name, request.distro, request.release};
    // The record is gone, so the snapshot's repository is gone; its kept files go now (a failure
    // leaves only files nothing names).
    const std::string folder =
        "linux/" + snapshot_distro(request.distro, request.name) + "/" + request.release;
    if (auto dropped = store_.drop_snapshot_folder(folder); !dropped)
        std::fprintf(stderr, "snapshot %s: its files stay in the snapshot area: %s\n",
                     shown_text(request.name).c_str(), dropped.error().message.c_str());
    return SnapshotDeleted{request.name, request.distro, request.release};
}

}  // namespace repository
}  // namespace qserver
