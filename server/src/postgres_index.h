// PackageIndex in a PostgreSQL database, shared by every server that serves one tree. Reached with
// libpq over a small pool of connections; every statement is fixed text with bound parameters.
// The database's unique constraints decide between servers racing for one path.
#pragma once

#include "package_index.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pg_conn;

namespace qserver {

class PostgresIndex final : public PackageIndex {
  public:
    // The schema version this server writes; an older database is brought up to it at start.
    static constexpr int kSchemaVersion = 1;

    // Connects with a libpq connection URI ("postgresql://user@host:port/db?..."), checks the
    // database and migrates its schema. Throws IndexError with a one-line reason (that never
    // shows a password).
    explicit PostgresIndex(std::string uri, unsigned max_connections = 8);
    ~PostgresIndex() override;
    PostgresIndex(const PostgresIndex&) = delete;
    PostgresIndex& operator=(const PostgresIndex&) = delete;

    std::optional<PackageRecord> find(const std::string& stored_path) override;
    bool insert(const PackageRecord& record) override;
    FilterOptions filters(const FilterQuery& query) override;
    std::vector<PackageRecord> list(const ListQuery& query) override;
    std::uint64_t count() override;

    struct ConnectionFree {
        void operator()(pg_conn* c) const;
    };
    using ConnectionPtr = std::unique_ptr<pg_conn, ConnectionFree>;

  private:
    ConnectionPtr connect();
    ConnectionPtr acquire();
    void release(ConnectionPtr conn);
    void drop_idle();
    void migrate(pg_conn* conn);
    // Runs `work` on a pooled connection. When the connection turns out to be lost, the idle ones
    // (likely lost with it) are dropped and the work is tried once more on a fresh connection;
    // a second loss throws IndexUnavailable.
    template <typename Work>
    auto with_connection(Work&& work);

    std::string uri_;
    std::string where_;  // "host:port/db" for messages
    unsigned max_connections_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<ConnectionPtr> idle_;
    unsigned open_ = 0;  // connections handed out or idle
};

}  // namespace qserver
