// Debian's own dnf against the server's RPM view, with a private configuration, cache and
// installroot (nothing of the machine's own configuration read or touched): packages built here
// with rpmbuild, uploaded over HTTP, then `dnf makecache` (which checks repomd.xml's signature
// with the served key) and `dnf download` (which checks each package's SHA-256 against the
// metadata).
#include "apt_support.h"
#include "rpm_support.h"
#include "server_process.h"
#include "test_index.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

class RpmClientTest : public ::testing::TestWithParam<IndexKind> {
  protected:
    void SetUp() override {
        // Loud, never a silent skip: these tests need Debian's tools.
        ASSERT_EQ(run_command({"dnf", "--version"}).status, 0) << "dnf is needed (scripts/setup)";
        ASSERT_EQ(run_command({"rpmbuild", "--version"}).status, 0)
            << "rpmbuild is needed (scripts/setup)";
        start();
    }
    // A server that stops at SIGTERM exits 0 (under the sanitizers: without a leak) and removes
    // its GnuPG home.
    void TearDown() override {
        if (server_ && server_->ok()) {
            EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->log();
        }
    }
    void start() {
        server_ = std::make_unique<ServerProcess>(root(), index_.args());
        ASSERT_TRUE(server_->ok()) << server_->log();
    }
    fs::path root() const { return dir_.path() / "root"; }
    std::string baseurl() const { return server_->url("/rpm/fedora/40/"); }
    std::string key_url() const { return server_->url("/keys/archive.asc"); }
    Response upload(const std::string& package, const std::string& version,
                    const std::string& filename, const std::string& bytes) {
        return client_.post_form(
            server_->url("/packages/upload"),
            upload_form("linux", package, version, filename, bytes, "fedora", "40"));
    }
    Response upload(const std::pair<std::string, std::string>& rpm, const std::string& package,
                    const std::string& version) {
        return upload(package, version, rpm.first, rpm.second);
    }

    TestIndex index_{GetParam()};
    TempDir dir_;
    Client client_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_P(RpmClientTest, DnfInstallsFromTheServer) {
    const fs::path work = dir_.path() / "work";
    const auto hello1 = build_rpm(work, "hello-q", "1.0", "x86_64");
    const auto hello2 = build_rpm(work, "hello-q", "2.0", "x86_64");
    const auto arm = build_rpm(work, "hello-q", "1.0", "aarch64");
    const auto data = build_rpm(work, "hello-q-data", "1.0", "noarch");
    // The form's version as rpm prints it, or without its release.
    ASSERT_EQ(upload(hello1, "hello-q", "1.0-1").status, 201);
    ASSERT_EQ(upload(arm, "hello-q", "1.0").status, 201);
    // Folder names that a URL's path does not take as they are (put in the tree by hand: an
    // upload's are the package's own): the location is encoded.
    const fs::path odd = root() / "linux/fedora/40/data files#1/1.0+1%";
    fs::create_directories(odd);
    write_file(odd / data.first, data.second);
    Response found = client_.post(server_->url("/packages/sync"), "text/plain", "");
    ASSERT_EQ(found.status, 200) << found.body;
    // Stored and listed, but no RPM package: left out of the view, and the log says why.
    ASSERT_EQ(upload("broken", "1", "broken-1-1.x86_64.rpm", "not an rpm package").status, 201);
    EXPECT_TRUE(server_->wait_for_log(
        "linux/fedora/40/broken/1/broken-1-1.x86_64.rpm is left out of the RPM view: not a "
        "readable RPM package"))
        << server_->log();

    DnfClient x86(dir_.path() / "dnf-x86_64", baseurl(), key_url());
    Command made = x86.makecache();
    ASSERT_EQ(made.status, 0) << made.output << server_->log();
    EXPECT_NE(made.output.find("Importing GPG key"), std::string::npos) << made.output;
    EXPECT_EQ(made.output.find("Ignoring repositories"), std::string::npos) << made.output;
    std::string why;
    EXPECT_EQ(x86.download("hello-q", hello1.first, why), sha256_hex(hello1.second)) << why;
    EXPECT_EQ(x86.download("hello-q-data", data.first, why), sha256_hex(data.second)) << why;
    EXPECT_EQ(x86.download("broken", "broken-1-1.x86_64.rpm", why), "") << "not in the view";
    // And dnf installs from it (into the client's own installroot).
    Command installed = x86.dnf({"install", "hello-q-data"});
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_EQ(read_file(x86.root() / "usr/share/doc/hello-q-data/README"),
              "hello-q-data 1.0 noarch\n");

    // Another architecture's client sees its own package and the noarch one.
    DnfClient arm64(dir_.path() / "dnf-aarch64", baseurl(), key_url(), "aarch64");
    made = arm64.makecache();
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(arm64.download("hello-q", arm.first, why), sha256_hex(arm.second)) << why;
    EXPECT_EQ(arm64.download("hello-q-data", data.first, why), sha256_hex(data.second)) << why;

    // A second version is seen by the very next makecache after its 201; the first stays.
    ASSERT_EQ(upload(hello2, "hello-q", "2.0").status, 201);
    made = x86.makecache();
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(x86.download("hello-q", hello2.first, why), sha256_hex(hello2.second)) << why;
    EXPECT_EQ(x86.download("hello-q-1.0", hello1.first, why), sha256_hex(hello1.second)) << why;

    // The sync counts the .rpm that the view leaves out (and only it).
    Response synced = client_.post(server_->url("/packages/sync"), "text/plain", "");
    ASSERT_EQ(synced.status, 200) << synced.body;
    EXPECT_NE(synced.body.find("\"unpublishable_packages\":1}"), std::string::npos) << synced.body;

    // A stored file removed from the tree leaves the view once a sync drops its record: the older
    // version is the newest again at the very next makecache.
    fs::remove(root() / "linux/fedora/40/hello-q/2.0" / hello2.first);
    synced = client_.post(server_->url("/packages/sync"), "text/plain", "");
    ASSERT_EQ(synced.status, 200) << synced.body;
    made = x86.makecache();
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_EQ(x86.download("hello-q-2.0", hello2.first, why), "");
    EXPECT_EQ(x86.download("hello-q", hello1.first, why), sha256_hex(hello1.second)) << why;
}

// Header texts that XML cannot hold (control characters, U+FFFE, U+FFFF), in any text of the
// header (rpmbuild itself refuses control characters in file names, not U+FFFE): refused when
// uploaded (naming the tag), left out when found in the tree; dnf then still reads the release and
// fetches its other packages, and texts XML can hold are published.
TEST_P(RpmClientTest, HeaderTextsThatXmlCannotHoldNeverReachTheMetadata) {
    const fs::path work = dir_.path() / "work";
    const auto good = build_rpm(work, "good-q", "1.0", "noarch");
    ASSERT_EQ(upload(good, "good-q", "1.0").status, 201);
    RpmTexts sound;
    sound.summary = "caf\xc3\xa9 <&> \xe2\x82\xac \" '";
    sound.file = "na\xc3\xafve & <odd> file";
    sound.changelog = "a change, \xef\xbf\xbd";
    const auto fine = build_rpm(work, "sound-q", "1.0", "noarch", sound);
    ASSERT_EQ(upload(fine, "sound-q", "1.0").status, 201);
    struct Case {
        std::string what;
        RpmTexts texts;
        std::string tag;
    };
    auto texts = [](std::string RpmTexts::*member, const std::string& value) {
        RpmTexts t;
        t.*member = value;
        return t;
    };
    const std::vector<Case> cases = {
        {"control characters in the summary", texts(&RpmTexts::summary, "bad \x01\x02\x1b summary"),
         "SUMMARY"},
        {"U+FFFE in the summary", texts(&RpmTexts::summary, "bad \xef\xbf\xbe summary"), "SUMMARY"},
        {"U+FFFF in the description", texts(&RpmTexts::description, "bad \xef\xbf\xbf text"),
         "DESCRIPTION"},
        {"an escape in the description", texts(&RpmTexts::description, "\x1b[2J"), "DESCRIPTION"},
        {"U+FFFE in a file's name", texts(&RpmTexts::file, "a\xef\xbf\xbe"), "BASENAMES"},
        {"a bell in the changelog", texts(&RpmTexts::changelog, "ring \x07 ring"), "CHANGELOGTEXT"},
        {"U+FFFF in the changelog", texts(&RpmTexts::changelog, "x \xef\xbf\xbf"), "CHANGELOGTEXT"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string name = "evil-" + std::to_string(i);
        const auto rpm = build_rpm(work, name, "1.0", "noarch", c.texts);
        Response r = upload(rpm, name, "1.0");
        EXPECT_EQ(r.status, 422) << c.what << ": " << r.body;
        EXPECT_EQ(r.body, "invalid package: the RPM header's " + c.tag +
                              " holds characters that XML cannot hold (control characters, U+FFFE "
                              "or U+FFFF)\n")
            << c.what;
        EXPECT_FALSE(fs::exists(root() / "linux/fedora/40" / name)) << c.what << ": stored";
        const fs::path folder = root() / "linux/fedora/40" / name / "1.0";
        fs::create_directories(folder);
        write_file(folder / rpm.first, rpm.second);
    }
    Response synced = client_.post(server_->url("/packages/sync"), "text/plain", "");
    ASSERT_EQ(synced.status, 200) << synced.body;
    EXPECT_NE(synced.body.find("\"unpublishable_packages\":" + std::to_string(cases.size())),
              std::string::npos)
        << synced.body;
    ASSERT_TRUE(server_->wait_for_log("sync: scanned")) << server_->log();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_NE(server_->log().find("evil-" + std::to_string(i) +
                                      "-1.0-1.noarch.rpm is left out of the RPM view: the RPM "
                                      "header's " +
                                      cases[i].tag),
                  std::string::npos)
            << cases[i].what << "\n"
            << server_->log();

    DnfClient dnf(dir_.path() / "dnf", baseurl(), key_url());
    Command made = dnf.makecache();
    ASSERT_EQ(made.status, 0) << made.output << server_->log();
    std::string why;
    EXPECT_EQ(dnf.download("good-q", good.first, why), sha256_hex(good.second)) << why;
    EXPECT_EQ(dnf.download("sound-q", fine.first, why), sha256_hex(fine.second)) << why;
    Command info = dnf.dnf({"info", "sound-q"});
    EXPECT_NE(info.output.find(sound.summary), std::string::npos) << info.output;
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(dnf.download("evil-" + std::to_string(i),
                               "evil-" + std::to_string(i) + "-1.0-1.noarch.rpm", why),
                  "")
            << cases[i].what << " is in the metadata";
}

TEST_P(RpmClientTest, DnfRefusesMetadataSignedByAnotherKey) {
    const fs::path work = dir_.path() / "work";
    const auto hello = build_rpm(work, "hello-q", "1.0", "noarch");
    ASSERT_EQ(upload(hello, "hello-q", "1.0").status, 201);
    // The key of another root.
    RunResult other =
        run_server_to_end({"--root", (dir_.path() / "other").string(), "--print-archive-key"});
    ASSERT_EQ(other.status, 0) << other.err;
    ASSERT_NE(other.out, client_.get(key_url()).body);
    write_file(dir_.path() / "other.asc", other.out);
    DnfClient client(dir_.path() / "dnf", baseurl(),
                     "file://" + (dir_.path() / "other.asc").string());
    Command made = client.makecache();
    EXPECT_NE(made.status, 0) << made.output;
    EXPECT_NE(made.output.find("repomd.xml GPG signature verification error"), std::string::npos)
        << made.output;
    std::string why;
    EXPECT_EQ(client.download("hello-q", hello.first, why), "")
        << "dnf must not use metadata it could not verify";
    // With the served key the same client takes it.
    DnfClient good(dir_.path() / "dnf-good", baseurl(), key_url());
    made = good.makecache();
    EXPECT_EQ(made.status, 0) << made.output;
}

// The metadata is made from the index's state alone: a restarted server (like any other server
// of the root) answers the same repomd.xml; every file it names is served with its checksum and
// size, and the files of an older repomd.xml stay served after a change.
TEST_P(RpmClientTest, TheSameStateGivesTheSameMetadata) {
    const fs::path work = dir_.path() / "work";
    ASSERT_EQ(upload(build_rpm(work, "hello-q", "1.0", "noarch"), "hello-q", "1.0").status, 201);
    const std::string repomd_url = "/rpm/fedora/40/repodata/repomd.xml";
    Response before = client_.get(server_->url(repomd_url));
    ASSERT_EQ(before.status, 200) << before.body;
    ASSERT_EQ(server_->stop(SIGTERM), 0);
    start();
    Response after = client_.get(server_->url(repomd_url));
    EXPECT_EQ(after.body, before.body);

    auto check_named_files = [&](const std::string& repomd) {
        static const std::regex data(
            "<data type=\"(\\w+)\">\\s*<checksum type=\"sha256\">([0-9a-f]{64})</checksum>"
            "[\\s\\S]*?<location href=\"([^\"]+)\"/>[\\s\\S]*?<size>(\\d+)</size>");
        std::set<std::string> types;
        for (std::sregex_iterator it(repomd.begin(), repomd.end(), data), end; it != end; ++it) {
            const std::string url = "/rpm/fedora/40/" + (*it)[3].str();
            Response r = client_.get(server_->url(url));
            EXPECT_EQ(r.status, 200) << url;
            EXPECT_EQ(sha256_hex(r.body), (*it)[2].str()) << url;
            EXPECT_EQ(std::to_string(r.body.size()), (*it)[4].str()) << url;
            types.insert((*it)[1].str());
        }
        EXPECT_EQ(types, (std::set<std::string>{"primary", "filelists", "other"})) << repomd;
    };
    check_named_files(after.body);
    // No wall-clock time: the revision is the newest record's time.
    EXPECT_NE(after.body.find("<revision>"), std::string::npos);

    ASSERT_EQ(upload(build_rpm(work, "hello-q", "2.0", "noarch"), "hello-q", "2.0").status, 201);
    Response changed = client_.get(server_->url(repomd_url));
    ASSERT_EQ(changed.status, 200);
    EXPECT_NE(changed.body, before.body);
    check_named_files(changed.body);
    check_named_files(before.body);  // a client that read the older one still finds its files

    // The signature is of the repomd.xml answered with it.
    Response signature = client_.get(server_->url(repomd_url + ".asc"));
    ASSERT_EQ(signature.status, 200);
    EXPECT_TRUE(signature.body.starts_with("-----BEGIN PGP SIGNATURE-----")) << signature.body;
    EXPECT_EQ(gpgv_check(dir_.path() / "gpgv-changed", client_.get(key_url()).body, signature.body,
                         changed.body),
              "");

    // A release without RPM packages is not in the view; names that are no metadata are 404.
    for (const char* path :
         {"/rpm/fedora/41/repodata/repomd.xml", "/rpm/fedora/40/repodata/primary.xml.gz",
          "/rpm/fedora/40/packages/hello-q/1.0", "/rpm/fedora/40/",
          "/rpm/fedora/40/repodata/0000000000000000000000000000000000000000000000000000000000000000"
          "-primary.xml.gz"})
        EXPECT_EQ(client_.get(server_->url(path)).status, 404) << path;
}

// dnf fetches repomd.xml and its signature in two requests: a client that was answered a
// repomd.xml gets that one's signature, even when the metadata changed between its requests
// (here: another client's request made the new metadata after an upload). A client that did not
// ask for repomd.xml, and the same client once it asks again, get the current one's.
TEST_P(RpmClientTest, TheSignatureIsOfTheRepomdTheClientWasAnswered) {
    const fs::path work = dir_.path() / "work";
    ASSERT_EQ(upload(build_rpm(work, "hello-q", "1.0", "noarch"), "hello-q", "1.0").status, 201);
    const std::string repomd = "/rpm/fedora/40/repodata/repomd.xml";
    const std::string key = client_.get(key_url()).body;
    const int port = server_->port();
    const Response first = get_from(port, "127.0.0.1", repomd);
    ASSERT_EQ(first.status, 200) << first.error << first.body;

    ASSERT_EQ(upload(build_rpm(work, "hello-q", "2.0", "noarch"), "hello-q", "2.0").status, 201);
    const Response second = get_from(port, "127.0.0.2", repomd);
    ASSERT_EQ(second.status, 200) << second.error << second.body;
    ASSERT_NE(second.body, first.body) << "the upload changed the metadata";

    struct Case {
        const char* client;
        const std::string& signed_text;
    };
    const Case cases[] = {
        {"127.0.0.1", first.body},   // the client that read the first repomd.xml
        {"127.0.0.2", second.body},  // the one that read the second
        {"127.0.0.3", second.body},  // one that read none: the current one
    };
    int n = 0;
    for (const Case& c : cases) {
        const Response signature = get_from(port, c.client, repomd + ".asc");
        ASSERT_EQ(signature.status, 200) << c.client << signature.error;
        EXPECT_EQ(gpgv_check(dir_.path() / ("gpgv" + std::to_string(n++)), key, signature.body,
                             c.signed_text),
                  "")
            << c.client;
    }
    // The first client's metadata files are served to it as its repomd.xml names them.
    static const std::regex data(
        "<checksum type=\"sha256\">([0-9a-f]{64})</checksum>"
        "[\\s\\S]*?<location href=\"([^\"]+)\"/>");
    for (std::sregex_iterator it(first.body.begin(), first.body.end(), data), end; it != end;
         ++it) {
        const Response file = get_from(port, "127.0.0.1", "/rpm/fedora/40/" + (*it)[2].str());
        EXPECT_EQ(file.status, 200) << (*it)[2].str();
        EXPECT_EQ(sha256_hex(file.body), (*it)[1].str()) << (*it)[2].str();
    }
    // Asking again, the first client gets the current repomd.xml and its signature.
    const Response again = get_from(port, "127.0.0.1", repomd);
    ASSERT_EQ(again.body, second.body);
    const Response signature = get_from(port, "127.0.0.1", repomd + ".asc");
    EXPECT_EQ(gpgv_check(dir_.path() / "gpgv-again", key, signature.body, second.body), "");

    // And dnf, which reads the two in separate requests, takes the metadata.
    DnfClient dnf(dir_.path() / "dnf", baseurl(), key_url());
    Command made = dnf.makecache();
    EXPECT_EQ(made.status, 0) << made.output;
}

// Behind a trusted proxy the client is the one the proxy names, not the proxy: two clients of
// one proxy connection each get the signature of the repomd.xml they were answered.
TEST_P(RpmClientTest, BehindATrustedProxyEachClientItNamesHasItsOwnState) {
    ASSERT_EQ(server_->stop(SIGTERM), 0);
    std::vector<std::string> args = index_.args();
    args.insert(args.end(), {"--trusted-proxy", "127.0.0.1"});
    server_ = std::make_unique<ServerProcess>(root(), args);
    ASSERT_TRUE(server_->ok()) << server_->log();
    const fs::path work = dir_.path() / "work";
    ASSERT_EQ(upload(build_rpm(work, "hello-q", "1.0", "noarch"), "hello-q", "1.0").status, 201);
    const std::string repomd = "/rpm/fedora/40/repodata/repomd.xml";
    const std::string key = client_.get(key_url()).body;
    const int port = server_->port();
    auto behind = [](const char* client) {
        return std::vector<std::string>{std::string("X-Forwarded-For: ") + client};
    };
    const Response first = get_from(port, "127.0.0.1", repomd, behind("10.0.0.1"));
    ASSERT_EQ(first.status, 200) << first.error << first.body;
    ASSERT_EQ(upload(build_rpm(work, "hello-q", "2.0", "noarch"), "hello-q", "2.0").status, 201);
    const Response second = get_from(port, "127.0.0.1", repomd, behind("10.0.0.2"));
    ASSERT_EQ(second.status, 200) << second.error << second.body;
    ASSERT_NE(second.body, first.body);
    for (const auto& [client, signed_text] :
         {std::pair<const char*, const std::string&>{"10.0.0.1", first.body},
          {"10.0.0.2", second.body}}) {
        const Response signature = get_from(port, "127.0.0.1", repomd + ".asc", behind(client));
        ASSERT_EQ(signature.status, 200) << client << signature.error;
        EXPECT_EQ(gpgv_check(dir_.path() / ("gpgv-" + std::string(client)), key, signature.body,
                             signed_text),
                  "")
            << client;
    }
}

// A package's entry (its three pieces of XML) is kept in the root by its stored path and digest:
// a restarted server takes it from there instead of reading the package again, and only when the
// kept file is whole and of that package. The kept files are never served.
TEST_P(RpmClientTest, ARestartedServerTakesThePackageEntriesKeptInTheRoot) {
    const fs::path work = dir_.path() / "work";
    const auto hello = build_rpm(work, "hello-q", "1.0", "noarch");
    ASSERT_EQ(upload(hello, "hello-q", "1.0").status, 201);
    const std::string repomd_url = "/rpm/fedora/40/repodata/repomd.xml";
    const Response first = client_.get(server_->url(repomd_url));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string stored_path = "linux/fedora/40/hello-q/1.0/" + hello.first;
    const std::string digest = sha256_hex(hello.second);
    const std::string name = sha256_hex(stored_path + "\n" + digest);
    const fs::path kept = root() / ".rpm/packages" / name;
    ASSERT_TRUE(fs::is_regular_file(kept));
    const std::string kept_text = read_file(kept);
    for (const std::string& url :
         {"/files/.rpm/packages/" + name, "/rpm/fedora/40/repodata/" + name,
          "/rpm/fedora/40/repodata/" + name + "-primary.xml.gz"})
        EXPECT_EQ(client_.get(server_->url(url)).status, 404) << url;
    auto restart = [&] {
        ASSERT_EQ(server_->stop(SIGTERM), 0);
        start();
    };

    // The stored file no longer a package (its size kept, so still in the view): the package is
    // published from the kept entry, so it was not read.
    const fs::path stored = root() / stored_path;
    write_file(stored, std::string(hello.second.size(), 'x'));
    restart();
    EXPECT_EQ(client_.get(server_->url(repomd_url)).body, first.body);

    // A kept file that is not whole, of another format, or of another package is passed over:
    // the package is read again (its bytes are back) and the file written again.
    write_file(stored, hello.second);
    std::string forged = kept_text;
    forged.replace(forged.find("hello-q"), 7, "forge-q");
    const std::string header = "quorvel-rpm 1 ";
    ASSERT_TRUE(kept_text.starts_with(header));
    std::string other_content = kept_text.substr(header.size() + 65);
    other_content.replace(other_content.find(digest), 64, std::string(64, '0'));
    const std::vector<std::string> damaged = {
        forged,
        "",
        kept_text.substr(0, kept_text.size() - 10),
        "quorvel-rpm 2 " + kept_text.substr(header.size()),
        header + sha256_hex(other_content) + "\n" + other_content,
    };
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        write_file(kept, damaged[i]);
        restart();
        EXPECT_EQ(client_.get(server_->url(repomd_url)).body, first.body) << "case " << i;
        EXPECT_EQ(read_file(kept), kept_text) << "case " << i;
    }
}

// A sync removes the entries kept for packages no record names any more (a file removed by
// hand, a file that holds other bytes), not those of current packages, which are still
// published from them. (What else a sync spares of the kept files, both views alike, is
// published_releases_test's.)
TEST_P(RpmClientTest, ASyncRemovesTheEntriesKeptForPackagesNoLongerRecorded) {
    const fs::path work = dir_.path() / "work";
    const auto current = build_rpm(work, "current-q", "1.0", "noarch");
    const auto removed = build_rpm(work, "removed-q", "1.0", "noarch");
    const auto replaced = build_rpm(work, "replaced-q", "1.0", "noarch");
    const auto other = build_rpm(work, "replaced-q", "1.0", "x86_64");
    ASSERT_EQ(upload(current, "current-q", "1.0").status, 201);
    ASSERT_EQ(upload(removed, "removed-q", "1.0").status, 201);
    ASSERT_EQ(upload(replaced, "replaced-q", "1.0").status, 201);
    auto stored_path = [](const std::pair<std::string, std::string>& rpm,
                          const std::string& package) {
        return "linux/fedora/40/" + package + "/1.0/" + rpm.first;
    };
    auto kept_name = [&](const std::pair<std::string, std::string>& rpm,
                         const std::string& package) {
        return sha256_hex(stored_path(rpm, package) + "\n" + sha256_hex(rpm.second));
    };
    const fs::path packages = root() / ".rpm/packages";
    const std::string current_name = kept_name(current, "current-q");
    const std::string removed_name = kept_name(removed, "removed-q");
    const std::string replaced_name = kept_name(replaced, "replaced-q");
    for (const std::string& name : {current_name, removed_name, replaced_name})
        ASSERT_TRUE(fs::is_regular_file(packages / name)) << name;
    fs::remove(root() / stored_path(removed, "removed-q"));
    write_file(root() / stored_path(replaced, "replaced-q"), other.second);

    for (const std::string& name : {current_name, removed_name, replaced_name})
        ASSERT_TRUE(make_older(packages / name, 3600)) << name;

    const Response synced = client_.post(server_->url("/packages/sync"), "text/plain", "");
    ASSERT_EQ(synced.status, 200) << synced.body;
    EXPECT_NE(synced.body.find("\"missing_packages\":1,\"changed_packages\":1,"), std::string::npos)
        << synced.body;
    const struct {
        std::string name;
        bool stays;
    } cases[] = {
        {current_name, true},
        {removed_name, false},
        {replaced_name, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(packages / c.name), c.stays) << c.name;
    // The current package is still published from its kept entry.
    const Response repomd = client_.get(server_->url("/rpm/fedora/40/repodata/repomd.xml"));
    EXPECT_EQ(repomd.status, 200) << repomd.body;
}

// A reader never sees a repomd.xml that names a file not there: while packages go in one after
// the other, every repomd.xml read names files that are served with its checksums.
TEST_P(RpmClientTest, EveryRepomdReadNamesFilesThatAreThere) {
    const fs::path work = dir_.path() / "work";
    std::vector<std::pair<std::string, std::string>> rpms;
    for (int i = 0; i < 6; ++i)
        rpms.push_back(build_rpm(work, "pkg" + std::to_string(i), "1.0", "noarch"));
    ASSERT_EQ(upload(rpms[0], "pkg0", "1.0").status, 201);
    ASSERT_EQ(client_.get(server_->url("/rpm/fedora/40/repodata/repomd.xml")).status, 200);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::set<std::string> seen;
    std::thread reader([&] {
        // However the reader ends (a failed assertion returns at once), the uploads wait no more.
        struct Stop {
            std::atomic<bool>& done;
            std::atomic<int>& reads;
            ~Stop() {
                done = true;
                reads.notify_all();
            }
        } stop{done, reads};
        Client client;
        static const std::regex data(
            "<checksum type=\"sha256\">([0-9a-f]{64})</checksum>"
            "[\\s\\S]*?<location href=\"([^\"]+)\"/>");
        while (!done) {
            Response repomd = client.get(server_->url("/rpm/fedora/40/repodata/repomd.xml"));
            ASSERT_EQ(repomd.status, 200) << repomd.body;
            seen.insert(repomd.body);
            for (std::sregex_iterator it(repomd.body.begin(), repomd.body.end(), data), end;
                 it != end; ++it) {
                Response r = client.get(server_->url("/rpm/fedora/40/" + (*it)[2].str()));
                ASSERT_EQ(r.status, 200) << (*it)[2].str();
                ASSERT_EQ(sha256_hex(r.body), (*it)[1].str()) << (*it)[2].str();
            }
            ++reads;
            reads.notify_all();
        }
    });
    for (int i = 1; i < 6 && !done; ++i) {
        EXPECT_EQ(
            upload(rpms[static_cast<std::size_t>(i)], "pkg" + std::to_string(i), "1.0").status,
            201);
        // Until the reader has read the metadata at least once after this upload.
        const int before = reads.load();
        for (int now = before; now < before + 2 && !done; now = reads.load())
            reads.wait(now);
    }
    done = true;
    reader.join();
    EXPECT_GT(reads, 0);
    EXPECT_GT(seen.size(), 1u) << "the reader saw the metadata change";
}

// Two servers of one root (a shared PostgreSQL index) answer the same repomd.xml for the same
// records, whichever took the upload, and each serves the files the other's names.
TEST(RpmView, TwoServersOfOneRootAnswerTheSameMetadata) {
    TestIndex index(IndexKind::postgresql);
    TempDir dir;
    const fs::path root = dir.path() / "root";
    ServerProcess first(root, index.args("first"));
    ASSERT_TRUE(first.ok()) << first.log();
    ServerProcess second(root, index.args("second"));
    ASSERT_TRUE(second.ok()) << second.log();
    Client client;
    const std::string path = "/rpm/fedora/40/repodata/repomd.xml";
    // The other server finds the change within half a second (a guard of a minute).
    auto same_on_both = [&]() {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        Response a, b;
        do {
            a = client.get(first.url(path));
            b = client.get(second.url(path));
        } while ((a.status != 200 || a.body != b.body) && std::chrono::steady_clock::now() < guard);
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, b.body);
        return a.body;
    };
    const fs::path work = dir.path() / "work";
    for (const auto& [server, version] :
         {std::pair<ServerProcess*, std::string>{&first, "1.0"}, {&second, "2.0"}}) {
        const auto rpm = build_rpm(work, "hello-q", version, "noarch");
        ASSERT_EQ(client
                      .post_form(server->url("/packages/upload"),
                                 upload_form("linux", "hello-q", version, rpm.first, rpm.second,
                                             "fedora", "40"))
                      .status,
                  201);
        const std::string repomd = same_on_both();
        static const std::regex href("href=\"(repodata/[^\"]+)\"");
        int named = 0;
        for (std::sregex_iterator it(repomd.begin(), repomd.end(), href), end; it != end; ++it) {
            for (ServerProcess* s : {&first, &second})
                EXPECT_EQ(client.get(s->url("/rpm/fedora/40/" + (*it)[1].str())).status, 200);
            ++named;
        }
        EXPECT_EQ(named, 3) << repomd;
    }
    // Each signature is the server's own, but both by the root's one key.
    EXPECT_EQ(client.get(first.url("/keys/archive.asc")).body,
              client.get(second.url("/keys/archive.asc")).body);
    for (ServerProcess* s : {&first, &second})
        EXPECT_EQ(s->stop(SIGTERM), 0) << s->log();
}

// The demo repository's .rpm is a real package: dnf installs it from the demo server, as apt
// installs the demo's .deb files, and the sync finds nothing of the demo it cannot publish.
TEST(DemoRepository, DnfInstallsTheDemoRpm) {
    ASSERT_EQ(run_command({"dnf", "--version"}).status, 0) << "dnf is needed (scripts/setup)";
    TempDir dir;
    ServerProcess server(dir.path() / "root", {"--seed-demo"});
    ASSERT_TRUE(server.ok()) << server.log();
    DnfClient dnf(dir.path() / "dnf", server.url("/rpm/fedora/40/"),
                  server.url("/keys/archive.asc"));
    Command made = dnf.makecache();
    ASSERT_EQ(made.status, 0) << made.output << server.log();
    Command installed = dnf.dnf({"install", "kelbo-core"});
    ASSERT_EQ(installed.status, 0) << installed.output << server.log();
    EXPECT_EQ(read_file(dnf.root() / "usr/share/doc/kelbo-core/README"),
              "Quorvel demo package kelbo-core 1.10.0 for fedora 40, installed from "
              "quorvel-server.\n");
    Client client;
    Response synced = client.post(server.url("/packages/sync"), "text/plain", "");
    ASSERT_EQ(synced.status, 200) << synced.body;
    EXPECT_NE(synced.body.find("\"unpublishable_packages\":0}"), std::string::npos) << synced.body;
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
}

INSTANTIATE_TEST_SUITE_P(Index, RpmClientTest,
                         ::testing::Values(IndexKind::sqlite, IndexKind::postgresql),
                         [](const auto& info) { return index_name(info.param); });

}  // namespace
