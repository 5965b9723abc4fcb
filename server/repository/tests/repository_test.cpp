// The repository in process, over the folder-tree store and the SQLite index in a temporary
// folder (no HTTP): uploads stored, listed and refused, the sync of a prepared tree, the index
// failing underneath as outcomes rather than exceptions, and uploads that would leave the root.
#include "server/repository/repository.h"
#include "server/repository/sync_entry.h"
#include "server/store/local_file_store.h"
#include "sqlite_index.h"

#include "base/json.h"
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>

namespace fs = std::filesystem;
using namespace qserver;

namespace {

// A form as the upload reader leaves it: what was sent, and the file staged in the store.
struct TestForm : SentForm {
    std::unique_ptr<StagedFile> staged;
};

// The outcomes' names, in the order of UploadOutcome's alternatives, for the failure messages.
constexpr const char* kUploadOutcomeNames[] = {
    "Stored",           "AlreadyStored",      "Conflict",         "InvalidForm",
    "InvalidPackage",   "ChecksumMismatch",   "StagingFailed",    "PublishFailed",
    "RemovedMeanwhile", "ChecksumFileFailed", "StoredUnrecorded", "RecordFailed",
    "IndexFailed",      "StoreFailed",        "OutsideScope",     "NotKept"};
static_assert(std::size(kUploadOutcomeNames) == std::variant_size_v<UploadOutcome>);

std::string shown(const UploadOutcome& o) {
    return kUploadOutcomeNames[o.index()];
}

template <typename T>
std::size_t kind() {
    return UploadOutcome(std::in_place_type<T>).index();
}

template <typename T>
bool is(const UploadOutcome& o) {
    return std::holds_alternative<T>(o);
}

ListQuery list_of(std::string package) {
    ListQuery q;
    q.package = std::move(package);
    return q;
}

// The list answer's text, or what the list came to instead.
std::string listed(const ListOutcome& o) {
    if (const auto* l = std::get_if<Listed>(&o))
        return *l->json;
    if (const auto* q = std::get_if<InvalidQuery>(&o))
        return "invalid query: " + q->reason;
    return "index failed: " + std::get<IndexFailed>(o).error.message;
}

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
    TestForm form(const std::string& os, const std::string& version, const std::string& bytes,
                  const std::string& filename = "app.deb") {
        repository();
        TestForm f;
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

    UploadOutcome upload(TestForm f) { return repository().upload(f, f.staged.get()); }
    // A sync that the index lets finish: its report.
    std::optional<SyncReport> sync() {
        auto o = repository().sync();
        if (auto* r = std::get_if<SyncReport>(&o))
            return std::move(*r);
        return std::nullopt;
    }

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
    UploadOutcome stored = upload(form("linux", "1.0", "package bytes"));
    ASSERT_TRUE(is<Stored>(stored)) << shown(stored);
    EXPECT_EQ(std::get<Stored>(stored).path, kPath);
    EXPECT_EQ(read(root() / kPath), "package bytes");
    const std::string sha = [] {
        base::Sha256 s;
        s.update("package bytes", 13);
        return s.hex();
    }();
    EXPECT_EQ(read(root() / (kPath + ".checksum")), sha + "  app.deb\n");
    EXPECT_TRUE(staging_empty());

    EXPECT_EQ(listed(repository().list(list_of("app"))),
              "{\"packages\":[{\"version\":\"1.0\",\"filename\":\"app.deb\",\"checksum_filename\":"
              "\"app.deb.checksum\",\"stored_path\":\"" +
                  kPath + "\",\"sha256\":\"" + sha +
                  "\",\"size\":13,\"os\":\"linux\",\"distro\":\"debian\",\"release\":\"12\","
                  "\"package\":\"app\"}]}");
    auto filters = repository().filters({});
    ASSERT_TRUE(std::holds_alternative<FilterOptions>(filters));
    const auto& options = std::get<FilterOptions>(filters);
    EXPECT_EQ(options.os_options, std::vector<std::string>{"linux"});
    EXPECT_EQ(options.distro_options, std::vector<std::string>{"debian"});
    EXPECT_EQ(options.release_options, std::vector<std::string>{"12"});
    EXPECT_EQ(options.package_options, std::vector<std::string>{"app"});

    UploadOutcome again = upload(form("linux", "1.0", "package bytes"));
    ASSERT_TRUE(is<AlreadyStored>(again)) << shown(again);
    EXPECT_EQ(std::get<AlreadyStored>(again).path, kPath);
    UploadOutcome other = upload(form("linux", "1.0", "other bytes"));
    ASSERT_TRUE(is<Conflict>(other)) << shown(other);
    EXPECT_EQ(std::get<Conflict>(other).stored_sha256, sha);
    EXPECT_EQ(read(root() / kPath), "package bytes");
    EXPECT_TRUE(staging_empty());
}

// A file put into the tree by hand (or left by a crash before its record) is recorded by an
// upload of the same bytes, and other bytes are refused.
TEST_F(RepositoryTest, AnUnrecordedFileIsRecordedByTheSameBytesOnly) {
    write(root() / "windows/app/1.0/app.msi", "on disk");
    EXPECT_TRUE(is<Conflict>(upload(form("windows", "1.0", "different", "app.msi"))));
    UploadOutcome same = upload(form("windows", "1.0", "on disk", "app.msi"));
    EXPECT_TRUE(is<AlreadyStored>(same)) << shown(same);
    EXPECT_NE(listed(repository().list(list_of("app"))).find("windows/app/1.0/app.msi"),
              std::string::npos);
}

// A refused form is an outcome, and its staged file goes with the form.
TEST_F(RepositoryTest, ARefusedUploadWritesNothing) {
    TestForm bad = form("linux", "1.0", "bytes");
    bad.checksum_text = std::string(64, '0') + "  app.deb\n";
    UploadOutcome refused = upload(std::move(bad));
    ASSERT_TRUE(is<ChecksumMismatch>(refused)) << shown(refused);
    EXPECT_EQ(std::get<ChecksumMismatch>(refused).claimed, std::string(64, '0'));
    EXPECT_EQ(std::get<ChecksumMismatch>(refused).received, sha256_of("bytes"));
    EXPECT_FALSE(fs::exists(root() / "linux"));
    EXPECT_TRUE(staging_empty());
}

// The check of the staged bytes sees the very bytes sent, with the form's record, before
// anything is stored; what it refuses leaves nothing behind.
TEST_F(RepositoryTest, APackageTheStagedCheckRefusesIsNotStored) {
    std::string seen;
    repository().set_staged_check([&](const PackageRecord& r,
                                      int fd) -> std::optional<std::string> {
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        seen = r.stored_path + " " + std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        if (r.version == "2.0")
            return "the control file's Depends is wrong";
        return std::nullopt;
    });
    UploadOutcome refused = upload(form("linux", "2.0", "refused bytes"));
    ASSERT_TRUE(is<InvalidPackage>(refused)) << shown(refused);
    EXPECT_EQ(std::get<InvalidPackage>(refused).reason, "the control file's Depends is wrong");
    EXPECT_EQ(seen, "linux/debian/12/app/2.0/app.deb refused bytes");
    EXPECT_FALSE(fs::exists(root() / "linux"));
    EXPECT_TRUE(staging_empty());
    EXPECT_EQ(listed(repository().list(list_of("app"))), "{\"packages\":[]}");

    UploadOutcome stored = upload(form("linux", "1.0", "package bytes"));
    ASSERT_TRUE(is<Stored>(stored)) << shown(stored);
    EXPECT_EQ(seen, kPath + " package bytes");
}

// Folders on the way to a package that lead out of the root refuse the upload (answered 409);
// nothing is written where they point.
TEST_F(RepositoryTest, AnUploadNeverLeavesTheRoot) {
    for (const char* at : {"linux", "linux/debian/12", "linux/debian/12/app/1.0"}) {
        fs::remove_all(root() / "linux");
        fs::create_directories((root() / at).parent_path());
        fs::create_directory_symlink(outside(), root() / at);
        UploadOutcome a = upload(form("linux", "1.0", "bytes"));
        ASSERT_TRUE(is<PublishFailed>(a)) << at << ": " << shown(a);
        const base::Error& e = std::get<PublishFailed>(a).error;
        EXPECT_TRUE(e.kind == kStoreBlocked) << at;
        EXPECT_NE(e.message.find("is a link"), std::string::npos) << at << ": " << e.message;
        EXPECT_TRUE(fs::is_empty(outside())) << at;
    }
    EXPECT_EQ(listed(repository().list(list_of("app"))), "{\"packages\":[]}");
}

TEST_F(RepositoryTest, SyncRecordsThePackagesOfAPreparedTreeOnce) {
    write(root() / "linux/debian/12/app/2.0/app_2.0.deb", "linux bytes");
    write(root() / "linux/debian/12/app/2.0/app_2.0.deb.checksum", "ignored");
    write(root() / "windows/app/2.0/app-2.0.msi", "windows bytes");
    write(root() / "windows/app/stray.txt", "wrong depth");
    write(outside() / "secret", "outside");
    fs::create_directories(root() / "windows/app/3.0");
    fs::create_symlink(outside() / "secret", root() / "windows/app/3.0/app.msi");

    auto first = sync();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->scanned, 2u);
    EXPECT_EQ(first->inserted, 2u);
    EXPECT_EQ(first->skipped, 2u);  // the stray file and the link
    EXPECT_TRUE(first->failed.empty());
    // Both checksum files are written: one was missing, the other held no checksum line.
    EXPECT_EQ(first->missing + first->changed + first->unpublishable, 0u);
    EXPECT_EQ(first->restored_checksums, 2u);

    auto second = sync();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->scanned, 2u);
    EXPECT_EQ(second->skipped, 2u);
    EXPECT_EQ(second->inserted + second->missing + second->changed + second->restored_checksums,
              0u);
    EXPECT_TRUE(second->failed.empty());

    const std::string list = listed(repository().list(list_of("app")));
    EXPECT_NE(list.find("\"stored_path\":\"windows/app/2.0/app-2.0.msi\""), std::string::npos);
    EXPECT_NE(list.find("\"size\":11"), std::string::npos) << list;  // "linux bytes"
    EXPECT_EQ(list.find("3.0"), std::string::npos) << list;
}

// What can become of a recorded package file behind the server's back, and what an upload of the
// same bytes and a sync then make of it: "already stored" only for the file itself, a link never
// followed, and the records of files gone or changed found and mended.
struct Damage {
    const char* what;
    std::function<void(const fs::path& file, const fs::path& outside)> apply;
    std::size_t upload_outcome;      // of the same bytes again (an UploadOutcome's index)
    bool upload_restores;            // the file holds the bytes afterwards
    std::uint64_t missing, changed;  // what a sync finds
};

const std::vector<Damage>& damages() {
    static const std::vector<Damage> cases = {
        {"removed", [](const fs::path& f, const fs::path&) { fs::remove(f); }, kind<Stored>(), true,
         1, 0},
        {"its folder removed",
         [](const fs::path& f, const fs::path&) { fs::remove_all(f.parent_path()); },
         kind<Stored>(), true, 1, 0},
        {"other bytes written",
         [](const fs::path& f, const fs::path&) {
             std::ofstream(f, std::ios::binary) << "tampered";
         },
         kind<Conflict>(), false, 0, 1},
        {"a link to the same bytes",
         [](const fs::path& f, const fs::path& out) {
             fs::rename(f, out / "moved");
             fs::create_symlink(out / "moved", f);
         },
         kind<StoreFailed>(), false, 1, 0},
        {"a fifo",
         [](const fs::path& f, const fs::path&) {
             fs::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0);
         },
         kind<StoreFailed>(), false, 1, 0},
    };
    return cases;
}

TEST_F(RepositoryTest, AlreadyStoredMeansTheFileIsThereWithThoseBytes) {
    const std::string bytes = "package bytes";
    for (const auto& c : damages()) {
        wipe();
        ASSERT_TRUE(is<Stored>(upload(form("linux", "1.0", bytes)))) << c.what;
        c.apply(root() / kPath, outside());
        UploadOutcome again = upload(form("linux", "1.0", bytes));
        EXPECT_EQ(again.index(), c.upload_outcome) << c.what << ": " << shown(again);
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
        ASSERT_TRUE(is<Stored>(upload(form("linux", "1.0", bytes)))) << c.what;
        c.apply(root() / kPath, outside());
        auto report = sync();
        ASSERT_TRUE(report) << c.what;
        EXPECT_EQ(report->missing, c.missing) << c.what;
        EXPECT_EQ(report->changed, c.changed) << c.what;
        EXPECT_EQ(report->inserted, 0u) << c.what;
        EXPECT_TRUE(report->failed.empty()) << c.what;
        const std::string list = listed(repository().list(list_of("app")));
        if (c.changed) {
            EXPECT_NE(list.find(sha256_of("tampered")), std::string::npos) << c.what << list;
            EXPECT_EQ(read(root() / (kPath + ".checksum")), sha256_of("tampered") + "  app.deb\n")
                << c.what;
        } else {
            EXPECT_EQ(list, "{\"packages\":[]}") << c.what;
        }
        // Nothing behind a link is read or written.
        if (fs::exists(outside() / "moved")) {
            EXPECT_EQ(read(outside() / "moved"), bytes) << c.what;
        }
        auto second = sync();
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
                auto report = sync();
                ASSERT_TRUE(report) << what;
                const bool linked = crash.point != Point::folder_opened;
                EXPECT_EQ(report->inserted, linked ? 1u : 0u) << what;
            } else {
                UploadOutcome again = upload(form("linux", "1.0", bytes));
                EXPECT_EQ(again.index(), crash.point == Point::folder_opened
                                             ? kind<Stored>()
                                             : kind<AlreadyStored>())
                    << what << ": " << shown(again);
            }
            if (crash.point == Point::folder_opened && heal_by_sync)
                continue;  // nothing was stored, nothing to heal
            EXPECT_EQ(read(root() / kPath), bytes) << what;
            EXPECT_EQ(read(root() / (kPath + ".checksum")), sha256_of(bytes) + "  app.deb\n")
                << what;
            EXPECT_NE(listed(repository().list(list_of("app"))).find(kPath), std::string::npos)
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

// The disk filling under the index as a package is recorded fails the upload as a full disk
// (answered 507, as a full disk under the tree is) and leaves nothing behind; once there is room
// again the same request succeeds.
TEST_F(RepositoryTest, AFullDiskUnderTheIndexFailsAsAFullDisk) {
    FullDiskVfs vfs;
    // The index's connections use the file system above: they are closed before it goes.
    struct CloseFirst {
        std::function<void()> close;
        ~CloseFirst() { close(); }
    } close_first{[this] { reopen(); }};
    repository();
    vfs.set_full(true);
    UploadOutcome refused = upload(form("linux", "1.0", "package bytes"));
    ASSERT_TRUE(is<RecordFailed>(refused)) << shown(refused);
    EXPECT_TRUE(index_full(std::get<RecordFailed>(refused).error))
        << std::get<RecordFailed>(refused).error.message;
    EXPECT_FALSE(fs::exists(root() / kPath));
    EXPECT_FALSE(fs::exists(root() / (kPath + ".checksum")));
    EXPECT_TRUE(staging_empty());

    write(root() / "windows/app/1.0/app.msi", "by hand");
    SyncOutcome stopped = repository().sync();
    ASSERT_TRUE(std::holds_alternative<IndexFailed>(stopped));
    EXPECT_TRUE(index_full(std::get<IndexFailed>(stopped).error));

    vfs.set_full(false);
    EXPECT_TRUE(is<Stored>(upload(form("linux", "1.0", "package bytes"))));
    EXPECT_TRUE(sync());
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
        TestForm f = form("linux", "1.0", "bytes", is_file ? name + ".deb" : "app.deb");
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
            UploadOutcome first = upload(named(c.field, composed_first ? nfc : nfd));
            ASSERT_TRUE(is<Stored>(first)) << what << ": " << shown(first);
            EXPECT_EQ(std::get<Stored>(first).path, c.stored_path) << what;
            UploadOutcome second = upload(named(c.field, composed_first ? nfd : nfc));
            EXPECT_TRUE(is<AlreadyStored>(second)) << what << ": " << shown(second);
            fs::path folder = (root() / c.stored_path).parent_path();
            while (folder.parent_path() != root()) {
                EXPECT_EQ(std::distance(fs::directory_iterator(folder.parent_path()), {}), 1)
                    << what << ": " << folder.parent_path();
                folder = folder.parent_path();
            }
            auto filters = repository().filters({});
            ASSERT_TRUE(std::holds_alternative<FilterOptions>(filters)) << what;
            const auto& o = std::get<FilterOptions>(filters);
            for (const auto* names :
                 {&o.os_options, &o.distro_options, &o.release_options, &o.package_options})
                for (const auto& name : *names)
                    EXPECT_EQ(name.find("\xcc\x81"), std::string::npos) << what << ": " << name;
        }
    }
}

// A tree whose folders were named in another form before keeps working: a sync records its
// packages under their names as they are, and a list asked with those names finds them.
TEST_F(RepositoryTest, ATreeWithDecomposedNamesStillSyncsAndLists) {
    const std::string nfd = "cafe\xcc\x81";
    write(root() / ("windows/" + nfd + "/1.0/app.msi"), "made before");
    auto report = sync();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->inserted, 1u);
    EXPECT_TRUE(report->failed.empty());
    const std::string list = listed(repository().list(list_of(nfd)));
    EXPECT_NE(list.find("windows/" + nfd + "/1.0/app.msi"), std::string::npos) << list;
    auto again = sync();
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
            EXPECT_EQ(stored_path_of(e.record), key);
            EXPECT_EQ(e.record.checksum_filename, c.components.back() + ".checksum");
        }
    }
}

// An index that fails underneath (its file removed while the server runs) fails each operation
// with the reason, as a value (answered 503); nothing is stored by an upload that cannot be
// recorded.
TEST_F(RepositoryTest, AnUnavailableIndexFailsEachOperation) {
    ASSERT_TRUE(is<Stored>(upload(form("linux", "1.0", "bytes"))));
    fs::remove(root() / ".index.sqlite3");

    auto unavailable = [](const auto& outcome) {
        const auto* f = std::get_if<IndexFailed>(&outcome);
        return f && index_unavailable(f->error) && f->error.message.starts_with("the index file ");
    };
    UploadOutcome up = upload(form("linux", "2.0", "bytes"));
    EXPECT_TRUE(unavailable(up)) << shown(up);
    EXPECT_FALSE(fs::exists(root() / "linux/debian/12/app/2.0"));
    EXPECT_TRUE(unavailable(repository().list(list_of("app"))));
    EXPECT_TRUE(unavailable(repository().filters({})));
    EXPECT_TRUE(unavailable(repository().sync()));
}

// validate_upload reads only the form: no store, no index.
SentForm form_for(const std::string& filename) {
    SentForm f;
    f.fields = {{"os", "linux"},
                {"distro", "debian"},
                {"release", "12"},
                {"package", "kelbo"},
                {"version", "1.0"},
                {"filename", filename},
                {"checksum_filename", filename + ".checksum"}};
    f.has_file = f.has_checksum = true;
    f.file_part_name = filename;
    f.checksum_part_name = filename + ".checksum";
    f.file_digest = {std::string(64, 'a'), 3};
    f.checksum_text = std::string(64, 'a') + "  " + filename + "\n";
    return f;
}

TEST(ValidateUpload, RecordOrRefusal) {
    auto ok = validate_upload(form_for("kelbo_1.0.deb"));
    ASSERT_TRUE(ok) << shown(ok.error());
    EXPECT_EQ(ok->stored_path, "linux/debian/12/kelbo/1.0/kelbo_1.0.deb");
    EXPECT_EQ(ok->size, 3u);

    struct Case {
        std::function<SentForm()> form;
        bool accepted;
        std::string says;  // part of the refusal's reason; empty for a checksum mismatch
    };
    const std::vector<Case> cases = {
        {[] { return form_for(std::string(246, 'n')); }, true, ""},
        {[] { return form_for(std::string(247, 'n')); }, false, "at most 246 bytes"},
        {[] { return form_for("x.checksum"); }, false, "must not end in"},
        {[] { return form_for("../up"); }, false, "invalid filename"},
        {[] {
             auto f = form_for("a");
             f.fields.erase("release");
             return f;
         },
         false, "release"},
        {[] {
             auto f = form_for("a");
             f.file_digest.sha256 = std::string(64, 'b');
             return f;
         },
         false, ""},
    };
    for (const auto& c : cases) {
        auto r = validate_upload(c.form());
        if (c.accepted) {
            EXPECT_TRUE(r) << shown(r.error());
            continue;
        }
        ASSERT_FALSE(r) << c.says;
        if (c.says.empty()) {
            ASSERT_TRUE(is<ChecksumMismatch>(r.error())) << shown(r.error());
            EXPECT_EQ(std::get<ChecksumMismatch>(r.error()).claimed, std::string(64, 'a'));
            continue;
        }
        ASSERT_TRUE(is<InvalidForm>(r.error())) << shown(r.error());
        const std::string& reason = std::get<InvalidForm>(r.error()).reason;
        EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    }
}

}  // namespace
