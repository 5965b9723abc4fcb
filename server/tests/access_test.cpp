// The access rules in process: the token file, the token check before routing, the table of
// failing peers and the client behind a trusted proxy.
#include "server/access/audit_log.h"
#include "server/access/failure_table.h"
#include "server/access/token_file.h"
#include "server/access/token_gate.h"
#include "server/http/forwarded_for.h"
#include "server/http/http_error.h"
#include "server/top/options.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using namespace qserver;

// A token file line begins with the digest in 64 hex digits, so the role passed here does not
// matter: it comes after the part that is cut out.
std::string hex_of(const TokenDigest& d) {
    return token_file_line({d, Role::read}).substr(0, 64);
}

// Goes through the real parser, so the tests get a head as the server would build it. Text that
// does not parse fails the test and gives an empty head, so that the caller can go on without
// reading an absent value.
RequestHead head_of(const std::string& method, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> fields = {}) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: a\r\n";
    for (const auto& [n, v] : fields)
        text += n + ": " + v + "\r\n";
    text += "\r\n";
    auto h = parse_request_head(text, HeadLimits{});
    EXPECT_TRUE(h.has_value()) << text;
    return h ? *h : RequestHead{};
}

TEST(TokenFile, ParsesCommentsBlankLinesAndRoles) {
    const std::string a = hex_of(digest_of("alpha")), b = hex_of(digest_of("beta"));
    // One text holds the allowed variations: a comment, an empty line, spaces before the digest, a
    // CRLF ending, a tab before "#", a tab between digest and role, and spaces at the end.
    auto parsed =
        parse_token_file("# team tokens\n\n  " + a + " write\r\n\t# ci\n" + b + "\tread  \n");
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].digest, digest_of("alpha"));
    EXPECT_EQ((*parsed)[0].role, Role::write);
    EXPECT_EQ((*parsed)[1].digest, digest_of("beta"));
    EXPECT_EQ((*parsed)[1].role, Role::read);
    // Text without any line is a valid list of no tokens, not an error.
    EXPECT_TRUE(parse_token_file("")->empty());
}

TEST(TokenFile, RefusesBadLinesByNumberWithoutEchoingThem) {
    const std::string a = hex_of(digest_of("alpha"));
    struct Case {
        std::string text;
        std::string line;  // the number the message must name
    };
    const Case cases[] = {
        {a + "\n", "line 1:"},                                  // no role
        {"#\n" + a + " admin\n", "line 2:"},                    // unknown role
        {"\n\n" + a.substr(1) + " read\n", "line 3:"},          // 63 digits
        {a + "0 read\n", "line 1:"},                            // 65 digits
        {std::string(64, 'A') + " read\n", "line 1:"},          // upper case
        {"g" + a.substr(1) + " read\n", "line 1:"},             // not hex
        {"s3cr3t-token-pasted-by-mistake write\n", "line 1:"},  // a token, not a digest
        {a + " read\n" + a + " write\n", "line 2:"},            // listed twice
        {a + " read extra\n", "line 1:"},                       // more than a role
    };
    // A refused line may hold a real token or digest, and messages may end up in logs. So the
    // message has to begin with the line number, stay on one line, and contain neither the pasted
    // token nor the first 16 digits of the digest.
    for (const Case& c : cases) {
        auto parsed = parse_token_file(c.text);
        ASSERT_FALSE(parsed) << c.text;
        const std::string& m = parsed.error().message;
        EXPECT_TRUE(m.starts_with(c.line)) << m;
        EXPECT_EQ(m.find('\n'), std::string::npos) << m;
        EXPECT_EQ(m.find(a.substr(0, 16)), std::string::npos) << m;
        EXPECT_EQ(m.find("s3cr3t"), std::string::npos) << m;
    }
}

// Ties the writer to the parser: what token_file_line gives must be accepted as a whole file and
// yield the same digest and role.
TEST(TokenFile, LinesReadBack) {
    const TokenEntry e{digest_of("x"), Role::write};
    auto parsed = parse_token_file(token_file_line(e));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].digest, e.digest);
    EXPECT_EQ((*parsed)[0].role, Role::write);
}

TEST(TokenFile, NamesTimesAndScopesFollowTheRole) {
    const std::string a = hex_of(digest_of("alpha")), b = hex_of(digest_of("beta"));
    // The second line has its fields in the other order and extra spaces, since neither may
    // matter. Repeated scopes gather in one list, and escapes are decoded: "my%20distro/1%25"
    // becomes "my distro/1%".
    auto parsed = parse_token_file(
        a + " write name=ci created=2027-01-03T19:30:00Z scope=linux/debian/12 scope=windows\n" +
        b + " read  scope=linux/my%20distro/1%25  name=laptop@home\n");
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].name, "ci");
    EXPECT_EQ((*parsed)[0].created, "2027-01-03T19:30:00Z");
    EXPECT_EQ((*parsed)[0].scopes, (std::vector<std::string>{"linux/debian/12", "windows"}));
    EXPECT_EQ((*parsed)[1].name, "laptop@home");
    EXPECT_EQ((*parsed)[1].scopes, std::vector<std::string>{"linux/my distro/1%"});
    // Each line is written back as it reads.
    for (const TokenEntry& e : *parsed) {
        // The writer has to escape again what the parser decoded. Written raw, the space in "my
        // distro" would end the scope field there and the line would not read back.
        auto again = parse_token_file(token_file_line(e));
        ASSERT_TRUE(again) << token_file_line(e);
        EXPECT_EQ((*again)[0].name, e.name);
        EXPECT_EQ((*again)[0].created, e.created);
        EXPECT_EQ((*again)[0].scopes, e.scopes);
    }
}

TEST(TokenFile, RefusesBadFieldsByNumberWithoutEchoingValues) {
    const std::string a = hex_of(digest_of("alpha")), b = hex_of(digest_of("beta"));
    // The digest and role in these cases are good, so the refusal must come from the field that
    // follows.
    const std::string cases[] = {
        a + " read name=\n",                              // empty name
        a + " read name=-lead\n",                         // begins with a mark
        a + " read name=" + std::string(65, 'n') + "\n",  // too long
        a + " read name=x name=y\n",                      // two names
        a + " read name=x\n" + b + " write name=x\n",     // a name twice
        a + " read created=yesterday\n",                  // no time
        a + " read scope=\n",                             // empty scope
        a + " read scope=/linux\n",                       // a "/" at an end
        a + " read scope=linux//debian\n",                // an empty component
        a + " read scope=linux/../etc\n",                 // ".."
        a + " read scope=linux/%zz\n",                    // a bad escape
        a + " read scope=linux%2F\n",                     // an encoded "/" at the end
        a + " read owner=s3cr3t\n",                       // an unknown field
        a + " read s3cr3t\n",                             // no field at all
    };
    for (const std::string& text : cases) {
        auto parsed = parse_token_file(text);
        ASSERT_FALSE(parsed) << text;
        const std::string& m = parsed.error().message;
        EXPECT_TRUE(m.starts_with(text.find('\n') + 1 < text.size() ? "line 2:" : "line 1:")) << m;
        EXPECT_EQ(m.find("s3cr3t"), std::string::npos) << m;
        EXPECT_EQ(m.find(a.substr(0, 16)), std::string::npos) << m;
    }
}

TEST(PathScope, HoldsWholeComponentsOnly) {
    // The scope "linux/debian/1" is also the beginning of the text "linux/debian/12", so a plain
    // comparison of prefixes would let the wrong folder in.
    const PathScope scope = PathScope::within({"linux/debian/1", "windows"});
    struct Case {
        std::string path;
        // holds is true for a scope's prefix itself and what lies below it. touches is also true
        // for the folders above it: "linux/debian" leads to "linux/debian/1" without being held.
        // The empty path does neither.
        bool holds, touches;
    };
    const Case cases[] = {
        {"linux/debian/1/hello/1.0/hello.deb", true, true},
        {"linux/debian/1", true, true},
        {"linux/debian/12/hello/1.0/hello.deb", false, false},
        {"linux/debian/12", false, false},
        {"linux/debian/1x", false, false},
        {"linux/debian", false, true},
        {"linux", false, true},
        {"linux/fedora", false, false},
        {"linux/fedora/1", false, false},
        {"windows", true, true},
        {"windows/kelbo/1.0/kelbo.msi", true, true},
        {"windowsx/kelbo/1.0/kelbo.msi", false, false},
        {"win", false, false},
        {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scope.holds(c.path), c.holds) << c.path;
        EXPECT_EQ(scope.touches(c.path), c.touches) << c.path;
        // The two kinds of empty scope are opposites: a default PathScope has no limit and holds
        // each path, while one made within an empty list touches none of them.
        EXPECT_TRUE(PathScope().holds(c.path)) << c.path;
        EXPECT_FALSE(PathScope::within({}).touches(c.path)) << c.path;
    }
    // Scopes with different prefixes must have different keys, and the empty key belongs to the
    // scope without limits.
    EXPECT_NE(scope.key(), PathScope::within({"linux/debian/1"}).key());
    EXPECT_EQ(PathScope().key(), "");
}

TEST(PathScope, PrefixesAreCheckedAndNormalised) {
    struct Case {
        std::string given, normalised;  // empty: refused
    };
    // In the fourth case an "e" followed by the combining accent U+0301 (cc 81) becomes the single
    // letter U+00E9 (c3 a9). The refused ones have an empty or ".." component, a leading dot, a
    // control character or a byte that is not UTF-8.
    const Case cases[] = {
        {"linux/debian/12", "linux/debian/12"},
        {"windows", "windows"},
        {"linux/my distro", "linux/my distro"},
        {"linux/cafe\xcc\x81", "linux/caf\xc3\xa9"},  // NFC, as stored names are
        {"", ""},
        {"/linux", ""},
        {"linux/", ""},
        {"linux//debian", ""},
        {"linux/../etc", ""},
        {"linux/.apt", ""},
        {"linux/a\x01", ""},
        {"linux/\xff", ""},
    };
    for (const Case& c : cases) {
        auto n = normalise_scope_prefix(c.given);
        // A refusal is turned into "", so that one column serves both outcomes. An accepted prefix
        // that came back empty would look the same here, but none of the rows expects that.
        EXPECT_EQ(n ? *n : "", c.normalised) << c.given;
        if (!n) {
            EXPECT_FALSE(n.error().message.empty()) << c.given;
        }
    }
}

TEST(TokenFile, NewTokensAreLongRandomAndUrlSafe) {
    auto a = generate_token(), b = generate_token();
    ASSERT_TRUE(a && b);
    // 32 bytes fill 42 characters with 252 bits, and the last 4 bits take one more, without
    // padding.
    EXPECT_EQ(a->size(), 43u);  // 256 bits in 6-bit characters
    EXPECT_NE(*a, *b);
    for (char c : *a)
        EXPECT_TRUE(is_token_char(c)) << *a;
}

// A file that cannot be opened reads as "", so a test that must tell missing from empty has to ask
// the file system as well.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test an empty folder of its own and removes it afterwards. The token file is only
// named, not created, because some tests check how it comes into being.
class TokenFileOnDisk : public ::testing::Test {
  protected:
    // The process id keeps test programs running at the same time apart. dir must stay declared
    // before file, whose initial value is built from it.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("quorvel-tokens-" + std::to_string(::getpid()));
    std::filesystem::path file = dir / "tokens";
    void SetUp() override {
        // Clears what an interrupted run with the same process id may have left; an old token file
        // would change the counts the tests expect.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(TokenFileOnDisk, NewTokenMakesAPrivateFileHoldingOnlyDigests) {
    // The first call finds no file and has to create it; the second has to add to that file and
    // keep its line.
    auto read = add_new_token(file, Role::read);
    auto write = add_new_token(file, Role::write);
    ASSERT_TRUE(read && write);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The tokens themselves must not be in the file. The checks below show that their digests are,
    // in the order in which the tokens were added.
    EXPECT_EQ(text.find(*read), std::string::npos);
    EXPECT_EQ(text.find(*write), std::string::npos);
    auto loaded = load_token_file(file);
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0].digest, digest_of(*read));
    EXPECT_EQ((*loaded)[0].role, Role::read);
    EXPECT_EQ((*loaded)[1].digest, digest_of(*write));
    EXPECT_EQ((*loaded)[1].role, Role::write);
}

TEST_F(TokenFileOnDisk, WiderModesAndBadFilesAreRefused) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the modes are changed.
    std::ofstream(file) << hex_of(digest_of("a")) << " read";  // no final line feed
    // Reading by the group, reading by others, writing by the group and everything together: each
    // is refused on its own, for loading and for adding alike, and the message names the command
    // that mends it.
    for (mode_t mode : {0640, 0604, 0660, 0666}) {
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        auto loaded = load_token_file(file);
        ASSERT_FALSE(loaded) << std::oct << mode;
        EXPECT_NE(loaded.error().message.find("chmod 600"), std::string::npos);
        EXPECT_FALSE(add_new_token(file, Role::read)) << std::oct << mode;
    }
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    // The existing line ends in "read" without a line feed. Were the new entry simply appended,
    // both would run together into one bad line; the count of 2 below shows that they were kept
    // apart.
    auto added = add_new_token(file, Role::write);  // after a last line without a line feed
    ASSERT_TRUE(added);
    auto loaded = load_token_file(file);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->size(), 2u);

    std::ofstream(file, std::ios::app) << "oops\n";
    auto refused = add_new_token(file, Role::read);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("line 3"), std::string::npos) << refused.error().message;
    EXPECT_FALSE(load_token_file(dir));           // a folder
    EXPECT_FALSE(load_token_file(dir / "none"));  // missing
}

TEST_F(TokenFileOnDisk, NamedTokensAreAddedAndRevokedKeepingEveryOtherLine) {
    // A line with digest and role only. It has to survive the later changes byte for byte, so its
    // exact text is kept for comparison.
    const std::string old_line = hex_of(digest_of("old")) + " write\n";
    std::ofstream(file) << "# the first tokens\n" << old_line;
    // The stream created the file with whatever mode the umask allowed, and a file open to others
    // would be refused.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    // This form of add_new_token takes an entry and gives back the name as well, which matters
    // when none was asked for. The names made up are counted from token-1; neither "ci" nor the
    // unnamed old line uses up a number.
    auto ci = add_new_token(file, {.role = Role::write, .name = "ci", .scopes = {"windows"}});
    auto unnamed = add_new_token(file, {.role = Role::read});
    auto second = add_new_token(file, {.role = Role::read});
    ASSERT_TRUE(ci && unnamed && second);
    EXPECT_EQ(ci->name, "ci");
    EXPECT_EQ(unnamed->name, "token-1");
    EXPECT_EQ(second->name, "token-2");
    // Taken after the three additions, so that the refused calls below can be shown to leave each
    // byte in place.
    const std::string before = read_text(file);

    // Refusals change nothing.
    EXPECT_FALSE(add_new_token(file, {.role = Role::read, .name = "ci"}));
    // A space would end the name field in the file, so the name is refused before anything is
    // written.
    EXPECT_FALSE(add_new_token(file, {.role = Role::read, .name = "a b"}));
    EXPECT_FALSE(add_new_token(file, {.role = Role::read, .scopes = {"linux/"}}));
    auto missing = revoke_token(file, "nobody");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("no token is named nobody"), std::string::npos);
    EXPECT_EQ(read_text(file), before);
    // The entry has to be checked before the file is opened for writing: a refused scope must not
    // leave an empty token file behind.
    EXPECT_FALSE(add_new_token(dir / "new", {.role = Role::read, .scopes = {""}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    // Revoking returns the removed entry, so a caller can tell what the token was allowed to do.
    auto revoked = revoke_token(file, "ci");
    ASSERT_TRUE(revoked) << revoked.error().message;
    EXPECT_EQ(revoked->scopes, std::vector<std::string>{"windows"});
    const std::string after = read_text(file);
    EXPECT_TRUE(after.starts_with("# the first tokens\n" + old_line)) << after;
    EXPECT_EQ(after.find("name=ci"), std::string::npos) << after;
    EXPECT_NE(after.find("name=token-1"), std::string::npos) << after;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Revoking has to leave the file with mode 0600; with a wider one the load below would be
    // refused.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto loaded = load_token_file(file);
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The old line, token-1 and token-2 are left.
    EXPECT_EQ(loaded->size(), 3u);
    // Counts the entries in the folder: the token file alone makes 1, and a temporary file left
    // from a rewrite would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no leftovers
    EXPECT_FALSE(revoke_token(file, "ci"));

    // A line of the first versions, without a name, goes by its digest's first 8 hex digits.
    auto by_digest = revoke_token(file, hex_of(digest_of("old")).substr(0, 8));
    ASSERT_TRUE(by_digest) << by_digest.error().message;
    EXPECT_EQ(by_digest->digest, digest_of("old"));
    EXPECT_EQ(read_text(file).find(old_line), std::string::npos);
    EXPECT_TRUE(read_text(file).starts_with("# the first tokens\n"));
}

// --- The gate ---------------------------------------------------------------------------------

const std::string kRead = "read-token-0123456789abcdefghijklmnopqrstuv";
// Both tokens contain "token-" but differ at their beginning. The gate test searches for these
// pieces to find out whether a token got into a target, a path or a message.
const std::string kWrite = "write-token-0123456789abcdefghijklmnopqrstu";

// The function passed in picks the requests that need the write role, here POST to the two listed
// paths. A GET to "/packages/sync" therefore passes the gate with a read token and is left to the
// routes.
TokenGate gate(FailureTable::Limits limits = {}) {
    return TokenGate(
        {{digest_of(kRead), Role::read}, {digest_of(kWrite), Role::write}},
        [](const RequestHead& h) {
            return h.method == "POST" &&
                   (h.path == "/packages/upload" || h.path == "/packages/sync");
        },
        limits);
}

TEST(TokenGate, DecidesByTokenAndRole) {
    struct Case {
        std::string method, target;
        // Added to the Host field that head_of writes in any case.
        std::vector<std::pair<std::string, std::string>> fields;
        int status;          // 0: let through
        // An empty string in this column or the next means that the value is not checked in that
        // row, not that it must be empty.
        std::string path;    // routed afterwards
        std::string logged;  // the target as the log shows it
    };
    // The text that takes the place of "/t/" and the token in the target, so the expected targets
    // are put together with it.
    const std::string hidden(kHiddenTokenPrefix);
    // Beyond the plain cases: the scheme word may be in lower case with several spaces after it, a
    // token is compared whole (one character more or less gives 401), and a good token with the
    // wrong role gives 403.
    const Case cases[] = {
        {"GET",
         "/t/" + kRead + "/packages?package=a",
         {},
         0,
         "/packages",
         hidden + "/packages?package=a"},
        {"GET",
         "/t/" + kWrite + "/packages/filters",
         {},
         0,
         "/packages/filters",
         hidden + "/packages/filters"},
        {"POST",
         "/t/" + kWrite + "/packages/upload",
         {},
         0,
         "/packages/upload",
         hidden + "/packages/upload"},
        {"POST", "/t/" + kRead + "/packages/upload", {}, 403, "/packages/upload", ""},
        {"POST", "/t/" + kRead + "/packages/sync", {}, 403, "/packages/sync", ""},
        {"GET", "/t/" + kRead + "/packages/sync", {}, 0, "/packages/sync", ""},  // 405 later
        {"GET", "/t/" + kRead + "/files/a%20b?c", {}, 0, "/files/a b", hidden + "/files/a%20b?c"},
        {"GET", "/t/" + kRead, {}, 0, "/", hidden + "/"},
        // An absolute-form target: the token follows the authority.
        {"GET",
         "http://a/t/" + kRead + "/files/x?y",
         {},
         0,
         "/files/x",
         "http://a" + hidden + "/files/x?y"},
        {"GET", "http://a/t/" + kRead, {}, 0, "/", "http://a" + hidden + "/"},
        {"GET",
         "http://a/t/" + kRead + "x/packages",
         {},
         401,
         "",
         "http://a" + hidden + "/packages"},
        {"GET",
         "http://a/files/x",
         {{"Authorization", "Bearer " + kRead}},
         0,
         "/files/x",
         "http://a/files/x"},
        {"GET", "/t/" + kRead + "?x=1", {}, 0, "/", hidden + "/?x=1"},
        {"GET", "/packages", {{"Authorization", "Bearer " + kRead}}, 0, "/packages", "/packages"},
        {"POST",
         "/packages/sync",
         {{"Authorization", "bearer  " + kWrite}},
         0,
         "/packages/sync",
         ""},
        {"POST", "/packages/sync", {{"Authorization", "Bearer " + kRead}}, 403, "", ""},
        {"GET", "/packages", {}, 401, "", "/packages"},
        {"GET", "/packages", {{"Authorization", "Basic " + kRead}}, 401, "", ""},
        {"GET", "/packages", {{"Authorization", "Bearer"}}, 401, "", ""},
        {"GET", "/packages", {{"Authorization", "Bearer " + kRead + "x"}}, 401, "", ""},
        {"GET", "/t/" + kRead + "x/packages", {}, 401, "", hidden + "/packages"},
        {"GET", "/t/" + kRead.substr(1) + "/packages", {}, 401, "", ""},
        {"GET", "/t//packages", {}, 401, "", ""},
        {"GET", "/t/", {}, 401, "", hidden + "/"},
        {"GET", "/t/%72ead-token/packages", {}, 401, "", hidden + "/packages"},
        {"GET", "/t/" + kRead + "%2Fpackages", {}, 401, "", ""},
        // A wrong token in the path is not mended by a right one in the header.
        {"GET", "/t/wrong/packages", {{"Authorization", "Bearer " + kRead}}, 401, "", ""},
        // Preflights pass without a token, and with one in the path have it taken out.
        {"OPTIONS",
         "/t/" + kWrite + "/packages/upload",
         {},
         0,
         "/packages/upload",
         hidden + "/packages/upload"},
        {"OPTIONS", "/packages/upload", {}, 0, "/packages/upload", "/packages/upload"},
    };
    for (const Case& c : cases) {
        // A new gate for each case, because the refusals would otherwise add up for the one peer
        // address and turn later answers into 429.
        TokenGate g = gate();
        RequestHead h = head_of(c.method, c.target, c.fields);
        // check changes the head it is given: path, target and the Authorization value are
        // rewritten in place, and the checks below read them from h afterwards.
        auto r = g.check(h, "192.0.2.1", 0);
        const std::string what = c.method + " " + c.target;
        EXPECT_EQ(r ? 0 : status_of(r.error()), c.status) << what;
        // The 403 rows with a token in the path fill this column too: the token is taken out of
        // the path even when the request is refused.
        if (!c.path.empty()) {
            EXPECT_EQ(h.path, c.path) << what;
        }
        if (!c.logged.empty()) {
            EXPECT_EQ(h.target, c.logged) << what;
            // What the routes below a prefix read: the target as sent, past the scheme and
            // authority and past the hidden token.
            std::string_view routed = c.logged;
            if (auto at = routed.find(hidden); at != std::string_view::npos)
                routed.remove_prefix(at + hidden.size());
            else if (auto scheme = routed.find("://"); scheme != std::string_view::npos)
                routed.remove_prefix(routed.find('/', scheme + 3));
            // routed_at is a position in the rewritten target, not in the one that was sent, so
            // the two must be changed together.
            EXPECT_EQ(h.target.substr(h.routed_at), routed) << what;
        }
        // Looks for the first 12 characters instead of the whole token, so that a token cut short
        // is noticed as well. This holds for accepted and refused requests alike.
        for (const std::string* s : {&h.target, &h.path})
            for (const std::string& t : {kRead, kWrite})
                EXPECT_EQ(s->find(t.substr(0, 12)), std::string::npos) << what << ": " << *s;
        // The field may stay in the head, but its value must be gone, so that code running later
        // cannot pass the token on.
        if (const std::string* auth = h.field("authorization")) {
            EXPECT_TRUE(auth->empty()) << what;
        }
        if (!r) {
            // The message goes back to the peer. Without a "/" it can hold no piece of the path,
            // and without "token-" neither of the two tokens.
            EXPECT_EQ(r.error().message.find('/'), std::string::npos) << r.error().message;
            EXPECT_EQ(r.error().message.find("token-"), std::string::npos) << r.error().message;
        }
    }
}

TEST(TokenGate, NamesTheTokenAndItsScopeAndTakesANewSetAtOnce) {
    TokenEntry scoped{.digest = digest_of(kWrite),
                      .role = Role::write,
                      .name = "ci",
                      .scopes = {"linux/debian/12"}};
    // nullptr as the second argument gives the gate no rule about which requests need the write
    // role; the requests here are GETs.
    TokenGate g({{.digest = digest_of(kRead), .role = Role::read}, scoped}, nullptr);
    RequestHead h = head_of("GET", "/t/" + kWrite + "/packages");
    ASSERT_TRUE(g.check(h, "192.0.2.1", 0));
    EXPECT_EQ(h.token_name, "ci");
    EXPECT_FALSE(h.scope.everything());
    EXPECT_TRUE(h.scope.holds("linux/debian/12/a/1/a.deb"));
    // "linux/debian/1" is a neighbour of the allowed "linux/debian/12", not a folder above or
    // below it.
    EXPECT_FALSE(h.scope.holds("linux/debian/1/a/1/a.deb"));
    RequestHead old = head_of("GET", "/t/" + kRead + "/packages");
    ASSERT_TRUE(g.check(old, "192.0.2.1", 0));
    // An entry without a name or scopes still works: the head gets an empty name and a scope
    // without limits.
    EXPECT_EQ(old.token_name, "");
    EXPECT_TRUE(old.scope.everything());

    // The new set replaces the old one as a whole. kRead is not in it, so the token accepted just
    // above now gives 401, while kWrite goes on working.
    g.replace_tokens({scoped});
    RequestHead revoked = head_of("GET", "/t/" + kRead + "/packages");
    auto r = g.check(revoked, "192.0.2.1", 0);
    EXPECT_EQ(r ? 0 : status_of(r.error()), 401);
    RequestHead kept = head_of("GET", "/t/" + kWrite + "/packages");
    EXPECT_TRUE(g.check(kept, "192.0.2.1", 0));
}

TEST(TokenGate, NoCredentialCountsAsTheEmptyToken) {
    // A file that lists the digest of the empty text (written by hand) lets nothing in that
    // carries no token.
    TokenGate g({{digest_of(""), Role::write}}, nullptr);
    // No field, a scheme without a token, spaces only, and another scheme: in each case there is
    // no token, and that must not be looked up as the digest of "", which this gate does list.
    const std::vector<std::pair<std::string, std::string>> kinds[] = {
        {},
        {{"Authorization", "Bearer"}},
        {{"Authorization", "Bearer   "}},
        {{"Authorization", "Basic dXNlcjpwYXNz"}}};
    for (const auto& fields : kinds) {
        RequestHead h = head_of("GET", "/packages", fields);
        auto r = g.check(h, "192.0.2.1", 0);
        EXPECT_EQ(r ? 0 : status_of(r.error()), 401)
            << (fields.empty() ? "none" : fields[0].second);
    }
}

TEST(TokenGate, OpenGateChangesNothing) {
    // A gate made without tokens is open: it lets requests through and leaves them as they are.
    TokenGate open;
    RequestHead h = head_of("GET", "/t/" + kRead + "/packages", {{"Authorization", "Bearer x"}});
    // A copy, since check works on the head in place. The target has the form of one with a token
    // and the Authorization field is filled, both of which a gate with tokens would rewrite.
    const RequestHead before = h;
    EXPECT_TRUE(open.check(h, "192.0.2.1", 0));
    EXPECT_EQ(h.target, before.target);
    EXPECT_EQ(h.path, before.path);
    EXPECT_EQ(h.fields, before.fields);
}

TEST(TokenGate, APeerThatKeepsFailingIsSlowedAlone) {
    const std::int64_t s = 1000000;
    // Three failures within 60 s block a peer. The first one below counts its failures at 0, 1 and
    // 2 s and is let in again at 61 s; a window that began anew with each failure would still hold
    // it until 62 s.
    TokenGate g = gate({.slots = 4, .max_failures = 3, .window_us = 60 * s});
    // Gives 0 for a request let through and the HTTP status otherwise; the time is passed in, so
    // the test need not wait.
    auto ask = [&](const std::string& token, const std::string& peer, std::int64_t now) {
        RequestHead h = head_of("GET", "/t/" + token + "/packages");
        auto r = g.check(h, peer, now);
        return r ? 0 : status_of(r.error());
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ask("wrong", "192.0.2.7", i * s), 401);
    // The fourth attempt is answered 429 instead of 401: the limit is looked at before the token,
    // which is why a good token fares no better in the next line.
    EXPECT_EQ(ask("wrong", "192.0.2.7", 4 * s), 429);
    EXPECT_EQ(ask(kRead, "192.0.2.7", 5 * s), 429);  // slowed whatever it sends
    EXPECT_EQ(ask(kRead, "192.0.2.8", 5 * s), 0);    // others are not
    EXPECT_EQ(ask("wrong", "192.0.2.8", 5 * s), 401);
    // An IPv6 host is counted by its /64: it holds the whole prefix.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ask("wrong", "2001:db8::" + std::to_string(i + 1), 6 * s), 401);
    // The addresses ::1, ::2 and ::3 failed once each and share one count, so ::99 is blocked
    // without having failed itself. 2001:db8:0:1::1 differs in the fourth group, which is still
    // part of the /64, and is let in.
    EXPECT_EQ(ask(kRead, "2001:db8::99", 6 * s), 429);
    EXPECT_EQ(ask(kRead, "2001:db8:0:1::1", 6 * s), 0);
    // The window ends.
    EXPECT_EQ(ask(kRead, "192.0.2.7", 61 * s), 0);
}

TEST(AuditLog, ALineIsOneJsonObjectWhateverTheRequestHeld) {
    struct Case {
        std::string path, subject, token;
        std::string expected;  // the line after the time
    };
    // The subject is logged as the target where there is one, otherwise the path. An empty token
    // name becomes null, not "". Quotes, line feeds and control characters are escaped, and the
    // byte ff, which is not UTF-8, is replaced by U+FFFD (ef bf bd).
    const Case cases[] = {
        {"/packages/upload", "windows/a/1/a.msi", "ci",
         R"("client":"192.0.2.1","token":"ci","action":"upload","method":"POST","target":"windows/a/1/a.msi","status":201,"bytes_received":7})"},
        {"/packages/upload", "", "",
         R"("client":"192.0.2.1","token":null,"action":"upload","method":"POST","target":"/packages/upload","status":201,"bytes_received":7})"},
        {"/a\"b\nc\x01", "", "x",
         R"("client":"192.0.2.1","token":"x","action":"upload","method":"POST","target":"/a\"b\nc\u0001","status":201,"bytes_received":7})"},
        {"/caf\xff", "", "x",
         "\"client\":\"192.0.2.1\",\"token\":\"x\",\"action\":\"upload\",\"method\":\"POST\","
         "\"target\":\"/caf\xef\xbf\xbd\",\"status\":201,\"bytes_received\":7}"},
    };
    for (const Case& c : cases) {
        // The request's target is set to a text that none of the expected lines contains, so a
        // line built from it instead of path or subject would fail.
        AnsweredRequest r{.method = "POST",
                          .path = c.path,
                          .target = "/t/\u2026/x",
                          .client = "192.0.2.1",
                          .token_name = c.token,
                          .subject = c.subject,
                          .status = 201,
                          .bytes_received = 7};
        // 2027-01-03T19:30:00.250Z
        const std::string line = AuditLog::line(r, "upload", 1799004600250000);
        // The time is given in microseconds: the last six digits, 250000, appear as ".250" after
        // the seconds.
        EXPECT_EQ(line, "{\"time\":\"2027-01-03T19:30:00.250Z\"," + c.expected + "\n") << c.path;
        // The one line feed stands at the end, so a line feed in a request cannot begin a second
        // record.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << c.path;
    }
}

TEST(FailureTable, AFullTableMakesRoomWithTheOldestSlot) {
    // One failure is enough to block here, for 100 microseconds, so the outcome of each step
    // depends only on which two peers have a slot.
    FailureTable t({.slots = 2, .max_failures = 1, .window_us = 100});
    t.failed("a", 0);
    t.failed("b", 10);
    EXPECT_TRUE(t.blocked("a", 20));
    t.failed("c", 20);  // takes a's slot
    // The window of "a" runs until 100, yet it is free at 20 because its count went with the slot.
    // A full table forgets the oldest peer instead of refusing the new one.
    EXPECT_FALSE(t.blocked("a", 20));
    EXPECT_TRUE(t.blocked("b", 20));
    EXPECT_TRUE(t.blocked("c", 20));
    // 100 microseconds are left, rounded up to a whole second, so a blocked peer is not told to
    // wait 0 seconds.
    EXPECT_EQ(t.seconds_left("c", 20), 1);
}

// --- Behind a proxy -------------------------------------------------------------------------

TEST(ForwardedFor, BelievedOnlyFromTrustedProxies) {
    struct Case {
        std::string peer;
        std::vector<std::string> forwarded;  // X-Forwarded-For lines
        std::string client;
    };
    // Two proxies, so that a request may pass through both and the list has to be followed by more
    // than one step.
    const std::vector<std::string> trusted = {"127.0.0.1", "10.0.0.2"};
    const Case cases[] = {
        {"127.0.0.1", {"198.51.100.4"}, "198.51.100.4"},
        {"::ffff:127.0.0.1", {"198.51.100.4"}, "198.51.100.4"},
        {"192.0.2.9", {"198.51.100.4"}, "192.0.2.9"},  // not a proxy: its claim is ignored
        {"127.0.0.1", {}, "127.0.0.1"},
        {"127.0.0.1", {"6.6.6.6, 198.51.100.4"}, "198.51.100.4"},   // the left is the client's say
        {"127.0.0.1", {"198.51.100.4, 10.0.0.2"}, "198.51.100.4"},  // through two proxies
        {"127.0.0.1", {"6.6.6.6", "198.51.100.4"}, "198.51.100.4"},
        {"127.0.0.1", {"198.51.100.4, unknown"}, "127.0.0.1"},  // not believed past a bad entry
        {"127.0.0.1", {"2001:DB8::1"}, "2001:db8::1"},
        {"127.0.0.1", {"10.0.0.2"}, "10.0.0.2"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (const auto& f : c.forwarded)
            fields.emplace_back("X-Forwarded-For", f);
        RequestHead h = head_of("GET", "/", fields);
        EXPECT_EQ(client_address(h, c.peer, trusted), c.client) << c.peer;
    }
    RequestHead h = head_of("GET", "/", {{"X-Forwarded-For", "198.51.100.4"}});
    // With no trusted proxies the field is ignored, even when the peer is the local machine.
    EXPECT_EQ(client_address(h, "127.0.0.1", {}), "127.0.0.1");
}

// --- Safe by default --------------------------------------------------------------------------

TEST(Options, ANetworkAddressNeedsTokensOrConsent) {
    struct Case {
        std::vector<std::string> args;
        bool accepted;
    };
    const Case cases[] = {
        {{"--listen", "127.0.0.1:0"}, true},
        {{"--listen", "127.8.9.1:0"}, true},
        {{"--listen", "localhost:0"}, true},
        {{"--listen", "[::1]:0"}, true},
        {{"--listen", "[::ffff:127.0.0.1]:0"}, true},
        {{"--listen", "0.0.0.0:8080"}, false},
        {{"--listen", "[::]:8080"}, false},
        {{"--listen", "192.0.2.1:8080"}, false},
        {{"--listen", "0.0.0.0:8080", "--tokens", "/etc/quorvel/tokens"}, true},
        {{"--listen", "0.0.0.0:8080", "--allow-anonymous"}, true},
    };
    for (const Case& c : cases) {
        auto r = parse_options(c.args);
        EXPECT_EQ(r.has_value(), c.accepted) << c.args[1];
        if (!r) {
            // The refusal has to name both ways out, so that the person starting the server need
            // not search for them.
            EXPECT_NE(r.error().message.find("--tokens"), std::string::npos);
            EXPECT_NE(r.error().message.find("--allow-anonymous"), std::string::npos);
        }
    }
    // The option may be repeated and takes its value as the next argument or after "=". The mapped
    // address is stored as plain IPv4, so it can be compared with a peer's address in that form.
    auto proxies = parse_options({"--trusted-proxy", "::ffff:10.0.0.2", "--trusted-proxy=::1"});
    ASSERT_TRUE(proxies);
    EXPECT_EQ(proxies->trusted_proxies, (std::vector<std::string>{"10.0.0.2", "::1"}));
    // A proxy must be given as an address; a host name is refused.
    EXPECT_FALSE(parse_options({"--trusted-proxy", "proxy.example"}));
}

}  // namespace
