// What the four requests do, apart from HTTP: the upload checks and the publishing of a package,
// the filters and list answers, and the sync of the folder tree into the index. Works only
// through the FileStore and PackageIndex interfaces. Safe to call from several threads.
#pragma once

#include "server/answers/list_cache.h"
#include "server/http/answer.h"
#include "server/http/percent_decoding.h"
#include "server/index/package_index.h"
#include "server/store/file_store.h"
#include "server/upload/upload_form.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qserver {

struct SyncReport {
    std::uint64_t scanned = 0, inserted = 0, skipped = 0;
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

    // The stored path of a package: os/distro/release/package/version/filename for "linux",
    // os/package/version/filename otherwise.
    static std::string stored_path(const PackageRecord& r);

    // Validates the form, makes the staged file durable and publishes it.
    Answer upload(UploadForm& form);
    Answer filters(const Query& query);
    Answer list(const Query& query);
    Answer sync();
    // Fails only when the index is unavailable; other failures are counted in the report.
    base::Result<SyncReport> run_sync();
    // Stores the demo packages when the index is empty; returns how many were stored.
    base::Result<std::uint64_t> seed_demo();

  private:
    // Publishes staged bytes whose digest is known and records them; the answer of an upload.
    Answer publish(PackageRecord record, StagedFile& staged);
    Answer publish_locked(const PackageRecord& record, StagedFile& staged);
    // Records one package file met by a sync unless it is indexed; fails with the index.
    base::Result<void> sync_package(PackageRecord record, SyncReport& report);

    FileStore& store_;
    PackageIndex& index_;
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
