/*
 * Gives each PostgreSQL test a schema of its own in a shared cluster, and lets tests reach either
 * back end beside the server. TestIndex's constructor creates the schema and builds a URI that
 * selects it; args() hands that URI to the server, and the destructor drops the schema again. The
 * cluster's URI and folder come from environment variables read at each call. Failures throw,
 * except in that destructor and in open_sqlite_index, which returns null.
 */
#include "test_index.h"

#include <libpq-fe.h>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace qtest {

namespace {

std::string required_env(const char* name) {
    const char* v = std::getenv(name);
    // An empty value is refused like a missing one, because libpq takes an empty connection string
    // as a request for its defaults and could reach some other database.
    if (!v || !*v)
        throw std::runtime_error(std::string(name) +
                                 " is not set: the PostgreSQL cases need a cluster; run the "
                                 "tests through ctest or 'scripts/pg-cluster run -- PROGRAM'");
    return v;
}

void run_script(const std::string& verb) {
    std::string command = std::string("'") + QUORVEL_PG_CLUSTER_SCRIPT + "' " + verb + " '" +
                          required_env("QUORVEL_TEST_PG_DIR") + "' --no-fsync >/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("pg-cluster " + verb + " failed");
}

}  // namespace

std::string index_name(IndexKind kind) {
    return kind == IndexKind::sqlite ? "sqlite" : "postgresql";
}

std::string cluster_uri() {
    return required_env("QUORVEL_TEST_PG");
}

PgConnection cluster_connect(const std::string& uri) {
    // PQconnectdb can return a connection object even when it fails; it holds the error text and
    // still needs PQfinish, so it is owned before the status is checked.
    PgConnection c(PQconnectdb(uri.c_str()));
    if (PQstatus(c.get()) != CONNECTION_OK)
        throw std::runtime_error("cannot connect to the test cluster: " +
                                 std::string(PQerrorMessage(c.get())));
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    return c;
}

std::string cluster_query(PGconn* db, const std::string& sql) {
    PgResult r(PQexec(db, sql.c_str()));
    auto st = PQresultStatus(r.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw std::runtime_error("test cluster: " + sql + ": " + PQerrorMessage(db));
    return st == PGRES_TUPLES_OK && PQntuples(r.get()) > 0 && PQnfields(r.get()) > 0
               ? PQgetvalue(r.get(), 0, 0)
               : "";
}

void cluster_exec(const std::string& uri, const std::string& sql) {
    cluster_query(cluster_connect(uri).get(), sql);
}

SqliteDb open_sqlite_index(const std::filesystem::path& root) {
    sqlite3* db = nullptr;
    // Without SQLITE_OPEN_CREATE a missing file is an error, so a test cannot pass by looking into
    // a new, empty index.
    int rc =
        sqlite3_open_v2((root / ".index.sqlite3").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    SqliteDb owner(db);  // a handle comes back even on failure, and is closed all the same
    if (rc != SQLITE_OK)
        owner.reset();
    return owner;
}

void cluster_stop() {
    run_script("stop");
}

void cluster_start() {
    run_script("start");
}

TestIndex::TestIndex(IndexKind kind) : kind_(kind) {
    if (kind_ != IndexKind::postgresql)
        return;
    static std::atomic<unsigned> counter{0};
    std::string base = cluster_uri();
    // The process id separates programs that share the cluster and the counter separates the
    // indexes within one, as in test_4711_1 and test_4711_2.
    schema_ = "test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    cluster_exec(base, "CREATE SCHEMA " + schema_);
    // The value sits inside a URI, so its own equals sign is written %3D. A base without a query
    // gets "?options=-csearch_path%3Dtest_4711_1"; one that already has a query gets "&" instead.
    uri_ = base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema_;
}

TestIndex::~TestIndex() {
    if (schema_.empty())
        return;
    try {
        // An exception leaving a destructor would end the whole test program, so a failed drop is
        // swallowed.
        cluster_exec(cluster_uri(), "DROP SCHEMA " + schema_ + " CASCADE");
    } catch (const std::exception&) {
        // The cluster is removed with its folder when the program ends anyway.
    }
}

std::vector<std::string> TestIndex::args(const std::string& instance) const {
    if (kind_ == IndexKind::sqlite)
        return {};
    return {"--index", uri_, "--instance-id", instance};
}

std::filesystem::path TestIndex::staging(const std::filesystem::path& root,
                                         const std::string& instance) const {
    if (kind_ == IndexKind::sqlite)
        return root / ".staging";
    return root / ".staging" / instance;
}

}  // namespace qtest
