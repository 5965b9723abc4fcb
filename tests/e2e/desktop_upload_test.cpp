// The built program driven from outside as a user drives it: metadata typed on the keyboard, the
// package file dragged from a desktop-style drag source onto the drop zone or chosen in the real
// file dialog, then the Upload button; the upload is read where it arrives, at a local server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/sha256.h"
#include "desktop_input.h"
#include "drop_fixture.h"
#include "element_box.h"
#include "harness.h"
#include "program.h"
#include "x11_client.h"

namespace e2e {
namespace {

using droptest::Point;

// Where the page's elements are inside the window at its opening size, measured on the same
// page in the same engine (nothing else on the page moves them before the first scroll).
std::map<std::string, Point> element_offsets(const std::vector<std::string>& ids) {
    pagetest::PageView twin;
    EXPECT_TRUE(twin.wait_loaded());
    std::map<std::string, Point> out;
    for (const auto& id : ids) {
        const std::optional<pagetest::ElementBox> box = pagetest::element_box(twin, id);
        EXPECT_TRUE(box) << "the page has no element " << id;
        if (box)
            out[id] = {box->centre_x(), box->centre_y()};
    }
    return out;
}

// Runs xdotool and fails the test when it fails.
void input(const std::string& args) {
    ASSERT_TRUE(xdotool(args)) << "xdotool " << args;
}

class DesktopUpload : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x.connected());
        ASSERT_FALSE(x.find("Quorvel")) << "another Quorvel window is open";
        ASSERT_TRUE(pointer.available()) << "the display has no XTest extension";
        at = element_offsets({"dropZone"});
        tabs_to_distro = tab_presses_to("distro");
        ASSERT_TRUE(server.listening())
            << "port 8080 is taken: the program's default endpoint must be free for this test "
               "(ctest runs it in a network namespace of its own where the system allows)";
        server.clear();  // the twin page asked for its filters too
        server.script("/packages/upload", pagetest::Reply::text(201, "stored"));

        auto env = base_environment(true);
        env["XDG_DATA_HOME"] = pagetest::make_temp_dir();
        program = std::make_unique<Program>(QUORVEL_BINARY, env);
        ASSERT_TRUE(
            pagetest::spin_until([&] { return (window = x.find("Quorvel")).has_value(); }, 15000));
        ASSERT_TRUE(server.wait_for_requests(1, 15000));  // the page is up: it asked for filters
        auto [ox, oy] = x.origin(window->id);
        origin = {ox, oy};
    }
    void TearDown() override {
        if (program && window) {
            x.request_close(window->id);
            EXPECT_EQ(program->wait_exit(20000), 0);
        }
    }

    Point screen(const std::string& id) { return {origin.x + at[id].x, origin.y + at[id].y}; }
    // The fields are reached from the keyboard, as one stream of keys with the typing: the engine
    // passes mouse and key events to the page on separate ways, so a click can reach the page
    // after keys pressed later (the first key typed right after a click on a field went
    // nowhere), and nothing outside the program tells when the click has arrived. The keys go
    // to the window once the X server reports it has the focus; from nowhere, Tab goes through
    // the page's elements in order.
    void type_metadata() {
        input("windowfocus --sync " + std::to_string(window->id));
        input("key --delay 20" + repeated(" Tab", tabs_to_distro));
        const std::vector<std::string> fields{"debian", "12", "kelbo-core", "1.0.8"};
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0)
                input("key Tab");
            input("type --delay 5 " + fields[i]);
        }
    }
    // The Upload button is below the window's fold: from the Version field the keyboard reaches
    // Select Package File, then Upload. A press before the page has the file only shows a
    // message, so Upload is pressed again until the upload arrives.
    void upload_from_version_field() {
        input("key --delay 50 Tab Tab Return");
        for (int press = 0; press < 5; ++press) {
            if (pagetest::spin_until(
                    [&] { return !server.requests_to("/packages/upload").empty(); }, 4000))
                return;
            input("key Return");
        }
    }

    // Checks the upload the server received for `package`.
    void expect_uploaded(const std::string& package, const std::string& name) {
        ASSERT_TRUE(pagetest::spin_until(
            [&] { return !server.requests_to("/packages/upload").empty(); }, 15000))
            << "no upload arrived; " << program->stderr_text();
        const pagetest::RecordedRequest upload = server.requests_to("/packages/upload").front();
        std::vector<std::string> names;
        for (const auto& part : upload.parts)
            names.push_back(part.name);
        ASSERT_EQ(names, droptest::linux_upload_fields());
        EXPECT_EQ(upload.parts[0].body, "linux");
        EXPECT_EQ(upload.parts[1].body, "kelbo-core");
        EXPECT_EQ(upload.parts[2].body, "1.0.8");
        EXPECT_EQ(upload.parts[3].filename, name);
        base::Sha256 received;
        received.update(upload.parts[3].body.data(), upload.parts[3].body.size());
        const std::string digest = droptest::sha256_of_file(package);
        EXPECT_EQ(received.hex(), digest);
        EXPECT_EQ(upload.parts[4].filename, name + ".checksum");
        EXPECT_EQ(upload.parts[4].body, digest + "  " + name + "\n");
        EXPECT_EQ(upload.parts[5].body, name);
        EXPECT_EQ(upload.parts[6].body, name + ".checksum");
        EXPECT_EQ(upload.parts[7].body, "debian");
        EXPECT_EQ(upload.parts[8].body, "12");
    }

    X11Client x;
    droptest::Pointer pointer;
    std::map<std::string, Point> at;
    int tabs_to_distro = 0;
    pagetest::RecordingServer server{"quorvel://localhost", 8080};
    std::unique_ptr<Program> program;
    std::optional<WindowInfo> window;
    Point origin;
};

TEST_F(DesktopUpload, FileDraggedFromTheDesktopIsUploadedWithItsChecksumFile) {
    type_metadata();
    std::string dir = pagetest::make_temp_dir();
    std::string checksum = droptest::make_file(dir, "kelbo-core_1.0.8.deb.checksum", 70);
    std::string package = droptest::make_file(dir, "kelbo-core_1.0.8.deb", 300000);
    droptest::DragSourceProcess source({"--at", "1000,100", checksum, package});
    ASSERT_TRUE(source.ready());
    droptest::drag_from(pointer, source, screen("dropZone"));
    ASSERT_TRUE(source.wait_accepted()) << "the window did not take the drag";
    pointer.release();
    ASSERT_TRUE(source.wait_drag_end());

    // The drop leaves the keyboard focus where the typing left it, in the Version field; the
    // window has it back once the drag has let the keyboard go.
    input("windowfocus --sync " + std::to_string(window->id));
    upload_from_version_field();
    expect_uploaded(package, "kelbo-core_1.0.8.deb");
}

TEST_F(DesktopUpload, FileChosenInTheFileDialogIsUploadedWithItsChecksumFile) {
    type_metadata();
    std::string package =
        droptest::make_file(pagetest::make_temp_dir(), "kelbo core 1.0.8.tar.gz", 120000);

    input("key --delay 50 Tab Return");  // Select Package File opens the dialog
    ClipboardOffer path(package);
    ASSERT_TRUE(path.owned());
    std::optional<WindowInfo> dialog;
    ASSERT_TRUE(pagetest::spin_until(
        [&] { return (dialog = x.find("Select File")) && x.viewable(dialog->id); }, 15000))
        << "no file dialog";
    input("windowfocus --sync " + std::to_string(dialog->id));
    // The location field, emptied, gets the path pasted whole.
    input("key ctrl+l ctrl+a ctrl+v");
    ASSERT_TRUE(pagetest::spin_until([&] { return path.pastes() > 0; }, 5000))
        << "the dialog did not paste";
    ClipboardOffer::flush();
    // Return opens the file once the dialog has taken in the path, which it does in the
    // background; until then Return does nothing, and is pressed again. Sent to the dialog
    // itself, a press can never reach the main window once the dialog is gone.
    const std::string press_open = "key --window " + std::to_string(dialog->id) + " Return";
    bool chosen = false;
    for (int press = 0; press < 20 && !chosen; ++press) {
        xdotool(press_open);
        chosen = pagetest::spin_until([&] { return !x.find("Select File"); }, 1000);
    }
    ASSERT_TRUE(chosen);
    // Back in the main window the focus is still on Select Package File.
    input("windowfocus --sync " + std::to_string(window->id));
    input("key --delay 50 Tab Return");
    expect_uploaded(package, "kelbo core 1.0.8.tar.gz");
}

}  // namespace
}  // namespace e2e
