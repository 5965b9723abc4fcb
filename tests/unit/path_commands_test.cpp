// The path module's string commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/bridge/path_commands.h"

namespace {

namespace path = runtime::bridge::path;

// Works on the text alone. Each ".." removes the name before it; in a relative path those left
// over stay in front, so "a/b/../../../c" uses two for b and a and keeps the third, giving "../c".
// At the root they vanish, so "/../a" is "/a". An empty result is written ".".
TEST(PathNormalize, Cases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "."},          {".", "."},
        {"/", "/"},         {"//", "/"},
        {"a/b/c", "a/b/c"}, {"a//b/./c/", "a/b/c"},
        {"a/../b", "b"},    {"a/..", "."},
        {"../a", "../a"},   {"../../a/..", "../.."},
        {"/../a", "/a"},    {"/a/b/../../..", "/"},
        {"./a/./", "a"},    {"a/b/../../../c", "../c"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path::normalize(c.in), c.out) << c.in;
}

// Empty parts are skipped and the result is normalized. An absolute part later on does not start
// the path anew: "/a/" and "/b/" give "/a/b".
TEST(PathJoin, Cases) {
    struct Case {
        std::vector<std::string> parts;
        const char* out;
    } cases[] = {
        {{}, "."},
        {{"", ""}, "."},
        {{"a", "b"}, "a/b"},
        {{"/a/", "/b/"}, "/a/b"},
        {{"a", "", "b/../c"}, "a/c"},
        {{"", "/a"}, "/a"},
        {{"a", ".."}, "."},
    };
    for (const Case& c : cases) {
        // The brackets make empty parts visible in a failure message.
        std::string trace;
        for (const auto& p : c.parts)
            trace += "[" + p + "]";
        EXPECT_EQ(path::join(c.parts), c.out) << trace;
    }
}

// Trailing slashes are ignored, but dirname does not normalize what remains: "//a//b//" gives
// "//a". A dot that begins the name starts no extension, so ".bashrc" has none while ".b.c" has
// ".c", and a final dot counts as the extension ".".
TEST(PathComponents, Cases) {
    struct Case {
        const char* in;
        const char* basename;
        const char* dirname;
        const char* extname;
        bool absolute;
    } cases[] = {
        {"/home/u/file.tar.gz", "file.tar.gz", "/home/u", ".gz", true},
        {"file.txt", "file.txt", ".", ".txt", false},
        {"dir/sub/", "sub", "dir", "", false},
        {"/", "", "/", "", true},
        {"", "", ".", "", false},
        {"/a", "a", "/", "", true},
        {"//a//b//", "b", "//a", "", true},
        {".bashrc", ".bashrc", ".", "", false},
        {"a/.b.c", ".b.c", "a", ".c", false},
        {"name.", "name.", ".", ".", false},
        {"a.d/b", "b", "a.d", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path::basename(c.in), c.basename) << c.in;
        EXPECT_EQ(path::dirname(c.in), c.dirname) << c.in;
        EXPECT_EQ(path::extname(c.in), c.extname) << c.in;
        EXPECT_EQ(path::is_absolute(c.in), c.absolute) << c.in;
    }
}

// The extension is cut as a plain suffix, dot included only if given: "txt" leaves "file.".
TEST(PathBasename, StripsAGivenExtension) {
    EXPECT_EQ(path::basename("/a/file.txt", ".txt"), "file");
    EXPECT_EQ(path::basename("/a/file.txt", ".md"), "file.txt");
    EXPECT_EQ(path::basename("/a/.txt", ".txt"), ".txt");  // never strips to nothing
    EXPECT_EQ(path::basename("/a/file.txt/", "txt"), "file.");
}

}  // namespace
