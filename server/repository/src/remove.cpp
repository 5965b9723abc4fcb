// The removal of a package: its record, its file and its checksum file, in an order that no crash
// can turn into a package listed without its file, or a removed package that a sync records
// again: the record is dropped together with a note of the removal, then the bytes are kept when
// a snapshot names them (durable before anything is erased), then the files go, then the note. A
// note found later (by a sync, or an upload of the same path) finishes the removal the same way.
#include "checksum_files.h"
#include "server/names/names.h"
#include "server/names/shown_text.h"
#include "server/repository/repository.h"

#include "base/test_steps.h"

#include <cstdio>

namespace qserver {
inline namespace repository {

namespace {

// The path of a stored package: linux/DISTRO/RELEASE/PACKAGE/VERSION/FILE or
// OS/PACKAGE/VERSION/FILE of safe names, its file not a checksum file. The reason when not.
std::optional<std::string> not_a_package_path(const std::string& path) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash == std::string::npos ? slash : slash - at));
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    for (const std::string& part : parts)
        if (!check_component(part))
            return "not a stored package's path";
    const bool linux = parts.front() == "linux";
    if (parts.size() != (linux ? 6u : 4u))
        return linux ? "not a stored package's path (linux/DISTRO/RELEASE/PACKAGE/VERSION/FILE)"
                     : "not a stored package's path (OS/PACKAGE/VERSION/FILE)";
    if (parts.back().ends_with(kChecksumSuffix))
        return "a checksum file, which goes with its package: remove " +
               path.substr(0, path.size() - kChecksumSuffix.size());
    return std::nullopt;
}

}  // namespace

RemoveOutcome Repository::remove(const std::string& stored_path, const PathScope& scope) {
    if (auto reason = not_a_package_path(stored_path))
        return NotAPackagePath{stored_path, *reason};
    if (!scope.holds(stored_path))
        return OutsideScope{};
    std::lock_guard lock(publish_mutex_);
    auto found = index_.find(stored_path);
    if (!found)
        return IndexFailed{found.error()};
    if (!*found)
        return NotRecorded{stored_path};
    return remove_locked(**found);
}

RemoveOutcome Repository::remove_locked(const PackageRecord& r) {
    auto begun = index_.begin_removal(r.stored_path, r.sha256);
    if (!begun)
        return IndexFailed{begun.error()};
    if (!*begun)
        return NotRecorded{r.stored_path};  // removed or changed meanwhile by another server
    ++removals_;
    if (records_changed_)
        records_changed_();
    base::crash_point("removal-recorded");
    // Its note stays when the bytes cannot be kept: the next sync tries again before it erases.
    if (auto kept = keep_named_bytes(r.stored_path, StoredDigest{r.sha256, r.size}); !kept)
        return RemovedRecordOnly{r.stored_path, kept.error()};
    base::crash_point("removal-kept");
    if (auto erased = store_.erase(r.stored_path, sidecar_of(r)); !erased)
        return RemovedRecordOnly{r.stored_path, erased.error()};
    base::crash_point("removal-erased");
    // The files are gone: a note left behind (the index unavailable just now) only makes a later
    // sync look at a path that holds nothing.
    if (auto ended = index_.end_removal(r.stored_path); !ended)
        std::fprintf(stderr, "remove: %s: removed; its note stays until the next sync: %s\n",
                     shown_text(r.stored_path).c_str(), ended.error().message.c_str());
    return Removed{r.stored_path};
}

base::Result<void> Repository::finish_removal(const PendingRemoval& p) {
    auto on_disk = store_.stored(p.stored_path);
    if (!on_disk && on_disk.error().kind != kStoreBlocked)
        return std::unexpected(on_disk.error());
    // Bytes other than the removed ones were put there since: they are a package of their own,
    // which the sync or the upload records.
    const bool removed_bytes = !on_disk || (*on_disk && (**on_disk).sha256 == p.sha256);
    if (removed_bytes) {
        if (on_disk && *on_disk)
            if (auto kept = keep_named_bytes(p.stored_path, **on_disk); !kept)
                return kept;
        PackageRecord r;
        r.stored_path = p.stored_path;
        if (auto erased = store_.erase(p.stored_path, sidecar_of(r)); !erased)
            return erased;
    }
    return index_.end_removal(p.stored_path);
}

base::Result<std::vector<std::string>> Repository::finish_pending_removals(
    const std::optional<std::string>& only_path) {
    auto pending = index_.pending_removals();
    if (!pending)
        return std::unexpected(pending.error());
    std::vector<std::string> finished;
    for (const PendingRemoval& p : *pending) {
        if (only_path && p.stored_path != *only_path)
            continue;
        if (auto done = finish_removal(p); !done)
            return std::unexpected(done.error());
        finished.push_back(p.stored_path);
    }
    return finished;
}

}  // namespace repository
}  // namespace qserver
