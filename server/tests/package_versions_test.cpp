// The order of versions by each package format's own rules.
#include "server/names/package_versions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qserver;

namespace {

int sign(int n) {
    return (n > 0) - (n < 0);
}

// Each pair in both directions: the order must be antisymmetric as well as right.
TEST(PackageVersions, DebianOrderIsLibaptPkgs) {
    struct Case {
        const char *a, *b;
        int expected;  // sign of compare(a, b)
    } cases[] = {
        {"1.0", "1.0", 0},        {"1.2.0", "1.10.0", -1},
        {"1.0~rc1", "1.0", -1},    // a tilde sorts before the end
        {"1.0", "1.0+b1", -1},     // a plus after it
        {"1:0.9", "2.0", 1},       // the epoch first
        {"1.0-1", "1.0-10", -1},   // the revision as numbers
        {"1.0-2", "1.0.1-1", -1},  // the upstream version before the revision
        {"0:1.0", "1.0", 0},       // epoch 0 is no epoch
        {"1.0a", "1.0", 1},        // letters after the end
        {"1.0", "1.00", 0},        // numbers, not text
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compare_debian_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(compare_debian_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(PackageVersions, RpmOrderIsLibrpms) {
    struct Case {
        const char *a, *b;
        int expected;
    } cases[] = {
        {"1.0-1", "1.0-1", 0},
        {"1.2.0-1", "1.10.0-1", -1},
        {"1.0-1.fc40", "1.0-2.fc40", -1},  // the release decides when the versions agree
        {"1:0.9-1", "2.0-1", 1},           // the epoch first
        {"1.0~rc1-1", "1.0-1", -1},        // a tilde before the end
        {"1.0^git1-1", "1.0-1", 1},        // a caret after it
        {"1.0a-1", "1.0-1", 1},
        {"1.0", "1.0-1", -1},  // no release before any release
        {"1.10", "1.9", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(compare_rpm_versions(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(compare_rpm_versions(c.b, c.a)), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(PackageVersions, TheFileNameChoosesTheOrder) {
    EXPECT_EQ(version_order_of("app_1.0_amd64.deb"), VersionOrder::debian);
    EXPECT_EQ(version_order_of("app-1.0-1.x86_64.rpm"), VersionOrder::rpm);
    EXPECT_EQ(version_order_of("app-1.0.msi"), VersionOrder::upload_time);
    EXPECT_EQ(version_order_of("app.deb.zip"), VersionOrder::upload_time);
}

}  // namespace
