// The folder-tree store and the SQLite index in process, where a test can change the tree at an
// exact moment: links and fifos in the tree, folders moved while a file is being published, the
// server's own files of the wrong kind, a removed index file.
#include "server/store/local_file_store.h"
#include "sqlite_index.h"
#include "transaction.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <tuple>

namespace fs = std::filesystem;
using namespace qserver;

namespace {

// A fresh pair of sibling folders for one test: root is what the store or index is opened on,
// outside is where links point and moved folders go. Both lie under one parent, so a rename from
// one to the other stays within one file system and is a plain move.
class TempTree {
  public:
    TempTree() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("quorvel-store-test-" + std::to_string(rd()));
        fs::create_directories(path_ / "root");
        fs::create_directories(path_ / "outside");
    }
    ~TempTree() {
        // The error_code form reports a failed removal through ec instead of throwing, since an
        // exception leaving a destructor would end the test program. A link in the tree is removed
        // itself, not what it points at.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path root() const { return path_ / "root"; }
    fs::path outside() const { return path_ / "outside"; }

  private:
    fs::path path_;
};

// Makes the missing parents first, so a test can name a deep path in one call. The stream is a
// temporary, closed at the end of its statement, so the bytes are in the file before the test goes
// on.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A folder that does not exist makes is_empty throw, so a check through this helper fails when the
// folder is gone instead of passing as empty.
bool empty_folder(const fs::path& p) {
    return fs::is_empty(p);
}

// The store at a root, which must open.
std::unique_ptr<LocalFileStore> open_store(const fs::path& root, const std::string& instance = {}) {
    auto store = LocalFileStore::open(root, instance);
    // A throw rather than an ASSERT, because ASSERT macros return without a value and so cannot be
    // used in a function that returns one. GoogleTest reports the exception as a failure of the
    // running test.
    if (!store)
        throw std::runtime_error("the store did not open: " + store.error().message);
    return std::move(*store);
}

std::unique_ptr<SqliteIndex> open_index(const fs::path& file, SqliteTimeouts timeouts = {}) {
    auto index = SqliteIndex::open(file, timeouts);
    if (!index)
        throw std::runtime_error("the index did not open: " + index.error().message);
    return std::move(*index);
}

// Takes a staged file through stage, write and finish, in that order, and hands it over ready to
// be published. The caller owns it and has to keep it alive until publish has returned.
std::unique_ptr<StagedFile> staged_with(FileStore& store, const std::string& bytes) {
    auto staged = store.stage();
    if (!staged)
        throw std::runtime_error("cannot stage: " + staged.error().message);
    auto written = (*staged)->write(bytes.data(), bytes.size());
    EXPECT_TRUE(written) << written.error().message;
    auto finished = (*staged)->finish();
    EXPECT_TRUE(finished) << finished.error().message;
    return std::move(*staged);
}

// The link and fifo cases below use leading parts of this key as their paths, so a change here has
// to be made in that table too. kSidecar is built from it and therefore has to be defined after
// it.
const std::string kKey = "linux/debian/12/app/1.0/app.deb";
const std::string kSidecar = kKey + ".checksum";

// The staged file is a local, so it outlives the call to store.publish and is destroyed once the
// result is known, whether that is a success or a refusal.
base::Result<FileStore::Published> publish(LocalFileStore& store, const std::string& bytes) {
    auto staged = staged_with(store, bytes);
    return store.publish(*staged, kKey, kSidecar, "sum  app.deb\n");
}

// A link or a fifo anywhere on the way to a package refuses the publish; nothing is written or
// made outside the root, and what the link points at is left as it was.
TEST(LocalFileStore, LinksAndFifosOnThePathAreRefusedNotFollowed) {
    struct Case {
        const char* what;
        const char* at;  // relative to the root
        bool fifo;
    } cases[] = {
        {"os folder", "linux", false},
        {"distro folder", "linux/debian", false},
        {"version folder", "linux/debian/12/app/1.0", false},
        {"package file", "linux/debian/12/app/1.0/app.deb", false},
        {"fifo as package file", "linux/debian/12/app/1.0/app.deb", true},
        {"fifo as a folder", "linux/debian/12", true},
    };
    for (const Case& c : cases) {
        TempTree t;
        fs::path at = t.root() / c.at;
        fs::create_directories(at.parent_path());
        if (c.fifo)
            ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << c.what;
        else
            fs::create_directory_symlink(t.outside(), at);
        auto store = open_store(t.root());
        auto published = publish(*store, "bytes");
        ASSERT_FALSE(published) << c.what;
        EXPECT_TRUE(published.error().kind == kStoreBlocked) << c.what;
        EXPECT_NE(published.error().message.find(c.fifo ? "fifo" : "a link"), std::string::npos)
            << c.what << ": " << published.error().message;
        EXPECT_TRUE(empty_folder(t.outside())) << c.what;
        EXPECT_FALSE(store->digest(kKey)) << c.what;
    }
}

// The folder of a package moved out of the root after it was opened and before the file is
// linked into it: the file must not land outside the root, or be reported as stored.
TEST(LocalFileStore, AFolderMovedOutOfTheRootWhilePublishingIsRefused) {
    TempTree t;
    auto store = open_store(t.root());
    store->set_publish_hook([&](LocalFileStore::PublishPoint point, const std::string& folder_key) {
        if (point != LocalFileStore::PublishPoint::folder_opened)
            return;
        fs::rename(t.root() / folder_key, t.outside() / "moved");
    });
    auto published = publish(*store, "bytes");
    ASSERT_FALSE(published);
    // A failure as such (answered 500): neither a blocked place nor a full disk.
    EXPECT_FALSE(published.error().kind == kStoreBlocked);
    EXPECT_FALSE(published.error().kind == kStoreOutOfSpace);
    EXPECT_NE(published.error().message.find("moved"), std::string::npos)
        << published.error().message;
    EXPECT_TRUE(empty_folder(t.outside() / "moved"));

    // A folder swapped for a link to elsewhere at the same moment: the same.
    TempTree u;
    auto swapped = open_store(u.root());
    swapped->set_publish_hook(
        [&](LocalFileStore::PublishPoint point, const std::string& folder_key) {
            if (point != LocalFileStore::PublishPoint::folder_opened)
                return;
            fs::rename(u.root() / folder_key, u.outside() / "moved");
            fs::create_directory_symlink(u.outside() / "moved", u.root() / folder_key);
        });
    EXPECT_FALSE(publish(*swapped, "bytes"));
    EXPECT_TRUE(empty_folder(u.outside() / "moved"));
}

TEST(LocalFileStore, ReadingAFifoOrALinkFailsAtOnce) {
    TempTree t;
    fs::create_directories(t.root() / "windows/app/1.0");
    // Opening a fifo for reading normally waits until a writer opens it, and no writer comes here,
    // so a store that opened it plainly would hang the test rather than fail it.
    ASSERT_EQ(::mkfifo((t.root() / "windows/app/1.0/app.msi").c_str(), 0644), 0);
    // The target is a readable file with content, so a digest that followed the link would succeed
    // and be caught by the assertion below.
    write_file(t.outside() / "secret", "outside bytes");
    fs::create_symlink(t.outside() / "secret", t.root() / "windows/app/1.0/link.msi");
    auto store = open_store(t.root());
    auto fifo = store->digest("windows/app/1.0/app.msi");
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().message.find("fifo"), std::string::npos) << fifo.error().message;
    auto link = store->digest("windows/app/1.0/link.msi");
    ASSERT_FALSE(link);
    EXPECT_NE(link.error().message.find("link"), std::string::npos) << link.error().message;

    std::vector<std::pair<std::string, bool>> seen;
    // The walk does report both odd entries, but marks them as not regular files, and it reports
    // no folders: the comparison is with exactly these two. Sorting keeps the test free of the
    // order in which the folder is read.
    ASSERT_TRUE(store->walk(
        [&](const WalkEntry& e) { seen.emplace_back(e.components.back(), e.regular_file); }));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, bool>>{{"app.msi", false}, {"link.msi", false}}));
}

TEST(LocalFileStore, AStagingFolderThatIsNotAFolderStopsTheStart) {
    struct Case {
        const char* what;
        // Puts something other than a folder at the staging path. The lambdas capture nothing, so
        // they convert to this plain function pointer; only the link case uses the second path.
        void (*make)(const fs::path& staging, const fs::path& outside);
    } cases[] = {
        {"link to a folder",
         [](const fs::path& s, const fs::path& o) { fs::create_directory_symlink(o, s); }},
        {"regular file", [](const fs::path& s, const fs::path&) { write_file(s, "x"); }},
        {"fifo", [](const fs::path& s, const fs::path&) { ::mkfifo(s.c_str(), 0644); }},
    };
    for (const Case& c : cases) {
        TempTree t;
        // A witness for the sweep: clearing the staging folder through the link would delete this
        // file.
        write_file(t.outside() / "keep", "someone else's file");
        c.make(t.root() / ".staging", t.outside());
        // Called directly rather than through open_store, which would throw on the refusal this
        // test wants.
        auto store = LocalFileStore::open(t.root());
        ASSERT_FALSE(store) << c.what << ": the store opened";
        EXPECT_NE(store.error().message.find(".staging is"), std::string::npos)
            << c.what << ": " << store.error().message;
        EXPECT_TRUE(fs::exists(t.outside() / "keep")) << c.what;
    }
}

// The root's lock is on the folder itself, exclusive for a server of its own and shared by the
// servers of a shared root (each also locking its own staging folder): removing every file in the
// root or in the staging folders undoes none of it.
TEST(LocalFileStore, TheRootStaysLockedWhateverIsRemovedFromIt) {
    struct Case {
        std::string first, second;  // instance ids; "" is a server of its own
        bool second_starts;
        const char* refusal;
    } cases[] = {
        {"", "", false, "in use by another quorvel-server"},
        {"", "b", false, "that keeps its index there"},
        {"a", "", false, "in use by another quorvel-server"},
        {"a", "a", false, "instance id a is in use"},
        {"a", "b", true, ""},
    };
    for (const auto& c : cases) {
        const std::string what = "\"" + c.first + "\" then \"" + c.second + "\"";
        TempTree t;
        // The first store has to stay alive until the second attempt is over, since it is the one
        // holding the locks.
        auto first = open_store(t.root(), c.first);
        // Only the files go; the folders stay. Had the lock been on a file, the second server
        // could make a new file of that name, lock that one and start beside the first.
        for (const auto& e : fs::recursive_directory_iterator(t.root()))
            if (!e.is_directory())
                fs::remove(e.path());
        auto second = LocalFileStore::open(t.root(), c.second);
        if (second) {
            EXPECT_TRUE(c.second_starts) << what;
            // Two servers on one root must not share a staging folder, or the sweep of one would
            // delete files the other is still writing.
            EXPECT_NE(first->staging_dir(), (*second)->staging_dir()) << what;
        } else {
            EXPECT_FALSE(c.second_starts) << what << ": " << second.error().message;
            EXPECT_NE(second.error().message.find(c.refusal), std::string::npos)
                << what << ": " << second.error().message;
        }
    }
}

// A server of a shared root sweeps only its own staging folder, and a generated id's folder
// goes when the server stops.
TEST(LocalFileStore, AnInstanceSweepsOnlyItsOwnStaging) {
    TempTree t;
    // Both files are there before any store opens, as if from an earlier run of a and a running b.
    // Opening as a has to clear the first and leave the second.
    write_file(t.root() / ".staging/a/left-by-a", "a");
    write_file(t.root() / ".staging/b/under-way-in-b", "b");
    {
        auto a = open_store(t.root(), "a");
        EXPECT_TRUE(empty_folder(t.root() / ".staging/a"));
        EXPECT_TRUE(fs::exists(t.root() / ".staging/b/under-way-in-b"));
        // Kept in a variable so that its file is still in the folder at the next call.
        auto staged = staged_with(*a, "bytes");
        a->remove_instance_folder();  // not empty: stays
        EXPECT_TRUE(fs::is_directory(t.root() / ".staging/a"));
    }
    // The first store is gone at the end of the block above. While it lived, a second open under
    // the same id would have been refused. Nothing is staged this time, so the folder is empty and
    // can be removed.
    auto a = open_store(t.root(), "a");
    a->remove_instance_folder();
    EXPECT_FALSE(fs::exists(t.root() / ".staging/a"));
    EXPECT_TRUE(fs::exists(t.root() / ".staging/b/under-way-in-b"));
}

// An instance's staging folder that is a link is refused, never followed or swept.
TEST(LocalFileStore, AnInstanceStagingFolderThatIsALinkIsRefused) {
    TempTree t;
    write_file(t.outside() / "keep", "keep");
    fs::create_directories(t.root() / ".staging");
    fs::create_directory_symlink(t.outside(), t.root() / ".staging/a");
    EXPECT_FALSE(LocalFileStore::open(t.root(), "a"));
    EXPECT_TRUE(fs::exists(t.outside() / "keep"));
}

// The index file's own companions, links or of the wrong kind, stop the start.
// A stand-in connection: the statements run on it, and the one that fails.
struct FakeConnection {
    // Compared with the whole statement text, so it holds one bare statement such as COMMIT,
    // without a semicolon.
    std::string failing;
    std::string ran;
};
base::Result<void> run_on_fake(FakeConnection* c, const char* sql) {
    // Recorded before the failure is decided, so a refused statement appears in the list as well:
    // a failing BEGIN still leaves "BEGIN;".
    c->ran += std::string(sql) + ";";
    if (c->failing == sql)
        return base::fail(std::string(sql) + " refused");
    return {};
}
using FakeTransaction = qserver::Transaction<FakeConnection*, run_on_fake>;

// Follows a transaction through its whole life on the fake. When COMMIT is refused the transaction
// is still open, so its end has to send a ROLLBACK: "BEGIN;COMMIT;ROLLBACK;". When BEGIN is
// refused there is no transaction, and nothing more may be sent.
TEST(Transaction, EndsInACommitOrARollbackAndSaysWhenTheRollbackFails) {
    struct Case {
        const char* failing;
        bool commit;             // the transaction tries to commit before it ends
        const char* ran;         // the statements, in order
        bool rollback_reported;  // a failed rollback is written to the log
    };
    const Case cases[] = {
        {"", true, "BEGIN;COMMIT;", false},
        {"", false, "BEGIN;ROLLBACK;", false},
        {"COMMIT", true, "BEGIN;COMMIT;ROLLBACK;", false},
        {"ROLLBACK", false, "BEGIN;ROLLBACK;", true},
        {"BEGIN", true, "BEGIN;", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.failing) + (c.commit ? " commit" : " no commit"));
        FakeConnection connection{c.failing, ""};
        // Capturing starts before the transaction exists and is read only after the inner block,
        // because the rollback and its log line come from the transaction going out of scope.
        testing::internal::CaptureStderr();
        {
            auto t = FakeTransaction::begin(&connection);
            if (t && c.commit) {
                EXPECT_EQ(bool(t->commit()), connection.failing != "COMMIT");
            }
        }
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(connection.ran, c.ran);
        // Compared with the flag both ways: the line has to be there when the rollback fails and
        // has to be absent in the other cases.
        EXPECT_EQ(log.find("rollback failed: ROLLBACK refused") != std::string::npos,
                  c.rollback_reported)
            << log;
    }
}

TEST(SqliteIndex, OwnFilesThatAreLinksOrNotFilesAreRefused) {
    // The database file and the two files SQLite keeps beside it in write-ahead mode. The open
    // call below always names the database file, so the companions have to be checked without
    // being asked for.
    for (const char* name : {".index.sqlite3", ".index.sqlite3-wal", ".index.sqlite3-shm"}) {
        for (bool as_link : {true, false}) {
            TempTree t;
            // SQLite takes a file of no bytes for a new, empty database, so an index that followed
            // the link could open it and write to it. The size check at the end would show that.
            write_file(t.outside() / "db", "");
            if (as_link)
                fs::create_symlink(t.outside() / "db", t.root() / name);
            else
                fs::create_directory(t.root() / name);
            auto index = SqliteIndex::open(t.root() / ".index.sqlite3");
            ASSERT_FALSE(index) << name << ": the index opened";
            EXPECT_NE(index.error().message.find(as_link ? "is a link" : "not a regular file"),
                      std::string::npos)
                << index.error().message;
            EXPECT_EQ(fs::file_size(t.outside() / "db"), 0u) << name;
        }
    }
}

// The version alone tells these records apart: "2.0" gives app-2.0.msi stored at
// windows/app/2.0/app-2.0.msi. Two calls with the same version give the same stored path, which
// the duplicate insert below relies on.
PackageRecord record(const std::string& version) {
    PackageRecord r;
    r.os = "windows";
    r.package = "app";
    r.version = version;
    r.filename = "app-" + version + ".msi";
    r.checksum_filename = r.filename + ".checksum";
    r.stored_path = "windows/app/" + version + "/" + r.filename;
    r.sha256 = std::string(64, 'a');
    r.size = 1;
    return r;
}

TEST(SqliteIndex, ARemovedOrReplacedIndexFileIsNoticed) {
    // First the name is simply gone, then it is there again but belongs to another, empty file,
    // which a check for mere existence would accept.
    for (bool replace : {false, true}) {
        TempTree t;
        fs::path file = t.root() / ".index.sqlite3";
        auto index = open_index(file);
        EXPECT_EQ(index->insert(record("1.0")), true);
        fs::remove(file);
        if (replace)
            write_file(file, "");
        // True only for a failure of the "unavailable" kind. A success or another error counts
        // against the index.
        auto unavailable = [](const auto& result) {
            return !result && index_unavailable(result.error());
        };
        // An open file stays usable after its name is removed, so without a check this insert
        // would succeed into a file nobody can open again, and the reads below would be answered
        // from it. The version is new, so a duplicate cannot be the reason for the refusal.
        EXPECT_TRUE(unavailable(index->insert(record("2.0"))));
        EXPECT_TRUE(unavailable(index->find(record("1.0").stored_path)));
        EXPECT_TRUE(unavailable(index->filters({})));
        EXPECT_TRUE(unavailable(index->list({"app", {}, {}, {}})));
    }
}

// Another process holds the write lock: reads answer at once, writes wait and then give up with
// "unavailable" rather than an internal error.
TEST(SqliteIndex, ReadsDoNotWaitForALockHeldElsewhere) {
    TempTree t;
    fs::path file = t.root() / ".index.sqlite3";
    auto index = open_index(file, SqliteTimeouts{std::chrono::milliseconds(50), {}});
    ASSERT_EQ(index->insert(record("1.0")), true);

    sqlite3* raw = nullptr;
    int opened = sqlite3_open(file.c_str(), &raw);
    // Takes ownership before the result is checked: sqlite3_open usually gives a handle even when
    // it fails, and that handle has to be closed too.
    SqliteIndex::Database other(raw);
    ASSERT_EQ(opened, SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, and with no COMMIT the lock and the new row
    // stay pending on this connection.
    ASSERT_EQ(sqlite3_exec(other.get(),
                           "BEGIN IMMEDIATE; INSERT INTO packages (os, package, version, filename, "
                           "checksum_filename, stored_path, sha256, size) VALUES "
                           "('linux','x','1','x','x.checksum','linux/x','0',0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The reads are answered from the last committed state: one record, and only "app" among the
    // packages, not the pending "x".
    EXPECT_EQ(index->count(), 1u);
    EXPECT_EQ(index->filters({})->package_options, std::vector<std::string>{"app"});
    auto refused = index->insert(record("2.0"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(index_unavailable(refused.error())) << refused.error().message;
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    other.reset();
    // The same insert that was refused now succeeds, so giving up on the lock left the index's own
    // connection usable.
    EXPECT_EQ(index->insert(record("2.0")), true);
}

// The counter that list answers are kept by: unchanged while nothing is committed, changed by
// every commit, whoever makes it, and unchanged by a transaction that is rolled back.
TEST(SqliteIndex, TheChangeCounterFollowsEveryCommit) {
    TempTree t;
    fs::path file = t.root() / ".index.sqlite3";
    auto index = open_index(file);
    // Returns a value, so it cannot use ASSERT; a failed read is recorded as a test failure and 0
    // is returned. The result holds an optional, which has to be set here as well.
    auto counter = [&]() -> std::uint64_t {
        auto c = index->change_counter();
        if (!c) {
            ADD_FAILURE() << c.error().message;
            return 0;
        }
        EXPECT_TRUE(c->has_value());
        return c->value_or(0);
    };
    const auto start = counter();
    EXPECT_EQ(counter(), start);
    EXPECT_EQ(index->list({"app", {}, {}, {}})->size(), 0u);
    EXPECT_EQ(counter(), start);

    ASSERT_EQ(index->insert(record("1.0")), true);
    const auto after_insert = counter();
    EXPECT_NE(after_insert, start);
    // A duplicate is answered with false, not with an error.
    EXPECT_EQ(index->insert(record("1.0")), false);  // refused: nothing committed
    EXPECT_EQ(counter(), after_insert);

    sqlite3* raw = nullptr;
    int opened = sqlite3_open(file.c_str(), &raw);
    SqliteIndex::Database other(raw);
    ASSERT_EQ(opened, SQLITE_OK);
    const char* insert =
        "INSERT INTO packages (os, package, version, filename, checksum_filename, stored_path, "
        "sha256, size) VALUES ('windows','app','9','a','a.checksum','windows/app/9/a','0',0);";
    // The row is really inserted before the rollback, so a counter that moved with the writing
    // rather than with the commit would show here.
    ASSERT_EQ(sqlite3_exec(other.get(), (std::string("BEGIN; ") + insert + " ROLLBACK;").c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(counter(), after_insert);
    // Without a BEGIN the statement commits by itself. It runs on another connection, so a count
    // of the index's own inserts would miss it.
    ASSERT_EQ(sqlite3_exec(other.get(), insert, nullptr, nullptr, nullptr), SQLITE_OK);
    const auto after_other = counter();
    EXPECT_NE(after_other, after_insert);
    // An update leaves the number of rows as it was, so the counter cannot be derived from that
    // number.
    ASSERT_EQ(sqlite3_exec(other.get(), "UPDATE packages SET size = 5 WHERE version = '9'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    EXPECT_NE(counter(), after_other);
    other.reset();
    EXPECT_EQ(index->list({"app", {}, {}, {}})->size(), 2u);
}

// A list holds every record whose members equal the query's set ones byte for byte, each field
// as it was recorded, whichever members the query sets; values alike but for case or one byte
// are other values.
TEST(SqliteIndex, AListHoldsTheMatchingRecordsWholeForEveryFormOfQuery) {
    TempTree t;
    auto index = open_index(t.root() / ".index.sqlite3");
    std::vector<PackageRecord> records;
    // Derives the other fields from the number of records so far, so that no two are alike. The
    // third one gets version 2.0, app-2.0.bin, stored path p/2/app-2.0.bin, a sha256 ending in 2
    // and size 2007.
    auto add = [&](std::string os, std::string distro, std::string release, std::string package) {
        PackageRecord r;
        r.os = std::move(os);
        r.distro = std::move(distro);
        r.release = std::move(release);
        r.package = std::move(package);
        r.version = std::to_string(records.size()) + ".0";
        r.filename = r.package + "-" + r.version + ".bin";
        r.checksum_filename = r.filename + ".checksum";
        r.stored_path = "p/" + std::to_string(records.size()) + "/" + r.filename;
        r.sha256 = std::string(63, 'c') + static_cast<char>('0' + records.size() % 10);
        r.size = records.size() * 1000 + 7;
        ASSERT_EQ(index->insert(r), true);
        // Kept only after the insert succeeded, since the expected lists are built from this
        // vector.
        records.push_back(r);
    };
    add("linux", "debian", "12", "app");
    add("linux", "debian", "11", "app");
    add("linux", "ubuntu", "12", "app");
    // From here on come near misses of the first record: other case in distro, os and package, a
    // trailing space, and a quote and a backslash, which have to come back unchanged from storing
    // and listing.
    add("linux", "Debian", "12", "app");
    add("Linux", "debian", "12", "app");
    add("linux", "de\"b", "1\\2", "app");
    add("linux", "debian", "12", "App");
    add("linux", "debian", "12", "app ");
    // Empty distro and release: such a record has to be listed when the query leaves those members
    // unset.
    add("windows", "", "", "app");
    add("windows", "", "", "other");

    // A tuple of references to the fields, which gives comparison and ordering for whole records.
    // It is valid only as long as the record it was made from.
    auto fields = [](const PackageRecord& r) {
        return std::tie(r.os, r.distro, r.release, r.package, r.version, r.filename,
                        r.checksum_filename, r.stored_path, r.sha256, r.size);
    };
    auto sorted = [&](std::vector<PackageRecord> v) {
        std::sort(v.begin(), v.end(), [&](auto& a, auto& b) { return fields(a) < fields(b); });
        return v;
    };
    using Opt = std::optional<std::string>;
    // The members are package, os, distro and release, in that order. {"app", "linux", {}, "12"}
    // should give the records with distro debian, ubuntu and Debian, three in all; the last two
    // queries should give none.
    const std::vector<ListQuery> queries = {
        {"app", {}, {}, {}},
        {"app", "linux", {}, {}},
        {"app", "linux", "debian", {}},
        {"app", "linux", {}, "12"},
        {"app", "linux", "debian", "12"},
        {"app", "linux", "de\"b", "1\\2"},
        {"app", "Linux", {}, {}},
        {"app", "windows", {}, {}},
        {"App", {}, {}, {}},
        {"app ", "linux", "debian", "12"},
        {"app", "linux", "debian", "13"},
        {"none", {}, {}, {}},
    };
    for (const ListQuery& q : queries) {
        SCOPED_TRACE(q.package + "|" + q.os.value_or("-") + "|" + q.distro.value_or("-") + "|" +
                     q.release.value_or("-"));
        // An unset member accepts any value; a set one has to equal the whole value.
        auto matches = [](const Opt& want, const std::string& value) {
            return !want || *want == value;
        };
        // The expected answer is worked out here from the plain vector, independently of the
        // index's own query.
        std::vector<PackageRecord> want;
        for (const auto& r : records)
            if (r.package == q.package && matches(q.os, r.os) && matches(q.distro, r.distro) &&
                matches(q.release, r.release))
                want.push_back(r);
        auto listed = index->list(q);
        ASSERT_TRUE(listed) << listed.error().message;
        // Both sides are sorted by all fields, so the order of the list is not tested here, only
        // its contents.
        auto got = sorted(*listed);
        want = sorted(want);
        // Has to stop the test on a mismatch, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(fields(got[i]) == fields(want[i])) << got[i].stored_path;
    }
}

}  // namespace
