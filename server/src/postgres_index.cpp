#include "postgres_index.h"

#include <libpq-fe.h>

#include <charconv>
#include <utility>

namespace qserver {

namespace {

// The connection broke (server gone, network lost): the work may be tried again elsewhere.
class ConnectionLost : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultFree>;

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server running..."):
// one line, its lines joined with "; ".
std::string one_line(const char* text) {
    std::string out, line;
    auto flush = [&] {
        auto first = line.find_first_not_of(" \t\r");
        auto last = line.find_last_not_of(" \t\r");
        if (first != std::string::npos)
            out += (out.empty() ? "" : "; ") + line.substr(first, last - first + 1);
        line.clear();
    };
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\n')
            flush();
        else
            line.push_back(*p == '\t' ? ' ' : *p);
    }
    flush();
    return out.empty() ? "unknown error" : out;
}

// Lost connections show as a broken connection, or as the server's "connection exception" (08...)
// and "operator intervention" (57P..., e.g. shutting down) error classes.
bool connection_lost(PGconn* c, const PGresult* r) {
    if (PQstatus(c) == CONNECTION_BAD)
        return true;
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (!state)
        return r == nullptr;
    std::string s = state;
    return s.rfind("08", 0) == 0 || s.rfind("57P", 0) == 0;
}

// Every statement is a fixed text; values from requests only ever reach the server as bound
// parameters (unset ones as NULL), in text form.
using Params = std::vector<std::optional<std::string>>;

ResultPtr run(PGconn* c, const char* sql, const Params& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    ResultPtr r(PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
    ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
        return r;
    std::string why = one_line(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(c));
    if (connection_lost(c, r.get()))
        throw ConnectionLost(why);
    throw IndexError("index query failed: " + why);
}

// Stored values never hold NUL (the name rules refuse it) and text parameters cannot carry one:
// a statement narrowed by such a value matches nothing and need not run.
bool can_match(const Params& params) {
    for (const auto& p : params)
        if (p && p->find('\0') != std::string::npos)
            return false;
    return true;
}

std::vector<std::string> column(PGconn* c, const char* sql, const Params& params = {}) {
    std::vector<std::string> out;
    if (!can_match(params))
        return out;
    ResultPtr r = run(c, sql, params);
    for (int i = 0, n = PQntuples(r.get()); i < n; ++i)
        out.emplace_back(PQgetvalue(r.get(), i, 0),
                         static_cast<std::size_t>(PQgetlength(r.get(), i, 0)));
    return out;
}

std::uint64_t number(const PGresult* r, int row, int col) {
    const char* p = PQgetvalue(r, row, col);
    std::uint64_t v = 0;
    std::from_chars(p, p + PQgetlength(r, row, col), v);
    return v;
}

constexpr const char* kRecordColumns =
    "os, distro, release, package, version, filename, checksum_filename, stored_path, sha256, size";

PackageRecord read_record(const PGresult* r, int row) {
    auto text = [&](int col) {
        return std::string(PQgetvalue(r, row, col),
                           static_cast<std::size_t>(PQgetlength(r, row, col)));
    };
    PackageRecord rec;
    rec.os = text(0);
    rec.distro = text(1);
    rec.release = text(2);
    rec.package = text(3);
    rec.version = text(4);
    rec.filename = text(5);
    rec.checksum_filename = text(6);
    rec.stored_path = text(7);
    rec.sha256 = text(8);
    rec.size = number(r, row, 9);
    return rec;
}

// The schema's history: entry N holds the statements that bring a database from version N to
// N + 1. Text columns compare bytewise (COLLATE "C"), as the answers' sorted lists require,
// whatever the database's locale.
const std::vector<std::vector<const char*>> kMigrations = {
    {
        R"sql(CREATE TABLE packages (
  id                bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  os                text COLLATE "C" NOT NULL,
  distro            text COLLATE "C" NOT NULL DEFAULT '',
  release           text COLLATE "C" NOT NULL DEFAULT '',
  package           text COLLATE "C" NOT NULL,
  version           text COLLATE "C" NOT NULL,
  filename          text COLLATE "C" NOT NULL,
  checksum_filename text COLLATE "C" NOT NULL,
  stored_path       text COLLATE "C" NOT NULL UNIQUE,
  sha256            text COLLATE "C" NOT NULL,
  size              bigint NOT NULL CHECK (size >= 0),
  created_at        timestamptz NOT NULL DEFAULT now(),
  UNIQUE (os, distro, release, package, version, filename)
))sql",
        "CREATE INDEX packages_by_package ON packages (package, os, distro, release)",
    },
};

// Any fixed number: servers starting together take it to migrate one after the other.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7243917356019437)";

// "host:port/db" of a connection URI, for messages (never its password).
std::string describe(const std::string& uri) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(uri.c_str(), &err);
    if (!opts) {
        PQfreemem(err);
        return "(unreadable connection URI)";
    }
    std::string host, port, db;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        std::string k = o->keyword;
        std::string v = o->val ? o->val : "";
        if (k == "host" && host.empty())
            host = v;
        else if (k == "hostaddr" && host.empty())
            host = v;
        else if (k == "port")
            port = v;
        else if (k == "dbname")
            db = v;
    }
    PQconninfoFree(opts);
    std::string out = host.empty() ? "localhost" : host;
    if (!port.empty())
        out += ":" + port;
    if (!db.empty())
        out += "/" + db;
    return out;
}

}  // namespace

void PostgresIndex::ConnectionFree::operator()(pg_conn* c) const {
    PQfinish(c);
}

PostgresIndex::PostgresIndex(std::string uri, unsigned max_connections)
    : uri_(std::move(uri)), where_(describe(uri_)), max_connections_(max_connections) {
    char* err = nullptr;
    if (PQconninfoOption* opts = PQconninfoParse(uri_.c_str(), &err))
        PQconninfoFree(opts);
    else {
        std::string why = one_line(err);
        PQfreemem(err);
        throw IndexError("bad index URI: " + why);
    }
    if (kMigrations.size() != kSchemaVersion)
        throw IndexError("internal error: the schema history does not reach its version");
    ConnectionPtr c = connect();
    try {
        ResultPtr enc = run(c.get(), "SHOW server_encoding");
        std::string encoding = PQgetvalue(enc.get(), 0, 0);
        if (encoding != "UTF8")
            throw IndexError("the database uses the " + encoding +
                             " encoding; the index needs UTF8");
        migrate(c.get());
    } catch (const std::runtime_error& e) {
        throw IndexError("cannot use the index at " + where_ + ": " + e.what());
    }
    open_ = 1;
    idle_.push_back(std::move(c));
}

PostgresIndex::~PostgresIndex() = default;

PostgresIndex::ConnectionPtr PostgresIndex::connect() {
    // Later keywords override earlier ones: the URI may set its own timeouts and name, but the
    // client encoding is always UTF-8, as the request values are. Keepalives and the TCP user
    // timeout turn a database that vanished without closing the connection (a network split)
    // into a lost connection within a minute rather than a request that hangs.
    const char* keys[] = {"connect_timeout",
                          "application_name",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "dbname",
                          "client_encoding",
                          nullptr};
    const char* values[] = {"10",    "quorvel-server", "15",   "5",    "4",
                            "30000", uri_.c_str(),     "UTF8", nullptr};
    ConnectionPtr c(PQconnectdbParams(keys, values, 1));
    if (!c || PQstatus(c.get()) != CONNECTION_OK)
        throw IndexUnavailable("cannot connect to the index at " + where_ + ": " +
                               one_line(c ? PQerrorMessage(c.get()) : "out of memory"));
    // The server's notices ("relation ... already exists, skipping") are not the log's business.
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    return c;
}

void PostgresIndex::migrate(PGconn* c) {
    run(c, "BEGIN");
    try {
        run(c, kMigrationLock);
        run(c, "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)");
        ResultPtr r = run(c, "SELECT coalesce(max(version), 0) FROM schema_version");
        int version = static_cast<int>(number(r.get(), 0, 0));
        if (version > kSchemaVersion)
            throw IndexError("its schema is version " + std::to_string(version) +
                             ", newer than this server's " + std::to_string(kSchemaVersion));
        for (int v = version; v < kSchemaVersion; ++v)
            for (const char* statement : kMigrations[static_cast<std::size_t>(v)])
                run(c, statement);
        if (version < kSchemaVersion) {
            run(c, "DELETE FROM schema_version");
            run(c, "INSERT INTO schema_version (version) VALUES ($1)",
                {std::to_string(kSchemaVersion)});
        }
        run(c, "COMMIT");
    } catch (...) {
        PQclear(PQexec(c, "ROLLBACK"));
        throw;
    }
}

PostgresIndex::ConnectionPtr PostgresIndex::acquire() {
    {
        std::unique_lock lock(mutex_);
        returned_.wait(lock, [&] { return !idle_.empty() || open_ < max_connections_; });
        if (!idle_.empty()) {
            ConnectionPtr c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
        ++open_;
    }
    try {
        return connect();
    } catch (...) {
        std::lock_guard lock(mutex_);
        --open_;
        returned_.notify_one();
        throw;
    }
}

void PostgresIndex::release(ConnectionPtr c) {
    std::lock_guard lock(mutex_);
    // A connection left inside a transaction or broken is not handed out again.
    if (c && PQstatus(c.get()) == CONNECTION_OK && PQtransactionStatus(c.get()) == PQTRANS_IDLE)
        idle_.push_back(std::move(c));
    else
        --open_;
    returned_.notify_one();
}

void PostgresIndex::drop_idle() {
    std::lock_guard lock(mutex_);
    open_ -= static_cast<unsigned>(idle_.size());
    idle_.clear();
    returned_.notify_all();
}

template <typename Work>
auto PostgresIndex::with_connection(Work&& work) {
    for (int attempt = 1;; ++attempt) {
        ConnectionPtr c = acquire();  // throws IndexUnavailable when the server cannot be reached
        try {
            auto result = work(c.get());
            release(std::move(c));
            return result;
        } catch (const ConnectionLost& e) {
            c.reset();
            release(nullptr);
            drop_idle();
            if (attempt == 2)
                throw IndexUnavailable("lost the connection to the index at " + where_ + ": " +
                                       e.what());
        } catch (...) {
            release(std::move(c));
            throw;
        }
    }
}

std::optional<PackageRecord> PostgresIndex::find(const std::string& stored_path) {
    Params params = {stored_path};
    if (!can_match(params))
        return std::nullopt;
    static const std::string sql =
        std::string("SELECT ") + kRecordColumns + " FROM packages WHERE stored_path = $1";
    return with_connection([&](PGconn* c) -> std::optional<PackageRecord> {
        ResultPtr r = run(c, sql.c_str(), params);
        if (PQntuples(r.get()) == 0)
            return std::nullopt;
        return read_record(r.get(), 0);
    });
}

bool PostgresIndex::insert(const PackageRecord& r) {
    Params params = {r.os,
                     r.distro,
                     r.release,
                     r.package,
                     r.version,
                     r.filename,
                     r.checksum_filename,
                     r.stored_path,
                     r.sha256,
                     std::to_string(r.size)};
    if (!can_match(params))
        throw IndexError("index insert failed: a value holds a NUL character");
    // One statement is one transaction. The unique constraints decide between servers racing
    // for one path: the loser adds nothing.
    return with_connection([&](PGconn* c) {
        ResultPtr res = run(c,
                            "INSERT INTO packages (os, distro, release, package, version, "
                            "filename, checksum_filename, stored_path, sha256, size) "
                            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
                            "ON CONFLICT DO NOTHING",
                            params);
        return std::string(PQcmdTuples(res.get())) == "1";
    });
}

FilterOptions PostgresIndex::filters(const FilterQuery& q) {
    return with_connection([&](PGconn* c) {
        FilterOptions f;
        f.os_options = column(c, "SELECT DISTINCT os FROM packages ORDER BY os");
        if (!q.os || *q.os == "linux") {
            f.distro_options = column(
                c, "SELECT DISTINCT distro FROM packages WHERE os = 'linux' ORDER BY distro");
            f.release_options = column(c,
                                       "SELECT DISTINCT release FROM packages WHERE os = 'linux' "
                                       "AND ($1::text IS NULL OR distro = $1) ORDER BY release",
                                       {q.distro});
        }
        // The package list narrows by os, and under "linux" by distro and release too.
        const bool linux = q.os && *q.os == "linux";
        f.package_options =
            column(c,
                   "SELECT DISTINCT package FROM packages WHERE ($1::text IS NULL OR os = $1) "
                   "AND ($2::text IS NULL OR distro = $2) AND ($3::text IS NULL OR release = $3) "
                   "ORDER BY package",
                   {q.os, linux ? q.distro : std::nullopt, linux ? q.release : std::nullopt});
        return f;
    });
}

std::vector<PackageRecord> PostgresIndex::list(const ListQuery& q) {
    Params params = {q.package, q.os, q.distro, q.release};
    if (!can_match(params))
        return {};
    static const std::string sql = std::string("SELECT ") + kRecordColumns +
                                   " FROM packages WHERE package = $1"
                                   " AND ($2::text IS NULL OR os = $2)"
                                   " AND ($3::text IS NULL OR distro = $3)"
                                   " AND ($4::text IS NULL OR release = $4)";
    return with_connection([&](PGconn* c) {
        ResultPtr r = run(c, sql.c_str(), params);
        std::vector<PackageRecord> out;
        for (int i = 0, n = PQntuples(r.get()); i < n; ++i)
            out.push_back(read_record(r.get(), i));
        return out;
    });
}

std::uint64_t PostgresIndex::count() {
    return with_connection([&](PGconn* c) {
        ResultPtr r = run(c, "SELECT count(*) FROM packages");
        return number(r.get(), 0, 0);
    });
}

}  // namespace qserver
