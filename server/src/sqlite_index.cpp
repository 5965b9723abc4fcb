/*
 * Keeps package records in one SQLite table, with one connection for writing, a small pool for
 * reading and one that watches for commits. A read borrows a pooled connection through Reader,
 * runs a Statement on it and gives it back; an insert holds the write mutex for its whole
 * transaction. The constructor sets up the file through the writer before it opens the others,
 * then remembers the file's device and inode. Reads, inserts and the change counter compare these
 * with the path before they query. SQLite failures become exceptions, with lock conflicts kept
 * apart as IndexUnavailable.
 */
#include "sqlite_index.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qserver {

namespace {

constexpr const char* kBusyReason =
    "the index is locked by another process; try again when it is released";

// Throws the failure of a statement: IndexUnavailable when another process holds the lock.
[[noreturn]] void fail(sqlite3* db, int rc, const char* what) {
    // An extended result code carries its primary code in the low byte: 517 & 0xff is 5, which is
    // SQLITE_BUSY. The mask therefore catches the finer variants of both lock errors.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED || (rc & 0xff) == SQLITE_BUSY ||
        (rc & 0xff) == SQLITE_LOCKED)
        throw IndexUnavailable(kBusyReason);
    // The message belongs to the connection's latest call, so it must be read before anything else
    // uses the connection.
    throw IndexError(std::string(what) + sqlite3_errmsg(db));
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
PRAGMA user_version = 1;
)sql";

// One prepared statement, finalized with its scope. Bind the parameters in the order of their
// numbers, then step; column values belong to the current row.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        // When preparing fails SQLite leaves stmt_ null, so nothing leaks although the destructor
        // does not run after this throw.
        if (int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); rc != SQLITE_OK)
            fail(db, rc, "index query failed: ");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(const std::string& v) {
        // SQLite numbers parameters from 1, hence the increment before use. SQLITE_TRANSIENT makes
        // SQLite copy the text, so the caller's string may end before the statement runs.
        check(
            sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind_null() {
        // A null takes up a position too, which keeps the binds after it on their own parameters.
        check(sqlite3_bind_null(stmt_, ++n_));
        return *this;
    }
    Statement& bind(std::uint64_t v) {
        // SQLite integers are signed; integer() casts back, so a value survives the round trip.
        check(sqlite3_bind_int64(stmt_, ++n_, static_cast<sqlite3_int64>(v)));
        return *this;
    }
    // True while a row is available.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        fail(db_, rc, "index query failed: ");
    }
    // Like step() for a statement without rows; returns the SQLite result code.
    int run() { return sqlite3_step(stmt_); }
    std::string text(int col) const {
        // The text is fetched before its byte count, since fetching may convert the value and
        // change its length. Using the count keeps any zero bytes inside the text; NULL becomes an
        // empty string.
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    // The column's text, valid until the next step.
    std::string_view view(int col) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string_view();
    }
    // Copies a column into `out`, reusing its storage: no temporary string per column.
    void text_into(int col, std::string& out) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        if (p)
            out.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
        else
            out.clear();
    }
    std::uint64_t integer(int col) const {
        return static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, col));
    }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            fail(db_, rc, "index query failed: ");
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int n_ = 0;
};

void exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg); rc != SQLITE_OK) {
        // The message is copied before it is freed, because the exceptions below leave the
        // function.
        std::string text = msg ? msg : sqlite3_errmsg(db);
        sqlite3_free(msg);
        if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED)
            throw IndexUnavailable(kBusyReason);
        throw IndexError("index: " + text);
    }
}

// The database and its companions are the server's own files: a link there would send the index
// anywhere, and anything but a regular file cannot be a database.
void check_own_file(const std::filesystem::path& path) {
    struct stat st {};
    // lstat looks at the path itself, so a link is seen as a link and not as its target. A missing
    // file is accepted: SQLite may still have to create it.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw IndexError("cannot use index " + path.string() + ": " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode))
        throw IndexError("index " + path.string() +
                         " is a link: the server uses no link for "
                         "its own files; remove it");
    if (!S_ISREG(st.st_mode))
        throw IndexError("index " + path.string() + " is not a regular file: remove it");
}

// read_record() and list_each() read these columns by position, so a change of order or number
// here must be made in both.
constexpr const char* kRecordColumns =
    "os, distro, release, package, version, filename, checksum_filename, stored_path, sha256, size";

void read_record(const Statement& s, PackageRecord& r) {
    // The nine texts take columns 0 to 8, which leaves col at 9 for the size.
    int col = 0;
    for (std::string* field : {&r.os, &r.distro, &r.release, &r.package, &r.version, &r.filename,
                               &r.checksum_filename, &r.stored_path, &r.sha256})
        s.text_into(col++, *field);
    r.size = s.integer(col);
}

std::vector<std::string> column(Statement& s) {
    std::vector<std::string> out;
    while (s.step())
        out.push_back(s.text(0));
    return out;
}

}  // namespace

// A read connection, taken from the idle ones (waiting for one when all are in use: reads are
// short) and given back when done.
class SqliteIndex::Reader {
  public:
    explicit Reader(SqliteIndex& index) : index_(index) {
        // Checked before a connection is taken: if this throws, the destructor does not run and
        // there is nothing to give back.
        index.check_file_unchanged();
        std::unique_lock lock(index.readers_mutex_);
        // The condition is tested under the lock after each wake-up, so a spurious wake-up or a
        // faster thread cannot lead to taking from an empty pool.
        index.reader_free_.wait(lock, [&] { return !index.idle_readers_.empty(); });
        db_ = index.idle_readers_.back();
        index.idle_readers_.pop_back();
    }
    ~Reader() {
        {
            std::lock_guard lock(index_.readers_mutex_);
            // This cannot need new memory, and so cannot throw in a destructor: the vector held
            // every read connection once and keeps that capacity.
            index_.idle_readers_.push_back(db_);
        }
        index_.reader_free_.notify_one();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    sqlite3* get() const { return db_; }

  private:
    SqliteIndex& index_;
    sqlite3* db_ = nullptr;
};

// Without `create` a missing file is an error instead of a new, empty database.
// SQLITE_OPEN_NOFOLLOW also refuses a link that appears after check_own_file() has looked.
sqlite3* SqliteIndex::open_connection(int busy_ms, bool create) {
    sqlite3* db = nullptr;
    // Each connection is used by one thread at a time (the writer under write_mutex_, a reader
    // while taken): SQLite's own locking on each call would only add cost (a tenth of the time
    // of a list of 100,000 records).
    int rc = sqlite3_open_v2(file_.c_str(), &db,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                                 SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still gives a handle, which holds the message and must be closed;
        // it is null only when memory ran out. The text is copied before the close.
        std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw IndexError("cannot open index " + file_.string() + ": " + why);
    }
    // SQLite retries a locked database for up to this long before it reports SQLITE_BUSY, which
    // the callers turn into IndexUnavailable.
    sqlite3_busy_timeout(db, busy_ms);
    return db;
}

SqliteIndex::SqliteIndex(const std::filesystem::path& file, SqliteTimeouts timeouts)
    : file_(file), timeouts_(timeouts) {
    for (const char* suffix : {"", "-wal", "-shm"})
        check_own_file(file_.string() + suffix);
    // A log without its database belongs to an index that was removed: replayed into a new one,
    // its pages would corrupt it.
    struct stat main_file {};
    // Only a database known to be absent lets the companions go; after any other error they stay,
    // since the log may hold commits not yet in the main file.
    if (::lstat(file_.c_str(), &main_file) != 0 && errno == ENOENT) {
        for (const char* suffix : {"-wal", "-shm"}) {
            std::string companion = file_.string() + suffix;
            if (::unlink(companion.c_str()) == 0)
                std::fprintf(stderr, "quorvel-server: removed %s, left by a removed index\n",
                             companion.c_str());
        }
    }
    // The writer comes first because it alone may create the file. It is opened outside the try
    // block: if this fails, no other connection is open yet.
    writer_ = open_connection(static_cast<int>(timeouts_.write_busy.count()), true);
    try {
        // The journal mode is stored in the file, so the connections opened later find it set. The
        // synchronous level belongs to a connection and matters only for this one, which does the
        // writing.
        exec(writer_, "PRAGMA journal_mode = WAL;");
        exec(writer_, "PRAGMA synchronous = FULL;");
        exec(writer_, kSchema);
        // Every read connection is opened now, on the file just set up: one opened later could
        // meet another file at the path.
        for (int i = 0; i < kReaders; ++i) {
            idle_readers_.push_back(
                open_connection(static_cast<int>(timeouts_.read_busy.count()), false));
            // Reads only: a statement that would write fails instead.
            exec(idle_readers_.back(), "PRAGMA query_only = 1;");
            // Lists read the whole of a package's rows: reading the file mapped saves a copy per
            // page.
            exec(idle_readers_.back(), "PRAGMA mmap_size = 268435456;");
        }
        // data_version reports commits made by other connections and not a connection's own, so
        // the watcher has to be separate from the writer.
        watcher_ = open_connection(static_cast<int>(timeouts_.read_busy.count()), false);
        exec(watcher_, "PRAGMA query_only = 1;");
    } catch (const IndexError& e) {
        // A constructor that throws gets no destructor call, so whatever was opened so far must be
        // closed here.
        close_all();
        throw IndexError("cannot open index " + file_.string() + ": " + e.what());
    }
    struct stat st {};
    if (::lstat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        close_all();
        throw IndexError("cannot open index " + file_.string() + ": it vanished while opening");
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
}

// Also works on a half-opened index, since closing a null connection does nothing. It closes only
// idle readers, so no Reader may be in use when it runs.
void SqliteIndex::close_all() {
    for (sqlite3* db : idle_readers_)
        sqlite3_close(db);
    idle_readers_.clear();
    sqlite3_close(watcher_);
    watcher_ = nullptr;
    sqlite3_close(writer_);
    writer_ = nullptr;
}

SqliteIndex::~SqliteIndex() {
    close_all();
}

void SqliteIndex::check_file_unchanged() {
    struct stat st {};
    // Device and inode together identify a file, so another file renamed onto the same path is
    // noticed even if its content is equal.
    bool same = ::lstat(file_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
    if (same)
        return;
    std::string reason = "the index file " + file_.string() +
                         " was removed or replaced while the server runs; nothing more is "
                         "recorded until the server is restarted (a sync then records the stored "
                         "packages again)";
    // The flag is static: the reason is logged once per process, while every failing call still
    // throws it.
    static std::once_flag logged;
    std::call_once(logged, [&] { std::fprintf(stderr, "quorvel-server: %s\n", reason.c_str()); });
    throw IndexUnavailable(reason);
}

std::optional<PackageRecord> SqliteIndex::find(const std::string& stored_path) {
    // Declared before the statement so that it is destroyed after it: the statement must be
    // finalized before another thread can take the connection. The other reads keep the same
    // order.
    Reader reader(*this);
    std::string sql =
        std::string("SELECT ") + kRecordColumns + " FROM packages WHERE stored_path = ?";
    Statement s(reader.get(), sql.c_str());
    s.bind(stored_path);
    // stored_path is unique in the table, so one step is enough.
    if (!s.step())
        return std::nullopt;
    PackageRecord r;
    read_record(s, r);
    return r;
}

bool SqliteIndex::insert(const PackageRecord& r) {
    // The connection has no locking of its own and a transaction belongs to the whole connection,
    // so the mutex is held until commit or rollback.
    std::lock_guard lock(write_mutex_);
    check_file_unchanged();
    sqlite3* db = writer_;
    // IMMEDIATE takes the write lock now, so waiting for another process happens here and not
    // midway. It stands outside the try block because a failed BEGIN leaves nothing to roll back.
    exec(db, "BEGIN IMMEDIATE");
    try {
        Statement s(db,
                    "INSERT INTO packages (os, distro, release, package, version, filename, "
                    "checksum_filename, "
                    "stored_path, sha256, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(r.os).bind(r.distro).bind(r.release).bind(r.package).bind(r.version).bind(
            r.filename);
        s.bind(r.checksum_filename).bind(r.stored_path).bind(r.sha256).bind(r.size);
        int rc = s.run();
        // A record that breaks a uniqueness rule is an expected outcome: inserting the same
        // stored_path twice gives true, then false, and leaves the first row as it was.
        if (rc == SQLITE_CONSTRAINT) {
            exec(db, "ROLLBACK");
            return false;
        }
        if (rc != SQLITE_DONE)
            fail(db, rc, "index insert failed: ");
        exec(db, "COMMIT");
        return true;
    } catch (...) {
        // Called without exec() because its result is ignored: SQLite may have ended the
        // transaction already, and a second exception would hide the first.
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

FilterOptions SqliteIndex::filters(const FilterQuery& q) {
    Reader reader(*this);
    sqlite3* db = reader.get();
    FilterOptions f;
    {
        Statement s(db, "SELECT DISTINCT os FROM packages ORDER BY os");
        f.os_options = column(s);
    }
    // With no os chosen, the distro and release choices are offered as under "linux"; with another
    // os both lists stay empty. Releases narrow by the chosen distro but not by the chosen
    // release, so the alternatives remain visible.
    const bool linux = !q.os || *q.os == "linux";
    if (linux) {
        Statement s(db, "SELECT DISTINCT distro FROM packages WHERE os = 'linux' ORDER BY distro");
        f.distro_options = column(s);
        if (q.distro) {
            Statement r(db,
                        "SELECT DISTINCT release FROM packages WHERE os = 'linux' AND distro = ? "
                        "ORDER BY release");
            r.bind(*q.distro);
            f.release_options = column(r);
        } else {
            Statement r(
                db, "SELECT DISTINCT release FROM packages WHERE os = 'linux' ORDER BY release");
            f.release_options = column(r);
        }
    }
    // The package list narrows by os, and under "linux" by distro and release too.
    const bool by_distro = q.os && *q.os == "linux" && q.distro;
    // Both flags need an explicit "linux". With os unset and distro "debian", the releases above
    // narrow to debian, yet the packages below are those of every os.
    const bool by_release = q.os && *q.os == "linux" && q.release;
    if (!q.os) {
        Statement s(db, "SELECT DISTINCT package FROM packages ORDER BY package");
        f.package_options = column(s);
    } else if (by_distro && by_release) {
        Statement s(
            db,
            "SELECT DISTINCT package FROM packages WHERE os = ? AND distro = ? AND release = ? "
            "ORDER BY package");
        s.bind(*q.os).bind(*q.distro).bind(*q.release);
        f.package_options = column(s);
    } else if (by_distro) {
        Statement s(
            db,
            "SELECT DISTINCT package FROM packages WHERE os = ? AND distro = ? ORDER BY package");
        s.bind(*q.os).bind(*q.distro);
        f.package_options = column(s);
    } else if (by_release) {
        Statement s(
            db,
            "SELECT DISTINCT package FROM packages WHERE os = ? AND release = ? ORDER BY package");
        s.bind(*q.os).bind(*q.release);
        f.package_options = column(s);
    } else {
        // Reached for a plain "linux" and for any other os, whose distro and release are ignored.
        Statement s(db, "SELECT DISTINCT package FROM packages WHERE os = ? ORDER BY package");
        s.bind(*q.os);
        f.package_options = column(s);
    }
    return f;
}

std::vector<PackageRecord> SqliteIndex::list(const ListQuery& q) {
    std::vector<PackageRecord> out;
    list_each(q, [&](const PackageRecordView& v) {
        // The views end with the next step, so each field is copied. The values must follow the
        // member order of PackageRecord.
        out.push_back(PackageRecord{std::string(v.os), std::string(v.distro),
                                    std::string(v.release), std::string(v.package),
                                    std::string(v.version), std::string(v.filename),
                                    std::string(v.checksum_filename), std::string(v.stored_path),
                                    std::string(v.sha256), v.size});
    });
    return out;
}

void SqliteIndex::list_each(const ListQuery& q,
                            const std::function<void(const PackageRecordView&)>& each) {
    Reader reader(*this);
    sqlite3* db = reader.get();
    // Unset members match anything: "? IS NULL OR column = ?" keeps the statement fixed.
    std::string sql = std::string("SELECT ") + kRecordColumns +
                      " FROM packages WHERE package = ?1"
                      " AND (?2 IS NULL OR os = ?2) AND (?3 IS NULL OR distro = ?3) AND (?4 IS "
                      "NULL OR release = ?4)";
    Statement s(db, sql.c_str());
    // Four binds fill ?1 to ?4, though three of them occur twice in the text. For package "curl"
    // and os "linux", ?3 and ?4 are null, so their conditions hold for every row. The statement
    // sets no order for the rows.
    s.bind(q.package);
    for (const auto* v : {&q.os, &q.distro, &q.release}) {
        if (*v)
            s.bind(**v);
        else
            s.bind_null();
    }
    PackageRecordView v;
    while (s.step()) {
        int col = 0;
        for (std::string_view* field :
             {&v.os, &v.distro, &v.release, &v.package, &v.version, &v.filename,
              &v.checksum_filename, &v.stored_path, &v.sha256})
            *field = s.view(col++);
        v.size = s.integer(col);
        // The callback must copy what it keeps, as the same view is refilled for the next row. It
        // runs while the read connection is taken, so a slow one holds up other reads once the
        // pool is empty.
        each(v);
    }
}

std::uint64_t SqliteIndex::count() {
    Reader reader(*this);
    sqlite3* db = reader.get();
    Statement s(db, "SELECT COUNT(*) FROM packages");
    return s.step() ? s.integer(0) : 0;
}

std::optional<std::uint64_t> SqliteIndex::change_counter() {
    check_file_unchanged();
    std::lock_guard lock(watch_mutex_);
    Statement s(watcher_, "PRAGMA data_version");
    if (!s.step())
        throw IndexError("index query failed: no data_version");
    auto version = static_cast<std::int64_t>(s.integer(0));
    // The initial -1 makes the first call count as a change. If versions 2, 2 and 5 are seen, the
    // results are 1, 1 and 2: commits between two calls count together, so the value only tells
    // whether something changed.
    if (version != last_data_version_) {
        last_data_version_ = version;
        ++changes_;
    }
    return changes_;
}

}  // namespace qserver
