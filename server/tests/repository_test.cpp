// The repository in process, over the folder-tree store and the SQLite index in a temporary
// folder (no HTTP): uploads stored, listed and refused, the sync of a prepared tree, the index
// failing underneath as answers rather than exceptions, and uploads that would leave the root.
#include "repository.h"
#include "server/index/sqlite_index.h"
#include "server/store/local_file_store.h"

#include "base/json.h"
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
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

  private:
    fs::path dir_;
    std::unique_ptr<LocalFileStore> store_;
    std::unique_ptr<SqliteIndex> index_;
    std::unique_ptr<Repository> repository_;
};

const std::string kPath = "linux/debian/12/app/1.0/app.deb";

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
    EXPECT_EQ(to_json(*first),
              "{\"scanned_packages\":2,\"inserted_packages\":2,\"skipped_files\":2,"
              "\"failed_files\":[]}");

    auto second = repository().run_sync();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->scanned, 2u);
    EXPECT_EQ(second->inserted, 0u);

    Answer list = repository().list({{"package", "app"}});
    EXPECT_NE(list.body_text().find("\"stored_path\":\"windows/app/2.0/app-2.0.msi\""),
              std::string::npos);
    EXPECT_NE(list.body_text().find("\"size\":11"), std::string::npos)
        << list.body_text();  // "linux bytes"
    EXPECT_EQ(list.body_text().find("3.0"), std::string::npos) << list.body_text();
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
    EXPECT_EQ(to_json(r),
              "{\"scanned_packages\":9223372036854775807,\"inserted_packages\":0,"
              "\"skipped_files\":0,\"failed_files\":[{\"path\":\"windows/a?/1.0/x\","
              "\"error\":" +
                  base::json_quote(odd) + "},{\"path\":\"\",\"error\":\"cannot read\"}]}");
}

}  // namespace
