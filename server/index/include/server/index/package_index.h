// The package index: one record per stored package file, searched by the filters and list
// requests. The server talks to it only through this interface; SqliteIndex is the embedded
// implementation, PostgresIndex the one that several servers can share. Methods may be called
// from several threads; implementations serialise them as they need (a reader never waits for a
// writer).
// Failures of the underlying database are base::Error values (see IndexFailure).
#pragma once

#include "base/result.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace index {

struct PackageRecord {
    std::string os, distro, release;  // distro and release are "" unless os is "linux"
    std::string package, version, filename, checksum_filename;
    std::string stored_path;  // relative to the root, "/"-separated
    std::string sha256;       // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;
    // When the record was made, in seconds since the epoch; set by release_records only (the
    // APT view dates its recent states by it), else 0.
    std::int64_t recorded = 0;
};

// A record as read from the index, valid only during the call it is passed to: the list answer
// copies from it straight into its own buffers rather than through a PackageRecord per row.
struct PackageRecordView {
    std::string_view os, distro, release;
    std::string_view package, version, filename, checksum_filename;
    std::string_view stored_path;
    std::string_view sha256;
    std::uint64_t size = 0;
};

// Each member narrows the answer when set; distro and release are used only with os "linux".
struct FilterQuery {
    std::optional<std::string> os, distro, release;
};

struct FilterOptions {
    std::vector<std::string> os_options, distro_options, release_options, package_options;
};

// A removal under way: its record is gone from the index, its file perhaps not yet from the
// store. Noted in the transaction that drops the record and cleared once the file is gone, so
// that a sync after a crash in between finishes the removal instead of recording the file again.
struct PendingRemoval {
    std::string stored_path;
    std::string sha256;
};

// The records a prune looks at: those of one os, narrowed by each member that is set (distro and
// release only with os "linux").
struct RecordScope {
    std::string os;
    std::optional<std::string> distro, release, package;
};

// A record with its time of recording, in seconds since 1970.
struct DatedRecord {
    PackageRecord record;
    std::int64_t recorded_at = 0;
};

// A snapshot of a linux release: its name, when it was made (seconds since 1970) and how many
// package files it names.
struct SnapshotInfo {
    std::string name;
    std::int64_t created = 0;
    std::uint64_t packages = 0;
};

// A read of one linux release's records: all of them, or only what changed since an earlier read.
// The release's change number grows by one with every record made, changed or dropped in it, in
// the order the changes commit, on every server sharing the index.
struct ReleaseRead {
    // True: `records` are every record of the release, as release_records gives them. False:
    // `records` are the current records of the stored paths in `changed` (a path in `changed`
    // without a record lost it).
    bool whole = true;
    std::vector<PackageRecord> records;
    std::vector<std::string> changed;
    // Whole: as release_records' `newest`. Else the last time the release lost or changed a
    // record (0 when never): with the records' own times, what a whole read would give.
    std::int64_t newest = 0;
    // The release's change number these records are of; nullopt when the index keeps none.
    std::optional<std::uint64_t> version;
};

struct ListQuery {
    std::string package;                             // required
    std::optional<std::string> os, distro, release;  // unset: any
};

// The kinds of an index's failures, in base::Error::kind.
enum IndexFailure : int {
    kIndexFailed = 0,
    // The index cannot be used for now: its database server is down or the connection was lost,
    // it is locked by another process for longer than the server waits, or its file was removed
    // or replaced while the server runs. The request may well succeed later (after a restart,
    // for a removed file), so it is answered 503 with the reason rather than 500.
    kIndexUnavailable = 1,
    // The disk under the index is full (SQLite's SQLITE_FULL, PostgreSQL's disk_full): nothing
    // was recorded, and the request is answered 507 like a full disk under the tree.
    kIndexFull = 2,
};

inline bool index_unavailable(const base::Error& e) {
    return e.kind == kIndexUnavailable;
}

inline bool index_full(const base::Error& e) {
    return e.kind == kIndexFull;
}

// Held while one server decides what a stored path gets; released when destroyed.
class PathLock {
  public:
    virtual ~PathLock() = default;
};

class PackageIndex {
  public:
    virtual ~PackageIndex() = default;

    // The record stored under this path, if any.
    virtual base::Result<std::optional<PackageRecord>> find(const std::string& stored_path) = 0;
    // Adds the record in one transaction; false (and nothing changed) when its path is taken.
    virtual base::Result<bool> insert(const PackageRecord& record) = 0;
    // Sets the digest and size of the record at `stored_path`, only while it still holds
    // `old_sha256` (so that a record changed meanwhile by another writer is left alone); false
    // when nothing changed.
    virtual base::Result<bool> replace_digest(const std::string& stored_path,
                                              const std::string& old_sha256,
                                              const std::string& sha256, std::uint64_t size) = 0;
    // Removes the record at `stored_path` only while it holds `sha256`; false when nothing
    // changed.
    virtual base::Result<bool> remove(const std::string& stored_path,
                                      const std::string& sha256) = 0;
    // Drops the record at `stored_path` while it holds `sha256` and notes the removal
    // (PendingRemoval), in one transaction; false (and nothing changed) when no such record is
    // there.
    virtual base::Result<bool> begin_removal(const std::string& stored_path,
                                             const std::string& sha256) = 0;
    // Clears the note of a removal whose file is gone (nothing when there is none).
    virtual base::Result<void> end_removal(const std::string& stored_path) = 0;
    // The removals begun and not ended, in no particular order.
    virtual base::Result<std::vector<PendingRemoval>> pending_removals() = 0;
    // Every record, in no particular order.
    virtual base::Result<std::vector<PackageRecord>> all() = 0;
    // The records in `scope` with their times of recording, in no particular order.
    virtual base::Result<std::vector<DatedRecord>> dated_records(const RecordScope& scope) = 0;
    // Distinct values, each list sorted bytewise.
    virtual base::Result<FilterOptions> filters(const FilterQuery& query) = 0;
    // The records of one package, in no particular order.
    virtual base::Result<std::vector<PackageRecord>> list(const ListQuery& query) = 0;
    // The same records, each passed to `each` as it is read. By default read through list().
    virtual base::Result<void> list_each(
        const ListQuery& query, const std::function<void(const PackageRecordView&)>& each) {
        auto records = list(query);
        if (!records)
            return std::unexpected(std::move(records.error()));
        for (const PackageRecord& r : *records)
            each(PackageRecordView{r.os, r.distro, r.release, r.package, r.version, r.filename,
                                   r.checksum_filename, r.stored_path, r.sha256, r.size});
        return {};
    }
    // The records of one linux release (os "linux", this distro and release), in no particular
    // order, and the newest of their times of recording in seconds since 1970 (0 when none).
    virtual base::Result<std::vector<PackageRecord>> release_records(const std::string& distro,
                                                                     const std::string& release,
                                                                     std::int64_t& newest) = 0;
    // The records of one linux release as of one change number: only those changed since the
    // read of change number `since` when the index still holds what changed since then, else
    // all of them (no `since`, a history cut short or an index that keeps none). By default every
    // record, through release_records.
    virtual base::Result<ReleaseRead> read_release(const std::string& distro,
                                                   const std::string& release,
                                                   std::optional<std::uint64_t> since) {
        (void)since;
        ReleaseRead read;
        auto records = release_records(distro, release, read.newest);
        if (!records)
            return std::unexpected(std::move(records.error()));
        read.records = std::move(*records);
        return read;
    }
    virtual base::Result<std::uint64_t> count() = 0;
    // Records the release's packages (os "linux", this distro and release) as they are in the
    // index now as the snapshot `name` of that release, in one transaction: how many it names,
    // or nullopt (and nothing changed) when the release has a snapshot of that name. A record
    // whose removal (begin_removal) commits first is not named; a removal that commits after it
    // finds the snapshot naming its bytes (digest_in_snapshots), so that it keeps them.
    virtual base::Result<std::optional<std::uint64_t>> create_snapshot(const std::string& distro,
                                                                       const std::string& release,
                                                                       const std::string& name) = 0;
    // The snapshots of a release, sorted by name.
    virtual base::Result<std::vector<SnapshotInfo>> snapshots(const std::string& distro,
                                                              const std::string& release) = 0;
    // The records a snapshot names (as they were recorded when it was made) and its time;
    // nullopt when the release has no snapshot of that name.
    virtual base::Result<std::optional<std::vector<PackageRecord>>> snapshot_records(
        const std::string& distro, const std::string& release, const std::string& name,
        std::int64_t& created) = 0;
    // The record that the snapshot `name` of linux/`distro`/`release` names at `stored_path` (a
    // path of the release, as it was recorded), nullopt when it names none there or there is no
    // such snapshot.
    virtual base::Result<std::optional<PackageRecord>> snapshot_package(
        const std::string& distro, const std::string& release, const std::string& name,
        const std::string& stored_path) = 0;
    // Whether any snapshot names a package of these bytes (its SHA-256).
    virtual base::Result<bool> digest_in_snapshots(const std::string& sha256) = 0;
    // Deletes a snapshot and what it names; false when there is none of that name.
    virtual base::Result<bool> delete_snapshot(const std::string& distro,
                                               const std::string& release,
                                               const std::string& name) = 0;
    // Ties a shared index to the one root it describes: the first call records `root_id`, later
    // ones fail with a reason naming `root_shown` when the index belongs to another root. An
    // index kept in its root (SQLite) belongs to it already.
    virtual base::Result<void> claim_root(const std::string& root_id,
                                          const std::string& root_shown) {
        (void)root_id;
        (void)root_shown;
        return {};
    }
    // A number that changes whenever a committed change to the records becomes visible to
    // reads, by this server or any other writer; nullopt when the index cannot tell, which
    // keeps list answers from being reused. Read it before the records it stands for.
    virtual base::Result<std::optional<std::uint64_t>> change_counter() { return std::nullopt; }
    // Waits until no other holder (on any server sharing the index) holds the lock of
    // `stored_path`, and holds it until the result is destroyed; also released when this
    // process ends, however it ends. An index of one server needs none (null).
    virtual base::Result<std::unique_ptr<PathLock>> lock_path(const std::string& stored_path) {
        (void)stored_path;
        return std::unique_ptr<PathLock>();
    }
    // As lock_path without waiting: nullopt when another holder has the lock now.
    virtual base::Result<std::optional<std::unique_ptr<PathLock>>> try_lock_path(
        const std::string& stored_path) {
        auto lock = lock_path(stored_path);
        if (!lock)
            return std::unexpected(lock.error());
        return std::optional<std::unique_ptr<PathLock>>(std::move(*lock));
    }
};

}  // namespace index
}  // namespace qserver
