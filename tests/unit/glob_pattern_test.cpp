// Glob matching of window and web-view labels.
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/glob_pattern.h"

namespace {

// The pattern must cover the whole text, with case respected: "main" matches neither "main2" nor
// "xmain". A star may stand for nothing, a question mark stands for exactly one character, and
// square brackets are plain text. The text is a std::string so that the case with a NUL keeps all
// six characters instead of ending at "main".
TEST(GlobPattern, MatchesWholeLabels) {
    struct Case {
        const char* pattern;
        std::string text;
        bool matches;
    } cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "xmain", false},
        {"main", "Main", false},
        {"main", "", false},
        {"main", "mai", false},
        {"main", std::string("main\0x", 6), false},
        {"*", "", true},
        {"*", "anything", true},
        {"tool-*", "tool-", true},
        {"tool-*", "tool-a-b", true},
        {"tool-*", "tool", false},
        {"pane?", "pane1", true},
        {"pane?", "pane", false},
        {"pane?", "pane12", false},
        {"a*c", "abbbc", true},
        {"a*c", "abcd", false},
        {"[ab]", "a", false},
        {"[ab]", "[ab]", true},
        {"", "", true},
        {"", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(runtime::core::GlobPattern(c.pattern).matches(c.text), c.matches)
            << c.pattern << " vs " << c.text;
}

TEST(GlobPattern, CopiesMatchAlike) {
    runtime::core::GlobPattern original("tool-*");
    runtime::core::GlobPattern copy = original;
    runtime::core::GlobPattern assigned("x");
    // The target already holds another pattern, so the later check that "x" no longer matches
    // shows that assignment replaces the old one.
    assigned = original;
    for (const runtime::core::GlobPattern* p : {&original, &copy, &assigned}) {
        EXPECT_EQ(p->text(), "tool-*");
        EXPECT_TRUE(p->matches("tool-1"));
        EXPECT_FALSE(p->matches("x"));
    }
}

}  // namespace
