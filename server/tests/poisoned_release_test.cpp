// One package never breaks its release for apt: .deb files made by hand as no tool would make
// them (control fields apt fails on, paragraphs apt reads otherwise than the server's checks,
// control members that expand without end, kept control files of other packages) are refused
// when uploaded (422, nothing stored) and left out of the view when found in the tree, and
// Debian's own apt-get then still updates and fetches the release's other packages.
#include "apt_support.h"
#include "hand_made_deb.h"
#include "server_process.h"

#include "kept_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qtest;

namespace {

class PoisonedReleaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Loud, never a silent skip: these tests need Debian's tools.
        ASSERT_EQ(run_command({"apt-get", "--version"}).status, 0)
            << "apt-get is needed (scripts/setup)";
        ASSERT_EQ(run_command({"dpkg-deb", "--version"}).status, 0)
            << "dpkg-deb is needed (scripts/setup)";
        start();
    }
    void start() {
        server_ = std::make_unique<ServerProcess>(root());
        ASSERT_TRUE(server_->ok()) << server_->log();
    }
    void restart() {
        ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->log();
        start();
    }
    fs::path root() const { return dir_.path() / "root"; }
    std::string source_line() const { return server_->url("/apt/debian") + " 12 main"; }
    Response upload(const std::string& package, const std::string& version,
                    const std::string& filename, const std::string& bytes) {
        return client_.post_form(
            server_->url("/packages/upload"),
            upload_form("linux", package, version, filename, bytes, "debian", "12"));
    }
    // Puts a package in the tree as a sync would find it: linux/debian/12/PACKAGE/1.0/FILE.
    std::string put_in_tree(const std::string& package, const std::string& bytes) {
        const std::string stored =
            "linux/debian/12/" + package + "/1.0/" + package + "_1.0_all.deb";
        fs::create_directories((root() / stored).parent_path());
        write_file(root() / stored, bytes);
        return stored;
    }
    Response sync() { return client_.post(server_->url("/packages/sync"), "", ""); }
    // The release's other packages, built with dpkg-deb and uploaded.
    void upload_good_packages() {
        const fs::path work = dir_.path() / "work";
        good_amd64_ = build_deb(work, "good-a", "1.0-1", "amd64");
        good_all_ = build_deb(work, "good-b", "2.0", "all");
        ASSERT_EQ(upload("good-a", "1.0-1", "good-a_1.0-1_amd64.deb", good_amd64_).status, 201);
        ASSERT_EQ(upload("good-b", "2.0", "good-b_2.0_all.deb", good_all_).status, 201);
    }
    // apt-get update succeeds without an error or warning, and fetches the good packages.
    void expect_release_usable(const std::string& client) {
        Response key = client_.get(server_->url("/keys/archive.asc"));
        ASSERT_EQ(key.status, 200);
        AptClient apt(dir_.path() / client, source_line(), key.body);
        Command updated = apt.update();
        ASSERT_EQ(updated.status, 0) << updated.output << server_->log();
        EXPECT_EQ(updated.output.find("E:"), std::string::npos) << updated.output;
        EXPECT_EQ(updated.output.find("W:"), std::string::npos) << updated.output;
        std::string why;
        EXPECT_EQ(apt.download("good-a", "good-a_1.0-1_amd64.deb", why), good_amd64_) << why;
        EXPECT_EQ(apt.download("good-b", "good-b_2.0_all.deb", why), good_all_) << why;
        EXPECT_EQ(apt.download("other-name", "other-name_1.0_all.deb", why), "")
            << "a name the checks never saw is not in the view";
    }

    TempDir dir_;
    Client client_;
    std::unique_ptr<ServerProcess> server_;
    std::string good_amd64_, good_all_;
};

// Every class of control file that apt fails on, or reads otherwise than the checks: refused
// when uploaded (naming the field), left out (logged and counted) when found in the tree; the
// release stays usable for every client, and a package of unusual but sound fields is published.
TEST_F(PoisonedReleaseTest, ControlFilesAptWouldFailOnOrMisreadNeverReachTheView) {
    upload_good_packages();
    struct Case {
        std::string what;
        std::string fields;   // after Package, Version and Architecture: all
        std::string refusal;  // in the answer and the log
    };
    const std::vector<Case> cases = {
        {"Depends of parentheses", "Depends: (((\n", "the control file's Depends"},
        {"Pre-Depends cut short", "Pre-Depends: a (>>\n", "the control file's Pre-Depends"},
        {"Provides of no version", "Provides: p (= )\n", "the control file's Provides"},
        {"Breaks ending in an alternative", "Breaks: x (= 1) |\n", "the control file's Breaks"},
        {"Depends ending in an alternative", "Depends: x |\n", "the control file's Depends"},
        {"Recommends of a name apt would not match", "Recommends: A:\n",
         "the control file's Recommends"},
        {"Conflicts with alternatives", "Conflicts: a | b\n", "the control file's Conflicts"},
        {"Suggests of an empty element", "Suggests: a,, b\n", "the control file's Suggests"},
        {"Enhances of a bad version", "Enhances: a (>= 1:)\n", "the control file's Enhances"},
        {"Replaces of an architecture list", "Replaces: a [amd64]\n",
         "the control file's Replaces"},
        {"Built-Using cut short", "Built-Using: gcc (=\n", "the control file's Built-Using"},
        {"Multi-Arch same for all", "Multi-Arch: same\n", "the control file's Multi-Arch"},
        {"Multi-Arch unknown", "Multi-Arch: any\n", "the control file's Multi-Arch"},
        {"Essential neither yes nor no", "Essential: maybe\n", "the control file's Essential"},
        {"Protected neither yes nor no", "Protected: 2\n", "the control file's Protected"},
        {"an unknown Priority", "Priority: urgent\n", "the control file's Priority"},
        {"Installed-Size not a number", "Installed-Size: many\n",
         "the control file's Installed-Size"},
        {"a Source of no version", "Source: src (\n", "the control file's Source"},
        // Paragraphs apt's reader would read otherwise than the checks.
        {"Package twice", "Package: other-name\n", "the field Package is given twice"},
        {"a field behind a carriage return", "Description: x\n\rPackage: other-name\n",
         "holds a carriage return"},
        {"a carriage return inside a line", "Description: x\rPackage: other-name\n",
         "holds a carriage return"},
        {"a second paragraph", "\nPackage: other-name\nVersion: 1\nArchitecture: all\n",
         "more than one paragraph"},
        {"a line of blanks", "Description: x\n \n more\n", "holds only blanks"},
        {"a comment line", "# Package: other-name\n", "is a comment"},
    };
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string name = "evil-" + std::to_string(i);
        const std::string deb =
            deb_with_control("Package: " + name + "\nVersion: 1.0\nArchitecture: all\n" + c.fields);
        Response r = upload(name, "1.0", name + "_1.0_all.deb", deb);
        EXPECT_EQ(r.status, 422) << c.what << ": " << r.body;
        EXPECT_TRUE(r.body.starts_with("invalid package: ")) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find(c.refusal), std::string::npos) << c.what << ": " << r.body;
        EXPECT_FALSE(fs::exists(root() / "linux/debian/12" / name)) << c.what << ": stored";
        stored.push_back(put_in_tree(name, deb));
    }
    // A package of unusual but sound fields is published.
    const std::string sound = deb_with_control(
        "Package: odd-but-sound\nVersion: 1:2.0~rc1+dfsg-3\nArchitecture: all\n"
        "Multi-Arch: foreign\nEssential: no\nPriority: optional\nInstalled-Size: 12\n"
        "Source: odd-src (1:2.0~rc1+dfsg-3)\nDepends: good-b (>= 2.0) | good-a:any, good-a,\n"
        " good-b\nProvides: virtual-odd (= 1.0), other-virtual\nBreaks: good-a (<< 1.0)\n"
        "Recommends:\n good-b  \nDescription: a package of unusual fields  \n with (((, |, (= ) in "
        "its text   \n .\n end\n");
    ASSERT_EQ(upload("odd-but-sound", "1:2.0~rc1+dfsg", "odd-but-sound_2.0_all.deb", sound).status,
              201);

    Response synced = sync();
    ASSERT_EQ(synced.status, 200) << synced.body;
    EXPECT_NE(synced.body.find("\"inserted_packages\":" + std::to_string(cases.size())),
              std::string::npos)
        << synced.body;
    EXPECT_NE(synced.body.find("\"unpublishable_packages\":" + std::to_string(cases.size())),
              std::string::npos)
        << synced.body;
    // The sync logs its counts after every package it met was looked at.
    ASSERT_TRUE(server_->wait_for_log("sync: scanned")) << server_->log();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_NE(server_->log().find(stored[i] + " is left out of the APT view: "),
                  std::string::npos)
            << cases[i].what;
    expect_release_usable("apt");
    Response key = client_.get(server_->url("/keys/archive.asc"));
    AptClient apt(dir_.path() / "apt-sound", source_line(), key.body);
    ASSERT_EQ(apt.update().status, 0);
    std::string why;
    EXPECT_EQ(apt.download("odd-but-sound", "odd-but-sound_1%3a2.0~rc1+dfsg-3_all.deb", why), sound)
        << why;
}

// Control members that expand far past any real one, in each compression a .deb may use: the
// upload is refused once the limit is passed, the sync leaves them out, and a server started
// again reads none of them (its log says nothing of them, and its first InRelease is at once).
TEST_F(PoisonedReleaseTest, ControlMembersThatExpandWithoutEndAreBoundedAndRemembered) {
    upload_good_packages();
    constexpr std::uint64_t kBomb = std::uint64_t{160} << 20;  // 2.5 times the limit
    const std::string control = "Version: 1.0\nArchitecture: all\n";
    struct Case {
        std::string what, member, filter;
        bool with_control;
    };
    const std::vector<Case> cases = {
        {"gzip", "control.tar.gz", "gzip", true},
        {"xz", "control.tar.xz", "xz", true},
        {"zstd", "control.tar.zst", "zstd", true},
        {"gzip without ./control", "control.tar.gz", "gzip", false},
    };
    std::vector<std::string> stored;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string name = "bomb-" + std::to_string(i);
        std::vector<TarEntry> entries = {{"./md5sums", "", kBomb}};
        if (c.with_control)
            entries.push_back({"./control", "Package: " + name + "\n" + control});
        const std::string deb = deb_of_member(c.member, tar_member(c.filter, entries));
        Response r = upload(name, "1.0", name + "_1.0_all.deb", deb);
        EXPECT_EQ(r.status, 422) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find("expands to more than 67108864 bytes"), std::string::npos)
            << c.what << ": " << r.body;
        stored.push_back(put_in_tree(name, deb));
    }
    Response synced = sync();
    ASSERT_EQ(synced.status, 200) << synced.body;
    EXPECT_NE(synced.body.find("\"unpublishable_packages\":" + std::to_string(cases.size())),
              std::string::npos)
        << synced.body;
    ASSERT_TRUE(server_->wait_for_log("sync: scanned")) << server_->log();
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_NE(
            server_->log().find(stored[i] + " is left out of the APT view: the control member"),
            std::string::npos)
            << cases[i].what;
    expect_release_usable("apt-before");

    restart();
    expect_release_usable("apt-after");
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(server_->log().find(stored[i]), std::string::npos)
            << cases[i].what << " was read again after the start:\n"
            << server_->log();
}

// A kept control file proves which package's bytes it was made of: one copied from another
// package, one of the format before, one cut short and one whose fields break the rules are
// passed over after a start, the package read again, and its stanza is its own.
TEST_F(PoisonedReleaseTest, KeptControlFilesOfOtherPackagesAreNotTrusted) {
    const std::string a =
        deb_with_control("Package: pkg-a\nVersion: 1.0\nArchitecture: all\nDepends: pkg-missing\n");
    const std::string b = deb_with_control("Package: pkg-b\nVersion: 1.0\nArchitecture: all\n");
    ASSERT_EQ(upload("pkg-a", "1.0", "pkg-a_1.0_all.deb", a).status, 201);
    ASSERT_EQ(upload("pkg-b", "1.0", "pkg-b_1.0_all.deb", b).status, 201);
    const fs::path controls = root() / ".apt/controls";
    const fs::path a_kept = controls / sha256_hex(a);
    const fs::path b_kept = controls / sha256_hex(b);
    ASSERT_TRUE(fs::exists(a_kept) && fs::exists(b_kept));
    const std::string b_original = read_file(b_kept);
    auto kept_text = [](const std::string& tag, const std::string& content) {
        return qserver::KeptFiles::text_of(tag, content);
    };
    const std::string a_fields =
        "Package: pkg-a\nVersion: 1.0\nArchitecture: all\n"
        "Depends: pkg-missing\n";
    struct Case {
        std::string what;
        std::function<std::string()> b_file;  // what is put in B's place
    };
    const std::vector<Case> cases = {
        {"A's file copied under B's digest", [&] { return read_file(a_kept); }},
        {"a file of the format before holding A's fields",
         [&] { return kept_text("quorvel-control 1", a_fields); }},
        {"A's proof and fields written afresh under B's name",
         [&] {
             return kept_text("quorvel-control 2",
                              "for " + sha256_hex(a) + "\nfields\n" + a_fields);
         }},
        {"B's file cut short", [&] { return b_original.substr(0, b_original.size() - 5); }},
        {"fields that break the rules",
         [&] {
             return kept_text("quorvel-control 2",
                              "for " + sha256_hex(b) +
                                  "\nfields\nPackage: pkg-b\nVersion: 1.0\nArchitecture: all\n"
                                  "Depends: (((\n");
         }},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(server_->stop(SIGTERM), 0) << server_->log();
        write_file(b_kept, c.b_file());
        start();
        Response packages =
            client_.get(server_->url("/apt/debian/dists/12/main/binary-all/Packages"));
        ASSERT_EQ(packages.status, 200) << c.what;
        const std::size_t at = packages.body.find("Filename: pool/12/pkg-b/");
        ASSERT_NE(at, std::string::npos) << c.what << ":\n" << packages.body;
        const std::size_t begin = packages.body.rfind("Package: ", at);
        const std::string stanza = packages.body.substr(begin, at - begin);
        EXPECT_EQ(stanza, "Package: pkg-b\nVersion: 1.0\nArchitecture: all\n") << c.what;
        EXPECT_EQ(read_file(b_kept), b_original) << c.what << ": not written again";
        Response key = client_.get(server_->url("/keys/archive.asc"));
        AptClient apt(dir_.path() / ("apt-" + std::to_string(&c - cases.data())), source_line(),
                      key.body);
        Command updated = apt.update();
        ASSERT_EQ(updated.status, 0) << c.what << ": " << updated.output;
        std::string why;
        EXPECT_EQ(apt.download("pkg-b", "pkg-b_1.0_all.deb", why), b) << c.what << ": " << why;
    }
}

}  // namespace
