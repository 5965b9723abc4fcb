// Snapshots: a release's packages frozen under a name. A snapshot is its records in the index
// (each package's stored path and digest, as they were): making one copies and links nothing, so
// it costs a transaction whatever the release's size. The bytes stay where they are while the
// packages do; a package a snapshot names that leaves the store has its bytes kept first (see
// kept_bytes.cpp), until the last snapshot naming them is deleted.
#include "server/repository/repository.h"
#include "server/repository/snapshot_paths.h"

#include "server/names/names.h"
#include "server/names/shown_text.h"

#include <cstdio>

namespace qserver {
inline namespace repository {

namespace {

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

SnapshotOutcome Repository::create_snapshot(const SnapshotRequest& request,
                                            const PathScope& scope) {
    if (auto bad = bad_request(request, true))
        return InvalidSnapshot{*bad};
    if (!scope.holds("linux/" + request.distro + "/" + request.release))
        return OutsideScope{};
    // The name's uniqueness is the index's to settle, in the transaction that makes it.
    auto made = index_.create_snapshot(request.distro, request.release, request.name);
    if (!made)
        return IndexFailed{made.error()};
    if (!*made)
        return SnapshotExists{request.name, request.distro, request.release};
    return SnapshotMade{request.name, request.distro, request.release, **made};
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
    // The record is gone, so the snapshot's repository is gone; the bytes kept for it go now
    // unless another snapshot names them (a failure leaves only files nothing names, which the
    // next deletion or sync removes). A snapshot made by an earlier version has a folder of its
    // own, which goes whole.
    const std::string folder =
        "linux/" + snapshot_distro(request.distro, request.name) + "/" + request.release;
    if (auto dropped = store_.drop_from_snapshot_area(folder); !dropped)
        std::fprintf(stderr, "snapshot %s: its files stay in the snapshot area: %s\n",
                     shown_text(request.name).c_str(), dropped.error().message.c_str());
    std::lock_guard lock(publish_mutex_);
    if (auto freed = drop_unnamed_kept(); !freed)
        std::fprintf(stderr, "snapshot %s: kept bytes stay in the snapshot area: %s\n",
                     shown_text(request.name).c_str(), freed.error().message.c_str());
    else if (*freed)
        std::fprintf(stderr, "snapshot %s: freed the kept bytes of %zu packages\n",
                     shown_text(request.name).c_str(), *freed);
    return SnapshotDeleted{request.name, request.distro, request.release};
}

}  // namespace repository
}  // namespace qserver
