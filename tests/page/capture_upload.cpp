// Uploads one small package through the real page to the server at URL, as a user does (the
// form filled in, the file chosen in the dialog, Upload pressed), then saves the URL and lists
// the package on the List screen, so that the engine's own requests can be recorded on their
// way (scripts/capture-requests). Not a test; needs a display.
//
//   capture_upload URL
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "harness.h"
#include "page_actions.h"

int main(int argc, char** argv) {
    using namespace pagetest;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "%s: cannot open a display (run it under xvfb-run)\n", argv[0]);
        return 1;
    }
    const std::string package = make_temp_dir() + "/kelbo-core_1.3.0_amd64.deb";
    std::ofstream(package, std::ios::binary) << std::string(3000, 'k') << "end\n";

    PageView page;
    if (!page.wait_loaded()) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    type_into(page, "serverUrl", argv[1]);
    choose(page, "os", "linux");
    type_into(page, "distro", "debian");
    type_into(page, "release", "12");
    type_into(page, "package", "kelbo-core");
    type_into(page, "version", "1.3.0");
    page.answer_file_chooser({package});
    click(page, "selectPackageBtn");
    if (!page.wait_for("selectedPackageFile && selectedPackageFile.name === " +
                       js_string("kelbo-core_1.3.0_amd64.deb"))) {
        std::fprintf(stderr, "the file was not chosen\n");
        return 1;
    }
    page.answer_file_chooser({});
    mark_status(page);
    click(page, "uploadBtn");
    if (!wait_settled(page, 20000)) {
        std::fprintf(stderr, "the upload did not end\n");
        return 1;
    }
    const std::string status = status_of(page);
    std::printf("%s\n", status.c_str());
    if (status.rfind("Upload succeeded", 0) != 0)
        return 1;

    // The List screen after a fresh start on the saved URL: each choice asks for the next.
    click(page, "saveServerUrl");
    if (!page.load("quorvel://localhost"))
        return 1;
    click(page, "tabList");
    for (const auto& [id, value] : {std::pair{"listOs", "linux"},
                                    {"listDistro", "debian"},
                                    {"listRelease", "12"},
                                    {"listPackage", "kelbo-core"}}) {
        if (!page.wait_for("[...document.getElementById(" + js_string(id) +
                           ").options].some(o => o.value === " + js_string(value) + ")")) {
            std::fprintf(stderr, "%s does not offer %s\n", id, value);
            return 1;
        }
        if (value == std::string_view("kelbo-core"))
            mark_status(page);
        choose(page, id, value);
    }
    if (!wait_settled(page))
        return 1;
    std::printf("%s\n", status_of(page).c_str());
    return 0;
}
