// The server in process over a file store whose staged writes stall while the test holds them
// (a fault injected through the store's interface, standing in for a frozen file system): only
// the requests that write files wait; the others are answered meanwhile.
#include "server/http/http_server.h"
#include "server/http/memory_budget.h"
#include "server/index/index_factory.h"
#include "server/publish/archive_key.h"
#include "server/publish/package_views.h"
#include "server/store/local_file_store.h"
#include "server/top/health.h"
#include "server/top/routes.h"
#include "server_process.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The same constant is the allowed origin in the router's options and in the server's config, and
// the Origin header of every upload below, so the two sides cannot drift apart.
constexpr const char* kPageOrigin = "quorvel://localhost";

// While frozen, every write of a staged file waits until the store wakes.
class StallingStore final : public qserver::FileStore {
  public:
    // Only a reference is kept, so the inner store must outlive this one; InProcessServer declares
    // local_ before stalling_ for that reason.
    explicit StallingStore(qserver::FileStore& inner) : inner_(inner) {}

    // Takes effect at the next write of a staged file: a write already past its wait runs on to
    // its end.
    void freeze() {
        std::lock_guard lock(mutex_);
        frozen_ = true;
    }
    void wake() {
        {
            std::lock_guard lock(mutex_);
            frozen_ = false;
        }
        // One freeze can hold the writes of several staged files, each on its own thread, so all
        // of them are woken rather than one. The mutex is released first, so that a woken writer
        // does not run straight into it.
        woken_.notify_all();
    }

    // Staging itself is not held, only the writes to the file it returns. The test relies on this:
    // it waits for something to appear in the staging folder while the store is frozen.
    base::Result<std::unique_ptr<qserver::StagedFile>> stage() override {
        auto staged = inner_.stage();
        if (!staged)
            return std::unexpected(staged.error());
        // The wrapper refers back to this store for the frozen flag, so a staged file must not
        // outlive the store that made it.
        return std::make_unique<Staged>(*this, std::move(*staged));
    }
    base::Result<Published> publish(qserver::StagedFile& staged, const std::string& key,
                                    const std::string& sidecar_key,
                                    std::string_view sidecar_text) override {
        // The inner store is handed the staged file it made itself, not the wrapper. The cast is
        // unchecked, so the argument must come from this class's own stage().
        return inner_.publish(*static_cast<Staged&>(staged).inner, key, sidecar_key, sidecar_text);
    }
    // From here on the calls go straight to the inner store without looking at the frozen flag,
    // even those such as write_companion that write by another way than a staged file.
    void remove(const std::string& key, const std::string& sidecar_key) override {
        inner_.remove(key, sidecar_key);
    }
    base::Result<void> erase(const std::string& key, const std::string& sidecar_key) override {
        return inner_.erase(key, sidecar_key);
    }
    base::Result<Published> link_or_copy(const std::string& from_key,
                                         const qserver::StoredDigest& expected,
                                         const std::string& to_key,
                                         const std::string& to_sidecar_key,
                                         std::string_view sidecar_text) override {
        return inner_.link_or_copy(from_key, expected, to_key, to_sidecar_key, sidecar_text);
    }
    base::Result<void> keep_for_snapshot(const std::string& from_key,
                                         const qserver::StoredDigest& expected,
                                         const std::string& kept_key) override {
        return inner_.keep_for_snapshot(from_key, expected, kept_key);
    }
    base::Result<std::vector<std::string>> snapshot_area_names(
        const std::string& folder_key) override {
        return inner_.snapshot_area_names(folder_key);
    }
    base::Result<void> drop_from_snapshot_area(const std::string& key) override {
        return inner_.drop_from_snapshot_area(key);
    }
    base::Result<std::optional<base::UniqueFd>> open_from_snapshot_area(
        const std::string& key) override {
        return inner_.open_from_snapshot_area(key);
    }
    base::Result<std::optional<base::UniqueFd>> open_object(const std::string& key) override {
        return inner_.open_object(key);
    }
    base::Result<qserver::StoredDigest> digest(const std::string& key) override {
        return inner_.digest(key);
    }
    base::Result<std::optional<qserver::StoredDigest>> stored(const std::string& key) override {
        return inner_.stored(key);
    }
    base::Result<std::optional<std::string>> companion_text(const std::string& key,
                                                            std::size_t max_bytes) override {
        return inner_.companion_text(key, max_bytes);
    }
    base::Result<void> write_companion(const std::string& key, const std::string& sidecar_key,
                                       std::string_view text) override {
        return inner_.write_companion(key, sidecar_key, text);
    }
    base::Result<void> walk(const std::function<void(const qserver::WalkEntry&)>& visit) override {
        return inner_.walk(visit);
    }

  private:
    // Owns the inner staged file, so dropping the wrapper drops that file with it.
    struct Staged final : qserver::StagedFile {
        Staged(StallingStore& s, std::unique_ptr<qserver::StagedFile> i)
            : store(s), inner(std::move(i)) {}
        base::Result<void> write(const void* data, std::size_t size) override {
            // Waiting before the inner write means no byte reaches the inner file while frozen.
            // The wait has no time limit and blocks the calling thread, so an answer given during
            // a freeze cannot depend on this call returning.
            store.wait_while_frozen();
            return inner->write(data, size);
        }
        // Finishing does not wait, so a staged file that is never written to passes through a
        // freeze unhindered.
        base::Result<void> finish() override { return inner->finish(); }
        base::Result<base::UniqueFd> open_bytes() override { return inner->open_bytes(); }
        StallingStore& store;
        std::unique_ptr<qserver::StagedFile> inner;
    };

    void wait_while_frozen() {
        std::unique_lock lock(mutex_);
        // The wait gives up the mutex while asleep, which lets wake() take it, and checks the flag
        // again on each waking, so a spurious wakeup does not let a write through.
        woken_.wait(lock, [this] { return !frozen_; });
    }

    qserver::FileStore& inner_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool frozen_ = false;
};

// The server's parts on a fresh root, the store wrapped, served on a thread of the test.
class InProcessServer {
  public:
    // Builds the parts in the order they refer to each other and listens before starting the
    // thread, so port() can be used once the constructor returns. A failure throws before any
    // thread exists, leaving nothing to join.
    explicit InProcessServer(const fs::path& root, unsigned body_timeout_s) {
        fs::create_directories(root);
        local_ = take(qserver::LocalFileStore::open(root, ""));
        stalling_ = std::make_unique<StallingStore>(*local_);
        index_ = take(qserver::open_index("", root));
        key_ = take(qserver::ArchiveKey::open(root.string(), ""));
        // Repository and PackageViews get the stalling wrapper as their store; local_ is used
        // directly only for its root descriptor and staging folder.
        repository_ = std::make_unique<qserver::Repository>(*stalling_, *index_);
        downloads_ = std::make_unique<qserver::Downloads>(local_->root_fd(), index_.get());
        views_ = std::make_unique<qserver::PackageViews>(local_->root_fd(), *stalling_, *index_,
                                                         *key_, *downloads_);
        readiness_ = std::make_unique<qserver::Readiness>(*index_, root, local_->staging_dir());
        const qserver::RouteTargets targets{*repository_, *downloads_, *views_, *readiness_};
        // The router and the server config below get the same body timeout and point at the same
        // memory budget.
        router_ = qserver::server_router(
            targets, {{kPageOrigin}, 1ull << 30, &budget_, std::chrono::seconds(body_timeout_s)});
        qserver::ServerConfig config;
        config.allowed_origins = {kPageOrigin};
        config.body_timeout_s = body_timeout_s;
        config.memory_budget = &budget_;
        server_ = std::make_unique<qserver::HttpServer>(*router_, std::move(config));
        if (auto listening = server_->listen(); !listening)
            throw std::runtime_error(listening.error().message);
        thread_ = std::thread([this] { server_->run(); });
    }
    // The order matters: held writers have no timeout of their own, so they are woken before the
    // server is stopped, and the join then waits for run() to return. Waking a store that is not
    // frozen does no harm.
    ~InProcessServer() {
        stalling_->wake();  // the uploads given up on finish writing their staged files
        server_->stop();
        thread_.join();
    }
    InProcessServer(const InProcessServer&) = delete;
    InProcessServer& operator=(const InProcessServer&) = delete;

    StallingStore& store() { return *stalling_; }
    int port() const { return server_->port(); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }

  private:
    // Turns a failed result into an exception, since a constructor has no result to return.
    template <typename T>
    static T take(base::Result<T> r) {
        if (!r)
            throw std::runtime_error(r.error().message);
        return std::move(*r);
    }

    // Members are destroyed in reverse order, so the server goes before the router, the router
    // before the parts it was given, and the local store last of all.
    std::unique_ptr<qserver::LocalFileStore> local_;
    std::unique_ptr<StallingStore> stalling_;
    std::unique_ptr<qserver::PackageIndex> index_;
    std::unique_ptr<qserver::ArchiveKey> key_;
    std::unique_ptr<qserver::Repository> repository_;
    std::unique_ptr<qserver::Downloads> downloads_;
    std::unique_ptr<qserver::PackageViews> views_;
    std::unique_ptr<qserver::Readiness> readiness_;
    qserver::MemoryBudget budget_{256 << 20};
    std::unique_ptr<qserver::Router> router_;
    std::unique_ptr<qserver::HttpServer> server_;
    std::thread thread_;
};

// Each line in fields must bring its own CRLF, because the one added after them is the blank line
// that ends the head. With no fields, the Host line is followed directly by that blank line.
std::string head(int port, const std::string& method, const std::string& target,
                 const std::string& fields = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           fields + "\r\n";
}

// A stalled file system holds up only the requests that write files: the others are answered
// meanwhile, and an upload gets 503 after the body timeout, whether its body had all arrived
// (small) or was still arriving (large). Once the file system wakes, uploads are stored again.
TEST(StalledFileStore, HoldsUpOnlyTheRequestsThatWriteFiles) {
    // Declared before the server, so the folder is removed only after the server has stopped.
    qtest::TempDir dir;
    const fs::path root = dir.path() / "root";
    // The timeout of 2 given here is also spelled out in the error text expected below; change
    // both together.
    InProcessServer server(root, 2);
    server.store().freeze();
    const struct {
        std::string what, file;
    } cases[] = {{"a small upload", "small"}, {"a large upload", std::string(16 << 20, 'L')}};
    for (const auto& c : cases) {
        const qtest::Form f = qtest::upload_form("windows", "stalled", "1", "s.msi", c.file);
        qtest::RawConnection upload(server.port());
        // Sending has a thread of its own because a 16,777,216-byte body can fill the socket
        // buffers and block, while this thread still has other requests to make.
        std::thread sender([&] {
            // Fails once the server gives up on a body it no longer reads.
            (void)upload.send(
                head(server.port(), "POST", "/packages/upload",
                     "Content-Type: " + f.content_type() + "\r\nOrigin: " + kPageOrigin +
                         "\r\nContent-Length: " + std::to_string(f.body().size()) + "\r\n") +
                f.body());
        });
        ASSERT_TRUE(qtest::wait_in_folder(root / ".staging", [&] {
            return !fs::is_empty(root / ".staging");
        })) << c.what;
        // While the upload waits on the file system, other requests are answered.
        qtest::RawConnection other(server.port());
        ASSERT_TRUE(other.send(head(server.port(), "GET", "/nope")));
        EXPECT_EQ(qtest::status_of(other.read_answer()), 404) << c.what;
        // Goes over the same connection as the request before it, whose answer has been read by
        // then.
        ASSERT_TRUE(other.send(head(server.port(), "GET", "/packages/filters?")));
        EXPECT_EQ(qtest::status_of(other.read_answer()), 200) << c.what;
        // Read while the store is still frozen, so the 503 cannot come from a write that went
        // through in the end.
        const std::string answer = upload.read_answer();
        EXPECT_EQ(qtest::status_of(answer), 503) << c.what << ": " << answer;
        EXPECT_NE(
            qtest::body_of(answer).find("the file store did not take the upload's bytes in 2 s"),
            std::string::npos)
            << c.what << ": " << answer;
        ::shutdown(upload.fd(), SHUT_RDWR);
        // The shutdown makes a send that is still blocked return, so the join ends. It has to
        // happen in each round, as the sender uses this round's form and connection by reference.
        sender.join();
    }
    server.store().wake();
    qtest::Client client;
    // This upload goes to the same server that gave up on the earlier two, so the 201 shows that
    // it recovers without a restart.
    qtest::Form f = qtest::upload_form("windows", "after", "1", "a.msi", "after");
    qtest::Response r =
        client.post_form(server.url("/packages/upload"), f, {{"Origin", kPageOrigin}});
    EXPECT_EQ(r.status, 201) << r.body << r.error;
}

}  // namespace
