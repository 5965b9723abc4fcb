// PackageIndex in an embedded SQLite database file (write-ahead log, full synchronous commits).
//
// Writes go through one connection, one at a time; reads use connections of their own, so a
// request that only reads never waits for a write (in WAL mode a reader sees the last commit
// while a writer works), and waits at most a short time for a lock held by another process.
// Before every statement the database file is checked to still be the one opened: a file removed
// or replaced while the server runs makes reads and writes fail with IndexUnavailable instead of
// writing to a file that no longer has a name.
#pragma once

#include "package_index.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

struct sqlite3;

namespace qserver {

struct SqliteTimeouts {
    // How long a write waits for a lock held by another process before 503.
    std::chrono::milliseconds write_busy{10000};
    // How long a read waits for a lock held by another process before 503 (reads answer on the
    // server's main loop: they must stay prompt).
    std::chrono::milliseconds read_busy{250};
};

class SqliteIndex final : public PackageIndex {
  public:
    // Opens or creates the database; throws IndexError with a one-line reason, also when the
    // file or its -wal or -shm companion is a link or not a regular file.
    explicit SqliteIndex(const std::filesystem::path& file, SqliteTimeouts timeouts = {});
    ~SqliteIndex() override;
    SqliteIndex(const SqliteIndex&) = delete;
    SqliteIndex& operator=(const SqliteIndex&) = delete;

    std::optional<PackageRecord> find(const std::string& stored_path) override;
    bool insert(const PackageRecord& record) override;
    FilterOptions filters(const FilterQuery& query) override;
    std::vector<PackageRecord> list(const ListQuery& query) override;
    void list_each(const ListQuery& query,
                   const std::function<void(const PackageRecordView&)>& each) override;
    std::uint64_t count() override;
    std::optional<std::uint64_t> change_counter() override;

  private:
    class Reader;
    static constexpr int kReaders = 4;
    sqlite3* open_connection(int busy_ms, bool create);
    void close_all();
    // Throws IndexUnavailable when the file at the path is not the one opened.
    void check_file_unchanged();

    std::filesystem::path file_;
    SqliteTimeouts timeouts_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;

    std::mutex write_mutex_;
    sqlite3* writer_ = nullptr;

    std::mutex readers_mutex_;
    std::condition_variable reader_free_;
    std::vector<sqlite3*> idle_readers_;

    // A connection of its own that only watches for commits (by the writer or another process):
    // its data_version changes with each, and the counter counts those changes.
    std::mutex watch_mutex_;
    sqlite3* watcher_ = nullptr;
    std::int64_t last_data_version_ = -1;
    std::uint64_t changes_ = 0;
};

}  // namespace qserver
