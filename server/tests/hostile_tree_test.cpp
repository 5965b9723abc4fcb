// The running server against a hostile file tree: links planted in the tree or swapped in while
// an upload arrives, a fifo at a package path, its own files of the wrong kind, a second server
// on a root whose files were removed, an index locked by another process or removed.
#include "server_process.h"
#include "test_index.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <future>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

constexpr const char* kPageOrigin = "quorvel://localhost";

// An upload form sent by hand over a socket, all but its last bytes at once: the server cannot
// act on it until `finish` sends the rest, so the test can change the tree in between.
class HeldUpload {
  public:
    HeldUpload(int port, const Form& form) : conn_(port) {
        std::string body = form.body();
        std::string head = "POST /packages/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " +
                           std::string(kPageOrigin) + "\r\nContent-Type: " + form.content_type() +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        rest_ = body.substr(body.size() - 8);
        sent_ = conn_.send(head + body.substr(0, body.size() - 8));
    }
    bool connected() const { return sent_; }
    // Sends the rest and reads the answer.
    std::string finish() {
        conn_.send(rest_);
        return conn_.read_answer();
    }

  private:
    RawConnection conn_;
    std::string rest_;
    bool sent_ = false;
};

// Starts the server on `root` when it refuses to start, its exit status and messages; a server
// that does start is stopped and reported as status -2.
RunResult refused_start(const fs::path& root) {
    ServerProcess server(root);
    if (server.ok())
        return RunResult{-2, "", server.log()};
    int status = server.stop(0);
    return RunResult{status, "", server.log()};
}

class HostileTree : public ::testing::Test {
  protected:
    fs::path root() const { return parent_.path() / "root"; }
    fs::path outside() const { return parent_.path() / "outside"; }
    void SetUp() override {
        fs::create_directories(root());
        fs::create_directories(outside());
    }
    void start() {
        server_ = std::make_unique<ServerProcess>(root());
        ASSERT_TRUE(server_->ok()) << server_->log();
    }
    Response upload(const Form& f) {
        return client_.post_form(server_->url("/packages/upload"), f, {{"Origin", kPageOrigin}});
    }
    Response get(const std::string& path_and_query) {
        return client_.get(server_->url(path_and_query), {{"Origin", kPageOrigin}});
    }
    Response sync() {
        return client_.post(server_->url("/packages/sync"), "", "", {{"Origin", kPageOrigin}});
    }
    std::vector<std::string> outside_files() { return files_under(outside()); }

    TempDir parent_;
    Client client_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(HostileTree, LinksPlantedInTheTreeAreNotFollowed) {
    fs::create_directories(root() / "linux");
    fs::create_directory_symlink(outside(), root() / "linux/debian");
    fs::create_directories(root() / "windows/app");
    fs::create_directory_symlink(outside(), root() / "windows/app/1.0");
    write_file(outside() / "target.msi", "someone else's file");
    fs::create_directories(root() / "windows/app/2.0");
    fs::create_symlink(outside() / "target.msi", root() / "windows/app/2.0/app.msi");
    start();

    struct Case {
        const char* what;
        Form form;
    } cases[] = {
        {"link at linux/DISTRO",
         upload_form("linux", "app", "1.0", "app.deb", "deb", "debian", "12")},
        {"link at the version folder", upload_form("windows", "app", "1.0", "app.msi", "msi")},
        {"link at the package file", upload_form("windows", "app", "2.0", "app.msi", "msi")},
    };
    for (const Case& c : cases) {
        Response r = upload(c.form);
        EXPECT_EQ(r.status, 409) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find("is a link"), std::string::npos) << c.what << ": " << r.body;
    }
    EXPECT_EQ(outside_files(), std::vector<std::string>{"target.msi"});
    EXPECT_EQ(read_file(outside() / "target.msi"), "someone else's file");
    EXPECT_EQ(get("/packages?os=&package=app").body, "{\"packages\":[]}");
    // The links are skipped by a sync, and the rest of the tree still takes uploads.
    Response s = sync();
    EXPECT_EQ(s.status, 200);
    EXPECT_NE(s.body.find("\"inserted_packages\":0"), std::string::npos) << s.body;
    EXPECT_EQ(upload(upload_form("windows", "app", "3.0", "app.msi", "msi")).status, 201);
}

TEST_F(HostileTree, AFolderSwappedForALinkWhileAnUploadArrivesIsNotFollowed) {
    start();
    ASSERT_EQ(upload(upload_form("windows", "app", "1.0", "app.msi", "one")).status, 201);
    HeldUpload held(server_->port(), upload_form("windows", "app", "2.0", "app.msi", "two"));
    ASSERT_TRUE(held.connected());
    fs::rename(root() / "windows/app", outside() / "app");
    fs::create_directory_symlink(outside() / "app", root() / "windows/app");

    std::string answer = held.finish();
    EXPECT_EQ(status_of(answer), 409) << answer;
    EXPECT_NE(answer.find("windows/app is a link"), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(outside() / "app/2.0")) << "a folder was made outside the root";
    EXPECT_EQ(get("/packages?os=windows&package=app").body.find("2.0"), std::string::npos);
}

TEST_F(HostileTree, AFifoAtAPackagePathHangsNothing) {
    fs::create_directories(root() / "windows/app/1.0");
    ASSERT_EQ(::mkfifo((root() / "windows/app/1.0/app.msi").c_str(), 0644), 0);
    start();
    Response r = upload(upload_form("windows", "app", "1.0", "app.msi", "bytes"));
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_NE(r.body.find("fifo"), std::string::npos) << r.body;
    // Later uploads and syncs go on.
    EXPECT_EQ(upload(upload_form("windows", "app", "2.0", "app.msi", "bytes")).status, 201);
    Response s = sync();
    EXPECT_EQ(s.status, 200) << s.body;
    EXPECT_NE(s.body.find("\"skipped_files\":1"), std::string::npos) << s.body;
    EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->log();
}

TEST_F(HostileTree, OwnFilesThatAreLinksOrOfTheWrongKindStopTheStart) {
    struct Case {
        const char* name;
        bool link;  // else a file or folder of the wrong kind
    } cases[] = {
        {".staging", true},        {".staging", false},          {".index.sqlite3", true},
        {".index.sqlite3", false}, {".index.sqlite3-wal", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        fs::path r = dir.path() / "root", o = dir.path() / "outside";
        fs::create_directories(r);
        write_file(o / "keep", "someone else's file");
        if (c.link)
            fs::create_symlink(std::string(c.name).starts_with(".staging") ? o : o / "keep",
                               r / c.name);
        else if (std::string(c.name) == ".staging")
            write_file(r / c.name, "not a folder");
        else
            fs::create_directories(r / c.name);
        RunResult run = refused_start(r);
        EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.name), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.link ? "is a link" : "not a"), std::string::npos) << run.err;
        EXPECT_EQ(files_under(o), std::vector<std::string>{"keep"}) << c.name;
        EXPECT_EQ(read_file(o / "keep"), "someone else's file") << c.name;
    }
}

// Nothing a second server can remove from the root lets it start beside the first one and sweep
// its unfinished uploads.
TEST_F(HostileTree, ASecondServerCannotStartOnARootWhoseFilesWereRemoved) {
    start();
    HeldUpload held(server_->port(), upload_form("windows", "app", "1.0", "app.msi", "bytes"));
    ASSERT_TRUE(held.connected());
    for (const auto& e : fs::directory_iterator(root()))
        if (!fs::is_directory(fs::symlink_status(e.path())) &&
            e.path().filename().string().rfind(".index", 0) != 0)
            fs::remove(e.path());
    RunResult second = refused_start(root());
    EXPECT_EQ(second.status, 2) << second.err;
    EXPECT_NE(second.err.find("in use by another quorvel-server"), std::string::npos) << second.err;
    EXPECT_EQ(status_of(held.finish()), 201);
}

// Another process holds the index's write lock: an upload waits for it, and meanwhile every read
// request answers at once.
TEST_F(HostileTree, ReadsAnswerWhileAnUploadWaitsForTheLockedIndex) {
    start();
    ASSERT_EQ(upload(upload_form("windows", "app", "1.0", "app.msi", "one")).status, 201);

    SqliteDb other = open_sqlite_index(root());
    ASSERT_TRUE(other);
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE; DELETE FROM packages WHERE 0;", nullptr,
                           nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(other.get());

    const fs::path version = root() / "windows/app/2.0";
    fs::create_directories(version);
    const std::string url = server_->url("/packages/upload");
    Form form = upload_form("windows", "app", "2.0", "app.msi", "two");
    auto waiting = std::async(std::launch::async, [&] {
        return Client().post_form(url, form, {{"Origin", kPageOrigin}});
    });
    // The checksum file moved into place: the upload's next step is the record, which waits.
    ASSERT_TRUE(wait_in_folder(version, [&] { return fs::exists(version / "app.msi.checksum"); }));
    for (int i = 0; i < 5; ++i) {
        Response filters = get("/packages/filters");
        EXPECT_EQ(filters.status, 200) << filters.body;
        Response list = get("/packages?os=windows&package=app");
        EXPECT_NE(list.body.find("1.0"), std::string::npos) << list.body;
        EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready)
            << "the upload was answered before the lock was released: " << waiting.get().status;
    }
    ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    other.reset();
    Response stored = waiting.get();
    EXPECT_EQ(stored.status, 201) << stored.body;
}

// The index file removed while the server runs: nothing more is recorded into the removed file
// (the upload is refused and its file taken away again) until a restart makes a new index, and
// a sync records what the tree holds.
TEST_F(HostileTree, AnIndexRemovedWhileRunningIsNoticed) {
    start();
    ASSERT_EQ(upload(upload_form("windows", "app", "1.0", "app.msi", "one")).status, 201);
    fs::remove(root() / ".index.sqlite3");

    Response refused = upload(upload_form("windows", "app", "2.0", "app.msi", "two"));
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_NE(refused.body.find("removed or replaced"), std::string::npos) << refused.body;
    EXPECT_FALSE(fs::exists(root() / "windows/app/2.0/app.msi"));
    EXPECT_EQ(sync().status, 503);
    EXPECT_EQ(get("/packages/filters").status, 503);
    EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->log();

    start();
    Response s = sync();
    EXPECT_NE(s.body.find("\"inserted_packages\":1"), std::string::npos) << s.body;
    EXPECT_NE(get("/packages?os=windows&package=app").body.find("windows/app/1.0/app.msi"),
              std::string::npos);
    EXPECT_EQ(upload(upload_form("windows", "app", "2.0", "app.msi", "two")).status, 201);
}

}  // namespace
