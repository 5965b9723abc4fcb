/*
 * Checks the one-time addresses through which a page can fetch files dropped on its window.
 * Issuing a drop gives one random token for each file, a request URI is reduced to its token, and
 * answering a request looks the token up and uses it up. A new drop or a clear withdraws the
 * tokens still open, so each test follows the grants from issue to the point where none is left.
 */
#include "drop_grants.h"

#include <gtest/gtest.h>

#include <set>

namespace runtime {
namespace {

const std::string kOrigin = "app://localhost";

DroppedFile file(const std::string& name) {
    return DroppedFile{"/files/" + name, name, "", 0};
}

// 32 hexadecimal digits of 4 bits each make 128 bits. Each token must also survive the parser,
// which ties the generator's format to the form that token_from_uri accepts.
TEST(RandomToken, HoldsOneHundredTwentyEightBitsAsHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto token = random_token();
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 32u);
        EXPECT_EQ(token_from_uri("dropped-file://localhost/" + *token, "dropped-file"), *token);
        seen.insert(*token);
    }
    // With 128 random bits a repeat among 64 tokens is practically impossible, so a smaller set
    // points to a broken generator.
    EXPECT_EQ(seen.size(), 64u);
}

// Anything but scheme, host, one slash and 32 lower-case hex digits gives an empty token. Escapes
// are not decoded: "%30" stands for "0", yet that address is refused.
TEST(TokenFromUri, OnlyTheExactAddressForm) {
    const std::string t = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string uri;
        std::string want;
    };
    const Case cases[] = {
        {"dropped-file://localhost/" + t, t},
        {"dropped-file://localhost/" + t + "/", ""},
        {"dropped-file://localhost/" + t + "?x", ""},
        {"dropped-file://localhost/" + t.substr(1), ""},
        {"dropped-file://localhost/0123456789ABCDEF0123456789ABCDEF", ""},
        {"dropped-file://other/" + t, ""},
        {"app://localhost/" + t, ""},
        {"dropped-file://localhost/../" + t, ""},
        {"dropped-file://localhost/%30123456789abcdef0123456789abcdef", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(token_from_uri(c.uri, "dropped-file"), c.want) << c.uri;
}

TEST(DropGrants, AnAddressServesOnlyThePageOfTheDroppedOnViewAndOnlyOnce) {
    struct Case {
        const char* label;
        const char* method;
        std::string origin;
        bool from_drop_view;
        int status;
    };
    const Case cases[] = {
        {"the page", "GET", kOrigin, true, 200},
        {"another origin", "GET", "http://127.0.0.1:8080", true, 403},
        {"no origin", "GET", "", true, 403},
        {"an origin that only starts like the page's", "GET", kOrigin + ".evil", true, 403},
        {"another web view", "GET", kOrigin, false, 403},
        {"another method", "POST", kOrigin, true, 405},
    };
    for (const auto& c : cases) {
        // Each row needs new grants, because even a refused request uses up its token.
        DropGrants grants(kOrigin);
        std::string token = grants.issue({file("a.deb")}).at(0);
        DropAnswer first = grants.answer({token, c.method, c.origin, c.from_drop_view});
        // A wrong origin or web view gives 403 and a wrong method 405. The file is handed out with
        // 200 only, so a refusal does not reveal its path.
        EXPECT_EQ(first.status, c.status) << c.label;
        EXPECT_EQ(first.file.has_value(), c.status == 200) << c.label;
        EXPECT_EQ(first.file ? first.file->path : "", c.status == 200 ? "/files/a.deb" : "")
            << c.label;
        // Whatever the first request got, the address is used up.
        EXPECT_EQ(grants.answer({token, "GET", kOrigin, true}).status, 404) << c.label;
    }
}

TEST(DropGrants, OnlyTheLatestDropsFilesAreReachable) {
    DropGrants grants(kOrigin);
    auto earlier = grants.issue({file("old.deb"), file("old2.deb")});
    // The second issue withdraws the tokens of the first, which is why old.deb answers 404
    // although it was never requested.
    auto latest = grants.issue({file("new.deb"), file("new.deb.checksum")});
    ASSERT_EQ(latest.size(), 2u);
    EXPECT_NE(latest[0], latest[1]);
    EXPECT_EQ(grants.answer({earlier[0], "GET", kOrigin, true}).status, 404);
    EXPECT_EQ(grants.answer({"0123456789abcdef0123456789abcdef", "GET", kOrigin, true}).status,
              404);
    // An empty token is what token_from_uri returns for a malformed address, so it must find
    // nothing.
    EXPECT_EQ(grants.answer({"", "GET", kOrigin, true}).status, 404);
    // Asked for in reverse order to show that tokens belong to files by position and that using
    // one leaves the other open.
    EXPECT_EQ(grants.answer({latest[1], "GET", kOrigin, true}).file->name, "new.deb.checksum");
    EXPECT_EQ(grants.answer({latest[0], "GET", kOrigin, true}).file->name, "new.deb");
    EXPECT_EQ(grants.live(), 0u);
    // Leaves one unused token, so that the zero after clear() comes from clearing and not from
    // use.
    grants.issue({file("x.deb")});
    grants.clear();
    EXPECT_EQ(grants.live(), 0u);
}

}  // namespace
}  // namespace runtime
