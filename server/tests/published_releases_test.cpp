// The published-release core under the APT and RPM views, in process over a SQLite index in a
// temporary root, with a format of its own: what both views do alike is tested here once (the
// states built again only when the release changes, the clients' pins, content-named files from
// their file or from memory, their collection, the pruning of kept files, a state that cannot be
// made); each view's format is tested with its real client (apt_client_test, rpm_client_test).
#include "published_releases.h"
#include "server/http/conditional_rules.h"
#include "sqlite_index.h"

#include "base/sha256.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace fs = std::filesystem;
using namespace qserver;

namespace {

using base::sha256_hex;

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sets the modification time of `path` (not following a link) `seconds` back.
bool make_older(const fs::path& path, int seconds) {
    const timespec when{std::time(nullptr) - seconds, 0};
    const timespec times[2] = {when, when};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A state of the test's format: which build made it; its one content-named file holds that.
struct TestState : PublishedState {
    int build = 0;
    std::size_t packages = 0;
};

const PublishedFormat kFormat{".deb",
                              "the test view",
                              {".test", "files"},
                              {".test", "kept"},
                              "quorvel-test 1",
                              "test entries",
                              1024};

class PublishedReleasesTest : public ::testing::Test {
  protected:
    PublishedReleasesTest() {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("quorvel-published-test-" + std::to_string(rd()));
        fs::create_directories(root());
        root_fd_ = base::UniqueFd(::open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto index = SqliteIndex::open(root() / ".index.sqlite3");
        if (!index)
            throw std::runtime_error("the index did not open: " + index.error().message);
        index_ = std::move(*index);
        releases_ = std::make_unique<PublishedReleases<TestState>>(
            root_fd_.get(), *index_, kFormat,
            [this](const std::string&, const std::string&, const PresentPackages* present,
                   std::int64_t, const std::string& fingerprint, const TestState* previous,
                   const ReleaseDelta* delta) -> base::Result<std::shared_ptr<const TestState>> {
                previous_builds_.push_back(previous ? previous->build : 0);
                auto s = std::make_shared<TestState>();
                s->fingerprint = fingerprint;
                s->build = static_cast<int>(previous_builds_.size());
                s->packages = present
                                  ? present->size()
                                  : previous->packages + delta->came.size() - delta->gone.size();
                const std::string bytes = "state " + std::to_string(s->build);
                const std::string name = content_name(s->build);
                if (auto w = releases_->files().write(name, bytes); !w)
                    return std::unexpected(w.error());
                s->content_named[name] = std::make_shared<const std::string>(bytes);
                return s;
            });
    }
    ~PublishedReleasesTest() override {
        releases_.reset();
        index_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path root() const { return dir_ / "root"; }
    static std::string content_name(int build) {
        return sha256_hex("state " + std::to_string(build)) + "-test.gz";
    }
    int builds() const { return static_cast<int>(previous_builds_.size()); }

    // Stores and records a package of linux/debian/12, as an upload does, and tells the core.
    PackageRecord add(const std::string& package, const std::string& filename,
                      const std::string& bytes, const std::string& os = "linux") {
        PackageRecord r;
        r.os = os;
        r.distro = os == "linux" ? "debian" : "";
        r.release = os == "linux" ? "12" : "";
        r.package = package;
        r.version = "1.0";
        r.filename = filename;
        r.checksum_filename = filename + ".checksum";
        r.stored_path =
            (os == "linux" ? "linux/debian/12/" : os + "/") + package + "/1.0/" + filename;
        r.sha256 = sha256_hex(bytes);
        r.size = bytes.size();
        write_file(root() / r.stored_path, bytes);
        EXPECT_TRUE(index_->insert(r).value_or(false)) << r.stored_path;
        (void)releases_->unpublishable(r, [](const PackageRecord&) { return std::nullopt; });
        return r;
    }
    std::shared_ptr<const TestState> current() {
        auto s = releases_->current("debian", "12");
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        return s ? *s : nullptr;
    }
    static RequestHead from(const std::string& client) {
        RequestHead h;
        h.method = "GET";
        h.client = client;
        return h;
    }

    fs::path dir_;
    base::UniqueFd root_fd_;
    std::unique_ptr<SqliteIndex> index_;
    std::vector<int> previous_builds_;  // the build of the state each build was given
    std::unique_ptr<PublishedReleases<TestState>> releases_;
};

TEST_F(PublishedReleasesTest, AStateIsBuiltAgainOnlyWhenTheReleasesPackagesChange) {
    add("a", "a_1.0_amd64.deb", "deb a");
    add("r", "r-1.0.noarch.rpm", "an rpm");  // not of this view
    auto first = current();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->packages, 1u);
    EXPECT_EQ(current(), first);
    EXPECT_EQ(builds(), 1);

    add("b", "b_1.0_amd64.deb", "deb b");
    auto second = current();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->packages, 2u);
    EXPECT_EQ(previous_builds_, (std::vector<int>{0, 1}));  // given the state before

    // A file gone from the tree leaves the state once its record goes (a sync drops it); it is
    // built again without it.
    const PackageRecord b = add("b2", "b2_1.0_amd64.deb", "deb b2");
    fs::remove(root() / b.stored_path);
    ASSERT_TRUE(index_->remove(b.stored_path, b.sha256).value_or(false));
    releases_->changed();
    add("c", "c_1.0_amd64.deb", "deb c");
    auto third = current();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->packages, 3u);
    EXPECT_EQ(builds(), 3);
}

// Only the files of changed records are looked at: a record whose file is not there yet (another
// server of the root still writing it) is taken at the first check after the file comes, and a
// file removed behind the index's back stays in the state until a sync drops its record, as a
// fresh server's first state (which looks at every file) would have it then.
TEST_F(PublishedReleasesTest, OnlyTheFilesOfChangedRecordsAreLookedAt) {
    add("a", "a_1.0_amd64.deb", "deb a");
    const PackageRecord b = add("b", "b_1.0_amd64.deb", "deb b");
    fs::rename(root() / b.stored_path, root() / "b.away");
    auto first = current();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->packages, 1u);
    add("c", "c_1.0_amd64.deb", "deb c");
    auto second = current();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->packages, 2u);
    // The file comes: taken at the next check, though no record changed.
    fs::rename(root() / "b.away", root() / b.stored_path);
    releases_->changed();
    auto third = current();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->packages, 3u);
    // Removed behind the index's back: no change until the record goes.
    fs::remove(root() / "linux/debian/12/a/1.0/a_1.0_amd64.deb");
    releases_->changed();
    EXPECT_EQ(current(), third);
    ASSERT_TRUE(index_->remove("linux/debian/12/a/1.0/a_1.0_amd64.deb", sha256_hex("deb a"))
                    .value_or(false));
    releases_->changed();
    auto fourth = current();
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->packages, 2u);
    EXPECT_EQ(builds(), 4);
}

// The pinned state for the client that was described it, the current one for any other; a
// content-named file comes from its file, else from the client's pinned state, else from the
// current state's memory, and is written back to its file; an unknown name builds nothing.
TEST_F(PublishedReleasesTest, ContentNamedFilesComeFromTheirFileOrTheClientsStateOrTheCurrent) {
    add("a", "a_1.0_amd64.deb", "deb a");
    auto first = current();
    ASSERT_TRUE(first);
    releases_->pin(from("10.0.0.1"), "debian", "12", first);
    add("b", "b_1.0_amd64.deb", "deb b");
    auto second = current();
    ASSERT_TRUE(second);
    ASSERT_NE(second, first);
    EXPECT_EQ(releases_->pinned(from("10.0.0.1"), "debian", "12"), first);
    EXPECT_EQ(releases_->pinned(from("10.0.0.2"), "debian", "12"), nullptr);
    EXPECT_EQ(releases_->pinned(from("10.0.0.1"), "debian", "13"), nullptr);
    EXPECT_EQ(releases_->pinned(from(""), "debian", "12"), nullptr);  // no connection: no pin

    const fs::path files = root() / ".test/files";
    const std::string one = content_name(1), two = content_name(2);
    struct Case {
        const char* client;
        std::string name;
        bool file_there;
        int status;
        std::string body;  // "" for a file sent from its descriptor
        bool cacheable;
    };
    const Case cases[] = {
        {"10.0.0.2", one, true, 200, "", true},           // from its file, whoever asks
        {"10.0.0.1", one, false, 200, "state 1", false},  // the pinned state's
        {"10.0.0.2", one, false, 404, "not found: no such test file\n", false},
        {"10.0.0.2", two, false, 200, "state 2", false},  // the current state's
        {"10.0.0.2", std::string(64, '0') + "-test.gz", false, 404,
         "not found: no such test file\n", false},
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.client) + " " + c.name;
        if (!c.file_there)
            fs::remove(files / c.name);
        ASSERT_EQ(fs::exists(files / c.name), c.file_there) << what;
        const Answer a =
            releases_->content_named(from(c.client), "debian", "12", c.name, "application/gzip",
                                     "not found: no such test file");
        EXPECT_EQ(a.status, c.status) << what;
        EXPECT_EQ(a.body_text(), c.body) << what;
        EXPECT_EQ(a.cacheable, c.cacheable) << what;
        if (c.status == 200) {
            EXPECT_EQ(a.headers.front(), (std::pair<std::string, std::string>{
                                             "ETag", etag_for_digest(c.name.substr(0, 64))}))
                << what;
            EXPECT_EQ(a.content_type,
                      c.file_there ? "application/octet-stream" : "application/gzip")
                << what;
            EXPECT_TRUE(fs::is_regular_file(files / c.name)) << what << ": written back";
        }
    }
    EXPECT_EQ(builds(), 2);
}

// After a build, the content-named files that no held state names and that are over an hour old
// are removed, with the kept files' temporaries left by a stopped server.
TEST_F(PublishedReleasesTest, ABuildCollectsOldFilesNoStateNames) {
    const fs::path files = root() / ".test/files", kept = root() / ".test/kept";
    const std::string old_name = std::string(64, 'a') + "-test.gz";
    const std::string young_name = std::string(64, 'b') + "-test.gz";
    write_file(files / old_name, "of an old state");
    write_file(files / young_name, "of a state another server just made");
    write_file(kept / ".new-old", "a stopped server's");
    write_file(kept / ".new-young", "being written");
    ASSERT_TRUE(make_older(files / old_name, 7200));
    ASSERT_TRUE(make_older(kept / ".new-old", 7200));
    add("a", "a_1.0_amd64.deb", "deb a");
    ASSERT_TRUE(current());
    ASSERT_TRUE(make_older(files / content_name(1), 7200));  // named by the state held
    add("b", "b_1.0_amd64.deb", "deb b");
    ASSERT_TRUE(current());
    // The first build collected; the second, within a minute of it, collects nothing: build 1's
    // file stays although no state holds it now and it is old.
    EXPECT_FALSE(fs::exists(files / old_name));
    EXPECT_FALSE(fs::exists(kept / ".new-old"));
    EXPECT_TRUE(fs::exists(files / young_name));
    EXPECT_TRUE(fs::exists(kept / ".new-young"));
    EXPECT_TRUE(fs::exists(files / content_name(1)));
    EXPECT_TRUE(fs::exists(files / content_name(2)));
}

// The view's format says why one of its packages cannot be published; others are not asked.
TEST_F(PublishedReleasesTest, OnlyTheViewsOwnPackagesAreChecked) {
    struct Case {
        std::string os, filename;
        bool asked;
    };
    const Case cases[] = {
        {"linux", "a_1.0_amd64.deb", true},
        {"linux", "a-1.0.noarch.rpm", false},
        {"windows", "a_1.0_amd64.deb", false},
    };
    for (const Case& c : cases) {
        PackageRecord r;
        r.os = c.os;
        r.filename = c.filename;
        int asked = 0;
        auto reason = releases_->unpublishable(r, [&](const PackageRecord&) {
            ++asked;
            return std::optional<std::string>("not a package");
        });
        EXPECT_EQ(asked, c.asked ? 1 : 0) << c.os << " " << c.filename;
        EXPECT_EQ(reason, c.asked ? std::optional<std::string>("not a package") : std::nullopt)
            << c.os << " " << c.filename;
    }
}

// A sync removes the files kept for packages no record names any more, and nothing else: not
// those of current packages, not one written in the last minutes (maybe of a package another
// server is recording), not files of other names, not links (nor what they name).
TEST_F(PublishedReleasesTest, ASyncRemovesTheKeptFilesOfPackagesNoRecordNames) {
    const PackageRecord current = add("current", "current_1.0_amd64.deb", "deb current");
    releases_->kept().keep(current.sha256, "current");
    releases_->kept().keep(sha256_hex("gone"), "gone");
    const fs::path kept = root() / ".test/kept";
    const std::string young(64, 'a'), upper(64, 'A'), link(64, 'c');
    write_file(kept / young, "of a package being recorded");
    write_file(kept / upper, "not a kept file's name");
    write_file(kept / "notes", "not a kept file's name");
    write_file(dir_ / "outside", "named by a link");
    fs::create_symlink(dir_ / "outside", kept / link);
    for (const std::string& name :
         {current.sha256, sha256_hex("gone"), upper, std::string("notes"), link})
        ASSERT_TRUE(make_older(kept / name, 3600)) << name;
    ASSERT_TRUE(make_older(dir_ / "outside", 3600));

    releases_->remove_kept_except({current}, [](const PackageRecord& r) { return r.sha256; });
    const struct {
        std::string name;
        bool stays;
    } cases[] = {
        {current.sha256, true}, {sha256_hex("gone"), false}, {young, true}, {upper, true},
        {"notes", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(kept / c.name), c.stays) << c.name;
    EXPECT_TRUE(fs::is_symlink(kept / link));
    EXPECT_EQ(releases_->kept().load(current.sha256), std::optional<std::string>("current"));
    std::ifstream outside(dir_ / "outside");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "named by a link");
}

TEST(PublishedReleases, AStateThatCannotBeMadeIsAnsweredByItsCause) {
    const struct {
        IndexFailure kind;
        int status;
        std::string body;
    } cases[] = {
        {kIndexUnavailable, 503, "the index is locked\n"},
        {kIndexFailed, 500, "cannot make the test indexes: the index is locked\n"},
        {kIndexFull, 500, "cannot make the test indexes: the index is locked\n"},
    };
    for (const auto& c : cases) {
        const Answer a =
            unmade_state_answer(base::Error{"the index is locked", c.kind}, "the test indexes");
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.body, c.body) << c.status;
    }
}

}  // namespace
