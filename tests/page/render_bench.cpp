// How long the page takes to draw a list answer of 100,000 records (and to fill a list with
// 100,000 choices) in the real engine, beside a naive row-by-row insertion into the live
// document. Prints figures; it checks nothing. Run it under a display:
//   build/tests/page/page_bench [records [runs]]
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "page_actions.h"

using namespace pagetest;

namespace {

std::string records_json(int count) {
    std::string s = "{\"packages\":[";
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        if (i)
            s += ",";
        s += "{\"version\":\"1.0." + n + "\",\"filename\":\"kelbo-core_1.0." + n +
             "_amd64.deb\",\"checksum_filename\":\"kelbo-core_1.0." + n +
             "_amd64.deb.checksum\",\"stored_path\":\"/srv/repo/linux/debian/12/kelbo-core/1.0." +
             n + "/kelbo-core_1.0." + n + "_amd64.deb\"}";
    }
    return s + "]}";
}

int runs = 1;

// Runs `body` (which returns a time in milliseconds) `runs` times and returns the best time.
double best_of(PageView& page, const std::string& body) {
    double best = 1e18;
    for (int i = 0; i < runs; ++i) {
        std::string got = page.run(body, 600000);
        double ms = std::atof(got.c_str());
        if (got.empty() || got[0] == '{') {
            std::fprintf(stderr, "bench: %s\n", got.c_str());
            std::exit(1);
        }
        if (ms < best)
            best = ms;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "page_bench: cannot open a display\n");
        return 1;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    runs = argc > 2 ? std::atoi(argv[2]) : 1;
    RecordingServer server;
    auto page = open_page_on(
        server, Reply::json(200, R"({"os_options":["windows"],"package_options":["kelbo-core"]})"));
    if (!page->wait_for(element("listOs") + ".options.length === 2"))
        return 1;
    click(*page, "tabList");
    choose(*page, "listOs", "windows");
    wait_settled(*page);
    choose(*page, "listPackage", "kelbo-core");
    wait_settled(*page);

    const std::string body = records_json(count);
    server.script("/packages", Reply::json(200, body));
    // Layout is forced at the end of every measurement, so that drawing counts, not just the
    // building of elements.
    const std::string layout = "document.body.getBoundingClientRect(); " +
                               element("packageTableBody") +
                               ".lastElementChild.getBoundingClientRect();";

    // 1. The whole flow, as the user meets it: press Load Packages until the rows are laid out.
    const double flow = best_of(
        *page, "const s = " + element("status") +
                   "; s.textContent = '-';\n"
                   "const t0 = performance.now();\n"
                   "const done = new Promise(r => new MutationObserver((m, o) => {\n"
                   "  if (s.textContent.startsWith('Loaded')) { o.disconnect(); r(); } })\n"
                   "  .observe(s, {childList: true, characterData: true, subtree: true}));\n" +
                   element("loadListBtn") +
                   ".click();\n"
                   "await done;\n" +
                   layout +
                   "\n"
                   "if (" +
                   element("packageTableBody") + ".rows.length !== " + std::to_string(count) +
                   ") throw new Error('rows: ' + " + element("packageTableBody") +
                   ".rows.length);\n"
                   "return performance.now() - t0;");

    // The records, parsed once inside the page, for the drawing-only measurements.
    page->run("window.benchRecords = JSON.parse(await (await fetch(" +
                  js_string(server.url() + "/packages?os=windows&package=kelbo-core") +
                  ")).text()).packages;",
              600000);
    const std::string clear = element("packageTableBody") +
                              ".replaceChildren(); document.body.getBoundingClientRect();\n";

    // 2. The page's own drawing function: rows built off-document, inserted once; and the part
    //    of that spent before layout (building and inserting the rows).
    const double render = best_of(*page, clear +
                                             "const t0 = performance.now();\n"
                                             "renderPackageRows(window.benchRecords);\n" +
                                             layout +
                                             "\n"
                                             "return performance.now() - t0;");
    const double render_build = best_of(*page, clear +
                                                   "const t0 = performance.now();\n"
                                                   "renderPackageRows(window.benchRecords);\n"
                                                   "const t1 = performance.now();\n" +
                                                   layout +
                                                   "\n"
                                                   "return t1 - t0;");

    // 3. Baseline: one row at a time into the live table body.
    const double naive = best_of(
        *page, clear + "const body = " + element("packageTableBody") +
                   ";\n"
                   "const t0 = performance.now();\n"
                   "for (const r of window.benchRecords) {\n"
                   "  const row = body.insertRow();\n"
                   "  for (const v of [r.version, r.filename, r.checksum_filename, r.stored_path])"
                   " row.insertCell().textContent = v || '';\n"
                   "}\n" +
                   layout +
                   "\n"
                   "return performance.now() - t0;");

    // 4. A list of as many choices: the page's setSelectOptions against adding one at a time.
    const std::string names = "window.benchNames = window.benchRecords.map(r => r.filename);\n";
    page->run(names);
    const double options = best_of(*page, element("listPackage") +
                                              ".replaceChildren();\n"
                                              "const t0 = performance.now();\n"
                                              "setSelectOptions(" +
                                              element("listPackage") +
                                              ", window.benchNames, 'Select package');\n"
                                              "document.body.getBoundingClientRect();\n"
                                              "return performance.now() - t0;");
    const double options_naive =
        best_of(*page, "const sel = " + element("listPackage") +
                           "; sel.replaceChildren();\n"
                           "const t0 = performance.now();\n"
                           "sel.add(new Option('Select package', ''));\n"
                           "for (const n of window.benchNames) sel.add(new Option(n, n));\n"
                           "document.body.getBoundingClientRect();\n"
                           "return performance.now() - t0;");

    std::printf("records: %d (list answer %.1f MB)\n", count,
                static_cast<double>(body.size()) / 1e6);
    std::printf("Load Packages pressed until %d rows laid out: %8.1f ms\n", count, flow);
    std::printf("renderPackageRows, one insertion + layout:     %8.1f ms\n", render);
    std::printf("  of which building and inserting the rows:    %8.1f ms\n", render_build);
    std::printf("baseline, row by row into the live table:      %8.1f ms\n", naive);
    std::printf("setSelectOptions, %d choices:              %8.1f ms\n", count, options);
    std::printf("baseline, choices added one at a time:         %8.1f ms\n", options_naive);
    std::printf("(best of %d run(s) each)\n", runs);
    return 0;
}
