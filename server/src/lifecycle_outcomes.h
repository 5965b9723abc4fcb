// What the operations that take packages out or move them come to: removal, prune and
// promotion. The routes choose the status and text of each outcome.
#pragma once

#include "base/result.h"
#include "server/index/package_index.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qserver {

// The index failed (unavailable, full or otherwise, as its error says).
struct IndexFailed {
    base::Error error;
};
// The store failed (a link or fifo in a path's place, a full disk, a file that cannot be read).
struct StoreFailed {
    base::Error error;
};

// --- Removal -------------------------------------------------------------------------------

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

using RemoveOutcome =
    std::variant<Removed, RemovedRecordOnly, NotRecorded, NotAPackagePath, IndexFailed>;

// --- Prune ---------------------------------------------------------------------------------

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

using PruneOutcome = std::variant<Pruned, IndexFailed>;

// --- Promotion -----------------------------------------------------------------------------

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

using PromoteOutcome = std::variant<Promoted, AlreadyPromoted, PromotionConflict, NotRecorded,
                                    InvalidPromotion, SourceUnavailable, IndexFailed, StoreFailed>;

}  // namespace qserver
