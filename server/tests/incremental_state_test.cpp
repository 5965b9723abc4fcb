// A release's state built from the one before and the change (the files of the changed records
// looked at, the pieces the change falls in cut and compressed again) is byte for byte the state
// a fresh server builds whole from every record and file: after each change of a table of them,
// applied one after the other to a release of a few hundred packages in several pieces, the
// server's Release (which names every Packages file, the Packages.diff Index and their digests)
// and repomd.xml are those of a server started afresh on the same root and index, which then
// takes the next change from there.
#include "apt_support.h"
#include "rpm_support.h"
#include "server_process.h"
#include "test_index.h"

#include "deb_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

constexpr int kPackages = 400;
constexpr int kBigPackages = 150;

std::string big_text(int i) {
    return " " + std::string(20000, static_cast<char>('a' + i % 26));
}

// A request without a body (DELETE, POST /packages/sync).
Response send_empty(const std::string& method, const std::string& url) {
    Client c;
    auto msg = base::GObjectPtr<SoupMessage>::adopt(soup_message_new(method.c_str(), url.c_str()));
    return c.send(msg.get());
}

// Whether a stanza of a package of this digest begins a piece of the compressed indexes (the
// server's rule: the first four hexadecimal digits a multiple of 128).
bool starts_piece(const std::string& sha256) {
    return std::stoul(sha256.substr(0, 4), nullptr, 16) % 128 == 0;
}

std::string deb(const std::string& name, const std::string& arch = "amd64",
                const std::string& text = "") {
    auto bytes = qserver::write_deb({name,
                                     "1.0",
                                     arch,
                                     "package " + name + text,
                                     {{"/usr/share/doc/" + name + "/README", text}}});
    if (!bytes)
        throw std::runtime_error(bytes.error().message);
    return *bytes;
}

// A package of that name whose stanza begins a piece (or does not), found by trying texts.
std::string deb_that_starts_a_piece(const std::string& name, bool starts = true) {
    for (int i = 0;; ++i) {
        std::string bytes = deb(name, "amd64", std::to_string(i));
        if (starts_piece(sha256_hex(bytes)) == starts)
            return bytes;
    }
}

class IncrementalStates : public ::testing::TestWithParam<IndexKind> {
  protected:
    void SetUp() override {
        for (int i = 0; i < kPackages; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "inc-%03d", i);
            put(name, deb(name));
        }
        // Stanzas of 20 KB: their pieces end by their size (1 MiB) as well as by their digests.
        for (int i = 0; i < kBigPackages; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "inc-big-%03d", i);
            put(name, deb(name, "amd64", big_text(i)));
        }
        put_rpm("inc-rpm-a");
        put_rpm("inc-rpm-b");
        start();
        ASSERT_EQ(send_empty("POST", server_->url("/packages/sync")).status, 200);
        published();  // the first, whole, state
    }
    void start() {
        server_ = std::make_unique<ServerProcess>(root(), index_.args("a"));
        ASSERT_TRUE(server_->ok()) << server_->log();
    }
    fs::path root() const { return dir_.path() / "root"; }
    static std::string path_of(const std::string& name, const std::string& file) {
        return "linux/debian/12/" + name + "/1.0/" + file;
    }
    // A package put in the tree by hand (recorded by the next sync).
    void put(const std::string& name, const std::string& bytes, const std::string& arch = "amd64") {
        const std::string file = name + "_1.0_" + arch + ".deb";
        write_file(root() / path_of(name, file), bytes);
        write_file(root() / path_of(name, file + ".checksum"), checksum_line(bytes, file));
        debs_[name] = bytes;
    }
    void put_rpm(const std::string& name, const RpmTexts& texts = {}) {
        auto [file, bytes] = build_rpm(dir_.path() / "rpm-work", name, "1.0", "noarch", texts);
        write_file(root() / path_of(name, file), bytes);
        write_file(root() / path_of(name, file + ".checksum"), checksum_line(bytes, file));
        rpms_[name] = file;
    }
    void upload(const std::string& name, const std::string& bytes,
                ServerProcess* through = nullptr) {
        const std::string file = name + "_1.0_amd64.deb";
        Response r =
            client_.post_form((through ? through : server_.get())->url("/packages/upload"),
                              upload_form("linux", name, "1.0", file, bytes, "debian", "12"));
        ASSERT_EQ(r.status, 201) << r.body;
        debs_[name] = bytes;
    }
    void remove(const std::string& name) {
        const std::string file = name + "_1.0_amd64.deb";
        Response r = send_empty("DELETE", server_->url("/files/" + path_of(name, file)));
        ASSERT_EQ(r.status, 200) << r.body;
        debs_.erase(name);
    }
    void sync() {
        Response r = send_empty("POST", server_->url("/packages/sync"));
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // The packages in the order of the index, the digests of their bytes.
    std::vector<std::pair<std::string, std::string>> in_order() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [name, bytes] : debs_)
            out.emplace_back(name, sha256_hex(bytes));
        return out;
    }

    struct Published {
        std::string release, repomd;
    };
    // The server's Release and repomd.xml; every file the Release names is served under its name
    // with the digest and size it gives.
    Published published(ServerProcess* from = nullptr) {
        ServerProcess& s = from ? *from : *server_;
        Published p;
        Response release = client_.get(s.url("/apt/debian/dists/12/Release"));
        EXPECT_EQ(release.status, 200) << release.body;
        p.release = release.body;
        std::istringstream lines(p.release);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.size() < 66 || line[0] != ' ')
                continue;
            std::istringstream fields(line);
            std::string digest, size, path;
            fields >> digest >> size >> path;
            Response r = client_.get(s.url("/apt/debian/dists/12/" + path));
            EXPECT_EQ(r.status, 200) << path;
            EXPECT_EQ(sha256_hex(r.body), digest) << path;
            EXPECT_EQ(std::to_string(r.body.size()), size) << path;
        }
        Response repomd = client_.get(s.url("/rpm/debian/12/repodata/repomd.xml"));
        EXPECT_EQ(repomd.status, 200) << repomd.body;
        p.repomd = repomd.body;
        return p;
    }
    // The state after a change, from the server that held the state before, against a fresh
    // server's whole build; the fresh server takes the next change.
    void expect_as_a_fresh_server(const std::string& change) {
        SCOPED_TRACE(change);
        const Published built = published();
        ASSERT_EQ(server_->stop(SIGTERM), 0);
        start();
        const Published whole = published();
        EXPECT_EQ(built.release, whole.release);
        EXPECT_EQ(built.repomd, whole.repomd);
        EXPECT_TRUE(built.release != last_.release || built.repomd != last_.repomd)
            << "the change did not reach the state";
        last_ = whole;
    }

    TestIndex index_{GetParam()};
    TempDir dir_;
    Client client_;
    std::unique_ptr<ServerProcess> server_;
    std::map<std::string, std::string> debs_;  // by package name: the index's order
    std::map<std::string, std::string> rpms_;  // their file names
    Published last_;
};

TEST_P(IncrementalStates, EachChangeGivesTheStateAFreshServerBuildsWhole) {
    last_ = published();
    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const std::vector<Change> changes = {
        {"one package added", [&] { upload("inc-150x", deb("inc-150x")); }},
        {"one package removed", [&] { remove("inc-010"); }},
        {"a package's file replaced behind the server's back, found by a sync",
         [&] {
             put("inc-020", deb("inc-020", "amd64", "other bytes"));
             sync();
         }},
        {"a package that begins a piece added inside another piece",
         [&] { upload("inc-200x", deb_that_starts_a_piece("inc-200x")); }},
        {"a package that begins a piece removed (two pieces become one)",
         [&] {
             for (const auto& [name, sha] : in_order())
                 if (starts_piece(sha) && name > "inc-250") {
                     remove(name);
                     return;
                 }
             FAIL() << "no package begins a piece after inc-250";
         }},
        {"the last package of a piece removed",
         [&] {
             auto order = in_order();
             for (std::size_t i = 1; i + 1 < order.size(); ++i)
                 if (starts_piece(order[i + 1].second) && order[i].first > "inc-050") {
                     remove(order[i].first);
                     return;
                 }
             FAIL() << "no piece ends after inc-050";
         }},
        {"a package removed where pieces end by their size", [&] { remove("inc-big-030"); }},
        {"a package added where pieces end by their size",
         [&] { upload("inc-big-060x", deb("inc-big-060x", "amd64", big_text(7))); }},
        {"the index's first package removed", [&] { remove("inc-000"); }},
        {"a package added before every other", [&] { upload("inc", deb("inc")); }},
        {"several changes at once (a sync: two added, one changed, two gone)",
         [&] {
             put("inc-300x", deb("inc-300x"));
             put("inc-000y", deb_that_starts_a_piece("inc-000y"));
             put("inc-100", deb("inc-100", "amd64", "changed"));
             for (const char* gone : {"inc-101", "inc-399"}) {
                 fs::remove(root() / path_of(gone, std::string(gone) + "_1.0_amd64.deb"));
                 debs_.erase(gone);
             }
             sync();
         }},
        {"an RPM package added and another removed",
         [&] {
             put_rpm("inc-rpm-c");
             fs::remove(root() / path_of("inc-rpm-a", rpms_["inc-rpm-a"]));
             sync();
         }},
        {"an RPM package's file replaced behind the server's back, found by a sync",
         [&] {
             RpmTexts other;
             other.summary = "other bytes";
             put_rpm("inc-rpm-b", other);
             sync();
         }},
        {"a package of another architecture added (an index comes)",
         [&] {
             const std::string bytes = deb("inc-arm", "arm64");
             put("inc-arm", bytes, "arm64");
             sync();
         }},
        {"the package of that architecture removed (the index goes)",
         [&] {
             fs::remove(root() / path_of("inc-arm", "inc-arm_1.0_arm64.deb"));
             debs_.erase("inc-arm");
             sync();
         }},
    };
    for (const Change& change : changes) {
        change.apply();
        if (HasFatalFailure())
            return;
        expect_as_a_fresh_server(change.what);
        if (HasFatalFailure())
            return;
    }
}

// With a shared index, a change another server makes reaches this server's state (within the
// half second its state is trusted) as the state a fresh server builds whole. Only PostgreSQL is
// shared by servers: SQLite's index is its one server's.
class IncrementalSharedStates : public IncrementalStates {};

TEST_P(IncrementalSharedStates, AChangeByAnotherServerGivesTheSameState) {
    const Published before = published();
    ServerProcess other(root(), index_.args("b"));
    ASSERT_TRUE(other.ok()) << other.log();
    upload("inc-by-other", deb_that_starts_a_piece("inc-by-other"), &other);
    ASSERT_EQ(
        send_empty("DELETE", other.url("/files/" + path_of("inc-333", "inc-333_1.0_amd64.deb")))
            .status,
        200);
    const Published theirs = published(&other);
    // Seen by this server within half a second of the change: waited for, bounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Published seen = published();
    while (seen.release != theirs.release && std::chrono::steady_clock::now() < deadline)
        seen = published();
    EXPECT_EQ(seen.release, theirs.release);
    EXPECT_EQ(seen.repomd, theirs.repomd);
    last_ = before;
    expect_as_a_fresh_server("a package added and another removed by another server");
}

INSTANTIATE_TEST_SUITE_P(Index, IncrementalSharedStates, ::testing::Values(IndexKind::postgresql),
                         [](const auto& info) { return index_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Index, IncrementalStates,
                         ::testing::Values(IndexKind::sqlite, IndexKind::postgresql),
                         [](const auto& info) { return index_name(info.param); });

}  // namespace
