// What the repository's operations come to, in the repository's own terms: each operation
// returns one of a few outcomes, and the server's routes choose the status and text of each
// (server/src/outcome_answers.cpp), so that no operation here speaks HTTP. A new kind of outcome
// is a struct here, added to the variant of the operations that can end that way.
#pragma once

#include "base/result.h"
#include "server/index/package_index.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qserver {
inline namespace repository {

// The index failed (unavailable, full or otherwise, as its error says).
struct IndexFailed {
    base::Error error;
};

// What lies at a stored path could not be told: a link or fifo in its place, a full disk, a file
// that cannot be read (as the store's error says).
struct StoreFailed {
    base::Error error;
};

// --- Uploads ----------------------------------------------------------------------------------

// The package is stored at `path` and recorded.
struct Stored {
    std::string path;
};
// The file at `path` holds these very bytes already (its record and checksum file now agree).
struct AlreadyStored {
    std::string path;
};
// Another file is stored at `path`.
struct Conflict {
    std::string path;
    std::string stored_sha256;
};
// The form breaks one of its rules; `reason` says which, in one line.
struct InvalidForm {
    std::string reason;
};
// The package's own bytes break a rule of the repository views (a control file that apt would
// misread, a header that the RPM metadata cannot hold, a name or version other than the form's);
// `reason` says which, in one line.
struct InvalidPackage {
    std::string reason;
};
// The checksum file names other bytes than the ones received.
struct ChecksumMismatch {
    std::string claimed, received;
};
// The received bytes could not be made durable.
struct StagingFailed {
    base::Error error;
};
// The staged bytes could not be put in place at `path`.
struct PublishFailed {
    std::string path;
    base::Error error;
};
// The file at `path` was there and is gone before it could be read.
struct RemovedMeanwhile {
    std::string path;
};
// The checksum file beside `path` could not be written.
struct ChecksumFileFailed {
    std::string path;
    base::Error error;
};
// The file is in place at `path`, but the index became unavailable before its record was
// written: the same upload again (or a sync) records it.
struct StoredUnrecorded {
    std::string path;
    base::Error error;
};
// The record of `path` could not be written; the file was removed again.
struct RecordFailed {
    std::string path;
    base::Error error;
};

// Stored at `path`, then removed again by --keep-versions: it is older than the `keep` newest
// versions of `package` kept.
struct NotKept {
    std::string path, package;
    std::uint64_t keep = 0;
};

// The request may not change what it names: its stored path lies outside the scope it may reach
// (a scoped token's), or the operation reaches the whole tree and the request only part of it.
// Nothing of the scope is said: it is the token's business.
struct OutsideScope {};

using UploadOutcome =
    std::variant<Stored, AlreadyStored, Conflict, InvalidForm, InvalidPackage, ChecksumMismatch,
                 StagingFailed, PublishFailed, RemovedMeanwhile, ChecksumFileFailed,
                 StoredUnrecorded, RecordFailed, IndexFailed, StoreFailed, OutsideScope, NotKept>;

// --- Filters and lists ------------------------------------------------------------------------

// A query the repository cannot answer; `reason` says why, in one line.
struct InvalidQuery {
    std::string reason;
};

using FiltersOutcome = std::variant<FilterOptions, InvalidQuery, IndexFailed>;

// The list answer's JSON text (shared with the answers kept for the same records).
struct Listed {
    std::shared_ptr<const std::string> json;
};

using ListOutcome = std::variant<Listed, InvalidQuery, IndexFailed>;

// --- Sync -------------------------------------------------------------------------------------

struct SyncReport {
    std::uint64_t scanned = 0, inserted = 0, skipped = 0;
    // Removals that a crash left half done, finished (their files removed).
    std::uint64_t removals_finished = 0;
    // The stored paths whose records this sync dropped or whose removals it finished.
    std::vector<std::string> dropped;
    // Stored packages that the package manager's view leaves out (a .deb that is no readable
    // Debian package): stored and listed all the same.
    std::uint64_t unpublishable = 0;
    // Records whose file is gone or no longer a regular file (dropped), records whose file holds
    // other bytes (updated to them), and checksum files written again.
    std::uint64_t missing = 0, changed = 0, restored_checksums = 0;
    std::vector<std::pair<std::string, std::string>> failed;  // stored path, reason
};

// A sync fails as a whole only when the index does (unavailable or full); other failures are
// counted in its report.
using SyncOutcome = std::variant<SyncReport, IndexFailed, OutsideScope>;

// --- Removal --------------------------------------------------------------------------------

// The record, the package file and its checksum file are gone.
struct Removed {
    std::string path;
};
// The record is gone (so the package is listed and published no more), but its file could not
// be removed: the next sync removes it.
struct RemovedRecordOnly {
    std::string path;
    base::Error error;
};
// No record has this path.
struct NotRecorded {
    std::string path;
};
// The path is a checksum file's, or none that a stored package can have; `reason` says which.
struct NotAPackagePath {
    std::string path;
    std::string reason;
};

using RemoveOutcome = std::variant<Removed, RemovedRecordOnly, NotRecorded, NotAPackagePath,
                                   IndexFailed, OutsideScope>;

// --- Prune ----------------------------------------------------------------------------------

struct PruneRequest {
    RecordScope scope;
    std::uint64_t keep = 1;
    bool dry_run = false;
};
// The files removed (or, for a dry run, that would be), sorted, and how many were kept.
struct Pruned {
    std::vector<std::string> removed;
    std::uint64_t kept = 0;
    bool dry_run = false;
};

// OutsideScope: the prune names only folders that the token's scopes do not reach.
using PruneOutcome = std::variant<Pruned, IndexFailed, OutsideScope>;

// --- Promotion ------------------------------------------------------------------------------

struct PromoteRequest {
    std::string path;
    std::string distro, release;
    bool move = false;
};
// The package is at `path` in the target release now, with its record.
struct Promoted {
    std::string path;
};
// The same bytes were in the target release already.
struct AlreadyPromoted {
    std::string path;
};
// Other bytes are stored at the target path.
struct PromotionConflict {
    std::string path;
    std::string stored_sha256;
};
// The promotion cannot be made; `reason` says why (a package of another os than linux, a
// target missing or not a safe name).
struct InvalidPromotion {
    std::string reason;
};
// The recorded file of the source is gone or holds other bytes than recorded.
struct SourceUnavailable {
    std::string path;
    base::Error error;
};

using PromoteOutcome =
    std::variant<Promoted, AlreadyPromoted, PromotionConflict, NotRecorded, OutsideScope,
                 InvalidPromotion, SourceUnavailable, IndexFailed, StoreFailed>;

// --- Snapshots ------------------------------------------------------------------------------

// A snapshot of linux/DISTRO/RELEASE named NAME, as a request names it.
struct SnapshotRequest {
    std::string os, distro, release, name;
};
// The snapshot is made and names `packages` package files.
struct SnapshotMade {
    std::string name, distro, release;
    std::uint64_t packages = 0;
};
// The release has a snapshot of that name already.
struct SnapshotExists {
    std::string name, distro, release;
};
// The release has no snapshot of that name.
struct NoSnapshot {
    std::string name, distro, release;
};
struct SnapshotDeleted {
    std::string name, distro, release;
};
// The snapshots of a release, sorted by name.
struct SnapshotList {
    std::vector<SnapshotInfo> snapshots;
};
// The request names no snapshot a release can have; `reason` says why.
struct InvalidSnapshot {
    std::string reason;
};

using SnapshotOutcome = std::variant<SnapshotMade, SnapshotExists, InvalidSnapshot, IndexFailed,
                                     StoreFailed, OutsideScope>;
using SnapshotListOutcome = std::variant<SnapshotList, InvalidSnapshot, IndexFailed>;
using SnapshotDeleteOutcome =
    std::variant<SnapshotDeleted, NoSnapshot, InvalidSnapshot, IndexFailed, OutsideScope>;

}  // namespace repository
}  // namespace qserver
