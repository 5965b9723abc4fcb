#include "sqlite_index.h"

#include <sqlite3.h>

namespace qserver {

namespace {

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

class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw IndexError(std::string("index query failed: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(const std::string& v) {
        check(
            sqlite3_bind_text(stmt_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind_null() {
        check(sqlite3_bind_null(stmt_, ++n_));
        return *this;
    }
    Statement& bind(std::uint64_t v) {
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
        throw IndexError(std::string("index query failed: ") + sqlite3_errmsg(db_));
    }
    // Like step() for a statement without rows; returns the SQLite result code.
    int run() { return sqlite3_step(stmt_); }
    std::string text(int col) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    std::uint64_t integer(int col) const {
        return static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, col));
    }

  private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            throw IndexError(std::string("index query failed: ") + sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int n_ = 0;
};

void exec(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        std::string text = msg ? msg : sqlite3_errmsg(db);
        sqlite3_free(msg);
        throw IndexError("index: " + text);
    }
}

constexpr const char* kRecordColumns =
    "os, distro, release, package, version, filename, checksum_filename, stored_path, sha256, size";

PackageRecord read_record(const Statement& s) {
    PackageRecord r;
    r.os = s.text(0);
    r.distro = s.text(1);
    r.release = s.text(2);
    r.package = s.text(3);
    r.version = s.text(4);
    r.filename = s.text(5);
    r.checksum_filename = s.text(6);
    r.stored_path = s.text(7);
    r.sha256 = s.text(8);
    r.size = s.integer(9);
    return r;
}

std::vector<std::string> column(Statement& s) {
    std::vector<std::string> out;
    while (s.step())
        out.push_back(s.text(0));
    return out;
}

}  // namespace

SqliteIndex::SqliteIndex(const std::filesystem::path& file) {
    // Every use holds mutex_: SQLite's own locking on each call would only add cost (a tenth of
    // the time of a list of 100,000 records).
    int rc =
        sqlite3_open_v2(file.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close(db_);
        db_ = nullptr;
        throw IndexError("cannot open index " + file.string() + ": " + why);
    }
    sqlite3_busy_timeout(db_, 10000);
    try {
        exec(db_, "PRAGMA journal_mode = WAL;");
        exec(db_, "PRAGMA synchronous = FULL;");
        exec(db_, kSchema);
    } catch (const IndexError& e) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw IndexError("cannot open index " + file.string() + ": " + e.what());
    }
}

SqliteIndex::~SqliteIndex() {
    sqlite3_close(db_);
}

std::optional<PackageRecord> SqliteIndex::find(const std::string& stored_path) {
    std::lock_guard lock(mutex_);
    std::string sql =
        std::string("SELECT ") + kRecordColumns + " FROM packages WHERE stored_path = ?";
    Statement s(db_, sql.c_str());
    s.bind(stored_path);
    if (!s.step())
        return std::nullopt;
    return read_record(s);
}

bool SqliteIndex::insert(const PackageRecord& r) {
    std::lock_guard lock(mutex_);
    exec(db_, "BEGIN IMMEDIATE");
    try {
        Statement s(db_,
                    "INSERT INTO packages (os, distro, release, package, version, filename, "
                    "checksum_filename, "
                    "stored_path, sha256, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s.bind(r.os).bind(r.distro).bind(r.release).bind(r.package).bind(r.version).bind(
            r.filename);
        s.bind(r.checksum_filename).bind(r.stored_path).bind(r.sha256).bind(r.size);
        int rc = s.run();
        if (rc == SQLITE_CONSTRAINT) {
            exec(db_, "ROLLBACK");
            return false;
        }
        if (rc != SQLITE_DONE)
            throw IndexError(std::string("index insert failed: ") + sqlite3_errmsg(db_));
        exec(db_, "COMMIT");
        return true;
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

FilterOptions SqliteIndex::filters(const FilterQuery& q) {
    std::lock_guard lock(mutex_);
    FilterOptions f;
    {
        Statement s(db_, "SELECT DISTINCT os FROM packages ORDER BY os");
        f.os_options = column(s);
    }
    const bool linux = !q.os || *q.os == "linux";
    if (linux) {
        Statement s(db_, "SELECT DISTINCT distro FROM packages WHERE os = 'linux' ORDER BY distro");
        f.distro_options = column(s);
        if (q.distro) {
            Statement r(db_,
                        "SELECT DISTINCT release FROM packages WHERE os = 'linux' AND distro = ? "
                        "ORDER BY release");
            r.bind(*q.distro);
            f.release_options = column(r);
        } else {
            Statement r(
                db_, "SELECT DISTINCT release FROM packages WHERE os = 'linux' ORDER BY release");
            f.release_options = column(r);
        }
    }
    // The package list narrows by os, and under "linux" by distro and release too.
    const bool by_distro = q.os && *q.os == "linux" && q.distro;
    const bool by_release = q.os && *q.os == "linux" && q.release;
    if (!q.os) {
        Statement s(db_, "SELECT DISTINCT package FROM packages ORDER BY package");
        f.package_options = column(s);
    } else if (by_distro && by_release) {
        Statement s(
            db_,
            "SELECT DISTINCT package FROM packages WHERE os = ? AND distro = ? AND release = ? "
            "ORDER BY package");
        s.bind(*q.os).bind(*q.distro).bind(*q.release);
        f.package_options = column(s);
    } else if (by_distro) {
        Statement s(
            db_,
            "SELECT DISTINCT package FROM packages WHERE os = ? AND distro = ? ORDER BY package");
        s.bind(*q.os).bind(*q.distro);
        f.package_options = column(s);
    } else if (by_release) {
        Statement s(
            db_,
            "SELECT DISTINCT package FROM packages WHERE os = ? AND release = ? ORDER BY package");
        s.bind(*q.os).bind(*q.release);
        f.package_options = column(s);
    } else {
        Statement s(db_, "SELECT DISTINCT package FROM packages WHERE os = ? ORDER BY package");
        s.bind(*q.os);
        f.package_options = column(s);
    }
    return f;
}

std::vector<PackageRecord> SqliteIndex::list(const ListQuery& q) {
    std::lock_guard lock(mutex_);
    // Unset members match anything: "? IS NULL OR column = ?" keeps the statement fixed.
    std::string sql = std::string("SELECT ") + kRecordColumns +
                      " FROM packages WHERE package = ?1"
                      " AND (?2 IS NULL OR os = ?2) AND (?3 IS NULL OR distro = ?3) AND (?4 IS "
                      "NULL OR release = ?4)";
    Statement s(db_, sql.c_str());
    s.bind(q.package);
    for (const auto* v : {&q.os, &q.distro, &q.release}) {
        if (*v)
            s.bind(**v);
        else
            s.bind_null();
    }
    std::vector<PackageRecord> out;
    while (s.step())
        out.push_back(read_record(s));
    return out;
}

std::uint64_t SqliteIndex::count() {
    std::lock_guard lock(mutex_);
    Statement s(db_, "SELECT COUNT(*) FROM packages");
    return s.step() ? s.integer(0) : 0;
}

}  // namespace qserver
