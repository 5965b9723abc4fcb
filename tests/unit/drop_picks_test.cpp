#include "runtime/drop/drop_picks.h"

#include <gtest/gtest.h>

#include <set>

namespace runtime::drop {
namespace {

using Paths = std::vector<std::string>;

TEST(RandomToken, HoldsOneHundredTwentyEightBitsAsLowerHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto token = random_token();
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 32u);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
        seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// Only a request that accepts exactly the marker of a pick in flight is the runtime's, and each
// pick answers once; the page's own requests, whatever they accept, are never taken.
TEST(DropPicks, OnlyTheShellsOwnRequestGetsTheDroppedPaths) {
    DropPicks picks;
    auto first = picks.begin({"/a/one.deb", "/a/two.deb"});
    auto second = picks.begin({"/b/three.deb"});
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // A valid MIME type, lower case, as the engine reports an input's accepted types.
    EXPECT_TRUE(first->starts_with("application/x-runtime-drop-")) << *first;

    struct Case {
        const char* label;
        std::vector<std::string> types;
        std::optional<Paths> want;
    };
    const Case cases[] = {
        {"the page's dialog, any type", {}, std::nullopt},
        {"the page's dialog with types", {"application/vnd.debian.binary-package"}, std::nullopt},
        {"the marker among other types", {*first, "text/plain"}, std::nullopt},
        {"a guessed marker",
         {"application/x-runtime-drop-0123456789abcdef0123456789abcdef"},
         std::nullopt},
        {"the marker's prefix", {"application/x-runtime-drop-"}, std::nullopt},
        {"the second pick", {*second}, Paths{"/b/three.deb"}},
        {"the first pick", {*first}, Paths{"/a/one.deb", "/a/two.deb"}},
        {"the first pick again", {*first}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(picks.take(c.types), c.want) << c.label;
    EXPECT_EQ(picks.pending(), 0u);
}

TEST(DropPicks, APickWhoseRequestNeverCameIsForgotten) {
    DropPicks picks;
    auto marker = picks.begin({"/a/one.deb"});
    ASSERT_TRUE(marker);
    EXPECT_TRUE(picks.abandon(*marker));
    EXPECT_FALSE(picks.take({*marker}));
    EXPECT_FALSE(picks.abandon(*marker)) << "an answered or forgotten pick is no longer pending";
}

}  // namespace
}  // namespace runtime::drop
