// quorvel-server on the object store: servers with empty roots sharing one PostgreSQL index and
// one bucket of the private Swift (scripts/swift-store), the store lost and back, and the
// start-up checks.
#include "apt_support.h"
#include "rpm_support.h"
#include "s3_servers.h"
#include "s3_test_store.h"
#include "server_process.h"
#include "test_index.h"

#include "server/store/s3/s3_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>

#include <future>
#include <latch>
#include <set>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

TEST_F(S3Servers, TwoServersWithEmptyDisksServeOneRepository) {
    auto a = start("a", {"--seed-demo"});
    auto b = start("b");
    ASSERT_TRUE(a->ok() && b->ok());
    Client c;
    const std::string bytes(20u << 20, 'z');  // staged in parts, copied on the store's side
    ASSERT_EQ(upload_to(*a, upload_form("windows", "big", "1.0", "big.msi", bytes)).status, 201);
    Response got = c.get(b->url("/files/windows/big/1.0/big.msi"));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_TRUE(got.body == bytes);
    const std::string etag = got.header("etag");
    EXPECT_EQ(c.get(b->url("/files/windows/big/1.0/big.msi"), {{"If-None-Match", etag}}).status,
              304);
    Response part = c.get(a->url("/files/windows/big/1.0/big.msi"), {{"Range", "bytes=5-9"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "zzzzz");
    EXPECT_EQ(c.get(b->url("/files/windows/big/1.0/big.msi.checksum")).status, 200);
    EXPECT_EQ(c.get(b->url("/files/windows/big/1.0/none.msi")).status, 404);

    // The views built on each server from the index alone, signed with the one key: the same
    // text.
    for (const char* path :
         {"/apt/debian/dists/12/InRelease", "/rpm/fedora/40/repodata/repomd.xml"}) {
        SCOPED_TRACE(path);
        Response from_a = c.get(a->url(path)), from_b = c.get(b->url(path));
        if (std::string(path).find("rpm") != std::string::npos && from_a.status == 404)
            continue;  // the demo has no RPM packages for this release
        ASSERT_EQ(from_a.status, 200) << from_a.body;
        ASSERT_EQ(from_b.status, 200) << from_b.body;
        // The signed text alike; an OpenPGP signature holds the second it was made in.
        auto signed_text = [](const std::string& body) {
            return body.substr(0, body.find("-----BEGIN PGP SIGNATURE-----"));
        };
        EXPECT_EQ(signed_text(from_a.body), signed_text(from_b.body));
    }
    // A pool file through the other server than the one that stored it.
    std::string packages = c.get(b->url("/apt/debian/dists/12/main/binary-amd64/Packages")).body;
    auto at = packages.find("Filename: ");
    ASSERT_NE(at, std::string::npos) << packages;
    std::string filename = packages.substr(at + 10, packages.find('\n', at) - at - 10);
    EXPECT_EQ(c.get(b->url("/apt/debian/" + filename)).status, 200) << filename;
}

// apt and dnf, each through the other server than the one that stored the packages, and a
// removal on one server gone from the other.
TEST_F(S3Servers, PackageManagersThroughEitherServerAndRemovalSeenByBoth) {
    auto a = start("a", {"--seed-demo"});
    auto b = start("b");
    ASSERT_TRUE(a->ok() && b->ok());
    Client c;
    Response key = c.get(b->url("/keys/archive.asc"));
    ASSERT_EQ(key.status, 200);
    EXPECT_EQ(key.body, c.get(a->url("/keys/archive.asc")).body);

    AptClient apt(dir_.path() / "apt", b->url("/apt/debian") + " 12 main", key.body);
    Command updated = apt.update();
    ASSERT_EQ(updated.status, 0) << updated.output << b->log();
    std::string why;
    const std::string deb = apt.download("kelbo-core", "kelbo-core_1.10.0_amd64.deb", why);
    ASSERT_FALSE(deb.empty()) << why;
    EXPECT_EQ(deb, c.get(a->url("/files/linux/debian/12/kelbo-core/1.10.0/"
                                "kelbo-core_1.10.0_amd64.deb"))
                       .body);

    DnfClient dnf(dir_.path() / "dnf", b->url("/rpm/fedora/40/"), b->url("/keys/archive.asc"));
    Command made = dnf.makecache();
    ASSERT_EQ(made.status, 0) << made.output << b->log();
    Command installed = dnf.dnf({"install", "kelbo-core"});
    EXPECT_EQ(installed.status, 0) << installed.output << b->log();

    ASSERT_EQ(upload_to(*a, upload_form("windows", "gone", "1.0", "gone.msi", "bytes")).status,
              201);
    ASSERT_EQ(c.get(b->url("/files/windows/gone/1.0/gone.msi")).status, 200);
    auto removal = base::GObjectPtr<SoupMessage>::adopt(
        soup_message_new("DELETE", b->url("/files/windows/gone/1.0/gone.msi").c_str()));
    EXPECT_EQ(c.send(removal.get()).status, 200);
    EXPECT_EQ(c.get(a->url("/files/windows/gone/1.0/gone.msi")).status, 404);
    EXPECT_EQ(c.get(a->url("/packages?package=gone")).body.find("gone.msi"), std::string::npos);
}

TEST_F(S3Servers, RacingUploadsToOneKeyGiveOneStoredAndTheRestConflicts) {
    auto a = start("a");
    auto b = start("b");
    ASSERT_TRUE(a->ok() && b->ok());
    constexpr int kRacers = 8;
    // The last round's bodies pass one part of the store's: the racer that holds the key sends
    // its parts straight there, the others stage theirs apart.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string version = "1." + std::to_string(round);
        const std::string padding = round == 3 ? std::string(9u << 20, 'p') : "";
        std::latch go(kRacers);
        std::vector<std::future<Response>> answers;
        for (int i = 0; i < kRacers; ++i)
            answers.push_back(std::async(std::launch::async, [&, i] {
                Form f = upload_form("windows", "race", version, "race.msi",
                                     "bytes of racer " + std::to_string(i) + padding);
                go.arrive_and_wait();
                return upload_to(i % 2 ? *b : *a, f);
            }));
        std::multiset<int> statuses;
        std::string winner;
        for (int i = 0; i < kRacers; ++i) {
            Response r = answers[i].get();
            statuses.insert(r.status);
            if (r.status == 201)
                winner = "bytes of racer " + std::to_string(i) + padding;
        }
        EXPECT_EQ(statuses.count(201), 1u);
        EXPECT_EQ(statuses.count(409), static_cast<std::size_t>(kRacers - 1));
        Client c;
        EXPECT_TRUE(c.get(a->url("/files/windows/race/" + version + "/race.msi")).body == winner);
        EXPECT_TRUE(c.get(b->url("/files/windows/race/" + version + "/race.msi")).body == winner);
    }
}

// The bucket's conditional write is checked when a request arrives, so racing promotions of one
// package to one target are settled by the index as racing uploads are: one places it, every
// other one finds the same bytes there.
TEST_F(S3Servers, RacingPromotionsToOneTargetGiveOneStoredAndTheRestAlreadyStored) {
    auto a = start("a");
    auto b = start("b");
    ASSERT_TRUE(a->ok() && b->ok());
    constexpr int kRacers = 8;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string version = "1." + std::to_string(round);
        ASSERT_EQ(upload_to(*a, upload_form("linux", "race", version, "race.tar.gz",
                                            "bytes of round " + version, "debian", "12-testing"))
                      .status,
                  201);
        const std::string query = "/packages/promote?path=linux/debian/12-testing/race/" + version +
                                  "/race.tar.gz&distro=debian&release=12";
        std::latch go(kRacers);
        std::vector<std::future<Response>> answers;
        for (int i = 0; i < kRacers; ++i)
            answers.push_back(std::async(std::launch::async, [&, i] {
                Client c;
                go.arrive_and_wait();
                return c.post((i % 2 ? *b : *a).url(query), "text/plain", "");
            }));
        std::multiset<int> statuses;
        for (auto& answer : answers)
            statuses.insert(answer.get().status);
        EXPECT_EQ(statuses.count(201), 1u);
        EXPECT_EQ(statuses.count(200), static_cast<std::size_t>(kRacers - 1));
        Client c;
        EXPECT_EQ(c.get(b->url("/files/linux/debian/12/race/" + version + "/race.tar.gz")).body,
                  "bytes of round " + version);
    }
}

// A snapshot on the object store copies nothing; a package it names that one server removes is
// first copied on the store's side to the bucket's snapshot area, from where apt installs it
// through the other server; deleting the snapshot frees the copy.
TEST_F(S3Servers, ASnapshotsPackageRemovedFromTheBucketIsKeptThere) {
    auto a = start("a");
    auto b = start("b");
    ASSERT_TRUE(a->ok() && b->ok());
    Client c;
    const std::string deb = build_deb(dir_.path() / "work", "hello-s", "1.0", "amd64");
    ASSERT_EQ(upload_to(*a, upload_form("linux", "hello-s", "1.0", "hello-s_1.0_amd64.deb", deb,
                                        "debian", "12"))
                  .status,
              201);
    const std::string path = "linux/debian/12/hello-s/1.0/hello-s_1.0_amd64.deb";
    auto send_empty = [&](const char* method, const std::string& url) {
        auto msg = base::GObjectPtr<SoupMessage>::adopt(soup_message_new(method, url.c_str()));
        return c.send(msg.get());
    };
    const std::string snapshots = "/packages/snapshots?os=linux&distro=debian&release=12&name=s";
    Response made = send_empty("POST", a->url(snapshots));
    ASSERT_EQ(made.status, 201) << made.body << a->log();
    qserver::s3::Client bucket({store_.endpoint, bucket_}, {store_.access_key, store_.secret, ""});
    auto kept_objects = [&] {
        auto listed = bucket.send(
            qserver::s3::Request{"GET", "", {{"list-type", "2"}, {"prefix", "repo/.snapshots/"}}});
        EXPECT_TRUE(listed && listed->ok());
        auto keys = qserver::s3::xml_texts(listed ? listed->body : "", "Key");
        return keys ? *keys : std::vector<std::string>{};
    };
    EXPECT_EQ(kept_objects(), std::vector<std::string>{}) << "a snapshot copied objects";

    EXPECT_EQ(send_empty("DELETE", b->url("/files/" + path)).status, 200);
    EXPECT_TRUE(b->wait_for_log(path + ": kept for the snapshots that name it"));
    EXPECT_EQ(kept_objects(), std::vector<std::string>{"repo/.snapshots/kept/" + sha256_hex(deb)});
    EXPECT_EQ(c.get(a->url("/files/" + path)).status, 404);
    AptClient apt(dir_.path() / "apt", b->url("/apt/debian/snapshots/s") + " 12 main",
                  c.get(b->url("/keys/archive.asc")).body);
    Command updated = apt.update();
    ASSERT_EQ(updated.status, 0) << updated.output << b->log();
    std::string why;
    EXPECT_EQ(apt.download("hello-s", "hello-s_1.0_amd64.deb", why), deb) << why << b->log();

    EXPECT_EQ(send_empty("DELETE", a->url(snapshots)).status, 200);
    EXPECT_EQ(kept_objects(), std::vector<std::string>{}) << "kept after the snapshot went";
}

TEST_F(S3Servers, StoreLostAndBack) {
    auto a = start("a");
    ASSERT_TRUE(a->ok());
    Client c;
    ASSERT_EQ(upload_to(*a, upload_form("windows", "app", "1.0", "app.msi", "one")).status, 201);
    s3_store_stop();
    Response refused = upload_to(*a, upload_form("windows", "app", "2.0", "app.msi", "two"));
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("file store is unavailable"), std::string::npos) << refused.body;
    // Reads of the index go on; the download itself cannot.
    Response listed = c.get(a->url("/packages?package=app"));
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body.find("2.0"), std::string::npos) << "nothing recorded: " << listed.body;
    EXPECT_EQ(c.get(a->url("/files/windows/app/1.0/app.msi")).status, 503);
    Response ready = c.get(a->url("/readyz"));
    EXPECT_EQ(ready.status, 503);
    EXPECT_NE(ready.body.find("file store is unavailable"), std::string::npos) << ready.body;
    s3_store_start();
    EXPECT_EQ(c.get(a->url("/readyz")).status, 200);
    EXPECT_EQ(upload_to(*a, upload_form("windows", "app", "2.0", "app.msi", "two")).status, 201);
    EXPECT_EQ(c.get(a->url("/files/windows/app/1.0/app.msi")).body, "one");
}

TEST_F(S3Servers, RedirectedDownloadsAreFetchedFromTheStore) {
    auto a = start("a", {"--s3-redirect-downloads"});
    ASSERT_TRUE(a->ok());
    ASSERT_EQ(upload_to(*a, upload_form("windows", "app", "1.0", "app.msi", "the bytes")).status,
              201);
    Client c;
    // The client follows the redirection to the store, which checks the presigned URL.
    Response got = c.get(a->url("/files/windows/app/1.0/app.msi"));
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, "the bytes");
}

TEST_F(S3Servers, KilledDuringAnUploadLeavesNothingAtAKeyAndSweepsItsStaging) {
    // The server announces on a fifo when an upload's first parts are in the store.
    const fs::path fifo = dir_.path() / "staged";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::setenv("QUORVEL_SERVER_TEST_STAGED_FIFO", fifo.c_str(), 1);
    auto a = start("a");
    ::unsetenv("QUORVEL_SERVER_TEST_STAGED_FIFO");
    ASSERT_TRUE(a->ok());
    qserver::s3::Client bucket({store_.endpoint, bucket_}, {store_.access_key, store_.secret, ""});
    auto staging_uploads = [&] {
        auto listed = bucket.send(
            qserver::s3::Request{"GET", "", {{"uploads", ""}, {"prefix", "repo/.staging/a/"}}});
        return listed && listed->ok() ? qserver::s3::xml_texts(listed->body, "UploadId")->size()
                                      : std::size_t{0};
    };
    // An upload whose file part is half sent: its first parts are in the store's staging
    // upload when the server is killed.
    RawConnection conn(a->port());
    const std::size_t sent = 48u << 20;  // more than the parts sent at once
    auto sending = std::async(std::launch::async, [&] {
        return conn.send(
            "POST /packages/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: multipart/form-data; boundary=half\r\nContent-Length: " +
            std::to_string(sent * 4) +
            "\r\n\r\n--half\r\nContent-Disposition: form-data; name=\"file\"; "
            "filename=\"half.msi\"\r\n\r\n" +
            std::string(sent, 'h'));
    });
    {
        // Opened without waiting for the server; the wait for its byte has a guard against a
        // hang.
        base::UniqueFd announced(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        pollfd p{announced.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 120000), 1) << "no parts were staged: " << a->log();
        char byte = 0;
        ASSERT_EQ(::read(announced.get(), &byte, 1), 1);
    }
    EXPECT_GT(staging_uploads(), 0u);
    a->stop(SIGKILL);
    sending.get();

    auto again = start("a");
    ASSERT_TRUE(again->ok());
    EXPECT_EQ(staging_uploads(), 0u);
    auto left =
        bucket.send(qserver::s3::Request{"GET", "", {{"list-type", "2"}, {"prefix", "repo/"}}});
    ASSERT_TRUE(left && left->ok());
    EXPECT_TRUE(qserver::s3::xml_texts(left->body, "Key")->empty()) << left->body;

    // An object stored but never recorded (a kill between the two): a sync records it.
    const std::string key = "repo/windows/orphan/1.0/orphan.msi";
    ASSERT_TRUE(bucket.send(qserver::s3::Request{"PUT", key, {}, {}, "orphan bytes"}));
    Client c;
    EXPECT_EQ(c.get(again->url("/packages?package=orphan")).body.find("orphan.msi"),
              std::string::npos);
    Response synced = c.post(again->url("/packages/sync"), "", "");
    EXPECT_EQ(synced.status, 200) << synced.body;
    EXPECT_NE(c.get(again->url("/packages?package=orphan")).body.find("orphan.msi"),
              std::string::npos);
    EXPECT_EQ(c.get(again->url("/files/windows/orphan/1.0/orphan.msi")).body, "orphan bytes");
}

// --s3-virtual-host: the bucket in the host name (BUCKET.localhost:PORT, which the store's
// storage_domain takes), through the protocol's main paths, a staged upload's copied parts and a
// presigned redirection included.
TEST_F(S3Servers, VirtualHostAddressingServesTheProtocol) {
    const char* domain = std::getenv("QUORVEL_TEST_S3_DOMAIN");
    ASSERT_TRUE(domain && std::string(domain) == "localhost")
        << "the store must take virtual-host-style requests: run through ctest, or with "
           "SWIFT_STORE_DOMAIN=localhost scripts/swift-store run -- ...";
    const std::string port = store_.endpoint.substr(store_.endpoint.rfind(':'));
    const std::string endpoint = "http://localhost" + port;
    auto virtual_host = [&](const std::string& instance, std::vector<std::string> more) {
        auto args = store_args(instance, std::move(more));
        *(std::find(args.begin(), args.end(), "--s3-endpoint") + 1) = endpoint;
        args.push_back("--s3-virtual-host");
        auto s = std::make_unique<ServerProcess>(dir_.path() / ("root-" + instance), args);
        EXPECT_TRUE(s->ok()) << s->log();
        return s;
    };
    auto a = virtual_host("a", {"--seed-demo"});
    auto b = virtual_host("b", {"--s3-redirect-downloads"});
    ASSERT_TRUE(a->ok() && b->ok());
    Client c;
    const std::string big(20u << 20, 'v');
    ASSERT_EQ(upload_to(*a, upload_form("windows", "big", "1.0", "big.msi", big)).status, 201);
    ASSERT_EQ(upload_to(*b, upload_form("windows", "small", "1.0", "small.msi", "small")).status,
              201);
    EXPECT_EQ(upload_to(*b, upload_form("windows", "small", "1.0", "small.msi", "other")).status,
              409);
    EXPECT_TRUE(c.get(a->url("/files/windows/big/1.0/big.msi")).body == big);
    Response part = c.get(a->url("/files/windows/small/1.0/small.msi"), {{"Range", "bytes=1-3"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "mal");
    EXPECT_NE(c.get(b->url("/packages?package=big")).body.find("big.msi"), std::string::npos);
    Response release = c.get(b->url("/apt/debian/dists/12/InRelease"));
    EXPECT_EQ(release.status, 200);
    EXPECT_NE(release.body.find("BEGIN PGP SIGNATURE"), std::string::npos);
    EXPECT_EQ(c.post(a->url("/packages/sync"), "", "").status, 200);

    // The redirection names the bucket in the host; the store answers it.
    const fs::path fetched = dir_.path() / "fetched";
    Command redirected =
        run_command({"curl", "-fsS", "-L", "-o", fetched.string(), "-w", "%{url_effective}",
                     b->url("/files/windows/small/1.0/small.msi")});
    ASSERT_EQ(redirected.status, 0) << redirected.output;
    EXPECT_TRUE(redirected.output.starts_with("http://" + bucket_ + ".localhost" + port + "/"))
        << redirected.output;
    std::ifstream in(fetched);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "small");

    auto removal = base::GObjectPtr<SoupMessage>::adopt(
        soup_message_new("DELETE", a->url("/files/windows/big/1.0/big.msi").c_str()));
    EXPECT_EQ(c.send(removal.get()).status, 200);
    EXPECT_EQ(c.get(b->url("/files/windows/big/1.0/big.msi")).status, 404);
}

// Without a key file, the servers of a bucket sign with the key in its key prefix: made once by
// one of several servers started together, read back by every later one, and kept private.
TEST_F(S3Servers, ServersWithoutAKeyFileSignWithTheBucketsOneKey) {
    auto without_key_file = [&](const std::string& instance) {
        auto args = store_args(instance, instance == "a" ? std::vector<std::string>{"--seed-demo"}
                                                         : std::vector<std::string>{});
        auto at = std::find(args.begin(), args.end(), "--archive-key");
        args.erase(at, at + 2);
        return std::make_unique<ServerProcess>(dir_.path() / ("root-" + instance), args);
    };
    // Started together, all of them on empty roots and an empty bucket.
    std::vector<std::future<std::unique_ptr<ServerProcess>>> starting;
    for (const char* instance : {"a", "b", "c", "d"})
        starting.push_back(std::async(std::launch::async, without_key_file, instance));
    std::vector<std::unique_ptr<ServerProcess>> servers;
    for (auto& f : starting) {
        servers.push_back(f.get());
        ASSERT_TRUE(servers.back()->ok()) << servers.back()->log();
    }
    int made = 0;
    for (const auto& s : servers)
        made += s->log().find("made the archive key") != std::string::npos;
    EXPECT_EQ(made, 1);

    qserver::s3::Client bucket({store_.endpoint, bucket_}, {store_.access_key, store_.secret, ""});
    auto listed = bucket.send(
        qserver::s3::Request{"GET", "", {{"list-type", "2"}, {"prefix", "repo/.keys/"}}});
    ASSERT_TRUE(listed && listed->ok());
    EXPECT_EQ(*qserver::s3::xml_texts(listed->body, "Key"),
              std::vector<std::string>{"repo/.keys/archive.asc"});

    Client c;
    const std::string key = c.get(servers[0]->url("/keys/archive.asc")).body;
    ASSERT_NE(key.find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos) << key;
    // A server started later, on an empty root, takes the same key; and apt, trusting it alone,
    // updates through any of them.
    servers.push_back(without_key_file("e"));
    ASSERT_TRUE(servers.back()->ok()) << servers.back()->log();
    for (const auto& s : servers) {
        SCOPED_TRACE(s->log());
        EXPECT_EQ(c.get(s->url("/keys/archive.asc")).body, key);
        AptClient apt(dir_.path() / ("apt-" + std::to_string(s->port())),
                      s->url("/apt/debian") + " 12 main", key);
        Command updated = apt.update();
        EXPECT_EQ(updated.status, 0) << updated.output;
    }

    // The secret is the bucket's alone: no answer without its credentials, no download names it.
    Response anonymous = c.get(store_.endpoint + "/" + bucket_ + "/repo/.keys/archive.asc");
    EXPECT_TRUE(anonymous.status >= 400) << anonymous.status;
    EXPECT_EQ(anonymous.body.find("PRIVATE KEY"), std::string::npos);
    qserver::s3::Client stranger({store_.endpoint, bucket_}, {store_.access_key, "not-it", ""});
    auto guessed = stranger.send(qserver::s3::Request{"GET", "repo/.keys/archive.asc"});
    ASSERT_TRUE(guessed);
    EXPECT_EQ(guessed->status, 403);
    auto own = bucket.send(qserver::s3::Request{"GET", "repo/.keys/archive.asc"});
    ASSERT_TRUE(own && own->ok());
    EXPECT_NE(own->body.find("PRIVATE KEY"), std::string::npos);
    for (const char* path : {"/files/.keys/archive.asc", "/files/repo/.keys/archive.asc",
                             "/apt/linux/.keys/archive.asc"})
        EXPECT_EQ(c.get(servers[0]->url(path)).body.find("PRIVATE KEY"), std::string::npos) << path;

    // The root holds a copy, which the key commands leave alone, saying how to change the keys.
    RunResult added =
        run_server_to_end({"key", "new", "--root", (dir_.path() / "root-a").string()});
    EXPECT_EQ(added.status, 1);
    EXPECT_NE(added.err.find("archive-FINGERPRINT.asc"), std::string::npos) << added.err;
    EXPECT_NE(added.err.find("bucket " + bucket_), std::string::npos) << added.err;
}

TEST_F(S3Servers, StartRefusesWhatCannotWork) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string message;
    };
    std::ofstream(dir_.path() / "cred/wrong")
        << "aws_access_key_id = " << store_.access_key << "\naws_secret_access_key = nope\n";
    fs::permissions(dir_.path() / "cred/wrong", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(dir_.path() / "cred/open")
        << "aws_access_key_id = a\naws_secret_access_key = b\n";
    fs::permissions(dir_.path() / "cred/open", fs::perms::owner_read | fs::perms::owner_write |
                                                   fs::perms::group_read | fs::perms::others_read);
    auto with = [&](std::vector<std::string> replace) {
        auto args = store_args("x");
        for (std::size_t i = 0; i + 1 < replace.size(); i += 2) {
            auto at = std::find(args.begin(), args.end(), replace[i]);
            if (replace[i + 1].empty())
                args.erase(at, at + 2);
            else
                at[1] = replace[i + 1];
        }
        args.insert(args.begin(),
                    {"--root", (dir_.path() / "r").string(), "--listen", "127.0.0.1:0"});
        return args;
    };
    const Case cases[] = {
        {"wrong secret", with({"--s3-credentials", (dir_.path() / "cred/wrong").string()}),
         "refuses these credentials"},
        {"credentials others may read",
         with({"--s3-credentials", (dir_.path() / "cred/open").string()}), "chmod 600"},
        {"missing bucket", with({"--store", "s3://no-such-bucket-x"}), "does not exist"},
        {"sqlite index", with({"--index", "", "--instance-id", ""}),
         "--store needs a shared index"},
        {"store unreachable", with({"--s3-endpoint", "http://127.0.0.1:1"}), "cannot be reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = run_server_to_end(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(store_.secret), std::string::npos);
    }
}

}  // namespace
