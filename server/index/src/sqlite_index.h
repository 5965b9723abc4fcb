// PackageIndex in an embedded SQLite database file (write-ahead log, full synchronous commits).
//
// Writes go through one connection, one at a time; reads use connections of their own, so a
// request that only reads never waits for a write (in WAL mode a reader sees the last commit
// while a writer works), and waits at most a short time for a lock held by another process.
// Before every statement the database file is checked to still be the one opened: a file removed
// or replaced while the server runs makes reads and writes fail as unavailable instead of
// writing to a file that no longer has a name.
#pragma once

#include "server/index/package_index.h"

#include "base/owner.h"

#include <sqlite3.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace qserver {
inline namespace index {

struct SqliteTimeouts {
    // How long a write waits for a lock held by another process before 503.
    std::chrono::milliseconds write_busy{10000};
    // How long a read waits for a lock held by another process before 503 (reads answer on the
    // server's main loop: they must stay prompt).
    std::chrono::milliseconds read_busy{250};
};

class SqliteIndex final : public PackageIndex {
  public:
    // Opens or creates the database; fails with a one-line reason, also when the file or its
    // -wal or -shm companion is a link or not a regular file.
    static base::Result<std::unique_ptr<SqliteIndex>> open(const std::filesystem::path& file,
                                                           SqliteTimeouts timeouts = {});
    ~SqliteIndex() override;
    SqliteIndex(const SqliteIndex&) = delete;
    SqliteIndex& operator=(const SqliteIndex&) = delete;

    base::Result<std::optional<PackageRecord>> find(const std::string& stored_path) override;
    base::Result<bool> insert(const PackageRecord& record) override;
    base::Result<bool> replace_digest(const std::string& stored_path, const std::string& old_sha256,
                                      const std::string& sha256, std::uint64_t size) override;
    base::Result<bool> remove(const std::string& stored_path, const std::string& sha256) override;
    base::Result<bool> begin_removal(const std::string& stored_path,
                                     const std::string& sha256) override;
    base::Result<void> end_removal(const std::string& stored_path) override;
    base::Result<std::vector<PendingRemoval>> pending_removals() override;
    base::Result<std::vector<PackageRecord>> all() override;
    base::Result<std::vector<DatedRecord>> dated_records(const RecordScope& scope) override;
    base::Result<FilterOptions> filters(const FilterQuery& query) override;
    base::Result<std::vector<PackageRecord>> list(const ListQuery& query) override;
    base::Result<void> list_each(
        const ListQuery& query, const std::function<void(const PackageRecordView&)>& each) override;
    base::Result<std::vector<PackageRecord>> release_records(const std::string& distro,
                                                             const std::string& release,
                                                             std::int64_t& newest) override;
    base::Result<ReleaseRead> read_release(const std::string& distro, const std::string& release,
                                           std::optional<std::uint64_t> since) override;
    base::Result<std::uint64_t> count() override;
    base::Result<std::optional<std::uint64_t>> create_snapshot(const std::string& distro,
                                                               const std::string& release,
                                                               const std::string& name) override;
    base::Result<std::vector<SnapshotInfo>> snapshots(const std::string& distro,
                                                      const std::string& release) override;
    base::Result<std::optional<std::vector<PackageRecord>>> snapshot_records(
        const std::string& distro, const std::string& release, const std::string& name,
        std::int64_t& created) override;
    base::Result<std::optional<PackageRecord>> snapshot_package(
        const std::string& distro, const std::string& release, const std::string& name,
        const std::string& stored_path) override;
    base::Result<bool> digest_in_snapshots(const std::string& sha256) override;
    base::Result<bool> delete_snapshot(const std::string& distro, const std::string& release,
                                       const std::string& name) override;
    base::Result<std::optional<std::uint64_t>> change_counter() override;

    // The one owner of a connection: every sqlite3* is closed by it.
    using Database = base::Owner<sqlite3, sqlite3_close>;

  private:
    class Reader;
    static constexpr int kReaders = 4;
    SqliteIndex(const std::filesystem::path& file, SqliteTimeouts timeouts);
    base::Result<void> set_up();
    base::Result<Database> open_connection(int busy_ms, bool create);
    // Fails as unavailable when the file at the path is not the one opened.
    base::Result<void> check_file_unchanged();
    // release_records on a connection taken already (inside a read transaction of it).
    static base::Result<std::vector<PackageRecord>> release_records_on(sqlite3* db,
                                                                       const std::string& distro,
                                                                       const std::string& release,
                                                                       std::int64_t& newest);

    std::filesystem::path file_;
    SqliteTimeouts timeouts_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;

    std::mutex write_mutex_;
    Database writer_;

    std::mutex readers_mutex_;
    std::condition_variable reader_free_;
    std::vector<Database> idle_readers_;

    // A connection of its own that only watches for commits (by the writer or another process):
    // its data_version changes with each, and the counter counts those changes.
    std::mutex watch_mutex_;
    Database watcher_;
    std::int64_t last_data_version_ = -1;
    std::uint64_t changes_ = 0;
};

}  // namespace index
}  // namespace qserver
