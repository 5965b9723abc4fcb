// The server with access tokens, as a process: tokens made by the program itself, requests with
// and without them, and every output searched for the tokens afterwards.
#include "server_process.h"
#include "token_targets.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cctype>
#include <csignal>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

constexpr const char* kPageOrigin = "quorvel://localhost";
const std::string kStored = "windows/kelbo-core/1.0.0/kelbo-core-1.0.0.msi";

// Makes a token with the program; the token (its one line of output without the line feed).
std::string new_token(const fs::path& file, const std::string& role) {
    RunResult r = run_server_to_end({"token", "new", "--role", role, "--tokens", file.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    return r.out.substr(0, r.out.find('\n'));
}

class TokenServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_token = new_token(tokens(), "write");
        read_token = new_token(tokens(), "read");
        ASSERT_GE(write_token.size(), 43u);
        ASSERT_NE(write_token, read_token);
    }
    void start(std::vector<std::string> extra = {}, const ProcessLimits& limits = {}) {
        extra.insert(extra.begin(), {"--tokens", tokens().string()});
        server_ = std::make_unique<ServerProcess>(dir_.path() / "root", extra, limits);
        ASSERT_TRUE(server_->ok()) << server_->log();
    }
    fs::path tokens() const { return dir_.path() / "tokens"; }
    std::string url(const std::string& token, const std::string& rest) const {
        return server_->url(token.empty() ? rest : "/t/" + token + rest);
    }
    // Fails the test when `text` holds either token, or a long piece of one.
    void expect_no_token(const std::string& text, const std::string& where) const {
        for (const std::string& t : {write_token, read_token})
            EXPECT_EQ(text.find(t.substr(0, 16)), std::string::npos)
                << where << " holds a token" << (text.size() < 4096 ? ": " + text : "");
    }

    TempDir dir_;
    Client client_;
    std::unique_ptr<ServerProcess> server_;
    std::string write_token, read_token;
};

TEST_F(TokenServerTest, EveryRequestNeedsATokenAndWritesNeedAWriteToken) {
    struct stat st {};
    ASSERT_EQ(::stat(tokens().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    expect_no_token(read_file(tokens()), "the token file");
    start();

    const std::string W = write_token, R = read_token;
    const std::map<std::string, std::string> page = {{"Origin", kPageOrigin}};
    auto bearer = [](const std::string& t) {
        return std::map<std::string, std::string>{{"Authorization", "Bearer " + t},
                                                  {"Origin", kPageOrigin}};
    };
    Form form = upload_form("windows", "kelbo-core", "1.0.0", "kelbo-core-1.0.0.msi", "bytes");
    std::vector<Response> answers;

    // Write, list and sync as the page does, with the token in the endpoint.
    Response stored =
        client_.post(url(W, "/packages/upload"), form.content_type(), form.body(), page);
    EXPECT_EQ(stored.status, 201) << stored.body;
    EXPECT_EQ(stored.header("access-control-allow-origin"), kPageOrigin);
    answers.push_back(stored);
    Response listed = client_.get(url(R, "/packages?package=kelbo-core"), page);
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find("kelbo-core-1.0.0.msi"), std::string::npos) << listed.body;
    answers.push_back(listed);

    struct Case {
        std::string what, method, url;
        std::map<std::string, std::string> headers;
        int status;
    };
    const Case cases[] = {
        {"filters with a read token", "GET", url(R, "/packages/filters"), page, 200},
        {"sync with a write token", "POST", url(W, "/packages/sync"), page, 200},
        {"sync with a read token", "POST", url(R, "/packages/sync"), page, 403},
        {"upload with a read token", "POST", url(R, "/packages/upload"), page, 403},
        {"list without a token", "GET", url("", "/packages?package=kelbo-core"), page, 401},
        {"filters with a wrong token", "GET", url(W + "x", "/packages/filters"), page, 401},
        {"sync without a token", "POST", url("", "/packages/sync"), page, 401},
        {"list with a bearer read token", "GET", url("", "/packages?package=a"), bearer(R), 200},
        {"sync with a bearer write token", "POST", url("", "/packages/sync"), bearer(W), 200},
        {"sync with a bearer read token", "POST", url("", "/packages/sync"), bearer(R), 403},
        {"an unknown path with a token", "GET", url(R, "/nothing"), page, 404},
        {"an unknown path without one", "GET", url("", "/nothing"), page, 401},
        {"the wrong method", "GET", url(R, "/packages/sync"), page, 405},
        // The reads below a prefix, routed by the target as sent, past the token.
        {"a download with a token", "GET", url(R, "/files/" + kStored), page, 200},
        {"a download with a bearer token", "GET", url("", "/files/" + kStored), bearer(R), 200},
        {"a download without one", "GET", url("", "/files/" + kStored), page, 401},
        {"the key with a token", "GET", url(R, "/keys/archive.asc"), page, 200},
    };
    for (const Case& c : cases) {
        Response r = c.method == "GET" ? client_.get(c.url, c.headers)
                                       : client_.post(c.url, "", "", c.headers);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(r.header("access-control-allow-origin"), kPageOrigin) << c.what;
        EXPECT_EQ(r.header("www-authenticate"), r.status == 401 ? "Bearer" : "") << c.what;
        if (r.status == 401 || r.status == 403) {
            // One line naming no path.
            EXPECT_EQ(r.body.find('\n'), r.body.size() - 1) << c.what << ": " << r.body;
            EXPECT_EQ(r.body.find('/'), std::string::npos) << c.what << ": " << r.body;
        }
        answers.push_back(r);
    }

    // An absolute-form target, as sent to a proxy, is served like its path: the token after the
    // authority is taken out the same way, and the reads below a prefix are found.
    for (const std::string& path : {std::string("/packages/filters"), "/files/" + kStored}) {
        RawConnection conn(server_->port());
        ASSERT_TRUE(conn.connected());
        const std::string host = "127.0.0.1:" + std::to_string(server_->port());
        ASSERT_TRUE(conn.send("GET http://" + host + "/t/" + R + path +
                              " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
        const std::string answer = conn.read_answer();
        EXPECT_EQ(status_of(answer), 200) << path << ": " << answer;
        expect_no_token(answer, "an answer to an absolute-form target");
    }

    // The preflight of an endpoint with a token is answered as any preflight.
    const std::map<std::string, std::string> asking = {
        {"Origin", kPageOrigin},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "content-type"}};
    Response with_token = client_.options(url(W, "/packages/upload"), asking);
    Response plain = client_.options(url("", "/packages/upload"), asking);
    EXPECT_EQ(with_token.status, 204);
    for (const char* h : {"access-control-allow-origin", "access-control-allow-methods",
                          "access-control-allow-headers", "access-control-max-age"}) {
        EXPECT_FALSE(with_token.header(h).empty()) << h;
        EXPECT_EQ(with_token.header(h), plain.header(h)) << h;
    }
    answers.push_back(with_token);

    for (const Response& r : answers) {
        expect_no_token(r.body, "an answer");
        for (const auto& [name, value] : r.headers)
            expect_no_token(value, "the answer header " + name);
    }
    ASSERT_EQ(server_->stop(SIGTERM), 0);
    const std::string log = server_->log();
    expect_no_token(log, "the log");
    EXPECT_NE(log.find("\"POST /t/\u2026/packages/upload\" 201"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /packages?package=kelbo-core\" 401"), std::string::npos) << log;
}

// Whatever the target holds and wherever it holds it, neither the log nor an answer holds the
// token: not the forms the gate takes apart only, but every spelling a target could give it.
TEST_F(TokenServerTest, NoTargetOfAnyFormPutsTheTokenIntoTheLogOrAnAnswer) {
    start();
    const std::string T = write_token;
    // Any 16 characters of the token in a row, as sent or percent-encoded.
    auto holds_token = [&](const std::string& text) {
        for (std::size_t at = 0; at + 16 <= T.size(); ++at)
            if (text.find(T.substr(at, 16)) != std::string::npos ||
                text.find(percent_encoded(T.substr(at, 16))) != std::string::npos)
                return true;
        return false;
    };
    std::vector<TokenTarget> forms = token_targets(T);
    forms.push_back({"an absolute form", "http://" + std::string("127.0.0.1:") +
                                             std::to_string(server_->port()) + "//t/" + T +
                                             "/packages/filters"});
    forms.push_back(
        {"an absolute form, /t/ twice",
         "http://127.0.0.1:" + std::to_string(server_->port()) + "/t/" + T + "/t/" + T + "/x"});
    int n = 0;
    for (const TokenTarget& f : forms) {
        // Each from an address of its own: the failures are not slowed (429) but answered.
        const std::string source = "127.0.1." + std::to_string(++n);
        RawConnection c(server_->port(), source.c_str());
        ASSERT_TRUE(c.send("GET " + f.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server_->port()) + "\r\nConnection: close\r\n\r\n"))
            << f.what;
        const std::string answer = c.read_answer();
        EXPECT_NE(status_of(answer), 0) << f.what << ": no answer";
        EXPECT_NE(status_of(answer), 429) << f.what;
        EXPECT_FALSE(holds_token(answer)) << f.what << " (" << f.target << "): " << answer;
    }
    // The valid token itself still opens the route, in its one form.
    EXPECT_EQ(client_.get(url(T, "/packages/filters")).status, 200);
    ASSERT_EQ(server_->stop(SIGTERM), 0);
    const std::string log = server_->log();
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_FALSE(holds_token(line)) << "the log: " << line;
    EXPECT_NE(log.find("\"GET /%74/\u2026/packages/filters\" 401"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET //t/\u2026/packages/filters\" 401"), std::string::npos) << log;
}

// A token in the path or as Bearer is at least 16 characters and not spelt as a SHA-256 digest:
// any other is never taken, since the logs and answers mask only runs that long and keep digests.
TEST_F(TokenServerTest, ATokenTheLogsWouldShowIsNeverTaken) {
    const std::vector<std::string> shown = {"abcdefghijklmno",  // 15 characters
                                            std::string(64, 'a'), sha256_hex("a digest")};
    std::string upper = sha256_hex("a digest");
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<std::string> taken = {"abcdefghijklmnop", upper};
    for (const auto* list : {&shown, &taken})
        for (const std::string& t : *list)
            std::ofstream(tokens(), std::ios::app) << sha256_hex(t) << " read\n";
    start();
    for (const std::string& t : shown) {
        EXPECT_EQ(client_.get(url(t, "/packages/filters")).status, 401) << t;
        EXPECT_EQ(client_.get(server_->url("/packages/filters"), {{"Authorization", "Bearer " + t}})
                      .status,
                  401)
            << t;
    }
    // One character more, or the digest's digits in upper case, and the token is taken.
    for (const std::string& t : taken)
        EXPECT_EQ(client_.get(url(t, "/packages/filters")).status, 200) << t;
}

TEST_F(TokenServerTest, APeerThatKeepsFailingIsSlowedAndTheLogNamesTheClientBehindTheProxy) {
    start({"--trusted-proxy", "127.0.0.1"});
    auto from = [](const std::string& client) {
        return std::map<std::string, std::string>{{"X-Forwarded-For", client}};
    };
    int refused = 0;
    for (int i = 0; i < 100 && refused != 429; ++i)
        refused =
            client_.get(url("guess" + std::to_string(i), "/packages/filters"), from("198.51.100.7"))
                .status;
    EXPECT_EQ(refused, 429);
    // Slowed whatever it sends now; another client behind the same proxy is not.
    EXPECT_EQ(client_.get(url(read_token, "/packages/filters"), from("198.51.100.7")).status, 429);
    EXPECT_EQ(client_.get(url(read_token, "/packages/filters"), from("198.51.100.8")).status, 200);
    // Who comes straight from the proxy's address without a forwarded client is the proxy.
    EXPECT_EQ(client_.get(url(read_token, "/packages/filters")).status, 200);
    ASSERT_EQ(server_->stop(SIGTERM), 0);
    const std::string log = server_->log();
    EXPECT_NE(log.find("198.51.100.7 \"GET /t/\u2026/packages/filters\" 429"), std::string::npos)
        << log;
    EXPECT_NE(log.find("198.51.100.8 \"GET /t/\u2026/packages/filters\" 200"), std::string::npos)
        << log;
    EXPECT_NE(log.find("127.0.0.1 \"GET /t/\u2026/packages/filters\" 200"), std::string::npos)
        << log;
}

// The server started inside it may dump core there (the working folder and the core size limit
// are inherited); both are put back afterwards.
class CoreDumpsInto {
  public:
    explicit CoreDumpsInto(const fs::path& dir) : previous_dir_(fs::current_path()) {
        ::getrlimit(RLIMIT_CORE, &previous_limit_);
        rlimit allowed{RLIM_INFINITY, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_CORE, &allowed) != 0) {
            allowed.rlim_cur = allowed.rlim_max = previous_limit_.rlim_max;
            ::setrlimit(RLIMIT_CORE, &allowed);
        }
        fs::current_path(dir);
    }
    ~CoreDumpsInto() {
        fs::current_path(previous_dir_);
        ::setrlimit(RLIMIT_CORE, &previous_limit_);
    }
    CoreDumpsInto(const CoreDumpsInto&) = delete;
    CoreDumpsInto& operator=(const CoreDumpsInto&) = delete;

  private:
    fs::path previous_dir_;
    rlimit previous_limit_{};
};

TEST_F(TokenServerTest, ACrashLeavesNoCoreToReadTokensFrom) {
    TempDir cwd;
    {
        CoreDumpsInto here(cwd.path());
        start();
    }
    Form form = upload_form("windows", "kelbo-core", "1.0.0", "kelbo-core-1.0.0.msi", "bytes");
    EXPECT_EQ(client_
                  .post(url(write_token, "/packages/upload"), form.content_type(), form.body(),
                        {{"Origin", kPageOrigin}})
                  .status,
              201);
    EXPECT_EQ(client_.get(url("", "/packages/filters"), {{"Authorization", "Bearer " + read_token}})
                  .status,
              200);
    server_->stop(SIGSEGV);
    for (const std::string& file : files_under(cwd.path()))
        expect_no_token(read_file(cwd.path() / file), file);
}

TEST_F(TokenServerTest, ABadTokenFileOrANetworkAddressWithoutTokensStopsTheStart) {
    const fs::path wide = dir_.path() / "wide", bad = dir_.path() / "bad";
    write_file(wide, read_file(tokens()));
    ASSERT_EQ(::chmod(wide.c_str(), 0644), 0);
    write_file(bad, "# tokens\n" + write_token + " write\n");  // a token pasted by mistake
    ASSERT_EQ(::chmod(bad.c_str(), 0600), 0);
    const std::string root = (dir_.path() / "root").string();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"--listen", "0.0.0.0:0"}, "--allow-anonymous"},
        {{"--listen", "[::]:0"}, "--tokens FILE"},
        {{"--tokens", wide.string()}, "chmod 600"},
        {{"--tokens", bad.string()}, "line 2:"},
        {{"--tokens", (dir_.path() / "missing").string()}, "cannot open"},
        {{"token", "new", "--role", "admin", "--tokens", tokens().string()}, "read or write"},
        {{"token", "new", "--role", "read", "--tokens", wide.string()}, "chmod 600"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        if (args.front() != "token")
            args.insert(args.begin(), {"--root", root});
        RunResult r = run_server_to_end(args);
        const std::string what = args[2] + " " + args[3];
        EXPECT_NE(r.status, 0) << what;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
        expect_no_token(r.err + r.out, what);
    }
    EXPECT_EQ(run_server_to_end({"--root", root, "--listen", "0.0.0.0:0"}).status, 2);
}

}  // namespace
