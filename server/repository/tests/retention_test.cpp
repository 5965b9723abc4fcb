// The files a prune keeps: the newest versions of each package by its format's order.
#include "server/repository/retention.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qserver;

namespace {

// Builds one entry with the path that the expectations spell out. "linux" takes the distro
// "debian" even for the .rpm rows, so release "12" gives "linux/debian/12/app/..."; another os
// ignores `release` and gives "windows/app/...".
DatedRecord record(const std::string& os, const std::string& release, const std::string& package,
                   const std::string& version, const std::string& filename, std::int64_t at) {
    DatedRecord d;
    PackageRecord& r = d.record;
    r.os = os;
    if (os == "linux") {
        r.distro = "debian";
        r.release = release;
    }
    r.package = package;
    r.version = version;
    r.filename = filename;
    r.stored_path = os + "/" + (os == "linux" ? "debian/" + release + "/" : "") + package + "/" +
                    version + "/" + filename;
    d.recorded_at = at;
    return d;
}

// Keeps the order of `removed`, so the comparisons below check the order of the list as well as
// its contents.
std::vector<std::string> paths(const Retention& r) {
    std::vector<std::string> out;
    for (const auto& p : r.removed)
        out.push_back(p.stored_path);
    return out;
}

TEST(Retention, KeepsTheNewestVersionsOfEachPackageByItsFormat) {
    // Uploaded in an order that no version order follows: the times must not decide for .deb
    // and .rpm.
    std::vector<DatedRecord> records = {
        record("linux", "12", "app", "1.10.0", "app_1.10.0_amd64.deb", 100),
        record("linux", "12", "app", "1.10.0", "app_1.10.0_arm64.deb", 101),  // one version
        record("linux", "12", "app", "1.2.0", "app_1.2.0_amd64.deb", 300),
        record("linux", "12", "app", "1:0.1", "app_0.1_amd64.deb", 50),  // newest by its epoch
        record("linux", "12", "tool", "0.3", "tool_0.3_amd64.deb", 10),  // its own package
        record("linux", "13", "app", "1.0", "app_1.0_amd64.deb", 10),    // another release
        record("linux", "40", "app", "1.0-2", "app-1.0-2.x86_64.rpm", 1),
        record("linux", "40", "app", "1.0-10", "app-1.0-10.x86_64.rpm", 2),
        record("linux", "40", "app", "1.0-9", "app-1.0-9.x86_64.rpm", 3),
        record("windows", "", "app", "2.0", "app-2.0.msi", 10),
        record("windows", "", "app", "10.0", "app-10.0.msi", 5),  // older upload, newer text
        record("windows", "", "app", "3.0", "app-3.0.msi", 20),
    };
    // Release 12 ranks 1:0.1, 1.10.0, 1.2.0 and loses the last; release 40 ranks 1.0-10, 1.0-9,
    // 1.0-2. The .msi files go by upload time (20, 10, 5), so 10.0 is removed despite its higher
    // number.
    Retention two = select_retention(records, 2);
    EXPECT_EQ(paths(two), (std::vector<std::string>{
                              "linux/debian/12/app/1.2.0/app_1.2.0_amd64.deb",
                              "linux/debian/40/app/1.0-2/app-1.0-2.x86_64.rpm",
                              "windows/app/10.0/app-10.0.msi",
                          }));
    // `kept` counts files, not versions: 12 records less 3 leave 9.
    EXPECT_EQ(two.kept, records.size() - 3);

    Retention one = select_retention(records, 1);
    // Both architectures of 1.10.0 go together, as they are one version. The paths are expected in
    // text order, hence 1.10.0 before 1.2.0 and 10.0 before 2.0.
    EXPECT_EQ(paths(one), (std::vector<std::string>{
                              "linux/debian/12/app/1.10.0/app_1.10.0_amd64.deb",
                              "linux/debian/12/app/1.10.0/app_1.10.0_arm64.deb",
                              "linux/debian/12/app/1.2.0/app_1.2.0_amd64.deb",
                              "linux/debian/40/app/1.0-2/app-1.0-2.x86_64.rpm",
                              "linux/debian/40/app/1.0-9/app-1.0-9.x86_64.rpm",
                              "windows/app/10.0/app-10.0.msi",
                              "windows/app/2.0/app-2.0.msi",
                          }));
    // 12 less 7: one file each for app in release 12, tool, app in release 13, app in release 40
    // and the Windows app.
    EXPECT_EQ(one.kept, 5u);

    EXPECT_TRUE(select_retention(records, 3).removed.empty());  // none has more than three
}

// One .tar.gz beside the .deb is enough to drop Debian's order: 1.0, uploaded at 20, outlasts 2.0,
// uploaded at 10.
TEST(Retention, APackageOfMixedFilesFollowsTheUploadTimes) {
    std::vector<DatedRecord> records = {
        record("linux", "12", "app", "2.0", "app_2.0_amd64.deb", 10),
        record("linux", "12", "app", "1.0", "app-1.0.tar.gz", 20),
    };
    EXPECT_EQ(paths(select_retention(records, 1)),
              (std::vector<std::string>{"linux/debian/12/app/2.0/app_2.0_amd64.deb"}));
}

TEST(Retention, VersionsEqualByTheOrderAreToldApartByTheirText) {
    // "1.0" and "1.00" are one version to apt: the choice still does not depend on the order
    // the records come in.
    std::vector<DatedRecord> a = {record("linux", "12", "app", "1.0", "app_1.0_all.deb", 1),
                                  record("linux", "12", "app", "1.00", "app_1.00_all.deb", 2)};
    // The same two records reversed, so only the input order differs between the two calls.
    std::vector<DatedRecord> b = {a[1], a[0]};
    EXPECT_EQ(paths(select_retention(a, 1)), paths(select_retention(b, 1)));
    // Without this the comparison above would also hold if both texts counted as one version and
    // nothing were removed.
    EXPECT_EQ(select_retention(a, 1).removed.size(), 1u);
}

}  // namespace
