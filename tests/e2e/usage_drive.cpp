/*
 * Measures how much memory the program holds after it has been used, by driving its real window
 * with pointer and keyboard against a scripted server on port 8080. Element positions come from a
 * twin page, to which the window's origin is added for each click. The steps build on each other:
 * start, one upload through the file dialog, repeated list loads, then back to the Upload screen.
 * After each stage the memory of the whole process tree is recorded, and a step that fails ends
 * the measurement with an empty result.
 */
#include "usage_drive.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "desktop_input.h"
#include "element_box.h"
#include "harness.h"
#include "pointer.h"
#include "process_tree.h"
#include "program.h"
#include "x11_client.h"

namespace e2e {
namespace {

using droptest::Point;

// Where the page's elements are at the window's opening size, measured on the same page in the
// same engine; `list` measures them with the List screen shown.
std::map<std::string, Point> element_offsets(const std::vector<std::string>& ids, bool list) {
    pagetest::PageView twin;
    twin.wait_loaded();
    // The elements of the List screen can be placed only while it is shown, so the tab is pressed
    // before measuring.
    if (list)
        twin.run("document.getElementById('tabList').click();");
    std::map<std::string, Point> out;
    for (const auto& id : ids) {
        // An element that is not found is left out, so the caller can tell from the map's size
        // that one is missing.
        if (const std::optional<pagetest::ElementBox> box = pagetest::element_box(twin, id))
            out[id] = {box->centre_x(), box->centre_y()};
    }
    return out;
}

// Builds the list answer with `count` records that differ in version: 2 gives 1.0.0 and 1.0.1,
// with a comma before each record but the first. 0 gives an empty array.
std::string records_json(int count) {
    std::string s = "{\"packages\":[";
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        s += (i ? "," : "") + std::string("{\"version\":\"1.0.") + n +
             "\",\"filename\":\"kelbo-core_1.0." + n +
             "_amd64.deb\",\"checksum_filename\":"
             "\"kelbo-core_1.0." +
             n +
             "_amd64.deb.checksum\",\"stored_path\":\"windows/"
             "kelbo-core/1.0." +
             n + "/kelbo-core_1.0." + n + "_amd64.deb\"}";
    }
    return s + "]}";
}

}  // namespace

std::optional<UsageFigures> measure_after_use(const std::string& binary, size_t upload_bytes,
                                              int list_loads, int list_records,
                                              const std::map<std::string, std::string>& extra_env) {
    // Returning std::nullopt lets each early exit print its reason and return in one statement.
    auto fail = [](const char* why) {
        std::fprintf(stderr, "startup_bench: after use: %s\n", why);
        return std::nullopt;
    };
    droptest::Pointer pointer;
    X11Client x;
    if (!pointer.available() || !x.connected())
        return fail("the display has no XTest extension");
    auto upload_at = element_offsets({"distro", "release", "package", "version"}, false);
    auto list_at =
        element_offsets({"tabList", "listOs", "listPackage", "loadListBtn", "tabUpload"}, true);
    if (upload_at.size() != 4 || list_at.size() != 5)
        return fail("cannot place the page's elements");

    const std::string dir = pagetest::make_temp_dir();
    const std::string package = dir + "/kelbo-core_2.0.0.deb";
    {
        std::ofstream out(package, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 131);
        // Writes whole 1 MiB blocks and cuts the last: 2.5 MiB becomes 1, 1 and 0.5. A size of 0
        // leaves an empty file.
        for (size_t left = upload_bytes; left > 0;) {
            size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }

    // Listens, and has its answers set, before the program starts, because the program sends a
    // request as it comes up. The filters offer one OS and one package, so a single Down key picks
    // them later.
    pagetest::RecordingServer server("*", 8080);
    if (!server.listening())
        return fail("port 8080 is taken");
    server.script("/packages/filters",
                  pagetest::Reply::json(
                      200, R"({"os_options":["windows"],"package_options":["kelbo-core"]})"));
    server.script("/packages", pagetest::Reply::json(200, records_json(list_records)));
    server.script("/packages/upload", pagetest::Reply::text(201, "stored"));
    auto env = base_environment(true);
    env["XDG_DATA_HOME"] = pagetest::make_temp_dir();
    // Applied last, so the caller's values win over the ones set above.
    for (const auto& [k, v] : extra_env)
        env[k] = v;
    Program program(binary, env);
    std::optional<WindowInfo> window;
    if (!pagetest::spin_until([&] { return (window = x.find("Quorvel")).has_value(); }, 20000) ||
        !server.wait_for_requests(1, 20000))
        return fail("the program did not come up");
    auto [ox, oy] = x.origin(window->id);
    auto click = [&](Point p) {
        pointer.move_to({ox + p.x, oy + p.y});
        pointer.press();
        pointer.release();
        pagetest::spin_for(150);
    };
    UsageFigures f;
    // Stores the stage for each process and returns the sum in MiB. PSS divides shared pages among
    // the processes that map them, so adding it up does not count them twice.
    auto reading = [&](const std::string& stage) {
        f.stages.emplace_back(stage, tree_memory_by_process(program.pid()));
        long pss = 0;
        for (const auto& [name, parts] : f.stages.back().second)
            pss += parts.pss;
        return static_cast<double>(pss) / 1024.0;
    };
    pagetest::spin_for(3000);
    f.pss_start_mib = reading("3 s after start");

    // One upload: the metadata typed, the file chosen in the real file dialog, then Upload.
    for (const auto& [id, text] :
         std::vector<std::pair<std::string, std::string>>{{"distro", "debian"},
                                                          {"release", "12"},
                                                          {"package", "kelbo-core"},
                                                          {"version", "2.0.0"}}) {
        click(upload_at[id]);
        xdotool("type --delay 5 " + text);
        pagetest::spin_for(200);
    }
    const std::string focus = "windowfocus --sync " + std::to_string(window->id);
    bool dialog = false;
    // The window is focused and the field clicked again in each attempt, since Tab reaches the
    // file button only from there.
    for (int attempt = 0; attempt < 3 && !dialog; ++attempt) {
        xdotool(focus);
        click(upload_at["version"]);
        xdotool("key --delay 50 Tab Return");
        dialog = pagetest::spin_until([&] { return x.find("Select File").has_value(); }, 5000);
    }
    if (!dialog || !xdotool("search --name '^Select File$' windowfocus --sync"))
        return fail("no file dialog");
    xdotool("key ctrl+l");
    pagetest::spin_for(300);
    xdotool("type --delay 5 " + package);
    pagetest::spin_for(300);
    xdotool("key Return");
    pagetest::spin_until([&] { return !x.find("Select File"); }, 10000);
    xdotool(focus);
    xdotool("key --delay 50 Tab Return");
    f.uploaded = pagetest::spin_until(
        [&] { return !server.requests_to("/packages/upload").empty(); }, 180000);
    if (!f.uploaded)
        return fail("no upload arrived");
    pagetest::spin_for(3000);
    reading("3 s after the upload");

    // List loads: the List screen, the OS and package chosen from their lists with the
    // keyboard (the first choice after the placeholder), then Load Packages.
    // Upload lies below the fold: pressing it scrolled the page; the wheel brings it back up.
    pointer.move_to({ox + list_at["tabList"].x, oy + list_at["tabList"].y});
    xdotool("click --repeat 20 --delay 20 4");
    pagetest::spin_for(500);
    click(list_at["tabList"]);
    click(list_at["listOs"]);
    xdotool("key --delay 80 Down Return");
    pagetest::spin_for(500);
    click(list_at["listPackage"]);
    xdotool("key --delay 80 Down Return");
    // Choosing the package must itself bring the first request, as the button is pressed only
    // between loads: for 3 loads it is clicked twice. The count includes earlier requests, so load
    // i waits for i + 1.
    for (int i = 0; i < list_loads; ++i) {
        const size_t want = static_cast<size_t>(i + 1);
        if (!pagetest::spin_until([&] { return server.requests_to("/packages").size() >= want; },
                                  20000))
            return fail("a list load did not reach the server");
        f.list_loads = i + 1;
        pagetest::spin_for(2000);  // the table is drawn
        if (i + 1 < list_loads)
            click(list_at["loadListBtn"]);
    }
    // The loop has just paused 2 s after seeing the last request, so taking 2000 ms off gives
    // roughly the time of that request.
    const gint64 loaded_at = g_get_monotonic_time() / 1000 - 2000;
    pagetest::spin_for(3000);
    reading("5 s after the last list request");
    // On a loaded machine the table's last slices are still being drawn seconds later.
    for (int seconds : {10, 30}) {
        // Sleeps only for what is left until the mark, so the time spent on readings does not add
        // up: at 5.2 s the first wait is 4.8 s. The second round overwrites pss_after_mib, so the
        // 30 s value remains, while both stages are kept.
        pagetest::spin_for(seconds * 1000 -
                           static_cast<int>(g_get_monotonic_time() / 1000 - loaded_at));
        f.pss_after_mib = reading(std::to_string(seconds) + " s after the last list request");
    }
    // Back on the Upload screen the list is hidden and the engine drops the table's layout:
    // what stays then is what the use left behind.
    click(list_at["tabUpload"]);
    pagetest::spin_for(5000);
    f.pss_list_hidden_mib = reading("5 s after going back to Upload");
    x.request_close(window->id);
    program.wait_exit(10000);
    return f;
}

}  // namespace e2e
