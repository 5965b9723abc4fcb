// How fast the page reads and draws a long list answer, in the real engine. Prints figures;
// checks nothing.
//
//   build/tests/page/page_bench [records [runs [mode [name]]]]
//
// (needs a display; default 100,000 records and 3 runs. Mode "draw" measures the drawing
// choices alone, and a name then measures only the choices whose name holds it; "script FILE"
// runs the JavaScript in FILE in the page and prints what it returns, to time one step alone;
// any other mode, such as "flow", measures both.)
//
// 1. Against the reference server (quorvel-server on a repository whose index holds `records`
//    package records): Load Packages pressed, the answer's arrival (the end of its response),
//    "Loaded ..." shown, the first rows painted, every row in the table and painted, and the
//    longest time between two frames meanwhile (how long the window could not answer input; it
//    includes emptying the table that the run before had drawn); then, scrolled to the end again
//    and again, how long until the last row is drawn (-1: not within 60 s) and the longest frame
//    meanwhile. Mode "flow" measures this alone and ends with a line "figures ..." that
//    scripts/bench-page reads, which measures the page beside an earlier one's.
// 2. The reading and drawing alone, from an answer in memory, and the table drawn whole with one
//    insertion, so that the choice can be measured.
//
// Figures are in docs/performance.md ("Large lists"). What bounds the drawing is the engine's
// work on the table: about 0.1 ms to lay out each row shown (its cells' texts size the columns),
// and for every change a time that grows with the rows shown (their collapsed borders) and, less,
// with the rows hidden. "script FILE" mode measured these apart.
//
// Tried and left: rows built from a template of 100 rows cloned at once instead of one row at a
// time, and cells filled by textContent instead of appended texts (no difference beyond the
// noise); hidden rows shown a step a frame whether the view comes near or not (the end reached
// no sooner, and every row's layout held by a table nobody scrolls).

#include <gtk/gtk.h>
#include <signal.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "page_actions.h"
#include "server_process.h"

using namespace pagetest;

namespace {

int runs = 3;

void progress(const char* what) {
    std::fprintf(stderr, "page_bench: %s\n", what);
}

// Fills the server's index with `count` records of the windows package "kelbo-core".
bool seed_index(const std::filesystem::path& root, int count) {
    {
        qtest::ServerProcess first(root);  // creates the index with its schema
        if (!first.ok())
            return false;
        first.stop(SIGTERM);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open((root / ".index.sqlite3").c_str(), &db) != SQLITE_OK)
        return false;
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owned(db, sqlite3_close);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO packages (os, package, version, filename, checksum_filename, "
                       "stored_path, sha256, size) VALUES ('windows', 'kelbo-core', ?1, ?2, ?3, "
                       "?4, ?5, 4096)",
                       -1, &insert, nullptr);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> owned_insert(insert,
                                                                            sqlite3_finalize);
    const std::string digest(64, 'a');
    for (int i = 0; i < count; ++i) {
        const std::string v = "1.0." + std::to_string(i);
        const std::string file = "kelbo-core_" + v + "_amd64.deb";
        const std::string values[] = {v, file, file + ".checksum",
                                      "windows/kelbo-core/" + v + "/" + file, digest};
        for (int k = 0; k < 5; ++k)
            sqlite3_bind_text(insert, k + 1, values[k].c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE)
            return false;
        sqlite3_reset(insert);
    }
    return sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// JavaScript that counts frames from now on: window.frameProbe.stop() gives the longest time
// between two frames since it started, in milliseconds.
const char* kFrameProbe = R"(
window.frameProbe = (() => {
  let last = performance.now(), longest = 0, on = true;
  const tick = now => { longest = Math.max(longest, now - last); last = now;
                        if (on) requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
  return { stop: () => { on = false; return Math.max(longest, performance.now() - last); } };
})();
)";

// Resolves once a frame holding everything done so far has been painted.
const char* kPainted =
    "const painted = () => new Promise(r => requestAnimationFrame(() => "
    "requestAnimationFrame(() => r(performance.now()))));\n";

// The table's rows in every one of its bodies, and a way to empty all of them.
const char* kTableRows =
    "const body = document.getElementById('packageTableBody'), table = body.closest('table');\n"
    "const tableRows = () => table.rows.length - table.tHead.rows.length;\n"
    "const emptyTable = () => { clearPackageRows();\n"
    "  for (const b of Array.from(table.tBodies)) if (b !== body) b.remove(); };\n"
    "const scrolledToEnd = async () => {\n"
    "  const last = table.rows[table.rows.length - 1], t = performance.now();\n"
    "  while (!last.getClientRects().length && performance.now() - t < 60000) {\n"
    "    document.scrollingElement.scrollTop = 1e9; await painted(); }\n"
    "  const drawn = last.getClientRects().length ? performance.now() - t : -1;\n"
    "  document.scrollingElement.scrollTop = 0; await painted();\n"
    "  return drawn; };\n";

struct Figures {
    double answer = 0, first = 0, all = 0, longest_frame = 0, loaded = 0, drawn = 0,
           scroll_frame = 0;
};

void keep_best(Figures& best, const Figures& f) {
    if (best.all == 0 || f.all < best.all)
        best = f;
}

Figures parse(const std::string& json) {
    Figures f;
    if (std::sscanf(json.c_str(), "[%lf,%lf,%lf,%lf,%lf,%lf,%lf]", &f.answer, &f.loaded, &f.first,
                    &f.all, &f.longest_frame, &f.drawn, &f.scroll_frame) < 5) {
        std::fprintf(stderr, "page_bench: %s\n", json.c_str());
        std::exit(1);
    }
    return f;
}

// The whole flow: Load Packages pressed until every row is in the table and painted. Times
// from the answer's arrival (the end of the list request's response).
Figures flow_once(PageView& page, int count) {
    return parse(page.run(
        std::string(kPainted) + kTableRows + kFrameProbe + "const status = " + element("status") +
            ";\n"
            "emptyTable(); status.textContent = '-'; await painted();\n"
            "performance.clearResourceTimings();\n"
            "const t0 = performance.now();\n"
            "let loaded = 0;\n"
            "const seen = new MutationObserver(() => { if (!loaded && "
            "status.textContent.startsWith('Loaded')) loaded = performance.now(); });\n"
            "seen.observe(status, {childList: true, characterData: true, subtree: true});\n" +
            element("loadListBtn") +
            ".click();\n"
            "let first = 0;\n"
            "while (tableRows() < " +
            std::to_string(count) +
            ") {\n"
            "  const rows = tableRows();\n"
            "  const at = await painted();\n"
            "  if (rows && !first) first = at;\n"
            "}\n"
            "const all = await painted();\n"
            "if (!first) first = all;\n"
            "const longest = window.frameProbe.stop(); seen.disconnect();\n" +
            kFrameProbe +
            "const drawn = await scrolledToEnd();\n"
            "const scrolling = window.frameProbe.stop();\n"
            "const entry = performance.getEntriesByType('resource').find(e => "
            "e.name.includes('/packages?'));\n"
            "const arrived = entry ? entry.responseEnd : NaN;\n"
            "return [arrived - t0, loaded - arrived, first - arrived, all - arrived, longest, "
            "drawn, scrolling];",
        600000));
}

// Drawing records already parsed (window.benchRecords) with `draw`, a statement.
Figures draw_once(PageView& page, const std::string& draw, int count) {
    return parse(page.run(std::string(kPainted) + kTableRows + "emptyTable(); await painted();\n" +
                              kFrameProbe + "const t0 = performance.now();\n" + draw +
                              "\n"
                              "let first = 0;\n"
                              "while (tableRows() < " +
                              std::to_string(count) +
                              ") { const rows = tableRows(); const at = await painted();"
                              " if (rows && !first) first = at; }\n"
                              "const all = await painted();\n"
                              "if (!first) first = all;\n"
                              "const longest = window.frameProbe.stop();\n" +
                              kFrameProbe +
                              "const drawn = await scrolledToEnd();\n"
                              "const scrolling = window.frameProbe.stop();\n"
                              "return [0, 0, first - t0, all - t0, longest, drawn, scrolling];",
                          600000));
}

void print(const char* name, const Figures& f) {
    std::printf("%-44s %10.0f %10.0f %10.0f %10.0f %10.0f\n", name, f.first, f.all, f.longest_frame,
                f.drawn, f.scroll_frame);
    std::fflush(stdout);
}

// Every row built off-document and put in the first body with one insertion.
const char* kOneFragment = R"(
const rows = document.createDocumentFragment();
for (const record of window.benchRecords) {
  const row = document.createElement('tr');
  for (const value of [record.version, record.filename, record.checksum_filename, record.stored_path]) {
    const cell = document.createElement('td');
    if (value) cell.textContent = value;
    row.append(cell);
  }
  rows.append(row);
}
body.replaceChildren(rows);
)";

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "page_bench: cannot open a display\n");
        return 1;
    }
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    qtest::TempDir root;
    if (!seed_index(root.path(), count)) {
        std::fprintf(stderr, "page_bench: cannot fill the server's index\n");
        return 1;
    }
    qtest::ServerProcess server(root.path());
    if (!server.ok()) {
        std::fprintf(stderr, "page_bench: the server did not start:\n%s", server.log().c_str());
        return 1;
    }
    std::string endpoint = server.url("");
    while (endpoint.ends_with('/'))
        endpoint.pop_back();

    progress("server up");
    PageView page;
    if (!page.wait_loaded() || !restart_on(page, endpoint) ||
        !page.wait_for(element("listOs") + ".options.length === 2")) {
        std::fprintf(stderr, "page_bench: the page did not come up\n");
        return 1;
    }
    click(page, "tabList");
    choose(page, "listOs", "windows");
    page.wait_for(element("listPackage") + ".options.length === 2");
    progress("page up");
    // "draw" as the third argument measures the drawing choices alone.
    const bool draw_only =
        argc > 3 && (std::string(argv[3]) == "draw" || std::string(argv[3]) == "script");
    if (!draw_only) {
        choose(page, "listPackage", "kelbo-core");  // loads the list once, unmeasured
        page.wait_for("document.getElementById('status').textContent.startsWith('Loaded')", 600000);
        progress("first load drawn");
    }
    std::printf("records: %d; best of %d run(s); times in ms\n", count, runs);
    std::printf("an idle frame, for scale: %s ms\n\n",
                page.run(std::string(kPainted) +
                         "const t0 = await painted(); for (let i = 0; i < 10; i++) await painted();"
                         " return ((performance.now() - t0) / 20).toFixed(1);")
                    .c_str());
    if (!draw_only) {
        Figures flow;
        for (int i = 0; i < runs; ++i)
            keep_best(flow, flow_once(page, count));
        std::printf("Load Packages against quorvel-server:\n");
        std::printf("  pressed until the whole answer arrived:        %8.0f\n", flow.answer);
        std::printf("  answer arrived until \"Loaded ...\" shown:       %8.0f\n", flow.loaded);
        std::printf("  answer arrived until the first rows painted:   %8.0f\n", flow.first);
        std::printf("  answer arrived until every row in the table:   %8.0f   (goal: 1000)\n",
                    flow.all);
        std::printf("  longest time between two frames meanwhile:     %8.0f   (goal: 100)\n",
                    flow.longest_frame);
        std::printf("  then scrolled to the end: last row drawn in    %8.0f\n", flow.drawn);
        std::printf("  longest time between two frames meanwhile:     %8.0f\n\n",
                    flow.scroll_frame);
        // One line for scripts/bench-page: loaded, first rows, every row, longest frame, end
        // drawn, longest frame while scrolling.
        std::printf("figures %.0f %.0f %.0f %.0f %.0f %.0f\n", flow.loaded, flow.first, flow.all,
                    flow.longest_frame, flow.drawn, flow.scroll_frame);
        std::fflush(stdout);
        if (argc > 3 && std::string(argv[3]) == "flow")
            return 0;
    }

    page.run("window.benchText = await (await fetch(" +
                 js_string(endpoint + "/packages?os=windows&package=kelbo-core") +
                 ")).text(); window.benchRecords = JSON.parse(window.benchText).packages;",
             600000);
    // "script FILE": runs the JavaScript in FILE (an async function body, window.benchRecords
    // and window.benchEndpoint at hand) and prints what it returns, to measure one step alone.
    if (argc > 4 && std::string(argv[3]) == "script") {
        std::ifstream in(argv[4]);
        const std::string source((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        page.run("window.benchEndpoint = " + js_string(endpoint) + ";");
        std::printf("%s\n", page.run(source, 600000).c_str());
        return 0;
    }
    struct Choice {
        const char* name;
        std::string draw;
    } choices[] = {
        {"the page's reading and drawing, from memory",
         "readListAnswer(new Response(window.benchText), () => true)"
         ".then(a => renderPackageValues(a.values));"},
        {"the page's renderPackageRows", "renderPackageRows(window.benchRecords);"},
        {"every row shown, one insertion", kOneFragment},
    };
    std::printf("drawing %d parsed records        %14s %10s %10s %10s %10s\n", count, "first rows",
                "all rows", "longest", "end drawn", "longest");
    // A fourth argument measures only the choices whose name holds it.
    const std::string only = argc > 4 ? argv[4] : "";
    for (const auto& c : choices) {
        if (std::string(c.name).find(only) == std::string::npos)
            continue;
        Figures best;
        for (int i = 0; i < runs; ++i)
            keep_best(best, draw_once(page, c.draw, count));
        print(c.name, best);
    }
    return 0;
}
