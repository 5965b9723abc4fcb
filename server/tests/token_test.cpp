// The server with access tokens, as a process: tokens made by the program itself, requests with
// and without them, and every output searched for the tokens afterwards.
#include "apt_support.h"
#include "rpm_support.h"
#include "server_process.h"
#include "token_targets.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Runs the server program as a child process on a token file and checks what each token opens, and
// that tokens stay out of answers, logs and command output. The fixture makes one write and one
// read token before each test; a test then adds tokens or raw lines and calls start(), because a
// running server takes up changes to the file on SIGHUP. Requests go out through url(), which puts
// a token into the path, or carry it as a Bearer header. Tests that search the whole log mostly
// stop the server first, so that its last lines are in.
constexpr const char* kPageOrigin = "quorvel://localhost";
// The path below /files/ where the first test's upload ends up: os, package, version, then file
// name. It has to agree with the arguments of that test's upload_form call, or the download cases
// there answer 404 in place of 200.
const std::string kStored = "windows/kelbo-core/1.0.0/kelbo-core-1.0.0.msi";

// Makes a token with the program; the token (its one line of output without the line feed).
std::string new_token(const fs::path& file, const std::string& role,
                      const std::vector<std::string>& more = {}) {
    // The caller's extra arguments go last, so {"--name", "ci"} gives "token new --role read
    // --tokens FILE --name ci". The program appends to the file, so each call leaves the earlier
    // tokens valid.
    std::vector<std::string> args = {"token", "new", "--role", role, "--tokens", file.string()};
    args.insert(args.end(), more.begin(), more.end());
    RunResult r = run_server_to_end(args);
    // These are EXPECT checks because an ASSERT returns without a value, which a function that
    // returns a string cannot do. A failed run therefore still comes back with whatever was
    // printed.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    // The first line feed must also be the last character, which makes the output exactly one
    // line. With empty output both sides are npos and this check alone would pass; the ends_with
    // check above catches that case.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    return r.out.substr(0, r.out.find('\n'));
}

// Gives each test a folder of its own with a token file holding one write and one read token,
// neither limited by a scope. The server is not started here, so that a test can first change the
// file or choose extra arguments; start() must come before url(), which uses server_.
class TokenServerTest : public ::testing::Test {
  protected:
    // Runs before each test body; the first new_token call also brings the token file into being.
    // A fatal failure here keeps the body from running.
    void SetUp() override {
        write_token = new_token(tokens(), "write");
        read_token = new_token(tokens(), "read");
        // The searches for leaked tokens look for pieces of 16 characters. An empty token would be
        // "found" at the start of any text, so a minimum length here keeps those searches
        // meaningful.
        ASSERT_GE(write_token.size(), 43u);
        ASSERT_NE(write_token, read_token);
    }
    // Starts the server on dir_/root with the token file, placing --tokens ahead of the arguments
    // in `extra`. The file is read at this point, so tokens meant to work from the start must be
    // made before the call. When the server does not come up, its log is the failure message.
    void start(std::vector<std::string> extra = {}, const ProcessLimits& limits = {}) {
        extra.insert(extra.begin(), {"--tokens", tokens().string()});
        server_ = std::make_unique<ServerProcess>(dir_.path() / "root", extra, limits);
        ASSERT_TRUE(server_->ok()) << server_->log();
    }
    fs::path tokens() const { return dir_.path() / "tokens"; }
    // An empty token leaves `rest` as it is, which is how the tests ask without a token or with a
    // Bearer header. Otherwise the token becomes the second path segment: url("abc", "/packages")
    // asks for /t/abc/packages.
    std::string url(const std::string& token, const std::string& rest) const {
        return server_->url(token.empty() ? rest : "/t/" + token + rest);
    }
    // Fails the test when `text` holds either token, or a long piece of one.
    void expect_no_token(const std::string& text, const std::string& where) const {
        // Looks for the first 16 characters of each token, so a token cut short is found as well
        // as a whole one. The text is printed on failure when it is under 4096 characters; a
        // larger one, such as a core file, is named by `where` alone.
        for (const std::string& t : {write_token, read_token})
            EXPECT_EQ(text.find(t.substr(0, 16)), std::string::npos)
                << where << " holds a token" << (text.size() < 4096 ? ": " + text : "");
    }

    // Members are destroyed in reverse order, so server_ goes before dir_, the folder that holds
    // its root and its token file. Keep dir_ declared first.
    TempDir dir_;
    Client client_;
    // Null until start() has run; a second start() would replace the process.
    std::unique_ptr<ServerProcess> server_;
    std::string write_token, read_token;
};

// Uploads one file, then runs a table of requests against it and keeps the answers, so that their
// bodies and headers can be searched for tokens together at the end. The download and list cases
// depend on that first upload.
TEST_F(TokenServerTest, EveryRequestNeedsATokenAndWritesNeedAWriteToken) {
    struct stat st {};
    ASSERT_EQ(::stat(tokens().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // nobody else anything. The program has to set this itself, as the test does not touch the
    // mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file keeps a digest of each token with its role, not the token, so even this file must
    // pass the search.
    expect_no_token(read_file(tokens()), "the token file");
    start();

    const std::string W = write_token, R = read_token;
    const std::map<std::string, std::string> page = {{"Origin", kPageOrigin}};
    // Origin is sent along with the Bearer token because the loop below expects the allow-origin
    // header on every answer, whichever way the token was given.
    auto bearer = [](const std::string& t) {
        return std::map<std::string, std::string>{{"Authorization", "Bearer " + t},
                                                  {"Origin", kPageOrigin}};
    };
    Form form = upload_form("windows", "kelbo-core", "1.0.0", "kelbo-core-1.0.0.msi", "bytes");
    std::vector<Response> answers;

    // Write, list and sync as the page does, with the token in the endpoint.
    Response stored =
        client_.post(url(W, "/packages/upload"), form.content_type(), form.body(), page);
    // The upload must succeed before the table runs: the stored file is what the list just below
    // and the downloads in the table ask for.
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
    // Without a valid token the answer is 401 even for a path that does not exist, so 404 and 405
    // are told only to a token holder; a valid token of too low a role gets 403. The two health
    // routes stand outside this and answer 200 even to a wrong token. A wrong token is made as W +
    // "x", which is the right one with a character too many.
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
        // The load balancer's checks need none.
        {"the health check without a token", "GET", url("", "/healthz"), page, 200},
        {"the readiness check without a token", "GET", url("", "/readyz"), page, 200},
        {"the readiness check with a wrong one", "GET", url(W + "x", "/readyz"), page, 200},
        {"the readiness check with a token", "GET", url(R, "/readyz"), page, 200},
    };
    // Every case is checked for the CORS header, refusals included, since a browser page could not
    // read the status or body of an answer without it.
    for (const Case& c : cases) {
        Response r = c.method == "GET" ? client_.get(c.url, c.headers)
                                       : client_.post(c.url, "", "", c.headers);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_EQ(r.header("access-control-allow-origin"), kPageOrigin) << c.what;
        // The Bearer challenge belongs to 401 alone: a 403 comes from a token that was recognised,
        // so asking for credentials again would mislead the client.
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
    // The same preflight is sent with and without a token in the path. A browser sends no
    // credentials of its own with a preflight, so the plain one must be answered too, and the two
    // have to agree.
    Response with_token = client_.options(url(W, "/packages/upload"), asking);
    Response plain = client_.options(url("", "/packages/upload"), asking);
    EXPECT_EQ(with_token.status, 204);
    for (const char* h : {"access-control-allow-origin", "access-control-allow-methods",
                          "access-control-allow-headers", "access-control-max-age"}) {
        // Checked for being non-empty first, because two missing headers would compare equal on
        // the next line.
        EXPECT_FALSE(with_token.header(h).empty()) << h;
        EXPECT_EQ(with_token.header(h), plain.header(h)) << h;
    }
    answers.push_back(with_token);

    // Runs after the last push_back, so it covers the upload, the list, each table case and the
    // preflight. The raw answers were searched in their own loop.
    for (const Response& r : answers) {
        expect_no_token(r.body, "an answer");
        for (const auto& [name, value] : r.headers)
            expect_no_token(value, "the answer header " + name);
    }
    // The log is taken after the process has ended, so lines written during shutdown are part of
    // the search as well.
    ASSERT_EQ(server_->stop(SIGTERM), 0);
    const std::string log = server_->log();
    expect_no_token(log, "the log");
    // The log line keeps the route and puts one ellipsis character where the token was. Finding it
    // shows that the request was logged at all; a log without the line would pass the search for
    // tokens just as well.
    EXPECT_NE(log.find("\"POST /t/\u2026/packages/upload\" 201"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /packages?package=kelbo-core\" 401"), std::string::npos) << log;
}

// Whatever the target holds and wherever it holds it, neither the log nor an answer holds the
// token: not the forms the gate takes apart only, but every spelling a target could give it.
TEST_F(TokenServerTest, NoTargetOfAnyFormPutsTheTokenIntoTheLogOrAnAnswer) {
    // Started before the forms are built, because the absolute forms contain the server's port.
    start();
    const std::string T = write_token;
    // Any 16 characters of the token in a row, as sent or percent-encoded.
    auto holds_token = [&](const std::string& text) {
        // Slides a window of 16 characters over the token: one of 43 characters gives 28 windows,
        // starting at 0 to 27. Unlike expect_no_token this also finds a piece from the middle or
        // the end. Writing the bound as at + 16 <= size() avoids a subtraction that would wrap
        // round for a shorter token.
        for (std::size_t at = 0; at + 16 <= T.size(); ++at)
            if (text.find(T.substr(at, 16)) != std::string::npos ||
                text.find(percent_encoded(T.substr(at, 16))) != std::string::npos)
                return true;
        return false;
    };
    std::vector<TokenTarget> forms = token_targets(T);
    // These two need the port and so cannot be in token_targets. The first joins an absolute form
    // with the doubled slash, the second with a repeated /t/, where masking just the first token
    // would leave the other in the log.
    forms.push_back({"an absolute form", "http://" + std::string("127.0.0.1:") +
                                             std::to_string(server_->port()) + "//t/" + T +
                                             "/packages/filters"});
    forms.push_back(
        {"an absolute form, /t/ twice",
         "http://127.0.0.1:" + std::to_string(server_->port()) + "/t/" + T + "/t/" + T + "/x"});
    int n = 0;
    // Each target is sent byte for byte on a raw connection, as a client library might resolve dot
    // segments or change the escapes before sending. What status comes back does not matter here,
    // as long as there is an answer and it is not 429.
    for (const TokenTarget& f : forms) {
        // Each from an address of its own: the failures are not slowed (429) but answered.
        const std::string source = "127.0.1." + std::to_string(++n);
        RawConnection c(server_->port(), source.c_str());
        ASSERT_TRUE(c.send("GET " + f.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(server_->port()) + "\r\nConnection: close\r\n\r\n"))
            << f.what;
        const std::string answer = c.read_answer();
        EXPECT_NE(status_of(answer), 0) << f.what << ": no answer";
        // A 429 would mean that the request was turned away for its failures before its target was
        // looked at, and the form would go untested.
        EXPECT_NE(status_of(answer), 429) << f.what;
        EXPECT_FALSE(holds_token(answer)) << f.what << " (" << f.target << "): " << answer;
    }
    // The valid token itself still opens the route, in its one form.
    EXPECT_EQ(client_.get(url(T, "/packages/filters")).status, 200);
    ASSERT_EQ(server_->stop(SIGTERM), 0);
    const std::string log = server_->log();
    std::istringstream lines(log);
    std::string line;
    // Going line by line makes a failure print the one line concerned instead of the whole log.
    while (std::getline(lines, line))
        EXPECT_FALSE(holds_token(line)) << "the log: " << line;
    // The target is logged as it was sent, with just the token replaced: "%74" stays encoded and
    // the doubled slash in the next check stays doubled.
    EXPECT_NE(log.find("\"GET /%74/\u2026/packages/filters\" 401"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET //t/\u2026/packages/filters\" 401"), std::string::npos) << log;
}

// The removal, prune, promotion and snapshot requests each leave a line of what was asked besides
// the access log's; a token that a client put into their values (by a script's mistake) is never
// in it, nor in a refusal's answer.
TEST_F(TokenServerTest, NoValueOfALifecycleRequestPutsTheTokenIntoItsLogLine) {
    start();
    // Two tokens are in play: the write token in the path authorises each request, and the read
    // token is the value misplaced in the query or the file path. Neither may show up in the log.
    const std::string T = read_token;
    struct Case {
        std::string what, method, target;
    };
    // Each case puts the token into a different value. The snapshot cases come in an order that
    // matters little, because the loop accepts any status and looks at what is written, not at
    // whether the request succeeded.
    const Case cases[] = {
        {"a removal's path", "DELETE", "/files/linux/debian/12/kelbo-core/1.0/" + T + ".deb"},
        {"a removal's package name", "DELETE", "/files/linux/debian/12/" + T + "/1.0/x.deb"},
        {"a promotion's path", "POST", "/packages/promote?path=linux/" + T + "&distro=d&release=1"},
        {"a promotion's target", "POST", "/packages/promote?path=linux/a&distro=d&release=" + T},
        {"a prune's os", "POST", "/packages/prune?os=" + T + "&keep=1&dry_run=1"},
        {"a prune's package", "POST", "/packages/prune?os=linux&package=" + T + "&keep=1"},
        {"a snapshot's name", "POST", "/packages/snapshots?os=linux&distro=d&release=1&name=" + T},
        {"a snapshot's release", "POST",
         "/packages/snapshots?os=linux&distro=d&release=" + T + "&name=n"},
        {"a snapshot deleted", "DELETE",
         "/packages/snapshots?os=linux&distro=d&release=1&name=" + T},
    };
    for (const Case& c : cases) {
        // The message is built directly because some cases use DELETE. soup_message_new returns a
        // new reference, which adopt takes over, and gives null for a URL it cannot parse, hence
        // the ASSERT that follows.
        auto msg = base::GObjectPtr<SoupMessage>::adopt(
            soup_message_new(c.method.c_str(), url(write_token, c.target).c_str()));
        ASSERT_TRUE(msg) << c.what;
        Response r = client_.send(msg.get());
        // Status 0 stands for no answer at all. Anything else is accepted, since several targets
        // name packages or releases that were never uploaded.
        EXPECT_NE(r.status, 0) << c.what;
        // A refusal's reason never echoes it; a snapshot made with that name is named so.
        if (r.status >= 400) {
            EXPECT_EQ(r.body.find(T.substr(0, 16)), std::string::npos) << c.what << ": " << r.body;
        }
    }
    ASSERT_EQ(server_->stop(SIGTERM), 0);
    const std::string log = server_->log();
    // Proves that the request lines beside the access log are being written; without them the
    // search below would have nothing of interest to look at.
    EXPECT_NE(log.find("quorvel-server: prune os="), std::string::npos) << log;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line))
        expect_no_token(line, "the log line " + line);
}

// The page reads a failure of its filters request only as JSON (a text answer reaches the user as
// a parser's error): the refusals made before any route answers are JSON there too, and stay text
// on the other routes.
TEST_F(TokenServerTest, TheFiltersRequestIsRefusedInJsonBeforeItsRouteAnswers) {
    start();
    struct Case {
        std::string what, token, target;
        int status;
        std::string body;
        bool json;
    };
    // The first three are refused for lack of a valid token and end in a line feed in both
    // formats; the last has a valid token and fails on its query, since the byte FF never occurs
    // in UTF-8. The list case pins the text form, so JSON must not spread to other routes.
    const Case cases[] = {
        {"no token", "", "/packages/filters?", 401,
         "{\"error\":\"a valid access token is required\"}\n", true},
        {"a wrong token", "wrong0123456789abcdef", "/packages/filters?os=linux", 401,
         "{\"error\":\"a valid access token is required\"}\n", true},
        {"the list without a token", "", "/packages?os=linux&package=x", 401,
         "a valid access token is required\n", false},
        {"a bad query with a token", read_token, "/packages/filters?os=%FF", 400,
         "{\"error\":\"query values must be UTF-8\"}", true},
    };
    for (const Case& c : cases) {
        Response r = client_.get(url(c.token, c.target), {{"Origin", kPageOrigin}});
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // The whole body is compared, line feed included, so a change of wording or of the ending
        // has to be made here too.
        EXPECT_EQ(r.body, c.body) << c.what;
        // Compared as a prefix, which allows parameters such as a charset after the media type.
        // For the list case the comparison must come out false.
        EXPECT_EQ(r.header("content-type").starts_with("application/json"), c.json)
            << c.what << ": " << r.header("content-type");
        EXPECT_EQ(r.header("access-control-allow-origin"), kPageOrigin) << c.what;
    }
}

// A token in the path or as Bearer is at least 16 characters and not spelt as a SHA-256 digest:
// any other is never taken, since the logs and answers mask only runs that long and keep digests.
TEST_F(TokenServerTest, ATokenTheLogsWouldShowIsNeverTaken) {
    // One token a character short of the minimum of 16, and two of 64 lower-case hexadecimal
    // digits, which is how a SHA-256 digest is spelt. The run of 'a' shows that the spelling
    // decides, not whether it is the digest of anything known.
    const std::vector<std::string> shown = {"abcdefghijklmno",  // 15 characters
                                            std::string(64, 'a'), sha256_hex("a digest")};
    std::string upper = sha256_hex("a digest");
    // toupper is defined for values of unsigned char, so the character is converted before the
    // call and back after it.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The near misses on the permitted side: 16 characters instead of 15, and the same digest with
    // its letters in upper case.
    const std::vector<std::string> taken = {"abcdefghijklmnop", upper};
    // The lines are written straight into the file, as a digest followed by the role, because
    // `token new` picks its tokens itself. All five are well-formed entries, so a refusal later is
    // due to the token's own shape and not to a missing entry. Appending keeps the fixture's two
    // tokens.
    for (const auto* list : {&shown, &taken})
        for (const std::string& t : *list)
            std::ofstream(tokens(), std::ios::app) << sha256_hex(t) << " read\n";
    start();
    for (const std::string& t : shown) {
        // Tried in the path here and as a Bearer header just below, because the rule has to hold
        // for both ways in.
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

TEST_F(TokenServerTest, AScopedTokenReachesOnlyWhatLiesInsideItsPrefixes) {
    // "linux/debian/1" is a prefix of "linux/debian/12" as text, never as folders.
    const std::string scoped_write =
        new_token(tokens(), "write", {"--name", "deb1-ci", "--scope", "linux/debian/1"});
    // Two scopes on different systems, so the list and filter cases can show that a token reads
    // the union of its prefixes: release 1 of debian, and one windows package.
    const std::string scoped_read = new_token(
        tokens(), "read",
        {"--name", "deb1-reader", "--scope", "linux/debian/1", "--scope", "windows/kelbo-tools"});
    start();
    const fs::path work = dir_.path() / "debs";
    fs::create_directories(work);
    const std::string deb_name = "hello-s_1.0_all.deb";
    // A .deb is stored under its own name: one package of each name sent.
    std::map<std::string, std::string> debs;
    // Uploads version 1.0 of a package and derives the file name from the os: "hello-t" becomes
    // hello-t_1.0_all.deb on linux, "kelbo-core" becomes kelbo-core-1.0.msi elsewhere. Windows has
    // no distro or release, so callers pass empty strings. The built .deb is kept in `debs` and
    // sent again for every further release.
    auto upload = [&](const std::string& token, const std::string& os, const std::string& package,
                      const std::string& distro, const std::string& release) {
        const std::string file = os == "linux" ? package + "_1.0_all.deb" : package + "-1.0.msi";
        if (os == "linux" && !debs.contains(package))
            debs[package] = build_deb(work, package, "1.0", "all");
        Form f = upload_form(os, package, "1.0", file, os == "linux" ? debs[package] : "msi bytes",
                             distro, release);
        return client_.post(url(token, "/packages/upload"), f.content_type(), f.body());
    };
    // The unscoped token fills both sides of each boundary: releases 1 and 12, then one windows
    // package outside the read scopes and one inside. Without the outside ones, an empty list or a
    // 404 would prove nothing.
    for (const char* release : {"1", "12"})
        ASSERT_EQ(upload(write_token, "linux", "hello-s", "debian", release).status, 201);
    for (const char* package : {"kelbo-core", "kelbo-tools"})
        ASSERT_EQ(upload(write_token, "windows", package, "", "").status, 201);

    struct Write {
        std::string what, token, os, package, distro, release;
        int status;
    };
    // Releases 10 and 12 both begin with the text "1", so a plain string comparison would let them
    // through. The read token inside its own prefix is still refused for its role. The last case
    // stores hello-t in release 10, which the unscoped filters case further down expects to find.
    const Write writes[] = {
        {"inside", scoped_write, "linux", "hello-t", "debian", "1", 201},
        {"a longer name", scoped_write, "linux", "hello-t", "debian", "12", 403},
        {"a name of the prefix's start", scoped_write, "linux", "hello-t", "debian", "10", 403},
        {"another distro", scoped_write, "linux", "hello-t", "fedora", "1", 403},
        {"another os", scoped_write, "windows", "kelbo-core", "", "", 403},
        {"a scoped read token inside", scoped_read, "linux", "hello-u", "debian", "1", 403},
        {"an unscoped write token", write_token, "linux", "hello-t", "debian", "10", 201},
    };
    for (const Write& w : writes) {
        Response r = upload(w.token, w.os, w.package, w.distro, w.release);
        EXPECT_EQ(r.status, w.status) << w.what << ": " << r.body;
        if (r.status == 403) {
            // The refusal must not repeat a path of the tree, so the scopes and the target stay
            // unnamed in it.
            EXPECT_EQ(r.body.find("linux/"), std::string::npos) << w.what << ": " << r.body;
            expect_no_token(r.body, w.what);
        }
    }
    // A sync names no folder, so a scoped write token is refused even though its role would do.
    Response sync = client_.post(url(scoped_write, "/packages/sync"), "", "");
    EXPECT_EQ(sync.status, 403) << sync.body;

    const std::string pool1 = "linux/debian/1/hello-s/1.0/" + deb_name;
    const std::string pool12 = "linux/debian/12/hello-s/1.0/" + deb_name;
    struct Read {
        std::string what, token, path;
        int status;
        std::vector<std::string> holds, lacks;
    };
    // For reads, what lies outside the scopes looks as if it did not exist: lists and filters
    // answer 200 without it, and files and views answer 404, where the writes above got 403.
    // `holds` are texts the body must contain, `lacks` texts it must not. The filter options are
    // matched with their closing bracket, so an additional release in the list would fail the
    // case.
    const Read reads[] = {
        {"the list of every os",
         scoped_read,
         "/packages?os=&package=hello-s",
         200,
         {pool1},
         {pool12}},
        {"the list of a release outside",
         scoped_read,
         "/packages?os=linux&package=hello-s&distro=debian&release=12",
         200,
         {"\"packages\":[]"},
         {pool12}},
        {"the list outside on another os",
         scoped_read,
         "/packages?os=windows&package=kelbo-core",
         200,
         {"\"packages\":[]"},
         {"kelbo-core-1.0.msi"}},
        {"the list inside on another os",
         scoped_read,
         "/packages?os=windows&package=kelbo-tools",
         200,
         {"kelbo-tools-1.0.msi"},
         {}},
        {"the filters",
         scoped_read,
         "/packages/filters?",
         200,
         {"\"os_options\":[\"linux\",\"windows\"]", "\"distro_options\":[\"debian\"]",
          "\"release_options\":[\"1\"]"},
         {"\"12\"", "\"10\"", "kelbo-core"}},
        {"the filters of an os",
         scoped_read,
         "/packages/filters?os=windows",
         200,
         {"\"package_options\":[\"kelbo-tools\"]"},
         {"kelbo-core"}},
        {"the filters unscoped",
         read_token,
         "/packages/filters?",
         200,
         {"\"release_options\":[\"1\",\"10\",\"12\"]"},
         {}},
        {"a download inside", scoped_read, "/files/" + pool1, 200, {}, {}},
        {"a download outside", scoped_read, "/files/" + pool12, 404, {}, {}},
        {"a download on another os",
         scoped_read,
         "/files/windows/kelbo-core/1.0/kelbo-core-1.0.msi",
         404,
         {},
         {}},
        {"the APT view inside", scoped_read, "/apt/debian/dists/1/InRelease", 200, {}, {}},
        {"the APT view outside", scoped_read, "/apt/debian/dists/12/InRelease", 404, {}, {}},
        {"the APT pool outside",
         scoped_read,
         "/apt/debian/pool/12/hello-s/1.0/" + deb_name,
         404,
         {},
         {}},
        {"the APT pool inside",
         scoped_read,
         "/apt/debian/pool/1/hello-s/1.0/" + deb_name,
         200,
         {},
         {}},
        {"the APT view unscoped", read_token, "/apt/debian/dists/12/InRelease", 200, {}, {}},
        {"the RPM view outside", scoped_read, "/rpm/debian/12/repodata/repomd.xml", 404, {}, {}},
        {"the key", scoped_read, "/keys/archive.asc", 200, {}, {}},
    };
    // The body is cut to 300 characters in the message because some of these answers are package
    // files.
    for (const Read& c : reads) {
        Response r = client_.get(url(c.token, c.path));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 300);
        for (const auto& text : c.holds)
            EXPECT_NE(r.body.find(text), std::string::npos) << c.what << ": " << r.body;
        for (const auto& text : c.lacks)
            EXPECT_EQ(r.body.find(text), std::string::npos) << c.what << ": " << r.body;
    }
}

// A view lists every package of its release, so a token reads it only when one of its scopes
// holds the whole release. A scope inside the release (a package's folder, or a text that only
// begins a package's name) is refused with 403 and the reason, naming nothing of the tree or the
// token, whether or not such a package exists; a scope of another release, even one whose name
// begins this one's, gets the 404 of a release that does not exist. Snapshots go as their release.
TEST_F(TokenServerTest, TheViewsOfAReleaseNeedATokenWhoseScopesHoldTheWholeRelease) {
    // One row per kind of scope. Each row has a debian and a fedora prefix of the same shape, so a
    // single expected status serves the APT and the RPM views alike.
    struct Scope {
        std::string what;
        std::vector<std::string> prefixes;
        int views, download;  // the status of each view, and of the package's file
    };
    // The `download` column shows that views and files are judged apart: a token for the folder of
    // hello-v may fetch its file (200) but not the view (403). "linux/debian/12/hello" begins the
    // package's name as text without being its folder, so the file is 404 to it while the views
    // still say 403.
    const Scope scopes[] = {
        {"a package's folder", {"linux/debian/12/hello-v", "linux/fedora/40/hello-v"}, 403, 200},
        {"a package's folder that is empty",
         {"linux/debian/12/other", "linux/fedora/40/other"},
         403,
         404},
        {"a prefix of a package's name",
         {"linux/debian/12/hello", "linux/fedora/40/hello"},
         403,
         404},
        {"the release", {"linux/debian/12", "linux/fedora/40"}, 200, 200},
        {"the distribution", {"linux/debian", "linux/fedora"}, 200, 200},
        {"a release whose name begins the release's",
         {"linux/debian/1", "linux/fedora/4"},
         404,
         404},
    };
    // Parallel to `scopes`: scoped[i] is the token for scopes[i], and the loop at the end relies
    // on that.
    std::vector<std::string> scoped;
    for (const Scope& s : scopes) {
        // The size before the push_back numbers the tokens scope-0, scope-1 and so on. Names have
        // to differ, because the program refuses one that is already in the file.
        std::vector<std::string> args = {"--name", "scope-" + std::to_string(scoped.size())};
        for (const std::string& p : s.prefixes)
            args.insert(args.end(), {"--scope", p});
        scoped.push_back(new_token(tokens(), "read", args));
    }
    start();
    const fs::path work = dir_.path() / "packages";
    fs::create_directories(work);
    const std::string deb = build_deb(work, "hello-v", "1.0", "all");
    const auto [rpm_name, rpm] = build_rpm(work, "hello-v", "1.0", "noarch");
    Form forms[] = {
        upload_form("linux", "hello-v", "1.0", "hello-v_1.0_all.deb", deb, "debian", "12"),
        upload_form("linux", "hello-v", "1.0", rpm_name, rpm, "fedora", "40")};
    for (Form& f : forms)
        ASSERT_EQ(
            client_.post(url(write_token, "/packages/upload"), f.content_type(), f.body()).status,
            201);
    // Both releases get a snapshot with the same name, "frozen", after their uploads, so that it
    // has a package to hold. The snapshot views below need it.
    for (const char* release : {"distro=debian&release=12", "distro=fedora&release=40"})
        ASSERT_EQ(client_
                      .post(url(write_token, std::string("/packages/snapshots?os=linux&") +
                                                 release + "&name=frozen"),
                            "", "")
                      .status,
                  201);

    const std::vector<std::string> views = {
        "/apt/debian/dists/12/InRelease",
        "/apt/debian/dists/12/main/binary-all/Packages",
        "/apt/debian/snapshots/frozen/dists/12/InRelease",
        "/rpm/fedora/40/repodata/repomd.xml",
        "/rpm/fedora/40/snapshots/frozen/repodata/repomd.xml",
    };
    // A control with an unscoped read token: every view exists and answers 200, so a 403 or 404 in
    // the loop below can come from the scope alone.
    for (const std::string& view : views)
        ASSERT_EQ(client_.get(url(read_token, view)).status, 200) << view;
    // Asks for each view with each scoped token, then once for the package's file. An index is
    // used because the token comes from the parallel vector.
    for (std::size_t i = 0; i < std::size(scopes); ++i) {
        const Scope& s = scopes[i];
        for (const std::string& view : views) {
            Response r = client_.get(url(scoped[i], view));
            EXPECT_EQ(r.status, s.views) << s.what << ": " << view << ": " << r.body.substr(0, 200);
            if (s.views == 403) {
                EXPECT_EQ(r.body,
                          "the APT and RPM views of a release need a token whose scopes hold the "
                          "whole release\n")
                    << s.what << ": " << view;
                EXPECT_EQ(r.body.find(scoped[i].substr(0, 16)), std::string::npos);
            }
        }
        EXPECT_EQ(
            client_.get(url(scoped[i], "/files/linux/debian/12/hello-v/1.0/hello-v_1.0_all.deb"))
                .status,
            s.download)
            << s.what;
    }
}

TEST_F(TokenServerTest, SighupReadsTheFileAgainWhileRequestsGoOn) {
    // The third token in the file, and the one to be revoked; the background clients use the other
    // two, which stay valid throughout.
    const std::string victim = new_token(tokens(), "read", {"--name", "victim"});
    start();
    // Clients with a token that stays keep asking through every reload: none may fail.
    std::atomic<bool> stop{false};
    // Written by the client threads and read by the test thread, hence atomic. They are captured
    // by reference and must outlive the threads, which are joined at the end.
    std::atomic<unsigned> served{0}, failed{0};
    std::vector<std::thread> clients;
    // Four threads with a Client each; odd ones use the write token, even ones the read token. `i`
    // is captured by value, since the loop variable has moved on by the time a thread runs.
    for (int i = 0; i < 4; ++i)
        clients.emplace_back([&, i] {
            Client client;
            const std::string& token = i % 2 ? write_token : read_token;
            while (!stop) {
                Response r = client.get(url(token, "/packages/filters?"));
                (r.status == 200 ? served : failed)++;
            }
        });
    auto status_of_victim = [&] { return client_.get(url(victim, "/packages/filters?")).status; };
    EXPECT_EQ(status_of_victim(), 200);

    // Revoking changes the file and not the running server, which is why the victim still gets 200
    // just below.
    RunResult revoked =
        run_server_to_end({"token", "revoke", "victim", "--tokens", tokens().string()});
    ASSERT_EQ(revoked.status, 0) << revoked.err;
    EXPECT_EQ(status_of_victim(), 200);  // until the server is told
    ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
    // Three tokens less the revoked one leaves 2. Waiting for the log line is needed because kill
    // returns before the server has handled the signal, and asking at once could still meet the
    // old tokens.
    ASSERT_TRUE(server_->wait_for_log("again: 2 tokens")) << server_->log();
    EXPECT_EQ(status_of_victim(), 401);

    // A file the start would refuse leaves the tokens in use, and the log says why.
    const std::string good = read_file(tokens());
    write_file(tokens(), good + "oops\n");
    ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
    ASSERT_TRUE(server_->wait_for_log("kept the 2 tokens in use")) << server_->log();
    EXPECT_NE(server_->log().find("line 3"), std::string::npos) << server_->log();
    EXPECT_EQ(status_of_victim(), 401);

    // The sound content goes back before the next token is made, so that the file has three good
    // lines and the reload can report 3 tokens.
    write_file(tokens(), good);
    const std::string added = new_token(tokens(), "read", {"--name", "late"});
    // Adding works like revoking: the new token is unknown until the next SIGHUP.
    EXPECT_EQ(client_.get(url(added, "/packages/filters?")).status, 401);
    ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
    ASSERT_TRUE(server_->wait_for_log("again: 3 tokens")) << server_->log();
    EXPECT_EQ(client_.get(url(added, "/packages/filters?")).status, 200);

    // Enough requests ran across the reloads to have met them.
    const unsigned before = served;
    ASSERT_TRUE(server_->wait_for_log("again: 3 tokens"));
    // Waits for 20 more good answers after the last reload, or ends at the first failure so that a
    // failing server does not leave the test spinning here.
    while (served < before + 20 && failed == 0)
        std::this_thread::yield();
    // Has to be set before the joins, as the threads loop until they see it.
    stop = true;
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_GT(served.load(), 20u);
    expect_no_token(server_->log(), "the log");
}

TEST_F(TokenServerTest, EachTokenCommandRefusesBadInputClearlyAndLeavesTheFileAlone) {
    // A copy of the token file that everyone may read, mode 0644, for the cases where a command
    // has to refuse the file for its mode alone, its content being sound.
    const fs::path wide = dir_.path() / "wide";
    write_file(wide, read_file(tokens()));
    ASSERT_EQ(::chmod(wide.c_str(), 0644), 0);
    new_token(tokens(), "write", {"--name", "ci"});
    const std::string f = tokens().string();
    // Taken after ci was added; the loop compares the file with it after every command, so even a
    // change of one byte is noticed.
    const std::string before = read_file(tokens());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // Status 2 goes with a command line that is wrong in itself, such as a missing option or a bad
    // name. Status 1 goes with a well-formed command that the file stands in the way of: the name
    // is taken or not found, the mode is too wide, or the file cannot be opened.
    const Case cases[] = {
        {{"token"}, 2, "name a command"},
        {{"token", "delete", "ci", "--tokens", f}, 2, "unknown command 'delete'"},
        {{"token", "new", "--tokens", f}, 2, "needs --role"},
        {{"token", "new", "--role", "admin", "--tokens", f}, 2, "read or write"},
        {{"token", "new", "--role", "read"}, 2, "needs --tokens FILE"},
        {{"token", "new", "--role", "read", "--tokens"}, 2, "needs a value"},
        {{"token", "new", "--role", "read", "--tokens", f, "--name", "ci"}, 1, "named ci"},
        {{"token", "new", "--role", "read", "--tokens", f, "--name", "a b"}, 2, "bad --name"},
        {{"token", "new", "--role", "read", "--tokens", f, "--name", "a", "--name", "b"},
         2,
         "one --name"},
        {{"token", "new", "--role", "read", "--tokens", f, "--scope", "linux/"}, 2, "bad --scope"},
        {{"token", "new", "--role", "read", "--tokens", f, "--scope", "a/../b"}, 2, "bad --scope"},
        {{"token", "new", "--role", "read", "--tokens", f, "--scope="}, 2, "must not be empty"},
        {{"token", "new", "--role", "read", "--tokens", f, "extra"}, 2, "unexpected argument"},
        {{"token", "new", "--role", "read", "--tokens", f, "--owner", "x"}, 2, "'--owner'"},
        {{"token", "new", "--role", "read", "--tokens", wide.string()}, 1, "chmod 600"},
        {{"token", "list"}, 2, "needs --tokens FILE"},
        {{"token", "list", "ci", "--tokens", f}, 2, "unexpected argument"},
        {{"token", "list", "--tokens", wide.string()}, 1, "chmod 600"},
        {{"token", "list", "--tokens", f + "-missing"}, 1, "cannot open"},
        {{"token", "revoke", "--tokens", f}, 2, "needs the NAME"},
        {{"token", "revoke", "ci", "other", "--tokens", f}, 2, "one NAME"},
        {{"token", "revoke", "c i", "--tokens", f}, 2, "bad NAME"},
        {{"token", "revoke", "nobody", "--tokens", f}, 1, "no token is named nobody"},
        {{"token", "revoke", "ci"}, 2, "needs --tokens FILE"},
        {{"token", "revoke", "ci", "--tokens", wide.string()}, 1, "chmod 600"},
    };
    for (const Case& c : cases) {
        RunResult r = run_server_to_end(c.args);
        std::string what;
        for (const auto& a : c.args)
            what += a + " ";
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
        // Nothing may reach standard output on a refusal, because a script reads the new token
        // from there.
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(read_file(tokens()), before) << what;
        // Asking for a file that is missing must not create it, for any command in the table.
        EXPECT_FALSE(fs::exists(f + "-missing")) << what;
    }
    // Counts what is in the folder after all the refusals, so a temporary or lock file left behind
    // would show. No server was started in this test, so there is no root folder to count.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), {}), 2);  // tokens, wide

    for (const std::string command : {"new", "list", "revoke"}) {
        RunResult r = run_server_to_end({"token", command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_TRUE(r.out.starts_with("usage: quorvel-server token " + command)) << r.out;
    }
    RunResult listed = run_server_to_end({"token", "list", "--tokens", f});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The line feed before the name anchors it to the start of a line, and so also requires a line
    // above it. A token made without --scope is listed as "(everything)".
    EXPECT_NE(listed.out.find("\nci "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("(everything)"), std::string::npos) << listed.out;
    expect_no_token(listed.out, "token list");
}

TEST_F(TokenServerTest, APeerThatKeepsFailingIsSlowedAndTheLogNamesTheClientBehindTheProxy) {
    // Naming the proxy's address as trusted is what makes the server believe X-Forwarded-For; the
    // test itself connects from that address and so plays the proxy.
    start({"--trusted-proxy", "127.0.0.1"});
    auto from = [](const std::string& client) {
        return std::map<std::string, std::string>{{"X-Forwarded-For", client}};
    };
    int refused = 0;
    // Sends a different wrong token each time, from one forwarded client, until the first 429. The
    // bound of 100 keeps the test finite without fixing at which failure the slowing begins.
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
    // The three log lines show the address that each request was counted under: the forwarded
    // client when there is one, otherwise the proxy itself. Even the slowed request has its token
    // masked.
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
    // Saves the working folder and the limit before changing either, so that the destructor can
    // put both back. Must be constructed before the server is started, since a child takes both
    // over at its start.
    explicit CoreDumpsInto(const fs::path& dir) : previous_dir_(fs::current_path()) {
        ::getrlimit(RLIMIT_CORE, &previous_limit_);
        rlimit allowed{RLIM_INFINITY, RLIM_INFINITY};
        // Raising the hard limit needs privilege. When that is refused, the soft limit goes up to
        // the existing hard one, which any process may do: with soft 0 and hard unlimited, the
        // fallback still permits a core of any size.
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
    // The folder and the limit belong to the whole process, so a copy would restore them a second
    // time, possibly after something else had changed them.
    CoreDumpsInto(const CoreDumpsInto&) = delete;
    CoreDumpsInto& operator=(const CoreDumpsInto&) = delete;

  private:
    fs::path previous_dir_;
    rlimit previous_limit_{};
};

TEST_F(TokenServerTest, ACrashLeavesNoCoreToReadTokensFrom) {
    // Declared outside the inner block because the server keeps this as its working folder after
    // the block has ended and the test has gone back to its own.
    TempDir cwd;
    {
        CoreDumpsInto here(cwd.path());
        start();
    }
    // Both tokens are used before the crash, one in the path and one as Bearer, so that each has
    // passed through the server's memory by then.
    Form form = upload_form("windows", "kelbo-core", "1.0.0", "kelbo-core-1.0.0.msi", "bytes");
    EXPECT_EQ(client_
                  .post(url(write_token, "/packages/upload"), form.content_type(), form.body(),
                        {{"Origin", kPageOrigin}})
                  .status,
              201);
    EXPECT_EQ(client_.get(url("", "/packages/filters"), {{"Authorization", "Bearer " + read_token}})
                  .status,
              200);
    // SIGSEGV by default ends a process with a core dump, so this provokes what a real crash would
    // do.
    server_->stop(SIGSEGV);
    // Whatever the crash left in the folder is searched; no file at all passes too.
    for (const std::string& file : files_under(cwd.path()))
        expect_no_token(read_file(cwd.path() / file), file);
}

TEST_F(TokenServerTest, ABadTokenFileOrANetworkAddressWithoutTokensStopsTheStart) {
    const fs::path wide = dir_.path() / "wide", bad = dir_.path() / "bad";
    write_file(wide, read_file(tokens()));
    ASSERT_EQ(::chmod(wide.c_str(), 0644), 0);
    write_file(bad, "# tokens\n" + write_token + " write\n");  // a token pasted by mistake
    // Given the proper mode so that it is refused for its content and not for its permissions.
    ASSERT_EQ(::chmod(bad.c_str(), 0600), 0);
    const std::string root = (dir_.path() / "root").string();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The first two listen beyond the local machine without a token file and must be told of the
    // ways out. The others have a file that is readable by others, malformed or missing, or are
    // token commands that meet the same checks.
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

// The lifecycle requests with a token scoped to "linux/debian/1": a write naming only folders
// outside the prefix is refused (403) as an upload there is, and the snapshots of a release
// outside are not listed to it; inside, each works.
TEST_F(TokenServerTest, TheLifecycleRequestsOfAScopedTokenStayInsideItsPrefixes) {
    // Made before start(), so the server knows it from the beginning.
    const std::string scoped =
        new_token(tokens(), "write", {"--name", "deb1-ci", "--scope", "linux/debian/1"});
    start();
    const fs::path work = dir_.path() / "debs";
    fs::create_directories(work);
    const std::string deb = build_deb(work, "hello-l", "1.0", "all");
    // Releases 1 and 12 get the same .deb and a snapshot each, frozen-1 and frozen-12. The
    // differing snapshot names let the cases tell which release an answer speaks of.
    for (const char* release : {"1", "12"}) {
        Form f =
            upload_form("linux", "hello-l", "1.0", "hello-l_1.0_all.deb", deb, "debian", release);
        ASSERT_EQ(
            client_.post(url(write_token, "/packages/upload"), f.content_type(), f.body()).status,
            201);
        ASSERT_EQ(client_
                      .post(url(write_token, std::string("/packages/snapshots?os=linux&distro="
                                                         "debian&release=") +
                                                 release + "&name=frozen-" + release),
                            "", "")
                      .status,
                  201);
    }
    Form msi = upload_form("windows", "kelbo-core", "1.0", "kelbo-core-1.0.msi", "msi bytes");
    ASSERT_EQ(
        client_.post(url(write_token, "/packages/upload"), msi.content_type(), msi.body()).status,
        201);

    struct Case {
        std::string what, method, target;
        int status;
        std::vector<std::string> holds, lacks;
    };
    // Each package has one version, so keep=1 never finds one to remove and "kept" shows how many
    // packages the prune looked at. Over all of linux it is 1 although hello-l is stored in two
    // releases: the copy in release 12 is left out of the count. Writes outside get 403, while the
    // list of snapshots there is a read and answers 200 with nothing in it.
    const Case cases[] = {
        {"a prune of a release outside",
         "POST",
         "/packages/prune?os=linux&distro=debian&release=12&keep=1&dry_run=1",
         403,
         {"outside its scopes"},
         {}},
        {"a prune of a package outside",
         "POST",
         "/packages/prune?os=linux&distro=debian&release=12&package=hello-l&keep=1",
         403,
         {},
         {}},
        {"a prune of another distro",
         "POST",
         "/packages/prune?os=linux&distro=fedora&keep=1",
         403,
         {},
         {}},
        {"a prune of another os", "POST", "/packages/prune?os=windows&keep=1", 403, {}, {}},
        {"a prune of the release inside",
         "POST",
         "/packages/prune?os=linux&distro=debian&release=1&keep=1&dry_run=1",
         200,
         {"{\"removed\":[],\"kept\":1}"},
         {}},
        {"a prune of every linux package: only what lies inside",
         "POST",
         "/packages/prune?os=linux&keep=1&dry_run=1",
         200,
         {"{\"removed\":[],\"kept\":1}"},
         {}},
        {"the snapshots of a release outside",
         "GET",
         "/packages/snapshots?os=linux&distro=debian&release=12",
         200,
         {"{\"snapshots\":[]}"},
         {"frozen-12"}},
        {"the snapshots of the release inside",
         "GET",
         "/packages/snapshots?os=linux&distro=debian&release=1",
         200,
         {"\"name\":\"frozen-1\""},
         {}},
        {"a snapshot of a release outside",
         "POST",
         "/packages/snapshots?os=linux&distro=debian&release=12&name=more",
         403,
         {},
         {}},
        {"a snapshot deleted outside",
         "DELETE",
         "/packages/snapshots?os=linux&distro=debian&release=12&name=frozen-12",
         403,
         {},
         {}},
        {"a removal outside",
         "DELETE",
         "/files/linux/debian/12/hello-l/1.0/hello-l_1.0_all.deb",
         403,
         {},
         {}},
    };
    // Same way of sending as in the log test above: the message is made by hand for the sake of
    // DELETE, and a null one stops the test.
    for (const Case& c : cases) {
        auto msg = base::GObjectPtr<SoupMessage>::adopt(
            soup_message_new(c.method.c_str(), url(scoped, c.target).c_str()));
        ASSERT_TRUE(msg) << c.what;
        Response r = client_.send(msg.get());
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        for (const auto& text : c.holds)
            EXPECT_NE(r.body.find(text), std::string::npos) << c.what << ": " << r.body;
        for (const auto& text : c.lacks)
            EXPECT_EQ(r.body.find(text), std::string::npos) << c.what << ": " << r.body;
        expect_no_token(r.body, c.what);
    }
    // Nothing outside was touched by any of them.
    for (const std::string path : {"/files/linux/debian/12/hello-l/1.0/hello-l_1.0_all.deb",
                                   "/apt/debian/snapshots/frozen-12/dists/12/InRelease",
                                   "/files/windows/kelbo-core/1.0/kelbo-core-1.0.msi"})
        EXPECT_EQ(client_.get(url(write_token, path)).status, 200) << path;
}

// A prune removes files, so a query that is not exactly one it reads is refused whole and removes
// nothing: a dry_run without a value, a key misspelt, a distro or release of an os that has none,
// a key with an empty value (which would widen it to every distro, release or package).
TEST_F(TokenServerTest, APruneQueryThatIsNotExactlyOneItReadsRemovesNothing) {
    start();
    // Two versions, so that keep=1 has something to remove: a bad query that was carried out after
    // all would delete 1.0 and be noticed in the list.
    for (const char* version : {"1.0", "2.0"}) {
        Form f = upload_form("windows", "kelbo-core", version,
                             std::string("kelbo-core-") + version + ".msi", "msi bytes");
        ASSERT_EQ(
            client_.post(url(write_token, "/packages/upload"), f.content_type(), f.body()).status,
            201);
    }
    struct Case {
        std::string what, query, reason;
    };
    // The reason is matched as part of the body and names the key at fault, so a query refused for
    // some other cause fails the case. Keys are compared with their case, hence DRY_RUN is as
    // unknown as dryrun.
    const Case cases[] = {
        {"a dry_run without a value", "os=windows&keep=1&dry_run", "dry_run must be 1 or 0"},
        {"a dry_run with an empty value", "os=windows&keep=1&dry_run=", "dry_run must be 1 or 0"},
        {"a dry_run misspelt", "os=windows&keep=1&dryrun=1", "unknown query key \"dryrun\""},
        {"a dry_run in capitals", "os=windows&keep=1&DRY_RUN=1", "unknown query key \"DRY_RUN\""},
        {"a distro of windows", "os=windows&distro=debian&keep=1", "os=windows has none"},
        {"a release of windows", "os=windows&release=12&keep=1", "os=windows has none"},
        {"an empty package", "os=windows&package=&keep=1", "package must not be empty"},
        {"an empty distro", "os=linux&distro=&release=12&keep=1", "distro must not be empty"},
        {"an empty release", "os=linux&distro=debian&release=&keep=1", "release must not be empty"},
    };
    for (const Case& c : cases) {
        Response r = client_.post(url(write_token, "/packages/prune?" + c.query), "", "");
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.what << ": " << r.body;
        // Listed anew after each case, so a removal is blamed on the query that caused it and not
        // found at the end.
        Response listed = client_.get(url(write_token, "/packages?os=windows&package=kelbo-core"));
        for (const char* file : {"kelbo-core-1.0.msi", "kelbo-core-2.0.msi"})
            EXPECT_NE(listed.body.find(file), std::string::npos) << c.what << ": " << listed.body;
    }
    // The sound forms still work: a dry run names the older version, the prune removes it.
    Response dry =
        client_.post(url(write_token, "/packages/prune?os=windows&keep=1&dry_run=1"), "", "");
    // Of 1.0 and 2.0 the newer one is kept, so one path is removed and "kept" is 1.
    EXPECT_EQ(dry.body, "{\"removed\":[\"windows/kelbo-core/1.0/kelbo-core-1.0.msi\"],\"kept\":1}");
    Response real =
        client_.post(url(write_token, "/packages/prune?os=windows&keep=1&dry_run=0"), "", "");
    // The same answer from the real prune also shows that the dry run left 1.0 in place: had it
    // been removed then, there would be nothing left to name here.
    EXPECT_EQ(real.body, dry.body);
}
