// The built program, run as a user runs it: start-up failures, the window, the page's first
// request, and closing the window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "process_tree.h"
#include "program.h"
#include "x11_client.h"

namespace e2e {
namespace {

constexpr int kExitTimeoutMs = 20000;

// The page is painted in software, so the program starts the toolkit without its OpenGL set-up
// and the engine without its DMA-BUF renderer, through the environment that the engine's
// processes inherit; a value the user set there is kept.
TEST(ProgramEngine, OpenGLSetUpIsLeftOutUnlessTheUserSetsItOtherwise) {
    X11Client x;
    ASSERT_TRUE(x.connected());
    struct Case {
        std::map<std::string, std::string> user_env;
        std::string gdk_gl, dmabuf;  // as the page's process receives them
    };
    const Case cases[] = {
        {{}, "disable", "1"},
        {{{"GDK_GL", "legacy"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, "legacy", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gdk_gl);
        auto env = base_environment(true);
        env["XDG_DATA_HOME"] = pagetest::make_temp_dir();
        for (const auto& [k, v] : c.user_env)
            env[k] = v;
        Program program(QUORVEL_BINARY, env);
        int web = 0;
        ASSERT_TRUE(pagetest::spin_until(
            [&] { return (web = find_in_tree(program.pid(), "WebKitWebProces")) != 0; }, 15000))
            << program.stderr_text();
        EXPECT_EQ(started_with(web, "GDK_GL"), c.gdk_gl);
        EXPECT_EQ(started_with(web, "WEBKIT_DISABLE_DMABUF_RENDERER"), c.dmabuf);
        std::optional<WindowInfo> window;
        ASSERT_TRUE(
            pagetest::spin_until([&] { return (window = x.find("Quorvel")).has_value(); }, 15000));
        x.request_close(window->id);
        EXPECT_EQ(program.wait_exit(kExitTimeoutMs), 0) << program.stderr_text();
    }
}

TEST(ProgramStartup, WithoutADisplayEndsWith101) {
    auto env = base_environment(false);
    env["XDG_DATA_HOME"] = pagetest::make_temp_dir();
    Program program(QUORVEL_BINARY, env);
    EXPECT_EQ(program.wait_exit(kExitTimeoutMs), 101);
    EXPECT_NE(program.stderr_text().find("Failed to initialize gtk backend!"), std::string::npos)
        << program.stderr_text();
    // Nothing was created before the failure.
    EXPECT_TRUE(std::filesystem::is_empty(env["XDG_DATA_HOME"]));
}

TEST(ProgramStartup, UnusableDataFolderEndsWith101BeforeAnyWindow) {
    std::vector<std::string> data_homes;
    std::string base = pagetest::make_temp_dir();
    // A regular file where a folder should be: fails for every user, root included.
    std::ofstream(base + "/file") << "x";
    data_homes.push_back(base + "/file");
    if (::geteuid() != 0) {  // permission bits do not stop root
        std::string read_only = base + "/read-only";
        std::filesystem::create_directory(read_only);
        ::chmod(read_only.c_str(), 0555);
        data_homes.push_back(read_only);
    }
    X11Client x;
    ASSERT_TRUE(x.connected());
    for (const auto& data_home : data_homes) {
        auto env = base_environment(true);
        env["XDG_DATA_HOME"] = data_home;
        Program program(QUORVEL_BINARY, env);
        EXPECT_EQ(program.wait_exit(kExitTimeoutMs), 101) << data_home;
        std::string err = program.stderr_text();
        EXPECT_EQ(err.rfind("Failed to setup app: ", 0), 0u) << err;
        EXPECT_NE(err.find(data_home + "/com.kelbo.quorvel"), std::string::npos) << err;
        EXPECT_FALSE(x.find("Quorvel")) << data_home;
    }
}

TEST(ProgramWindow, OpensThePageAndEndsWith0WhenClosed) {
    X11Client x;
    ASSERT_TRUE(x.connected());
    ASSERT_FALSE(x.find("Quorvel")) << "another Quorvel window is open";
    // The page asks the default endpoint for its filter choices as soon as it starts.
    pagetest::RecordingServer server("quorvel://localhost", 8080);
    ASSERT_TRUE(server.listening())
        << "port 8080 is taken: the program's default endpoint must be free for this test "
           "(ctest runs it in a network namespace of its own where the system allows)";
    server.script("/packages/filters", pagetest::Reply::json(200, "{\"os_options\":[\"linux\"]}"));

    auto env = base_environment(true);
    env["XDG_DATA_HOME"] = pagetest::make_temp_dir();
    Program program(QUORVEL_BINARY, env);

    std::optional<WindowInfo> window;
    ASSERT_TRUE(
        pagetest::spin_until([&] { return (window = x.find("Quorvel")).has_value(); }, 15000))
        << program.stderr_text();
    EXPECT_EQ(window->width, 980);
    EXPECT_EQ(window->height, 760);
    auto icon = x.icon_size(window->id);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->first, 256);
    EXPECT_EQ(icon->second, 256);

    EXPECT_TRUE(server.wait_for_requests(1, 15000));
    if (!server.requests().empty()) {
        EXPECT_EQ(server.requests()[0].method, "GET");
        EXPECT_EQ(server.requests()[0].path, "/packages/filters");
        EXPECT_EQ(server.requests()[0].header("Origin"), "quorvel://localhost");
    }
    EXPECT_TRUE(std::filesystem::is_directory(env["XDG_DATA_HOME"] + "/com.kelbo.quorvel"));

    x.request_close(window->id);
    EXPECT_EQ(program.wait_exit(kExitTimeoutMs), 0) << program.stderr_text();
    EXPECT_FALSE(x.find("Quorvel"));
    // Taking the window down disconnects each handler once; GLib warns about any other.
    EXPECT_EQ(program.stderr_text().find("WARNING"), std::string::npos) << program.stderr_text();
    EXPECT_EQ(program.stderr_text().find("CRITICAL"), std::string::npos) << program.stderr_text();
}

}  // namespace
}  // namespace e2e
