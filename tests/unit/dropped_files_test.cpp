/*
 * Builds a scratch directory of real files, links, a folder and a pipe, then checks which dropped
 * URIs resolve to a path and a display name. One test feeds single URIs to resolve_dropped_file;
 * the other gives resolve_dropped_files a mixed list and checks what is left of it. Both depend on
 * the fixture's tree, which is made anew before each test and removed after it.
 */
#include "runtime/drop/dropped_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace runtime::drop {
namespace {

namespace fs = std::filesystem;

class DroppedFiles : public testing::Test {
  protected:
    // The process id in the directory name keeps test processes running at the same time apart,
    // and the removal first clears what an earlier process with the same id may have left.
    void SetUp() override {
        base = fs::temp_directory_path() / ("quorvel-drop-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base / "folder");
        std::ofstream(base / "pkg.deb") << "package";
        std::ofstream(base / "name with blanks é.rpm") << "package";
        fs::create_symlink(base / "pkg.deb", base / "link.deb");
        fs::create_symlink(base / "folder", base / "link-to-folder");
        // gone.deb is never created, so this link exists but leads nowhere.
        fs::create_symlink(base / "gone.deb", base / "dangling.deb");
        ASSERT_EQ(mkfifo((base / "pipe.deb").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(base); }
    // Joins the name as it stands, with no percent-encoding, so a case that needs escapes spells
    // them out itself.
    std::string uri(const std::string& name) const { return "file://" + (base / name).string(); }

    fs::path base;
};

TEST_F(DroppedFiles, OnlyLocalRegularFilesAreTaken) {
    struct Case {
        std::string uri;
        std::string want_path;  // "" when nothing is taken
        std::string want_name;
    };
    const std::string real = (base / "pkg.deb").string();
    const Case cases[] = {
        {uri("pkg.deb"), real, "pkg.deb"},
        {"file://localhost" + real, real, "pkg.deb"},
        // A link is handed on as dropped, so the file keeps the name it was dropped under.
        {uri("link.deb"), (base / "link.deb").string(), "link.deb"},
        {"file://" + (base / "name%20with%20blanks%20%C3%A9.rpm").string(),
         (base / "name with blanks é.rpm").string(), "name with blanks é.rpm"},
        {"file://" + (base / "folder/../pkg.deb").string(), real, "pkg.deb"},
        {uri("folder"), "", ""},
        {uri("folder/"), "", ""},
        {uri("link-to-folder"), "", ""},
        {uri("dangling.deb"), "", ""},
        {uri("gone.deb"), "", ""},
        {uri("pipe.deb"), "", ""},
        {"file:///dev/null", "", ""},
        {"file://otherhost" + real, "", ""},
        {"https://example.invalid" + real, "", ""},
        {real, "", ""},  // a bare path is no URI
        {"file:relative/pkg.deb", "", ""},
        {"", "", ""},
        {"file://" + (base / "pkg%00.deb").string(), "", ""},
        // A raw NUL: the text before it names a file that exists, but the URI is not that.
        {uri("pkg.deb") + std::string(1, '\0') + "/../other", "", ""},
    };
    for (const auto& c : cases) {
        auto file = resolve_dropped_file(c.uri);
        // A refused URI gives an empty optional, read here as "", so one comparison covers both
        // the taken and the refused cases.
        EXPECT_EQ(file ? file->path : "", c.want_path) << c.uri;
        EXPECT_EQ(file ? file->name : "", c.want_name) << c.uri;
    }
}

// Five URIs go in and two come out: the folder, the web address and the pipe are dropped without
// failing the whole drop, and link.deb stays ahead of pkg.deb as it was given.
TEST_F(DroppedFiles, ADropKeepsItsOrderAndLeavesOutWhatIsNoFile) {
    auto files =
        resolve_dropped_files({uri("folder"), uri("link.deb"), "https://example.invalid/x.deb",
                               uri("pkg.deb"), uri("pipe.deb")});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "link.deb");
    EXPECT_EQ(files[1].name, "pkg.deb");
}

}  // namespace
}  // namespace runtime::drop
