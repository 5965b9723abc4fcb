// The repository in process, over the folder-tree store and the SQLite index in a temporary
// folder (no HTTP): uploads stored, listed and refused, the sync of a prepared tree, the index
// failing underneath as answers rather than exceptions, and uploads that would leave the root.
#include "repository.h"
#include "server/index/sqlite_index.h"
#include "server/store/local_file_store.h"

#include "base/json.h"
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>

namespace fs = std::filesystem;
using namespace qserver;

namespace {

class RepositoryTest : public ::testing::Test {
  protected:
    RepositoryTest() {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("quorvel-repository-test-" + std::to_string(rd()));
        fs::create_directories(root());
        fs::create_directories(outside());
    }
    ~RepositoryTest() override {
        repository_.reset();
        index_.reset();
        store_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path root() const { return dir_ / "root"; }
    fs::path outside() const { return dir_ / "outside"; }

    // Opens the store, the index and the repository on the root as it is now.
    Repository& repository() {
        if (!repository_) {
            auto store = LocalFileStore::open(root());
            if (!store)
                throw std::runtime_error("the store did not open: " + store.error().message);
            store_ = std::move(*store);
            auto index = SqliteIndex::open(root() / ".index.sqlite3");
            if (!index)
                throw std::runtime_error("the index did not open: " + index.error().message);
            index_ = std::move(*index);
            repository_ = std::make_unique<Repository>(*store_, *index_);
        }
        return *repository_;
    }

    // A form as the upload reader leaves it, its file staged in the store.
    UploadForm form(const std::string& os, const std::string& version, const std::string& bytes,
                    const std::string& filename = "app.deb") {
        repository();
        UploadForm f;
        f.fields = {{"os", os},
                    {"package", "app"},
                    {"version", version},
                    {"filename", filename},
                    {"checksum_filename", filename + ".checksum"}};
        if (os == "linux") {
            f.fields["distro"] = "debian";
            f.fields["release"] = "12";
        }
        auto staged = store_->stage();
        if (!staged)
            throw std::runtime_error("cannot stage: " + staged.error().message);
        if (!(*staged)->write(bytes.data(), bytes.size()))
            throw std::runtime_error("cannot write the staged file");
        f.staged = std::move(*staged);
        f.has_file = true;
        f.file_part_name = filename;
        base::Sha256 sum;
        sum.update(bytes.data(), bytes.size());
        f.file_digest = {sum.hex(), bytes.size()};
        f.has_checksum = true;
        f.checksum_part_name = filename + ".checksum";
        f.checksum_text = f.file_digest.sha256 + "  " + filename + "\n";
        return f;
    }

    Answer upload(UploadForm f) { return repository().upload(f); }

    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
    }
    bool staging_empty() const { return fs::is_empty(root() / ".staging"); }

    LocalFileStore& store() {
        repository();
        return *store_;
    }
    // As after a restart: the store, the index and the repository are opened afresh.
    void reopen() {
        repository_.reset();
        index_.reset();
        store_.reset();
    }
    // A root of nothing, as before the first start.
    void wipe() {
        reopen();
        fs::remove_all(root());
        fs::create_directories(root());
        fs::remove_all(outside());
        fs::create_directories(outside());
    }

  private:
    fs::path dir_;
    std::unique_ptr<LocalFileStore> store_;
    std::unique_ptr<SqliteIndex> index_;
    std::unique_ptr<Repository> repository_;
};

const std::string kPath = "linux/debian/12/app/1.0/app.deb";

std::string sha256_of(const std::string& bytes) {
    base::Sha256 s;
    s.update(bytes.data(), bytes.size());
    return s.hex();
}

TEST_F(RepositoryTest, AnUploadIsStoredListedAndRefusedWhenItsPathHoldsOtherBytes) {
    Answer stored = upload(form("linux", "1.0", "package bytes"));
    EXPECT_EQ(stored.status, 201) << stored.body;
    EXPECT_EQ(stored.body, "stored " + kPath + "\n");
    EXPECT_EQ(read(root() / kPath), "package bytes");
    const std::string sha = [] {
        base::Sha256 s;
        s.update("package bytes", 13);
        return s.hex();
    }();
    EXPECT_EQ(read(root() / (kPath + ".checksum")), sha + "  app.deb\n");
    EXPECT_TRUE(staging_empty());

    Answer list = repository().list({{"package", "app"}});
    EXPECT_EQ(list.status, 200);
    EXPECT_TRUE(list.json);
    EXPECT_EQ(list.body_text(),
              "{\"packages\":[{\"version\":\"1.0\",\"filename\":\"app.deb\",\"checksum_filename\":"
              "\"app.deb.checksum\",\"stored_path\":\"" +
                  kPath + "\",\"sha256\":\"" + sha +
                  "\",\"size\":13,\"os\":\"linux\",\"distro\":\"debian\",\"release\":\"12\","
                  "\"package\":\"app\"}]}");
    Answer filters = repository().filters({});
    EXPECT_EQ(filters.body,
              "{\"os_options\":[\"linux\"],\"distro_options\":[\"debian\"],\"release_options\":"
              "[\"12\"],\"package_options\":[\"app\"]}");

    Answer again = upload(form("linux", "1.0", "package bytes"));
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, "already stored: " + kPath + "\n");
    Answer other = upload(form("linux", "1.0", "other bytes"));
    EXPECT_EQ(other.status, 409) << other.body;
    EXPECT_EQ(read(root() / kPath), "package bytes");
    EXPECT_TRUE(staging_empty());
}

// A file put into the tree by hand (or left by a crash before its record) is recorded by an
// upload of the same bytes, and other bytes are refused.
TEST_F(RepositoryTest, AnUnrecordedFileIsRecordedByTheSameBytesOnly) {
    write(root() / "windows/app/1.0/app.msi", "on disk");
    EXPECT_EQ(upload(form("windows", "1.0", "different", "app.msi")).status, 409);
    Answer same = upload(form("windows", "1.0", "on disk", "app.msi"));
    EXPECT_EQ(same.status, 200) << same.body;
    EXPECT_NE(repository().list({{"package", "app"}}).body_text().find("windows/app/1.0/app.msi"),
              std::string::npos);
}

// A refused form is an answer, and its staged file goes with the form.
TEST_F(RepositoryTest, ARefusedUploadWritesNothing) {
    UploadForm bad = form("linux", "1.0", "bytes");
    bad.checksum_text = std::string(64, '0') + "  app.deb\n";
    Answer refused = upload(std::move(bad));
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_FALSE(fs::exists(root() / "linux"));
    EXPECT_TRUE(staging_empty());
}

// Folders on the way to a package that lead out of the root refuse the upload with 409; nothing
// is written where they point.
TEST_F(RepositoryTest, AnUploadNeverLeavesTheRoot) {
    for (const char* at : {"linux", "linux/debian/12", "linux/debian/12/app/1.0"}) {
        fs::remove_all(root() / "linux");
        fs::create_directories((root() / at).parent_path());
        fs::create_directory_symlink(outside(), root() / at);
        Answer a = upload(form("linux", "1.0", "bytes"));
        EXPECT_EQ(a.status, 409) << at << ": " << a.body;
        EXPECT_NE(a.body.find("is a link"), std::string::npos) << at << ": " << a.body;
        EXPECT_TRUE(fs::is_empty(outside())) << at;
    }
    EXPECT_EQ(repository().list({{"package", "app"}}).body_text(), "{\"packages\":[]}");
}

TEST_F(RepositoryTest, SyncRecordsThePackagesOfAPreparedTreeOnce) {
    write(root() / "linux/debian/12/app/2.0/app_2.0.deb", "linux bytes");
    write(root() / "linux/debian/12/app/2.0/app_2.0.deb.checksum", "ignored");
    write(root() / "windows/app/2.0/app-2.0.msi", "windows bytes");
    write(root() / "windows/app/stray.txt", "wrong depth");
    write(outside() / "secret", "outside");
    fs::create_directories(root() / "windows/app/3.0");
    fs::create_symlink(outside() / "secret", root() / "windows/app/3.0/app.msi");

    auto first = repository().run_sync();
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->scanned, 2u);
    EXPECT_EQ(first->inserted, 2u);
    EXPECT_EQ(first->skipped, 2u);  // the stray file and the link
    EXPECT_TRUE(first->failed.empty());
    // Both checksum files are written: one was missing, the other held no checksum line.
    EXPECT_EQ(to_json(*first),
              "{\"scanned_packages\":2,\"inserted_packages\":2,\"skipped_files\":2,"
              "\"missing_packages\":0,\"changed_packages\":0,\"restored_checksum_files\":2,"
              "\"failed_files\":[],\"unpublishable_packages\":0}");

    auto second = repository().run_sync();
    ASSERT_TRUE(second);
    EXPECT_EQ(to_json(*second),
              "{\"scanned_packages\":2,\"inserted_packages\":0,\"skipped_files\":2,"
              "\"missing_packages\":0,\"changed_packages\":0,\"restored_checksum_files\":0,"
              "\"failed_files\":[],\"unpublishable_packages\":0}");

    Answer list = repository().list({{"package", "app"}});
    EXPECT_NE(list.body_text().find("\"stored_path\":\"windows/app/2.0/app-2.0.msi\""),
              std::string::npos);
    EXPECT_NE(list.body_text().find("\"size\":11"), std::string::npos)
        << list.body_text();  // "linux bytes"
    EXPECT_EQ(list.body_text().find("3.0"), std::string::npos) << list.body_text();
}

// What can become of a recorded package file behind the server's back, and what an upload of the
// same bytes and a sync then make of it: "already stored" only for the file itself, a link never
// followed, and the records of files gone or changed found and mended.
struct Damage {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& outside)> apply;
    int upload_status;               // of the same bytes again
    bool upload_restores;            // the file holds the bytes afterwards
    std::uint64_t missing, changed;  // what a sync finds
};

const std::vector<Damage>& damages() {
    static const std::vector<Damage> cases = {
        {"removed", [](const fs::path& f, const fs::path&) { fs::remove(f); }, 201, true, 1, 0},
        {"its folder removed",
         [](const fs::path& f, const fs::path&) { fs::remove_all(f.parent_path()); }, 201, true, 1,
         0},
        {"other bytes written",
         [](const fs::path& f, const fs::path&) {
             std::ofstream(f, std::ios::binary) << "tampered";
         },
         409, false, 0, 1},
        {"a link to the same bytes",
         [](const fs::path& f, const fs::path& out) {
             fs::rename(f, out / "moved");
             fs::create_symlink(out / "moved", f);
         },
         409, false, 1, 0},
        {"a fifo",
         [](const fs::path& f, const fs::path&) {
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
         },
         409, false, 1, 0},
    };
    return cases;
}

TEST_F(RepositoryTest, AlreadyStoredMeansTheFileIsThereWithThoseBytes) {
    const std::string bytes = "package bytes";
    for (const auto& c : damages()) {
        wipe();
        ASSERT_EQ(upload(form("linux", "1.0", bytes)).status, 201) << c.what;
        c.apply(root() / kPath, outside());
        Answer again = upload(form("linux", "1.0", bytes));
        EXPECT_EQ(again.status, c.upload_status) << c.what << ": " << again.body;
        const bool regular = fs::is_regular_file(fs::symlink_status(root() / kPath));
        EXPECT_EQ(regular && read(root() / kPath) == bytes, c.upload_restores) << c.what;
        if (c.upload_restores) {
            EXPECT_EQ(read(root() / (kPath + ".checksum")), sha256_of(bytes) + "  app.deb\n")
                << c.what;
        }
        EXPECT_TRUE(staging_empty()) << c.what;
    }
}

TEST_F(RepositoryTest, SyncFindsRecordsWhoseFileIsGoneOrChanged) {
    const std::string bytes = "package bytes";
    for (const auto& c : damages()) {
        wipe();
        ASSERT_EQ(upload(form("linux", "1.0", bytes)).status, 201) << c.what;
        c.apply(root() / kPath, outside());
        auto report = repository().run_sync();
        ASSERT_TRUE(report) << c.what << ": " << report.error().message;
        EXPECT_EQ(report->missing, c.missing) << c.what;
        EXPECT_EQ(report->changed, c.changed) << c.what;
        EXPECT_EQ(report->inserted, 0u) << c.what;
        EXPECT_TRUE(report->failed.empty()) << c.what;
        const std::string listed(repository().list({{"package", "app"}}).body_text());
        if (c.changed) {
            EXPECT_NE(listed.find(sha256_of("tampered")), std::string::npos) << c.what << listed;
            EXPECT_EQ(read(root() / (kPath + ".checksum")), sha256_of("tampered") + "  app.deb\n")
                << c.what;
        } else {
            EXPECT_EQ(listed, "{\"packages\":[]}") << c.what;
        }
        // Nothing behind a link is read or written.
        if (fs::exists(outside() / "moved")) {
            EXPECT_EQ(read(outside() / "moved"), bytes) << c.what;
        }
        auto second = repository().run_sync();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->missing + second->changed + second->restored_checksums, 0u) << c.what;
    }
}

// A crash between the steps of a publish (a hook of the store stops it there, as a kill would)
// leaves no package without its checksum file once the same upload is sent again or a sync runs.
TEST_F(RepositoryTest, ACrashBetweenPublishStepsIsHealedByTheSameUploadOrASync) {
    using Point = LocalFileStore::PublishPoint;
    struct Crash {
        Point point;
        const char* name;
    };
    const Crash crashes[] = {{Point::folder_opened, "before the link"},
                             {Point::file_linked, "between the file and its checksum file"},
                             {Point::checksum_placed, "before the folder was flushed"}};
    struct CrashStop {};
    const std::string bytes = "package bytes";
    for (const auto& crash : crashes) {
        for (const bool heal_by_sync : {false, true}) {
            const std::string what =
                std::string(crash.name) + (heal_by_sync ? ", then a sync" : ", then the upload");
            wipe();
            store().set_publish_hook([&](Point at, const std::string&) {
                if (at == crash.point)
                    throw CrashStop{};
            });
            EXPECT_THROW(upload(form("linux", "1.0", bytes)), CrashStop) << what;
            reopen();
            if (heal_by_sync) {
                auto report = repository().run_sync();
                ASSERT_TRUE(report) << what;
                const bool linked = crash.point != Point::folder_opened;
                EXPECT_EQ(report->inserted, linked ? 1u : 0u) << what;
            } else {
                Answer again = upload(form("linux", "1.0", bytes));
                EXPECT_EQ(again.status, crash.point == Point::folder_opened ? 201 : 200)
                    << what << ": " << again.body;
            }
            if (crash.point == Point::folder_opened && heal_by_sync)
                continue;  // nothing was stored, nothing to heal
            EXPECT_EQ(read(root() / kPath), bytes) << what;
            EXPECT_EQ(read(root() / (kPath + ".checksum")), sha256_of(bytes) + "  app.deb\n")
                << what;
            EXPECT_NE(repository().list({{"package", "app"}}).body_text().find(kPath),
                      std::string::npos)
                << what;
        }
    }
}

// While it lives, SQLite connections opened anew write through a file system that can be made
// full: every write then fails as a full disk does (SQLITE_FULL).
struct PatchedMethods {
    const sqlite3_io_methods* original = nullptr;
    sqlite3_io_methods methods{};
};

class FullDiskVfs {
  public:
    FullDiskVfs() {
        real_ = sqlite3_vfs_find(nullptr);
        vfs_ = *real_;
        vfs_.zName = "quorvel-full-disk";
        vfs_.pAppData = real_;
        vfs_.xOpen = &FullDiskVfs::open;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FullDiskVfs() {
        sqlite3_vfs_register(real_, 1);
        sqlite3_vfs_unregister(&vfs_);
        full_ = false;
    }
    FullDiskVfs(const FullDiskVfs&) = delete;
    FullDiskVfs& operator=(const FullDiskVfs&) = delete;
    void set_full(bool full) { full_ = full; }

  private:
    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* out_flags) {
        auto* real = static_cast<sqlite3_vfs*>(vfs->pAppData);
        int rc = real->xOpen(real, name, file, flags, out_flags);
        if (rc == SQLITE_OK && file->pMethods)
            file->pMethods = patched(file->pMethods);
        return rc;
    }
    // The real file's methods (the database's and its logs' differ), with its writes failing
    // while the disk is full.
    template <int Slot>
    static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 at) {
        return full_ ? SQLITE_FULL : slots_[Slot].original->xWrite(f, data, amount, at);
    }
    static const sqlite3_io_methods* patched(const sqlite3_io_methods* original) {
        static constexpr decltype(sqlite3_io_methods::xWrite) writes[] = {&write<0>, &write<1>,
                                                                          &write<2>, &write<3>};
        std::lock_guard lock(slots_mutex_);
        for (std::size_t i = 0; i < std::size(slots_); ++i) {
            PatchedMethods& slot = slots_[i];
            if (slot.original == original || &slot.methods == original)
                return &slot.methods;
            if (!slot.original) {
                slot.original = original;
                slot.methods = *original;
                slot.methods.xWrite = writes[i];
                return &slot.methods;
            }
        }
        throw std::runtime_error("more kinds of SQLite files than the test knows");
    }
    static inline PatchedMethods slots_[4];
    static inline std::mutex slots_mutex_;
    static inline std::atomic<bool> full_ = false;
    sqlite3_vfs* real_;
    sqlite3_vfs vfs_;
};

// The disk filling under the index as a package is recorded answers 507, as a full disk under
// the tree does, and leaves nothing behind; once there is room again the same request succeeds.
TEST_F(RepositoryTest, AFullDiskUnderTheIndexAnswers507) {
    FullDiskVfs vfs;
    // The index's connections use the file system above: they are closed before it goes.
    struct CloseFirst {
        std::function<void()> close;
        ~CloseFirst() { close(); }
    } close_first{[this] { reopen(); }};
    repository();
    vfs.set_full(true);
    Answer refused = upload(form("linux", "1.0", "package bytes"));
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_NE(refused.body.find("full"), std::string::npos) << refused.body;
    EXPECT_FALSE(fs::exists(root() / kPath));
    EXPECT_FALSE(fs::exists(root() / (kPath + ".checksum")));
    EXPECT_TRUE(staging_empty());

    write(root() / "windows/app/1.0/app.msi", "by hand");
    Answer sync = repository().sync();
    EXPECT_EQ(sync.status, 507) << sync.body;

    vfs.set_full(false);
    EXPECT_EQ(upload(form("linux", "1.0", "package bytes")).status, 201);
    EXPECT_EQ(repository().sync().status, 200);
}

// A name sent composed and the same name sent decomposed are one name: one folder, one record,
// one entry in the filters, whichever form came first.
TEST_F(RepositoryTest, NamesThatLookTheSameAreStoredOnce) {
    const std::string nfc = "caf\xc3\xa9", nfd = "cafe\xcc\x81";
    const struct {
        const char* field;
        std::string stored_path;  // with the composed name
    } cases[] = {
        {"package", "linux/debian/12/" + nfc + "/1.0/app.deb"},
        {"version", "linux/debian/12/app/1.0-" + nfc + "/app.deb"},
        {"filename", "linux/debian/12/app/1.0/" + nfc + ".deb"},
        {"distro", "linux/" + nfc + "/12/app/1.0/app.deb"},
        {"release", "linux/debian/" + nfc + "/app/1.0/app.deb"},
    };
    auto named = [&](const std::string& field, const std::string& name) {
        const bool is_file = field == "filename";
        UploadForm f = form("linux", "1.0", "bytes", is_file ? name + ".deb" : "app.deb");
        if (field == "version")
            f.fields["version"] = "1.0-" + name;
        else if (!is_file)
            f.fields[field] = name;
        return f;
    };
    for (const auto& c : cases) {
        for (const bool composed_first : {true, false}) {
            const std::string what =
                std::string(c.field) + (composed_first ? ", NFC first" : ", NFD first");
            wipe();
            Answer first = upload(named(c.field, composed_first ? nfc : nfd));
            EXPECT_EQ(first.status, 201) << what << ": " << first.body;
            EXPECT_EQ(first.body, "stored " + c.stored_path + "\n") << what;
            Answer second = upload(named(c.field, composed_first ? nfd : nfc));
            EXPECT_EQ(second.status, 200) << what << ": " << second.body;
            fs::path folder = (root() / c.stored_path).parent_path();
            while (folder.parent_path() != root()) {
                EXPECT_EQ(std::distance(fs::directory_iterator(folder.parent_path()), {}), 1)
                    << what << ": " << folder.parent_path();
                folder = folder.parent_path();
            }
            const std::string filters = repository().filters({}).body;
            EXPECT_EQ(filters.find(nfd.substr(0, 4) + "\xcc\x81"), std::string::npos)
                << what << ": " << filters;
        }
    }
}

// A tree whose folders were named in another form before keeps working: a sync records its
// packages under their names as they are, and a list asked with those names finds them.
TEST_F(RepositoryTest, ATreeWithDecomposedNamesStillSyncsAndLists) {
    const std::string nfd = "cafe\xcc\x81";
    write(root() / ("windows/" + nfd + "/1.0/app.msi"), "made before");
    auto report = repository().run_sync();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->inserted, 1u);
    EXPECT_TRUE(report->failed.empty());
    const std::string listed(repository().list({{"package", nfd}}).body_text());
    EXPECT_NE(listed.find("windows/" + nfd + "/1.0/app.msi"), std::string::npos) << listed;
    auto again = repository().run_sync();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->inserted + again->missing + again->changed, 0u);
}

TEST(ClassifySyncEntry, EachEntryOfTheTree) {
    struct Case {
        std::vector<std::string> components;
        bool regular_file;
        SyncEntry::Kind kind;
        const char* reason;  // part of it, when skipped
    } cases[] = {
        {{"linux", "debian", "12", "app", "1.0", "app.deb"}, true, SyncEntry::Kind::package, ""},
        {{"windows", "app", "1.0", "app.msi"}, true, SyncEntry::Kind::package, ""},
        {{"windows", "app", "1.0", "app.msi.checksum"}, true, SyncEntry::Kind::ignored, ""},
        {{"windows", "app", "1.0", "app.msi.checksum"}, false, SyncEntry::Kind::ignored, ""},
        {{"windows", "app", "1.0", "app.msi"},
         false,
         SyncEntry::Kind::skipped,
         "not a regular file"},
        {{"linux", "app", "1.0", "app.deb"},
         true,
         SyncEntry::Kind::skipped,
         "not at linux/DISTRO/RELEASE/PACKAGE/VERSION/FILE"},
        {{"windows", "debian", "12", "app", "1.0", "app.msi"},
         true,
         SyncEntry::Kind::skipped,
         "not at OS/PACKAGE/VERSION/FILE"},
        {{"windows", "app"}, true, SyncEntry::Kind::skipped, "not at OS/PACKAGE/VERSION/FILE"},
        {{"windows", "a\x01p", "1.0", "app.msi"},
         true,
         SyncEntry::Kind::skipped,
         "name \"a?p\" must not contain control characters"},
        {{"windows", "app", "1.0", "app\xff.msi"},
         true,
         SyncEntry::Kind::skipped,
         "is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SyncEntry e = classify_sync_entry(WalkEntry{c.components, c.regular_file});
        std::string key;
        for (const auto& part : c.components)
            key += (key.empty() ? "" : "/") + part;
        EXPECT_EQ(e.kind, c.kind) << key;
        EXPECT_EQ(e.key, key);
        EXPECT_NE(e.reason.find(c.reason), std::string::npos) << key << ": " << e.reason;
        if (c.kind == SyncEntry::Kind::package) {
            EXPECT_EQ(e.record.stored_path, key);
            EXPECT_EQ(Repository::stored_path(e.record), key);
            EXPECT_EQ(e.record.checksum_filename, c.components.back() + ".checksum");
        }
    }
}

// An index that fails underneath (its file removed while the server runs) answers each request
// with 503 and the reason, as a value; nothing is stored by an upload that cannot be recorded.
TEST_F(RepositoryTest, AnUnavailableIndexAnswers503) {
    ASSERT_EQ(upload(form("linux", "1.0", "bytes")).status, 201);
    fs::remove(root() / ".index.sqlite3");

    Answer up = upload(form("linux", "2.0", "bytes"));
    EXPECT_EQ(up.status, 503) << up.body;
    EXPECT_EQ(up.body.rfind("the index is unavailable: the index file ", 0), 0u) << up.body;
    EXPECT_FALSE(fs::exists(root() / "linux/debian/12/app/2.0"));

    Answer list = repository().list({{"package", "app"}});
    EXPECT_EQ(list.status, 503);
    EXPECT_FALSE(list.json);
    Answer filters = repository().filters({});
    EXPECT_EQ(filters.status, 503);
    EXPECT_TRUE(filters.json);
    EXPECT_EQ(filters.body.rfind("{\"error\":\"the index is unavailable: ", 0), 0u) << filters.body;
    EXPECT_EQ(repository().sync().status, 503);
    auto report = repository().run_sync();
    ASSERT_FALSE(report);
    EXPECT_TRUE(index_unavailable(report.error()));
}

}  // namespace

namespace {

// The small answers are built as JSON nodes; their text keeps the escapes of every answer
// (json-glib's own generator would write "\b" and leave U+001F unescaped).
TEST(Answers, SmallAnswersQuoteEveryCharacterAsTheListDoes) {
    const std::string odd = std::string("q\"b\\s\b\f\x1f\x7f\xc3\xbc<", 12);
    FilterOptions f;
    f.os_options = {"linux", odd};
    f.package_options = {"app"};
    EXPECT_EQ(to_json(f), "{\"os_options\":[\"linux\"," + base::json_quote(odd) +
                              "],\"distro_options\":[],\"release_options\":[],"
                              "\"package_options\":[\"app\"]}");
    EXPECT_EQ(base::json_quote(odd), "\"q\\\"b\\\\s\\u0008\\u000c\\u001f\\u007f\xc3\xbc<\"");

    SyncReport r;
    r.scanned = 18446744073709551615ull >> 1;
    r.failed = {{"windows/a\x01/1.0/x", odd}, {"", "cannot read"}};
    r.unpublishable = 3;
    EXPECT_EQ(to_json(r),
              "{\"scanned_packages\":9223372036854775807,\"inserted_packages\":0,"
              "\"skipped_files\":0,\"missing_packages\":0,\"changed_packages\":0,"
              "\"restored_checksum_files\":0,\"failed_files\":[{\"path\":\"windows/a?/1.0/x\","
              "\"error\":" +
                  base::json_quote(odd) +
                  "},{\"path\":\"\",\"error\":\"cannot read\"}],\"unpublishable_packages\":3}");
}

}  // namespace
