// Debian's own apt-get against the server's APT view, with private directories (no root, no
// system state touched): packages built here with dpkg-deb, uploaded over HTTP, then
// `apt-get update` (which checks the signature with the served key) and `apt-get download`
// (which checks each package's SHA-256 against the signed indexes).
#include "apt_support.h"
#include "server_process.h"
#include "test_index.h"

#include "deb_writer.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

class AptClientTest : public ::testing::TestWithParam<IndexKind> {
  protected:
    void SetUp() override {
        // Loud, never a silent skip: these tests need Debian's tools.
        ASSERT_EQ(run_command({"apt-get", "--version"}).status, 0)
            << "apt-get is needed (scripts/setup)";
        ASSERT_EQ(run_command({"dpkg-deb", "--version"}).status, 0)
            << "dpkg-deb is needed (scripts/setup)";
        start();
    }
    void start() {
        server_ = std::make_unique<ServerProcess>(root(), index_.args());
        ASSERT_TRUE(server_->ok()) << server_->log();
    }
    fs::path root() const { return dir_.path() / "root"; }
    std::string source_line() const { return server_->url("/apt/debian") + " 12 main"; }
    std::string served_key() {
        Response r = client_.get(server_->url("/keys/archive.asc"));
        EXPECT_EQ(r.status, 200);
        return r.body;
    }
    Response upload(const std::string& package, const std::string& version,
                    const std::string& filename, const std::string& bytes) {
        return client_.post_form(
            server_->url("/packages/upload"),
            upload_form("linux", package, version, filename, bytes, "debian", "12"));
    }

    // Members are destroyed in reverse order, so the server ends before its folder and its index
    // are removed.
    TestIndex index_{GetParam()};
    TempDir dir_;
    Client client_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_P(AptClientTest, AptInstallsFromTheServer) {
    const fs::path work = dir_.path() / "work";
    const std::string hello1 = build_deb(work, "hello-q", "1.0-1", "amd64");
    const std::string hello2 = build_deb(work, "hello-q", "2.0-1", "amd64");
    const std::string arm = build_deb(work, "hello-q", "1.0-1", "arm64");
    const std::string common = build_deb(work, "hello-q-data", "1.0", "all");
    // The form names the package's own version without its Debian revision.
    ASSERT_EQ(upload("hello-q", "1.0", "hello-q_1.0-1_amd64.deb", hello1).status, 201);
    ASSERT_EQ(upload("hello-q", "1.0-1", "hello-q_1.0-1_arm64.deb", arm).status, 201);
    ASSERT_EQ(upload("hello-q-data", "1.0", "hello-q-data_1.0_all.deb", common).status, 201);
    // Stored and listed, but no Debian package: left out of the view.
    ASSERT_EQ(upload("broken", "1", "broken_1_amd64.deb", "not an ar archive").status, 201);

    AptClient amd64(dir_.path() / "apt-amd64", source_line(), served_key());
    Command updated = amd64.update();
    ASSERT_EQ(updated.status, 0) << updated.output << server_->log();
    EXPECT_EQ(updated.output.find("W:"), std::string::npos) << updated.output;
    std::string why;
    EXPECT_EQ(amd64.download("hello-q", "hello-q_1.0-1_amd64.deb", why), hello1) << why;
    EXPECT_EQ(amd64.download("hello-q-data", "hello-q-data_1.0_all.deb", why), common) << why;
    EXPECT_EQ(amd64.download("broken", "broken_1_amd64.deb", why), "") << "not in the view";

    // Another architecture's client sees its own package and the one for all.
    AptClient arm64(dir_.path() / "apt-arm64", source_line(), served_key(), "arm64");
    updated = arm64.update();
    ASSERT_EQ(updated.status, 0) << updated.output;
    EXPECT_EQ(arm64.download("hello-q", "hello-q_1.0-1_arm64.deb", why), arm) << why;
    EXPECT_EQ(arm64.download("hello-q-data", "hello-q-data_1.0_all.deb", why), common) << why;

    // A second version is seen by the very next update after its 201.
    ASSERT_EQ(upload("hello-q", "2.0-1", "hello-q_2.0-1_amd64.deb", hello2).status, 201);
    updated = amd64.update();
    ASSERT_EQ(updated.status, 0) << updated.output;
    EXPECT_EQ(amd64.download("hello-q", "hello-q_2.0-1_amd64.deb", why), hello2) << why;
    EXPECT_EQ(amd64.download("hello-q=1.0-1", "hello-q_1.0-1_amd64.deb", why), hello1) << why;

    // A stored file removed from the tree leaves the view once a sync drops its record: the older
    // version is the newest again at the very next update.
    fs::remove(root() / "linux/debian/12/hello-q/2.0-1/hello-q_2.0-1_amd64.deb");
    Response synced = client_.post(server_->url("/packages/sync"), "", "");
    ASSERT_EQ(synced.status, 200) << synced.body;
    updated = amd64.update();
    ASSERT_EQ(updated.status, 0) << updated.output;
    // Fails with "Version '2.0-1' for 'hello-q' was not found" once no index names it.
    EXPECT_NE(amd64.apt_get({"--print-uris", "download", "hello-q=2.0-1"}).status, 0)
        << "the indexes still name a removed package after the sync";
    EXPECT_EQ(amd64.download("hello-q=2.0-1", "hello-q_2.0-1_amd64.deb", why), "");
    EXPECT_EQ(amd64.download("hello-q", "hello-q_1.0-1_amd64.deb", why), hello1) << why;
}

// Enough packages that each Packages index is compressed in several pieces: apt reads them all,
// from the .xz and from the .gz, and the indexes after one more upload (made from the pieces
// kept, one piece compressed again) are those a fresh server makes of the same state.
TEST_P(AptClientTest, ManyPackagesInPiecesReadWholeByApt) {
    constexpr int kPackages = 600;
    std::map<int, std::string> kept;  // a few packages' bytes
    for (int i = 0; i < kPackages; ++i) {
        const std::string name = "many-" + std::to_string(i);
        auto deb = qserver::write_deb({name,
                                       "1.0",
                                       "amd64",
                                       "package " + std::to_string(i),
                                       {{"/usr/share/doc/" + name + "/README", name + "\n"}}});
        ASSERT_TRUE(deb) << deb.error().message;
        const std::string file = name + "_1.0_amd64.deb";
        const fs::path folder = root() / "linux/debian/12" / name / "1.0";
        fs::create_directories(folder);
        write_file(folder / file, *deb);
        write_file(folder / (file + ".checksum"), sha256_hex(*deb) + "  " + file + "\n");
        if (i == 0 || i == kPackages / 2 || i == kPackages - 1)
            kept[i] = *deb;
    }
    Response synced = client_.post(server_->url("/packages/sync"), "", "");
    ASSERT_EQ(synced.status, 200) << synced.body;

    // Several blocks in the .xz: one per piece.
    const std::string xz_url = "/apt/debian/dists/12/main/binary-amd64/Packages.xz";
    Response xz = client_.get(server_->url(xz_url));
    ASSERT_EQ(xz.status, 200);
    write_file(dir_.path() / "Packages.xz", xz.body);
    Command listed =
        run_command({"xz", "--robot", "--list", (dir_.path() / "Packages.xz").string()});
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::istringstream rows(listed.output);
    std::string row;
    int blocks = 0;
    while (std::getline(rows, row))
        if (row.starts_with("file\t"))
            blocks = std::stoi(row.substr(row.find('\t', 5) + 1));
    EXPECT_GE(blocks, 3) << listed.output;

    // apt takes the .xz when it may, the .gz when told to: every package is there either way.
    const std::string key = served_key();
    AptClient by_xz(dir_.path() / "apt-xz", source_line(), key);
    AptClient by_gz(dir_.path() / "apt-gz", source_line(), key);
    for (AptClient* apt : {&by_xz, &by_gz}) {
        Command updated = apt == &by_xz
                              ? apt->update()
                              : apt->apt_get({"-o", "Acquire::CompressionTypes::Order::=gz", "-o",
                                              "Acquire::CompressionTypes::xz=false", "update"});
        ASSERT_EQ(updated.status, 0) << updated.output;
        EXPECT_EQ(updated.output.find("W:"), std::string::npos) << updated.output;
        for (const auto& [i, bytes] : kept) {
            const std::string name = "many-" + std::to_string(i);
            std::string why;
            EXPECT_EQ(apt->download(name, name + "_1.0_amd64.deb", why), bytes) << why;
        }
    }
    const std::string log = server_->log();
    for (const char* kind : {"Packages.xz", "Packages.gz"}) {
        Response release = client_.get(server_->url("/apt/debian/dists/12/Release"));
        const auto at = release.body.find(std::string("main/binary-amd64/") + kind);
        ASSERT_NE(at, std::string::npos) << release.body;
        const auto line = release.body.rfind('\n', at) + 2;  // " DIGEST SIZE PATH"
        EXPECT_NE(log.find("by-hash/SHA256/" + release.body.substr(line, 64)), std::string::npos)
            << kind << " was not fetched";
    }

    // One more package, then the same state on a fresh server.
    const std::string extra = build_deb(dir_.path() / "work", "many-extra", "1.0", "amd64");
    ASSERT_EQ(upload("many-extra", "1.0", "many-extra_1.0_amd64.deb", extra).status, 201);
    Command updated = by_xz.update();
    ASSERT_EQ(updated.status, 0) << updated.output;
    std::string why;
    EXPECT_EQ(by_xz.download("many-extra", "many-extra_1.0_amd64.deb", why), extra) << why;
    const std::string release_url = "/apt/debian/dists/12/Release";
    Response before = client_.get(server_->url(release_url));
    ASSERT_EQ(before.status, 200);
    ASSERT_EQ(server_->stop(SIGTERM), 0);
    start();
    EXPECT_EQ(client_.get(server_->url(release_url)).body, before.body);
}

// A client that reads Release and Release.gpg (and the indexes under their names) in separate
// requests gets the signature and indexes of the Release it was answered, even when the indexes
// changed between its requests (here: another client's request made them after an upload). A
// client that did not ask for Release, and the same client once it asks again, get the current.
TEST_P(AptClientTest, ReleaseGpgIsOfTheReleaseTheClientWasAnswered) {
    const fs::path work = dir_.path() / "work";
    ASSERT_EQ(upload("hello-q", "1.0-1", "hello-q_1.0-1_amd64.deb",
                     build_deb(work, "hello-q", "1.0-1", "amd64"))
                  .status,
              201);
    const std::string dists = "/apt/debian/dists/12/";
    const std::string packages = "main/binary-amd64/Packages";
    const std::string key = served_key();
    const int port = server_->port();
    const Response first = get_from(port, "127.0.0.1", dists + "Release");
    ASSERT_EQ(first.status, 200) << first.error << first.body;
    const Response first_packages = get_from(port, "127.0.0.3", dists + packages);
    ASSERT_EQ(first_packages.status, 200);

    ASSERT_EQ(upload("hello-q", "2.0-1", "hello-q_2.0-1_amd64.deb",
                     build_deb(work, "hello-q", "2.0-1", "amd64"))
                  .status,
              201);
    const Response second = get_from(port, "127.0.0.2", dists + "Release");
    ASSERT_EQ(second.status, 200) << second.error << second.body;
    ASSERT_NE(second.body, first.body) << "the upload changed the indexes";

    struct Case {
        const char* client;
        const std::string& signed_text;
    };
    const Case cases[] = {
        {"127.0.0.1", first.body},   // the client that read the first Release
        {"127.0.0.2", second.body},  // the one that read the second
        {"127.0.0.4", second.body},  // one that read none: the current one
    };
    int n = 0;
    for (const Case& c : cases) {
        const Response signature = get_from(port, c.client, dists + "Release.gpg");
        ASSERT_EQ(signature.status, 200) << c.client << signature.error;
        EXPECT_EQ(gpgv_check(dir_.path() / ("gpgv" + std::to_string(n++)), key, signature.body,
                             c.signed_text),
                  "")
            << c.client;
    }
    // The Packages index under its name is the one the client's Release describes.
    EXPECT_EQ(get_from(port, "127.0.0.1", dists + packages).body, first_packages.body);
    EXPECT_NE(get_from(port, "127.0.0.2", dists + packages).body, first_packages.body);
    // Asking again, the first client gets the current Release and its signature.
    ASSERT_EQ(get_from(port, "127.0.0.1", dists + "Release").body, second.body);
    const Response signature = get_from(port, "127.0.0.1", dists + "Release.gpg");
    EXPECT_EQ(gpgv_check(dir_.path() / "gpgv-again", key, signature.body, second.body), "");
}

// A package's control fields are kept in the root by the package's digest: a restarted server
// takes them from there instead of reading the package again, and only when the kept file is
// whole. The kept files are never served.
TEST_P(AptClientTest, ARestartedServerTakesTheControlFieldsKeptInTheRoot) {
    const std::string deb = build_deb(dir_.path() / "work", "hello-q", "1.0-1", "amd64");
    ASSERT_EQ(upload("hello-q", "1.0-1", "hello-q_1.0-1_amd64.deb", deb).status, 201);
    const std::string packages_url = "/apt/debian/dists/12/main/binary-amd64/Packages";
    const Response first = client_.get(server_->url(packages_url));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string digest = sha256_hex(deb);
    const fs::path kept = root() / ".apt/controls" / digest;
    ASSERT_TRUE(fs::is_regular_file(kept));
    const std::string kept_text = read_file(kept);
    for (const std::string& url :
         {"/files/.apt/controls/" + digest,
          "/apt/debian/dists/12/main/binary-amd64/by-hash/SHA256/" + digest})
        EXPECT_EQ(client_.get(server_->url(url)).status, 404) << url;
    auto restart = [&] {
        ASSERT_EQ(server_->stop(SIGTERM), 0);
        start();
    };

    // The stored file no longer a package (its size kept, so still in the view): the package is
    // published from the kept fields, so it was not read.
    const fs::path stored = root() / "linux/debian/12/hello-q/1.0-1/hello-q_1.0-1_amd64.deb";
    write_file(stored, std::string(deb.size(), 'x'));
    restart();
    EXPECT_EQ(client_.get(server_->url(packages_url)).body, first.body);

    // A kept file that is not whole, or of another format, is passed over: the package is read
    // again (its bytes are back) and the file written again.
    write_file(stored, deb);
    std::string forged = kept_text;
    forged.replace(forged.find("Package: hello-q"), 16, "Package: forged-q");
    const std::vector<std::string> damaged = {
        forged,
        "",
        kept_text.substr(0, kept_text.size() - 10),
        "quorvel-control 2 " + kept_text.substr(18),
    };
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        write_file(kept, damaged[i]);
        restart();
        EXPECT_EQ(client_.get(server_->url(packages_url)).body, first.body) << "case " << i;
        EXPECT_EQ(read_file(kept), kept_text) << "case " << i;
    }
}

// A sync removes the control fields kept for packages no record names any more (a file removed
// by hand, a file that holds other bytes), not those of current packages, which are still
// published from them. (What else a sync spares of the kept files, both views alike, is
// published_releases_test's.)
TEST_P(AptClientTest, ASyncRemovesTheControlFieldsKeptForPackagesNoLongerRecorded) {
    const fs::path work = dir_.path() / "work";
    const std::string current = build_deb(work, "current-q", "1.0", "amd64");
    const std::string removed = build_deb(work, "removed-q", "1.0", "amd64");
    const std::string replaced = build_deb(work, "replaced-q", "1.0", "amd64");
    const std::string other = build_deb(work, "replaced-q", "1.1", "amd64");
    ASSERT_EQ(upload("current-q", "1.0", "current-q_1.0_amd64.deb", current).status, 201);
    ASSERT_EQ(upload("removed-q", "1.0", "removed-q_1.0_amd64.deb", removed).status, 201);
    ASSERT_EQ(upload("replaced-q", "1.0", "replaced-q_1.0_amd64.deb", replaced).status, 201);
    const fs::path controls = root() / ".apt/controls";
    for (const std::string* deb : {&current, &removed, &replaced})
        ASSERT_TRUE(fs::is_regular_file(controls / sha256_hex(*deb)));
    fs::remove(root() / "linux/debian/12/removed-q/1.0/removed-q_1.0_amd64.deb");
    write_file(root() / "linux/debian/12/replaced-q/1.0/replaced-q_1.0_amd64.deb", other);

    for (const auto& name : {sha256_hex(current), sha256_hex(removed), sha256_hex(replaced)})
        ASSERT_TRUE(make_older(controls / name, 3600)) << name;

    const Response synced = client_.post(server_->url("/packages/sync"), "text/plain", "");
    ASSERT_EQ(synced.status, 200) << synced.body;
    EXPECT_NE(synced.body.find("\"missing_packages\":1,\"changed_packages\":1,"), std::string::npos)
        << synced.body;
    const struct {
        std::string name;
        bool stays;
    } cases[] = {
        {sha256_hex(current), true},
        {sha256_hex(removed), false},
        {sha256_hex(replaced), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(controls / c.name), c.stays) << c.name;

    // The current package is still published from its kept fields.
    const Response packages =
        client_.get(server_->url("/apt/debian/dists/12/main/binary-amd64/Packages"));
    ASSERT_EQ(packages.status, 200);
    EXPECT_NE(packages.body.find("Package: current-q"), std::string::npos) << packages.body;
    EXPECT_EQ(packages.body.find("Package: removed-q"), std::string::npos) << packages.body;
}

TEST_P(AptClientTest, AptRefusesIndexesSignedByAnotherKey) {
    const fs::path work = dir_.path() / "work";
    // The server needs a package in its view, so that the failed download at the end is due to the
    // key and not to an empty index.
    ASSERT_EQ(upload("hello-q", "1.0-1", "hello-q_1.0-1_amd64.deb",
                     build_deb(work, "hello-q", "1.0-1", "amd64"))
                  .status,
              201);
    // The key of another root.
    RunResult other =
        run_server_to_end({"--root", (dir_.path() / "other").string(), "--print-archive-key"});
    ASSERT_EQ(other.status, 0) << other.err;
    // Checks that the two roots really have different keys; with equal ones the rest of the test
    // would show nothing.
    ASSERT_NE(other.out, served_key());
    AptClient client(dir_.path() / "apt", source_line(), other.out);
    Command updated = client.update();
    // apt reports a signature by a key it does not have as NO_PUBKEY.
    EXPECT_NE(updated.output.find("NO_PUBKEY"), std::string::npos) << updated.output;
    std::string why;
    EXPECT_EQ(client.download("hello-q", "hello-q_1.0-1_amd64.deb", why), "")
        << "apt must not use indexes it could not verify";
}

// The indexes are made from the index's state alone: a restarted server (like any other server
// of the root) answers the same Release, and the same Packages by its digest.
// Built upload by upload (each build taking the stanzas of the one before, an "all" package in
// every architecture's index) or at once by a server started again: the same bytes.
TEST_P(AptClientTest, TheSameStateGivesTheSameIndexes) {
    const fs::path work = dir_.path() / "work";
    const std::string release_url = "/apt/debian/dists/12/Release";
    struct Package {
        std::string name, version, arch;
    };
    const std::vector<Package> packages = {{"hello-q", "1.0-1", "amd64"},
                                           {"common-q", "2.0", "all"},
                                           {"hello-q", "1.0-1", "arm64"},
                                           {"hello-q", "0.9", "amd64"},
                                           {"aaa-q", "1", "arm64"}};
    Response before;
    for (const auto& p : packages) {
        const std::string file = p.name + "_" + p.version + "_" + p.arch + ".deb";
        ASSERT_EQ(
            upload(p.name, p.version, file, build_deb(work, p.name, p.version, p.arch)).status, 201)
            << file;
        before = client_.get(server_->url(release_url));
        ASSERT_EQ(before.status, 200) << before.body;
    }
    EXPECT_NE(before.body.find("Acquire-By-Hash: yes"), std::string::npos) << before.body;
    // Sorted by name, then version (as dpkg compares them), the "all" package in both.
    auto order = [&](const std::string& arch) {
        Response r =
            client_.get(server_->url("/apt/debian/dists/12/main/binary-" + arch + "/Packages"));
        EXPECT_EQ(r.status, 200) << arch;
        std::string names;
        std::istringstream lines(r.body);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("Package: ") || line.starts_with("Version: "))
                names += line.substr(9) + (line[0] == 'V' ? " " : "=");
        return names;
    };
    EXPECT_EQ(order("amd64"), "common-q=2.0 hello-q=0.9 hello-q=1.0-1 ");
    EXPECT_EQ(order("arm64"), "aaa-q=1 common-q=2.0 hello-q=1.0-1 ");
    ASSERT_EQ(server_->stop(SIGTERM), 0);
    start();
    Response after = client_.get(server_->url(release_url));
    EXPECT_EQ(after.body, before.body);
    // Every index the Release names is served under its name and by its digest, matching it.
    std::istringstream lines(after.body);
    std::string line;
    int checked = 0;
    while (std::getline(lines, line)) {
        if (line.size() < 66 || line[0] != ' ')
            continue;
        std::istringstream fields(line);
        std::string digest, size, path;
        fields >> digest >> size >> path;
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        for (const std::string& url :
             {"/apt/debian/dists/12/" + path,
              "/apt/debian/dists/12/" + folder + "by-hash/SHA256/" + digest}) {
            Response r = client_.get(server_->url(url));
            ASSERT_EQ(r.status, 200) << url;
            EXPECT_EQ(sha256_hex(r.body), digest) << url;
            EXPECT_EQ(std::to_string(r.body.size()), size) << url;
        }
        if (path.find("Packages.diff") == std::string::npos)
            ++checked;
    }
    EXPECT_EQ(checked, 6) << after.body;  // Packages, .gz and .xz of amd64 and of arm64
    // A release without Debian packages is not in the view.
    EXPECT_EQ(client_.get(server_->url("/apt/debian/dists/13/InRelease")).status, 404);
}

// The recent states of an index are dated by the second their packages were recorded in: a
// state a client is to hold must end before the next second begins.
void wait_for_the_next_second() {
    std::mutex mutex;
    std::condition_variable never_notified;
    const std::time_t now = std::time(nullptr);
    std::unique_lock lock(mutex);
    while (!never_notified.wait_until(lock, std::chrono::system_clock::from_time_t(now + 1),
                                      [&] { return std::time(nullptr) > now; })) {
    }
}

// The list apt keeps of the index of binary-amd64 below the client's folder: as it was fetched,
// or compressed where the machine's apt configuration keeps lists so (Acquire::GzipIndexes, as
// container images set it); apt-helper reads either.
std::string apt_list(const fs::path& client) {
    for (const auto& e : fs::directory_iterator(client / "state/lists")) {
        const std::string name = e.path().filename().string();
        const auto at = name.rfind("binary-amd64_Packages");
        if (at == std::string::npos)
            continue;
        const std::string suffix = name.substr(at + std::strlen("binary-amd64_Packages"));
        if (suffix.empty() || suffix == ".lz4" || suffix == ".gz" || suffix == ".xz" ||
            suffix == ".zst")
            return run_command({"/usr/lib/apt/apt-helper", "cat-file", e.path().string()}).output;
    }
    return "";
}

// apt, whose list is a recent state of the index, fetches the Packages.diff Index and one patch
// (made on the server, "X-Patch-Precedence: merged") and applies it itself; its list is then the
// server's index byte for byte. A client several states behind gets one patch as well; a client
// whose list is no kept state (here: one package removed since) gets the whole index.
TEST_P(AptClientTest, AnUpdateAfterAnUploadFetchesAPatchNotTheIndex) {
    // Packages recorded in one second by a sync: an index that one stanza is small beside.
    for (int i = 0; i < 30; ++i) {
        const std::string name = "base-" + std::to_string(i);
        auto deb = qserver::write_deb({name,
                                       "1.0",
                                       "amd64",
                                       "package " + std::to_string(i),
                                       {{"/usr/share/" + name, "x\n"}}});
        ASSERT_TRUE(deb) << deb.error().message;
        const std::string file = name + "_1.0_amd64.deb";
        const fs::path folder = root() / "linux/debian/12" / name / "1.0";
        fs::create_directories(folder);
        write_file(folder / file, *deb);
        write_file(folder / (file + ".checksum"), sha256_hex(*deb) + "  " + file + "\n");
    }
    ASSERT_EQ(client_.post(server_->url("/packages/sync"), "", "").status, 200);
    const std::string key = served_key();
    AptClient current(dir_.path() / "apt-current", source_line(), key);
    AptClient behind(dir_.path() / "apt-behind", source_line(), key);
    for (AptClient* apt : {&current, &behind})
        ASSERT_EQ(apt->update().status, 0);

    const fs::path work = dir_.path() / "work";
    const std::string packages_url = "/apt/debian/dists/12/main/binary-amd64/Packages";
    // What `client` fetched in one update, by apt's own account and the server's log of request
    // paths: the patch apt applied ("T-…-F-…"), or "index" when it fetched the Packages.xz the
    // Release names (by its digest).
    auto update_fetches = [&](AptClient& client, const std::string& folder) {
        const std::size_t from = server_->log().size();
        Command updated = client.update();
        EXPECT_EQ(updated.status, 0) << updated.output;
        EXPECT_EQ(updated.output.find("W:"), std::string::npos) << updated.output;
        // Compared whole, printed only by its size (the index is long).
        const std::string list = apt_list(dir_.path() / folder);
        const std::string index = client_.get(server_->url(packages_url)).body;
        EXPECT_TRUE(list == index)
            << list.size() << " bytes listed, " << index.size() << " bytes in the index";
        const std::string log = server_->log().substr(from);
        Response release = client_.get(server_->url("/apt/debian/dists/12/Release"));
        const auto at = release.body.find("main/binary-amd64/Packages.xz");
        const std::string xz_digest = release.body.substr(release.body.rfind('\n', at) + 2, 64);
        std::string fetched;
        if (log.find(xz_digest) != std::string::npos)
            fetched += "index";
        if (auto patch = updated.output.find(" Packages T-"); patch != std::string::npos)
            fetched += updated.output.substr(patch + 10,
                                             updated.output.find(".pdiff", patch) - patch - 10);
        return fetched;
    };
    auto upload_one = [&](const std::string& name) {
        wait_for_the_next_second();
        ASSERT_EQ(
            upload(name, "1.0", name + "_1.0_amd64.deb", build_deb(work, name, "1.0", "amd64"))
                .status,
            201);
    };

    upload_one("added-1");
    const std::string one_behind = update_fetches(current, "apt-current");
    EXPECT_TRUE(one_behind.starts_with("T-")) << one_behind;
    std::string why;
    EXPECT_FALSE(current.download("added-1", "added-1_1.0_amd64.deb", why).empty()) << why;
    EXPECT_FALSE(current.download("base-7", "base-7_1.0_amd64.deb", why).empty()) << why;
    Response diff_index = client_.get(server_->url(packages_url + ".diff/Index"));
    ASSERT_EQ(diff_index.status, 200);
    EXPECT_NE(diff_index.body.find("X-Patch-Precedence: merged"), std::string::npos);

    // Stanzas added in the middle and at the end of the index this time.
    upload_one("base-15b");
    upload_one("zz-last");
    const std::string three_behind = update_fetches(behind, "apt-behind");
    EXPECT_TRUE(three_behind.starts_with("T-")) << three_behind;
    EXPECT_FALSE(behind.download("base-15b", "base-15b_1.0_amd64.deb", why).empty()) << why;

    // One package removed: the list of `current` (with it) is no state the Index names.
    Command removed =
        run_command({"curl", "-sf", "-X", "DELETE",
                     server_->url("/files/linux/debian/12/base-3/1.0/base-3_1.0_amd64.deb")});
    ASSERT_EQ(removed.status, 0) << removed.output;
    // With PostgreSQL the view may see the removal up to half a second later (the InRelease
    // first: this address is pinned to the state it was last described).
    auto removal_seen = [&] {
        client_.get(server_->url("/apt/debian/dists/12/InRelease"));
        return client_.get(server_->url(packages_url)).body.find("base-3_1.0") == std::string::npos;
    };
    std::mutex mutex;
    std::condition_variable never_notified;
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!removal_seen() && std::chrono::steady_clock::now() < deadline)
        never_notified.wait_for(lock, std::chrono::milliseconds(20));
    ASSERT_TRUE(removal_seen());
    EXPECT_EQ(update_fetches(current, "apt-current"), "index");
    EXPECT_FALSE(current.download("zz-last", "zz-last_1.0_amd64.deb", why).empty()) << why;
}

// Stored names may hold any character but "/", "\" and controls, in the file's name and in the
// package and version folders alike. The Filename of a stanza is the pool path as it is, and apt
// escapes the request itself (blanks, "%", "+", "~" and bytes past ASCII; "#", "?" and the other
// marks it sends as they are): each such package is fetched by apt with its bytes, and served
// under its name percent-encoded below /files/ and the pool.
TEST_P(AptClientTest, AptFetchesPackagesWhoseStoredNamesNeedEscaping) {
    struct Case {
        const char* package;  // the form's, naming the folder
        const char* version;  // likewise
        const char* filename;
    };
    const Case cases[] = {
        {"odd", "1.0", "odd 0_1.0_amd64.deb"},
        {"odd two", "1 0", "odd1_1.0_amd64.deb"},
        {"odd", "1.0", "odd%2_1.0_amd64.deb"},
        {"odd", "1.0", "odd%203_1.0_amd64.deb"},  // an escape apt must not leave for a blank
        {"odd", "1.0", "odd%zz4_1.0_amd64.deb"},
        {"odd", "1.0", "odd+5_1.0_amd64.deb"},
        {"odd", "1.0", "odd#6_1.0_amd64.deb"},
        {"odd", "1.0", "odd?7_1.0_amd64.deb"},
        {"odd?", "1.0#", "odd?8=1&x_1.0_amd64.deb"},
        {"odd", "1.0", "odd~9_1:1.0_amd64.deb"},
        {"odd", "1.0", "oddé10_1.0_amd64.deb"},
        {"odd", "1.0", "odd\"'11;[]_1.0_amd64.deb"},
        {"odd", "1.0", "odd&=@!$12,()*_1.0_amd64.deb"},
        {"odd", "1.0", "odd{}|^<>`13_1.0_amd64.deb"},
    };
    // Folders an upload of a .deb cannot name (the form's package and version are the package's
    // own), put in the tree by hand and found by a sync.
    const fs::path work = dir_.path() / "work";
    std::vector<std::string> bytes;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        bytes.push_back(build_deb(work, "odd" + std::to_string(i), "1.0", "amd64"));
        const fs::path folder = root() / "linux/debian/12" / cases[i].package / cases[i].version;
        fs::create_directories(folder);
        write_file(folder / cases[i].filename, bytes.back());
    }
    Response synced = client_.post(server_->url("/packages/sync"), "", "");
    ASSERT_EQ(synced.status, 200) << synced.body;
    ASSERT_NE(synced.body.find("\"inserted_packages\":" + std::to_string(std::size(cases))),
              std::string::npos)
        << synced.body;
    Response packages =
        client_.get(server_->url("/apt/debian/dists/12/main/binary-amd64/Packages"));
    ASSERT_EQ(packages.status, 200) << packages.body;
    AptClient apt(dir_.path() / "apt", source_line(), served_key());
    Command updated = apt.update();
    ASSERT_EQ(updated.status, 0) << updated.output << server_->log();
    auto escaped = [](const std::string& text) {
        base::GCharPtr e(g_uri_escape_string(text.c_str(), nullptr, false));
        return std::string(e.get());
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string pool =
            std::string("12/") + c.package + "/" + c.version + "/" + c.filename;
        EXPECT_NE(packages.body.find("\nFilename: pool/" + pool + "\n"), std::string::npos)
            << pool << " in\n"
            << packages.body;
        std::string why;
        EXPECT_EQ(apt.download("odd" + std::to_string(i),
                               "odd" + std::to_string(i) + "_1.0_amd64.deb", why),
                  bytes[i])
            << c.filename << ": " << why;
        const std::string tail =
            "12/" + escaped(c.package) + "/" + escaped(c.version) + "/" + escaped(c.filename);
        for (const std::string& path :
             {"/files/linux/debian/" + tail, "/apt/debian/pool/" + tail}) {
            Response r = client_.get(server_->url(path));
            EXPECT_EQ(r.status, 200) << path;
            EXPECT_EQ(r.body, bytes[i]) << path;
        }
    }
}

// The demo repository's .deb files are real packages: apt fetches them and dpkg unpacks them.
TEST(DemoRepository, AptFetchesTheDemoPackagesAndDpkgUnpacksThem) {
    TempDir dir;
    ServerProcess server(dir.path() / "root", {"--seed-demo"});
    ASSERT_TRUE(server.ok()) << server.log();
    Client client;
    Response key = client.get(server.url("/keys/archive.asc"));
    ASSERT_EQ(key.status, 200);
    for (const auto& [distro, release] :
         {std::pair<std::string, std::string>{"debian", "12"}, {"ubuntu", "24.04"}}) {
        AptClient apt(dir.path() / ("apt-" + distro),
                      server.url("/apt/" + distro) + " " + release + " main", key.body);
        Command updated = apt.update();
        ASSERT_EQ(updated.status, 0) << updated.output;
        std::string why;
        const std::string deb = apt.download("kelbo-core", "kelbo-core_1.10.0_amd64.deb", why);
        ASSERT_FALSE(deb.empty()) << why;
        const fs::path file = dir.path() / (distro + ".deb");
        write_file(file, deb);
        const fs::path unpacked = dir.path() / ("unpacked-" + distro);
        Command extracted = run_command({"dpkg-deb", "-x", file.string(), unpacked.string()});
        ASSERT_EQ(extracted.status, 0) << extracted.output;
        EXPECT_NE(read_file(unpacked / "usr/share/doc/kelbo-core/README")
                      .find("kelbo-core 1.10.0 for " + distro + " " + release),
                  std::string::npos);
    }
    // Seeded twice alike: the demo's bytes do not depend on the time of the start.
    TempDir again;
    ServerProcess second(again.path() / "root", {"--seed-demo"});
    ASSERT_TRUE(second.ok()) << second.log();
    const std::string path = "linux/debian/12/kelbo-tools/0.3.1/kelbo-tools_0.3.1_amd64.deb";
    EXPECT_EQ(read_file(again.path() / "root" / path), read_file(dir.path() / "root" / path));
}

TEST(ArchiveKey, ThePublicHalfIsServedAndPrintedAndTheSecretHalfNever) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    // The root is new, so this run has to create the key before it prints the public half and
    // exits.
    RunResult printed = run_server_to_end({"--root", root.string(), "--print-archive-key"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_TRUE(printed.out.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----")) << printed.out;
    // The key folder is open to its owner alone (0700), and the secret file can be read and
    // written by the owner alone (0600).
    EXPECT_EQ(fs::status(root / ".keys").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(root / ".keys/archive/secret.asc").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const std::string secret = read_file(root / ".keys/archive/secret.asc");
    // Confirms the wording that secret key files carry, which gives the later searches for
    // "PRIVATE" their meaning.
    EXPECT_NE(secret.find("PRIVATE KEY BLOCK"), std::string::npos);

    ServerProcess server(root);
    ASSERT_TRUE(server.ok()) << server.log();
    Client client;
    Response key = client.get(server.url("/keys/archive.asc"));
    EXPECT_EQ(key.status, 200);
    // The server must use the key made by the earlier run and not create another.
    EXPECT_EQ(key.body, printed.out);
    EXPECT_EQ(key.header("content-type"), "application/pgp-keys");
    EXPECT_EQ(key.body.find("PRIVATE"), std::string::npos);
    // Tries plausible addresses of the secret file, including its real place in the root by way of
    // /files/. All must answer 404, as if nothing were there.
    for (const char* path : {"/keys/secret.asc", "/keys/archive/secret.asc",
                             "/files/.keys/archive/secret.asc", "/keys/"})
        EXPECT_EQ(client.get(server.url(path)).status, 404) << path;
    // The log is searched after the server has ended, so messages written while stopping are
    // covered too.
    ASSERT_EQ(server.stop(SIGTERM), 0);
    EXPECT_EQ(server.log().find("PRIVATE"), std::string::npos) << server.log();

    // A key given with --archive-key becomes the root's key.
    const fs::path other = dir.path() / "other";
    // Imports the first root's secret key into a new root; the same public half must come out.
    RunResult imported =
        run_server_to_end({"--root", other.string(), "--archive-key",
                           (root / ".keys/archive/secret.asc").string(), "--print-archive-key"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out, printed.out);
    // Run again without --archive-key: the imported key must have been stored in the root, not
    // just used once.
    RunResult again = run_server_to_end({"--root", other.string(), "--print-archive-key"});
    EXPECT_EQ(again.out, printed.out);

    // Files that hold no usable secret key, and a key folder that is a link, are refused.
    write_file(dir.path() / "public.asc", printed.out);
    write_file(dir.path() / "junk.asc", "not a key");
    // A public key alone, text that is no key, and a file that does not exist. Each must end the
    // program with status 2 and a message that names the file.
    for (const fs::path& bad :
         {dir.path() / "public.asc", dir.path() / "junk.asc", dir.path() / "missing.asc"}) {
        RunResult refused =
            run_server_to_end({"--root", (dir.path() / "third").string(), "--archive-key",
                               bad.string(), "--print-archive-key"});
        EXPECT_EQ(refused.status, 2) << bad;
        EXPECT_NE(refused.err.find(bad.filename().string()), std::string::npos) << refused.err;
    }
    const fs::path linked = dir.path() / "linked";
    fs::create_directories(linked);
    // The link leads to a valid key folder, so the refusal can come from the link alone and not
    // from what it points to.
    fs::create_directory_symlink(root / ".keys", linked / ".keys");
    RunResult link = run_server_to_end({"--root", linked.string(), "--print-archive-key"});
    EXPECT_EQ(link.status, 2);
    EXPECT_NE(link.err.find("is a link"), std::string::npos) << link.err;
}

// The archive key's folders and files are held to the token file's rules: a secret that others
// may read, or a folder or file that others may replace, refuses the start with what to fix.
TEST(ArchiveKey, LooseModesOfTheKeyRefuseTheStartWithWhatToFix) {
    TempDir dir;
    const fs::path made = dir.path() / "made";
    RunResult printed = run_server_to_end({"--root", made.string(), "--print-archive-key"});
    ASSERT_EQ(printed.status, 0) << printed.err;
    struct Case {
        std::string path;  // below the root, or "given" for the file of --archive-key
        fs::perms mode;
        std::string fix;
    };
    const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
    const std::vector<Case> cases = {
        {".keys/archive/secret.asc", rw | fs::perms::others_read, "chmod 600"},
        {".keys/archive/secret.asc", rw | fs::perms::group_read, "chmod 600"},
        {".keys/archive/secret.asc", rw | fs::perms::group_write, "chmod 600"},
        {".keys/archive/public.asc", rw | fs::perms::others_write, "chmod 644"},
        {".keys/archive/fingerprint", rw | fs::perms::group_write, "chmod 644"},
        {".keys/archive", fs::perms::all, "chmod 700"},
        {".keys/archive", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
         "chmod 700"},
        {".keys", fs::perms::all, "chmod 700"},
        {".keys", fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec,
         "chmod 700"},
        {"given", rw | fs::perms::others_read, "chmod 600"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path root = dir.path() / ("root" + std::to_string(++n));
        std::vector<std::string> args = {"--root", root.string(), "--print-archive-key"};
        fs::path loose;
        if (c.path == "given") {
            loose = dir.path() / ("given" + std::to_string(n) + ".asc");
            fs::copy_file(made / ".keys/archive/secret.asc", loose);
            args.insert(args.end(), {"--archive-key", loose.string()});
        } else {
            fs::copy(made, root, fs::copy_options::recursive);
            loose = root / c.path;
        }
        fs::permissions(loose, c.mode);
        RunResult refused = run_server_to_end(args);
        EXPECT_EQ(refused.status, 2) << c.path << ": " << refused.err;
        EXPECT_NE(refused.err.find(loose.string() + " has mode "), std::string::npos)
            << c.path << ": " << refused.err;
        EXPECT_NE(refused.err.find(c.fix + " " + loose.string()), std::string::npos)
            << c.path << ": " << refused.err;
        EXPECT_EQ(refused.out.find("PGP PUBLIC KEY"), std::string::npos) << c.path;
        if (c.path != "given") {
            ServerProcess server(root);
            EXPECT_FALSE(server.ok()) << c.path << ": served with a loose key";
            EXPECT_NE(server.log().find(c.fix + " " + loose.string()), std::string::npos)
                << c.path << ": " << server.log();
        }
        // Made private as the message says, the key is used again.
        fs::permissions(loose, c.fix == "chmod 700" ? fs::perms::owner_all
                               : c.fix == "chmod 600"
                                   ? rw
                                   : rw | fs::perms::group_read | fs::perms::others_read);
        RunResult mended = run_server_to_end(args);
        EXPECT_EQ(mended.status, 0) << c.path << ": " << mended.err;
        EXPECT_EQ(mended.out, printed.out) << c.path;
    }
}

// Servers of one root that make its archive key at the same moment: one key wins, only its maker
// says it made it, and the others say which key they use.
TEST(ArchiveKey, OfServersMakingTheKeyAtOnceOnlyTheWinnerSaysItMadeIt) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    fs::create_directories(root);
    constexpr int kServers = 6;
    std::vector<RunResult> runs(kServers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kServers; ++i)
        threads.emplace_back([&, i] {
            runs[i] = run_server_to_end({"--root", root.string(), "--print-archive-key"});
        });
    for (auto& t : threads)
        t.join();
    std::string fingerprint = read_file(root / ".keys/archive/fingerprint");
    while (!fingerprint.empty() && fingerprint.back() == '\n')
        fingerprint.pop_back();
    ASSERT_FALSE(fingerprint.empty());
    int makers = 0, users = 0;
    for (const RunResult& r : runs) {
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, runs[0].out);
        if (r.err.find("made the archive key") != std::string::npos) {
            ++makers;
            EXPECT_NE(r.err.find("made the archive key " + fingerprint), std::string::npos)
                << r.err;
        }
        if (r.err.find("uses the archive key") != std::string::npos) {
            ++users;
            EXPECT_NE(r.err.find("uses the archive key " + fingerprint + " that another server"),
                      std::string::npos)
                << r.err;
        }
    }
    EXPECT_EQ(makers, 1);
    // Those that found the key already there say nothing of it; the race itself is what a start
    // of several servers at once gives, and is reported here when it did not happen.
    RecordProperty("servers that lost the race", users);
}

// The servers of a test that looks at GnuPG homes keep them in a temporary folder of the test's
// own (TMPDIR, which the servers inherit): the servers of other tests running at once sweep the
// shared one too, and a home another server is removing at that instant would look kept.
class PrivateTmpdir {
  public:
    explicit PrivateTmpdir(const fs::path& path) : path_(path) {
        fs::create_directories(path_);
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
        if (const char* old = std::getenv("TMPDIR"))
            old_ = old;
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~PrivateTmpdir() {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    PrivateTmpdir(const PrivateTmpdir&) = delete;
    PrivateTmpdir& operator=(const PrivateTmpdir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
    std::optional<std::string> old_;
};

// GnuPG's home of a server holds a copy of the secret key: one left by a killed server is removed
// (its agent stopped) by the next server that signs.
TEST(ArchiveKey, TheGnuPGHomeOfAKilledServerIsRemovedByTheNextOne) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const PrivateTmpdir tmp(dir.path() / "tmp");
    auto homes_of = [&](pid_t pid) {
        std::vector<fs::path> found;
        const std::string prefix = "quorvel-gnupg-" + std::to_string(pid) + "-";
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.path().filename().string().starts_with(prefix))
                found.push_back(e.path());
        return found;
    };
    Client client;
    auto first = std::make_unique<ServerProcess>(root);
    ASSERT_TRUE(first->ok()) << first->log();
    Response stored = client.post_form(
        first->url("/packages/upload"),
        upload_form("linux", "hello-q", "1.0-1", "hello-q_1.0-1_amd64.deb",
                    build_deb(dir.path() / "work", "hello-q", "1.0-1", "amd64"), "debian", "12"));
    ASSERT_EQ(stored.status, 201) << stored.body;
    ASSERT_EQ(client.get(first->url("/apt/debian/dists/12/InRelease")).status, 200);
    const pid_t killed = first->pid();
    ASSERT_EQ(homes_of(killed).size(), 1u) << "the signing home is named by the server's pid";
    first->stop(SIGKILL);
    ASSERT_EQ(homes_of(killed).size(), 1u);

    ServerProcess second(root);
    ASSERT_TRUE(second.ok()) << second.log();
    ASSERT_EQ(client.get(second.url("/apt/debian/dists/12/InRelease")).status, 200);
    EXPECT_TRUE(homes_of(killed).empty());
    ASSERT_EQ(second.stop(SIGTERM), 0);
    EXPECT_TRUE(homes_of(second.pid()).empty()) << "a server that stops removes its own";
}

// A start removes what killed servers left (their GnuPG homes hold a copy of the secret key), and
// only that: a folder named as the server names its homes, of this user, mode 0700, not a link,
// whose pid is gone and whose lock no process holds (a server in another PID namespace holds
// its lock); one without a lock file only once it is a minute old.
TEST(ArchiveKey, AStartRemovesTheGnuPGHomesOfGoneServersAndNothingElse) {
    TempDir dir;
    const fs::path root = dir.path() / "root";
    const PrivateTmpdir private_tmp(dir.path() / "tmp");
    const fs::path tmp = private_tmp.path();
    auto dead_pid = [] {
        pid_t child = ::fork();
        if (child == 0)
            ::_exit(0);
        int status = 0;
        ::waitpid(child, &status, 0);
        return child;
    };
    auto homes_of = [&](pid_t pid) {
        std::vector<fs::path> found;
        const std::string prefix = "quorvel-gnupg-" + std::to_string(pid) + "-";
        for (const auto& e : fs::directory_iterator(tmp))
            if (e.path().filename().string().starts_with(prefix))
                found.push_back(e.path());
        return found;
    };
    Client client;
    auto first = std::make_unique<ServerProcess>(root);
    ASSERT_TRUE(first->ok()) << first->log();
    ASSERT_EQ(
        client
            .post_form(first->url("/packages/upload"),
                       upload_form("linux", "hello-q", "1.0-1", "hello-q_1.0-1_amd64.deb",
                                   build_deb(dir.path() / "work", "hello-q", "1.0-1", "amd64"),
                                   "debian", "12"))
            .status,
        201);
    ASSERT_EQ(client.get(first->url("/apt/debian/dists/12/InRelease")).status, 200);
    const pid_t killed = first->pid();
    ASSERT_EQ(homes_of(killed).size(), 1u);
    first->stop(SIGKILL);

    struct Fixture {
        std::string what;
        fs::path path;
        bool removed;
    };
    std::vector<Fixture> fixtures;
    struct RemovedAtTheEnd {  // however the test ends
        std::vector<Fixture>& fixtures;
        ~RemovedAtTheEnd() {
            for (const auto& f : fixtures) {
                std::error_code ec;
                fs::remove_all(f.path, ec);
            }
        }
    } removed_at_the_end{fixtures};
    auto named = [&](pid_t pid, const std::string& tail = "q1w2e3") {
        return tmp / ("quorvel-gnupg-" + std::to_string(pid) + "-" + tail);
    };
    auto home = [&](const std::string& what, const fs::path& path, bool lock_file, bool removed) {
        fs::create_directory(path);
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        write_file(path / "pubring.kbx", "a home's file");
        if (lock_file)
            write_file(path / "quorvel-server.lock", "");
        fixtures.push_back({what, path, removed});
    };
    home("gone, its lock free", named(dead_pid()), true, true);
    home("gone, no lock file, old", named(dead_pid()), false, true);
    const fs::path old_home = fixtures.back().path;
    fs::last_write_time(old_home, fs::file_time_type::clock::now() - std::chrono::minutes(5));
    home("gone, no lock file, just made", named(dead_pid()), false, false);
    home("its pid runs", named(::getpid()), true, false);
    home("its lock held elsewhere", named(dead_pid()), true, false);
    base::UniqueFd held(::open((fixtures.back().path / "quorvel-server.lock").c_str(), O_RDWR));
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    home("open to others", named(dead_pid()), true, false);
    fs::permissions(fixtures.back().path,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    home("not named as a home (suffix)", named(dead_pid(), "abc"), true, false);
    home("not named as a home (pid)", tmp / "quorvel-gnupg-12x-q1w2e3", true, false);
    home("a link's target", dir.path() / "target", true, false);
    const fs::path link = named(dead_pid());
    fs::create_directory_symlink(dir.path() / "target", link);
    fixtures.push_back({"a link named as a home", link, false});
    const fs::path file = named(dead_pid());
    write_file(file, "not a folder");
    fixtures.push_back({"a file named as a home", file, false});

    // The next start, before any signing, cleans up.
    ServerProcess second(root);
    ASSERT_TRUE(second.ok()) << second.log();
    // A busy machine may have given a gone server's pid to a new process meanwhile (pids wrap at
    // 32768 by default): then that home is rightly kept, as one whose server may run.
    auto runs = [](pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; };
    EXPECT_TRUE(homes_of(killed).empty() || runs(killed)) << "the killed server's home";
    for (const auto& f : fixtures) {
        std::error_code ec;
        // Every home expected to go is named quorvel-gnupg-PID-q1w2e3.
        const bool reused =
            f.removed &&
            runs(std::atoi(f.path.filename().string().c_str() + std::strlen("quorvel-gnupg-")));
        if (!reused) {
            EXPECT_EQ(!fs::exists(fs::symlink_status(f.path, ec)), f.removed) << f.what;
        }
        if (!f.removed && fs::is_directory(fs::symlink_status(f.path, ec))) {
            EXPECT_TRUE(fs::exists(f.path / "pubring.kbx")) << f.what << ": its files kept";
        }
    }
    // A running server holds its home's lock.
    ASSERT_EQ(client.get(second.url("/apt/debian/dists/12/InRelease")).status, 200);
    auto own = homes_of(second.pid());
    ASSERT_EQ(own.size(), 1u);
    base::UniqueFd lock(::open((own[0] / "quorvel-server.lock").c_str(), O_RDWR));
    ASSERT_TRUE(lock) << "no lock file in " << own[0];
    EXPECT_NE(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << "the lock of a running server is free";
    ASSERT_EQ(second.stop(SIGTERM), 0);
    EXPECT_TRUE(homes_of(second.pid()).empty()) << "a server that stops removes its own";
}

// Runs every AptClientTest once with each index kind, named after it in the test's name. The plain
// TEST cases above are outside this and run once.
INSTANTIATE_TEST_SUITE_P(Index, AptClientTest,
                         ::testing::Values(IndexKind::sqlite, IndexKind::postgresql),
                         [](const auto& info) { return index_name(info.param); });

}  // namespace
