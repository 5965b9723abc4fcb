// Downloads from the object store sent on while the store sends them: the answers a file of the
// tree gets (validators, conditionals, ranges), a client that does not read holding only a
// bounded part of the object in the server, a wrong object never given whole, and a store lost
// mid-answer cutting the connection. With curl and the private Swift (scripts/swift-store).
#include "s3_servers.h"

#include "server/store/s3/s3_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Bytes that do not repeat at any short period, so that a range taken from the wrong place
// shows.
std::string varied_bytes(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

struct CurlAnswer {
    int exit = -1;
    int status = 0;
    std::map<std::string, std::string> fields;  // names in lower case; the last answer's
    std::string body;
};

// curl with these extra arguments; the head from -D, the body from -o.
CurlAnswer curl_get(const fs::path& dir, const std::string& url,
                    const std::vector<std::string>& extra) {
    const fs::path head = dir / "curl-head", body = dir / "curl-body";
    fs::remove(head);
    fs::remove(body);
    std::vector<std::string> argv{"curl", "-sS", "-D", head.string(), "-o", body.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    RunResult r = run_program(argv);
    CurlAnswer a;
    a.exit = r.status;
    std::string text = fs::exists(head) ? read_file(head) : "";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 2;
        if (line.starts_with("HTTP/")) {
            a.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
            a.fields.clear();
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (auto& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            a.fields[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    a.body = fs::exists(body) ? read_file(body) : "";
    return a;
}

std::string field_or(const CurlAnswer& a, const std::string& name) {
    auto it = a.fields.find(name);
    return it == a.fields.end() ? "(none)" : it->second;
}

// A TCP relay between the server and the store that counts the bytes the store sends the
// server, and says when it cannot hand them on (the server does not read them).
class CountingRelay {
  public:
    explicit CountingRelay(int store_port) : store_port_(store_port) {
        listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_.get(), 64);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::pipe2(stop_pipe_, O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingRelay() {
        (void)!::write(stop_pipe_[1], "x", 1);
        thread_.join();
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }
    int port() const { return port_; }
    std::uint64_t to_server() const { return to_server_; }
    // Waits until bytes from the store wait that the server does not take, or until `more`
    // bytes have passed since `from` (a guard of two minutes against a hang); the bytes passed.
    std::uint64_t wait_held_or_past(std::uint64_t from, std::uint64_t more) {
        std::unique_lock lock(m_);
        changed_.wait_for(lock, std::chrono::minutes(2),
                          [&] { return held_ || to_server_ >= from + more; });
        return to_server_;
    }

  private:
    struct Pair {
        base::UniqueFd server, store;
        std::string to_server, to_store;  // read, not yet written on
    };

    void run() {
        std::vector<std::unique_ptr<Pair>> pairs;
        for (;;) {
            std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}, {listen_fd_.get(), POLLIN, 0}};
            for (auto& p : pairs) {
                short from_store = p->to_server.size() < kPiece ? POLLIN : 0;
                short from_server = p->to_store.size() < kPiece ? POLLIN : 0;
                fds.push_back(
                    {p->server.get(),
                     static_cast<short>(from_server | (p->to_server.empty() ? 0 : POLLOUT)), 0});
                fds.push_back({p->store.get(),
                               static_cast<short>(from_store | (p->to_store.empty() ? 0 : POLLOUT)),
                               0});
            }
            ::poll(fds.data(), fds.size(), -1);
            if (fds[0].revents)
                return;
            // Only the pairs polled above have events; one accepted now waits for the next poll.
            const std::size_t polled = pairs.size();
            if (fds[1].revents & POLLIN)
                accept_one(pairs);
            bool any_held = false;
            for (std::size_t i = 0; i < polled; ++i) {
                Pair& p = *pairs[i];
                const short server_ev = fds[2 + 2 * i].revents, store_ev = fds[3 + 2 * i].revents;
                bool open =
                    move(p.store.get(), store_ev, p.to_server, p.server.get(), server_ev, true) &&
                    move(p.server.get(), server_ev, p.to_store, p.store.get(), store_ev, false);
                if (!open)
                    p.server.reset();
                else if (p.to_server.size() >= kPiece)
                    any_held = true;
            }
            std::erase_if(pairs, [](const auto& p) { return !p->server; });
            {
                std::lock_guard lock(m_);
                held_ = any_held;
            }
            changed_.notify_all();
        }
    }

    void accept_one(std::vector<std::unique_ptr<Pair>>& pairs) {
        auto p = std::make_unique<Pair>();
        p->server.reset(
            ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        p->store.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(store_port_));
        if (!p->server || ::connect(p->store.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return;
        ::fcntl(p->store.get(), F_SETFL, O_NONBLOCK);
        pairs.push_back(std::move(p));
    }

    // Reads what `from` has into `pending` and writes `pending` on to `to`; false once the
    // connection has ended.
    bool move(int from, short from_ev, std::string& pending, int to, short to_ev, bool counted) {
        if (from_ev & (POLLIN | POLLHUP | POLLERR)) {
            char buf[kPiece];
            ssize_t n = ::recv(from, buf, kPiece - pending.size(), 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            if (n > 0)
                pending.append(buf, static_cast<std::size_t>(n));
        }
        (void)to_ev;  // written whenever something waits: a full socket answers EAGAIN
        if (!pending.empty()) {
            ssize_t n = ::send(to, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
                if (counted) {
                    std::lock_guard lock(m_);
                    to_server_ += static_cast<std::uint64_t>(n);
                }
            }
        }
        return true;
    }

    static constexpr std::size_t kPiece = 64 * 1024;
    int store_port_;
    int port_ = 0;
    base::UniqueFd listen_fd_;
    int stop_pipe_[2] = {-1, -1};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable changed_;
    std::uint64_t to_server_ = 0;
    bool held_ = false;
};

int port_of(const std::string& endpoint) {
    return std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
}

// Reads from `fd` until `n` more bytes came or the connection ended; what came.
std::string read_some(int fd, std::size_t n) {
    std::string got;
    char buf[65536];
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 120000) != 1)
            break;
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

constexpr char kBig[] = "/files/windows/big/1.0/big.msi";

TEST_F(S3Servers, DownloadsAnswerAsTheTreesDo) {
    auto bucket = start("a");
    ServerProcess tree(dir_.path() / "tree");
    ASSERT_TRUE(bucket->ok() && tree.ok()) << tree.log();
    // Larger than what a download holds in the server, so that it is sent while it arrives.
    const std::string bytes = varied_bytes(5u << 20, 1);
    for (const ServerProcess* s : {bucket.get(), &tree})
        ASSERT_EQ(upload_to(*s, upload_form("windows", "big", "1.0", "big.msi", bytes)).status,
                  201);
    struct Case {
        const char* name;
        std::vector<std::string> args;  // {etag} and {date}: the server's own validators
    };
    const Case cases[] = {
        {"whole", {}},
        {"head", {"-I"}},
        {"a range", {"-H", "Range: bytes=1000-2999"}},
        {"a range past the buffer", {"-H", "Range: bytes=3000000-"}},
        {"the last bytes", {"-H", "Range: bytes=-7"}},
        {"a range past the end", {"-H", "Range: bytes=99999999-"}},
        {"several ranges: the whole", {"-H", "Range: bytes=0-1,5-6"}},
        {"If-None-Match", {"-H", "If-None-Match: {etag}"}},
        {"If-None-Match of another", {"-H", "If-None-Match: \"other\""}},
        {"If-Modified-Since", {"-H", "If-Modified-Since: {date}"}},
        {"If-Range matching", {"-H", "Range: bytes=10-19", "-H", "If-Range: {etag}"}},
        {"If-Range of another", {"-H", "Range: bytes=10-19", "-H", "If-Range: \"other\""}},
        {"If-Range of its date", {"-H", "Range: bytes=10-19", "-H", "If-Range: {date}"}},
    };
    Client c;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<CurlAnswer> answers;
        for (const ServerProcess* s : {bucket.get(), &tree}) {
            Response plain = c.get(s->url(kBig));
            std::vector<std::string> args;
            for (std::string a : k.args) {
                if (auto at = a.find("{etag}"); at != std::string::npos)
                    a.replace(at, 6, plain.header("etag"));
                if (auto at = a.find("{date}"); at != std::string::npos)
                    a.replace(at, 6, plain.header("last-modified"));
                args.push_back(a);
            }
            answers.push_back(curl_get(dir_.path(), s->url(kBig), args));
        }
        const CurlAnswer &from_bucket = answers[0], &from_tree = answers[1];
        EXPECT_EQ(from_bucket.exit, 0);
        EXPECT_EQ(from_bucket.status, from_tree.status);
        // (curl -I writes the head where the body would go: the dates differ.)
        EXPECT_TRUE(k.args == std::vector<std::string>{"-I"} || from_bucket.body == from_tree.body)
            << from_bucket.body.size() << " bytes from the bucket, " << from_tree.body.size()
            << " from the tree";
        for (const char* name : {"content-length", "content-range", "etag", "accept-ranges",
                                 "content-type", "cache-control"})
            EXPECT_EQ(field_or(from_bucket, name), field_or(from_tree, name)) << name;
        EXPECT_EQ(from_bucket.fields.count("last-modified"),
                  from_tree.fields.count("last-modified"));
    }
    EXPECT_TRUE(c.get(bucket->url(kBig)).body == bytes);
}

// A client that reads nothing: the server takes only a bounded part of the object from the
// store, whatever the object's size, and the rest when the client reads on.
TEST_F(S3Servers, ASlowReaderHoldsABoundedPartOfTheObject) {
    CountingRelay relay(port_of(store_.endpoint));
    auto s = start("a", {"--s3-endpoint", "http://127.0.0.1:" + std::to_string(relay.port())});
    ASSERT_TRUE(s->ok());
    const std::size_t size = 160u << 20;
    const std::string bytes = varied_bytes(size, 2);
    ASSERT_EQ(upload_to(*s, upload_form("windows", "big", "1.0", "big.msi", bytes)).status, 201);
    const auto rss_before = s->memory_kib("VmRSS");

    RawConnection conn(s->port());
    ASSERT_TRUE(conn.send(std::string("GET ") + kBig + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The store's bytes held by the server beyond what the client took: the download's buffer
    // and what the sockets on both sides take (a few MiB each on loopback).
    constexpr std::uint64_t kBound = 40u << 20;
    std::size_t received = 0;
    const std::uint64_t start_count = relay.to_server();
    std::string head_and_first;
    while (received < size) {
        // Read nothing until the server stops taking the store's bytes (or passes the bound).
        const std::uint64_t passed = relay.wait_held_or_past(start_count, received + kBound + 1);
        ASSERT_LE(passed - start_count, received + kBound)
            << "the server took " << (passed - start_count) << " bytes of the store's while the "
            << "client had read " << received;
        if (received == 0) {
            const auto rss = s->memory_kib("VmRSS");
            ASSERT_TRUE(rss && rss_before);
            EXPECT_LT(*rss, *rss_before + (kBound >> 10)) << "KiB resident";
        }
        std::string got = read_some(conn.fd(), 16u << 20);
        ASSERT_FALSE(got.empty()) << "the connection ended after " << received << " bytes";
        if (head_and_first.size() < 4096)
            head_and_first += got.substr(0, 4096);
        received += got.size();
        if (received >= size)
            break;
    }
    EXPECT_EQ(status_of(head_and_first), 200);
}

TEST_F(S3Servers, AWrongObjectInTheStoreIsNeverSentWhole) {
    auto s = start("a");
    ASSERT_TRUE(s->ok());
    const std::string bytes = varied_bytes(6u << 20, 3);
    qserver::s3::Client bucket({store_.endpoint, bucket_}, {store_.access_key, store_.secret, ""});
    struct Case {
        const char* name;
        std::string replacement;
        bool with_recorded_digest;  // the digest written beside it says the recorded one
        int status;                 // what a whole download's head says (0: the connection cut)
    };
    std::string one_changed = bytes;
    one_changed[one_changed.size() - 1] ^= 1;  // the last byte
    std::string early_changed = bytes;
    early_changed[10] ^= 1;
    const Case cases[] = {
        {"its last byte changed, its digest field kept", one_changed, true, 200},
        {"a byte changed, no digest field", early_changed, false, 200},
        {"a byte changed, its own digest field", early_changed, true, 502},
        {"another length", bytes.substr(1), true, 502},
    };
    int version = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string v = std::to_string(++version) + ".0";
        ASSERT_EQ(upload_to(*s, upload_form("windows", "app", v, "app.msi", bytes)).status, 201);
        qserver::s3::Fields meta;
        if (k.with_recorded_digest)
            meta.emplace_back("x-amz-meta-quorvel-sha256",
                              k.status == 502 && k.replacement.size() == bytes.size()
                                  ? sha256_hex(k.replacement)
                                  : sha256_hex(bytes));
        auto put = bucket.send(qserver::s3::Request{
            "PUT", "repo/windows/app/" + v + "/app.msi", {}, meta, k.replacement});
        ASSERT_TRUE(put && put->ok());
        const std::string url = s->url("/files/windows/app/" + v + "/app.msi");
        CurlAnswer whole = curl_get(dir_.path(), url, {});
        if (k.status == 502) {
            EXPECT_EQ(whole.status, 502);
            EXPECT_EQ(whole.exit, 0);
        } else {
            // The head went out; the connection is cut before the last byte.
            EXPECT_EQ(whole.status, 200);
            EXPECT_EQ(whole.exit, 18) << "curl: a transfer closed with bytes missing";
            EXPECT_LT(whole.body.size(), bytes.size());
            EXPECT_TRUE(s->wait_for_log("than the index records")) << s->log();
        }
        // A range is sent as the store has it: its bytes cannot be checked against the digest
        // of the whole (a client that puts ranges together checks the file itself).
        if (k.replacement.size() == bytes.size() && k.status != 502) {
            CurlAnswer part = curl_get(dir_.path(), url, {"-H", "Range: bytes=0-99"});
            EXPECT_EQ(part.status, 206);
            EXPECT_EQ(part.body, k.replacement.substr(0, 100));
        }
    }
    // What is right is still sent whole.
    ASSERT_EQ(upload_to(*s, upload_form("windows", "app", "9.0", "app.msi", bytes)).status, 201);
    CurlAnswer right = curl_get(dir_.path(), s->url("/files/windows/app/9.0/app.msi"), {});
    EXPECT_EQ(right.exit, 0);
    EXPECT_TRUE(right.body == bytes);
}

TEST_F(S3Servers, TheStoreStoppedMidDownloadCutsTheConnection) {
    auto s = start("a");
    ASSERT_TRUE(s->ok());
    const std::size_t size = 96u << 20;
    const std::string bytes = varied_bytes(size, 4);
    ASSERT_EQ(upload_to(*s, upload_form("windows", "big", "1.0", "big.msi", bytes)).status, 201);
    RawConnection conn(s->port());
    ASSERT_TRUE(conn.send(std::string("GET ") + kBig + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string got = read_some(conn.fd(), 1u << 20);
    ASSERT_EQ(status_of(got), 200);
    s3_store_stop();
    // The rest until the server closes: fewer bytes than the answer's length.
    for (std::string more; !(more = read_some(conn.fd(), 16u << 20)).empty();)
        got += more;
    const std::size_t body_at = got.find("\r\n\r\n") + 4;
    EXPECT_LT(got.size() - body_at, size);
    EXPECT_TRUE(s->wait_for_log("cut after")) << s->log();
    s3_store_start();
    Client c;
    Response again = c.get(s->url(kBig));
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == bytes);
}

// A token scoped below the repository reaches the store's objects inside its scope only, as it
// does the tree's files.
TEST_F(S3Servers, AScopedTokenDownloadsOnlyInsideItsScope) {
    const fs::path tokens = dir_.path() / "tokens";
    auto new_token = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"token", "new", "--tokens", tokens.string()});
        RunResult r = run_server_to_end(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    };
    const std::string writer = new_token({"--role", "write"});
    const std::string reader = new_token({"--role", "read", "--scope", "windows/inside"});
    auto s = start("a", {"--tokens", tokens.string()});
    ASSERT_TRUE(s->ok());
    Client c;
    for (const char* package : {"inside", "outside"}) {
        Form f =
            upload_form("windows", package, "1.0", "app.msi", std::string("bytes of ") + package);
        ASSERT_EQ(c.post_form(s->url("/t/" + writer + "/packages/upload"), f).status, 201);
    }
    const struct {
        const char* path;
        int status;
    } cases[] = {
        {"/files/windows/inside/1.0/app.msi", 200},
        {"/files/windows/inside/1.0/app.msi.checksum", 200},
        {"/files/windows/outside/1.0/app.msi", 404},
        {"/files/windows/outside/1.0/app.msi.checksum", 404},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        Response r = c.get(s->url("/t/" + reader + k.path));
        EXPECT_EQ(r.status, k.status) << r.body;
        EXPECT_EQ(r.body.find("bytes of outside"), std::string::npos);
    }
}

}  // namespace
