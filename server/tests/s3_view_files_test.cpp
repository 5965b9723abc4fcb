// What the views keep of each package (ROOT/.apt/controls, ROOT/.rpm/packages) lives in the
// bucket too: a server on an empty disk takes it from there instead of reading every package, and
// a copy that fails the checks a kept file of the root passes is passed over.
#include "s3_servers.h"
#include "s3_test_store.h"
#include "server_process.h"

#include "server/store/s3/s3_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

constexpr const char* kInRelease = "/apt/debian/dists/12/InRelease";
constexpr const char* kPackages = "/apt/debian/dists/12/main/binary-amd64/Packages";
constexpr const char* kRepomd = "/rpm/fedora/40/repodata/repomd.xml";

// The signed text of an InRelease (its OpenPGP signature holds the second it was made in).
std::string signed_text(const std::string& body) {
    return body.substr(0, body.find("-----BEGIN PGP SIGNATURE-----"));
}

class S3ViewFiles : public S3Servers {
  protected:
    qserver::s3::Client bucket() const {
        return qserver::s3::Client({store_.endpoint, bucket_},
                                   {store_.access_key, store_.secret, ""});
    }
    std::vector<std::string> keys_under(const std::string& prefix) const {
        auto listed = bucket().send(
            qserver::s3::Request{"GET", "", {{"list-type", "2"}, {"prefix", prefix}}});
        EXPECT_TRUE(listed && listed->ok());
        auto keys = qserver::s3::xml_texts(listed ? listed->body : "", "Key");
        return keys ? *keys : std::vector<std::string>{};
    }
    std::string object(const std::string& key) const {
        auto got = bucket().send(qserver::s3::Request{"GET", key});
        EXPECT_TRUE(got && got->ok()) << key;
        return got ? got->body : "";
    }
    void put(const std::string& key, const std::string& bytes) const {
        auto put = bucket().send(qserver::s3::Request{"PUT", key, {}, {}, bytes});
        ASSERT_TRUE(put && put->ok()) << key;
    }
};

TEST_F(S3ViewFiles, AServerOnAnEmptyDiskPublishesWithoutReadingAPackage) {
    auto a = start("a", {"--seed-demo"});
    ASSERT_TRUE(a->ok());
    Client c;
    Response release = c.get(a->url(kInRelease)), repomd = c.get(a->url(kRepomd));
    ASSERT_EQ(release.status, 200) << release.body;
    ASSERT_EQ(repomd.status, 200) << repomd.body;
    const std::string packages = c.get(a->url(kPackages)).body;
    ASSERT_NE(packages.find("Package: "), std::string::npos) << packages;
    EXPECT_FALSE(keys_under("repo/.apt/controls/").empty());
    EXPECT_FALSE(keys_under("repo/.rpm/packages/").empty());

    // Every package object now holds other bytes: a server that reads one leaves it out of its
    // views (they would differ from a's).
    std::size_t packages_spoiled = 0;
    for (const auto& key : keys_under("repo/linux/"))
        if (key.ends_with(".deb") || key.ends_with(".rpm")) {
            put(key, "not a package any more");
            ++packages_spoiled;
        }
    ASSERT_GT(packages_spoiled, 1u);

    auto b = start("b");
    ASSERT_TRUE(b->ok());
    Response b_release = c.get(b->url(kInRelease)), b_repomd = c.get(b->url(kRepomd));
    ASSERT_EQ(b_release.status, 200) << b_release.body << b->log();
    ASSERT_EQ(b_repomd.status, 200) << b_repomd.body << b->log();
    EXPECT_EQ(signed_text(b_release.body), signed_text(release.body)) << b->log();
    EXPECT_EQ(b_repomd.body, repomd.body) << b->log();
    EXPECT_EQ(c.get(b->url(kPackages)).body, packages);
    EXPECT_EQ(b->log().find("is left out of"), std::string::npos) << b->log();
    // Kept in b's root as well, for its next start.
    EXPECT_FALSE(files_under(dir_.path() / "root-b/.apt/controls").empty());
    EXPECT_FALSE(files_under(dir_.path() / "root-b/.rpm/packages").empty());
}

// A control object that is not what a kept file of the root must be: the package is read, and
// the object written again as it should be.
TEST_F(S3ViewFiles, ABadControlObjectIsPassedOverAndThePackageRead) {
    auto a = start("a", {"--seed-demo"});
    ASSERT_TRUE(a->ok());
    Client c;
    const std::string packages = c.get(a->url(kPackages)).body;
    ASSERT_NE(packages.find("Package: "), std::string::npos) << packages;
    const std::vector<std::string> controls = keys_under("repo/.apt/controls/");
    ASSERT_GE(controls.size(), 2u);
    const std::string key = controls[0];
    const std::string digest = key.substr(key.rfind('/') + 1);
    const std::string good = object(key);
    const std::string tag = "quorvel-control 2";
    auto framed = [&](const std::string& content) {
        return tag + " " + sha256_hex(content) + "\n" + content;
    };
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"cut short", good.substr(0, good.size() - 10)},
        {"another package's", object(controls[1])},
        {"fields that do not parse", framed("for " + digest + "\nfields\nno field here\n")},
        {"empty", ""},
    };
    int n = 0;
    for (const Case& bad : cases) {
        SCOPED_TRACE(bad.name);
        put(key, bad.bytes);
        auto b = start("b" + std::to_string(n++));
        ASSERT_TRUE(b->ok());
        EXPECT_EQ(c.get(b->url(kPackages)).body, packages) << b->log();
        EXPECT_EQ(object(key), good);
        EXPECT_EQ(
            read_file(dir_.path() / ("root-b" + std::to_string(n - 1)) / ".apt/controls" / digest),
            good);
    }
}

}  // namespace
