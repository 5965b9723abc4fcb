// The audit log as an administrator reads it: a server with tokens taking 50 uploads at once
// besides refused ones, every line parsed as JSON, none holding a token, and the file rotated
// under a running server.
#include "server_process.h"

#include "base/gobject_ptr.h"
#include "base/owner.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

// Creates a token through the server's own command line and returns the first line it prints, or
// the whole output if there is no line feed. A failing command is recorded, but the test goes on.
std::string new_token(const fs::path& file, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"token", "new", "--tokens", file.string()};
    all.insert(all.end(), args.begin(), args.end());
    RunResult r = run_server_to_end(all);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

struct AuditLine {
    std::string time, client, token, action, method, target;  // token "" for null
    std::int64_t status = 0, bytes_received = -1;
    // How many members the JSON object has. Comparing it with 8, the number of values read here,
    // shows up a member that was added or lost, which the fields alone would not.
    std::size_t members = 0;
};

// Parses one line with json-glib; the failure says why.
std::optional<AuditLine> parse_line(const std::string& text, std::string& why) {
    // The nodes and strings read below belong to the parser, so every text is copied into
    // `AuditLine` before the parser goes at the end of the function.
    auto parser = base::GObjectPtr<JsonParser>::adopt(json_parser_new());
    GError* error = nullptr;
    if (!json_parser_load_from_data(parser.get(), text.c_str(), -1, &error)) {
        why = error->message;
        g_error_free(error);
        return std::nullopt;
    }
    JsonNode* root = json_parser_get_root(parser.get());
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) {
        why = "not an object";
        return std::nullopt;
    }
    JsonObject* o = json_node_get_object(root);
    AuditLine line;
    line.members = json_object_get_size(o);
    // A missing member, a null and a value that is not a string all give "". Only the count in
    // `members` can tell a missing one from a null.
    auto text_of = [&](const char* name) -> std::string {
        JsonNode* n = json_object_get_member(o, name);
        if (!n || JSON_NODE_HOLDS_NULL(n))
            return "";
        return json_node_get_string(n) ? json_node_get_string(n) : "";
    };
    line.time = text_of("time");
    line.client = text_of("client");
    line.token = text_of("token");
    line.action = text_of("action");
    line.method = text_of("method");
    line.target = text_of("target");
    line.status = json_object_get_int_member(o, "status");
    line.bytes_received = json_object_get_int_member(o, "bytes_received");
    return line;
}

std::vector<AuditLine> read_lines(const fs::path& file) {
    std::vector<AuditLine> lines;
    std::string text = read_file(file);
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        // Each entry has to be ended by a line feed, so a line cut off in the middle fails here
        // and is not parsed.
        EXPECT_NE(nl, std::string::npos) << "the last line has no line feed";
        if (nl == std::string::npos)
            break;
        std::string why;
        auto line = parse_line(text.substr(at, nl - at), why);
        // A line that does not parse fails the test and is left out of the result, so the callers'
        // checks on the number of lines fail as well.
        EXPECT_TRUE(line) << why << ": " << text.substr(at, nl - at);
        if (line)
            lines.push_back(*line);
        at = nl + 1;
    }
    return lines;
}

TEST(AuditLog, ALinePerWriteAndPerRefusalUnderConcurrentUploadsNeverAToken) {
    TempDir dir;
    const fs::path tokens = dir.path() / "tokens", audit = dir.path() / "audit.log";
    const std::string writer = new_token(tokens, {"--role", "write", "--name", "uploader"});
    const std::string reader = new_token(tokens, {"--role", "read", "--name", "reader"});
    // May write, but only below linux/debian/12. The uploads made with it go to windows and must
    // therefore be refused although the role would allow them.
    const std::string scoped =
        new_token(tokens, {"--role", "write", "--name", "deb", "--scope", "linux/debian/12"});
    const std::vector<std::string> all_tokens = {writer, reader, scoped};
    ServerProcess server(dir.path() / "root",
                         {"--tokens", tokens.string(), "--audit-log", audit.string()});
    ASSERT_TRUE(server.ok()) << server.log();
    struct stat st {};
    ASSERT_EQ(::stat(audit.c_str(), &st), 0);
    // The log names clients and tokens' owners, so it must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    constexpr int kUploads = 50;
    struct Sent {
        std::string token, path;
        std::size_t bytes = 0;
        int expected = 0;
        int status = 0;
    };
    // Filled completely before the first thread starts: 50 + 5 + 5 + 3 = 63 requests. The threads
    // hold references to the elements, which adding another one could invalidate.
    std::vector<Sent> sent;
    for (int i = 0; i < kUploads; ++i)
        sent.push_back({writer, "windows/pkg" + std::to_string(i) + "/1.0/pkg.msi", 0, 201});
    for (int i = 0; i < 5; ++i)
        sent.push_back({reader, "windows/read" + std::to_string(i) + "/1.0/pkg.msi", 0, 403});
    for (int i = 0; i < 5; ++i)
        sent.push_back({"", "windows/anon" + std::to_string(i) + "/1.0/pkg.msi", 0, 401});
    for (int i = 0; i < 3; ++i)
        sent.push_back({scoped, "windows/outside" + std::to_string(i) + "/1.0/pkg.msi", 0, 403});
    std::vector<std::thread> threads;
    // Each thread writes `bytes` and `status` of its own element only, so no lock is needed. The
    // results are checked after the joins, in the main thread.
    for (Sent& s : sent)
        threads.emplace_back([&s, &server] {
            Client client;
            // "windows/" is 8 characters long. In "windows/pkg7/1.0/pkg.msi" the next slash is at
            // 12, so 12 - 8 = 4 characters are taken: "pkg7".
            const std::string package = s.path.substr(8, s.path.find('/', 8) - 8);
            Form form = upload_form("windows", package, "1.0", "pkg.msi",
                                    "bytes of " + package + std::string(1000, 'x'));
            s.bytes = form.body().size();
            // The token travels in the path of the URL, which is what makes a leak into the log's
            // `target` possible at all.
            const std::string prefix = s.token.empty() ? "" : "/t/" + s.token;
            s.status = client
                           .post(server.url(prefix + "/packages/upload"), form.content_type(),
                                 form.body(), {{"Origin", "quorvel://localhost"}})
                           .status;
        });
    for (auto& t : threads)
        t.join();
    for (const Sent& s : sent)
        EXPECT_EQ(s.status, s.expected) << s.path;
    // Reads that succeed are no writes: not in the audit log.
    Client client;
    EXPECT_EQ(client.get(server.url("/t/" + reader + "/packages?package=pkg1")).status, 200);
    EXPECT_EQ(client.get(server.url("/t/" + reader + "/packages/filters?")).status, 200);
    // Stopped before the log is read, because a request's line may be written after its answer has
    // arrived.
    ASSERT_EQ(server.stop(SIGTERM), 0);

    const std::string text = read_file(audit);
    // Looks for the first 12 characters, so a shortened token would be found as well as a whole
    // one.
    for (const std::string& t : all_tokens)
        EXPECT_EQ(text.find(t.substr(0, 12)), std::string::npos) << "a token in the audit log";
    const auto lines = read_lines(audit);
    // Exactly 63 lines: none missing for a refusal, and none added for the two reads above.
    ASSERT_EQ(lines.size(), sent.size()) << text;
    const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    std::map<std::string, const Sent*> by_path;
    for (const Sent& s : sent)
        by_path[s.path] = &s;
    std::set<std::string> uploaded;
    const std::map<std::string, std::string> names = {
        {writer, "uploader"}, {reader, "reader"}, {scoped, "deb"}, {"", ""}};
    for (const AuditLine& l : lines) {
        EXPECT_EQ(l.members, 8u);
        EXPECT_TRUE(std::regex_match(l.time, rfc3339)) << l.time;
        EXPECT_EQ(l.client, "127.0.0.1");
        EXPECT_EQ(l.action, "upload");
        EXPECT_EQ(l.method, "POST");
        if (l.status == 201) {
            // The stored path, as the answer named it.
            ASSERT_TRUE(by_path.count(l.target)) << l.target;
            // The assertion before this is needed: `operator[]` would add a null pointer for an
            // unknown path, and this line would follow it.
            const Sent& s = *by_path[l.target];
            EXPECT_EQ(l.token, "uploader");
            EXPECT_EQ(l.bytes_received, static_cast<std::int64_t>(s.bytes));
            EXPECT_TRUE(uploaded.insert(l.target).second) << "twice: " << l.target;
        } else {
            EXPECT_TRUE(l.status == 401 || l.status == 403) << l.status;
            // A refused request has no stored path, so the path of the request is logged, without
            // the "/t/" part that held the token.
            EXPECT_EQ(l.target, "/packages/upload");
            if (l.status == 401) {
                EXPECT_EQ(l.token, "");
            } else {
                EXPECT_TRUE(l.token == "reader" || l.token == "deb") << l.token;
            }
        }
    }
    // Together with the check for repeated targets, this shows that every accepted upload has its
    // line exactly once, even with all of them running side by side.
    EXPECT_EQ(uploaded.size(), static_cast<std::size_t>(kUploads));
    auto count = [&](std::int64_t status, const std::string& token) {
        return std::count_if(lines.begin(), lines.end(), [&](const AuditLine& l) {
            return l.status == status && l.token == token;
        });
    };
    EXPECT_EQ(count(403, "reader"), 5);
    EXPECT_EQ(count(401, ""), 5);
    EXPECT_EQ(count(403, "deb"), 3);
}

// The server writes a request's line after its answer has left: wait until `file` holds `count`
// lines (woken by the file's folder changing), so that the next step sees where they went.
bool wait_for_lines(const fs::path& file, std::size_t count) {
    // The watch is set up before the first look at the file, so a line written between that look
    // and `poll` still wakes the wait. Non-blocking, so that the draining loop below can end.
    base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch || ::inotify_add_watch(watch.get(), file.parent_path().c_str(),
                                      IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const std::string text = read_file(file);
        // Counts line feeds, so a line that is only partly written does not count yet.
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count)
            return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{watch.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            // Empties the queue until `read` has nothing more to give. Events left in it would
            // make the next `poll` return at once, and the loop would spin until the deadline.
            while (::read(watch.get(), events, sizeof events) > 0) {
            }
        }
    }
}

TEST(AuditLog, SighupReopensTheFileARotationMovedAway) {
    TempDir dir;
    const fs::path tokens = dir.path() / "tokens", audit = dir.path() / "audit.log";
    const std::string writer = new_token(tokens, {"--role", "write", "--name", "ci"});
    ServerProcess server(dir.path() / "root",
                         {"--tokens", tokens.string(), "--audit-log", audit.string()});
    ASSERT_TRUE(server.ok()) << server.log();
    Client client;
    auto sync = [&] { return client.post(server.url("/t/" + writer + "/packages/sync"), "", ""); };
    ASSERT_EQ(sync().status, 200);
    ASSERT_TRUE(wait_for_lines(audit, 1));
    // Renaming does not touch the server's open descriptor, so it goes on writing to the same file
    // under the new name.
    fs::rename(audit, dir.path() / "audit.log.1");
    ASSERT_EQ(sync().status, 200);  // still into the moved file
    // Must come before the signal: the line may be written after the answer, and a reopening in
    // between would send it to the new file.
    ASSERT_TRUE(wait_for_lines(dir.path() / "audit.log.1", 2));
    ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
    // A signal is handled some time after `kill` returns. Without this wait the next request could
    // still be logged to the moved file.
    ASSERT_TRUE(server.wait_for_log("reopened the audit log")) << server.log();
    ASSERT_EQ(sync().status, 200);
    // A read without a token: refused, and therefore logged, unlike the successful reads in the
    // test above.
    EXPECT_EQ(client.get(server.url("/packages?package=a")).status, 401);
    ASSERT_TRUE(wait_for_lines(audit, 2));
    const auto old_lines = read_lines(dir.path() / "audit.log.1");
    const auto new_lines = read_lines(audit);
    ASSERT_EQ(old_lines.size(), 2u);
    ASSERT_EQ(new_lines.size(), 2u);
    EXPECT_EQ(new_lines[0].action, "sync");
    EXPECT_EQ(new_lines[0].token, "ci");
    EXPECT_EQ(new_lines[0].target, "/packages/sync");
    EXPECT_EQ(new_lines[1].action, "list");
    EXPECT_EQ(new_lines[1].status, 401);
    struct stat st {};
    ASSERT_EQ(::stat(audit.c_str(), &st), 0);
    // The file made on reopening must have the same narrow permissions as the one made at the
    // start.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
