/*
 * Checks that parse_semver splits a version into its numbers, pre-release and build parts, that
 * to_string restores the exact text, and that malformed text gives no value.
 */
#include "runtime/core/semver.h"

#include <gtest/gtest.h>

namespace runtime::core {
namespace {

// Only the first hyphen starts the pre-release, so "rc-1" stays whole, and a build part may have
// leading zeros.
TEST(SemVer, ParsesValidVersions) {
    struct Case {
        const char* text;
        SemVer want;
    };
    const Case cases[] = {
        {"0.1.0", {0, 1, 0, "", ""}},
        {"10.20.30", {10, 20, 30, "", ""}},
        {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
        {"1.0.0+build.5", {1, 0, 0, "", "build.5"}},
        {"1.0.0-rc-1+0001", {1, 0, 0, "rc-1", "0001"}},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        ASSERT_TRUE(v) << c.text;
        EXPECT_EQ(*v, c.want) << c.text;
        EXPECT_EQ(v->to_string(), c.text);
    }
}

// Leading zeros are refused in numbers and numeric pre-release parts, as is a number too large for
// 64 bits.
TEST(SemVer, RefusesInvalidVersions) {
    for (const char* text :
         {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.02.0", "a.b.c", "1.0.0-", "1.0.0+", "1.0.0-01",
          "1.0.0-a..b", "1.0.0-a_b", " 1.0.0", "-1.0.0", "1.0.99999999999999999999999"})
        EXPECT_FALSE(parse_semver(text)) << text;
}

}  // namespace
}  // namespace runtime::core
