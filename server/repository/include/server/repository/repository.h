// The repository: what its operations do with the file store and the package index, apart from
// any protocol. Each operation is a method of its own source file (src/OPERATION.cpp) and
// returns an outcome of outcomes.h; the server's routes turn outcomes into answers. Works only
// through the FileStore and PackageIndex interfaces. Safe to call from several threads.
#pragma once

#include "server/answers/list_cache.h"
#include "server/index/package_index.h"
#include "server/names/path_scope.h"
#include "server/repository/outcomes.h"
#include "server/repository/upload_checks.h"
#include "server/store/file_store.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qserver {
inline namespace repository {

class Repository {
  public:
    Repository(FileStore& store, PackageIndex& index) : store_(store), index_(index) {}

    FileStore& store() { return store_; }

    // Why a stored package cannot be published to package managers (nullopt: it can); called for
    // each package an upload stores and each one a sync meets, which counts the refusals.
    using PackageCheck = std::function<std::optional<std::string>(const PackageRecord&)>;
    void set_package_check(PackageCheck check) { package_check_ = std::move(check); }
    // Why a package must not be stored (nullopt: it may), judged from its staged bytes (`fd`,
    // open at their start) before anything is stored: an upload it refuses ends as an
    // InvalidPackage, with nothing stored.
    using StagedCheck = std::function<std::optional<std::string>(const PackageRecord&, int fd)>;
    void set_staged_check(StagedCheck check) { staged_check_ = std::move(check); }
    // Called at the end of each sync that walked the whole tree, with every record the index
    // holds then: the views drop what they keep in the root for packages no longer recorded.
    using SyncedRecords = std::function<void(const std::vector<PackageRecord>&)>;
    void set_after_sync(SyncedRecords after) { after_sync_ = std::move(after); }
    // Called when a record leaves the index or comes to name other bytes by this server's doing
    // (a removal, a prune, a promotion's move, a sync that found a file gone or changed), as
    // the package check is called for a record stored: the views look again at the next request.
    using RecordsChanged = std::function<void()>;
    void set_records_changed(RecordsChanged changed) { records_changed_ = std::move(changed); }

    // --- The operations, one source file each ---
    // Each takes what the request may reach (`scope`: every stored path, or a scoped token's
    // prefixes): it reads only inside, and changes nothing outside (OutsideScope).

    // upload.cpp: checks the form, makes the staged file durable and publishes it. `staged` is
    // null when the form had no file part (its checks then refuse it before any bytes are read).
    UploadOutcome upload(const SentForm& form, StagedFile* staged, const PathScope& scope = {});
    // upload.cpp: where an upload's file part goes as it arrives, given the form's text fields
    // before it and the part's file name (which the field "filename", when it comes later, must
    // equal). Straight to its stored path when the store can do that and this server holds
    // the path now: inside `scope`, no record at the path, the index's lock on it taken without
    // waiting (and held by the staged file until it goes). Else staged apart, as before: the
    // checks and the lock come when it is published.
    base::Result<std::unique_ptr<StagedFile>> stage_upload(
        const std::map<std::string, std::string>& fields, const std::string& part_name,
        const PathScope& scope);
    // filters.cpp: the names to choose from, narrowed by the query.
    // A scoped request's names come from the records inside its scope alone.
    FiltersOutcome filters(const FilterQuery& query, const PathScope& scope = {});
    // list.cpp: the records of one package, newest version first, as the list answer's JSON.
    // `query` as sent: distro and release narrow only "linux".
    ListOutcome list(const ListQuery& query, const PathScope& scope = {});
    // sync.cpp: records the package files of the tree and checks every record against its file.
    // A sync walks the whole tree: OutsideScope for a request that reaches only part of it.
    SyncOutcome sync(const PathScope& scope = {});
    // seed_demo.cpp: stores the demo packages when the index is empty; how many were stored.
    // `make_bytes`, when set, makes a package's bytes (nullopt: a line of text stands for them).
    // Fails with a message (a failure of the store or the index), or with the outcome of a demo
    // package's publishing that stored nothing.
    using DemoMaker =
        std::function<std::optional<base::Result<std::string>>(const PackageRecord& record)>;
    using SeedFailure = std::variant<base::Error, UploadOutcome>;
    std::expected<std::uint64_t, SeedFailure> seed_demo(const DemoMaker& make_bytes = {});

    // remove.cpp: takes the package recorded at `stored_path` out: its record, its file and
    // its checksum file.
    RemoveOutcome remove(const std::string& stored_path, const PathScope& scope = {});
    // prune.cpp: keeps the files of the newest versions of each package in the request's scope
    // and removes the rest (or only says which, for a dry run). A scoped request's prune looks
    // only at the records inside its scope.
    // A request naming only folders outside the scope is OutsideScope.
    PruneOutcome prune(const PruneRequest& request, const PathScope& scope = {});
    // promote.cpp: puts a recorded linux package into another release; source and target both
    // inside the scope.
    PromoteOutcome promote(const PromoteRequest& request, const PathScope& scope = {});
    // snapshots.cpp: freezes a release's current packages under a name (recorded in the index;
    // a package's bytes are kept in the store's snapshot area only when it leaves the store
    // while a snapshot names it), lists a release's snapshots, and deletes one.
    SnapshotOutcome create_snapshot(const SnapshotRequest& request, const PathScope& scope = {});
    // The list of a release outside the scope is empty, as a list of packages there is.
    SnapshotListOutcome list_snapshots(const SnapshotRequest& request, const PathScope& scope = {});
    SnapshotDeleteOutcome delete_snapshot(const SnapshotRequest& request,
                                          const PathScope& scope = {});
    // After each upload that stores a file, its package keeps the files of its newest `n`
    // versions (0: every version).
    void set_keep_versions(std::uint64_t n) { keep_versions_ = n; }

  private:
    // remove.cpp: the removal of a record read just now; under publish_mutex_.
    RemoveOutcome remove_locked(const PackageRecord& record);
    // Finishes a removal noted and not ended (a crash between its steps, or another server's
    // removal under way): the files go when they hold the removed bytes, then the note. Under
    // publish_mutex_; fails with the index or the store.
    base::Result<void> finish_removal(const PendingRemoval& pending);
    // The same for every noted removal (or only the one of `only_path`); the paths finished.
    base::Result<std::vector<std::string>> finish_pending_removals(
        const std::optional<std::string>& only_path = std::nullopt);
    // kept_bytes.cpp: before the file at `stored_path` (holding `bytes`) is erased, its bytes
    // kept in the snapshot area when a snapshot names them, durable on return; fails with the
    // index or the store, and then the file must stay.
    base::Result<void> keep_named_bytes(const std::string& stored_path, const StoredDigest& bytes);
    // The kept bytes that no snapshot names any more removed; how many.
    base::Result<std::size_t> drop_unnamed_kept();
    // promote.cpp: the target's file and record, under publish_mutex_.
    PromoteOutcome place_promoted(const PackageRecord& source, const PackageRecord& target);
    // prune.cpp: --keep-versions applied to the package of a record an upload just stored;
    // whether that record itself was removed (an older version than the ones kept).
    bool keep_newest_versions(const PackageRecord& stored);

    // upload.cpp: the index's lock on `stored_path` where the store's own publish does not
    // settle a race between servers (an object store checks its condition on arrival), taken
    // before a path is looked at and stored; none (null) where the store settles races itself.
    base::Result<std::unique_ptr<PathLock>> lock_for_storing(const std::string& stored_path);
    // Publishes staged bytes whose digest is known and records them.
    UploadOutcome publish(const PackageRecord& record, StagedFile& staged);
    UploadOutcome publish_locked(const PackageRecord& record, StagedFile& staged);
    // The outcome when the file at a record's path holds `on_disk`: the same bytes are recorded
    // (with their checksum file), other bytes refused.
    UploadOutcome settle_stored(const PackageRecord& record, const StoredDigest& on_disk);

    // sync.cpp: records one package file met by a sync unless it is indexed; fills in the digest
    // and size (the index's, for a package already recorded, which is checked against its file
    // afterwards). Fails with the index.
    base::Result<void> sync_package(PackageRecord& record, SyncReport& report);
    // Checks a record against its file: drops it when the file is gone, updates it when the file
    // holds other bytes, and restores the file's checksum file; fails with the index.
    base::Result<void> check_record(const PackageRecord& record, SyncReport& report);
    // The restore of a checksum file for a sync, counted in (or failing into) its report.
    void restore_checksum_of(const PackageRecord& record, SyncReport& report);
    base::Result<SyncReport> run_sync();

    // records.cpp: makes the index hold `record` at its path: inserted, or a record of the path
    // that names other bytes (whose file is gone) updated.
    base::Result<void> record_file(const PackageRecord& record);
    // Writes the checksum file of a stored package again unless it holds the package's line;
    // whether it wrote.
    base::Result<bool> restore_checksum(const PackageRecord& record);

    FileStore& store_;
    PackageIndex& index_;
    PackageCheck package_check_;
    StagedCheck staged_check_;
    SyncedRecords after_sync_;
    RecordsChanged records_changed_;
    std::mutex publish_mutex_;  // one publish (or sync insert) at a time: check, store, record
    std::atomic<std::uint64_t> removals_{0};  // removals begun by this server
    std::uint64_t keep_versions_ = 0;
    std::mutex sync_mutex_;
    ListCache list_cache_{kListCacheBytes};
    std::mutex list_build_mutex_;  // one list answer built at a time where answers are kept
};

}  // namespace repository
}  // namespace qserver
