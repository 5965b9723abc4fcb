// Servers sharing one PostgreSQL index: several on one root (concurrent and racing uploads, two
// syncs at once, one killed while the other answers), a database lost and back, the schema's
// version, the locks on a shared root, and the same answers as with SQLite.
#include "server_process.h"
#include "test_index.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <set>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

Response upload_to(const ServerProcess& server, const Form& f) {
    Client c;
    return c.post_form(server.url("/packages/upload"), f);
}

// (stored_path, sha256) of every record the server lists, over all packages.
std::set<std::pair<std::string, std::string>> records(const ServerProcess& server) {
    Client c;
    std::set<std::pair<std::string, std::string>> out;
    std::string filters = c.get(server.url("/packages/filters?")).body;
    auto at = filters.find("\"package_options\":[");
    if (at == std::string::npos)
        return out;
    auto end = filters.find(']', at);
    for (auto q = filters.find('"', at + 19); q < end; q = filters.find('"', q + 1)) {
        auto close = filters.find('"', q + 1);
        std::string package = filters.substr(q + 1, close - q - 1);
        q = close;
        std::string list = c.get(server.url("/packages?package=" + package)).body;
        for (auto s = list.find("\"stored_path\":\""); s != std::string::npos;
             s = list.find("\"stored_path\":\"", s + 1)) {
            auto p0 = s + 15;
            std::string path = list.substr(p0, list.find('"', p0) - p0);
            auto h = list.find("\"sha256\":\"", p0) + 10;
            out.emplace(path, list.substr(h, 64));
        }
    }
    return out;
}

// The packages stored in the tree, without their checksum files.
std::vector<std::string> stored_packages(const fs::path& root) {
    std::vector<std::string> out = package_files(root);
    std::erase_if(out, [](const std::string& f) { return f.ends_with(".checksum"); });
    return out;
}

// Waits until something appears in `dir` (a folder that exists).
bool wait_for_entry(const fs::path& dir) {
    return wait_in_folder(dir, [&] {
        std::error_code ec;
        return !fs::is_empty(dir, ec) && !ec;
    });
}

// An upload that sends its headers and part of its body, then waits: a request under way.
class HalfUpload {
  public:
    HalfUpload(int port, std::size_t sent) : conn_(port) {
        std::string head =
            "POST /packages/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: multipart/form-data; boundary=half\r\nContent-Length: " +
            std::to_string(sent * 4) +
            "\r\n\r\n--half\r\nContent-Disposition: form-data; name=\"file\"; "
            "filename=\"half.bin\"\r\n\r\n";
        ok_ = conn_.send(head + std::string(sent, 'h'));
    }
    bool ok() const { return ok_; }

  private:
    RawConnection conn_;
    bool ok_ = false;
};

// Starts a server that must refuse to start: its exit status and messages. One that starts
// anyway is stopped (status 0), so that a test fails instead of waiting for it to end.
RunResult refused_start(const fs::path& root, const std::vector<std::string>& args) {
    ServerProcess server(root, args);
    EXPECT_FALSE(server.ok()) << "the server started: " << server.log();
    RunResult r;
    r.status = server.stop(SIGTERM);
    r.err = server.log();
    return r;
}

// Tests on a shared index of their own.
class SharedIndex : public ::testing::Test {
  protected:
    // Starts a server on the index and stores one package with it: windows app 1.0.
    void start_with_one_package() {
        server_ = std::make_unique<ServerProcess>(dir_.path(), index_.args());
        ASSERT_TRUE(server_->ok()) << server_->log();
        ASSERT_EQ(upload(upload_form("windows", "app", "1.0", "app.exe", "first")).status, 201);
    }
    Response upload(const Form& f) {
        return client_.post_form(server_->url("/packages/upload"), f);
    }
    Response get(const std::string& path_and_query) {
        return client_.get(server_->url(path_and_query));
    }

    TestIndex index_{IndexKind::postgresql};
    TempDir dir_;
    Client client_;
    std::unique_ptr<ServerProcess> server_;
};

// Two servers on one root and the shared index.
class ScaleOut : public SharedIndex {
  protected:
    void SetUp() override {
        a_ = std::make_unique<ServerProcess>(root(), index_.args("a"));
        b_ = std::make_unique<ServerProcess>(root(), index_.args("b"));
        ASSERT_TRUE(a_->ok()) << a_->log();
        ASSERT_TRUE(b_->ok()) << b_->log();
    }
    fs::path root() const { return dir_.path() / "root"; }
    ServerProcess& server(int i) { return i % 2 ? *b_ : *a_; }

    std::unique_ptr<ServerProcess> a_, b_;
};

TEST_F(ScaleOut, ConcurrentUploadsSpreadOverBothAreStoredAndListedByBoth) {
    constexpr int kUploads = 40;
    std::map<std::string, std::string> sent;  // stored path -> bytes
    std::vector<Form> forms;
    for (int i = 0; i < kUploads; ++i) {
        std::string name = "pkg" + std::to_string(i);
        std::string bytes(64 * 1024 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26));
        forms.push_back(
            upload_form("windows", name, "1." + std::to_string(i), name + ".zip", bytes));
        sent["windows/" + name + "/1." + std::to_string(i) + "/" + name + ".zip"] = bytes;
    }
    std::vector<int> status(kUploads);
    std::vector<std::thread> threads;
    std::latch go(kUploads);
    for (int i = 0; i < kUploads; ++i)
        threads.emplace_back([&, i] {
            go.arrive_and_wait();
            Response r = upload_to(server(i), forms[static_cast<std::size_t>(i)]);
            status[static_cast<std::size_t>(i)] = r.status;
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kUploads; ++i)
        EXPECT_EQ(status[static_cast<std::size_t>(i)], 201) << i;

    std::set<std::pair<std::string, std::string>> expected;
    for (const auto& [path, bytes] : sent) {
        expected.emplace(path, sha256_hex(bytes));
        EXPECT_EQ(read_file(root() / path), bytes) << path;
    }
    EXPECT_EQ(records(*a_), expected);
    EXPECT_EQ(records(*b_), expected);
    EXPECT_TRUE(fs::is_empty(root() / ".staging/a"));
    EXPECT_TRUE(fs::is_empty(root() / ".staging/b"));
}

TEST_F(ScaleOut, RacingUploadsOfOnePathGiveOneStoreAndNineConflicts) {
    constexpr int kRacers = 10;
    std::vector<std::string> bytes;
    for (int i = 0; i < kRacers; ++i)
        bytes.push_back(std::string(256 * 1024, static_cast<char>('0' + i)));
    std::vector<Response> answers(kRacers);
    std::vector<std::thread> threads;
    std::latch go(kRacers);
    for (int i = 0; i < kRacers; ++i)
        threads.emplace_back([&, i] {
            Form f = upload_form("linux", "race", "1.0", "race.deb",
                                 bytes[static_cast<std::size_t>(i)], "debian", "12");
            go.arrive_and_wait();
            answers[static_cast<std::size_t>(i)] = upload_to(server(i), f);
        });
    for (auto& t : threads)
        t.join();
    int winner = -1, conflicts = 0;
    for (int i = 0; i < kRacers; ++i) {
        const Response& r = answers[static_cast<std::size_t>(i)];
        if (r.status == 201) {
            EXPECT_EQ(winner, -1) << "a second 201: " << r.body;
            winner = i;
        } else {
            EXPECT_EQ(r.status, 409) << r.body << r.error;
            conflicts += r.status == 409;
        }
    }
    ASSERT_NE(winner, -1);
    EXPECT_EQ(conflicts, kRacers - 1);
    const std::string path = "linux/debian/12/race/1.0/race.deb";
    const std::string& stored = bytes[static_cast<std::size_t>(winner)];
    EXPECT_EQ(read_file(root() / path), stored);
    EXPECT_EQ(read_file(root() / (path + ".checksum")), checksum_line(stored, "race.deb"));
    std::set<std::pair<std::string, std::string>> expected = {{path, sha256_hex(stored)}};
    EXPECT_EQ(records(*a_), expected);
    EXPECT_EQ(records(*b_), expected);
    // Every loser was told the winner's digest.
    for (const auto& r : answers) {
        if (r.status != 409)
            continue;
        EXPECT_NE(r.body.find(sha256_hex(stored)), std::string::npos) << r.body;
    }
}

TEST_F(ScaleOut, TwoSyncsAtOnceInsertEachFileOnce) {
    constexpr int kFiles = 60;
    std::set<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < kFiles; ++i) {
        std::string path = "linux/debian/12/tool" + std::to_string(i) + "/1.0/tool.deb";
        std::string bytes = "synced " + std::to_string(i);
        write_file(root() / path, bytes);
        expected.emplace(path, sha256_hex(bytes));
    }
    std::string answers[2];
    std::latch go(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            Client c;
            go.arrive_and_wait();
            answers[i] = c.post(server(i).url("/packages/sync"), "", "").body;
        });
    for (auto& t : threads)
        t.join();
    auto count = [](const std::string& json, const std::string& member) {
        auto at = json.find("\"" + member + "\":");
        return at == std::string::npos ? -1 : std::atoi(json.c_str() + at + member.size() + 3);
    };
    for (const auto& a : answers) {
        EXPECT_EQ(count(a, "scanned_packages"), kFiles) << a;
        EXPECT_NE(a.find("\"failed_files\":[]"), std::string::npos) << a;
    }
    EXPECT_EQ(count(answers[0], "inserted_packages") + count(answers[1], "inserted_packages"),
              kFiles)
        << answers[0] << answers[1];
    EXPECT_EQ(records(*a_), expected);
    EXPECT_EQ(records(*b_), expected);
}

TEST_F(ScaleOut, OneServerKilledWhileTheOtherKeepsAnswering) {
    // A request under way on a, spooled in its staging folder.
    HalfUpload half(a_->port(), 512 * 1024);
    ASSERT_TRUE(half.ok());
    ASSERT_TRUE(wait_for_entry(root() / ".staging/a"));

    constexpr int kUploads = 24;
    std::map<std::string, std::string> sent;
    std::vector<Form> forms;
    for (int i = 0; i < kUploads; ++i) {
        std::string name = "k" + std::to_string(i);
        std::string bytes(512 * 1024, static_cast<char>('A' + i));
        forms.push_back(upload_form("windows", name, "1", name + ".msi", bytes));
        sent["windows/" + name + "/1/" + name + ".msi"] = bytes;
    }
    std::vector<Response> answers(kUploads);
    std::mutex mutex;
    std::condition_variable answered;
    int b_done = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kUploads; ++i)
        threads.emplace_back([&, i] {
            Response r = upload_to(server(i), forms[static_cast<std::size_t>(i)]);
            std::lock_guard lock(mutex);
            answers[static_cast<std::size_t>(i)] = std::move(r);
            b_done += i % 2;
            answered.notify_all();
        });
    // Killed while uploads to both are under way.
    {
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return b_done >= 2; });
    }
    a_->stop(SIGKILL);
    for (auto& t : threads)
        t.join();

    // b answered every upload sent to it, and answers on.
    for (int i = 1; i < kUploads; i += 2)
        EXPECT_EQ(answers[static_cast<std::size_t>(i)].status, 201)
            << i << answers[static_cast<std::size_t>(i)].body;
    Client c;
    EXPECT_EQ(c.get(b_->url("/packages/filters?")).status, 200);

    // Restarted, a clears its own staging folder and nobody else's: b's upload under way stays.
    HalfUpload on_b(b_->port(), 512 * 1024);
    ASSERT_TRUE(on_b.ok());
    ASSERT_TRUE(wait_for_entry(root() / ".staging/b"));
    a_ = std::make_unique<ServerProcess>(root(), index_.args("a"));
    ASSERT_TRUE(a_->ok()) << a_->log();
    EXPECT_TRUE(fs::is_empty(root() / ".staging/a"));
    EXPECT_FALSE(fs::is_empty(root() / ".staging/b"));
    // Nothing in the tree is partial.
    for (const auto& path : stored_packages(root())) {
        ASSERT_TRUE(sent.count(path)) << path;
        EXPECT_EQ(read_file(root() / path), sent[path]) << path;
    }
    // Every record's file is present with its digest; every 201 is recorded.
    auto listed = records(*a_);
    EXPECT_EQ(listed, records(*b_));
    for (const auto& [path, sha] : listed)
        EXPECT_EQ(sha256_hex(read_file(root() / path)), sha) << path;
    // A sync on b records whatever a stored but had no time to record: then every package file
    // in the tree has its record.
    Response synced = c.post(b_->url("/packages/sync"), "", "");
    EXPECT_NE(synced.body.find("\"failed_files\":[]"), std::string::npos) << synced.body;
    listed = records(*a_);
    EXPECT_EQ(listed.size(), stored_packages(root()).size());
    for (const auto& path : stored_packages(root()))
        EXPECT_TRUE(listed.count({path, sha256_hex(sent[path])})) << path;
    for (int i = 0; i < kUploads; ++i) {
        if (answers[static_cast<std::size_t>(i)].status != 201)
            continue;
        auto path = "windows/k" + std::to_string(i) + "/1/k" + std::to_string(i) + ".msi";
        EXPECT_TRUE(listed.count({path, sha256_hex(sent[path])})) << path;
    }
}

// Starts the cluster again when a test that stopped it ends early.
struct ClusterBack {
    bool stopped = false;
    ~ClusterBack() {
        if (!stopped)
            return;
        try {
            cluster_start();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
};

TEST_F(SharedIndex, LostDatabaseAnswers503AndRecovers) {
    start_with_one_package();
    ClusterBack guard;
    cluster_stop();
    guard.stopped = true;
    Response list = get("/packages?package=app");
    EXPECT_EQ(list.status, 503);
    EXPECT_EQ(list.body.rfind("the index is unavailable: ", 0), 0u) << list.body;
    Response filters = get("/packages/filters?");
    EXPECT_EQ(filters.status, 503);
    EXPECT_EQ(filters.body.rfind("{\"error\":\"the index is unavailable: ", 0), 0u) << filters.body;
    Form second = upload_form("windows", "app", "2.0", "app.exe", "second");
    Response up = upload(second);
    EXPECT_EQ(up.status, 503) << up.body;
    EXPECT_NE(up.body.find("unavailable"), std::string::npos) << up.body;
    EXPECT_FALSE(fs::exists(dir_.path() / "windows/app/2.0"));
    EXPECT_EQ(client_.post(server_->url("/packages/sync"), "", "").status, 503);
    // The load balancer's checks: running, but not ready, and why.
    EXPECT_EQ(get("/healthz").status, 200);
    Response ready = get("/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body.rfind("not ready: the index is unavailable: ", 0), 0u) << ready.body;
    for (const auto* r : {&list, &filters, &up})
        EXPECT_EQ(std::count(r->body.begin(), r->body.end(), '\n'), r == &filters ? 0 : 1)
            << r->body;

    cluster_start();
    guard.stopped = false;
    // The pooled connections died with the database: the next request reconnects.
    Response back = get("/packages?package=app");
    EXPECT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(get("/readyz").status, 200);
    EXPECT_NE(back.body.find("\"version\":\"1.0\""), std::string::npos) << back.body;
    EXPECT_EQ(upload(second).status, 201);
    EXPECT_TRUE(fs::is_empty(index_.staging(dir_.path())));

    // A restart between two requests leaves the pool with dead connections: the first request
    // after it is answered all the same.
    cluster_stop();
    guard.stopped = true;
    cluster_start();
    guard.stopped = false;
    Response after_restart = get("/packages?package=app");
    EXPECT_EQ(after_restart.status, 200) << after_restart.body;
}

// A database that is slow to answer (here: its table locked by another session) holds up the
// requests that need it, and none of the others: those run off the server's main loop.
TEST_F(SharedIndex, ASlowDatabaseHoldsUpOnlyTheRequestsThatNeedIt) {
    start_with_one_package();
    std::future<Response> held;  // destroyed after the session below, which ends its lock
    PgConnection db = cluster_connect(index_.uri());
    cluster_query(db.get(), "BEGIN; LOCK TABLE packages IN ACCESS EXCLUSIVE MODE");
    const std::string url = server_->url("/packages?package=app");
    held = std::async(std::launch::async, [url] { return Client().get(url); });
    // Until the server's query waits for the lock (a guard against a hang, not a measure).
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cluster_query(db.get(), "SELECT count(*) FROM pg_locks WHERE NOT granted") == "0")
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the list request never waited";

    EXPECT_EQ(get("/nowhere").status, 404);
    EXPECT_EQ(
        client_.options(server_->url("/packages"), {{"Origin", "quorvel://localhost"}}).status,
        204);
    Form refused = upload_form("windows", "app", "2.0", "app.exe", "second");
    refused.remove("os");
    Response r = upload(refused);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the list was answered while its table was locked";

    cluster_query(db.get(), "COMMIT");
    Response list = held.get();
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_NE(list.body.find("\"version\":\"1.0\""), std::string::npos) << list.body;
}

TEST_F(SharedIndex, SchemaNewerThanTheServerIsRefusedAtStart) {
    cluster_exec(index_.uri(),
                 "CREATE TABLE schema_version (version integer NOT NULL);"
                 "INSERT INTO schema_version VALUES (99)");
    RunResult r = run_server_to_end(server_args(dir_.path(), index_.args()));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("schema is version 99, newer than this server's 5"), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// An index describes the files of one root: a server on another root is refused at start, before
// it could list packages it does not have or call bytes it never wrote "already stored".
TEST_F(SharedIndex, AServerOnAnotherRootIsRefused) {
    const fs::path first = dir_.path() / "first", second = dir_.path() / "second";
    ServerProcess a(first, index_.args("a"));
    ASSERT_TRUE(a.ok()) << a.log();
    ASSERT_EQ(upload_to(a, upload_form("windows", "app", "1.0", "app.exe", "bytes")).status, 201);

    RunResult other = refused_start(second, index_.args("b"));
    EXPECT_EQ(other.status, 2) << other.err;
    EXPECT_NE(other.err.find("belongs to another root"), std::string::npos) << other.err;
    EXPECT_NE(other.err.find(second.string()), std::string::npos) << other.err;
    EXPECT_EQ(std::count(other.err.begin(), other.err.end(), '\n'), 1) << other.err;

    // Another server on the same root joins, also after every server stopped.
    ServerProcess b(first, index_.args("b"));
    ASSERT_TRUE(b.ok()) << b.log();
    EXPECT_EQ(records(b).size(), 1u);
    EXPECT_EQ(a.stop(SIGTERM), 0);
    EXPECT_EQ(b.stop(SIGTERM), 0);
    ServerProcess again(first, index_.args("a"));
    EXPECT_TRUE(again.ok()) << again.log();
    EXPECT_EQ(refused_start(second, index_.args("c")).status, 2);
}

// An index and a root made before roots had ids (and before removals and snapshots): the first
// root to start takes the index, and the later tables are made.
TEST_F(SharedIndex, AnIndexMadeBeforeIsAdoptedByItsRoot) {
    const fs::path first = dir_.path() / "first";
    {
        ServerProcess a(first, index_.args("a"));
        ASSERT_TRUE(a.ok()) << a.log();
        ASSERT_EQ(upload_to(a, upload_form("windows", "app", "1.0", "app.exe", "bytes")).status,
                  201);
    }
    cluster_exec(index_.uri(),
                 "DROP TABLE index_root, removals, snapshot_packages, snapshots, "
                 "release_changes, release_versions, release_change_log; DROP FUNCTION "
                 "note_release_change CASCADE; DROP FUNCTION log_release_change CASCADE; "
                 "UPDATE schema_version SET version = 1");
    fs::remove(first / ".root-id");

    ServerProcess a(first, index_.args("a"));
    ASSERT_TRUE(a.ok()) << a.log();
    EXPECT_EQ(records(a).size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(first / ".root-id"));
    EXPECT_EQ(cluster_query(cluster_connect(index_.uri()).get(),
                            "SELECT count(*) FROM removals, snapshots, snapshot_packages, "
                            "release_changes, release_change_log"),
              "0");
    RunResult other = refused_start(dir_.path() / "second", index_.args("b"));
    EXPECT_EQ(other.status, 2) << other.err;
}

// The root's id file is the server's own: one that is not a regular file holding an id stops
// the server with its name, and is left as it is.
TEST_F(SharedIndex, ARootIdFileOfTheWrongKindIsRefused) {
    const fs::path root = dir_.path() / "root";
    const fs::path id = root / ".root-id";
    const struct {
        const char* what;
        std::function<void()> make;
        const char* says;
    } cases[] = {
        {"a link", [&] { fs::create_symlink(dir_.path() / "elsewhere", id); }, "is a link"},
        {"a folder", [&] { fs::create_directory(id); }, "a folder"},
        {"a fifo", [&] { ASSERT_EQ(::mkfifo(id.c_str(), 0644), 0); }, "fifo"},
        {"no id", [&] { write_file(id, "not an id\n"); }, "holds no root id"},
        {"empty", [&] { write_file(id, ""); }, "holds no root id"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        fs::create_directories(root);
        c.make();
        RunResult r = refused_start(root, index_.args("a"));
        EXPECT_EQ(r.status, 2) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(".root-id"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_TRUE(fs::exists(fs::symlink_status(id))) << c.what;
    }
}

// The database's disk filling as a package is recorded (disk_full, raised here by a trigger as
// PostgreSQL raises it when a file cannot grow) answers 507 and leaves no file behind.
TEST_F(SharedIndex, AFullDiskUnderTheDatabaseAnswers507) {
    start_with_one_package();
    cluster_exec(index_.uri(),
                 "CREATE FUNCTION disk_is_full() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                 "RAISE EXCEPTION 'could not extend file: No space left on device' USING "
                 "ERRCODE = 'disk_full'; END $$;"
                 "CREATE TRIGGER disk_is_full BEFORE INSERT OR UPDATE ON packages FOR EACH ROW "
                 "EXECUTE FUNCTION disk_is_full()");
    Response full = upload(upload_form("windows", "app", "2.0", "app.exe", "second"));
    EXPECT_EQ(full.status, 507) << full.body;
    EXPECT_NE(full.body.find("No space left on device"), std::string::npos) << full.body;
    EXPECT_FALSE(fs::exists(dir_.path() / "windows/app/2.0/app.exe"));
    EXPECT_FALSE(fs::exists(dir_.path() / "windows/app/2.0/app.exe.checksum"));

    cluster_exec(index_.uri(), "DROP TRIGGER disk_is_full ON packages");
    EXPECT_EQ(upload(upload_form("windows", "app", "2.0", "app.exe", "second")).status, 201);
}

TEST_F(SharedIndex, LocksOnASharedRoot) {
    const fs::path shared = dir_.path() / "shared";
    ServerProcess a(shared, index_.args("a"));
    ASSERT_TRUE(a.ok()) << a.log();
    RunResult same_id = run_server_to_end(server_args(shared, index_.args("a")));
    EXPECT_EQ(same_id.status, 2);
    EXPECT_NE(same_id.err.find("instance id a is in use"), std::string::npos) << same_id.err;
    RunResult sqlite = run_server_to_end(server_args(shared));
    EXPECT_EQ(sqlite.status, 2);
    EXPECT_NE(sqlite.err.find("in use by another quorvel-server"), std::string::npos) << sqlite.err;

    const fs::path own = dir_.path() / "own";
    ServerProcess alone(own);
    ASSERT_TRUE(alone.ok()) << alone.log();
    RunResult joining = run_server_to_end(server_args(own, index_.args("b")));
    EXPECT_EQ(joining.status, 2);
    EXPECT_NE(joining.err.find("keeps its index there"), std::string::npos) << joining.err;
}

TEST_F(SharedIndex, GeneratedInstanceIdStagesApartAndLeavesNothingAfterAStop) {
    ServerProcess server(dir_.path(), {"--index", index_.uri()});
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string id = g_get_host_name() + std::string("-") + std::to_string(server.pid());
    EXPECT_TRUE(fs::is_directory(dir_.path() / ".staging" / id));
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
    EXPECT_TRUE(fs::is_empty(dir_.path() / ".staging"));
}

// One sequence of requests, sent to a server with each index: the answers agree byte for byte.
TEST_F(SharedIndex, SameAnswersAsSqliteByteForByte) {
    TempDir dir_s;
    for (const TempDir* d : {&dir_s, &dir_}) {
        write_file(d->path() / "linux/Debian/13/émile/0.9/e.deb", "synced");
        write_file(d->path() / "macos/Zeta/1/z.pkg", "synced mac");
    }
    ServerProcess s(dir_s.path(), {"--seed-demo"});
    auto pg_args = index_.args();
    pg_args.push_back("--seed-demo");
    ServerProcess p(dir_.path(), pg_args);
    ASSERT_TRUE(s.ok()) << s.log();
    ASSERT_TRUE(p.ok()) << p.log();

    std::vector<std::function<Response(Client&, const ServerProcess&)>> steps;
    auto up = [&](Form f) {
        steps.push_back([f](Client& c, const ServerProcess& srv) {
            return c.post_form(srv.url("/packages/upload"), f);
        });
    };
    auto get = [&](std::string q) {
        steps.push_back([q](Client& c, const ServerProcess& srv) { return c.get(srv.url(q)); });
    };
    steps.push_back([](Client& c, const ServerProcess& srv) {
        return c.post(srv.url("/packages/sync"), "", "");
    });
    for (const char* v : {"1.0~rc1", "1.0", "1.0a", "1.0.1", "1.10", "1.00", "2", "10", "1.0~"})
        up(upload_form("windows", "order", v, std::string("o-") + v + ".zip", v));
    for (const char* name : {"Zeta", "alpha", "émile", "日本", "_x", "Alpha"})
        up(upload_form("linux", name, "1", "f.deb", name, "debian", "12"));
    up(upload_form("linux", "alpha", "1", "f.deb", "alpha", "debian", "12"));
    up(upload_form("linux", "alpha", "1", "f.deb", "other", "debian", "12"));
    up(upload_form("linux", "alpha", "1", "f.deb", "alpha", "ubuntu", "24.04"));
    up(upload_form("linux", "alpha", "1", "f.deb", "alpha", "Debian", "13"));
    for (std::string q : {"/packages/filters?", "/packages/filters?os=linux",
                          "/packages/filters?os=linux&distro=debian",
                          "/packages/filters?os=linux&distro=Debian&release=13",
                          "/packages/filters?os=linux&release=12", "/packages/filters?os=windows",
                          "/packages/filters?os=macos&distro=x", "/packages/filters?os=none",
                          "/packages?package=order", "/packages?os=windows&package=order",
                          "/packages?package=alpha", "/packages?os=linux&package=alpha",
                          "/packages?os=linux&package=alpha&distro=debian",
                          "/packages?os=linux&package=alpha&distro=debian&release=12",
                          "/packages?os=&package=kelbo-core", "/packages?package=%C3%A9mile",
                          "/packages?package=none", "/packages?package="})
        get(q);
    steps.push_back([](Client& c, const ServerProcess& srv) {
        return c.post(srv.url("/packages/sync"), "", "");
    });

    Client c;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Response a = steps[i](c, s);
        Response b = steps[i](c, p);
        EXPECT_EQ(a.status, b.status) << "step " << i << ": " << a.body << " / " << b.body;
        EXPECT_EQ(a.body, b.body) << "step " << i;
    }
}

}  // namespace
