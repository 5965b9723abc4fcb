// The folder-tree store and the SQLite index in process, where a test can change the tree at an
// exact moment: links and fifos in the tree, folders moved while a file is being published, the
// server's own files of the wrong kind, a removed index file.
#include "local_file_store.h"
#include "sqlite_index.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using namespace qserver;

namespace {

class TempTree {
  public:
    TempTree() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("quorvel-store-test-" + std::to_string(rd()));
        fs::create_directories(path_ / "root");
        fs::create_directories(path_ / "outside");
    }
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path root() const { return path_ / "root"; }
    fs::path outside() const { return path_ / "outside"; }

  private:
    fs::path path_;
};

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

bool empty_folder(const fs::path& p) {
    return fs::is_empty(p);
}

std::unique_ptr<StagedFile> staged_with(FileStore& store, const std::string& bytes) {
    std::string error;
    auto staged = store.stage(error);
    EXPECT_TRUE(staged) << error;
    EXPECT_TRUE(staged->write(bytes.data(), bytes.size(), error)) << error;
    EXPECT_TRUE(staged->finish(error)) << error;
    return staged;
}

const std::string kKey = "linux/debian/12/app/1.0/app.deb";
const std::string kSidecar = kKey + ".checksum";

FileStore::Publish publish(LocalFileStore& store, const std::string& bytes, std::string& error) {
    auto staged = staged_with(store, bytes);
    return store.publish(*staged, kKey, kSidecar, "sum  app.deb\n", error);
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
        LocalFileStore store(t.root());
        std::string error;
        EXPECT_EQ(publish(store, "bytes", error), FileStore::Publish::blocked) << c.what;
        EXPECT_NE(error.find(c.fifo ? "fifo" : "a link"), std::string::npos)
            << c.what << ": " << error;
        EXPECT_TRUE(empty_folder(t.outside())) << c.what;
        EXPECT_FALSE(store.digest(kKey, error)) << c.what;
    }
}

// The folder of a package moved out of the root after it was opened and before the file is
// linked into it: the file must not land outside the root, or be reported as stored.
TEST(LocalFileStore, AFolderMovedOutOfTheRootWhilePublishingIsRefused) {
    TempTree t;
    LocalFileStore store(t.root());
    store.set_publish_hook([&](const std::string& folder_key) {
        fs::rename(t.root() / folder_key, t.outside() / "moved");
    });
    std::string error;
    EXPECT_EQ(publish(store, "bytes", error), FileStore::Publish::failed);
    EXPECT_NE(error.find("moved"), std::string::npos) << error;
    EXPECT_TRUE(empty_folder(t.outside() / "moved"));

    // A folder swapped for a link to elsewhere at the same moment: the same.
    TempTree u;
    LocalFileStore swapped(u.root());
    swapped.set_publish_hook([&](const std::string& folder_key) {
        fs::rename(u.root() / folder_key, u.outside() / "moved");
        fs::create_directory_symlink(u.outside() / "moved", u.root() / folder_key);
    });
    EXPECT_EQ(publish(swapped, "bytes", error), FileStore::Publish::failed);
    EXPECT_TRUE(empty_folder(u.outside() / "moved"));
}

TEST(LocalFileStore, ReadingAFifoOrALinkFailsAtOnce) {
    TempTree t;
    fs::create_directories(t.root() / "windows/app/1.0");
    ASSERT_EQ(::mkfifo((t.root() / "windows/app/1.0/app.msi").c_str(), 0644), 0);
    write_file(t.outside() / "secret", "outside bytes");
    fs::create_symlink(t.outside() / "secret", t.root() / "windows/app/1.0/link.msi");
    LocalFileStore store(t.root());
    std::string error;
    EXPECT_FALSE(store.digest("windows/app/1.0/app.msi", error));
    EXPECT_NE(error.find("fifo"), std::string::npos) << error;
    EXPECT_FALSE(store.digest("windows/app/1.0/link.msi", error));
    EXPECT_NE(error.find("link"), std::string::npos) << error;

    std::vector<std::pair<std::string, bool>> seen;
    ASSERT_TRUE(store.walk(
        [&](const WalkEntry& e) { seen.emplace_back(e.components.back(), e.regular_file); },
        error));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, bool>>{{"app.msi", false}, {"link.msi", false}}));
}

TEST(LocalFileStore, AStagingFolderThatIsNotAFolderStopsTheStart) {
    struct Case {
        const char* what;
        void (*make)(const fs::path& staging, const fs::path& outside);
    } cases[] = {
        {"link to a folder",
         [](const fs::path& s, const fs::path& o) { fs::create_directory_symlink(o, s); }},
        {"regular file", [](const fs::path& s, const fs::path&) { write_file(s, "x"); }},
        {"fifo", [](const fs::path& s, const fs::path&) { ::mkfifo(s.c_str(), 0644); }},
    };
    for (const Case& c : cases) {
        TempTree t;
        write_file(t.outside() / "keep", "someone else's file");
        c.make(t.root() / ".staging", t.outside());
        try {
            LocalFileStore store(t.root());
            ADD_FAILURE() << c.what << ": the store opened";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(".staging is"), std::string::npos)
                << c.what << ": " << e.what();
        }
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
        LocalFileStore first(t.root(), c.first);
        for (const auto& e : fs::recursive_directory_iterator(t.root()))
            if (!e.is_directory())
                fs::remove(e.path());
        try {
            LocalFileStore second(t.root(), c.second);
            EXPECT_TRUE(c.second_starts) << what;
            EXPECT_NE(first.staging_dir(), second.staging_dir()) << what;
        } catch (const std::runtime_error& e) {
            EXPECT_FALSE(c.second_starts) << what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos)
                << what << ": " << e.what();
        }
    }
}

// A server of a shared root sweeps only its own staging folder, and a generated id's folder
// goes when the server stops.
TEST(LocalFileStore, AnInstanceSweepsOnlyItsOwnStaging) {
    TempTree t;
    write_file(t.root() / ".staging/a/left-by-a", "a");
    write_file(t.root() / ".staging/b/under-way-in-b", "b");
    {
        LocalFileStore a(t.root(), "a");
        EXPECT_TRUE(empty_folder(t.root() / ".staging/a"));
        EXPECT_TRUE(fs::exists(t.root() / ".staging/b/under-way-in-b"));
        auto staged = staged_with(a, "bytes");
        a.remove_instance_folder();  // not empty: stays
        EXPECT_TRUE(fs::is_directory(t.root() / ".staging/a"));
    }
    LocalFileStore a(t.root(), "a");
    a.remove_instance_folder();
    EXPECT_FALSE(fs::exists(t.root() / ".staging/a"));
    EXPECT_TRUE(fs::exists(t.root() / ".staging/b/under-way-in-b"));
}

// An instance's staging folder that is a link is refused, never followed or swept.
TEST(LocalFileStore, AnInstanceStagingFolderThatIsALinkIsRefused) {
    TempTree t;
    write_file(t.outside() / "keep", "keep");
    fs::create_directories(t.root() / ".staging");
    fs::create_directory_symlink(t.outside(), t.root() / ".staging/a");
    EXPECT_THROW(LocalFileStore(t.root(), "a"), std::runtime_error);
    EXPECT_TRUE(fs::exists(t.outside() / "keep"));
}

// The index file's own companions, links or of the wrong kind, stop the start.
TEST(SqliteIndex, OwnFilesThatAreLinksOrNotFilesAreRefused) {
    for (const char* name : {".index.sqlite3", ".index.sqlite3-wal", ".index.sqlite3-shm"}) {
        for (bool as_link : {true, false}) {
            TempTree t;
            write_file(t.outside() / "db", "");
            if (as_link)
                fs::create_symlink(t.outside() / "db", t.root() / name);
            else
                fs::create_directory(t.root() / name);
            try {
                SqliteIndex index(t.root() / ".index.sqlite3");
                ADD_FAILURE() << name << ": the index opened";
            } catch (const IndexError& e) {
                EXPECT_NE(std::string(e.what()).find(as_link ? "is a link" : "not a regular file"),
                          std::string::npos)
                    << e.what();
            }
            EXPECT_EQ(fs::file_size(t.outside() / "db"), 0u) << name;
        }
    }
}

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
    for (bool replace : {false, true}) {
        TempTree t;
        fs::path file = t.root() / ".index.sqlite3";
        SqliteIndex index(file);
        EXPECT_TRUE(index.insert(record("1.0")));
        fs::remove(file);
        if (replace)
            write_file(file, "");
        EXPECT_THROW(index.insert(record("2.0")), IndexUnavailable);
        EXPECT_THROW(index.find(record("1.0").stored_path), IndexUnavailable);
        EXPECT_THROW(index.filters({}), IndexUnavailable);
    }
}

// Another process holds the write lock: reads answer at once, writes wait and then give up with
// IndexUnavailable rather than an internal error.
TEST(SqliteIndex, ReadsDoNotWaitForALockHeldElsewhere) {
    TempTree t;
    fs::path file = t.root() / ".index.sqlite3";
    SqliteIndex index(file, SqliteTimeouts{std::chrono::milliseconds(50), {}});
    ASSERT_TRUE(index.insert(record("1.0")));

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "BEGIN IMMEDIATE; INSERT INTO packages (os, package, version, filename, "
                           "checksum_filename, stored_path, sha256, size) VALUES "
                           "('linux','x','1','x','x.checksum','linux/x','0',0);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(index.count(), 1u);
    EXPECT_EQ(index.filters({}).package_options, std::vector<std::string>{"app"});
    EXPECT_THROW(index.insert(record("2.0")), IndexUnavailable);
    ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    EXPECT_TRUE(index.insert(record("2.0")));
}

// The counter that list answers are kept by: unchanged while nothing is committed, changed by
// every commit, whoever makes it, and unchanged by a transaction that is rolled back.
TEST(SqliteIndex, TheChangeCounterFollowsEveryCommit) {
    TempTree t;
    fs::path file = t.root() / ".index.sqlite3";
    SqliteIndex index(file);
    auto counter = [&] {
        auto c = index.change_counter();
        EXPECT_TRUE(c.has_value());
        return c.value_or(0);
    };
    const auto start = counter();
    EXPECT_EQ(counter(), start);
    EXPECT_EQ(index.list({"app", {}, {}, {}}).size(), 0u);
    EXPECT_EQ(counter(), start);

    ASSERT_TRUE(index.insert(record("1.0")));
    const auto after_insert = counter();
    EXPECT_NE(after_insert, start);
    EXPECT_FALSE(index.insert(record("1.0")));  // refused: nothing committed
    EXPECT_EQ(counter(), after_insert);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    const char* insert =
        "INSERT INTO packages (os, package, version, filename, checksum_filename, stored_path, "
        "sha256, size) VALUES ('windows','app','9','a','a.checksum','windows/app/9/a','0',0);";
    ASSERT_EQ(sqlite3_exec(other, (std::string("BEGIN; ") + insert + " ROLLBACK;").c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(counter(), after_insert);
    ASSERT_EQ(sqlite3_exec(other, insert, nullptr, nullptr, nullptr), SQLITE_OK);
    const auto after_other = counter();
    EXPECT_NE(after_other, after_insert);
    ASSERT_EQ(sqlite3_exec(other, "UPDATE packages SET size = 5 WHERE version = '9'", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    EXPECT_NE(counter(), after_other);
    sqlite3_close(other);
    EXPECT_EQ(index.list({"app", {}, {}, {}}).size(), 2u);
}

}  // namespace
