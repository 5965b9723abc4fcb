/*
 * Keeps package records, pending removals and release snapshots in one SQLite file in write-ahead
 * mode. Writes share a single connection under write_mutex_ and run in immediate transactions that
 * take effect only at commit; reads borrow a query-only connection through Reader, and a watcher
 * connection tells change_counter that something was committed. set_up opens all of these before
 * open hands the index out, and each operation first compares the file at the path with the one
 * opened then. Triggers in the schema number and date the changes of a release within the writing
 * transaction, which is what read_release and release_records build their answers from.
 */
#include "sqlite_index.h"

#include "transaction.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace qserver {
inline namespace index {

namespace {

constexpr const char* kBusyReason =
    "the index is locked by another process; try again when it is released";

// SQLite puts the primary result code in the low byte and details above it, so the mask also
// catches extended codes: SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
bool busy(int rc) {
    return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED;
}

// The failure of a statement: unavailable when another process holds the lock, full when the
// disk (or the database's page limit) has no room for the change.
std::unexpected<base::Error> failure(sqlite3* db, int rc, const std::string& what) {
    // Tested first so that a lock held elsewhere gets the retry message and its own error kind,
    // whatever `what` says. Below, sqlite3_errmsg describes the latest call on `db`, so this
    // function has to run before anything else uses the connection.
    if (busy(rc))
        return base::fail(kIndexUnavailable, kBusyReason);
    return base::fail((rc & 0xff) == SQLITE_FULL ? kIndexFull : kIndexFailed,
                      what + sqlite3_errmsg(db));
}

// Every statement is a fixed text; values from requests only ever reach SQLite as bound parameters.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS packages (
  id                INTEGER PRIMARY KEY,
  os                TEXT NOT NULL,
  distro            TEXT NOT NULL DEFAULT '',
  release           TEXT NOT NULL DEFAULT '',
  package           TEXT NOT NULL,
  version           TEXT NOT NULL,
  filename          TEXT NOT NULL,
  checksum_filename TEXT NOT NULL,
  stored_path       TEXT NOT NULL UNIQUE,
  sha256            TEXT NOT NULL,
  size              INTEGER NOT NULL,
  created_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')),
  UNIQUE (os, distro, release, package, version, filename)
);
CREATE INDEX IF NOT EXISTS packages_by_package ON packages (package, os, distro, release);
CREATE TABLE IF NOT EXISTS removals (
  stored_path       TEXT PRIMARY KEY,
  sha256            TEXT NOT NULL,
  removed_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))
);
CREATE TABLE IF NOT EXISTS snapshots (
  id                INTEGER PRIMARY KEY,
  distro            TEXT NOT NULL,
  release           TEXT NOT NULL,
  name              TEXT NOT NULL,
  created_at        INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER)),
  UNIQUE (distro, release, name)
);
CREATE TABLE IF NOT EXISTS snapshot_packages (
  snapshot_id       INTEGER NOT NULL,
  package           TEXT NOT NULL,
  version           TEXT NOT NULL,
  filename          TEXT NOT NULL,
  checksum_filename TEXT NOT NULL,
  stored_path       TEXT NOT NULL,
  sha256            TEXT NOT NULL,
  size              INTEGER NOT NULL,
  recorded_at       INTEGER NOT NULL,
  PRIMARY KEY (snapshot_id, stored_path)
);
CREATE INDEX IF NOT EXISTS snapshot_packages_by_digest ON snapshot_packages (sha256);
-- When each release last lost or changed a record. A release's published date is the later of this
-- and its newest record: apt keeps its lists when a repository's date goes back, so a removal of
-- the newest package must not make it older. Kept by triggers, whatever statement drops a record.
CREATE TABLE IF NOT EXISTS release_changes (
  os                TEXT NOT NULL,
  distro            TEXT NOT NULL,
  release           TEXT NOT NULL,
  changed_at        INTEGER NOT NULL,
  PRIMARY KEY (os, distro, release)
);
CREATE TRIGGER IF NOT EXISTS packages_dropped AFTER DELETE ON packages BEGIN
  INSERT INTO release_changes (os, distro, release, changed_at)
  VALUES (OLD.os, OLD.distro, OLD.release, CAST(strftime('%s', 'now') AS INTEGER))
  ON CONFLICT (os, distro, release) DO UPDATE SET changed_at = max(changed_at, excluded.changed_at);
END;
CREATE TRIGGER IF NOT EXISTS packages_changed AFTER UPDATE ON packages BEGIN
  INSERT INTO release_changes (os, distro, release, changed_at)
  VALUES (OLD.os, OLD.distro, OLD.release, CAST(strftime('%s', 'now') AS INTEGER))
  ON CONFLICT (os, distro, release) DO UPDATE SET changed_at = max(changed_at, excluded.changed_at);
END;
-- Each linux release's change number, and the stored paths of its latest changes by number, so
-- that a view can read only what changed since the state it holds (read_release). The log keeps
-- the last kChangeLogKept (65536) changes of a release; a view further behind reads it whole.
CREATE TABLE IF NOT EXISTS release_versions (
  distro            TEXT NOT NULL,
  release           TEXT NOT NULL,
  seq               INTEGER NOT NULL,
  PRIMARY KEY (distro, release)
);
CREATE TABLE IF NOT EXISTS release_change_log (
  distro            TEXT NOT NULL,
  release           TEXT NOT NULL,
  seq               INTEGER NOT NULL,
  stored_path       TEXT NOT NULL,
  PRIMARY KEY (distro, release, seq)
);
CREATE TRIGGER IF NOT EXISTS packages_logged_insert AFTER INSERT ON packages
WHEN NEW.os = 'linux' BEGIN
  INSERT INTO release_versions (distro, release, seq) VALUES (NEW.distro, NEW.release, 1)
  ON CONFLICT (distro, release) DO UPDATE SET seq = seq + 1;
  INSERT INTO release_change_log (distro, release, seq, stored_path)
  SELECT NEW.distro, NEW.release, seq, NEW.stored_path FROM release_versions
  WHERE distro = NEW.distro AND release = NEW.release;
  DELETE FROM release_change_log WHERE distro = NEW.distro AND release = NEW.release
  AND seq <= (SELECT seq FROM release_versions WHERE distro = NEW.distro AND release = NEW.release)
             - 65536;
END;
CREATE TRIGGER IF NOT EXISTS packages_logged_update AFTER UPDATE ON packages
WHEN OLD.os = 'linux' BEGIN
  INSERT INTO release_versions (distro, release, seq) VALUES (OLD.distro, OLD.release, 1)
  ON CONFLICT (distro, release) DO UPDATE SET seq = seq + 1;
  INSERT INTO release_change_log (distro, release, seq, stored_path)
  SELECT OLD.distro, OLD.release, seq, OLD.stored_path FROM release_versions
  WHERE distro = OLD.distro AND release = OLD.release;
  DELETE FROM release_change_log WHERE distro = OLD.distro AND release = OLD.release
  AND seq <= (SELECT seq FROM release_versions WHERE distro = OLD.distro AND release = OLD.release)
             - 65536;
END;
CREATE TRIGGER IF NOT EXISTS packages_logged_delete AFTER DELETE ON packages
WHEN OLD.os = 'linux' BEGIN
  INSERT INTO release_versions (distro, release, seq) VALUES (OLD.distro, OLD.release, 1)
  ON CONFLICT (distro, release) DO UPDATE SET seq = seq + 1;
  INSERT INTO release_change_log (distro, release, seq, stored_path)
  SELECT OLD.distro, OLD.release, seq, OLD.stored_path FROM release_versions
  WHERE distro = OLD.distro AND release = OLD.release;
  DELETE FROM release_change_log WHERE distro = OLD.distro AND release = OLD.release
  AND seq <= (SELECT seq FROM release_versions WHERE distro = OLD.distro AND release = OLD.release)
             - 65536;
END;
PRAGMA user_version = 3;
)sql";

// The schema version kSchema writes. A database of version 1 (packages only) or 2 (no change log)
// gains the later tables as it opens; a newer one is refused rather than written by rules it does
// not follow.
constexpr int kSchemaVersion = 3;

// A prepared statement, finalized by its owner. Values are bound in order; a failed bind is
// reported by the next step.
class Statement {
  public:
    // Compiles the text up to its terminating NUL. With no tail pointer passed, anything after the
    // first statement would be ignored, so multi-statement text belongs in exec. On failure SQLite
    // leaves `stmt` null, and there is nothing to finalize.
    static base::Result<Statement> prepare(sqlite3* db, const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        if (int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); rc != SQLITE_OK)
            return failure(db, rc, "index query failed: ");
        return Statement(db, stmt);
    }

    // Binds to the next parameter; SQLite numbers them from 1, hence the increment before use.
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the string may change or die before
    // the statement is stepped.
    Statement& bind(const std::string& v) {
        return check(sqlite3_bind_text(stmt_.get(), ++n_, v.data(), static_cast<int>(v.size()),
                                       SQLITE_TRANSIENT));
    }
    sqlite3_stmt* get() const { return stmt_.get(); }
    // Binds from the first parameter again (after sqlite3_reset, to run the statement once more).
    void rebind() {
        // Resetting a statement keeps its old values, and binding goes on counting from n_.
        // Without the return to 0, the next value of a one-parameter statement would go to
        // parameter 2 and fail as out of range.
        n_ = 0;
        bind_rc_ = SQLITE_OK;
    }
    // SQLite integers are signed 64-bit. A value above 2^63 - 1 is stored as a negative number and
    // comes back unchanged through integer(), but SQL comparisons and sorting would see the
    // negative one.
    Statement& bind(std::uint64_t v) {
        return check(sqlite3_bind_int64(stmt_.get(), ++n_, static_cast<sqlite3_int64>(v)));
    }
    // True while a row is available.
    base::Result<bool> step() {
        // After a failed bind the statement is not run at all: it would otherwise execute with
        // NULL in place of the value. The stored bind code is reported as if the step had failed.
        int rc = bind_rc_ != SQLITE_OK ? bind_rc_ : sqlite3_step(stmt_.get());
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        return failure(db_, rc, "index query failed: ");
    }
    // Like step() for a statement without rows; returns the SQLite result code.
    int run() { return bind_rc_ != SQLITE_OK ? bind_rc_ : sqlite3_step(stmt_.get()); }
    // The text is fetched before its byte count, because fetching it may convert the column and
    // the count must be that of the converted form. SQL NULL gives an empty string, so a caller
    // can't tell the two apart.
    std::string text(int col) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col)))
                 : std::string();
    }
    // The column's text, valid until the next step. The column's value is looked up once for
    // its text and length (a list reads a million of them); such a value is unprotected by the
    // connection's mutex, which no connection here has: each is used by one thread at a time.
    std::string_view view(int col) const {
        // The same order as in text(): the text first, then its length. The view points into
        // memory owned by the statement, so whoever keeps it past the next step, reset or finalize
        // must copy it.
        sqlite3_value* value = sqlite3_column_value(stmt_.get(), col);
        auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(value)))
                 : std::string_view();
    }
    // Copies a column into `out`, reusing its storage: no temporary string per column.
    void text_into(int col, std::string& out) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
        if (p)
            out.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col)));
        else
            out.clear();
    }
    // NULL reads as 0 here, which is SQLite's own conversion. Columns holding signed times are
    // cast back to int64 by the callers, which restores a negative value exactly.
    std::uint64_t integer(int col) const {
        return static_cast<std::uint64_t>(sqlite3_column_int64(stmt_.get(), col));
    }

  private:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    // Keeps the first failure: a later bind that succeeds must not hide it. Returning the
    // statement allows chained binds, with errors left for step() or run() to report.
    Statement& check(int rc) {
        if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK)
            bind_rc_ = rc;
        return *this;
    }
    sqlite3* db_;
    // Finalizes the statement when its owner goes. The methods declare the Reader or transaction
    // before their statements, and locals are destroyed in reverse, so statements are finalized
    // while their connection is still held and before the transaction object ends.
    base::Owner<sqlite3_stmt, sqlite3_finalize> stmt_;
    // Number of the parameter bound last; 0 means none yet.
    int n_ = 0;
    int bind_rc_ = SQLITE_OK;
};

// Runs one or more statements separated by semicolons and stops at the first that fails; rows are
// discarded. It also serves as the function with which SqliteTransaction issues its own
// statements.
base::Result<void> exec(sqlite3* db, const char* sql) {
    char* raw = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &raw);
    // SQLite allocates the message and leaves freeing it to the caller, so it gets an owner before
    // the first return.
    base::Owner<char, sqlite3_free> msg(raw);
    if (rc == SQLITE_OK)
        return {};
    if (busy(rc))
        return base::fail(kIndexUnavailable, kBusyReason);
    // The message can be missing even on failure, for example when memory ran out; the
    // connection's own last error then stands in.
    return base::fail((rc & 0xff) == SQLITE_FULL ? kIndexFull : kIndexFailed,
                      std::string("index: ") + (msg ? msg.get() : sqlite3_errmsg(db)));
}

using SqliteTransaction = Transaction<sqlite3*, exec>;

// The database and its companions are the server's own files: a link there would send the index
// anywhere, and anything but a regular file cannot be a database.
base::Result<void> check_own_file(const std::filesystem::path& path) {
    // lstat looks at the link itself where stat would report its target. A path with nothing at it
    // passes, since SQLite creates the database and its companions when they are needed; another
    // failure, such as a directory that may not be searched, is returned as an error.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return {};
        return base::fail("cannot use index " + path.string() + ": " + std::strerror(errno));
    }
    // Asked before the regular-file test, which a link would fail too, so that the message names
    // the actual obstacle.
    if (S_ISLNK(st.st_mode))
        return base::fail("index " + path.string() +
                          " is a link: the server uses no link for "
                          "its own files; remove it");
    if (!S_ISREG(st.st_mode))
        return base::fail("index " + path.string() + " is not a regular file: remove it");
    return {};
}

// The order is a contract with read_record, which reads by position. Queries that append the
// recording time after these ten columns (0 to 9) read it as column 10, so a column added here
// moves that number in each of them.
constexpr const char* kRecordColumns =
    "os, distro, release, package, version, filename, checksum_filename, stored_path, sha256, size";

void read_record(const Statement& s, PackageRecord& r) {
    int col = 0;
    // Listed in the order of kRecordColumns. Nine text fields take columns 0 to 8, which leaves
    // `col` at 9, the size, for the line after the loop.
    for (std::string* field : {&r.os, &r.distro, &r.release, &r.package, &r.version, &r.filename,
                               &r.checksum_filename, &r.stored_path, &r.sha256})
        s.text_into(col++, *field);
    r.size = s.integer(col);
}

// One condition of a query: `column = ?` with its value, when the value is set.
struct Condition {
    // Pasted into the SQL text as it stands, so it must be a fixed name from the code and not
    // something a request supplied. The value beside it is held by reference and has to outlive
    // the query.
    const char* column;
    const std::optional<std::string>& value;
};

// SELECT DISTINCT `column` narrowed by the conditions whose values are set, sorted. The text is
// built from fixed parts only; values are always bound.
base::Result<std::vector<std::string>> distinct(sqlite3* db, const char* column,
                                                std::initializer_list<Condition> conditions) {
    // For the column release, with os and distro set, the text becomes "SELECT DISTINCT release
    // FROM packages WHERE os = ? AND distro = ? ORDER BY release". With distro unset the second
    // condition drops out, and with no condition set there is no WHERE at all.
    std::string sql = std::string("SELECT DISTINCT ") + column + " FROM packages";
    const char* joiner = " WHERE ";
    for (const Condition& c : conditions)
        if (c.value) {
            sql = sql + joiner + c.column + " = ?";
            joiner = " AND ";
        }
    sql = sql + " ORDER BY " + column;
    auto s = Statement::prepare(db, sql.c_str());
    if (!s)
        return std::unexpected(s.error());
    // Walks the conditions in the same order and with the same test as the loop that wrote the
    // placeholders; that is what pairs each value with its own "?". A change to one loop needs the
    // same change in the other.
    for (const Condition& c : conditions)
        if (c.value)
            s->bind(*c.value);
    std::vector<std::string> out;
    while (true) {
        auto row = s->step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return out;
        out.push_back(s->text(0));
    }
}

// The statement of a list, for rows to be read into `v`. A field that the query fixes is set in
// `v` from the query once, not read from each row: `=` compares text byte for byte, so every row
// found holds exactly the query's value there. Only the other fields are selected (after the
// size), and the conditions name only the set members, so that the index on (package, os,
// distro, release) narrows as far as it can.
struct ListSelect {
    // The text owns its storage, but the pointers below do not: `values` points into the ListQuery
    // and `read` into the PackageRecordView given to list_select. Both objects must stay in place
    // until the last row has been read.
    std::string sql;
    std::vector<const std::string*> values;  // bound in this order
    std::vector<std::string_view*> read;     // the selected text fields, in their order
};

// For package "curl" with os "linux" and neither distro nor release, the text is "SELECT size,
// distro, release, version, ... FROM packages WHERE package = ? AND os = ?". The view's package
// and os are then set once, and each row supplies the rest.
ListSelect list_select(const ListQuery& q, PackageRecordView& v) {
    // Gives the address of the string inside the query's optional, without a copy, or null when
    // the query leaves that field open.
    auto value = [](const std::optional<std::string>& o) { return o ? &*o : nullptr; };
    // One row per text field: its column, where it goes in the view, and the query's value if it
    // has one. The package is fixed in every query, so the WHERE clause built below can't end up
    // empty.
    const struct {
        const char* column;
        std::string_view* field;
        const std::string* fixed;
    } fields[] = {{"package", &v.package, &q.package},
                  {"os", &v.os, value(q.os)},
                  {"distro", &v.distro, value(q.distro)},
                  {"release", &v.release, value(q.release)},
                  {"version", &v.version, nullptr},
                  {"filename", &v.filename, nullptr},
                  {"checksum_filename", &v.checksum_filename, nullptr},
                  {"stored_path", &v.stored_path, nullptr},
                  {"sha256", &v.sha256, nullptr}};
    ListSelect out;
    std::string columns = "SELECT size", conditions;
    for (const auto& f : fields) {
        if (f.fixed) {
            conditions = conditions + (conditions.empty() ? "" : " AND ") + f.column + " = ?";
            // Pushed in the same pass that writes the "?", so the values stand in placeholder
            // order. The view then refers to the query's own string.
            out.values.push_back(f.fixed);
            *f.field = *f.fixed;
        } else {
            // Column and target are appended together, so the n-th entry of `read` belongs to
            // column n + 1 of the result; column 0 is the size.
            columns = columns + ", " + f.column;
            out.read.push_back(f.field);
        }
    }
    out.sql = columns + " FROM packages WHERE " + conditions;
    return out;
}

}  // namespace

// A read connection, taken from the idle ones (waiting for one when all are in use: reads are
// short) and given back when done.
class SqliteIndex::Reader {
  public:
    // Blocks without a time limit until a connection is free. One thread should therefore not hold
    // two Readers: if all connections were held by threads waiting for a second one, none would
    // come back. Helpers such as release_records_on take the connection as an argument for this
    // reason.
    explicit Reader(SqliteIndex& index) : index_(index) {
        std::unique_lock lock(index.readers_mutex_);
        // The predicate is tested under the mutex, before sleeping and after each wake-up, so a
        // spurious wake-up or a connection taken by another thread just leads to more waiting.
        index.reader_free_.wait(lock, [&] { return !index.idle_readers_.empty(); });
        db_ = std::move(index.idle_readers_.back());
        index.idle_readers_.pop_back();
    }
    ~Reader() {
        {
            // The lock ends with the inner block, before the notification, so that the woken
            // thread does not at once block on the mutex. One connection came back, so waking one
            // waiter is enough.
            std::lock_guard lock(index_.readers_mutex_);
            index_.idle_readers_.push_back(std::move(db_));
        }
        index_.reader_free_.notify_one();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    sqlite3* get() const { return db_.get(); }

  private:
    SqliteIndex& index_;
    Database db_;
};

base::Result<SqliteIndex::Database> SqliteIndex::open_connection(int busy_ms, bool create) {
    // Opens the file read-write in either case; the read connections are restricted afterwards by
    // query_only. Without `create` a missing file is an error and not a new empty database.
    // SQLITE_OPEN_NOFOLLOW refuses a link that appears after check_own_file has looked.
    sqlite3* raw = nullptr;
    // Each connection is used by one thread at a time (the writer under write_mutex_, a reader
    // while taken): SQLite's own locking on each call would only add cost (a tenth of the time
    // of a list of 100,000 records).
    int rc = sqlite3_open_v2(file_.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    // SQLite usually returns a handle even when opening fails, and that handle must be closed too,
    // so it is owned before `rc` is examined. It is null when memory for it was lacking; the
    // message then comes from the code alone.
    Database db(raw);
    if (rc != SQLITE_OK)
        return base::fail("cannot open index " + file_.string() + ": " +
                          (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    // A statement that meets a lock held elsewhere is retried for up to about `busy_ms`
    // milliseconds before SQLITE_BUSY comes back and is reported as an unavailable index.
    sqlite3_busy_timeout(db.get(), busy_ms);
    return db;
}

SqliteIndex::SqliteIndex(const std::filesystem::path& file, SqliteTimeouts timeouts)
    : file_(file), timeouts_(timeouts) {}

base::Result<std::unique_ptr<SqliteIndex>> SqliteIndex::open(const std::filesystem::path& file,
                                                             SqliteTimeouts timeouts) {
    // The constructor opens nothing, and set_up does the work that can fail. If it does, the
    // half-built index is destroyed here along with the connections it had opened.
    std::unique_ptr<SqliteIndex> index(new SqliteIndex(file, timeouts));
    if (auto ready = index->set_up(); !ready)
        return std::unexpected(ready.error());
    return index;
}

base::Result<void> SqliteIndex::set_up() {
    // "-wal" is SQLite's write-ahead log and "-shm" the shared memory that indexes it. All are
    // checked before the first connection is opened, since SQLite opens the companions by itself.
    for (const char* suffix : {"", "-wal", "-shm"})
        if (auto own = check_own_file(file_.string() + suffix); !own)
            return own;
    // A log without its database belongs to an index that was removed: replayed into a new one,
    // its pages would corrupt it.
    struct stat main_file {};
    // Tested for ENOENT alone: with the database present, its log may hold committed changes that
    // are not yet in the main file, and deleting it would lose them.
    if (::lstat(file_.c_str(), &main_file) != 0 && errno == ENOENT) {
        for (const char* suffix : {"-wal", "-shm"}) {
            std::string companion = file_.string() + suffix;
            // Failure is passed over, as the companion is usually just not there; the message is
            // printed when something was actually removed.
            if (::unlink(companion.c_str()) == 0)
                std::fprintf(stderr, "quorvel-server: removed %s, left by a removed index\n",
                             companion.c_str());
        }
    }
    // The writer comes first because it alone may create the file, and the schema has to exist
    // before the other connections are opened on it.
    auto writer = open_connection(static_cast<int>(timeouts_.write_busy.count()), true);
    if (!writer)
        return std::unexpected(writer.error());
    writer_ = std::move(*writer);
    // Gathered in a lambda so that its many early returns pass through one place, which puts the
    // file's name in front of the reason.
    auto prepare = [&]() -> base::Result<void> {
        {
            // Read and finalized before the schema is written (an open statement would hold a
            // transaction).
            auto version = Statement::prepare(writer_.get(), "PRAGMA user_version");
            if (!version)
                return std::unexpected(version.error());
            auto row = version->step();
            if (!row)
                return std::unexpected(row.error());
            // A new file has user_version 0 and passes, as do 1 to 3; 4 is refused. A negative
            // number turns into a huge one in the unsigned comparison and is refused as well.
            if (*row && version->integer(0) > static_cast<std::uint64_t>(kSchemaVersion))
                return base::fail("its schema is version " + std::to_string(version->integer(0)) +
                                  ", newer than this server's " + std::to_string(kSchemaVersion));
        }
        // Write-ahead mode lets readers go on while the writer commits, and FULL syncs the log at
        // each commit. The schema is run at every start and skips what exists, so editing a table
        // or trigger in it does not alter databases that already have that object. It sets
        // user_version last: an interrupted run leaves the older number, and the next start goes
        // through it again.
        for (const char* sql :
             {"PRAGMA journal_mode = WAL;", "PRAGMA synchronous = FULL;", kSchema})
            if (auto done = exec(writer_.get(), sql); !done)
                return done;
        // Every read connection is opened now, on the file just set up: one opened later could
        // meet another file at the path.
        for (int i = 0; i < kReaders; ++i) {
            auto reader = open_connection(static_cast<int>(timeouts_.read_busy.count()), false);
            if (!reader)
                return std::unexpected(reader.error());
            idle_readers_.push_back(std::move(*reader));
            // Reads only: a statement that would write fails instead.
            if (auto done = exec(idle_readers_.back().get(), "PRAGMA query_only = 1;"); !done)
                return done;
            // Read through SQLite's own bounded cache, not mapped: every mapped page a read
            // touched counts in the server's resident size, once per reader (a publish reads
            // every record of its release: 43 MiB at 100,000 packages), while a copy per page
            // costs little beside making the answer. The kernel's cache holds the file either way.
            if (auto done = exec(idle_readers_.back().get(), "PRAGMA mmap_size = 0;"); !done)
                return done;
        }
        auto watcher = open_connection(static_cast<int>(timeouts_.read_busy.count()), false);
        if (!watcher)
            return std::unexpected(watcher.error());
        watcher_ = std::move(*watcher);
        if (auto done = exec(watcher_.get(), "PRAGMA query_only = 1;"); !done)
            return done;
        return {};
    };
    if (auto prepared = prepare(); !prepared)
        return base::fail("cannot open index " + file_.string() + ": " + prepared.error().message);
    struct stat st {};
    if (::lstat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return base::fail("cannot open index " + file_.string() + ": it vanished while opening");
    // Device and inode together identify the file whatever its name. They are noted after all
    // connections are open, for check_file_unchanged to compare with what the path leads to later.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return {};
}

SqliteIndex::~SqliteIndex() = default;

base::Result<void> SqliteIndex::check_file_unchanged() {
    struct stat st {};
    // On POSIX systems an open file lives on after its name is removed or given to another file.
    // SQLite would keep writing to it without an error, and those records would be gone at the
    // next start. A failing lstat counts as a change too.
    bool same = ::lstat(file_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    if (same)
        return {};
    std::string reason = "the index file " + file_.string() +
                         " was removed or replaced while the server runs; nothing more is "
                         "recorded until the server is restarted (a sync then records the stored "
                         "packages again)";
    // Static, so the log gets the line once per process, whichever index meets it first; each
    // caller still receives the error.
    static std::once_flag logged;
    std::call_once(logged, [&] { std::fprintf(stderr, "quorvel-server: %s\n", reason.c_str()); });
    return base::fail(kIndexUnavailable, reason);
}

base::Result<std::optional<PackageRecord>> SqliteIndex::find(const std::string& stored_path) {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    // Borrowed after the file check, so a call that is going to fail does not wait for a
    // connection first.
    Reader reader(*this);
    std::string sql =
        std::string("SELECT ") + kRecordColumns + " FROM packages WHERE stored_path = ?";
    auto s = Statement::prepare(reader.get(), sql.c_str());
    if (!s)
        return std::unexpected(s.error());
    s->bind(stored_path);
    // stored_path is UNIQUE, so a single step settles it: a row is the record, and no row is an
    // ordinary empty answer rather than an error.
    auto row = s->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::nullopt;
    PackageRecord r;
    read_record(*s, r);
    return r;
}

base::Result<std::vector<PackageRecord>> SqliteIndex::release_records(const std::string& distro,
                                                                      const std::string& release,
                                                                      std::int64_t& newest) {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    return release_records_on(reader.get(), distro, release, newest);
}

// Works on a connection the caller already holds, so read_release can run it inside its own
// transaction. `newest` becomes the later of the newest record's time and the release's last
// change: with records from 1000 and 1200 and a removal at 1500 it is 1500, and with neither
// records nor changes it is 0.
base::Result<std::vector<PackageRecord>> SqliteIndex::release_records_on(sqlite3* db,
                                                                         const std::string& distro,
                                                                         const std::string& release,
                                                                         std::int64_t& newest) {
    // Built once and then shared by all calls. created_at is stored as UTC text, and
    // strftime('%s') turns it into Unix seconds.
    static const std::string sql = std::string("SELECT ") + kRecordColumns +
                                   ", CAST(strftime('%s', created_at) AS INTEGER) FROM packages "
                                   "WHERE os = 'linux' AND distro = ? AND release = ?";
    auto s = Statement::prepare(db, sql.c_str());
    if (!s)
        return std::unexpected(s.error());
    s->bind(distro);
    s->bind(release);
    std::vector<PackageRecord> out;
    newest = 0;
    while (true) {
        auto row = s->step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            break;
        // Reads straight into the new last element, which saves copying a record's nine strings.
        read_record(*s, out.emplace_back());
        out.back().recorded = static_cast<std::int64_t>(s->integer(10));
        newest = std::max(newest, out.back().recorded);
    }
    auto changed = Statement::prepare(db,
                                      "SELECT changed_at FROM release_changes WHERE os = 'linux' "
                                      "AND distro = ? AND release = ?");
    if (!changed)
        return std::unexpected(changed.error());
    changed->bind(distro);
    changed->bind(release);
    auto row = changed->step();
    if (!row)
        return std::unexpected(row.error());
    // There is no such row until a record of the release is first updated or deleted; inserts do
    // not write one, so `newest` then rests on the records alone.
    if (*row)
        newest = std::max(newest, static_cast<std::int64_t>(changed->integer(0)));
    return out;
}

base::Result<ReleaseRead> SqliteIndex::read_release(const std::string& distro,
                                                    const std::string& release,
                                                    std::optional<std::uint64_t> since) {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    // One read transaction: the change number, the log and the records of one state.
    auto transaction = SqliteTransaction::begin(reader.get(), "BEGIN");
    if (!transaction)
        return std::unexpected(transaction.error());
    ReleaseRead read;
    // ?1 and ?2 are numbered so that two binds serve all three subqueries. coalesce turns a
    // missing row into 0, so the query yields exactly one row even for a release nobody has
    // written to.
    auto version = Statement::prepare(
        reader.get(),
        "SELECT coalesce((SELECT seq FROM release_versions WHERE distro = ?1 AND release = ?2), "
        "0), coalesce((SELECT min(seq) FROM release_change_log WHERE distro = ?1 AND "
        "release = ?2), 0), coalesce((SELECT changed_at FROM release_changes WHERE os = 'linux' "
        "AND distro = ?1 AND release = ?2), 0)");
    if (!version)
        return std::unexpected(version.error());
    version->bind(distro);
    version->bind(release);
    if (auto row = version->step(); !row)
        return std::unexpected(row.error());
    const std::uint64_t now = version->integer(0), oldest = version->integer(1);
    read.version = now;
    // What changed since `since` is all in the log when the change after it is.
    if (since && *since <= now && (*since == now || (oldest > 0 && oldest <= *since + 1))) {
        // With a log of changes 5 to 9 and `now` at 9, a caller at 4 lands here, since 5 <= 4 + 1.
        // One at 3 has missed change 4, which is no longer logged, and gets the whole release. A
        // caller at 9 has nothing to fetch, and one at 12 holds a number this database has not
        // reached, so it reads everything too.
        read.whole = false;
        read.newest = static_cast<std::int64_t>(version->integer(2));
        if (*since == now)
            return read;
        // A path changed several times since then is wanted once, hence DISTINCT. The comparison
        // is strict because the caller already has the change numbered `since`.
        auto changed = Statement::prepare(
            reader.get(),
            "SELECT DISTINCT stored_path FROM release_change_log WHERE distro = ? AND release = ? "
            "AND seq > ?");
        if (!changed)
            return std::unexpected(changed.error());
        changed->bind(distro);
        changed->bind(release);
        changed->bind(*since);
        static const std::string sql = std::string("SELECT ") + kRecordColumns +
                                       ", CAST(strftime('%s', created_at) AS INTEGER) FROM "
                                       "packages WHERE stored_path = ?";
        auto record = Statement::prepare(reader.get(), sql.c_str());
        if (!record)
            return std::unexpected(record.error());
        while (true) {
            auto row = changed->step();
            if (!row)
                return std::unexpected(row.error());
            if (!*row)
                break;
            // The path is listed whether or not a record is found for it. A path in `changed` with
            // no counterpart in `records` is how the caller learns of a removal.
            read.changed.push_back(changed->text(0));
            // SQLite refuses to bind to a statement that has been stepped and not reset, and this
            // one stops at its row without being run to the end. Reset, rebind and bind must stay
            // in this order.
            sqlite3_reset(record->get());
            record->rebind();
            record->bind(read.changed.back());
            auto found = record->step();
            if (!found)
                return std::unexpected(found.error());
            if (*found) {
                read_record(*record, read.records.emplace_back());
                read.records.back().recorded = static_cast<std::int64_t>(record->integer(10));
            }
        }
        return read;
    }
    // Reached without `since`, or when the log can't bridge the gap. It runs in the same
    // transaction, so the records match the version number already stored in `read`.
    auto records = release_records_on(reader.get(), distro, release, read.newest);
    if (!records)
        return std::unexpected(records.error());
    read.records = std::move(*records);
    return read;
}

base::Result<bool> SqliteIndex::insert(const PackageRecord& r) {
    // Keeps this server's threads from mixing statements on the one write connection. The file is
    // checked with the lock already held, so time spent waiting for it does not age the answer.
    std::lock_guard lock(write_mutex_);
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    sqlite3* db = writer_.get();
    // IMMEDIATE takes the database's write lock right away, so a wait for another process happens
    // here, under the busy timeout, and not halfway through the work.
    auto transaction = SqliteTransaction::begin(db, "BEGIN IMMEDIATE");
    if (!transaction)
        return std::unexpected(transaction.error());
    auto s = Statement::prepare(db,
                                "INSERT INTO packages (os, distro, release, package, version, "
                                "filename, checksum_filename, stored_path, sha256, size) VALUES "
                                "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s)
        return std::unexpected(s.error());
    // Ten values in the order of the column list above. id and created_at are left to their
    // defaults, so the time recorded is that of this insert.
    s->bind(r.os).bind(r.distro).bind(r.release).bind(r.package).bind(r.version).bind(r.filename);
    s->bind(r.checksum_filename).bind(r.stored_path).bind(r.sha256).bind(r.size);
    int rc = s->run();
    // The table refuses either a stored path already present or a repeated combination of os,
    // distro, release, package, version and filename. Both come back as false, not as an error,
    // and the rollback also undoes what the triggers logged.
    if (rc == SQLITE_CONSTRAINT)
        return false;  // rolled back
    if (rc != SQLITE_DONE)
        return failure(db, rc, "index insert failed: ");
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(committed.error());
    return true;
}

// Runs one statement that changes at most one row in a transaction of its own; whether it did.
template <typename Bind>
base::Result<bool> change_one(sqlite3* db, const char* sql, Bind&& bind) {
    // Expects the caller to hold write_mutex_, since `db` is the shared writer. `bind` has to
    // supply the values in the order of the placeholders in `sql`.
    auto transaction = SqliteTransaction::begin(db, "BEGIN IMMEDIATE");
    if (!transaction)
        return std::unexpected(transaction.error());
    auto s = Statement::prepare(db, sql);
    if (!s)
        return std::unexpected(s.error());
    bind(*s);
    if (int rc = s->run(); rc != SQLITE_DONE)
        return failure(db, rc, "index update failed: ");
    // Counts the rows the statement itself changed, not those its triggers wrote, so the change
    // log does not turn a miss into true. A statement that matched nothing is still committed,
    // with no effect.
    const bool changed = sqlite3_changes(db) > 0;
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(committed.error());
    return changed;
}

base::Result<bool> SqliteIndex::replace_digest(const std::string& stored_path,
                                               const std::string& old_sha256,
                                               const std::string& sha256, std::uint64_t size) {
    std::lock_guard lock(write_mutex_);
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    // The old digest in the condition makes this a compare-and-swap: of two callers that both read
    // digest A, the first to write changes it, and the second matches no row and gets false.
    // created_at stays as it was; the update trigger is what moves the release's date. The binds
    // follow the text: new digest, size, path, old digest.
    return change_one(
        writer_.get(),
        "UPDATE packages SET sha256 = ?, size = ? WHERE stored_path = ? AND "
        "sha256 = ?",
        [&](Statement& s) { s.bind(sha256).bind(size).bind(stored_path).bind(old_sha256); });
}

base::Result<bool> SqliteIndex::remove(const std::string& stored_path, const std::string& sha256) {
    std::lock_guard lock(write_mutex_);
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    // A record whose digest was replaced since the caller read it does not match and stays, and
    // the answer is false. Unlike begin_removal, this leaves no note in removals.
    return change_one(writer_.get(), "DELETE FROM packages WHERE stored_path = ? AND sha256 = ?",
                      [&](Statement& s) { s.bind(stored_path).bind(sha256); });
}

base::Result<bool> SqliteIndex::begin_removal(const std::string& stored_path,
                                              const std::string& sha256) {
    std::lock_guard lock(write_mutex_);
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    sqlite3* db = writer_.get();
    // Dropping the record and noting the removal share one transaction, so after a crash either
    // the record still stands or the note is there for pending_removals. end_removal clears the
    // note once the removal is finished.
    auto transaction = SqliteTransaction::begin(db, "BEGIN IMMEDIATE");
    if (!transaction)
        return std::unexpected(transaction.error());
    auto drop = Statement::prepare(db, "DELETE FROM packages WHERE stored_path = ? AND sha256 = ?");
    if (!drop)
        return std::unexpected(drop.error());
    drop->bind(stored_path).bind(sha256);
    if (int rc = drop->run(); rc != SQLITE_DONE)
        return failure(db, rc, "index update failed: ");
    // Has to be asked before the next statement runs, as the count is that of the latest one. With
    // no matching record there is nothing to remove, and no note may be left.
    if (sqlite3_changes(db) == 0)
        return false;  // rolled back
    // The path is the primary key. OR REPLACE lets a new removal take over a note from an earlier
    // one that was not ended, now with the new digest and time.
    auto note = Statement::prepare(
        db, "INSERT OR REPLACE INTO removals (stored_path, sha256) VALUES (?, ?)");
    if (!note)
        return std::unexpected(note.error());
    note->bind(stored_path).bind(sha256);
    if (int rc = note->run(); rc != SQLITE_DONE)
        return failure(db, rc, "index update failed: ");
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(committed.error());
    return true;
}

base::Result<void> SqliteIndex::end_removal(const std::string& stored_path) {
    std::lock_guard lock(write_mutex_);
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    auto done = change_one(writer_.get(), "DELETE FROM removals WHERE stored_path = ?",
                           [&](Statement& s) { s.bind(stored_path); });
    // Whether a note was actually deleted is ignored: ending a removal that has none succeeds, so
    // the call can be repeated.
    if (!done)
        return std::unexpected(done.error());
    return {};
}

base::Result<std::vector<PendingRemoval>> SqliteIndex::pending_removals() {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    auto s = Statement::prepare(reader.get(), "SELECT stored_path, sha256 FROM removals");
    if (!s)
        return std::unexpected(s.error());
    std::vector<PendingRemoval> out;
    while (true) {
        auto row = s->step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return out;
        out.push_back(PendingRemoval{s->text(0), s->text(1)});
    }
}

base::Result<std::vector<DatedRecord>> SqliteIndex::dated_records(const RecordScope& scope) {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    const std::optional<std::string> os = scope.os;
    std::string sql = std::string("SELECT ") + kRecordColumns +
                      ", CAST(strftime('%s', created_at) AS INTEGER) FROM packages WHERE os = ?";
    // The os is always a condition; the others are added when set. A scope with just a package
    // gives "WHERE os = ? AND package = ?". The binding loop further down must name the same three
    // fields in the same order.
    for (const Condition& c :
         {Condition{"distro", scope.distro}, Condition{"release", scope.release},
          Condition{"package", scope.package}})
        if (c.value)
            sql = sql + " AND " + c.column + " = ?";
    auto s = Statement::prepare(reader.get(), sql.c_str());
    if (!s)
        return std::unexpected(s.error());
    s->bind(scope.os);
    for (const auto* value : {&scope.distro, &scope.release, &scope.package})
        if (*value)
            s->bind(**value);
    std::vector<DatedRecord> out;
    while (true) {
        auto row = s->step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return out;
        DatedRecord& d = out.emplace_back();
        read_record(*s, d.record);
        // The column after the ten of kRecordColumns, in Unix seconds.
        d.recorded_at = static_cast<std::int64_t>(s->integer(10));
    }
}

base::Result<std::vector<PackageRecord>> SqliteIndex::all() {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    std::string sql = std::string("SELECT ") + kRecordColumns + " FROM packages";
    auto s = Statement::prepare(reader.get(), sql.c_str());
    if (!s)
        return std::unexpected(s.error());
    std::vector<PackageRecord> out;
    while (true) {
        auto row = s->step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return out;
        read_record(*s, out.emplace_back());
    }
}

base::Result<FilterOptions> SqliteIndex::filters(const FilterQuery& q) {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    sqlite3* db = reader.get();
    // Static because a Condition keeps a reference. kAny stays unset, and an unset value adds no
    // condition.
    static const std::optional<std::string> kLinux = "linux";
    static const std::optional<std::string> kAny;
    FilterOptions f;
    auto os = distinct(db, "os", {});
    if (!os)
        return std::unexpected(os.error());
    f.os_options = std::move(*os);
    // Distro and release choices are offered for linux alone. With another os asked for, both
    // lists stay empty.
    if (!q.os || *q.os == "linux") {
        auto distros = distinct(db, "distro", {{"os", kLinux}});
        // Releases narrow by distro when one is given. If the distro query failed, its error is
        // moved into `releases` and its own query is skipped, so the single check below covers
        // both.
        auto releases = distros ? distinct(db, "release", {{"os", kLinux}, {"distro", q.distro}})
                                : std::move(distros);
        if (!releases)
            return std::unexpected(releases.error());
        f.distro_options = std::move(*distros);
        f.release_options = std::move(*releases);
    }
    // The package list narrows by os, and under "linux" by distro and release too.
    const bool linux = q.os && *q.os == "linux";
    // With no os given, a distro or release in the query is ignored and the packages of every os
    // are listed; narrowing by them would leave just the records that match them.
    auto packages = distinct(
        db, "package",
        {{"os", q.os}, {"distro", linux ? q.distro : kAny}, {"release", linux ? q.release : kAny}});
    if (!packages)
        return std::unexpected(packages.error());
    f.package_options = std::move(*packages);
    return f;
}

base::Result<std::vector<PackageRecord>> SqliteIndex::list(const ListQuery& q) {
    std::vector<PackageRecord> out;
    auto listed = list_each(q, [&](const PackageRecordView& v) {
        // The views are overwritten by the next row, so each field is copied into a string of its
        // own. The ten values follow the member order of PackageRecord; its recording time is not
        // part of a list and is left unset.
        out.push_back(PackageRecord{std::string(v.os), std::string(v.distro),
                                    std::string(v.release), std::string(v.package),
                                    std::string(v.version), std::string(v.filename),
                                    std::string(v.checksum_filename), std::string(v.stored_path),
                                    std::string(v.sha256), v.size});
    });
    if (!listed)
        return std::unexpected(listed.error());
    return out;
}

base::Result<void> SqliteIndex::list_each(
    const ListQuery& q, const std::function<void(const PackageRecordView&)>& each) {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    // Declared before `select`, which keeps pointers into it. This one view is refilled for each
    // row, and the fields fixed by the query keep the value list_select gave them.
    PackageRecordView v;
    const ListSelect select = list_select(q, v);
    auto s = Statement::prepare(reader.get(), select.sql.c_str());
    if (!s)
        return std::unexpected(s.error());
    for (const std::string* value : select.values)
        s->bind(*value);
    while (true) {
        auto row = s->step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return {};
        // Column 0 is the size and the selected text fields follow from 1. If the query fixes
        // package and os, column 1 is the distro; if it fixes all four, it is the version.
        v.size = s->integer(0);
        int col = 1;
        for (std::string_view* field : select.read)
            *field = s->view(col++);
        // The views are good for the duration of this call. A read connection is held throughout,
        // so a slow callback keeps it from others, and an error can still follow after some rows
        // have been passed on.
        each(v);
    }
}

base::Result<std::optional<std::uint64_t>> SqliteIndex::create_snapshot(const std::string& distro,
                                                                        const std::string& release,
                                                                        const std::string& name) {
    std::lock_guard lock(write_mutex_);
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    sqlite3* db = writer_.get();
    // One write transaction at a time (BEGIN IMMEDIATE): a removal commits wholly before or
    // wholly after the records are read.
    auto transaction = SqliteTransaction::begin(db, "BEGIN IMMEDIATE");
    if (!transaction)
        return std::unexpected(transaction.error());
    // The name is claimed before anything is copied: the UNIQUE constraint on distro, release and
    // name settles whether it is free, with no separate query.
    auto made =
        Statement::prepare(db, "INSERT INTO snapshots (distro, release, name) VALUES (?, ?, ?)");
    if (!made)
        return std::unexpected(made.error());
    made->bind(distro).bind(release).bind(name);
    int rc = made->run();
    if (rc == SQLITE_CONSTRAINT)
        return std::nullopt;  // rolled back
    if (rc != SQLITE_DONE)
        return failure(db, rc, "index insert failed: ");
    // id is the table's INTEGER PRIMARY KEY and so equals the rowid. It must be fetched before the
    // next insert, which may replace it.
    const auto id = static_cast<std::uint64_t>(sqlite3_last_insert_rowid(db));
    // Copies the rows within the database, so later changes to packages leave the snapshot alone.
    // The first "?" stands in the SELECT list and repeats the snapshot's id on every row;
    // created_at becomes Unix seconds on the way.
    auto add = Statement::prepare(
        db,
        "INSERT INTO snapshot_packages (snapshot_id, package, version, filename, "
        "checksum_filename, stored_path, sha256, size, recorded_at) SELECT ?, package, version, "
        "filename, checksum_filename, stored_path, sha256, size, CAST(strftime('%s', created_at) "
        "AS INTEGER) FROM packages WHERE os = 'linux' AND distro = ? AND release = ?");
    if (!add)
        return std::unexpected(add.error());
    add->bind(id).bind(distro).bind(release);
    if (int added = add->run(); added != SQLITE_DONE)
        return failure(db, added, "index insert failed: ");
    // The number of packages copied. An empty release gives 0 and the snapshot exists all the
    // same, which is different from the empty optional for a name already taken.
    const auto named = static_cast<std::uint64_t>(sqlite3_changes(db));
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(committed.error());
    return named;
}

base::Result<std::vector<SnapshotInfo>> SqliteIndex::snapshots(const std::string& distro,
                                                               const std::string& release) {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    // The count comes from a subquery and not a join, so a snapshot without packages is still
    // listed, with 0.
    auto s = Statement::prepare(
        reader.get(),
        "SELECT s.name, s.created_at, (SELECT COUNT(*) FROM snapshot_packages p WHERE "
        "p.snapshot_id = s.id) FROM snapshots s WHERE s.distro = ? AND s.release = ? ORDER BY "
        "s.name");
    if (!s)
        return std::unexpected(s.error());
    s->bind(distro).bind(release);
    std::vector<SnapshotInfo> out;
    while (true) {
        auto row = s->step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return out;
        out.push_back(
            SnapshotInfo{s->text(0), static_cast<std::int64_t>(s->integer(1)), s->integer(2)});
    }
}

base::Result<std::optional<std::vector<PackageRecord>>> SqliteIndex::snapshot_records(
    const std::string& distro, const std::string& release, const std::string& name,
    std::int64_t& created) {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    auto found = Statement::prepare(
        reader.get(),
        "SELECT id, created_at FROM snapshots WHERE distro = ? AND release = ? AND name = ?");
    if (!found)
        return std::unexpected(found.error());
    found->bind(distro).bind(release).bind(name);
    auto row = found->step();
    if (!row)
        return std::unexpected(row.error());
    // An unknown snapshot gives an empty optional and leaves `created` untouched, while a snapshot
    // of an empty release gives an empty vector.
    if (!*row)
        return std::nullopt;
    const std::uint64_t id = found->integer(0);
    created = static_cast<std::int64_t>(found->integer(1));
    auto s = Statement::prepare(reader.get(),
                                "SELECT package, version, filename, checksum_filename, "
                                "stored_path, sha256, size FROM snapshot_packages WHERE "
                                "snapshot_id = ?");
    if (!s)
        return std::unexpected(s.error());
    s->bind(id);
    std::vector<PackageRecord> out;
    while (true) {
        auto next = s->step();
        if (!next)
            return std::unexpected(next.error());
        if (!*next)
            return out;
        PackageRecord& r = out.emplace_back();
        // snapshot_packages stores none of these three: snapshots are taken of linux records, and
        // the distro and release are those the snapshot was found by.
        r.os = "linux";
        r.distro = distro;
        r.release = release;
        int col = 0;
        // Six text columns, 0 to 5, in the order of the SELECT; `col` is then 6, the size.
        for (std::string* field :
             {&r.package, &r.version, &r.filename, &r.checksum_filename, &r.stored_path, &r.sha256})
            s->text_into(col++, *field);
        r.size = s->integer(col);
    }
}

base::Result<std::optional<PackageRecord>> SqliteIndex::snapshot_package(
    const std::string& distro, const std::string& release, const std::string& name,
    const std::string& stored_path) {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    // At most one row can match: the name is unique within its release, and (snapshot_id,
    // stored_path) is the primary key. An unknown snapshot and a path it does not contain give the
    // same empty answer.
    auto s = Statement::prepare(
        reader.get(),
        "SELECT p.package, p.version, p.filename, p.checksum_filename, p.sha256, p.size FROM "
        "snapshot_packages p JOIN snapshots s ON s.id = p.snapshot_id WHERE s.distro = ? AND "
        "s.release = ? AND s.name = ? AND p.stored_path = ?");
    if (!s)
        return std::unexpected(s.error());
    s->bind(distro).bind(release).bind(name).bind(stored_path);
    auto row = s->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::nullopt;
    PackageRecord r;
    r.os = "linux";
    r.distro = distro;
    r.release = release;
    r.stored_path = stored_path;
    // The path is not selected, as it equals the argument, so five text columns come before the
    // size at column 5.
    int col = 0;
    for (std::string* field :
         {&r.package, &r.version, &r.filename, &r.checksum_filename, &r.sha256})
        s->text_into(col++, *field);
    r.size = s->integer(col);
    return r;
}

base::Result<bool> SqliteIndex::digest_in_snapshots(const std::string& sha256) {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    // Looks across the snapshots of all releases. One match is enough, and the index on sha256
    // finds it without scanning the table.
    auto s = Statement::prepare(reader.get(),
                                "SELECT 1 FROM snapshot_packages WHERE sha256 = ? LIMIT 1");
    if (!s)
        return std::unexpected(s.error());
    s->bind(sha256);
    auto row = s->step();
    if (!row)
        return std::unexpected(row.error());
    return *row;
}

base::Result<bool> SqliteIndex::delete_snapshot(const std::string& distro,
                                                const std::string& release,
                                                const std::string& name) {
    std::lock_guard lock(write_mutex_);
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    sqlite3* db = writer_.get();
    auto transaction = SqliteTransaction::begin(db, "BEGIN IMMEDIATE");
    if (!transaction)
        return std::unexpected(transaction.error());
    // Packages go first, because the subquery finds the id through the row in snapshots. With that
    // row deleted before them they could no longer be found, and the schema has no foreign key
    // that would remove them.
    auto members = Statement::prepare(
        db,
        "DELETE FROM snapshot_packages WHERE snapshot_id IN (SELECT id FROM snapshots WHERE "
        "distro = ? AND release = ? AND name = ?)");
    if (!members)
        return std::unexpected(members.error());
    members->bind(distro).bind(release).bind(name);
    if (int rc = members->run(); rc != SQLITE_DONE)
        return failure(db, rc, "index update failed: ");
    auto drop = Statement::prepare(
        db, "DELETE FROM snapshots WHERE distro = ? AND release = ? AND name = ?");
    if (!drop)
        return std::unexpected(drop.error());
    drop->bind(distro).bind(release).bind(name);
    if (int rc = drop->run(); rc != SQLITE_DONE)
        return failure(db, rc, "index update failed: ");
    // This is the count of the second DELETE, so an empty snapshot still answers true. A name that
    // does not exist gives false, and both statements have then changed nothing.
    const bool dropped = sqlite3_changes(db) > 0;
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(committed.error());
    return dropped;
}

base::Result<std::uint64_t> SqliteIndex::count() {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    Reader reader(*this);
    auto s = Statement::prepare(reader.get(), "SELECT COUNT(*) FROM packages");
    if (!s)
        return std::unexpected(s.error());
    auto row = s->step();
    if (!row)
        return std::unexpected(row.error());
    return *row ? s->integer(0) : 0;
}

base::Result<std::optional<std::uint64_t>> SqliteIndex::change_counter() {
    if (auto same = check_file_unchanged(); !same)
        return std::unexpected(same.error());
    // Guards the watcher connection together with last_data_version_ and changes_, which are
    // compared and updated as one step.
    std::lock_guard lock(watch_mutex_);
    auto s = Statement::prepare(watcher_.get(), "PRAGMA data_version");
    if (!s)
        return std::unexpected(s.error());
    auto row = s->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return base::fail(kIndexUnavailable, "index query failed: no data_version");
    auto version = static_cast<std::int64_t>(s->integer(0));
    if (version != last_data_version_) {
        last_data_version_ = version;
        ++changes_;
    }
    return changes_;
}

}  // namespace index
}  // namespace qserver
