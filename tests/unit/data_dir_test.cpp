/*
 * Checks how the folder for an application's local data is chosen and created. The choice is
 * tested first as a pure function of two optional strings, then through the process environment
 * with a window's own setting on top, and last the creation of folders on the real file system.
 * The environment and the temporary folder are shared with the rest of the process, so the tests
 * that touch them put them back or remove them at the end.
 */
#include "runtime/core/data_dir.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace runtime::core {
namespace {

// An absolute XDG value wins even when there is no home. A relative or empty one is ignored, and
// an empty home counts as unset, so "relative" with "" gives no folder at all. The slash at the
// end of "/home/u/" is not doubled.
TEST(LocalDataDir, XdgWhenAbsoluteElseHome) {
    using O = std::optional<std::string_view>;
    struct Case {
        O xdg, home;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/data", "/home/u", "/data"},
        {"relative/data", "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {std::nullopt, "/home/u/", "/home/u/.local/share"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"relative", "", std::nullopt},
        {"/x", std::nullopt, "/x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local_data_dir(c.xdg, c.home), c.want)
            << (c.xdg ? *c.xdg : "(unset)") << " " << (c.home ? *c.home : "(unset)");
}

// A window's web storage: its own folder when it names one, else the identifier's folder in the
// local data folder of this process's environment.
TEST(WebViewDataDir, WindowSettingElseIdentifierFolder) {
    Config config;
    config.identity.identifier = "com.example.app";
    WindowConfig window;
    const char* saved = g_getenv("XDG_DATA_HOME");
    // Copied because the pointer from g_getenv may stop being valid once the variable is set. The
    // optional also keeps unset apart from empty.
    const std::optional<std::string> restore =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    g_setenv("XDG_DATA_HOME", "/data", TRUE);
    EXPECT_EQ(web_view_data_dir(config, window), "/data/com.example.app");
    window.data_directory = "/elsewhere/web";
    // The window's folder is used as it stands, without the identifier appended.
    EXPECT_EQ(web_view_data_dir(config, window), "/elsewhere/web");
    if (restore)
        g_setenv("XDG_DATA_HOME", restore->c_str(), TRUE);
    else
        g_unsetenv("XDG_DATA_HOME");
}

TEST(CreateDirectory, MakesParentsAndReportsFailures) {
    // The process id keeps test programs that run at the same time out of each other's folders.
    auto base =
        std::filesystem::temp_directory_path() / ("quorvel-dd-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base);
    std::string nested = (base / "a" / "b").string();
    auto created = create_directory(nested);
    EXPECT_TRUE(created) << created.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    created = create_directory(nested);  // already there
    EXPECT_TRUE(created) << created.error().message;

    // The temporary stream closes at the end of this statement, so a regular file now stands where
    // the next path needs a folder.
    std::ofstream(base / "file") << "x";
    std::string under_file = (base / "file" / "sub").string();
    auto failed = create_directory(under_file);
    ASSERT_FALSE(failed);
    const std::string& err = failed.error().message;
    // The message has to carry both the path and the system's reason.
    EXPECT_NE(err.find(under_file), std::string::npos) << err;
    EXPECT_NE(err.find("Not a directory"), std::string::npos) << err;
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace runtime::core
