/*
 * Keeps package records, pending removals and named snapshots in a PostgreSQL database, over a
 * pool of connections that threads share under one mutex. Opening checks the URI, connects, checks
 * the encoding and migrates the schema before that connection enters the pool. Queries are lambdas
 * handed to with_connection, which lends a connection and runs the lambda a second time if the
 * first connection was lost. The error kinds that run sets steer that retry. Path locks stay
 * outside the pool, on sessions of their own.
 */
#include "postgres_index.h"

#include "transaction.h"

#include "base/test_steps.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace qserver {
inline namespace index {

namespace {

// The connection broke (server gone, network lost): the work may be tried again elsewhere. A kind
// of its own besides IndexFailure's, seen only inside this file.
enum class ConnectionFailure { lost };
// with_connection compares an error's kind with this value to decide on a second attempt. Where an
// error leaves this file, the kind is replaced by kIndexUnavailable or only the message is passed
// on.
constexpr ConnectionFailure kConnectionLost = ConnectionFailure::lost;

using ResultPtr = base::Owner<PGresult, PQclear>;

// libpq's messages span lines ("...failed: Connection refused\n\tIs the server running..."):
// one line, its lines joined with "; ".
std::string one_line(const char* text) {
    // out holds the lines finished so far and line the one being read. "failed: refused\n\tIs it
    // running?\n" becomes "failed: refused; Is it running?".
    std::string out, line;
    auto flush = [&] {
        auto first = line.find_first_not_of(" \t\r");
        auto last = line.find_last_not_of(" \t\r");
        // A blank line adds nothing, so the newline that ends libpq's messages leaves no trailing
        // "; ".
        if (first != std::string::npos)
            out += (out.empty() ? "" : "; ") + line.substr(first, last - first + 1);
        line.clear();
    };
    // A null text is read as an empty one and so ends as "unknown error".
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\n')
            flush();
        else
            line.push_back(*p == '\t' ? ' ' : *p);
    }
    // The last line may have no newline after it, so it is added here.
    flush();
    return out.empty() ? "unknown error" : out;
}

// Lost connections show as a broken connection, or as the server's "connection exception" (08...)
// and "operator intervention" (57P..., e.g. shutting down) error classes.
bool connection_lost(PGconn* c, const PGresult* r) {
    // The connection's own status is asked first, because a dropped connection may leave no result
    // at all, or one without an SQLSTATE.
    if (PQstatus(c) == CONNECTION_BAD)
        return true;
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    // Without an SQLSTATE, a missing result counts as a lost connection. A result that has none,
    // on a connection still up, is an ordinary failure.
    if (!state)
        return r == nullptr;
    std::string s = state;
    // rfind with position 0 tests the prefix only: "08006" and "57P01" match, while "57014", a
    // cancelled query, does not and is not tried again.
    return s.rfind("08", 0) == 0 || s.rfind("57P", 0) == 0;
}

// The database server's disk is full (SQLSTATE 53100, disk_full).
bool disk_full(const PGresult* r) {
    // No result, or one without an SQLSTATE, counts as not full, so run then reports the general
    // kIndexFailed.
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return state && std::string_view(state) == "53100";
}

// Every statement is a fixed text; values from requests only ever reach the server as bound
// parameters (unset ones as NULL), in text form.
using Params = std::vector<std::optional<std::string>>;

// Runs one statement and sorts its failure into lost, full or failed. PQexecParams takes a single
// command per call, which is why the migrations list their statements one by one. The returned
// result owns the cells that PQgetvalue points into, so it must outlive their use.
base::Result<ResultPtr> run(PGconn* c, const char* sql, const Params& params = {}) {
    // The array borrows the strings of params, which live until the call returns. libpq reads each
    // one up to its first NUL, hence can_match below.
    std::vector<const char*> values;
    for (const auto& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    // No parameter types are given, so the server infers them from the statement. That is why
    // optional filters write $2::text, as a bare "$2 IS NULL" tells it no type. The null lengths
    // and formats and the final 0 mean text both ways.
    ResultPtr r(PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
    // libpq gives a null result when it is out of memory or could not send the command; that is
    // handled as a fatal error.
    ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
        return r;
    // A result carries its own message; without one, the connection holds the last error.
    std::string why = one_line(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(c));
    // The lost connection is tested before the full disk because it is the one failure that
    // with_connection tries again.
    if (connection_lost(c, r.get()))
        return base::fail(kConnectionLost, why);
    return base::fail(disk_full(r.get()) ? kIndexFull : kIndexFailed, "index query failed: " + why);
}

// The form in which Transaction gets its way to run statements, as a template argument. Rows are
// dropped but the error is passed on whole, so a connection lost during such a statement is still
// known as lost.
base::Result<void> run_statement(PGconn* c, const char* sql) {
    auto done = run(c, sql);
    if (!done)
        return std::unexpected(done.error());
    return {};
}

using PostgresTransaction = Transaction<PGconn*, run_statement>;

// Stored values never hold NUL (the name rules refuse it) and text parameters cannot carry one:
// a statement narrowed by such a value matches nothing and need not run.
bool can_match(const Params& params) {
    // Unset parameters pass, since they are sent as NULL. Without this test "a\0b" would reach the
    // server as "a" and could match another record.
    for (const auto& p : params)
        if (p && p->find('\0') != std::string::npos)
            return false;
    return true;
}

// Gives the first column of the rows as strings. Parameters that cannot match give an empty list
// without a query, the same answer the server would come to.
base::Result<std::vector<std::string>> column(PGconn* c, const char* sql,
                                              const Params& params = {}) {
    std::vector<std::string> out;
    if (!can_match(params))
        return out;
    auto result = run(c, sql, params);
    if (!result)
        return std::unexpected(result.error());
    const ResultPtr& r = *result;
    for (int i = 0, n = PQntuples(r.get()); i < n; ++i)
        out.emplace_back(PQgetvalue(r.get(), i, 0),
                         static_cast<std::size_t>(PQgetlength(r.get(), i, 0)));
    return out;
}

// Reads a cell in text form as an unsigned number. from_chars leaves v at 0 when the cell does not
// start with a digit or its number does not fit, so NULL, which libpq shows as an empty text, and
// negative values read as 0.
std::uint64_t number(const PGresult* r, int row, int col) {
    const char* p = PQgetvalue(r, row, col);
    std::uint64_t v = 0;
    std::from_chars(p, p + PQgetlength(r, row, col), v);
    return v;
}

// read_record reads these by position, 0 to 9, so the two must change together. Queries that also
// need a date append it as column 10.
constexpr const char* kRecordColumns =
    "os, distro, release, package, version, filename, checksum_filename, stored_path, sha256, size";

// Needs a row whose statement selects kRecordColumns first. It leaves the record's recorded time
// alone; callers that select the date set it themselves.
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
    {
        // The root whose files the records describe: one row, written by the first server.
        R"sql(CREATE TABLE index_root (
  one     boolean PRIMARY KEY DEFAULT true CHECK (one),
  root_id text COLLATE "C" NOT NULL
))sql",
    },
    {
        // Removals under way (a record dropped, its file perhaps not yet), and the frozen sets of
        // packages of a release that snapshots name.
        R"sql(CREATE TABLE removals (
  stored_path       text COLLATE "C" PRIMARY KEY,
  sha256            text COLLATE "C" NOT NULL,
  removed_at        timestamptz NOT NULL DEFAULT now()
))sql",
        R"sql(CREATE TABLE snapshots (
  id                bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  distro            text COLLATE "C" NOT NULL,
  release           text COLLATE "C" NOT NULL,
  name              text COLLATE "C" NOT NULL,
  created_at        bigint NOT NULL DEFAULT floor(extract(epoch FROM now()))::bigint,
  UNIQUE (distro, release, name)
))sql",
        R"sql(CREATE TABLE snapshot_packages (
  snapshot_id       bigint NOT NULL REFERENCES snapshots (id) ON DELETE CASCADE,
  package           text COLLATE "C" NOT NULL,
  version           text COLLATE "C" NOT NULL,
  filename          text COLLATE "C" NOT NULL,
  checksum_filename text COLLATE "C" NOT NULL,
  stored_path       text COLLATE "C" NOT NULL,
  sha256            text COLLATE "C" NOT NULL,
  size              bigint NOT NULL CHECK (size >= 0),
  recorded_at       bigint NOT NULL,
  PRIMARY KEY (snapshot_id, stored_path)
))sql",
        "CREATE INDEX snapshot_packages_by_digest ON snapshot_packages (sha256)",
    },
    {
        // When each release last lost or changed a record. A release's published date is the
        // later of this and its newest record: apt keeps its lists when a repository's date goes
        // back, so a removal of the newest package must not make it older. Kept by a trigger,
        // whatever statement drops a record, on the database's one clock for every server.
        R"sql(CREATE TABLE release_changes (
  os                text COLLATE "C" NOT NULL,
  distro            text COLLATE "C" NOT NULL,
  release           text COLLATE "C" NOT NULL,
  changed_at        bigint NOT NULL,
  PRIMARY KEY (os, distro, release)
))sql",
        R"sql(CREATE FUNCTION note_release_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  INSERT INTO release_changes (os, distro, release, changed_at)
  VALUES (OLD.os, OLD.distro, OLD.release, floor(extract(epoch FROM now()))::bigint)
  ON CONFLICT (os, distro, release)
  DO UPDATE SET changed_at = greatest(release_changes.changed_at, EXCLUDED.changed_at);
  RETURN NULL;
END $$)sql",
        "CREATE TRIGGER packages_changed AFTER DELETE OR UPDATE ON packages FOR EACH ROW "
        "EXECUTE FUNCTION note_release_change()",
    },
    {
        // Each linux release's change number, and the stored paths of its latest changes by
        // number, so that a view reads only what changed since the state it holds. The number is
        // taken under the row lock of the release's row, held until the change commits: the
        // numbers of one release commit in their order, so a reader that sees number N sees
        // every change up to N. The log keeps a release's last 65536 changes; a view further
        // behind reads the release whole.
        R"sql(CREATE TABLE release_versions (
  distro            text COLLATE "C" NOT NULL,
  release           text COLLATE "C" NOT NULL,
  seq               bigint NOT NULL,
  PRIMARY KEY (distro, release)
))sql",
        R"sql(CREATE TABLE release_change_log (
  distro            text COLLATE "C" NOT NULL,
  release           text COLLATE "C" NOT NULL,
  seq               bigint NOT NULL,
  stored_path       text COLLATE "C" NOT NULL,
  PRIMARY KEY (distro, release, seq)
))sql",
        R"sql(CREATE FUNCTION log_release_change() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  changed packages%ROWTYPE;
  number bigint;
BEGIN
  IF TG_OP = 'DELETE' THEN changed := OLD; ELSE changed := NEW; END IF;
  IF changed.os <> 'linux' THEN RETURN NULL; END IF;
  INSERT INTO release_versions (distro, release, seq) VALUES (changed.distro, changed.release, 1)
  ON CONFLICT (distro, release) DO UPDATE SET seq = release_versions.seq + 1
  RETURNING seq INTO number;
  INSERT INTO release_change_log (distro, release, seq, stored_path)
  VALUES (changed.distro, changed.release, number, changed.stored_path);
  DELETE FROM release_change_log
  WHERE distro = changed.distro AND release = changed.release AND seq <= number - 65536;
  RETURN NULL;
END $$)sql",
        "CREATE TRIGGER packages_logged AFTER INSERT OR DELETE OR UPDATE ON packages FOR EACH ROW "
        "EXECUTE FUNCTION log_release_change()",
    },
};

// Any fixed number: servers starting together take it to migrate one after the other.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7243917356019437)";

// "host:port/db" of a connection URI, for messages (never its password).
using ConninfoPtr = base::Owner<PQconninfoOption, PQconninfoFree>;
using PqTextPtr = base::Owner<char, PQfreemem>;

// Lets libpq split the URI and copies out the host, port and database only, so the password cannot
// slip into a message. Host db1, port 5433 and database pkg give "db1:5433/pkg"; with none of them
// set the text is "localhost".
std::string describe(const std::string& uri) {
    char* err = nullptr;
    // libpq allocates both the options and the error text, so each gets an owner at once, though
    // the error text is not shown here.
    ConninfoPtr opts(PQconninfoParse(uri.c_str(), &err));
    PqTextPtr error(err);
    if (!opts)
        return "(unreadable connection URI)";
    std::string host, port, db;
    // The array ends with an entry whose keyword is null. Options the URI does not set have a null
    // value and are read as empty.
    for (PQconninfoOption* o = opts.get(); o->keyword; ++o) {
        std::string k = o->keyword;
        std::string v = o->val ? o->val : "";
        // The first of host and hostaddr that is not empty, in the array's order, is the one
        // shown.
        if (k == "host" && host.empty())
            host = v;
        else if (k == "hostaddr" && host.empty())
            host = v;
        else if (k == "port")
            port = v;
        else if (k == "dbname")
            db = v;
    }
    std::string out = host.empty() ? "localhost" : host;
    if (!port.empty())
        out += ":" + port;
    if (!db.empty())
        out += "/" + db;
    return out;
}

}  // namespace

// where_ is built from uri_ because the parameter has been moved from by then. This needs uri_
// declared before where_ in the class, since members are initialized in the order of their
// declaration.
PostgresIndex::PostgresIndex(std::string uri, unsigned max_connections)
    : uri_(std::move(uri)), where_(describe(uri_)), max_connections_(max_connections) {}

// Gives out an index only once set_up has succeeded, so callers do not meet one whose schema is
// missing or out of date. On failure the half-made object is destroyed here.
base::Result<std::unique_ptr<PostgresIndex>> PostgresIndex::open(std::string uri,
                                                                 unsigned max_connections) {
    std::unique_ptr<PostgresIndex> index(new PostgresIndex(std::move(uri), max_connections));
    if (auto ready = index->set_up(); !ready)
        return std::unexpected(ready.error());
    return index;
}

// Runs before open hands the index to anyone, which is why it changes open_ and idle_ without
// taking the mutex.
base::Result<void> PostgresIndex::set_up() {
    char* err = nullptr;
    // Parsing here tells a malformed URI from a server that cannot be reached. The options are not
    // used further, as connect gives libpq the URI itself.
    ConninfoPtr opts(PQconninfoParse(uri_.c_str(), &err));
    PqTextPtr error(err);
    if (!opts)
        return base::fail("bad index URI: " + one_line(error.get()));
    // migrate uses the version as an index into kMigrations, so a history that is too short would
    // be read past its end, and one too long would leave its last entries unrun.
    if (kMigrations.size() != kSchemaVersion)
        return base::fail("internal error: the schema history does not reach its version");
    auto connected = connect();
    if (!connected)
        return std::unexpected(connected.error());
    ConnectionPtr c = std::move(*connected);
    // Joins the encoding test and the migration so that a failure of either gets the same prefix
    // naming the database.
    auto check = [&]() -> base::Result<void> {
        // connect fixes the client's encoding as UTF-8. A database in another encoding would
        // convert the text and refuse characters it has no code for.
        auto enc = run(c.get(), "SHOW server_encoding");
        if (!enc)
            return std::unexpected(enc.error());
        std::string encoding = PQgetvalue(enc->get(), 0, 0);
        if (encoding != "UTF8")
            return base::fail("the database uses the " + encoding +
                              " encoding; the index needs UTF8");
        return migrate(c.get());
    };
    // Only the message is taken over, so a kConnectionLost kind from run ends here. The connection
    // closes on this return and does not enter the pool.
    if (auto checked = check(); !checked)
        return base::fail("cannot use the index at " + where_ + ": " + checked.error().message);
    // open_ counts idle and lent connections together, so the first idle one is counted as well.
    open_ = 1;
    idle_.push_back(std::move(c));
    return {};
}

// Destroying idle_ closes the pooled connections. Calls under way must have ended by then, since
// release still uses the mutex and the counts.
PostgresIndex::~PostgresIndex() = default;

// Opens a session without touching the pool's counts. acquire reserves a place before it calls
// this, while lock_path and try_lock_path use it directly, so their sessions do not count towards
// max_connections_.
base::Result<PostgresIndex::ConnectionPtr> PostgresIndex::connect() {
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
    // Values pair with keys by position, and both arrays end with null. A silent peer is probed
    // after 15 idle seconds, then 4 probes go out 5 seconds apart: 15 + 4 * 5 = 35 seconds until
    // it counts as gone. Sent data may stay unacknowledged for 30000 milliseconds.
    const char* values[] = {"10",    "quorvel-server", "15",   "5",    "4",
                            "30000", uri_.c_str(),     "UTF8", nullptr};
    // The last argument, 1, lets dbname hold a whole connection URI, which is expanded at that
    // place in the list. Hence the timeouts stand before it and client_encoding after it.
    ConnectionPtr c(PQconnectdbParams(keys, values, 1));
    // The pointer is null only when libpq runs out of memory. A failed connection is still an
    // object to be closed, and its message must be read before its owner does so.
    if (!c || PQstatus(c.get()) != CONNECTION_OK)
        return base::fail(kIndexUnavailable,
                          "cannot connect to the index at " + where_ + ": " +
                              one_line(c ? PQerrorMessage(c.get()) : "out of memory"));
    // The server's notices ("relation ... already exists, skipping") are not the log's business.
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    return c;
}

// Brings the schema to kSchemaVersion inside one transaction. PostgreSQL undoes schema changes on
// rollback too, so a step that fails leaves the database at the version it had.
base::Result<void> PostgresIndex::migrate(PGconn* c) {
    auto transaction = PostgresTransaction::begin(c);
    if (!transaction)
        return std::unexpected(transaction.error());
    // The lock comes first, since two servers that create the same table at once can collide even
    // with IF NOT EXISTS. It belongs to the transaction and ends with it, without an unlock.
    for (const char* sql :
         {kMigrationLock, "CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)"})
        if (auto done = run(c, sql); !done)
            return std::unexpected(done.error());
    // An empty table gives 0, so a new database runs the whole history. At the default isolation
    // level a server that waited for the lock sees here the version that the one before it
    // committed.
    auto r = run(c, "SELECT coalesce(max(version), 0) FROM schema_version");
    if (!r)
        return std::unexpected(r.error());
    int version = static_cast<int>(number(r->get(), 0, 0));
    // Refused before anything is migrated: the history holds steps upward only, and the tables of
    // a newer schema are not known here.
    if (version > kSchemaVersion)
        return base::fail("its schema is version " + std::to_string(version) +
                          ", newer than this server's " + std::to_string(kSchemaVersion));
    // Starts at the entry that leads on from the stored version. With the five entries above, a
    // database at version 3 runs entries 3 and 4 and ends at 5.
    for (int v = version; v < kSchemaVersion; ++v)
        for (const char* statement : kMigrations[static_cast<std::size_t>(v)])
            if (auto done = run(c, statement); !done)
                return std::unexpected(done.error());
    // Deleting before inserting keeps the table at one row. A database already up to date skips
    // this and is not written to.
    if (version < kSchemaVersion) {
        if (auto done = run(c, "DELETE FROM schema_version"); !done)
            return std::unexpected(done.error());
        if (auto done = run(c, "INSERT INTO schema_version (version) VALUES ($1)",
                            {std::to_string(kSchemaVersion)});
            !done)
            return std::unexpected(done.error());
    }
    // Tables, triggers and the new version become visible to others together, and the migration
    // lock is let go with them.
    return transaction->commit();
}

// Lends an idle connection, or opens a new one while fewer than max_connections_ are open. The
// caller must hand it back through release, or its place stays taken.
base::Result<PostgresIndex::ConnectionPtr> PostgresIndex::acquire() {
    {
        std::unique_lock lock(mutex_);
        // Waits without a time limit. The condition is tested again on waking, because another
        // thread may have taken the free place first.
        returned_.wait(lock, [&] { return !idle_.empty() || open_ < max_connections_; });
        if (!idle_.empty()) {
            // release also adds at the back, so the connection used last goes out first.
            ConnectionPtr c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
        // The place is counted before the mutex is let go. Connecting may take seconds and runs
        // unlocked, yet other threads cannot exceed the limit meanwhile.
        ++open_;
    }
    auto c = connect();
    // The reserved place is given back, and one waiting thread is woken to try for itself.
    if (!c) {
        std::lock_guard lock(mutex_);
        --open_;
        returned_.notify_one();
    }
    return c;
}

// Takes back a lent connection, or null for one the caller has closed already. In both cases a
// waiter can go on: either a connection is idle or open_ has room again.
void PostgresIndex::release(ConnectionPtr c) {
    std::lock_guard lock(mutex_);
    // A connection left inside a transaction or broken is not handed out again.
    if (c && PQstatus(c.get()) == CONNECTION_OK && PQtransactionStatus(c.get()) == PQTRANS_IDLE)
        idle_.push_back(std::move(c));
    else
        --open_;
    returned_.notify_one();
}

// Called after a connection was lost, when the idle ones may have broken with it. Lent connections
// stay counted in open_ until their own release.
void PostgresIndex::drop_idle() {
    std::lock_guard lock(mutex_);
    open_ -= static_cast<unsigned>(idle_.size());
    idle_.clear();
    // Several places may have come free at once, so all waiters are woken.
    returned_.notify_all();
}

// Lends work a connection and returns what it returns, with one more try when the connection is
// lost. work may therefore run twice and must be able to start over. It must not keep the
// connection after it returns.
template <typename Work>
auto PostgresIndex::with_connection(Work&& work) -> decltype(work(nullptr)) {
    for (int attempt = 1;; ++attempt) {
        auto c = acquire();  // unavailable when the server cannot be reached
        if (!c)
            return std::unexpected(c.error());
        auto result = work(c->get());
        // A result, or an error other than a lost connection, is final. Statements that failed for
        // their own reasons are not repeated, and release decides whether the connection can still
        // be used.
        if (result || result.error().kind != kConnectionLost) {
            release(std::move(*c));
            return result;
        }
        // Closed before its place is given up, so a thread woken by release does not open one more
        // than the limit allows.
        c->reset();
        release(nullptr);
        drop_idle();
        // After a second loss the error takes the kind kIndexUnavailable, the one that connect
        // gives for a server it cannot reach.
        if (attempt == 2)
            return base::fail(kIndexUnavailable, "lost the connection to the index at " + where_ +
                                                     ": " + result.error().message);
    }
}

// No record is an empty optional and not an error. stored_path is unique in the table, so there is
// one row at most.
base::Result<std::optional<PackageRecord>> PostgresIndex::find(const std::string& stored_path) {
    Params params = {stored_path};
    if (!can_match(params))
        return std::nullopt;
    // The text is the same for all calls and is built once. C++ makes the first initialization of
    // a local static safe between threads.
    static const std::string sql =
        std::string("SELECT ") + kRecordColumns + " FROM packages WHERE stored_path = $1";
    return with_connection([&](PGconn* c) -> base::Result<std::optional<PackageRecord>> {
        auto r = run(c, sql.c_str(), params);
        if (!r)
            return std::unexpected(r.error());
        if (PQntuples(r->get()) == 0)
            return std::nullopt;
        return read_record(r->get(), 0);
    });
}

// Gives true when the record was added. It gives false when another record has the same stored
// path, or the same os, distro, release, package, version and filename.
base::Result<bool> PostgresIndex::insert(const PackageRecord& r) {
    // The order must follow $1 to $10 in the statement. The size column is a signed bigint, so the
    // server refuses a size above 2^63 - 1 with an error.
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
    // A lookup may answer that nothing matches, but here false would mean that the record exists
    // already, so this is an error.
    if (!can_match(params))
        return base::fail("index insert failed: a value holds a NUL character");
    // One statement is one transaction. The unique constraints decide between servers racing
    // for one path: the loser adds nothing.
    return with_connection([&](PGconn* c) -> base::Result<bool> {
        auto res = run(c,
                       "INSERT INTO packages (os, distro, release, package, version, "
                       "filename, checksum_filename, stored_path, sha256, size) "
                       "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
                       "ON CONFLICT DO NOTHING",
                       params);
        if (!res)
            return std::unexpected(res.error());
        // PQcmdTuples gives the count of affected rows as text: "1" when added, "0" when a
        // conflict left the row out.
        return std::string(PQcmdTuples(res->get())) == "1";
    });
}

// Changes the record only while it still has old_sha256. Of two callers that start from the same
// digest, the second waits for the first one's row lock, tests the digest again and gets false.
// The update also fires the triggers that date and log the release's change.
base::Result<bool> PostgresIndex::replace_digest(const std::string& stored_path,
                                                 const std::string& old_sha256,
                                                 const std::string& sha256, std::uint64_t size) {
    // The new digest is $1 and the old one $4, an order that differs from this method's arguments.
    Params params = {sha256, std::to_string(size), stored_path, old_sha256};
    if (!can_match(params))
        return false;
    return with_connection([&](PGconn* c) -> base::Result<bool> {
        auto res = run(c,
                       "UPDATE packages SET sha256 = $1, size = $2 WHERE stored_path = $3 AND "
                       "sha256 = $4",
                       params);
        if (!res)
            return std::unexpected(res.error());
        return std::string(PQcmdTuples(res->get())) == "1";
    });
}

// The digest must match too, so a record whose file was replaced in the meantime stays and the
// answer is false. No note goes into removals; begin_removal is the variant that leaves one.
base::Result<bool> PostgresIndex::remove(const std::string& stored_path,
                                         const std::string& sha256) {
    Params params = {stored_path, sha256};
    if (!can_match(params))
        return false;
    return with_connection([&](PGconn* c) -> base::Result<bool> {
        auto res = run(c, "DELETE FROM packages WHERE stored_path = $1 AND sha256 = $2", params);
        if (!res)
            return std::unexpected(res.error());
        return std::string(PQcmdTuples(res->get())) == "1";
    });
}

// Drops the record and notes its path and digest in removals, where the note stays until
// end_removal. A process that stops in between thus leaves a trace that pending_removals can find.
base::Result<bool> PostgresIndex::begin_removal(const std::string& stored_path,
                                                const std::string& sha256) {
    Params params = {stored_path, sha256};
    if (!can_match(params))
        return false;
    // One statement is one transaction: the record and its removal's note change together.
    return with_connection([&](PGconn* c) -> base::Result<bool> {
        auto res = run(c,
                       "WITH dropped AS (DELETE FROM packages WHERE stored_path = $1 AND "
                       "sha256 = $2 RETURNING stored_path, sha256) "
                       "INSERT INTO removals (stored_path, sha256) SELECT stored_path, sha256 "
                       "FROM dropped ON CONFLICT (stored_path) DO UPDATE SET sha256 = "
                       "EXCLUDED.sha256, removed_at = now()",
                       params);
        if (!res)
            return std::unexpected(res.error());
        // The count is that of the INSERT. It is "1" also when an older note for the same path was
        // overwritten, and "0" when no record had this path and digest.
        return std::string(PQcmdTuples(res->get())) == "1";
    });
}

// A note that is not there is no error, so calling this again after an unclear outcome does no
// harm.
base::Result<void> PostgresIndex::end_removal(const std::string& stored_path) {
    Params params = {stored_path};
    if (!can_match(params))
        return {};
    return with_connection([&](PGconn* c) -> base::Result<void> {
        auto res = run(c, "DELETE FROM removals WHERE stored_path = $1", params);
        if (!res)
            return std::unexpected(res.error());
        return {};
    });
}

// Gives the notes that begin_removal wrote and end_removal has not cleared yet, in no set order.
base::Result<std::vector<PendingRemoval>> PostgresIndex::pending_removals() {
    return with_connection([&](PGconn* c) -> base::Result<std::vector<PendingRemoval>> {
        auto r = run(c, "SELECT stored_path, sha256 FROM removals");
        if (!r)
            return std::unexpected(r.error());
        std::vector<PendingRemoval> out;
        // The cells are read as C strings, which takes them whole because PostgreSQL text cannot
        // hold a NUL.
        for (int i = 0, n = PQntuples(r->get()); i < n; ++i)
            out.push_back(PendingRemoval{PQgetvalue(r->get(), i, 0), PQgetvalue(r->get(), i, 1)});
        return out;
    });
}

// Gives the records of one os with the second each was added. The os must match, while distro,
// release and package narrow the result only when set.
base::Result<std::vector<DatedRecord>> PostgresIndex::dated_records(const RecordScope& scope) {
    Params params = {scope.os, scope.distro, scope.release, scope.package};
    if (!can_match(params))
        return std::vector<DatedRecord>{};
    // A filter that is not set is sent as NULL, which makes its "IS NULL" half true for all rows.
    // With only the distro set, the release and package conditions let everything through.
    static const std::string sql = std::string("SELECT ") + kRecordColumns +
                                   ", floor(extract(epoch FROM created_at))::bigint FROM packages"
                                   " WHERE os = $1"
                                   " AND ($2::text IS NULL OR distro = $2)"
                                   " AND ($3::text IS NULL OR release = $3)"
                                   " AND ($4::text IS NULL OR package = $4)";
    return with_connection([&](PGconn* c) -> base::Result<std::vector<DatedRecord>> {
        auto r = run(c, sql.c_str(), params);
        if (!r)
            return std::unexpected(r.error());
        std::vector<DatedRecord> out;
        // Column 10 is the date, right after the ten columns that read_record takes.
        for (int i = 0, n = PQntuples(r->get()); i < n; ++i)
            out.push_back(DatedRecord{read_record(r->get(), i),
                                      static_cast<std::int64_t>(number(r->get(), i, 10))});
        return out;
    });
}

// Loads the whole table into memory, in whatever order the server returns it.
base::Result<std::vector<PackageRecord>> PostgresIndex::all() {
    static const std::string sql = std::string("SELECT ") + kRecordColumns + " FROM packages";
    return with_connection([&](PGconn* c) -> base::Result<std::vector<PackageRecord>> {
        auto r = run(c, sql.c_str());
        if (!r)
            return std::unexpected(r.error());
        std::vector<PackageRecord> out;
        for (int i = 0, n = PQntuples(r->get()); i < n; ++i)
            out.push_back(read_record(r->get(), i));
        return out;
    });
}

// Builds the choices for narrowing a search. The lists come from separate statements, each of
// which sees the table as it is when that statement starts.
base::Result<FilterOptions> PostgresIndex::filters(const FilterQuery& q) {
    return with_connection([&](PGconn* c) -> base::Result<FilterOptions> {
        FilterOptions f;
        auto os = column(c, "SELECT DISTINCT os FROM packages ORDER BY os");
        if (!os)
            return std::unexpected(os.error());
        f.os_options = std::move(*os);
        // Under an os other than "linux" the distro and release lists stay empty. With no os
        // chosen they are filled from the linux records.
        if (!q.os || *q.os == "linux") {
            auto distros = column(
                c, "SELECT DISTINCT distro FROM packages WHERE os = 'linux' ORDER BY distro");
            if (!distros)
                return std::unexpected(distros.error());
            f.distro_options = std::move(*distros);
            // An unset distro is sent as NULL and gives the releases of all distros.
            auto releases = column(c,
                                   "SELECT DISTINCT release FROM packages WHERE os = 'linux' "
                                   "AND ($1::text IS NULL OR distro = $1) ORDER BY release",
                                   {q.distro});
            if (!releases)
                return std::unexpected(releases.error());
            f.release_options = std::move(*releases);
        }
        // The package list narrows by os, and under "linux" by distro and release too.
        const bool linux = q.os && *q.os == "linux";
        // linux is false when no os is chosen, so a distro or release given without one is sent as
        // NULL and does not narrow the packages. This differs from the release list, where the
        // distro counts even then.
        auto packages =
            column(c,
                   "SELECT DISTINCT package FROM packages WHERE ($1::text IS NULL OR os = $1) "
                   "AND ($2::text IS NULL OR distro = $2) AND ($3::text IS NULL OR release = $3) "
                   "ORDER BY package",
                   {q.os, linux ? q.distro : std::nullopt, linux ? q.release : std::nullopt});
        if (!packages)
            return std::unexpected(packages.error());
        f.package_options = std::move(*packages);
        return f;
    });
}

// The package must match exactly; os, distro and release are optional and switch their conditions
// off when NULL. The rows come in no set order.
base::Result<std::vector<PackageRecord>> PostgresIndex::list(const ListQuery& q) {
    Params params = {q.package, q.os, q.distro, q.release};
    if (!can_match(params))
        return std::vector<PackageRecord>{};
    static const std::string sql = std::string("SELECT ") + kRecordColumns +
                                   " FROM packages WHERE package = $1"
                                   " AND ($2::text IS NULL OR os = $2)"
                                   " AND ($3::text IS NULL OR distro = $3)"
                                   " AND ($4::text IS NULL OR release = $4)";
    return with_connection([&](PGconn* c) -> base::Result<std::vector<PackageRecord>> {
        auto r = run(c, sql.c_str(), params);
        if (!r)
            return std::unexpected(r.error());
        std::vector<PackageRecord> out;
        for (int i = 0, n = PQntuples(r->get()); i < n; ++i)
            out.push_back(read_record(r->get(), i));
        return out;
    });
}

// Gives a linux release's records, and in newest the later of its newest record and its last
// removal or update, in seconds since 1970.
base::Result<std::vector<PackageRecord>> PostgresIndex::release_records(const std::string& distro,
                                                                        const std::string& release,
                                                                        std::int64_t& newest) {
    Params params = {distro, release};
    // Set before the first return, so a release that has had neither records nor changes reports
    // 0.
    newest = 0;
    if (!can_match(params))
        return std::vector<PackageRecord>{};
    static const std::string sql = std::string("SELECT ") + kRecordColumns +
                                   ", floor(extract(epoch FROM created_at))::bigint FROM packages"
                                   " WHERE os = 'linux' AND distro = $1 AND release = $2";
    return with_connection([&](PGconn* c) -> base::Result<std::vector<PackageRecord>> {
        auto r = run(c, sql.c_str(), params);
        if (!r)
            return std::unexpected(r.error());
        std::vector<PackageRecord> out;
        for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
            out.push_back(read_record(r->get(), i));
            out.back().recorded = static_cast<std::int64_t>(number(r->get(), i, 10));
            newest = std::max(newest, out.back().recorded);
        }
        // The records alone would let the date go back. With records of times 100 and 200,
        // removing the second at 300 leaves 100 as the newest record, but changed_at holds 300 and
        // wins.
        auto changed = run(c,
                           "SELECT changed_at FROM release_changes WHERE os = 'linux' AND "
                           "distro = $1 AND release = $2",
                           params);
        if (!changed)
            return std::unexpected(changed.error());
        // There is no row for a release that has not yet lost or changed a record; inserts alone
        // do not write one.
        if (PQntuples(changed->get()) == 1)
            newest = std::max(newest, static_cast<std::int64_t>(number(changed->get(), 0, 0)));
        return out;
    });
}

// Reads a linux release whole, or only what changed after the number since, if the log still
// reaches back that far. In a partial read, changed lists the paths touched, and records holds the
// current record of those that still have one.
base::Result<ReleaseRead> PostgresIndex::read_release(const std::string& distro,
                                                      const std::string& release,
                                                      std::optional<std::uint64_t> since) {
    Params params = {distro, release};
    if (!can_match(params))
        return ReleaseRead{};
    static const std::string records_sql =
        std::string("SELECT ") + kRecordColumns +
        ", floor(extract(epoch FROM created_at))::bigint FROM packages"
        " WHERE os = 'linux' AND distro = $1 AND release = $2";
    // DISTINCT joins several changes of one path into one row. The LEFT JOIN keeps a path whose
    // record has been removed, with NULL in the record's columns.
    static const std::string changed_sql =
        "SELECT c.stored_path, p.os, p.distro, p.release, p.package, p.version, p.filename, "
        "p.checksum_filename, p.stored_path, p.sha256, p.size, "
        "floor(extract(epoch FROM p.created_at))::bigint FROM (SELECT DISTINCT stored_path "
        "FROM release_change_log WHERE distro = $1 AND release = $2 AND seq > $3) c "
        "LEFT JOIN packages p ON p.stored_path = c.stored_path";
    return with_connection([&](PGconn* c) -> base::Result<ReleaseRead> {
        // One snapshot of the database for the change number, the log and the records.
        auto transaction =
            PostgresTransaction::begin(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        // The returns below do not commit, as a read-only transaction has nothing to keep. It must
        // still end before the lambda returns, because release keeps only connections outside a
        // transaction.
        if (!transaction)
            return std::unexpected(transaction.error());
        // The three values default to 0, so there is one row even for a release that has no
        // changes logged.
        auto head = run(c,
                        "SELECT coalesce((SELECT seq FROM release_versions WHERE distro = $1 AND "
                        "release = $2), 0), coalesce((SELECT min(seq) FROM release_change_log "
                        "WHERE distro = $1 AND release = $2), 0), coalesce((SELECT changed_at "
                        "FROM release_changes WHERE os = 'linux' AND distro = $1 AND "
                        "release = $2), 0)",
                        params);
        if (!head)
            return std::unexpected(head.error());
        ReleaseRead read;
        // now is the release's latest change number, not a time, and oldest is the lowest number
        // still in the log, or 0 when the log is empty.
        const std::uint64_t now = number(head->get(), 0, 0), oldest = number(head->get(), 0, 1);
        const auto changed_at = static_cast<std::int64_t>(number(head->get(), 0, 2));
        read.version = now;
        // A partial read needs all changes from since + 1 on. At number 70000 the log begins at
        // 70000 - 65536 + 1 = 4465, so since 4464 is enough while 4463 misses a change and reads
        // the release whole. A since above now does not belong to this history and also reads the
        // whole.
        if (since && *since <= now && (*since == now || (oldest > 0 && oldest <= *since + 1))) {
            read.whole = false;
            // Here newest covers only the last removal or update. The times of added records come
            // with the records themselves, in recorded.
            read.newest = changed_at;
            if (*since == now)
                return read;
            auto r = run(c, changed_sql.c_str(), {distro, release, std::to_string(*since)});
            if (!r)
                return std::unexpected(r.error());
            for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
                // Column 0 comes from the log and is there even when the record is not.
                read.changed.emplace_back(PQgetvalue(r->get(), i, 0),
                                          static_cast<std::size_t>(PQgetlength(r->get(), i, 0)));
                // os is NOT NULL in packages, so a NULL here can only mean that the join found no
                // record.
                if (PQgetisnull(r->get(), i, 1))
                    continue;  // the record is gone
                // The record's columns follow the path.
                PackageRecord rec;
                // read_record cannot be used, since the path in front moves all columns up by one:
                // texts are 1 to 9, the size is 10 and the date 11.
                auto text = [&](int col) {
                    return std::string(PQgetvalue(r->get(), i, col),
                                       static_cast<std::size_t>(PQgetlength(r->get(), i, col)));
                };
                for (auto [col, field] : {std::pair{1, &rec.os},
                                          {2, &rec.distro},
                                          {3, &rec.release},
                                          {4, &rec.package},
                                          {5, &rec.version},
                                          {6, &rec.filename},
                                          {7, &rec.checksum_filename},
                                          {8, &rec.stored_path},
                                          {9, &rec.sha256}})
                    *field = text(col);
                rec.size = number(r->get(), i, 10);
                rec.recorded = static_cast<std::int64_t>(number(r->get(), i, 11));
                read.records.push_back(std::move(rec));
            }
            return read;
        }
        // Reached without since, or when the log cannot bridge the gap. The changed list stays
        // empty, and records holds the complete release.
        auto r = run(c, records_sql.c_str(), params);
        if (!r)
            return std::unexpected(r.error());
        for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
            read.records.push_back(read_record(r->get(), i));
            read.records.back().recorded = static_cast<std::int64_t>(number(r->get(), i, 10));
            read.newest = std::max(read.newest, read.records.back().recorded);
        }
        // The same rule as in release_records: the later of the newest record and the last removal
        // or update.
        read.newest = std::max(read.newest, changed_at);
        return read;
    });
}

// Freezes the present records of a linux release under a name and gives their number. An empty
// optional means that the release already has a snapshot of that name.
base::Result<std::optional<std::uint64_t>> PostgresIndex::create_snapshot(
    const std::string& distro, const std::string& release, const std::string& name) {
    Params made = {distro, release, name};
    if (!can_match(made))
        return base::fail("index insert failed: a value holds a NUL character");
    return with_connection([&](PGconn* c) -> base::Result<std::optional<std::uint64_t>> {
        // The snapshot's row and its package rows are committed together, so other connections do
        // not see a snapshot that is only partly filled.
        auto transaction = PostgresTransaction::begin(c);
        if (!transaction)
            return std::unexpected(transaction.error());
        // If another server is adding the same name, this statement waits for its outcome. No row
        // comes back when the other one committed, and the name is free when it rolled back.
        auto id = run(c,
                      "INSERT INTO snapshots (distro, release, name) VALUES ($1, $2, $3) "
                      "ON CONFLICT DO NOTHING RETURNING id",
                      made);
        if (!id)
            return std::unexpected(id.error());
        if (PQntuples(id->get()) != 1)
            return std::nullopt;  // rolled back
        // The records named are locked until the commit (FOR SHARE): a removal on any server
        // waits for it and then finds the snapshot naming its bytes, or it dropped the record
        // first and the snapshot, reading again once the removal committed, does not name it.
        auto added = run(c,
                         "INSERT INTO snapshot_packages (snapshot_id, package, version, filename, "
                         "checksum_filename, stored_path, sha256, size, recorded_at) SELECT $1, "
                         "package, version, filename, checksum_filename, stored_path, sha256, "
                         "size, floor(extract(epoch FROM created_at))::bigint FROM (SELECT * FROM "
                         "packages WHERE os = 'linux' AND distro = $2 AND release = $3 FOR SHARE) "
                         "AS named",
                         {std::string(PQgetvalue(id->get(), 0, 0)), distro, release});
        if (!added)
            return std::unexpected(added.error());
        // The count of rows copied. A release without packages gives "0", and the snapshot is
        // still made: the answer is then 0, not an empty optional.
        const std::uint64_t named = std::stoull(PQcmdTuples(added->get()));
        // Reached with the snapshot written and its records locked but nothing committed, the
        // moment at which a removal elsewhere has to wait.
        base::pause_point("snapshot-recorded");
        if (auto committed = transaction->commit(); !committed)
            return std::unexpected(committed.error());
        return std::optional<std::uint64_t>(named);
    });
}

// Lists a release's snapshots sorted bytewise by name, with the time each was made and its number
// of packages. The count is a subquery, so a snapshot without packages is listed with 0.
base::Result<std::vector<SnapshotInfo>> PostgresIndex::snapshots(const std::string& distro,
                                                                 const std::string& release) {
    Params params = {distro, release};
    if (!can_match(params))
        return std::vector<SnapshotInfo>{};
    return with_connection([&](PGconn* c) -> base::Result<std::vector<SnapshotInfo>> {
        auto r = run(c,
                     "SELECT s.name, s.created_at, (SELECT count(*) FROM snapshot_packages p "
                     "WHERE p.snapshot_id = s.id) FROM snapshots s WHERE s.distro = $1 AND "
                     "s.release = $2 ORDER BY s.name",
                     params);
        if (!r)
            return std::unexpected(r.error());
        std::vector<SnapshotInfo> out;
        for (int i = 0, n = PQntuples(r->get()); i < n; ++i)
            out.push_back(SnapshotInfo{PQgetvalue(r->get(), i, 0),
                                       static_cast<std::int64_t>(number(r->get(), i, 1)),
                                       number(r->get(), i, 2)});
        return out;
    });
}

// An empty optional means there is no such snapshot, while an empty list means one that names no
// packages.
base::Result<std::optional<std::vector<PackageRecord>>> PostgresIndex::snapshot_records(
    const std::string& distro, const std::string& release, const std::string& name,
    std::int64_t& created) {
    Params params = {distro, release, name};
    if (!can_match(params))
        return std::nullopt;
    return with_connection(
        [&](PGconn* c) -> base::Result<std::optional<std::vector<PackageRecord>>> {
            auto found = run(c,
                             "SELECT id, created_at FROM snapshots WHERE distro = $1 AND "
                             "release = $2 AND name = $3",
                             params);
            if (!found)
                return std::unexpected(found.error());
            if (PQntuples(found->get()) != 1)
                return std::nullopt;
            // created is written only once the snapshot is found; otherwise the caller's value
            // stays as it was.
            created = static_cast<std::int64_t>(number(found->get(), 0, 1));
            auto r = run(c,
                         "SELECT package, version, filename, checksum_filename, stored_path, "
                         "sha256, size FROM snapshot_packages WHERE snapshot_id = $1",
                         {std::string(PQgetvalue(found->get(), 0, 0))});
            if (!r)
                return std::unexpected(r.error());
            std::vector<PackageRecord> out;
            for (int i = 0, n = PQntuples(r->get()); i < n; ++i) {
                auto text = [&](int col) {
                    return std::string(PQgetvalue(r->get(), i, col),
                                       static_cast<std::size_t>(PQgetlength(r->get(), i, col)));
                };
                // The package rows do not store os, distro or release. The last two are the
                // caller's arguments, and the os is "linux" because create_snapshot takes in linux
                // records only. The values go in by the order of the struct's members.
                out.push_back(PackageRecord{"linux", distro, release, text(0), text(1), text(2),
                                            text(3), text(4), text(5), number(r->get(), i, 6)});
            }
            return out;
        });
}

// Looks up one path inside one snapshot. An unknown snapshot and a path it does not name give the
// same empty optional.
base::Result<std::optional<PackageRecord>> PostgresIndex::snapshot_package(
    const std::string& distro, const std::string& release, const std::string& name,
    const std::string& stored_path) {
    Params params = {distro, release, name, stored_path};
    if (!can_match(params))
        return std::nullopt;
    return with_connection([&](PGconn* c) -> base::Result<std::optional<PackageRecord>> {
        auto r = run(c,
                     "SELECT p.package, p.version, p.filename, p.checksum_filename, p.sha256, "
                     "p.size FROM snapshot_packages p JOIN snapshots s ON s.id = p.snapshot_id "
                     "WHERE s.distro = $1 AND s.release = $2 AND s.name = $3 AND p.stored_path = "
                     "$4",
                     params);
        if (!r)
            return std::unexpected(r.error());
        // There is one row at most: a name is unique within its release, and a path within its
        // snapshot.
        if (PQntuples(r->get()) != 1)
            return std::nullopt;
        auto text = [&](int col) {
            return std::string(PQgetvalue(r->get(), 0, col),
                               static_cast<std::size_t>(PQgetlength(r->get(), 0, col)));
        };
        return PackageRecord{"linux", distro,  release,     text(0), text(1),
                             text(2), text(3), stored_path, text(4), number(r->get(), 0, 5)};
    });
}

// Tells whether a committed snapshot names these bytes, under whatever path or release. One row is
// enough for the answer, and the index on sha256 spares the search through the table.
base::Result<bool> PostgresIndex::digest_in_snapshots(const std::string& sha256) {
    Params params = {sha256};
    if (!can_match(params))
        return false;
    return with_connection([&](PGconn* c) -> base::Result<bool> {
        auto r = run(c, "SELECT 1 FROM snapshot_packages WHERE sha256 = $1 LIMIT 1", params);
        if (!r)
            return std::unexpected(r.error());
        return PQntuples(r->get()) == 1;
    });
}

base::Result<bool> PostgresIndex::delete_snapshot(const std::string& distro,
                                                  const std::string& release,
                                                  const std::string& name) {
    Params params = {distro, release, name};
    if (!can_match(params))
        return false;
    // Its packages go with it (ON DELETE CASCADE), in the same statement.
    return with_connection([&](PGconn* c) -> base::Result<bool> {
        auto res = run(c, "DELETE FROM snapshots WHERE distro = $1 AND release = $2 AND name = $3",
                       params);
        if (!res)
            return std::unexpected(res.error());
        // The count covers the snapshots row and not the packages deleted by the cascade, so a
        // snapshot of 40 packages still gives "1".
        return std::string(PQcmdTuples(res->get())) == "1";
    });
}

// Counts the records of all systems together; packages that only snapshots still name are not
// included.
base::Result<std::uint64_t> PostgresIndex::count() {
    return with_connection([&](PGconn* c) -> base::Result<std::uint64_t> {
        auto r = run(c, "SELECT count(*) FROM packages");
        if (!r)
            return std::unexpected(r.error());
        return number(r->get(), 0, 0);
    });
}

namespace {

// An advisory lock of this kind lasts as long as its session. The session therefore belongs to the
// lock and does not go into the pool, where the next borrower would keep the lock held.
struct PostgresPathLock final : PathLock {
    PostgresIndex::ConnectionPtr session;  // closing it releases the lock
};

}  // namespace

base::Result<std::unique_ptr<PathLock>> PostgresIndex::lock_path(const std::string& stored_path) {
    // A connection of its own, outside the pool's limit, so that waiting long for a lock does not
    // keep queries from running.
    auto c = connect();
    if (!c)
        return std::unexpected(c.error());
    // Two paths of one hash share a lock: they wait for each other, nothing worse.
    auto locked = run(c->get(), "SELECT pg_advisory_lock(hashtextextended($1, 0))", {stored_path});
    // Whatever the cause, the error is of kind kIndexUnavailable, and the session closes on
    // return, so no lock stays behind. There is no second attempt as in with_connection.
    if (!locked)
        return base::fail(kIndexUnavailable, "cannot lock " + stored_path + " in the index at " +
                                                 where_ + ": " + locked.error().message);
    auto lock = std::make_unique<PostgresPathLock>();
    // The session changes hands only after the server has granted the lock; from here on,
    // destroying the returned object is what lets it go.
    lock->session = std::move(*c);
    return std::unique_ptr<PathLock>(std::move(lock));
}

// The variant that does not wait. It has three outcomes: an error, an empty optional when another
// session holds the lock, or the lock itself.
base::Result<std::optional<std::unique_ptr<PathLock>>> PostgresIndex::try_lock_path(
    const std::string& stored_path) {
    auto c = connect();
    if (!c)
        return std::unexpected(c.error());
    // The key must be computed just as in lock_path, with the same hash and seed 0; otherwise the
    // two would not exclude each other.
    auto locked =
        run(c->get(), "SELECT pg_try_advisory_lock(hashtextextended($1, 0))", {stored_path});
    if (!locked)
        return base::fail(kIndexUnavailable, "cannot lock " + stored_path + " in the index at " +
                                                 where_ + ": " + locked.error().message);
    // A boolean arrives in text form as "t" or "f". On "f" the session holds nothing and closes
    // with this return.
    if (std::string_view(PQgetvalue(locked->get(), 0, 0)) != "t")
        return std::nullopt;
    auto lock = std::make_unique<PostgresPathLock>();
    lock->session = std::move(*c);
    return std::optional<std::unique_ptr<PathLock>>(std::move(lock));
}

// Ties the database to one root, so that servers of different roots cannot mix their records. A
// root that starts again finds its own id and passes. root_shown is used only in the message.
base::Result<void> PostgresIndex::claim_root(const std::string& root_id,
                                             const std::string& root_shown) {
    auto owner = with_connection([&](PGconn* c) -> base::Result<std::string> {
        // An index made before roots had ids is adopted by the first root that starts on it.
        if (auto done =
                run(c, "INSERT INTO index_root (root_id) VALUES ($1) ON CONFLICT DO NOTHING",
                    {root_id});
            !done)
            return std::unexpected(done.error());
        // Read back after the insert, because the table allows a single row. Of two roots starting
        // together one insert takes effect, and the other root reads the winner's id here and is
        // turned away below.
        auto r = run(c, "SELECT root_id FROM index_root");
        if (!r)
            return std::unexpected(r.error());
        if (PQntuples(r->get()) != 1)
            return base::fail("index query failed: no root id recorded");
        return std::string(PQgetvalue(r->get(), 0, 0));
    });
    if (!owner)
        return base::fail("cannot use the index at " + where_ + ": " + owner.error().message);
    if (*owner != root_id)
        return base::fail("the index at " + where_ + " belongs to another root (root id " + *owner +
                          "), not to " + root_shown + " (root id " + root_id +
                          "): each root needs a database or schema of its own");
    return {};
}

}  // namespace index
}  // namespace qserver
