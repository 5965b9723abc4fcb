// PackageIndex in a PostgreSQL database, shared by every server that serves one tree. Reached with
// libpq over a small pool of connections; every statement is fixed text with bound parameters.
// The database's unique constraints decide between servers racing for one path.
#pragma once

#include "server/index/package_index.h"

#include "base/owner.h"

#include <libpq-fe.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qserver {
inline namespace index {

class PostgresIndex final : public PackageIndex {
  public:
    // The schema version this server writes; an older database is brought up to it at start.
    static constexpr int kSchemaVersion = 5;

    // Connects with a libpq connection URI ("postgresql://user@host:port/db?..."), checks the
    // database and migrates its schema. Fails with a one-line reason (that never shows a
    // password).
    static base::Result<std::unique_ptr<PostgresIndex>> open(std::string uri,
                                                             unsigned max_connections = 8);
    ~PostgresIndex() override;
    PostgresIndex(const PostgresIndex&) = delete;
    PostgresIndex& operator=(const PostgresIndex&) = delete;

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
    base::Result<void> claim_root(const std::string& root_id,
                                  const std::string& root_shown) override;
    // A session-level advisory lock on a connection of its own (outside the pool, so that
    // holders never wait for the pool's connections): the session's end releases it.
    base::Result<std::unique_ptr<PathLock>> lock_path(const std::string& stored_path) override;
    base::Result<std::optional<std::unique_ptr<PathLock>>> try_lock_path(
        const std::string& stored_path) override;

    using ConnectionPtr = base::Owner<pg_conn, PQfinish>;

  private:
    PostgresIndex(std::string uri, unsigned max_connections);
    base::Result<void> set_up();
    base::Result<ConnectionPtr> connect();
    base::Result<ConnectionPtr> acquire();
    void release(ConnectionPtr conn);
    void drop_idle();
    base::Result<void> migrate(pg_conn* conn);
    // Runs `work` on a pooled connection. When the connection turns out to be lost, the idle ones
    // (likely lost with it) are dropped and the work is tried once more on a fresh connection;
    // a second loss fails as unavailable.
    template <typename Work>
    auto with_connection(Work&& work) -> decltype(work(nullptr));

    std::string uri_;
    std::string where_;  // "host:port/db" for messages
    unsigned max_connections_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<ConnectionPtr> idle_;
    unsigned open_ = 0;  // connections handed out or idle
};

}  // namespace index
}  // namespace qserver
