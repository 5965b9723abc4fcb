// The built program driven from outside as a user drives it: typed metadata, a package file
// dragged from a desktop-style drag source onto the drop zone, the Upload button; the upload is
// read where it arrives, at a local server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "drop_fixture.h"
#include "harness.h"
#include "program.h"
#include "sha256.h"
#include "x11_client.h"

namespace e2e {
namespace {

using droptest::Point;

// Where the page's elements are inside the window at its opening size, measured on the same
// page in the same engine (the page has no other state that moves them).
std::map<std::string, Point> element_offsets(const std::vector<std::string>& ids) {
    pagetest::PageView twin;
    EXPECT_TRUE(twin.wait_loaded());
    std::map<std::string, Point> out;
    for (const auto& id : ids) {
        std::string rect =
            twin.text("(() => { const r = document.getElementById(" + pagetest::js_string(id) +
                      ").getBoundingClientRect(); return [r.left + r.width / 2, "
                      "r.top + r.height / 2].map(Math.round).join(' '); })()");
        Point p;
        EXPECT_EQ(std::sscanf(rect.c_str(), "%d %d", &p.x, &p.y), 2) << id << ": " << rect;
        out[id] = p;
    }
    return out;
}

void type_text(const std::string& text) {
    std::string cmd = "xdotool type --delay 5 " +
                      std::string(runtime::GCharPtr(g_shell_quote(text.c_str())).get());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(DesktopUpload, DraggedFileIsUploadedWithItsChecksumFile) {
    X11Client x;
    ASSERT_TRUE(x.connected());
    ASSERT_FALSE(x.find("Quorvel")) << "another Quorvel window is open";
    droptest::Pointer pointer;
    ASSERT_TRUE(pointer.available()) << "the display has no XTest extension";

    std::map<std::string, Point> at =
        element_offsets({"distro", "release", "package", "version", "dropZone"});

    pagetest::RecordingServer server("quorvel://localhost", 8080);
    if (!server.listening())
        GTEST_SKIP() << "port 8080 is taken";
    server.script("/packages/upload", pagetest::Reply::text(201, "stored"));

    auto env = base_environment(true);
    env["XDG_DATA_HOME"] = pagetest::make_temp_dir();
    Program program(QUORVEL_BINARY, env);
    std::optional<WindowInfo> window;
    ASSERT_TRUE(
        pagetest::spin_until([&] { return (window = x.find("Quorvel")).has_value(); }, 15000));
    ASSERT_TRUE(server.wait_for_requests(1, 15000));  // the page is up: it asked for its filters
    auto [ox, oy] = x.origin(window->id);
    Point origin{ox, oy};
    auto screen = [&](const std::string& id) {
        return Point{origin.x + at[id].x, origin.y + at[id].y};
    };

    for (const auto& [id, text] :
         std::vector<std::pair<std::string, std::string>>{{"distro", "debian"},
                                                          {"release", "12"},
                                                          {"package", "kelbo-core"},
                                                          {"version", "1.0.8"}}) {
        pointer.move_to(screen(id));
        pointer.press();
        pointer.release();
        pagetest::spin_for(100);
        type_text(text);
        pagetest::spin_for(300);  // the keys reach the program before the next click does
    }

    std::string dir = pagetest::make_temp_dir();
    std::string checksum = droptest::make_file(dir, "kelbo-core_1.0.8.deb.checksum", 70);
    std::string package = droptest::make_file(dir, "kelbo-core_1.0.8.deb", 300000);
    droptest::DragSourceProcess source({"--at", "1000,100", checksum, package});
    ASSERT_TRUE(source.ready());
    droptest::drag_from(pointer, source, screen("dropZone"));
    pagetest::spin_for(300);  // hover a moment, as a hand does, then let go
    pointer.release();
    ASSERT_TRUE(source.wait_drag_end());
    pagetest::spin_for(500);  // the page reads the dropped files before its drop handler runs

    // The Upload button is below the window's fold: reach it from the Version field with the
    // keyboard, as a user would (Select Package File, then Upload).
    pointer.move_to(screen("version"));
    pointer.press();
    pointer.release();
    pagetest::spin_for(200);
    ASSERT_EQ(std::system("xdotool key --delay 50 Tab Tab Return"), 0);
    ASSERT_TRUE(pagetest::spin_until(
        [&] { return !server.requests_to("/packages/upload").empty(); }, 15000))
        << "no upload arrived; " << program.stderr_text();

    const pagetest::RecordedRequest upload = server.requests_to("/packages/upload").front();
    std::vector<std::string> names;
    for (const auto& part : upload.parts)
        names.push_back(part.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"os", "package", "version", "file", "checksum_file",
                                        "filename", "checksum_filename", "distro", "release"}));
    ASSERT_EQ(upload.parts.size(), 9u);
    EXPECT_EQ(upload.parts[0].body, "linux");
    EXPECT_EQ(upload.parts[1].body, "kelbo-core");
    EXPECT_EQ(upload.parts[2].body, "1.0.8");
    EXPECT_EQ(upload.parts[3].filename, "kelbo-core_1.0.8.deb");
    EXPECT_EQ(upload.parts[3].body.size(), 300000u);
    EXPECT_EQ(droptest::sha256_of_file(package), [&] {
        runtime::Sha256 sum;
        sum.update(upload.parts[3].body.data(), upload.parts[3].body.size());
        return sum.hex();
    }());
    EXPECT_EQ(upload.parts[4].filename, "kelbo-core_1.0.8.deb.checksum");
    EXPECT_EQ(upload.parts[4].body, droptest::sha256_of_file(package) + "  kelbo-core_1.0.8.deb\n");
    EXPECT_EQ(upload.parts[7].body, "debian");
    EXPECT_EQ(upload.parts[8].body, "12");

    x.request_close(window->id);
    EXPECT_EQ(program.wait_exit(20000), 0);
}

}  // namespace
}  // namespace e2e
