// What the four requests do, apart from HTTP: the upload checks and the publishing of a package,
// the filters and list answers, and the sync of the folder tree into the index. Works only
// through the FileStore and PackageIndex interfaces. Safe to call from several threads.
#pragma once

#include "server/answers/list_cache.h"
#include "server/http/answer.h"
#include "server/http/percent_decoding.h"
#include "server/index/package_index.h"
#include "server/names/path_scope.h"
#include "server/store/file_store.h"
#include "server/upload/upload_form.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qserver {

struct SyncReport {
    std::uint64_t scanned = 0, inserted = 0, skipped = 0;
    // Stored packages that the package manager's view leaves out (a .deb that is no readable
    // Debian package): stored and listed all the same.
    std::uint64_t unpublishable = 0;
    // Records whose file is gone or no longer a regular file (dropped), records whose file holds
    // other bytes (updated to them), and checksum files written again.
    std::uint64_t missing = 0, changed = 0, restored_checksums = 0;
    std::vector<std::pair<std::string, std::string>> failed;  // stored path, reason
};

// What a sync makes of one entry of the tree: a checksum file is ignored; a package file at its
// place with safe names becomes a record (without its digest, which the store reads); anything
// else is skipped with a reason.
struct SyncEntry {
    enum class Kind { ignored, skipped, package };
    Kind kind = Kind::skipped;
    std::string key;  // the entry's stored path
    std::string reason;
    PackageRecord record;
};
SyncEntry classify_sync_entry(const WalkEntry& entry);

class Repository {
  public:
    Repository(FileStore& store, PackageIndex& index) : store_(store), index_(index) {}

    FileStore& store() { return store_; }

    // Why a stored package cannot be published to package managers (nullopt: it can); called for
    // each package an upload stores and each one a sync meets, which counts the refusals.
    using PackageCheck = std::function<std::optional<std::string>(const PackageRecord&)>;
    void set_package_check(PackageCheck check) { package_check_ = std::move(check); }
    // Called at the end of each sync that walked the whole tree, with every record the index
    // holds then: the views drop what they keep in the root for packages no longer recorded.
    using SyncedRecords = std::function<void(const std::vector<PackageRecord>&)>;
    void set_after_sync(SyncedRecords after) { after_sync_ = std::move(after); }

    // The stored path of a package: os/distro/release/package/version/filename for "linux",
    // os/package/version/filename otherwise.
    static std::string stored_path(const PackageRecord& r);

    // Validates the form, makes the staged file durable and publishes it.
    Answer upload(UploadForm& form);
    // Only what lies inside `scope` is offered and listed.
    Answer filters(const Query& query, const PathScope& scope = {});
    Answer list(const Query& query, const PathScope& scope = {});
    Answer sync();
    // Fails only when the index is unavailable; other failures are counted in the report.
    base::Result<SyncReport> run_sync();
    // Stores the demo packages when the index is empty; returns how many were stored.
    // `make_bytes`, when set, makes a package's bytes (nullopt: a line of text stands for them).
    using DemoMaker =
        std::function<std::optional<base::Result<std::string>>(const PackageRecord& record)>;
    base::Result<std::uint64_t> seed_demo(const DemoMaker& make_bytes = {});

  private:
    // Publishes staged bytes whose digest is known and records them; the answer of an upload.
    Answer publish(PackageRecord record, StagedFile& staged);
    Answer publish_locked(const PackageRecord& record, StagedFile& staged);
    // Records one package file met by a sync unless it is indexed; fills in the digest and size
    // (the index's, for a package already recorded, which is checked against its file
    // afterwards). Fails with the index.
    base::Result<void> sync_package(PackageRecord& record, SyncReport& report);
    // Checks a record against its file: drops it when the file is gone, updates it when the file
    // holds other bytes, and restores the file's checksum file; fails with the index.
    base::Result<void> check_record(const PackageRecord& record, SyncReport& report);
    // The answer when the file at a record's path holds `on_disk`: the same bytes are recorded
    // (with their checksum file), other bytes refused.
    Answer settle_stored(const PackageRecord& record, const StoredDigest& on_disk);
    // Makes the index hold `record` at its path: inserted, or a record of the path that names
    // other bytes (whose file is gone) updated.
    base::Result<void> record_file(const PackageRecord& record);
    // Writes the checksum file of a stored package again unless it holds the package's line;
    // whether it wrote.
    base::Result<bool> restore_checksum(const PackageRecord& record);
    // The same for a sync, counted in (or failing into) its report.
    void restore_checksum_of(const PackageRecord& record, SyncReport& report);

    FileStore& store_;
    PackageIndex& index_;
    PackageCheck package_check_;
    SyncedRecords after_sync_;
    std::mutex publish_mutex_;  // one publish (or sync insert) at a time: check, store, record
    std::mutex sync_mutex_;
    ListCache list_cache_{kListCacheBytes};
    std::mutex list_build_mutex_;  // one list answer built at a time where answers are kept
};

// The checks of an upload form, in their documented order: the record to publish, or the answer
// that refuses it. Pure: reads only the form.
std::expected<PackageRecord, Answer> validate_upload(const UploadForm& form);

// Text from a request made fit for a one-line message: valid UTF-8, control characters as "?",
// at most 80 characters.
std::string shown_text(const std::string& text);

std::string to_json(const FilterOptions& f);
std::string to_json(const SyncReport& r);

}  // namespace qserver
