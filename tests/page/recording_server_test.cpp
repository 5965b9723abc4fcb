// The recording server as the page meets it: requests are recorded whole and answered as
// scripted, including answers without the cross-origin permission, held answers and broken
// connections.
#include <gtest/gtest.h>

#include "page_actions.h"
#include "shared_page_test.h"

namespace pagetest {
namespace {

class RecordingServerTest : public SharedPageTest<RecordingServerTest> {
  protected:
    // A new server for each test starts with no requests and no scripts, so the counts below are
    // exact.
    void SetUp() override { server = std::make_unique<RecordingServer>(); }
    // init is JavaScript source for fetch's options, not a string value. A rejected fetch is
    // turned into a "failed: ..." text, so tests can compare it like an answer.
    std::string fetch_status(const std::string& path, const std::string& init = "{}") {
        return page->run("try { const r = await fetch(" + js_string(server->url() + path) + ", " +
                         init +
                         "); return [r.status, await r.text()]; }"
                         " catch (e) { return 'failed: ' + e.name; }");
    }
    std::unique_ptr<RecordingServer> server;
};

TEST_F(RecordingServerTest, RecordsMethodPathQueryOriginAndMultipartParts) {
    server->script("/echo", Reply::text(201, "made"));
    std::string got = page->run(
        "const form = new FormData();\n"
        "form.append('os', 'linux');\n"
        "form.append('file', new File(['abc'], 'a b.deb', {type: 'application/x-deb'}));\n"
        "const r = await fetch(" +
        js_string(server->url() + "/echo?x=1&y=%20") +
        ", {method: 'POST', body: form});\n"
        "return [r.status, await r.text()];");
    EXPECT_EQ(got, "[201,\"made\"]");
    // A form POST like this needs no preflight, so the server sees the POST alone and no OPTIONS
    // before it.
    ASSERT_EQ(server->requests().size(), 1u);
    const RecordedRequest& r = server->requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/echo");
    // The query is recorded as sent, with %20 still encoded.
    EXPECT_EQ(r.query, "x=1&y=%20");
    EXPECT_EQ(r.header("Origin"), "quorvel://localhost");
    ASSERT_EQ(r.parts.size(), 2u);
    EXPECT_EQ(r.parts[0].name, "os");
    EXPECT_FALSE(r.parts[0].has_filename);
    EXPECT_EQ(r.parts[0].body, "linux");
    EXPECT_EQ(r.parts[1].name, "file");
    EXPECT_EQ(r.parts[1].filename, "a b.deb");
    EXPECT_EQ(r.parts[1].content_type, "application/x-deb");
    EXPECT_EQ(r.parts[1].body, "abc");
}

TEST_F(RecordingServerTest, AnswersAsScripted) {
    server->script("/seq", std::vector<Reply>{Reply::text(500, "first"), Reply::json(200, "[1]")});
    EXPECT_EQ(fetch_status("/seq"), "[500,\"first\"]");
    EXPECT_EQ(fetch_status("/seq"), "[200,\"[1]\"]");
    EXPECT_EQ(fetch_status("/seq"), "[200,\"[1]\"]");  // the last answer stays

    Reply no_cors = Reply::text(200, "secret");
    no_cors.cors = false;
    server->script("/nocors", no_cors);
    // The server does answer 200, but without the permission header the engine hides the answer
    // and fetch rejects.
    EXPECT_EQ(fetch_status("/nocors"), "\"failed: TypeError\"");

    server->script("/broken", Reply::broken());
    EXPECT_EQ(fetch_status("/broken"), "\"failed: TypeError\"");
    // The request is recorded although its connection was dropped, and the engine did not send it
    // again.
    EXPECT_EQ(server->requests_to("/broken").size(), 1u);
}

TEST_F(RecordingServerTest, HeldAnswerWaitsUntilReleased) {
    server->script("/hold", Reply::hold());
    // The script stores the promise and returns 1 without awaiting it. Awaiting would block here,
    // since the answer comes only from release_held further down.
    ASSERT_EQ(page->run("window.__held = fetch(" + js_string(server->url() + "/hold") +
                        ").then(r => r.text()).then(t => window.__heldText = t); return 1;"),
              "1");
    // run may return before the request reaches the server, so its arrival is awaited before
    // anything is concluded from the silence.
    ASSERT_TRUE(server->wait_for_requests(1));
    // A later request is answered while the held one still waits.
    ASSERT_TRUE(page_round_trip(*page, *server));
    EXPECT_EQ(page->eval("window.__heldText === undefined"), "true");
    // Only /hold is parked; the round trip's path has no script and gets the default reply.
    EXPECT_EQ(server->held(), 1u);
    server->release_held(Reply::text(200, "late"));
    EXPECT_TRUE(page->wait_for("window.__heldText === 'late'"));
}

}  // namespace
}  // namespace pagetest
