// The index a test server keeps: SQLite in its root, or a fresh schema of its own in the private
// PostgreSQL cluster that `scripts/pg-cluster run` started for the test program (its URI in
// QUORVEL_TEST_PG). The server tests run once for each.
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include "base/owner.h"

#include <filesystem>
#include <string>
#include <vector>

namespace qtest {

enum class IndexKind { sqlite, postgresql };

// "sqlite" or "postgresql": the name of a test case's back end.
std::string index_name(IndexKind kind);

class TestIndex {
  public:
    // For postgresql, creates an empty schema; throws with a clear reason when no cluster is
    // available.
    explicit TestIndex(IndexKind kind);
    ~TestIndex();
    TestIndex(const TestIndex&) = delete;
    TestIndex& operator=(const TestIndex&) = delete;

    IndexKind kind() const { return kind_; }
    // The server's arguments that select this index (with instance id `instance` for
    // postgresql): none for sqlite.
    std::vector<std::string> args(const std::string& instance = "test") const;
    // Where a server started with args(instance) stages its uploads.
    std::filesystem::path staging(const std::filesystem::path& root,
                                  const std::string& instance = "test") const;
    // The connection URI of the schema (postgresql only).
    const std::string& uri() const { return uri_; }

  private:
    IndexKind kind_;
    std::string schema_, uri_;
};

using PgConnection = base::Owner<PGconn, PQfinish>;
using PgResult = base::Owner<PGresult, PQclear>;
using SqliteDb = base::Owner<sqlite3, sqlite3_close>;

// The cluster's connection URI; throws with a clear reason when the program does not run under
// `scripts/pg-cluster run`.
std::string cluster_uri();
// A session of its own on the database at `uri` (for tests that act beside the server); throws
// with the reason when it cannot connect.
PgConnection cluster_connect(const std::string& uri);
// Runs one SQL text in the session; the first value of the first row it gives ("" when none).
// Throws with the database's reason when the text fails.
std::string cluster_query(PGconn* db, const std::string& sql);
// Runs one SQL text on the cluster's database (for tests that set a database up by hand).
void cluster_exec(const std::string& uri, const std::string& sql);
// Opens the SQLite index of a server's root as another program would; null when it cannot.
SqliteDb open_sqlite_index(const std::filesystem::path& root);
// Stops or starts the cluster (for tests of a lost database); throws on failure.
void cluster_stop();
void cluster_start();

}  // namespace qtest
