// The upload: the form's checks, then the staged bytes published at their stored path and
// recorded.
#include "server/repository/repository.h"

#include "checksum_files.h"

namespace qserver {
inline namespace repository {

UploadOutcome Repository::upload(const SentForm& form, StagedFile* staged_file,
                                 const PathScope& scope) {
    auto record = validate_upload(form);
    if (!record)
        return record.error();
    if (!staged_file)
        return InvalidForm{"missing part \"file\""};
    StagedFile& staged = *staged_file;
    if (!scope.holds(record->stored_path))
        return OutsideScope{};
    if (auto finished = staged.finish(); !finished)
        return StagingFailed{finished.error()};
    if (staged_check_) {
        auto bytes = staged.open_bytes();
        if (!bytes)
            return StagingFailed{bytes.error()};
        if (auto why = staged_check_(*record, bytes->get()))
            return InvalidPackage{std::move(*why)};
    }
    UploadOutcome outcome = publish(*record, staged);
    if (std::holds_alternative<Stored>(outcome) && keep_versions_ > 0 &&
        keep_newest_versions(*record))
        return NotKept{record->stored_path, record->package, keep_versions_};
    // A stored package the package manager's view cannot take is still stored; the check reads
    // it now (and logs why) so that the view does not have to.
    if (std::holds_alternative<Stored>(outcome) && package_check_)
        package_check_(*record);
    return outcome;
}

base::Result<std::unique_ptr<PathLock>> Repository::lock_for_storing(
    const std::string& stored_path) {
    if (store_.settles_races())
        return nullptr;
    return index_.lock_path(stored_path);
}

base::Result<std::unique_ptr<StagedFile>> Repository::stage_upload(
    const std::map<std::string, std::string>& fields, const std::string& part_name,
    const PathScope& scope) {
    if (!store_.stages_at_keys())
        return store_.stage();
    // The page sends "filename" after the file part, whose own name it must be. A name a
    // browser escaped ("%22") could be another's: such a part is staged apart.
    std::map<std::string, std::string> known = fields;
    if (!known.contains("filename") && part_name.find('%') == std::string::npos)
        known.emplace("filename", part_name);
    auto path = stored_path_of_fields(known);
    if (!path || !scope.holds(*path))
        return store_.stage();
    auto lock = index_.try_lock_path(*path);
    if (!lock || !*lock)
        return store_.stage();  // another server decides the path now (or the index failed)
    auto existing = index_.find(*path);
    if (!existing || *existing)
        return store_.stage();  // recorded: the publish settles it as any upload of a key taken
    std::shared_ptr<PathLock> held(std::move(**lock));
    return store_.stage_at(*path, std::move(held));
}

UploadOutcome Repository::publish(const PackageRecord& r, StagedFile& staged) {
    // Bytes sent straight to their path come with the path's lock, held since they began.
    if (!staged.bound_key().empty()) {
        if (staged.bound_key() != r.stored_path)
            return StagingFailed{base::Error{"the upload's bytes went to " +
                                             std::string(staged.bound_key()) + ", not to " +
                                             r.stored_path}};
        std::lock_guard lock(publish_mutex_);
        return publish_locked(r, staged);
    }
    // The path's lock before this server's mutex, never the other way: an upload going
    // straight to the path holds its lock until it publishes, under the mutex.
    auto path_lock = lock_for_storing(r.stored_path);
    if (!path_lock)
        return IndexFailed{path_lock.error()};
    std::lock_guard lock(publish_mutex_);
    return publish_locked(r, staged);
}

// Several servers may publish into one tree: the file store's no-replace publish and the index's
// unique paths decide between them, so each step expects another server may have been first.
// The file on disk is what an outcome speaks of: a record whose file is gone promises nothing.
UploadOutcome Repository::publish_locked(const PackageRecord& r, StagedFile& staged) {
    // A removal of this path that a crash (or another server) left unfinished is finished
    // first: its file must not pass for these bytes, nor its note remove them later.
    if (auto finished = finish_pending_removals(r.stored_path); !finished)
        return IndexFailed{finished.error()};
    auto existing = index_.find(r.stored_path);
    if (!existing)
        return IndexFailed{existing.error()};
    if (*existing) {
        auto on_disk = store_.stored(r.stored_path);
        if (!on_disk)
            return StoreFailed{on_disk.error()};
        if (*on_disk)
            return settle_stored(r, **on_disk);
        // The recorded file is gone: these bytes are stored in its place.
    }
    auto published =
        store_.publish(staged, r.stored_path, sidecar_of(r), checksum_line(r.sha256, r.filename));
    if (!published)
        return PublishFailed{r.stored_path, published.error()};
    if (*published == FileStore::Published::exists) {
        // On disk but not indexed (put there by hand, left by a crash before the index commit,
        // or just stored by another server): the same bytes are recorded, other bytes are
        // refused.
        auto on_disk = store_.stored(r.stored_path);
        if (!on_disk)
            return StoreFailed{on_disk.error()};
        if (!*on_disk)
            return RemovedMeanwhile{r.stored_path};
        return settle_stored(r, **on_disk);
    }
    // Whether a record was committed when the index became unavailable is unknown: the file
    // stays, as after a crash between the link and the commit. The same upload again, or a
    // sync, records it.
    auto recorded = record_file(r);
    if (recorded)
        return Stored{r.stored_path};
    const base::Error& e = recorded.error();
    if (index_unavailable(e))
        return StoredUnrecorded{r.stored_path, e};
    store_.remove(r.stored_path, sidecar_of(r));
    return RecordFailed{r.stored_path, e};
}

UploadOutcome Repository::settle_stored(const PackageRecord& r, const StoredDigest& on_disk) {
    if (on_disk.sha256 != r.sha256 || on_disk.size != r.size)
        return Conflict{r.stored_path, on_disk.sha256};
    if (auto recorded = record_file(r); !recorded)
        return IndexFailed{recorded.error()};
    if (auto restored = restore_checksum(r); !restored)
        return ChecksumFileFailed{r.stored_path, restored.error()};
    return AlreadyStored{r.stored_path};
}

}  // namespace repository
}  // namespace qserver
