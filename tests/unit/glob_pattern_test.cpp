// Glob matching of window and web-view labels.
#include <gtest/gtest.h>

#include <string>

#include "glob_pattern.h"

namespace {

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
        EXPECT_EQ(runtime::GlobPattern(c.pattern).matches(c.text), c.matches)
            << c.pattern << " vs " << c.text;
}

TEST(GlobPattern, CopiesMatchAlike) {
    runtime::GlobPattern original("tool-*");
    runtime::GlobPattern copy = original;
    runtime::GlobPattern assigned("x");
    assigned = original;
    for (const runtime::GlobPattern* p : {&original, &copy, &assigned}) {
        EXPECT_EQ(p->text(), "tool-*");
        EXPECT_TRUE(p->matches("tool-1"));
        EXPECT_FALSE(p->matches("x"));
    }
}

}  // namespace
