// A repository's lifecycle with the real clients: packages removed (DELETE /files/...), pruned to
// their newest versions (POST /packages/prune, --keep-versions), promoted from one release to
// another (POST /packages/promote), seen by apt-get and dnf; a removal cut short by a crash at
// each of its steps; the write token these requests need; and two servers on one root racing.
#include "apt_support.h"
#include "rpm_support.h"
#include "server_process.h"
#include "test_index.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// A request without a body (DELETE, or a POST whose query says everything).
Response send_empty(const std::string& method, const std::string& url,
                    const std::map<std::string, std::string>& headers = {}) {
    Client c;
    auto msg = base::GObjectPtr<SoupMessage>::adopt(soup_message_new(method.c_str(), url.c_str()));
    if (!msg) {
        Response r;
        r.error = "bad URL " + url;
        return r;
    }
    for (const auto& [name, value] : headers)
        soup_message_headers_append(soup_message_get_request_headers(msg.get()), name.c_str(),
                                    value.c_str());
    return c.send(msg.get());
}

// Asks `done` again (each ask does real work: an apt-get update, a makecache) until it holds;
// false when it still does not after `seconds`, a guard far above the second the views take.
bool eventually(const std::function<bool()>& done, int seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (true) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    }
}

// Whether apt's indexes (after an update) name PACKAGE=VERSION.
bool apt_offers(AptClient& apt, const std::string& package_version) {
    Command updated = apt.update();
    EXPECT_EQ(updated.status, 0) << updated.output;
    return apt.apt_get({"--print-uris", "download", package_version}).status == 0;
}

// Whether dnf's metadata (made again) lists NAME-VERSION.
bool dnf_lists(DnfClient& dnf, const std::string& name, const std::string& version) {
    Command made = dnf.makecache();
    EXPECT_EQ(made.status, 0) << made.output;
    Command listed = dnf.dnf({"repoquery", "--quiet", "--qf", "%{name}-%{version}", name});
    EXPECT_EQ(listed.status, 0) << listed.output;
    return listed.output.find(name + "-" + version + "\n") != std::string::npos;
}

class LifecycleTest : public ::testing::TestWithParam<IndexKind> {
  protected:
    void SetUp() override {
        // Loud, never a silent skip: these tests need Debian's and Fedora's tools.
        for (const char* tool : {"apt-get", "dpkg-deb", "dnf", "rpmbuild"})
            ASSERT_EQ(run_command({tool, "--version"}).status, 0)
                << tool << " is needed (scripts/setup)";
        start();
    }
    void TearDown() override {
        if (server_ && server_->ok()) {
            EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->log();
        }
    }
    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = index_.args();
        args.insert(args.end(), extra.begin(), extra.end());
        server_ = std::make_unique<ServerProcess>(root(), args);
        ASSERT_TRUE(server_->ok()) << server_->log();
    }
    fs::path root() const { return dir_.path() / "root"; }
    fs::path work() const { return dir_.path() / "work"; }
    std::string key() {
        Response r = client_.get(server_->url("/keys/archive.asc"));
        EXPECT_EQ(r.status, 200);
        return r.body;
    }
    AptClient apt(const std::string& name, const std::string& release = "12") {
        return AptClient(dir_.path() / name, server_->url("/apt/debian") + " " + release + " main",
                         key());
    }
    DnfClient dnf(const std::string& name) {
        return DnfClient(dir_.path() / name, server_->url("/rpm/fedora/40/"),
                         server_->url("/keys/archive.asc"));
    }
    // Uploads a .deb of hello-q (built here) to debian/RELEASE; its bytes.
    std::string upload_deb(const std::string& version, const std::string& release = "12",
                           int expected = 201) {
        const std::string bytes = build_deb(work() / release, "hello-q", version, "amd64");
        Response r = client_.post_form(
            server_->url("/packages/upload"),
            upload_form("linux", "hello-q", version, deb_name(version), bytes, "debian", release));
        EXPECT_EQ(r.status, expected) << r.body;
        return bytes;
    }
    static std::string deb_name(const std::string& version) {
        return "hello-q_" + version + "_amd64.deb";
    }
    static std::string deb_path(const std::string& version, const std::string& release = "12") {
        return "linux/debian/" + release + "/hello-q/" + version + "/" + deb_name(version);
    }
    Response remove(const std::string& stored_path) {
        return send_empty("DELETE", server_->url("/files/" + stored_path));
    }
    Response post(const std::string& path_and_query) {
        return send_empty("POST", server_->url(path_and_query));
    }
    std::string listed(const std::string& package) {
        return client_.get(server_->url("/packages?package=" + package)).body;
    }
    // Stops the server and starts another on the same root with `extra` options.
    void restart(std::vector<std::string> extra = {}) {
        EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->log();
        start(std::move(extra));
    }
    // Uploads FILE of PACKAGE VERSION holding `bytes` to debian/RELEASE; the answer's status.
    int upload_file(const std::string& package, const std::string& version, const std::string& file,
                    const std::string& bytes, const std::string& release = "12") {
        return client_
            .post_form(server_->url("/packages/upload"),
                       upload_form("linux", package, version, file, bytes, "debian", release))
            .status;
    }
    // A file of the APT repository of snapshot NAME of debian/12, fetched; `rest` below
    // /apt/debian/snapshots/NAME/ (its pool: "pool/12/PACKAGE/VERSION/FILE").
    Response from_snapshot(const std::string& name, const std::string& rest) {
        return client_.get(server_->url("/apt/debian/snapshots/" + name + "/" + rest));
    }
    Response make_snapshot(const std::string& name, const std::string& release = "12") {
        return post("/packages/snapshots?os=linux&distro=debian&release=" + release +
                    "&name=" + name);
    }
    Response delete_snapshot(const std::string& name) {
        return send_empty("DELETE", server_->url("/packages/snapshots?os=linux&distro=debian&"
                                                 "release=12&name=" +
                                                 name));
    }
    // Where the bytes of SHA-256 `sha` are kept once their package left the tree.
    fs::path kept(const std::string& sha) const { return root() / ".snapshots/kept" / sha; }
    // Every file below the snapshot area.
    std::vector<std::string> snapshot_area_files() const {
        std::vector<std::string> files;
        if (fs::exists(root() / ".snapshots"))
            for (const auto& e : fs::recursive_directory_iterator(root() / ".snapshots"))
                if (!e.is_directory())
                    files.push_back(e.path().lexically_relative(root()).string());
        return files;
    }
    // Runs SQL on the server's index as another program would.
    void index_exec(const std::string& sql) {
        if (index_.kind() == IndexKind::postgresql) {
            cluster_exec(index_.uri(), sql);
            return;
        }
        SqliteDb db = open_sqlite_index(root());
        ASSERT_TRUE(db);
        sqlite3_busy_timeout(db.get(), 10000);
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "") << ": " << sql;
    }

    TestIndex index_{GetParam()};
    TempDir dir_;
    Client client_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_P(LifecycleTest, ARemovedPackageLeavesAptAndDnfAndMayBeUploadedAgain) {
    const std::string one = upload_deb("1.0-1");
    const std::string two = upload_deb("2.0-1");
    const auto rpm1 = build_rpm(work(), "hello-q", "1.0", "x86_64");
    const auto rpm2 = build_rpm(work(), "hello-q", "2.0", "x86_64");
    for (const auto& rpm : {rpm1, rpm2})
        ASSERT_EQ(client_
                      .post_form(server_->url("/packages/upload"),
                                 upload_form("linux", "hello-q", rpm == rpm1 ? "1.0" : "2.0",
                                             rpm.first, rpm.second, "fedora", "40"))
                      .status,
                  201);
    AptClient amd64 = apt("apt");
    DnfClient x86 = dnf("dnf");
    ASSERT_TRUE(apt_offers(amd64, "hello-q=2.0-1")) << server_->log();
    ASSERT_TRUE(dnf_lists(x86, "hello-q", "2.0")) << server_->log();

    Response removed = remove(deb_path("2.0-1"));
    EXPECT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(removed.body, "removed " + deb_path("2.0-1") + "\n");
    const std::string rpm_path = "linux/fedora/40/hello-q/2.0/" + rpm2.first;
    removed = remove(rpm_path);
    EXPECT_EQ(removed.status, 200) << removed.body;

    EXPECT_TRUE(eventually([&] { return !apt_offers(amd64, "hello-q=2.0-1"); }))
        << "apt still offers a removed version" << server_->log();
    std::string why;
    EXPECT_EQ(amd64.download("hello-q", deb_name("1.0-1"), why), one) << why;
    EXPECT_TRUE(eventually([&] { return !dnf_lists(x86, "hello-q", "2.0"); }))
        << "dnf still lists a removed version";
    EXPECT_EQ(x86.download("hello-q", rpm1.first, why), sha256_hex(rpm1.second)) << why;
    for (const std::string& gone : {deb_path("2.0-1"), rpm_path}) {
        EXPECT_FALSE(fs::exists(root() / gone)) << gone;
        EXPECT_FALSE(fs::exists(root() / (gone + ".checksum"))) << gone;
    }
    EXPECT_EQ(listed("hello-q").find("2.0-1"), std::string::npos) << listed("hello-q");
    EXPECT_TRUE(server_->wait_for_log("remove " + deb_path("2.0-1") + ": 200 removed"));

    const struct {
        std::string path;
        int status;
        std::string says;
    } refused[] = {
        {deb_path("2.0-1"), 404, "not found: no package is recorded at " + deb_path("2.0-1")},
        {deb_path("1.0-1") + ".checksum", 400, "is a checksum file"},
        {"linux/debian/12/hello-q", 400, "not a stored package's path"},
        {"linux/debian/12/hello-q/1.0-1/..", 400, "not a stored package's path"},
        {".index.sqlite3", 400, "not a stored package's path"},
        {"linux/debian/12/hello-q/1.0-1/%2E%2E", 400, "not a stored package's path"},
    };
    for (const auto& r : refused) {
        Response a = remove(r.path);
        EXPECT_EQ(a.status, r.status) << r.path << ": " << a.body;
        EXPECT_NE(a.body.find(r.says), std::string::npos) << r.path << ": " << a.body;
    }
    EXPECT_TRUE(fs::exists(root() / (deb_path("1.0-1") + ".checksum"))) << "refused, yet removed";

    // The same package again is stored anew, and offered again.
    upload_deb("2.0-1", "12", 201);
    EXPECT_TRUE(eventually([&] { return apt_offers(amd64, "hello-q=2.0-1"); }));
}

// Returns once the wall clock has reached the next whole second (the resolution of the dates that
// a repository's Release carries).
void wait_for_the_next_second() {
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start)
        std::this_thread::yield();
}

// apt keeps the lists it has when a repository's Release is dated earlier than the one it read
// before, and says nothing. A release that loses its newest package, by a removal or by a sync that
// finds its file gone, must not be dated back to the package before.
TEST_P(LifecycleTest, LosingTheNewestPackageReachesAClientThatUpdatedBefore) {
    struct Case {
        const char* name;
        std::function<void(const std::string& stored_path)> take_out;
    };
    const Case cases[] = {
        {"removed", [&](const std::string& path) { EXPECT_EQ(remove(path).status, 200) << path; }},
        {"gone from the tree, then synced",
         [&](const std::string& path) {
             fs::remove(root() / path);
             EXPECT_EQ(post("/packages/sync").status, 200);
         }},
    };
    upload_deb("1.0-1");
    AptClient amd64 = apt("apt");
    int newer = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string version = std::to_string(newer++) + ".0-1";
        wait_for_the_next_second();
        upload_deb(version);
        ASSERT_TRUE(apt_offers(amd64, "hello-q=" + version)) << server_->log();
        wait_for_the_next_second();
        c.take_out(deb_path(version));
        EXPECT_TRUE(eventually([&] { return !apt_offers(amd64, "hello-q=" + version); }))
            << "apt still offers " << version;
        EXPECT_TRUE(apt_offers(amd64, "hello-q=1.0-1"));
    }
}

// A removal this server answered is in its views at once, as an upload is: the very next update
// no longer offers the package, whichever index (PostgreSQL tells no server of its own changes).
TEST_P(LifecycleTest, AServersOwnRemovalReachesTheVeryNextUpdate) {
    struct Case {
        const char* name;
        // Takes a version out of OLDER and NEWEST (both stored); the one it took out.
        std::function<std::string(const std::string& older, const std::string& newest)> take_out;
    };
    const Case cases[] = {
        {"removed",
         [&](const std::string&, const std::string& newest) {
             EXPECT_EQ(remove(deb_path(newest)).status, 200);
             return newest;
         }},
        {"pruned",
         [&](const std::string& older, const std::string&) {
             Response pruned =
                 post("/packages/prune?os=linux&distro=debian&release=12&package=hello-q&keep=1");
             EXPECT_EQ(pruned.status, 200) << pruned.body;
             EXPECT_NE(pruned.body.find(deb_path(older)), std::string::npos) << pruned.body;
             return older;
         }},
    };
    AptClient amd64 = apt("apt");
    int next = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string older = std::to_string(next++) + ".0-1";
        const std::string newest = std::to_string(next++) + ".0-1";
        upload_deb(older);
        upload_deb(newest);
        ASSERT_TRUE(apt_offers(amd64, "hello-q=" + older)) << server_->log();
        const std::string gone = c.take_out(older, newest);
        EXPECT_FALSE(apt_offers(amd64, "hello-q=" + gone)) << "the update right after the answer";
    }
}

TEST_P(LifecycleTest, APruneSaysWhatItWouldRemoveThenRemovesIt) {
    // Uploaded in an order that Debian's does not follow: the newest is 1.10-2.
    upload_deb("1.10-2");
    upload_deb("1.9-1");
    upload_deb("1.10-1");
    upload_deb("1.0-1", "13");  // another release, not in the prune's scope
    const std::string expected =
        "{\"removed\":[\"" + deb_path("1.10-1") + "\",\"" + deb_path("1.9-1") + "\"],\"kept\":1}";
    const std::string scope = "/packages/prune?os=linux&distro=debian&release=12&keep=1";

    Response dry = post(scope + "&dry_run=1");
    EXPECT_EQ(dry.status, 200) << dry.body;
    EXPECT_EQ(dry.body, expected);
    AptClient amd64 = apt("apt");
    EXPECT_TRUE(apt_offers(amd64, "hello-q=1.9-1")) << "a dry run removed something";
    EXPECT_TRUE(fs::exists(root() / deb_path("1.9-1")));

    Response real = post(scope);
    EXPECT_EQ(real.status, 200) << real.body;
    EXPECT_EQ(real.body, expected);
    EXPECT_FALSE(fs::exists(root() / deb_path("1.9-1")));
    EXPECT_FALSE(fs::exists(root() / deb_path("1.10-1")));
    EXPECT_TRUE(fs::exists(root() / deb_path("1.10-2")));
    EXPECT_TRUE(fs::exists(root() / deb_path("1.0-1", "13")));
    EXPECT_TRUE(eventually([&] {
        return !apt_offers(amd64, "hello-q=1.9-1") && !apt_offers(amd64, "hello-q=1.10-1");
    }));
    EXPECT_TRUE(apt_offers(amd64, "hello-q=1.10-2"));
    // Nothing more to prune.
    EXPECT_EQ(post(scope).body, "{\"removed\":[],\"kept\":1}");
    EXPECT_TRUE(server_->wait_for_log(
        "prune os=linux distro=debian release=12 keep=1: 200 {\"removed\":[]"));

    const struct {
        std::string query;
        std::string says;
    } refused[] = {
        {"keep=1", "os is required"},
        {"os=linux", "keep is required: how many of the newest versions to keep"},
        {"os=linux&keep=0", "keep must be a whole number of at least 1"},
        {"os=linux&keep=-1", "keep must be a whole number of at least 1"},
        {"os=linux&keep=2x", "keep must be a whole number of at least 1"},
        {"os=linux&keep=1&dry_run=yes", "dry_run must be 1 or 0"},
    };
    for (const auto& r : refused) {
        Response a = post("/packages/prune?" + r.query);
        EXPECT_EQ(a.status, 400) << r.query;
        EXPECT_EQ(a.body, r.says + "\n") << r.query;
    }
    EXPECT_TRUE(fs::exists(root() / deb_path("1.10-2")));
}

TEST_P(LifecycleTest, KeepVersionsLeavesTheNewestAfterEachUpload) {
    ASSERT_EQ(server_->stop(SIGTERM), 0);
    start({"--keep-versions", "2"});
    upload_deb("1.0-1");
    upload_deb("2.0-1");
    EXPECT_TRUE(fs::exists(root() / deb_path("1.0-1")));
    upload_deb("3.0-1");
    EXPECT_FALSE(fs::exists(root() / deb_path("1.0-1"))) << "a third version keeps the first";
    EXPECT_EQ(listed("hello-q").find("1.0-1"), std::string::npos) << listed("hello-q");
    AptClient amd64 = apt("apt");
    EXPECT_FALSE(apt_offers(amd64, "hello-q=1.0-1"));
    EXPECT_TRUE(apt_offers(amd64, "hello-q=2.0-1"));
    EXPECT_TRUE(apt_offers(amd64, "hello-q=3.0-1"));
    // An older version than the two kept is not kept either, and says so.
    const std::string old = build_deb(work() / "old", "hello-q", "0.5-1", "amd64");
    Response refused = client_.post_form(
        server_->url("/packages/upload"),
        upload_form("linux", "hello-q", "0.5-1", deb_name("0.5-1"), old, "debian", "12"));
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(refused.body, "not kept: " + deb_path("0.5-1") +
                                " is older than the 2 newest versions of hello-q kept here "
                                "(--keep-versions 2)\n");
    EXPECT_FALSE(fs::exists(root() / deb_path("0.5-1")));
    EXPECT_TRUE(server_->wait_for_log("keep-versions 2: removed " + deb_path("1.0-1")));
}

TEST_P(LifecycleTest, APromotedPackageInstallsFromItsTargetRelease) {
    const std::string testing = upload_deb("1.0-1", "12-testing");
    const std::string promote =
        "/packages/promote?path=" + deb_path("1.0-1", "12-testing") + "&distro=debian&release=12";
    Response first = post(promote);
    EXPECT_EQ(first.status, 201) << first.body;
    EXPECT_EQ(first.body, "stored " + deb_path("1.0-1") + "\n");
    Response again = post(promote);
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.body, "already stored " + deb_path("1.0-1") + "\n");
    EXPECT_EQ(read_file(root() / deb_path("1.0-1")), testing);
    EXPECT_EQ(read_file(root() / (deb_path("1.0-1") + ".checksum")),
              checksum_line(testing, deb_name("1.0-1")));
    EXPECT_TRUE(fs::exists(root() / deb_path("1.0-1", "12-testing"))) << "no move: kept";

    // apt on the target release installs it (fetched and checked against the signed indexes,
    // then unpacked by dpkg).
    AptClient stable = apt("apt");
    ASSERT_EQ(stable.update().status, 0);
    Command fetched = stable.apt_get({"install", "--download-only", "-y", "hello-q"});
    ASSERT_EQ(fetched.status, 0) << fetched.output;
    std::string why;
    EXPECT_EQ(stable.download("hello-q", deb_name("1.0-1"), why), testing) << why;
    const fs::path unpacked = dir_.path() / "unpacked";
    write_file(dir_.path() / "fetched.deb", testing);
    EXPECT_EQ(
        run_command({"dpkg-deb", "-x", (dir_.path() / "fetched.deb").string(), unpacked.string()})
            .status,
        0);

    // Moved: the source goes once the target is recorded.
    upload_deb("2.0-1", "12-testing");
    Response moved = post("/packages/promote?path=" + deb_path("2.0-1", "12-testing") +
                          "&distro=debian&release=12&move=1");
    EXPECT_EQ(moved.status, 201) << moved.body;
    EXPECT_FALSE(fs::exists(root() / deb_path("2.0-1", "12-testing")));
    EXPECT_TRUE(fs::exists(root() / deb_path("2.0-1")));
    EXPECT_TRUE(eventually([&] { return apt_offers(stable, "hello-q=2.0-1"); }));

    // Other bytes at the target, an unknown path, a windows package, a missing target.
    upload_deb("3.0-1", "12-testing");
    write_file(root() / deb_path("3.0-1"), "other bytes, put there by hand");
    ASSERT_EQ(client_
                  .post_form(server_->url("/packages/upload"),
                             upload_form("windows", "app", "1.0", "app.msi", "msi bytes"))
                  .status,
              201);
    const struct {
        std::string query;
        int status;
        std::string says;
    } refused[] = {
        {"path=" + deb_path("3.0-1", "12-testing") + "&distro=debian&release=12", 409,
         "a different file is already stored at " + deb_path("3.0-1")},
        {"path=" + deb_path("9.0-1", "12-testing") + "&distro=debian&release=12", 404,
         "not found: no package is recorded at " + deb_path("9.0-1", "12-testing")},
        {"path=windows/app/1.0/app.msi&distro=debian&release=12", 400,
         "only linux packages have releases"},
        {"path=" + deb_path("3.0-1", "12-testing") + "&distro=debian", 400, "a target is required"},
        {"path=" + deb_path("3.0-1", "12-testing") + "&distro=debian&release=..", 400,
         "invalid release"},
        {"distro=debian&release=12", 400, "path is required"},
    };
    for (const auto& r : refused) {
        Response a = post("/packages/promote?" + r.query);
        EXPECT_EQ(a.status, r.status) << r.query << ": " << a.body;
        EXPECT_NE(a.body.find(r.says), std::string::npos) << r.query << ": " << a.body;
    }
}

// A crash at each point of a removal: after the record's drop (its note written, the file still
// there), and after the file's removal (the note still there). No sync brings the package back;
// the same package uploaded afterwards is stored anew.
TEST_P(LifecycleTest, ARemovalCutShortIsFinishedBySyncAndNeverUndone) {
    const std::string one = upload_deb("1.0-1");
    upload_deb("2.0-1");
    const std::string sha = sha256_hex(one);
    auto noted = [&](const std::string& path, const std::string& digest) {
        index_exec("DELETE FROM packages WHERE stored_path = '" + path + "'; " +
                   "INSERT INTO removals (stored_path, sha256) VALUES ('" + path + "', '" + digest +
                   "')");
    };
    // Crashed after the record's drop: listed no more, its file still in the tree.
    noted(deb_path("1.0-1"), sha);
    EXPECT_EQ(listed("hello-q").find("1.0-1"), std::string::npos);
    Response synced = post("/packages/sync");
    EXPECT_EQ(synced.status, 200) << synced.body;
    EXPECT_NE(synced.body.find("\"inserted_packages\":0"), std::string::npos) << synced.body;
    EXPECT_FALSE(fs::exists(root() / deb_path("1.0-1")));
    EXPECT_FALSE(fs::exists(root() / (deb_path("1.0-1") + ".checksum")));
    EXPECT_TRUE(server_->wait_for_log(deb_path("1.0-1") + ": its removal was finished"));
    EXPECT_TRUE(server_->wait_for_log("removals finished 1; dropped " + deb_path("1.0-1")));
    post("/packages/sync");
    EXPECT_EQ(listed("hello-q").find("1.0-1"), std::string::npos) << "a later sync brought it back";

    // Crashed after the file's removal: the note alone, cleared by the sync.
    const std::string two_path = deb_path("2.0-1");
    const std::string two_sha = sha256_hex(read_file(root() / two_path));
    noted(two_path, two_sha);
    fs::remove(root() / two_path);
    fs::remove(root() / (two_path + ".checksum"));
    EXPECT_EQ(post("/packages/sync").status, 200);
    EXPECT_TRUE(server_->wait_for_log(two_path + ": its removal was finished"));

    // Crashed after the record's drop, then the same package uploaded again: stored anew, and
    // kept by the next sync.
    upload_deb("3.0-1");
    noted(deb_path("3.0-1"), sha256_hex(read_file(root() / deb_path("3.0-1"))));
    const std::string again = build_deb(work() / "again", "hello-q", "3.0-1", "amd64");
    Response stored = client_.post_form(
        server_->url("/packages/upload"),
        upload_form("linux", "hello-q", "3.0-1", deb_name("3.0-1"), again, "debian", "12"));
    EXPECT_EQ(stored.status, 201) << stored.body;
    EXPECT_EQ(post("/packages/sync").status, 200);
    EXPECT_EQ(read_file(root() / deb_path("3.0-1")), again);
    EXPECT_NE(listed("hello-q").find("3.0-1"), std::string::npos) << listed("hello-q");
    // Bytes put there by hand after a removal's note are a package of their own: kept.
    const std::string by_hand_path = "linux/debian/12/hand/1/hand_1_all.deb";
    noted(by_hand_path, std::string(64, 'a'));
    write_file(root() / by_hand_path, "placed by hand");
    synced = post("/packages/sync");
    EXPECT_NE(synced.body.find("\"inserted_packages\":1"), std::string::npos) << synced.body;
    EXPECT_TRUE(fs::exists(root() / by_hand_path));
}

// A snapshot is a signed repository of its own that never changes: after a newer upload and a
// prune that removes the version it names, apt and dnf still install that version from it.
TEST_P(LifecycleTest, ASnapshotKeepsInstallingItsVersionsAfterANewerUploadAndAPrune) {
    const std::string one = upload_deb("1.0-1");
    const auto rpm1 = build_rpm(work(), "hello-q", "1.0", "x86_64");
    const auto rpm2 = build_rpm(work(), "hello-q", "2.0", "x86_64");
    auto upload_rpm = [&](const std::pair<std::string, std::string>& rpm, const char* version) {
        return client_
            .post_form(
                server_->url("/packages/upload"),
                upload_form("linux", "hello-q", version, rpm.first, rpm.second, "fedora", "40"))
            .status;
    };
    ASSERT_EQ(upload_rpm(rpm1, "1.0"), 201);
    const std::string debian = "/packages/snapshots?os=linux&distro=debian&release=12";
    Response made = post(debian + "&name=before");
    EXPECT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.body, "snapshot before of linux/debian/12: 1 packages\n");
    made = post("/packages/snapshots?os=linux&distro=fedora&release=40&name=before");
    EXPECT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(post(debian + "&name=before").status, 409);

    upload_deb("2.0-1");
    ASSERT_EQ(upload_rpm(rpm2, "2.0"), 201);
    Response pruned = post("/packages/prune?os=linux&keep=1");
    ASSERT_EQ(pruned.status, 200) << pruned.body;
    EXPECT_NE(pruned.body.find(deb_path("1.0-1")), std::string::npos) << pruned.body;
    EXPECT_FALSE(fs::exists(root() / deb_path("1.0-1")));

    AptClient frozen(dir_.path() / "apt-frozen",
                     server_->url("/apt/debian/snapshots/before") + " 12 main", key());
    Command updated = frozen.update();
    ASSERT_EQ(updated.status, 0) << updated.output << server_->log();
    EXPECT_EQ(updated.output.find("W:"), std::string::npos) << updated.output;
    std::string why;
    EXPECT_EQ(frozen.download("hello-q", deb_name("1.0-1"), why), one) << why;
    EXPECT_NE(frozen.apt_get({"--print-uris", "download", "hello-q=2.0-1"}).status, 0)
        << "a snapshot took a later upload";
    AptClient current = apt("apt-current");
    EXPECT_FALSE(apt_offers(current, "hello-q=1.0-1"));

    DnfClient frozen_dnf(dir_.path() / "dnf-frozen",
                         server_->url("/rpm/fedora/40/snapshots/before/"),
                         server_->url("/keys/archive.asc"));
    EXPECT_TRUE(dnf_lists(frozen_dnf, "hello-q", "1.0")) << server_->log();
    EXPECT_FALSE(dnf_lists(frozen_dnf, "hello-q", "2.0"));
    EXPECT_EQ(frozen_dnf.download("hello-q", rpm1.first, why), sha256_hex(rpm1.second)) << why;

    Response listed_snapshots = client_.get(server_->url(debian));
    EXPECT_EQ(listed_snapshots.status, 200);
    EXPECT_TRUE(std::regex_match(
        listed_snapshots.body,
        std::regex(
            R"(\{"snapshots":\[\{"name":"before","created":"20\d\d-\d\d-\d\dT\d\d:\d\d:\d\dZ","packages":1\}\]\})")))
        << listed_snapshots.body;

    const struct {
        std::string query;
        std::string says;
    } refused[] = {
        {"os=linux&distro=debian&release=12&name=.hidden", "does not begin with a dot"},
        {"os=linux&distro=debian&release=12&name=a%2Fb", "holds only"},
        {"os=linux&distro=debian&release=12&name=" + std::string(65, 'n'), "1 to 64"},
        {"os=linux&distro=debian&release=12", "name is required"},
        {"os=windows&distro=debian&release=12&name=x", "os=linux is required"},
        {"os=linux&distro=debian&name=x", "distro and release are required"},
    };
    for (const auto& r : refused) {
        Response a = post("/packages/snapshots?" + r.query);
        EXPECT_EQ(a.status, 400) << r.query;
        EXPECT_NE(a.body.find(r.says), std::string::npos) << r.query << ": " << a.body;
    }

    // Deleted, the snapshot's repository and its kept bytes are gone.
    Response deleted = send_empty("DELETE", server_->url(debian + "&name=before"));
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, "removed snapshot before of linux/debian/12\n");
    EXPECT_EQ(send_empty("DELETE", server_->url(debian + "&name=before")).status, 404);
    EXPECT_FALSE(fs::exists(root() / ".snapshots/linux/debian@before"));
    EXPECT_TRUE(eventually([&] { return frozen.update().status != 0; }))
        << "a deleted snapshot is still a repository";
    EXPECT_EQ(client_.get(server_->url(debian)).body, "{\"snapshots\":[]}");
    EXPECT_TRUE(server_->wait_for_log("snapshot before of linux/debian/12: 201 snapshot before"));
}

// A snapshot of the state the release's views have just published takes that state's stanzas,
// compressed pieces and RPM entries: its indexes are the release's very bytes, and apt and dnf
// read them as their own.
TEST_P(LifecycleTest, ASnapshotOfThePublishedStateServesTheReleasesIndexes) {
    const std::string one = upload_deb("1.0-1");
    const std::string two = upload_deb("2.0-1");
    const auto rpm = build_rpm(work(), "hello-q", "1.0", "x86_64");
    ASSERT_EQ(client_
                  .post_form(
                      server_->url("/packages/upload"),
                      upload_form("linux", "hello-q", "1.0", rpm.first, rpm.second, "fedora", "40"))
                  .status,
              201);
    AptClient current = apt("apt-now");
    Command updated = current.update();
    ASSERT_EQ(updated.status, 0) << updated.output << server_->log();
    DnfClient current_dnf = dnf("dnf-now");
    ASSERT_TRUE(dnf_lists(current_dnf, "hello-q", "1.0")) << server_->log();
    Response rpm_made = post("/packages/snapshots?os=linux&distro=fedora&release=40&name=now");
    ASSERT_EQ(rpm_made.status, 201) << rpm_made.body;
    // The metadata files are named by their digests: the same names, the same bytes.
    auto primary_of = [&](const std::string& repomd_path) {
        Response repomd = client_.get(server_->url(repomd_path));
        EXPECT_EQ(repomd.status, 200) << repomd_path;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(repomd.body, m, std::regex("repodata/[0-9a-f]{64}-primary")))
            << repomd.body;
        return m.empty() ? std::string() : m.str();
    };
    EXPECT_EQ(primary_of("/rpm/fedora/40/snapshots/now/repodata/repomd.xml"),
              primary_of("/rpm/fedora/40/repodata/repomd.xml"));
    DnfClient frozen_dnf(dir_.path() / "dnf-frozen-now",
                         server_->url("/rpm/fedora/40/snapshots/now/"),
                         server_->url("/keys/archive.asc"));
    EXPECT_TRUE(dnf_lists(frozen_dnf, "hello-q", "1.0")) << server_->log();
    std::string fetched;
    EXPECT_EQ(frozen_dnf.download("hello-q", rpm.first, fetched), sha256_hex(rpm.second))
        << fetched;
    Response made = post("/packages/snapshots?os=linux&distro=debian&release=12&name=now");
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.body, "snapshot now of linux/debian/12: 2 packages\n");
    for (const char* name : {"Packages", "Packages.gz", "Packages.xz"}) {
        const std::string index = std::string("/dists/12/main/binary-amd64/") + name;
        Response release = client_.get(server_->url("/apt/debian" + index));
        Response frozen = client_.get(server_->url("/apt/debian/snapshots/now" + index));
        ASSERT_EQ(release.status, 200) << name;
        ASSERT_EQ(frozen.status, 200) << name << ": " << frozen.body;
        EXPECT_TRUE(frozen.body == release.body) << name << " differs from the release's";
    }
    AptClient frozen(dir_.path() / "apt-frozen-now",
                     server_->url("/apt/debian/snapshots/now") + " 12 main", key());
    updated = frozen.update();
    ASSERT_EQ(updated.status, 0) << updated.output << server_->log();
    EXPECT_EQ(updated.output.find("W:"), std::string::npos) << updated.output;
    std::string why;
    EXPECT_EQ(frozen.download("hello-q=1.0-1", deb_name("1.0-1"), why), one) << why;
    EXPECT_EQ(frozen.download("hello-q=2.0-1", deb_name("2.0-1"), why), two) << why;
}

// A snapshot copies nothing; each way a package it names leaves the tree keeps that package's
// bytes first, and the snapshot serves them from there; a package that stays is served from the
// tree and never copied.
TEST_P(LifecycleTest, ASnapshotsPackageIsKeptWhenItLeavesTheTreeAndOnlyThen) {
    const struct {
        std::string package;
        std::function<void(const std::string& path)> leave;
    } ways[] = {
        {"removed", [this](const std::string& path) { EXPECT_EQ(remove(path).status, 200); }},
        {"pruned",
         [this](const std::string&) {
             EXPECT_EQ(upload_file("pruned", "2.0", "pruned_2.0.tar.gz", "newer"), 201);
             Response p = post(
                 "/packages/prune?os=linux&distro=debian&release=12&package="
                 "pruned&keep=1");
             EXPECT_EQ(p.status, 200) << p.body;
         }},
        {"moved",
         [this](const std::string& path) {
             Response p =
                 post("/packages/promote?path=" + path + "&distro=debian&release=13&move=1");
             EXPECT_EQ(p.status, 201) << p.body;
         }},
        {"replaced",
         [this](const std::string& path) {
             EXPECT_EQ(remove(path).status, 200);
             // Of the same size: only the digest tells them apart.
             EXPECT_EQ(upload_file("replaced", "1.0", "replaced_1.0.tar.gz", "BYTES OF REPLACED"),
                       201);
         }},
    };
    for (const auto& w : ways)
        ASSERT_EQ(upload_file(w.package, "1.0", w.package + "_1.0.tar.gz", "bytes of " + w.package),
                  201);
    ASSERT_EQ(upload_file("stays", "1.0", "stays_1.0.tar.gz", "bytes of stays"), 201);
    Response made = make_snapshot("frozen");
    ASSERT_EQ(made.status, 201) << made.body;
    EXPECT_EQ(made.body, "snapshot frozen of linux/debian/12: 5 packages\n");
    EXPECT_EQ(snapshot_area_files(), std::vector<std::string>{}) << "a snapshot copied files";
    for (const auto& w : ways) {
        const std::string file = w.package + "_1.0.tar.gz";
        const std::string path = "linux/debian/12/" + w.package + "/1.0/" + file;
        const std::string bytes = "bytes of " + w.package;
        w.leave(path);
        EXPECT_NE(fs::exists(root() / path) ? read_file(root() / path) : "", bytes) << w.package;
        EXPECT_TRUE(fs::exists(kept(sha256_hex(bytes)))) << w.package << server_->log();
        if (fs::exists(kept(sha256_hex(bytes)))) {
            EXPECT_EQ(read_file(kept(sha256_hex(bytes))), bytes) << w.package;
        }
        Response frozen = from_snapshot("frozen", "pool/12/" + w.package + "/1.0/" + file);
        EXPECT_EQ(frozen.status, 200) << w.package << ": " << frozen.body;
        EXPECT_EQ(frozen.body, bytes) << w.package;
        EXPECT_TRUE(server_->wait_for_log(path + ": kept for the snapshots that name it"));
    }
    // The other bytes uploaded at the replaced path are the release's, not the snapshot's.
    EXPECT_EQ(
        client_.get(server_->url("/files/linux/debian/12/replaced/1.0/replaced_1.0.tar.gz")).body,
        "BYTES OF REPLACED");
    EXPECT_FALSE(fs::exists(kept(sha256_hex("bytes of stays"))));
    EXPECT_EQ(from_snapshot("frozen", "pool/12/stays/1.0/stays_1.0.tar.gz").body, "bytes of stays");
    // A package no snapshot names leaves nothing behind.
    ASSERT_EQ(upload_file("unnamed", "1.0", "unnamed_1.0.tar.gz", "bytes of unnamed"), 201);
    EXPECT_EQ(remove("linux/debian/12/unnamed/1.0/unnamed_1.0.tar.gz").status, 200);
    EXPECT_FALSE(fs::exists(kept(sha256_hex("bytes of unnamed"))));
    EXPECT_EQ(snapshot_area_files().size(), std::size(ways));
    EXPECT_EQ(from_snapshot("frozen", "pool/12/unnamed/1.0/unnamed_1.0.tar.gz").status, 404);
}

// --keep-versions removes an older version as an upload stores a newer one: a snapshot naming
// the older one keeps it, and apt installs it from the snapshot.
TEST_P(LifecycleTest, KeepVersionsKeepsWhatASnapshotNames) {
    restart({"--keep-versions", "1"});
    const std::string one = upload_deb("1.0-1");
    ASSERT_EQ(make_snapshot("one").status, 201);
    upload_deb("2.0-1");
    EXPECT_FALSE(fs::exists(root() / deb_path("1.0-1")));
    EXPECT_TRUE(fs::exists(kept(sha256_hex(one)))) << server_->log();
    AptClient frozen(dir_.path() / "apt-one",
                     server_->url("/apt/debian/snapshots/one") + " 12 main", key());
    Command updated = frozen.update();
    ASSERT_EQ(updated.status, 0) << updated.output << server_->log();
    std::string why;
    EXPECT_EQ(frozen.download("hello-q=1.0-1", deb_name("1.0-1"), why), one) << why;
}

// Two snapshots naming one package (the second made of what the first holds) share its kept
// bytes: deleting one leaves them to the other, deleting the last frees them; kept bytes that a
// deletion cut short left behind go with the next sync.
TEST_P(LifecycleTest, KeptBytesStayWhileASnapshotNamesThemAndGoAfter) {
    const std::string one = upload_deb("1.0-1");
    ASSERT_EQ(make_snapshot("first").status, 201);
    ASSERT_EQ(make_snapshot("second").status, 201);
    ASSERT_EQ(remove(deb_path("1.0-1")).status, 200);
    ASSERT_TRUE(fs::exists(kept(sha256_hex(one)))) << server_->log();
    // A snapshot made now names nothing of the removed package.
    Response third = make_snapshot("third");
    EXPECT_EQ(third.body, "snapshot third of linux/debian/12: 0 packages\n");
    const std::string pool = "pool/12/hello-q/1.0-1/" + deb_name("1.0-1");
    EXPECT_EQ(from_snapshot("third", pool).status, 404);

    EXPECT_EQ(delete_snapshot("first").status, 200);
    EXPECT_TRUE(fs::exists(kept(sha256_hex(one)))) << "freed while a snapshot names them";
    EXPECT_EQ(from_snapshot("first", pool).status, 404);
    Response second = from_snapshot("second", pool);
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_TRUE(second.body == one);
    EXPECT_EQ(delete_snapshot("second").status, 200);
    EXPECT_FALSE(fs::exists(kept(sha256_hex(one)))) << "kept after the last snapshot went";
    EXPECT_TRUE(server_->wait_for_log("snapshot second: freed the kept bytes of 1 packages"));

    // Left behind (a deletion cut short): the next sync frees them; a copy under way stays.
    write_file(kept(std::string(64, 'e')), "nothing names these");
    write_file(root() / ".snapshots/kept/.copy-x", "a copy under way");
    EXPECT_EQ(post("/packages/sync").status, 200);
    EXPECT_FALSE(fs::exists(kept(std::string(64, 'e'))));
    EXPECT_TRUE(fs::exists(root() / ".snapshots/kept/.copy-x"));
    EXPECT_TRUE(server_->wait_for_log("sync: freed the kept bytes of 1 packages"));
}

// A package that leaves the tree by other means than the server's (deleted by hand, then a
// sync) cannot be kept: the snapshot still lists it, its download answers 410 saying why, and
// the log says so too.
TEST_P(LifecycleTest, ASnapshotsPackageLostOutsideTheServerAnswersGone) {
    upload_deb("1.0-1");
    ASSERT_EQ(make_snapshot("frozen").status, 201);
    fs::remove(root() / deb_path("1.0-1"));
    ASSERT_EQ(post("/packages/sync").status, 200);
    const std::string pool = "pool/12/hello-q/1.0-1/" + deb_name("1.0-1");
    Response gone = from_snapshot("frozen", pool);
    EXPECT_EQ(gone.status, 410) << gone.body;
    EXPECT_NE(gone.body.find("gone: " + deb_path("1.0-1")), std::string::npos) << gone.body;
    EXPECT_NE(gone.body.find("which snapshot frozen of linux/debian/12 names, left the tree "
                             "without the server keeping its bytes"),
              std::string::npos)
        << gone.body;
    EXPECT_TRUE(server_->wait_for_log("snapshot frozen: " + deb_path("1.0-1") + " (sha256 "));
    Response packages = from_snapshot("frozen", "dists/12/main/binary-amd64/Packages");
    EXPECT_NE(packages.body.find("Filename: " + pool), std::string::npos) << packages.body;
}

// A removal killed at each of its steps: whatever the step, the snapshot's package is in the
// tree or kept, the snapshot serves it before and after the sync that finishes the removal, and
// the package is gone from the release.
TEST_P(LifecycleTest, ARemovalKilledAtEachStepLeavesASnapshotsPackageServed) {
    const struct {
        std::string step;
        bool in_tree, kept;
    } steps[] = {
        {"removal-recorded", true, false},
        {"removal-kept", true, true},
        {"removal-erased", false, true},
    };
    const std::string pool = "pool/12/hello-q/1.0-1/" + deb_name("1.0-1");
    for (const auto& s : steps) {
        const std::string one = upload_deb("1.0-1");
        Response made = make_snapshot("s");
        ASSERT_EQ(made.status, 201) << made.body;
        ::setenv("QUORVEL_SERVER_TEST_CRASH_AT", s.step.c_str(), 1);
        restart();
        ::unsetenv("QUORVEL_SERVER_TEST_CRASH_AT");
        Response cut = remove(deb_path("1.0-1"));
        EXPECT_NE(cut.status, 200) << s.step;
        EXPECT_TRUE(server_->wait_for_log("crash point " + s.step + " reached"));
        EXPECT_EQ(server_->stop(SIGKILL), -1) << s.step << ": still running";
        EXPECT_EQ(fs::exists(root() / deb_path("1.0-1")), s.in_tree) << s.step;
        EXPECT_EQ(fs::exists(kept(sha256_hex(one))), s.kept) << s.step;
        start();
        EXPECT_EQ(listed("hello-q").find("1.0-1"), std::string::npos) << s.step;
        Response before = from_snapshot("s", pool);
        EXPECT_EQ(before.status, 200) << s.step << ": " << before.body;
        EXPECT_TRUE(before.body == one) << s.step;
        ASSERT_EQ(post("/packages/sync").status, 200);
        EXPECT_FALSE(fs::exists(root() / deb_path("1.0-1"))) << s.step;
        EXPECT_TRUE(fs::exists(kept(sha256_hex(one)))) << s.step;
        Response after = from_snapshot("s", pool);
        EXPECT_EQ(after.status, 200) << s.step << ": " << after.body;
        EXPECT_TRUE(after.body == one) << s.step;
        EXPECT_EQ(listed("hello-q").find("1.0-1"), std::string::npos) << s.step;
        ASSERT_EQ(delete_snapshot("s").status, 200);
        EXPECT_FALSE(fs::exists(kept(sha256_hex(one)))) << s.step;
    }
}

// The keep is durable before the package's file goes: traced by strace, the link into the kept
// folder, then a flush of that folder, then the unlink of the package.
TEST_P(LifecycleTest, ARemovalFlushesTheKeptBytesBeforeItUnlinksThePackage) {
    ASSERT_EQ(run_command({"strace", "-V"}).status, 0) << "strace is needed (scripts/setup)";
    const std::string one = upload_deb("1.0-1");
    ASSERT_EQ(make_snapshot("s").status, 201);
    const fs::path trace = dir_.path() / "trace";
    ChildOptions quiet;
    quiet.pipe_output = false;
    ChildProcess strace =
        start_child({"strace", "-f", "-y", "-qq", "-e", "trace=openat,linkat,fsync,unlinkat", "-o",
                     trace.string(), "-p", std::to_string(server_->pid())},
                    quiet);
    ASSERT_GT(strace.pid, 0);
    struct Stopped {
        pid_t pid;
        ~Stopped() {
            ::kill(pid, SIGINT);
            wait_for_exit(pid);
        }
    } stopped{strace.pid};
    // strace writes its first line once it has attached to every thread: a download opens a
    // file.
    ASSERT_TRUE(eventually([&] {
        client_.get(server_->url("/files/" + deb_path("1.0-1") + ".checksum"));
        return fs::exists(trace) && fs::file_size(trace) > 0;
    }));
    ASSERT_EQ(remove(deb_path("1.0-1")).status, 200);
    ASSERT_EQ(remove(deb_path("1.0-1")).status, 404);  // answered after the first one's calls
    const std::string calls = read_file(trace);
    const std::string kept_folder = (root() / ".snapshots/kept").string() + ">";
    const std::size_t linked = calls.find(kept_folder + ", \"" + sha256_hex(one) + "\"");
    ASSERT_NE(linked, std::string::npos) << calls;
    const std::size_t flushed = calls.find("fsync(", linked);
    ASSERT_NE(flushed, std::string::npos) << calls;
    EXPECT_NE(calls.substr(flushed, calls.find('\n', flushed) - flushed).find(kept_folder),
              std::string::npos)
        << "the first flush after the link is not the kept folder's: " << calls;
    const std::size_t unlinked = calls.find("\"" + deb_name("1.0-1") + "\", 0)");
    ASSERT_NE(unlinked, std::string::npos) << calls;
    EXPECT_LT(flushed, unlinked) << calls;
}

// A snapshot made by an earlier version holds a link of each of its packages in its own folder:
// it is served from there after its package left the tree, and deleted whole.
TEST_P(LifecycleTest, ASnapshotHoldingItsOwnCopiesKeepsWorking) {
    const std::string one = upload_deb("1.0-1");
    const std::string own = ".snapshots/linux/debian@old/12/hello-q/1.0-1/" + deb_name("1.0-1");
    fs::create_directories((root() / own).parent_path());
    fs::create_hard_link(root() / deb_path("1.0-1"), root() / own);
    index_exec(
        "INSERT INTO snapshots (distro, release, name) VALUES ('debian', '12', 'old'); "
        "INSERT INTO snapshot_packages (snapshot_id, package, version, filename, "
        "checksum_filename, stored_path, sha256, size, recorded_at) SELECT s.id, "
        "p.package, p.version, p.filename, p.checksum_filename, p.stored_path, p.sha256, "
        "p.size, 0 FROM packages p, snapshots s WHERE s.name = 'old'");
    // Gone from the release as an earlier version removed it: nothing kept but its own link.
    index_exec("DELETE FROM packages WHERE stored_path = '" + deb_path("1.0-1") + "'");
    fs::remove(root() / deb_path("1.0-1"));
    AptClient frozen(dir_.path() / "apt-old",
                     server_->url("/apt/debian/snapshots/old") + " 12 main", key());
    Command updated = frozen.update();
    ASSERT_EQ(updated.status, 0) << updated.output << server_->log();
    std::string why;
    EXPECT_EQ(frozen.download("hello-q=1.0-1", deb_name("1.0-1"), why), one) << why;
    EXPECT_EQ(delete_snapshot("old").status, 200);
    EXPECT_FALSE(fs::exists(root() / ".snapshots/linux/debian@old"));
}

INSTANTIATE_TEST_SUITE_P(Index, LifecycleTest,
                         ::testing::Values(IndexKind::sqlite, IndexKind::postgresql),
                         [](const auto& info) { return index_name(info.param); });

// Makes a token with the program; the token.
std::string new_token(const fs::path& file, const std::string& role,
                      const std::string& scope = "") {
    std::vector<std::string> args = {"token", "new", "--role", role, "--tokens", file.string()};
    if (!scope.empty())
        args.insert(args.end(), {"--scope", scope});
    RunResult r = run_server_to_end(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

TEST(LifecycleTokens, RemovalPrunePromotionNeedAWriteToken) {
    TempDir dir;
    const fs::path tokens = dir.path() / "tokens";
    const std::string write = new_token(tokens, "write"), read = new_token(tokens, "read");
    const std::string testing = new_token(tokens, "read", "linux/debian/12-testing"),
                      stable = new_token(tokens, "read", "linux/debian/12");
    ServerProcess server(dir.path() / "root", {"--tokens", tokens.string()});
    ASSERT_TRUE(server.ok()) << server.log();
    Client c;
    auto bearer = [](const std::string& t) {
        return std::map<std::string, std::string>{{"Authorization", "Bearer " + t}};
    };
    ASSERT_EQ(c.post_form(server.url("/packages/upload"),
                          upload_form("linux", "app", "1.0", "app.tar.gz", "bytes", "debian",
                                      "12-testing"),
                          bearer(write))
                  .status,
              201);
    const std::string path = "linux/debian/12-testing/app/1.0/app.tar.gz";
    // A snapshot's repository is read with a token whose scopes hold its release.
    ASSERT_EQ(c.post_form(server.url("/packages/upload"),
                          upload_form("linux", "app", "1.0", "app_1.0_amd64.deb",
                                      build_deb(dir.path() / "work", "app", "1.0", "amd64"),
                                      "debian", "12-testing"),
                          bearer(write))
                  .status,
              201);
    ASSERT_EQ(send_empty("POST",
                         server.url("/packages/snapshots?os=linux&distro=debian&release=12-testing"
                                    "&name=frozen"),
                         bearer(write))
                  .status,
              201);
    const std::string frozen = "/apt/debian/snapshots/frozen/dists/12-testing/InRelease";
    EXPECT_EQ(c.get(server.url(frozen), bearer(read)).status, 200);
    EXPECT_EQ(c.get(server.url(frozen), bearer(testing)).status, 200);
    EXPECT_EQ(c.get(server.url(frozen), bearer(stable)).status, 404);
    EXPECT_EQ(c.get(server.url("/rpm/debian/12-testing/snapshots/frozen/repodata/repomd.xml"),
                    bearer(stable))
                  .status,
              404);
    const struct {
        std::string method, target;
        int with_write;
    } requests[] = {
        {"POST", "/packages/prune?os=linux&keep=1&dry_run=1", 200},
        {"POST", "/packages/promote?path=" + path + "&distro=debian&release=12", 201},
        {"POST", "/packages/snapshots?os=linux&distro=debian&release=12&name=s", 201},
        {"DELETE", "/packages/snapshots?os=linux&distro=debian&release=12&name=s", 200},
        {"DELETE", "/files/" + path, 200},
    };
    for (const auto& r : requests) {
        EXPECT_EQ(send_empty(r.method, server.url(r.target)).status, 401) << r.target;
        EXPECT_EQ(send_empty(r.method, server.url(r.target), bearer(read)).status, 403) << r.target;
        EXPECT_TRUE(fs::exists(dir.path() / "root" / path)) << r.target;
        EXPECT_EQ(send_empty(r.method, server.url(r.target), bearer(write)).status, r.with_write)
            << r.target;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "root" / path));
    // A download and the list of snapshots are reads: the read token takes them.
    EXPECT_EQ(
        c.get(server.url("/packages/snapshots?os=linux&distro=debian&release=12"), bearer(read))
            .status,
        200);
    EXPECT_EQ(c.get(server.url("/files/linux/debian/12/app/1.0/app.tar.gz"), bearer(read)).status,
              200);
}

// Two servers on one root and one PostgreSQL index.
class SharedRootLifecycle : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"a", "b"}) {
            servers_.push_back(
                std::make_unique<ServerProcess>(dir_.path() / "root", index_.args(name)));
            ASSERT_TRUE(servers_.back()->ok()) << servers_.back()->log();
        }
    }
    ServerProcess& a() { return *servers_[0]; }
    ServerProcess& b() { return *servers_[1]; }
    fs::path root() const { return dir_.path() / "root"; }
    // A file of PACKAGE VERSION (named FILE, else PACKAGE_VERSION.tar.gz) in debian/RELEASE.
    static std::string file_of(const std::string& package, const std::string& version,
                               const std::string& file) {
        return file.empty() ? package + "_" + version + ".tar.gz" : file;
    }
    Response upload(ServerProcess& s, const std::string& package, const std::string& version,
                    const std::string& bytes, const std::string& release = "12",
                    const std::string& file = "") {
        Client c;
        return c.post_form(s.url("/packages/upload"),
                           upload_form("linux", package, version, file_of(package, version, file),
                                       bytes, "debian", release));
    }
    static std::string path(const std::string& package, const std::string& version,
                            const std::string& release = "12", const std::string& file = "") {
        return "linux/debian/" + release + "/" + package + "/" + version + "/" +
               file_of(package, version, file);
    }

    TestIndex index_{IndexKind::postgresql};
    TempDir dir_;
    std::vector<std::unique_ptr<ServerProcess>> servers_;
};

TEST_F(SharedRootLifecycle, ARemovalOnOneServerLeavesTheOthersView) {
    ASSERT_EQ(run_command({"apt-get", "--version"}).status, 0) << "apt-get is needed";
    const fs::path work = dir_.path() / "work";
    const std::string one = build_deb(work, "hello-q", "1.0-1", "amd64");
    const std::string two = build_deb(work, "hello-q", "2.0-1", "amd64");
    ASSERT_EQ(upload(a(), "hello-q", "1.0-1", one, "12", "hello-q_1.0-1_amd64.deb").status, 201);
    ASSERT_EQ(upload(a(), "hello-q", "2.0-1", two, "12", "hello-q_2.0-1_amd64.deb").status, 201);
    Client c;
    AptClient on_b(dir_.path() / "apt-b", b().url("/apt/debian") + " 12 main",
                   c.get(b().url("/keys/archive.asc")).body);
    ASSERT_TRUE(apt_offers(on_b, "hello-q=2.0-1")) << b().log();
    const std::string removed = path("hello-q", "2.0-1", "12", "hello-q_2.0-1_amd64.deb");
    EXPECT_EQ(send_empty("DELETE", a().url("/files/" + removed)).status, 200);
    const auto removed_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return !apt_offers(on_b, "hello-q=2.0-1"); }));
    std::printf("the other server's view left the package %lld ms after the removal's answer\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - removed_at)
                                           .count()));
    EXPECT_EQ(c.get(b().url("/files/" + removed)).status, 404);
    EXPECT_EQ(c.get(b().url("/packages?package=hello-q")).body.find("2.0-1"), std::string::npos);
}

TEST_F(SharedRootLifecycle, TwoPromotionsRacingGiveOneStoredAndOneAlreadyStored) {
    for (int round = 0; round < 6; ++round) {
        const std::string package = "race" + std::to_string(round);
        ASSERT_EQ(upload(a(), package, "1.0", "bytes of " + package, "12-testing").status, 201);
        const std::string query = "/packages/promote?path=" + path(package, "1.0", "12-testing") +
                                  "&distro=debian&release=12";
        std::latch go(2);
        auto promote = [&](ServerProcess& s) {
            go.arrive_and_wait();
            return send_empty("POST", s.url(query));
        };
        auto on_a = std::async(std::launch::async, promote, std::ref(a()));
        auto on_b = std::async(std::launch::async, promote, std::ref(b()));
        Response ra = on_a.get(), rb = on_b.get();
        std::multiset<int> statuses = {ra.status, rb.status};
        EXPECT_EQ(statuses, (std::multiset<int>{200, 201})) << ra.body << rb.body;
        EXPECT_EQ(read_file(root() / path(package, "1.0")), "bytes of " + package);
    }
}

TEST_F(SharedRootLifecycle, APruneRacingANewerUploadNeverRemovesIt) {
    for (int round = 0; round < 6; ++round) {
        const std::string package = "prune" + std::to_string(round);
        ASSERT_EQ(upload(a(), package, "1.0", "one " + package).status, 201);
        ASSERT_EQ(upload(a(), package, "2.0", "two " + package).status, 201);
        std::latch go(2);
        auto pruned = std::async(std::launch::async, [&] {
            go.arrive_and_wait();
            return send_empty("POST",
                              b().url("/packages/prune?os=linux&package=" + package + "&keep=1"));
        });
        auto newer = std::async(std::launch::async, [&] {
            go.arrive_and_wait();
            return upload(a(), package, "3.0", "three " + package);
        });
        EXPECT_EQ(newer.get().status, 201);
        Response p = pruned.get();
        EXPECT_EQ(p.status, 200) << p.body;
        EXPECT_EQ(p.body.find("3.0"), std::string::npos) << p.body;
        EXPECT_TRUE(fs::exists(root() / path(package, "3.0")));
        EXPECT_FALSE(fs::exists(root() / path(package, "1.0"))) << p.body;
        Client c;
        EXPECT_NE(c.get(a().url("/packages?package=" + package)).body.find("3.0"),
                  std::string::npos);
    }
}

// A snapshot on one server and a removal of a package of its release on the other, at once:
// whichever comes first, a snapshot that names the package serves its bytes (the removal saw the
// snapshot and kept them), and one that does not name it lists nothing.
TEST_F(SharedRootLifecycle, ASnapshotRacingARemovalOnTheOtherServerServesWhatItNames) {
    // Packages that stay, so that a snapshot's records take a while to copy and the removal
    // meets it under way as often as not.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(upload(a(), "stay" + std::to_string(i), "1.0", "stays").status, 201);
    int named = 0, not_named = 0;
    for (int round = 0; round < 8; ++round) {
        const std::string package = "snap" + std::to_string(round), name = "r" + package;
        const std::string bytes = "bytes of " + package;
        ASSERT_EQ(upload(a(), package, "1.0", bytes).status, 201);
        std::latch go(2);
        auto made = std::async(std::launch::async, [&] {
            go.arrive_and_wait();
            return send_empty("POST", a().url("/packages/snapshots?os=linux&distro=debian&"
                                              "release=12&name=" +
                                              name));
        });
        auto removed = std::async(std::launch::async, [&] {
            Client c;
            go.arrive_and_wait();
            // Later in each round (by requests, not by a clock), so that the two meet at every
            // point of the snapshot's work.
            for (int i = 0; i < 2 * round; ++i)
                c.get(b().url("/healthz"));
            return send_empty("DELETE", b().url("/files/" + path(package, "1.0")));
        });
        Response m = made.get();
        EXPECT_EQ(removed.get().status, 200);
        ASSERT_EQ(m.status, 201) << m.body;
        Client c;
        Response f = c.get(b().url("/apt/debian/snapshots/" + name + "/pool/12/" + package +
                                   "/1.0/" + file_of(package, "1.0", "")));
        if (m.body.find(": 301 packages") != std::string::npos) {
            ++named;
            EXPECT_EQ(f.status, 200) << f.body;
            EXPECT_EQ(f.body, bytes);
        } else {
            ++not_named;
            EXPECT_EQ(m.body, "snapshot " + name + " of linux/debian/12: 300 packages\n");
            EXPECT_EQ(f.status, 404) << f.body;
        }
    }
    std::printf("snapshots racing removals: %d named the package, %d did not\n", named, not_named);
}

// The same meeting at its narrowest, made to happen: server a is stopped inside the snapshot's
// transaction, after it read the release's records and before it commits; server b removes one
// of them meanwhile. The removal waits for the snapshot (its records are held FOR SHARE), then
// finds it naming the package and keeps the bytes, so the snapshot serves them. (A removal that
// did not wait would erase them unkept, and the snapshot would answer 410.)
TEST(SharedRootSnapshots, ARemovalWhileASnapshotCommitsOnAnotherServerKeepsTheBytes) {
    TestIndex index{IndexKind::postgresql};
    TempDir dir;
    const fs::path fifo = dir.path() / "pause";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::setenv("QUORVEL_SERVER_TEST_PAUSE_AT", "snapshot-recorded", 1);
    ::setenv("QUORVEL_SERVER_TEST_PAUSE_FIFO", fifo.c_str(), 1);
    ServerProcess a(dir.path() / "root", index.args("a"));
    ::unsetenv("QUORVEL_SERVER_TEST_PAUSE_AT");
    ::unsetenv("QUORVEL_SERVER_TEST_PAUSE_FIFO");
    ServerProcess b(dir.path() / "root", index.args("b"));
    ASSERT_TRUE(a.ok() && b.ok()) << a.log() << b.log();
    Client c;
    const std::string path = "linux/debian/12/met/1.0/met_1.0.tar.gz";
    ASSERT_EQ(
        c.post_form(a.url("/packages/upload"), upload_form("linux", "met", "1.0", "met_1.0.tar.gz",
                                                           "bytes of met", "debian", "12"))
            .status,
        201);
    auto made = std::async(std::launch::async, [&] {
        return send_empty("POST",
                          a.url("/packages/snapshots?os=linux&distro=debian&release=12&name=m"));
    });
    ASSERT_TRUE(a.wait_for_log("pause point snapshot-recorded reached")) << a.log();
    auto removed = std::async(std::launch::async,
                              [&] { return send_empty("DELETE", b.url("/files/" + path)); });
    // Until b's removal waits for a lock (or, were it not to wait, has answered).
    PgConnection watcher = cluster_connect(index.uri());
    EXPECT_TRUE(eventually([&] {
        return removed.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               cluster_query(watcher.get(),
                             "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                             "'Lock'") != "0";
    }));
    {
        std::ofstream resume(fifo);
        resume << "x";
    }
    Response m = made.get();
    EXPECT_EQ(m.status, 201) << m.body;
    EXPECT_EQ(m.body, "snapshot m of linux/debian/12: 1 packages\n");
    Response r = removed.get();
    EXPECT_EQ(r.status, 200) << r.body;
    Response frozen = c.get(b.url("/apt/debian/snapshots/m/pool/12/met/1.0/met_1.0.tar.gz"));
    EXPECT_EQ(frozen.status, 200) << frozen.body << b.log();
    EXPECT_EQ(frozen.body, "bytes of met");
    EXPECT_TRUE(fs::exists(dir.path() / "root/.snapshots/kept" / sha256_hex("bytes of met")));
    EXPECT_EQ(a.stop(SIGTERM), 0) << a.log();
    EXPECT_EQ(b.stop(SIGTERM), 0) << b.log();
}

TEST_F(SharedRootLifecycle, ARemovalRacingADownloadAnswersTheWholeFileOr404) {
    const std::string bytes(16 << 20, 'q');
    int whole = 0, not_found = 0;
    for (int round = 0; round < 6; ++round) {
        const std::string package = "big" + std::to_string(round);
        ASSERT_EQ(upload(a(), package, "1.0", bytes).status, 201);
        std::latch go(2);
        auto download = std::async(std::launch::async, [&] {
            Client c;
            go.arrive_and_wait();
            return c.get(b().url("/files/" + path(package, "1.0")));
        });
        auto removal = std::async(std::launch::async, [&] {
            go.arrive_and_wait();
            return send_empty("DELETE", a().url("/files/" + path(package, "1.0")));
        });
        EXPECT_EQ(removal.get().status, 200);
        Response d = download.get();
        EXPECT_TRUE(d.error.empty()) << d.error;
        if (d.status == 200) {
            ++whole;
            EXPECT_EQ(d.body.size(), bytes.size()) << "a short file";
            EXPECT_TRUE(d.body == bytes) << "other bytes";
        } else {
            ++not_found;
            EXPECT_EQ(d.status, 404) << d.body;
        }
    }
    std::printf("downloads racing removals: %d whole, %d not found\n", whole, not_found);
}

}  // namespace
