// The server against clients that do not play by the rules: malformed heads and lengths, bodies
// over the limit, slow and idle connections, running out of descriptors, foreign origins and
// hosts, and multipart bodies that a strict reader gets wrong.
#include "server_process.h"
#include "test_index.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

constexpr const char* kPageOrigin = "quorvel://localhost";

class Hostile : public ::testing::Test {
  protected:
    void start(const std::vector<std::string>& extra = {}, const ProcessLimits& limits = {}) {
        server_ = std::make_unique<ServerProcess>(root(), extra, limits);
        ASSERT_TRUE(server_->ok()) << server_->log();
    }
    fs::path root() const { return dir_.path() / "root"; }
    int port() const { return server_->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string head(const std::string& method, const std::string& target,
                     const std::string& fields = "") const {
        return method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + fields + "\r\n";
    }
    std::string upload_head(const Form& f, const std::string& fields) const {
        return head(
            "POST", "/packages/upload",
            "Content-Type: " + f.content_type() + "\r\nOrigin: " + kPageOrigin + "\r\n" + fields);
    }
    // A normal request on a fresh connection: the server still serves.
    void expect_serving() {
        Client c;
        Response r = c.get(server_->url("/packages/filters?"));
        EXPECT_EQ(r.status, 200) << r.error << server_->log();
    }
    std::vector<std::string> package_files() { return qtest::package_files(root()); }
    bool staging_empty() { return fs::is_empty(root() / ".staging"); }

    TempDir dir_;
    std::unique_ptr<ServerProcess> server_;
};

TEST_F(Hostile, EveryMalformedHeadGetsAStatusLineAndAReason) {
    start();
    const std::string big_line = "X-Big: " + std::string(64 * 1024, 'a') + "\r\n";
    std::string many_lines;
    for (int i = 0; i < 20000; ++i)
        many_lines += "X-N: " + std::to_string(i) + "\r\n";
    struct Case {
        std::string what;
        std::string request;
        int status;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"negative length", head("POST", "/packages/sync", "Content-Length: -1\r\n"), 400,
         "Content-Length"},
        {"length past 2^64",
         head("POST", "/packages/sync", "Content-Length: 18446744073709551616\r\n"), 400,
         "Content-Length"},
        {"length in exponent form", head("POST", "/packages/sync", "Content-Length: 1e3\r\n"), 400,
         "Content-Length"},
        {"length with a sign", head("POST", "/packages/sync", "Content-Length: +5\r\n"), 400,
         "Content-Length"},
        {"two different lengths",
         head("POST", "/packages/sync", "Content-Length: 1\r\nContent-Length: 2\r\n"), 400,
         "Content-Length"},
        {"length and chunked",
         head("POST", "/packages/sync", "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n"), 400,
         "Transfer-Encoding"},
        {"unknown transfer coding", head("POST", "/packages/sync", "Transfer-Encoding: gzip\r\n"),
         501, "Transfer-Encoding"},
        {"malformed chunk size",
         head("POST", "/packages/sync", "Transfer-Encoding: chunked\r\n") + "zz\r\n", 400, "chunk"},
        {"64 KiB header line", head("GET", "/packages/filters", big_line), 431, "header line"},
        {"20,000 header lines", head("GET", "/packages/filters", many_lines), 431, "header lines"},
        {"long request target", head("GET", "/packages?" + std::string(10000, 'q')), 414,
         "request line"},
        {"no Host", "GET /packages/filters HTTP/1.1\r\n\r\n", 400, "Host"},
        {"two Hosts", head("GET", "/packages/filters", "Host: localhost\r\n"), 400, "Host"},
        {"header without a colon", head("GET", "/packages/filters", "Broken\r\n"), 400, "colon"},
        {"header name with a blank", head("GET", "/packages/filters", "Bad Name: x\r\n"), 400,
         "header name"},
        {"NUL in a value", head("GET", "/packages/filters", std::string("X: a\0b\r\n", 8)), 400,
         "control character"},
        {"folded header", head("GET", "/packages/filters", "X: a\r\n b\r\n"), 400, "folded"},
        {"other HTTP version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, "HTTP/1.1"},
        {"garbage request line", std::string("\x16\x03\x01\x02\x00\r\n\r\n", 9), 400,
         "request line"},
        // A TLS hello has no line end at all: refused by its first bytes.
        {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01", 6), 400, "request line"},
        {"blank line, then a TLS hello", std::string("\r\n\x16\x03\x01\x02\x00\x01", 8), 400,
         "request line"},
        {"target not a path", head("GET", "evil.example:80"), 400, "target"},
        {"absolute form naming another host", head("GET", "http://evil.example/packages"), 421,
         "not served here"},
        {"absolute form of another scheme", head("GET", "ftp://" + host() + "/packages"), 400,
         "target"},
        {"trailer without a colon",
         head("POST", "/packages/sync", "Transfer-Encoding: chunked\r\n") + "0\r\nBroken\r\n\r\n",
         400, "colon"},
        {"bad percent-encoding", head("GET", "/packages%zz"), 400, "percent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawConnection conn(port());
        ASSERT_TRUE(conn.connected());
        conn.send(c.request);  // the server may answer and close before all of it is taken
        std::string answer = conn.read_answer();
        EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
        EXPECT_NE(body_of(answer).find(c.says), std::string::npos) << body_of(answer);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos);
        EXPECT_TRUE(conn.wait_closed());
    }
    expect_serving();
}

// An absolute-form target is served like its path; a chunked body whose trailer section ends in
// a bare LF leaves the request after it whole.
TEST_F(Hostile, AbsoluteFormAndBareLfTrailersKeepRequestsApart) {
    start({"--seed-demo"});
    RawConnection conn(port());
    ASSERT_TRUE(conn.connected());
    const std::string sync_head =
        head("POST", "/packages/sync",
             "Origin: " + std::string(kPageOrigin) + "\r\nTransfer-Encoding: chunked\r\n");
    ASSERT_TRUE(conn.send(head("GET", "http://" + host() + "/packages/filters?os=linux") +
                          sync_head + "2\r\n{}\r\n0\r\nX-Sum: 1\n\n" +
                          head("GET", "/nowhere/past-trailers", "Connection: close\r\n")));
    std::string filters = conn.read_answer();
    EXPECT_EQ(status_of(filters), 200) << filters;
    EXPECT_NE(body_of(filters).find("debian"), std::string::npos) << body_of(filters);
    std::string sync = conn.read_answer();
    EXPECT_EQ(status_of(sync), 200) << sync;
    std::string after = conn.read_answer();
    EXPECT_EQ(status_of(after), 404) << after;
    EXPECT_NE(body_of(after).find("/nowhere/past-trailers"), std::string::npos) << after;
    EXPECT_TRUE(conn.wait_closed());
}

TEST_F(Hostile, PipelinedRequestsAreAnsweredInOrder) {
    start({"--seed-demo"});
    RawConnection conn(port());
    // Many requests in one write, a body among them: each gets its answer, in order. Answers made
    // at once (404) and on a worker thread (the list) alternate.
    std::string burst;
    for (int i = 0; i < 1000; ++i)
        burst +=
            i % 2 ? head("GET", "/packages?package=kelbo-tools&os=windows&n=" + std::to_string(i))
                  : head("GET", "/nowhere/" + std::to_string(i));
    burst += head("HEAD", "/packages/filters") +
             head("POST", "/packages/sync",
                  "Origin: " + std::string(kPageOrigin) + "\r\nContent-Length: 2\r\n") +
             "{}" + head("GET", "/nowhere", "Connection: close\r\n");
    ASSERT_TRUE(conn.send(burst));
    for (int i = 0; i < 1000; ++i) {
        std::string a = conn.read_answer();
        ASSERT_EQ(status_of(a), i % 2 ? 200 : 404) << i << a;
        ASSERT_NE(body_of(a).find(i % 2 ? "kelbo-tools-0.3.1-win64.zip"
                                        : "/nowhere/" + std::to_string(i)),
                  std::string::npos)
            << i;
    }
    std::string head_answer = conn.read_answer(true);
    EXPECT_EQ(status_of(head_answer), 200);
    EXPECT_TRUE(body_of(head_answer).empty());
    EXPECT_NE(head_answer.find("Content-Length: "), std::string::npos);
    EXPECT_EQ(status_of(conn.read_answer()), 200);
    std::string last = conn.read_answer();
    EXPECT_EQ(status_of(last), 404);
    EXPECT_NE(last.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(conn.wait_closed());
}

TEST_F(Hostile, OversizeBodiesAreRefusedBeforeTheyArrive) {
    start({"--max-upload-bytes", "1048576"});
    Form f = upload_form("windows", "big", "1", "big.bin", "x");
    {
        // 5 GiB declared, nothing sent: the answer comes at once.
        RawConnection conn(port());
        ASSERT_TRUE(conn.send(upload_head(f, "Content-Length: 5368709120\r\n")));
        std::string answer = conn.read_answer();
        EXPECT_EQ(status_of(answer), 413) << answer;
        EXPECT_NE(body_of(answer).find("1048576"), std::string::npos);
        EXPECT_TRUE(conn.wait_closed());
    }
    {
        // A chunked body that keeps coming: refused once it passes the limit, while the client
        // is still sending (it never ends the body).
        RawConnection conn(port());
        ASSERT_TRUE(conn.send(upload_head(f, "Transfer-Encoding: chunked\r\n")));
        std::string body = f.body();
        std::string chunk = std::string(1 << 16, 'y');
        std::string first = body.substr(0, body.find("\r\n\r\n", body.find("name=\"file\"")) + 4);
        auto hex = [](std::size_t n) {
            char b[32];
            std::snprintf(b, sizeof b, "%zx\r\n", n);
            return std::string(b);
        };
        ASSERT_TRUE(conn.send(hex(first.size()) + first + "\r\n"));
        std::string answer;
        std::thread reader([&] { answer = conn.read_answer(); });
        for (int i = 0; i < 64 && conn.send(hex(chunk.size()) + chunk + "\r\n"); ++i) {
        }
        reader.join();
        EXPECT_EQ(status_of(answer), 413) << answer;
        EXPECT_TRUE(conn.wait_closed());
    }
    EXPECT_TRUE(staging_empty());
    EXPECT_TRUE(package_files().empty());
    expect_serving();
}

TEST_F(Hostile, SlowAndIdleClientsAreTimedOut) {
    start({"--header-timeout", "1", "--body-timeout", "1", "--idle-timeout", "1"});
    {
        // Half a head, then nothing.
        RawConnection conn(port());
        ASSERT_TRUE(conn.send("GET /packages/filters HTTP/1.1\r\nHo"));
        std::string answer = conn.read_answer();
        EXPECT_EQ(status_of(answer), 408) << answer;
        EXPECT_TRUE(conn.wait_closed());
    }
    {
        // A head sent one byte at a time keeps the connection no longer than the head's time:
        // the trickle stops when the server closes.
        RawConnection conn(port());
        std::string h = head("GET", "/packages/filters", std::string(200, ' ') + "X: y\r\n");
        std::thread trickle([&] {
            for (char c : h) {
                if (!conn.send(std::string(1, c)))
                    return;
                pollfd p{conn.fd(), POLLIN, 0};
                if (::poll(&p, 1, 50) > 0)
                    return;  // the answer is there
            }
        });
        std::string answer = conn.read_answer();
        trickle.join();
        EXPECT_EQ(status_of(answer), 408) << answer;
    }
    {
        // 1 GiB declared, 1 MiB sent, then a pause: refused, and its staged file goes.
        Form f = upload_form("windows", "slow", "1", "slow.bin", "x");
        std::string body = f.body();
        std::string start_of_file =
            body.substr(0, body.find("\r\n\r\n", body.find("name=\"file\"")) + 4);
        RawConnection conn(port());
        ASSERT_TRUE(conn.send(upload_head(f, "Content-Length: 1073741824\r\n") + start_of_file +
                              std::string(1 << 20, 'z')));
        std::string answer = conn.read_answer();
        EXPECT_EQ(status_of(answer), 408) << answer;
        EXPECT_TRUE(conn.wait_closed());
        EXPECT_TRUE(staging_empty());
    }
    {
        // An idle connection is closed.
        RawConnection conn(port());
        EXPECT_TRUE(conn.wait_closed());
    }
    expect_serving();
}

// Clients that ask for a large list and then read nothing (or next to nothing) hold the one kept
// answer between them, not an answer each.
TEST_F(Hostile, ReadersThatDoNotReadALargeListShareOneAnswer) {
    start();
    {
        SqliteDb db = open_sqlite_index(root());
        ASSERT_TRUE(db);
        ASSERT_EQ(sqlite3_exec(db.get(),
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 20000) INSERT INTO packages (os, package, version, "
                               "filename, checksum_filename, stored_path, sha256, size) SELECT "
                               "'windows', 'big', '1.' || i, 'big-1.' || i || '.msi', 'big-1.' || "
                               "i || '.msi.checksum', 'windows/big/1.' || i || '/big-1.' || i || "
                               "'.msi', printf('%064d', i), i FROM n",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(db.get());
    }
    const std::string target = "/packages?os=windows&package=big";
    Client client;
    const std::size_t answer_bytes = client.get(server_->url(target)).body.size();
    ASSERT_GT(answer_bytes, 5u << 20);
    [[maybe_unused]] const std::optional<std::uint64_t> before = server_->memory_kib("RssAnon");

    std::vector<std::unique_ptr<RawConnection>> readers;
    for (int i = 0; i < 12; ++i) {
        readers.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(readers.back()->send(head("GET", target)));
    }
    // Each answer has begun: its head has arrived.
    for (auto& r : readers) {
        std::string got;
        while (got.find("\r\n\r\n") == std::string::npos) {
            pollfd p{r->fd(), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 30000), 1) << "no answer to a list request";
            char buf[4096];
            ssize_t n = ::recv(r->fd(), buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(status_of(got), 200) << got.substr(0, 200);
    }
#ifndef QUORVEL_SANITIZED  // the sanitizer's quarantine keeps freed blocks
    const std::optional<std::uint64_t> after = server_->memory_kib("RssAnon");
    ASSERT_TRUE(before && after) << "no RssAnon in the server's /proc status";
    EXPECT_LT(*after, *before + 2 * answer_bytes / 1024)
        << "anonymous memory in KiB, before the readers " << *before << ", an answer "
        << answer_bytes / 1024;
#endif
    readers.clear();
    expect_serving();
}

TEST_F(Hostile, AcceptsAgainAfterRunningOutOfDescriptors) {
    // A low descriptor limit and no connection limit below it: the idle connections use up
    // every descriptor.
    start({"--max-connections", "1000"}, {.max_descriptors = 64u, .max_file_bytes = std::nullopt});
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 100; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    // A request that waits in the queue while no descriptor is free...
    Response waiting;
    std::thread t([&] {
        Client c;
        waiting = c.get(server_->url("/packages/filters?"));
    });
    // The log shows that the descriptors did run out.
    ASSERT_TRUE(server_->wait_for_log("cannot accept connections")) << server_->log();
    // ...is served once they are given back.
    idle.clear();
    t.join();
    EXPECT_EQ(waiting.status, 200) << waiting.error << server_->log();
    expect_serving();
}

TEST_F(Hostile, AFullDiskIsAnsweredWith507AndLeavesNothing) {
    // Files may not grow past 1 MiB: the staged file of a 2 MiB upload cannot be written.
    start({}, {.max_descriptors = std::nullopt, .max_file_bytes = 1u << 20});
    Client client;
    Form big = upload_form("windows", "big", "1", "big.bin", std::string(2 << 20, 'b'));
    Response r = client.post(server_->url("/packages/upload"), big.content_type(), big.body());
    EXPECT_EQ(r.status, 507) << r.body << r.error;
    EXPECT_NE(r.body.find("not enough space"), std::string::npos) << r.body;
    EXPECT_TRUE(staging_empty());
    Form small = upload_form("windows", "small", "1", "small.bin", "fits");
    EXPECT_EQ(
        client.post(server_->url("/packages/upload"), small.content_type(), small.body()).status,
        201);
    EXPECT_EQ(package_files(), (std::vector<std::string>{"windows/small/1/small.bin",
                                                         "windows/small/1/small.bin.checksum"}));
}

TEST_F(Hostile, AtTheConnectionLimitIdleConnectionsMakeRoom) {
    start({"--max-connections", "4"});
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(std::make_unique<RawConnection>(port()));
    expect_serving();
    // A connection with a request under way is not the one that goes.
    RawConnection busy(port());
    ASSERT_TRUE(busy.send("GET /packages/filters HTTP/1.1\r\n"));
    for (int i = 0; i < 4; ++i)
        expect_serving();
    ASSERT_TRUE(busy.send("Host: " + host() + "\r\n\r\n"));
    EXPECT_EQ(status_of(busy.read_answer()), 200);
}

// One address holding many connections does not lock out the others: past its cap its new
// connections are refused with 503, while another address is served.
TEST_F(Hostile, APeerOverItsConnectionCapIsRefusedWhileOthersAreServed) {
    start({"--max-connections-per-peer", "3"});
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawConnection>(port(), "127.0.0.3"));
        ASSERT_TRUE(held.back()->connected()) << i;
    }
    RawConnection over(port(), "127.0.0.3");
    ASSERT_TRUE(over.connected());
    const std::string refused = over.read_answer();
    EXPECT_EQ(status_of(refused), 503) << refused;
    EXPECT_NE(body_of(refused).find("too many connections from this address"), std::string::npos)
        << refused;
    EXPECT_TRUE(over.wait_closed());

    RawConnection other(port(), "127.0.0.2");
    ASSERT_TRUE(other.send(head("GET", "/packages/filters?")));
    EXPECT_EQ(status_of(other.read_answer()), 200);
    // The held connections are served, and once one closes the address may connect again.
    ASSERT_TRUE(held[0]->send(head("GET", "/packages/filters?")));
    EXPECT_EQ(status_of(held[0]->read_answer()), 200);
    held[1].reset();
    bool served_again = false;
    // The server notices the close on one of its next turns: ask until it has (each try is
    // answered, at once).
    for (int tries = 0; !served_again; ++tries) {
        ASSERT_LT(tries, 10000) << "the address never got a connection again";
        RawConnection again(port(), "127.0.0.3");
        ASSERT_TRUE(again.send(head("GET", "/packages/filters?")));
        const int status = status_of(again.read_answer());
        ASSERT_TRUE(status == 200 || status == 503) << status;
        served_again = status == 200;
    }
}

// A trusted proxy's address is not one client: its connections (one per request under way, as
// nginx opens them) are not capped per address, while an untrusted address still is, and the
// limit on connections as a whole still holds for the proxy's too.
TEST_F(Hostile, ATrustedProxyIsNotCappedAsOneAddressButTheConnectionLimitHolds) {
    constexpr int kCap = 3, kLimit = 12;
    start({"--trusted-proxy", "127.0.0.3", "--max-connections-per-peer", std::to_string(kCap),
           "--max-connections", std::to_string(kLimit)});
    struct Case {
        const char* source;
        int connections;
        int served;  // of them, in order; the rest are refused at once with 503
    };
    const Case cases[] = {
        {"127.0.0.3", 3 * kCap, 3 * kCap},  // the trusted proxy
        {"127.0.0.4", kCap + 1, kCap},      // an address that is not
    };
    std::vector<std::unique_ptr<RawConnection>> held;
    for (const Case& c : cases) {
        std::vector<RawConnection*> opened;
        for (int i = 0; i < c.connections; ++i) {
            held.push_back(std::make_unique<RawConnection>(port(), c.source));
            ASSERT_TRUE(held.back()->connected()) << c.source << " " << i;
            opened.push_back(held.back().get());
        }
        for (int i = 0; i < c.connections; ++i) {
            if (i < c.served) {
                ASSERT_TRUE(opened[i]->send(
                    head("GET", "/packages/filters?",
                         "X-Forwarded-For: 198.51.100." + std::to_string(i + 1) + "\r\n")));
                EXPECT_EQ(status_of(opened[i]->read_answer()), 200) << c.source << " " << i;
            } else {
                const std::string refused = opened[i]->read_answer();
                EXPECT_EQ(status_of(refused), 503) << c.source << " " << i << ": " << refused;
            }
        }
    }
    held.clear();
    // The proxy alone at the limit (a server of its own, holding nothing else): the connection
    // that has waited longest for a request makes room for the next, as for any client; the
    // server never holds more than the limit.
    server_.reset();
    start({"--trusted-proxy", "127.0.0.3", "--max-connections-per-peer", std::to_string(kCap),
           "--max-connections", std::to_string(kLimit)});
    std::vector<std::unique_ptr<RawConnection>> proxy;
    for (int i = 0; i < kLimit + 1; ++i) {
        proxy.push_back(std::make_unique<RawConnection>(port(), "127.0.0.3"));
        ASSERT_TRUE(proxy.back()->connected()) << i;
        // Each is served once (so the server has taken it in) before the next comes.
        ASSERT_TRUE(proxy.back()->send(head("GET", "/packages/filters?")));
        ASSERT_EQ(status_of(proxy.back()->read_answer()), 200) << i;
    }
    EXPECT_TRUE(proxy.front()->wait_closed()) << "more than " << kLimit << " connections held";
}

// At the connection limit a connection makes room only when closing it loses nothing: a request
// that has arrived but is not yet read is answered, even when every connection holds one.
TEST_F(Hostile, AConnectionWhoseRequestHasArrivedIsNeverClosedToMakeRoom) {
    start({"--max-connections", "2"});
    // Stopped, the server accepts nothing while the requests arrive in the sockets.
    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    int st = 0;
    ASSERT_EQ(::waitpid(server_->pid(), &st, WUNTRACED), server_->pid());
    ASSERT_TRUE(WIFSTOPPED(st));
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(waiting.back()->connected()) << i;
        ASSERT_TRUE(
            waiting.back()->send(head("GET", "/packages/filters?", "Connection: close\r\n")))
            << i;
    }
    ASSERT_EQ(::kill(server_->pid(), SIGCONT), 0);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const std::string answer = waiting[i]->read_answer();
        EXPECT_EQ(status_of(answer), 200) << "connection " << i << ": " << answer << server_->log();
    }
}

// Parts of an upload form that the upload does not name are read and dropped: many clients
// sending them and stalling hold little memory. Each client here stalls inside its file part,
// once the server has read its unknown parts (its staged file shows that it has).
TEST_F(Hostile, UnknownFormPartsAreNotKept) {
    start();
    constexpr int kClients = 24;
    constexpr int kUnknownParts = 40;  // 2.5 MiB of each client's form
    const Form shape = upload_form("windows", "kelbo", "1", "k.msi", "x");
    const std::string delimiter = "--" + shape.boundary + "\r\n";
    std::string stalled;
    for (int i = 0; i < kUnknownParts; ++i)
        stalled += delimiter + "Content-Disposition: form-data; name=\"note" + std::to_string(i) +
                   "\"\r\n\r\n" + std::string(64 * 1024, 'n') + "\r\n";
    stalled +=
        delimiter + "Content-Disposition: form-data; name=\"file\"; filename=\"k.msi\"\r\n\r\nx";
#ifndef QUORVEL_SANITIZED  // the sanitizer's quarantine keeps freed blocks
    const std::optional<std::uint64_t> before = server_->memory_kib("RssAnon");
#endif
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(clients.back()->send(
            upload_head(shape, "Content-Length: " + std::to_string(64 << 20) + "\r\n") + stalled))
            << i;
    }
    ASSERT_TRUE(wait_in_folder(root() / ".staging",
                               [&] {
                                   return files_under(root() / ".staging").size() ==
                                          static_cast<std::size_t>(kClients);
                               }))
        << files_under(root() / ".staging").size() << server_->log();
#ifndef QUORVEL_SANITIZED
    const std::optional<std::uint64_t> after = server_->memory_kib("RssAnon");
    ASSERT_TRUE(before && after) << "no RssAnon in the server's /proc status";
    // Kept, the unknown parts would be 60 MiB.
    EXPECT_LT(*after, *before + 16 * 1024)
        << "anonymous memory in KiB, before the clients " << *before;
#endif
    clients.clear();
    ASSERT_TRUE(wait_in_folder(root() / ".staging", [&] { return staging_empty(); }))
        << files_under(root() / ".staging").size() << server_->log();
    expect_serving();
}

// Clients that stall in forms full of unknown parts and then leave, round after round: the memory
// their requests held comes back each time (within a few MiB of the start), whatever threads it
// was freed on.
TEST_F(Hostile, MemoryComesBackAfterRoundsOfStalledForms) {
    start();
    constexpr int kClients = 64;
    constexpr int kUnknownParts = 63;  // 4 MiB of each client's form
    constexpr int kRounds = 2;
    constexpr std::uint64_t kSlackKib = 8 * 1024;
    const Form shape = upload_form("windows", "kelbo", "1", "k.msi", "x");
    const std::string delimiter = "--" + shape.boundary + "\r\n";
    std::string stalled;
    for (int i = 0; i < kUnknownParts; ++i)
        stalled += delimiter + "Content-Disposition: form-data; name=\"note" + std::to_string(i) +
                   "\"\r\n\r\n" + std::string(64 * 1024, 'n') + "\r\n";
    stalled +=
        delimiter + "Content-Disposition: form-data; name=\"file\"; filename=\"k.msi\"\r\n\r\nx";
    expect_serving();
    const std::optional<std::uint64_t> start_kib = server_->memory_kib("VmRSS");
    ASSERT_TRUE(start_kib) << "no VmRSS in the server's /proc status";
    (void)kSlackKib;
    for (int round = 1; round <= kRounds; ++round) {
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<RawConnection>(port()));
            ASSERT_TRUE(clients.back()->send(
                upload_head(shape, "Content-Length: " + std::to_string(64 << 20) + "\r\n") +
                stalled))
                << i;
        }
        ASSERT_TRUE(wait_in_folder(root() / ".staging",
                                   [&] {
                                       return files_under(root() / ".staging").size() ==
                                              static_cast<std::size_t>(kClients);
                                   }))
            << files_under(root() / ".staging").size() << server_->log();
        clients.clear();
        ASSERT_TRUE(wait_in_folder(root() / ".staging", [&] { return staging_empty(); }))
            << files_under(root() / ".staging").size() << server_->log();
#ifndef QUORVEL_SANITIZED  // the sanitizer's quarantine keeps freed blocks
        // The server gives freed memory back on its once-a-second tick: asked again, serving
        // requests meanwhile, for a while at most.
        std::uint64_t now_kib = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            expect_serving();
            now_kib = server_->memory_kib("VmRSS").value_or(0);
        } while (now_kib > *start_kib + kSlackKib && std::chrono::steady_clock::now() < deadline);
        EXPECT_LE(now_kib, *start_kib + kSlackKib)
            << "round " << round << ": resident KiB, " << *start_kib << " at the start";
#endif
        expect_serving();
    }
}

// Unknown parts change no answer; the text parts one form may hold together are bounded.
TEST_F(Hostile, FormTextPartsAreBoundedTogether) {
    start();
    Client client;
    const std::string text(64 * 1024, 't');
    struct Case {
        std::string what;
        Form form;
        int status;
        std::string says;
    };
    auto with_notes = [](Form f) {
        for (int i = 0; i < 8; ++i)
            f.text("note" + std::to_string(i), std::string(64 * 1024, 'n'));
        return f;
    };
    const std::vector<Case> cases = {
        {"unknown parts among the upload's",
         with_notes(upload_form("windows", "a", "1", "a.msi", "a")), 201,
         "stored windows/a/1/a.msi"},
        {"an unknown part given twice",
         upload_form("windows", "b", "1", "b.msi", "b").text("note", "1").text("note", "2"), 400,
         "the part \"note\" is given twice"},
        {"ignored parts of 64 KiB each",
         upload_form("windows", "c", "1", "c.msi", "c").text("distro", text).text("release", text),
         201, "stored windows/c/1/c.msi"},
        {"three text parts of 64 KiB",
         upload_form("windows", "d", "1", "d.msi", "d")
             .text("distro", text)
             .text("release", text)
             .remove("version")
             .text("version", text),
         400, "the text parts of the form are longer than 196608 bytes together"},
    };
    for (const auto& c : cases) {
        Response r =
            client.post_form(server_->url("/packages/upload"), c.form, {{"Origin", kPageOrigin}});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body << r.error;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << c.what << ": " << r.body;
    }
}

// All requests together hold at most --max-request-memory; one over it gets 503 and the memory
// is given back, so the next is served.
TEST_F(Hostile, RequestsOverTheMemoryBudgetGet503) {
    start({"--max-request-memory", "100000"});
    Client client;
    Form over = upload_form("windows", "a", "1", "a.msi", "a")
                    .text("distro", std::string(64 * 1024, 'd'))
                    .text("release", std::string(40000, 'r'));
    Response r =
        client.post_form(server_->url("/packages/upload"), over, {{"Origin", kPageOrigin}});
    EXPECT_EQ(r.status, 503) << r.body << r.error;
    EXPECT_NE(r.body.find("send the upload again later"), std::string::npos) << r.body;
    for (int i = 0; i < 3; ++i) {
        Form fits = upload_form("windows", "a", std::to_string(i), "a.msi", "a")
                        .text("distro", std::string(64 * 1024, 'd'));
        r = client.post_form(server_->url("/packages/upload"), fits, {{"Origin", kPageOrigin}});
        EXPECT_EQ(r.status, 201) << i << ": " << r.body << r.error;
    }
    EXPECT_TRUE(staging_empty());
}

TEST_F(Hostile, ForeignOriginsMayNotChangeDataAndForeignHostsAreRefused) {
    start({"--allow-host", "repo.example"});
    Client client;
    Form f = upload_form("windows", "kelbo", "1.0", "k.msi", "bytes");
    struct Case {
        std::string what;
        std::function<Response()> send;
        int status;
    };
    const std::vector<Case> cases = {
        {"upload from a foreign page",
         [&] {
             return client.post(server_->url("/packages/upload"), f.content_type(), f.body(),
                                {{"Origin", "http://evil.example"}});
         },
         403},
        {"sync from a foreign page",
         [&] {
             return client.post(server_->url("/packages/sync"), "", "",
                                {{"Origin", "http://evil.example"}});
         },
         403},
        {"sync from an opaque origin",
         [&] {
             return client.post(server_->url("/packages/sync"), "", "", {{"Origin", "null"}});
         },
         403},
        {"read from a foreign page (the browser withholds the answer)",
         [&] {
             return client.get(server_->url("/packages/filters?"),
                               {{"Origin", "http://evil.example"}});
         },
         200},
        {"rebound name",
         [&] {
             return client.get(server_->url("/packages/filters?"), {{"Host", "evil.example:8080"}});
         },
         421},
        {"rebound name on a sync",
         [&] {
             return client.post(server_->url("/packages/sync"), "", "", {{"Host", "evil.example"}});
         },
         421},
        {"localhost",
         [&] {
             return client.get(server_->url("/packages/filters?"), {{"Host", "localhost:1"}});
         },
         200},
        {"allowed name",
         [&] {
             return client.get(server_->url("/packages/filters?"), {{"Host", "Repo.Example:8080"}});
         },
         200},
        {"IPv6 literal",
         [&] {
             return client.get(server_->url("/packages/filters?"), {{"Host", "[::1]:8080"}});
         },
         200},
        {"the page's own upload",
         [&] {
             return client.post(server_->url("/packages/upload"), f.content_type(), f.body(),
                                {{"Origin", kPageOrigin}});
         },
         201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Response r = c.send();
        EXPECT_EQ(r.status, c.status) << r.body << r.error;
        EXPECT_FALSE(r.body.empty());
    }
    EXPECT_EQ(package_files(), (std::vector<std::string>{"windows/kelbo/1.0/k.msi",
                                                         "windows/kelbo/1.0/k.msi.checksum"}));
}

TEST_F(Hostile, MultipartEdges) {
    start();
    Client client;
    const std::string boundary = Form().boundary;
    auto post = [&](const Form& f) {
        return client.post(server_->url("/packages/upload"), f.content_type(), f.body());
    };
    // The boundary inside the file's bytes is data unless it is a whole delimiter line.
    const std::vector<std::string> tricky = {
        "abc--" + boundary + "--\r\nmore",
        "\n--" + boundary + "\r\n",
        "\r--" + boundary + "--",
        "--" + boundary.substr(0, 10) + "\r\n--" + boundary.substr(0, 20),
        "ends with a partial delimiter\r\n--" + boundary.substr(0, boundary.size() - 1),
        "a line that begins like a delimiter\r\n--" + boundary + "x but goes on",
    };
    for (std::size_t i = 0; i < tricky.size(); ++i) {
        SCOPED_TRACE(i);
        std::string name = "t" + std::to_string(i) + ".bin";
        Response r = post(upload_form("windows", "tricky", "1", name, tricky[i]));
        EXPECT_EQ(r.status, 201) << r.body;
        EXPECT_EQ(read_file(root() / "windows/tricky/1" / name), tricky[i]);
    }

    // The longest file name whose checksum file's name still fits in 255 bytes.
    std::string longest(246, 'n');
    EXPECT_EQ(post(upload_form("windows", "long", "1", longest, "x")).status, 201);
    Response too_long = post(upload_form("windows", "long", "1", longest + "n", "x"));
    EXPECT_EQ(too_long.status, 400);
    EXPECT_NE(too_long.body.find("at most 246 bytes"), std::string::npos) << too_long.body;

    // Malformed part headers: each refused with a reason, nothing stored, nothing staged.
    Form good = upload_form("windows", "bad", "1", "b.bin", "x");
    auto with_os_header = [&](const std::string& header) {
        std::string body = good.body();
        std::string from = "Content-Disposition: form-data; name=\"os\"";
        body.replace(body.find(from), from.size(), header);
        return client.post(server_->url("/packages/upload"), good.content_type(), body);
    };
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"Content-Disposition: =x; name=\"os\"", "Content-Disposition"},
        {"Content-Disposition: attachment; name=\"os\"", "not form-data"},
        {"Content-Disposition: form-data; name=\"os", "Content-Disposition"},
        {"Content-Disposition: form-data; name=\"os\"; name=\"os\"", "Content-Disposition"},
        {"Content-Disposition: form-data", "no name"},
        {"X-Other: 1", "no Content-Disposition"},
        {"No colon here", "header line"},
    };
    for (const auto& [header, says] : bad) {
        SCOPED_TRACE(header);
        Response r = with_os_header(header);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find(says), std::string::npos) << r.body;
    }
    std::string cut = good.body();
    cut.resize(cut.size() - 10);
    Response truncated = client.post(server_->url("/packages/upload"), good.content_type(), cut);
    EXPECT_EQ(truncated.status, 400);
    EXPECT_NE(truncated.body.find("closing delimiter"), std::string::npos) << truncated.body;
    EXPECT_TRUE(staging_empty());
    EXPECT_EQ(package_files().size(), tricky.size() * 2 + 2);
}

}  // namespace
