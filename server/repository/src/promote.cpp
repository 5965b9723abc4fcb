// Promotion: a recorded linux package put into another release of its distribution family
// (linux/D/R/PACKAGE/VERSION/FILE) with its checksum file and a record, as if uploaded there,
// from the bytes already stored: linked where the store can, else copied and checked against
// the recorded digest. With `move`, the source is removed once the target is recorded.
#include "checksum_files.h"
#include "server/names/names.h"
#include "server/names/shown_text.h"
#include "server/repository/repository.h"

namespace qserver {
inline namespace repository {

PromoteOutcome Repository::promote(const PromoteRequest& request, const PathScope& scope) {
    if (request.path.empty())
        return InvalidPromotion{"path is required"};
    if (request.distro.empty() || request.release.empty())
        return InvalidPromotion{"a target is required: distro and release"};
    for (const auto& [name, value] :
         {std::pair{"distro", &request.distro}, std::pair{"release", &request.release}})
        if (auto safe = check_component(*value); !safe)
            return InvalidPromotion{std::string("invalid ") + name + " \"" + shown_text(*value) +
                                    "\": " + safe.error().message};
    auto found = index_.find(request.path);
    if (!found)
        return IndexFailed{found.error()};
    if (!*found)
        return NotRecorded{request.path};
    const PackageRecord source = std::move(**found);
    if (source.os != "linux")
        return InvalidPromotion{"only linux packages have releases to promote to; " + request.path +
                                " is a " + source.os + " package"};
    PackageRecord target = source;
    target.distro = request.distro;
    target.release = request.release;
    target.stored_path = stored_path_of(target);
    if (!scope.holds(source.stored_path) || !scope.holds(target.stored_path))
        return OutsideScope{};
    if (target.stored_path == source.stored_path)
        return AlreadyPromoted{target.stored_path};  // nothing to do, nothing to remove

    PromoteOutcome outcome = place_promoted(source, target);
    if (std::holds_alternative<Promoted>(outcome) && package_check_)
        package_check_(target);
    const bool placed = std::holds_alternative<Promoted>(outcome) ||
                        std::holds_alternative<AlreadyPromoted>(outcome);
    if (placed && request.move) {
        std::lock_guard lock(publish_mutex_);
        RemoveOutcome removed = remove_locked(source);
        if (auto* failed = std::get_if<IndexFailed>(&removed))
            return *failed;
    }
    return outcome;
}

PromoteOutcome Repository::place_promoted(const PackageRecord& source,
                                          const PackageRecord& target) {
    // Two servers promoting to one target: one places it, the other finds it placed. The path's
    // lock comes before this server's mutex: an upload going straight to the path holds the
    // lock until it publishes, under the mutex.
    auto path_lock = lock_for_storing(target.stored_path);
    if (!path_lock)
        return IndexFailed{path_lock.error()};
    std::lock_guard lock(publish_mutex_);
    auto settle = [&](const StoredDigest& on_disk) -> PromoteOutcome {
        if (on_disk.sha256 != target.sha256 || on_disk.size != target.size)
            return PromotionConflict{target.stored_path, on_disk.sha256};
        if (auto recorded = record_file(target); !recorded)
            return IndexFailed{recorded.error()};
        if (auto restored = restore_checksum(target); !restored)
            return StoreFailed{restored.error()};
        return AlreadyPromoted{target.stored_path};
    };
    if (auto finished = finish_pending_removals(target.stored_path); !finished)
        return IndexFailed{finished.error()};
    auto existing = index_.find(target.stored_path);
    if (!existing)
        return IndexFailed{existing.error()};
    if (*existing) {
        auto on_disk = store_.stored(target.stored_path);
        if (!on_disk)
            return StoreFailed{on_disk.error()};
        if (*on_disk)
            return settle(**on_disk);
    }
    auto placed = store_.link_or_copy(source.stored_path, StoredDigest{source.sha256, source.size},
                                      target.stored_path, sidecar_of(target),
                                      checksum_line(target.sha256, target.filename));
    if (!placed) {
        if (placed.error().kind == kStoreSourceGone || placed.error().kind == kStoreSourceChanged)
            return SourceUnavailable{source.stored_path, placed.error()};
        return StoreFailed{placed.error()};
    }
    if (*placed == FileStore::Published::exists) {
        auto on_disk = store_.stored(target.stored_path);
        if (!on_disk)
            return StoreFailed{on_disk.error()};
        if (!*on_disk)
            return StoreFailed{base::Error{target.stored_path + " was removed meanwhile"}};
        return settle(**on_disk);
    }
    if (auto recorded = record_file(target); !recorded) {
        if (!index_unavailable(recorded.error()))
            store_.remove(target.stored_path, sidecar_of(target));
        return IndexFailed{recorded.error()};
    }
    return Promoted{target.stored_path};
}

}  // namespace repository
}  // namespace qserver
