// What a removal and a promotion need of the index and the store, in process: the removal's note
// written with the record's drop, the records a prune reads, an index of the older schema taken
// on, and the store's durable removal and its link-or-copy checked against the digest.
#include "server/store/local_file_store.h"
#include "server/store/tree_fd.h"
#include "sqlite_index.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using namespace qserver;

namespace {

// A folder of its own for one test. Declare it before the index or the store opened inside it:
// locals are destroyed in reverse order, so the files are closed before the folder is removed.
class TempRoot {
  public:
    TempRoot() {
        std::random_device rd;
        // The random number keeps test processes that run at the same time out of each other's
        // folders.
        path_ = fs::temp_directory_path() / ("quorvel-removal-test-" + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempRoot() {
        std::error_code ec;
        // The overload with an error code reports a failure through `ec`, which is ignored here,
        // because an exception leaving a destructor would end the whole test program.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Builds a Linux record for debian 12. Package and version alone decide the path, so two calls
// with the same pair describe the same stored file and differ at most in digest.
PackageRecord record(const std::string& package, const std::string& version,
                     const std::string& sha256 = std::string(64, 'a')) {
    PackageRecord r{
        "linux", "debian", "12", package, version, package + ".deb", package + ".deb.checksum",
        "",      sha256,   5};
    // Filled in after the braces because it needs the finished filename: "app" and "1.0" give
    // linux/debian/12/app/1.0/app.deb. A test that changes the release or the os afterwards has to
    // set this path again itself.
    r.stored_path = "linux/debian/12/" + package + "/" + version + "/" + r.filename;
    return r;
}

std::unique_ptr<SqliteIndex> open_index(const fs::path& file) {
    auto index = SqliteIndex::open(file);
    // Throws instead of using ASSERT, which returns without a value and so does not compile in a
    // function that returns one. The exception fails the calling test with the reason in its
    // message.
    if (!index)
        throw std::runtime_error("the index did not open: " + index.error().message);
    return std::move(*index);
}

TEST(SqliteIndex, ARemovalDropsTheRecordAndNotesItInOneStep) {
    TempRoot t;
    auto index = open_index(t.path() / "index.sqlite3");
    const PackageRecord r = record("app", "1.0");
    ASSERT_EQ(index->insert(r), true);
    // Other bytes than recorded: nothing changes.
    EXPECT_EQ(index->begin_removal(r.stored_path, std::string(64, 'b')), false);
    EXPECT_TRUE(index->pending_removals()->empty());
    ASSERT_EQ(index->begin_removal(r.stored_path, r.sha256), true);
    // The star takes the optional out of the lookup's result. An empty optional means the lookup
    // worked and found no record.
    EXPECT_EQ(*index->find(r.stored_path), std::nullopt);
    auto pending = index->pending_removals();
    ASSERT_TRUE(pending);
    // Asserted, not expected, since the next lines read element 0 and must not run on an empty
    // list.
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].stored_path, r.stored_path);
    EXPECT_EQ((*pending)[0].sha256, r.sha256);
    // Noted once, whatever is tried again; ended, the note is gone.
    EXPECT_EQ(index->begin_removal(r.stored_path, r.sha256), false);
    ASSERT_TRUE(index->end_removal(r.stored_path));
    EXPECT_TRUE(index->pending_removals()->empty());
    EXPECT_TRUE(index->end_removal(r.stored_path));  // nothing to end: no failure
    // The path may be recorded again.
    EXPECT_EQ(index->insert(r), true);
}

// The change queries of a release: what changed since a change number, or every record when the
// index no longer holds what changed since then (a number it never gave, a log cut short).
TEST(SqliteIndex, ReadReleaseGivesWhatChangedSinceANumberOrEveryRecord) {
    TempRoot t;
    const fs::path file = t.path() / "index.sqlite3";
    auto index = open_index(file);
    // Reads the changes of debian 12 since a number, or with no number the whole release. A failed
    // read marks the test as failed and gives back an empty ReleaseRead, so the checks after it
    // still run without touching a missing value.
    auto read = [&](std::optional<std::uint64_t> since) {
        auto r = index->read_release("debian", "12", since);
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? *r : ReleaseRead{};
    };
    // Shortens each record to its package and the first character of its digest, so "a c" means
    // package a now has the digest made of c's. Sorted, because the order of records is not part
    // of what is tested.
    auto paths = [](const ReleaseRead& r) {
        std::vector<std::string> out;
        for (const PackageRecord& rec : r.records)
            out.push_back(rec.package + " " + rec.sha256.substr(0, 1));
        std::sort(out.begin(), out.end());
        return out;
    };
    auto changed = [](const ReleaseRead& r) {
        std::vector<std::string> out = r.changed;
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(read(std::nullopt).version, 0u);
    ASSERT_EQ(index->insert(record("a", "1.0")), true);
    ASSERT_EQ(index->insert(record("b", "1.0")), true);
    PackageRecord other = record("c", "1.0");
    other.release = "13";
    other.stored_path = "linux/debian/13/c/1.0/c.deb";
    ASSERT_EQ(index->insert(other), true);  // another release: not this one's change
    // The helper makes Linux records, so the distro and release are cleared and the path is
    // rebuilt without those two levels.
    PackageRecord windows = record("w", "1.0");
    windows.os = "windows";
    windows.distro = windows.release = "";
    windows.stored_path = "windows/w/1.0/w.deb";
    ASSERT_EQ(index->insert(windows), true);

    ReleaseRead whole = read(std::nullopt);
    EXPECT_TRUE(whole.whole);
    // Four records went in, yet the number is 2: the changes are counted for each release apart,
    // and the ones for release 13 and for windows do not move this one.
    EXPECT_EQ(whole.version, 2u);
    EXPECT_EQ(paths(whole), (std::vector<std::string>{"a a", "b a"}));
    ReleaseRead same = read(2);
    EXPECT_FALSE(same.whole);
    EXPECT_TRUE(same.changed.empty());
    EXPECT_TRUE(same.records.empty());

    const std::string a = record("a", "1.0").stored_path, b = record("b", "1.0").stored_path;
    // Change 3 replaces the digest of a and change 4 removes b. Both calls name the digest the
    // record holds now, the letter a 64 times.
    ASSERT_EQ(index->replace_digest(a, std::string(64, 'a'), std::string(64, 'c'), 7), true);
    ASSERT_EQ(index->remove(b, std::string(64, 'a')), true);
    ReleaseRead one = read(3);  // after the replacement: the removal
    EXPECT_FALSE(one.whole);
    EXPECT_EQ(one.version, 4u);
    EXPECT_EQ(changed(one), (std::vector<std::string>{b}));
    // A removed package shows up as a path in `changed` and has no record to go with it; that is
    // how a reader can tell a removal from a replacement.
    EXPECT_TRUE(one.records.empty());
    ReleaseRead both = read(2);
    EXPECT_FALSE(both.whole);
    EXPECT_EQ(changed(both), (std::vector<std::string>{a, b}));
    // Both paths changed since 2, but just a still has a record, and it carries the new digest.
    EXPECT_EQ(paths(both), (std::vector<std::string>{"a c"}));
    EXPECT_GT(both.newest, 0);  // the removal's time

    // A number the index never gave (an index put back from an older copy): every record.
    EXPECT_TRUE(read(99).whole);
    // The log cut short before the change after `since`, or emptied: every record.
    {
        // A second connection edits the log while the index stays open. The statement commits by
        // itself, so the index's next read sees the shorter log.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, "DELETE FROM release_change_log WHERE seq <= 3", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    // Change 4 is the one row left for this release. A reader at 2 also needs change 3, which is
    // gone, so it gets every record; a reader at 3 needs just change 4 and still gets the
    // difference.
    EXPECT_TRUE(read(2).whole);
    EXPECT_FALSE(read(3).whole);
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(raw, "DELETE FROM release_change_log", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    ReleaseRead lost = read(3);
    EXPECT_TRUE(lost.whole);
    EXPECT_EQ(paths(lost), (std::vector<std::string>{"a c"}));
    // The log is empty by now, and still 4 is known to be current while 3 is not. The latest
    // number therefore has to be kept somewhere other than in the log's rows.
    EXPECT_FALSE(read(4).whole);  // nothing changed since 4
}

TEST(SqliteIndex, DatedRecordsAreThoseOfTheScope) {
    TempRoot t;
    auto index = open_index(t.path() / "index.sqlite3");
    PackageRecord other_release = record("app", "1.0");
    other_release.release = "13";
    other_release.stored_path = "linux/debian/13/app/1.0/app.deb";
    // A windows record has no distro or release, and its path goes straight from the os to the
    // package.
    PackageRecord windows{"windows",
                          "",
                          "",
                          "app",
                          "1.0",
                          "app.msi",
                          "app.msi.checksum",
                          "windows/app/1.0/app.msi",
                          std::string(64, 'c'),
                          3};
    // Four Linux records and one for windows. Three of the Linux ones are in release 12, two of
    // those for app, which gives the counts 4, 3 and 2 in the table below.
    for (const PackageRecord& r : {record("app", "1.0"), record("app", "2.0"),
                                   record("tool", "1.0"), other_release, windows})
        ASSERT_EQ(index->insert(r), true) << r.stored_path;
    struct Case {
        // A field left as {} does not narrow the search; one that is set must match.
        RecordScope scope;
        std::size_t count;
    } cases[] = {
        {{"linux", {}, {}, {}}, 4},
        {{"linux", "debian", "12", {}}, 3},
        {{"linux", "debian", "12", "app"}, 2},
        {{"linux", "debian", "13", "app"}, 1},
        {{"windows", {}, {}, {}}, 1},
        {{"windows", {}, {}, "tool"}, 0},
        {{"macos", {}, {}, {}}, 0},
    };
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (const Case& c : cases) {
        auto found = index->dated_records(c.scope);
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(found->size(), c.count) << c.scope.os << " " << c.scope.distro.value_or("-")
                                          << " " << c.scope.package.value_or("-");
        for (const DatedRecord& d : *found) {
            // The count alone could be right with the wrong rows, so the os of each one is checked
            // as well.
            EXPECT_EQ(d.record.os, c.scope.os);
            // Sixty seconds leave room for a slow run, yet a time read in the wrong zone would be
            // off by far more and fail.
            EXPECT_LE(std::llabs(d.recorded_at - now), 60) << d.record.stored_path;
        }
    }
}

// An index made by a server before removals and snapshots (schema 1) opens and keeps its
// records; one of a newer schema than this server knows is refused.
TEST(SqliteIndex, AnOlderSchemaIsTakenOnAndANewerOneRefused) {
    TempRoot t;
    const fs::path file = t.path() / "index.sqlite3";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        // The tables as schema 1 had them, written out by hand. Keep this text as it is when the
        // current schema changes, or the test no longer opens an old index. The inserted path and
        // digest must match those given to begin_removal below.
        const char* v1 =
            "CREATE TABLE packages (id INTEGER PRIMARY KEY, os TEXT NOT NULL, distro TEXT NOT NULL "
            "DEFAULT '', release TEXT NOT NULL DEFAULT '', package TEXT NOT NULL, version TEXT NOT "
            "NULL, filename TEXT NOT NULL, checksum_filename TEXT NOT NULL, stored_path TEXT NOT "
            "NULL UNIQUE, sha256 TEXT NOT NULL, size INTEGER NOT NULL, created_at TEXT NOT NULL "
            "DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', 'now')), UNIQUE (os, distro, release, "
            "package, version, filename));"
            "INSERT INTO packages (os, distro, release, package, version, filename, "
            "checksum_filename, stored_path, sha256, size) VALUES ('linux', 'debian', '12', "
            "'app', '1.0', 'app.deb', 'app.deb.checksum', 'linux/debian/12/app/1.0/app.deb', "
            "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 5);"
            "PRAGMA user_version = 1;";
        EXPECT_EQ(sqlite3_exec(raw, v1, nullptr, nullptr, nullptr), SQLITE_OK);
        // Closed before the index opens the file, so that the upgrade does not meet another
        // connection.
        sqlite3_close(raw);
    }
    {
        auto index = open_index(file);
        EXPECT_EQ(index->count(), 1u);
        // Schema 1 has just the packages table and no place for a removal's note, so this succeeds
        // only if opening the file added one. The count before it shows that the old record came
        // through.
        EXPECT_EQ(index->begin_removal("linux/debian/12/app/1.0/app.deb", std::string(64, 'a')),
                  true);
        EXPECT_EQ(index->pending_removals()->size(), 1u);
    }
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        // The schema's number is kept in user_version; 99 stands for an index written by a later
        // server.
        EXPECT_EQ(sqlite3_exec(raw, "PRAGMA user_version = 99", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    auto newer = SqliteIndex::open(file);
    ASSERT_FALSE(newer);
    // The 3 is the newest schema the server knows, so this text has to change whenever that number
    // goes up.
    EXPECT_NE(newer.error().message.find("schema is version 99, newer than this server's 3"),
              std::string::npos)
        << newer.error().message;
}

// Makes the missing folders and replaces what the file held. The stream is a temporary, closed at
// the end of the statement, so the bytes are there for the next line to read.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so a test that expects an empty file must
// check separately that it exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::unique_ptr<LocalFileStore> open_store(const fs::path& root) {
    auto store = LocalFileStore::open(root);
    if (!store)
        throw std::runtime_error("the store did not open: " + store.error().message);
    return std::move(*store);
}

// The two paths differ in the release alone, 12-testing against 12, as when a package is promoted
// from one to the other.
const std::string kFrom = "linux/debian/12-testing/app/1.0/app.deb";
const std::string kTo = "linux/debian/12/app/1.0/app.deb";

TEST(LocalFileStore, EraseRemovesTheFileAndItsChecksumFileAndToleratesTheirAbsence) {
    TempRoot t;
    auto store = open_store(t.path());
    write_file(t.path() / kFrom, "bytes");
    write_file(t.path() / (kFrom + ".checksum"), "sum  app.deb\n");
    ASSERT_TRUE(store->erase(kFrom, kFrom + ".checksum"));
    EXPECT_FALSE(fs::exists(t.path() / kFrom));
    EXPECT_FALSE(fs::exists(t.path() / (kFrom + ".checksum")));
    EXPECT_TRUE(store->erase(kFrom, kFrom + ".checksum"));  // gone already
    EXPECT_TRUE(store->erase("linux/none/1/a/1/a.deb", "linux/none/1/a/1/a.deb.checksum"));
    // A link in the file's place is removed, not followed.
    write_file(t.path() / "outside.deb", "keep");
    // Needed for the link below whether or not the erase before it left the empty folder standing.
    fs::create_directories((t.path() / kFrom).parent_path());
    fs::create_symlink(t.path() / "outside.deb", t.path() / kFrom);
    ASSERT_TRUE(store->erase(kFrom, kFrom + ".checksum"));
    // is_symlink looks at the link itself. exists would follow it, and would also say no if the
    // link had stayed and its target had been deleted.
    EXPECT_FALSE(fs::is_symlink(t.path() / kFrom));
    EXPECT_EQ(read_file(t.path() / "outside.deb"), "keep");
    // A path that climbs out of the root is an error, unlike a path inside it where there is
    // nothing to erase.
    EXPECT_FALSE(store->erase("../x", "../x.checksum"));
}

// Both roads place the same bytes with their checksum file; a hard link shares the file, a copy
// does not; bytes that are not the recorded ones are placed by neither.
TEST(LocalFileStore, LinkOrCopyPlacesTheRecordedBytesOnly) {
    const StoredDigest bytes_digest{
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0};  // ""
    // Each round gets a new root, so the second one does not find the target the first one placed.
    for (bool links : {true, false}) {
        SCOPED_TRACE(links ? "hard link" : "copy");
        TempRoot t;
        auto store = open_store(t.path());
        store->set_hard_links(links);
        write_file(t.path() / kFrom, "");
        auto placed = store->link_or_copy(kFrom, bytes_digest, kTo, kTo + ".checksum", "line\n");
        ASSERT_TRUE(placed) << placed.error().message;
        EXPECT_EQ(*placed, FileStore::Published::stored);
        EXPECT_EQ(read_file(t.path() / (kTo + ".checksum")), "line\n");
        struct stat from {
        }, to{};
        ASSERT_EQ(::stat((t.path() / kFrom).c_str(), &from), 0);
        ASSERT_EQ(::stat((t.path() / kTo).c_str(), &to), 0);
        // Equal inode numbers mean one file under two names, which must hold for the hard link and
        // must not for the copy.
        EXPECT_EQ(from.st_ino == to.st_ino, links);
        // The target is there: never replaced.
        auto again = store->link_or_copy(kFrom, bytes_digest, kTo, kTo + ".checksum", "other\n");
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, FileStore::Published::exists);
        // The second call offered "other\n", so finding the first text shows that the checksum
        // file was left alone too.
        EXPECT_EQ(read_file(t.path() / (kTo + ".checksum")), "line\n");
        // Bytes changed on disk since they were recorded.
        const std::string elsewhere = "linux/debian/13/app/1.0/app.deb";
        // This rewrites the file in place. In the hard link round kTo is the same file and changes
        // with it, so any check of the target's bytes belongs above this line.
        write_file(t.path() / kFrom, "changed");
        auto refused =
            store->link_or_copy(kFrom, bytes_digest, elsewhere, elsewhere + ".checksum", "l\n");
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().kind == kStoreSourceChanged) << refused.error().message;
        // Besides being part of the check, the path staying free matters for the next call: with
        // no target in the way, its failure can come just from the missing source.
        EXPECT_FALSE(fs::exists(t.path() / elsewhere));
        // No source.
        auto missing = store->link_or_copy("linux/debian/12/none/1/n.deb", bytes_digest, elsewhere,
                                           elsewhere + ".checksum", "l\n");
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().kind == kStoreSourceGone) << missing.error().message;
        // Nothing is left in staging.
        std::size_t staged = 0;
        // Counts regular files at any depth, so folders may remain. It runs after a placement, a
        // target already there, a changed source and a missing one, and none of the four may leave
        // a file behind.
        for (const auto& e : fs::recursive_directory_iterator(t.path() / ".staging"))
            staged += e.is_regular_file();
        EXPECT_EQ(staged, 0u);
    }
}

}  // namespace
