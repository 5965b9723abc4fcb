// The List screen: the queries the four lists make, the cascade of the lists, the table, every
// check and answer of the refresh, load and sync flows, held answers, and answers that arrive
// after a newer refresh or load was started (they are dropped).
#include <gtest/gtest.h>

#include "page_actions.h"
#include "shared_page_test.h"

namespace pagetest {
namespace {

// Some choices carry blanks at the ends, letters outside ASCII, reserved characters or markup, so
// that the same answer feeds both the encoding cases and the plain ones. The cases choose these
// values letter for letter, so a change here has to be followed in the expected queries.
const std::string kAll =
    R"({"os_options":["linux","windows"," lin ux ","Ωμέγα a&b=c"],)"
    R"("distro_options":["debian","ubuntu"," sid "],"release_options":["12","13"],)"
    R"("package_options":["kelbo-core"," pkg name ","пакет é","<b>bold</b>"]})";
// A bare record with all four members, without the array around it; the tests wrap it in a
// "packages" array or repeat it with commas. Drawn, it is the row 1.0.8, k.deb, k.deb.checksum,
// /r/k.deb.
const std::string kRecord =
    R"({"version":"1.0.8","filename":"k.deb","checksum_filename":"k.deb.checksum","stored_path":"/r/k.deb"})";

using Step = std::pair<std::string, std::string>;  // (select, value chosen)

// The page and the server are static and shared by the tests, so a choice, a script or a recorded
// request would outlive the test that made it. SetUp() therefore restarts the page through
// reset(), and tests that loop over cases with different choices call reset() again for each case.
class BrowseTest : public ServedPageTest<BrowseTest> {
  public:
    static Reply startup_answer() { return Reply::json(200, kAll); }

  protected:
    // A fatal failure inside reset() keeps googletest from running the test's body, so the bodies
    // can count on filled lists.
    void SetUp() override { reset(kAll); }

    // A fresh page whose lists were filled from `answer` (it offers at least one OS); the filters
    // request keeps answering with it.
    static void reset(const std::string& answer, RecordingServer* on = nullptr) {
        // Null stands for the shared server. With another server given, the page is started on
        // that one, while the clearing below still applies to the shared one.
        if (!on)
            on = server;
        // The filters answer has to be scripted before the restart, because the page asks for its
        // lists as it starts.
        server->clear();
        on->script("/packages/filters", Reply::json(200, answer));
        ASSERT_TRUE(restart_on(*page, on->url()));
        // The placeholder is an option too, so a length above 1 means that the start-up answer has
        // been applied. An answer without an OS would leave the length at 1 and this wait would
        // run out; a test that needs such a start restarts the page itself.
        ASSERT_TRUE(page->wait_for(element("listOs") + ".options.length > 1"));
        // Drops the start-up request from the record, so that a test counts only what its own
        // actions send. The case "package on the OS placeholder", for one, expects no filters
        // request whatever.
        server->clear();
        on->script("/packages/filters", Reply::json(200, answer));
    }

    // The user's choice in a list, and the flow it starts run to its end.
    static void step(const Step& s) {
        // Marked before the choice, because two flows in a row can end with the same text, such as
        // "Select a package to load package list.", and the second would then look finished before
        // it had begun.
        mark_status(*page);
        // choose() gives back an empty string when the choice was made; anything else is shown as
        // the reason for the failure.
        ASSERT_EQ(choose(*page, s.first, s.second), "") << s.first << " " << s.second;
        ASSERT_TRUE(wait_settled(*page)) << s.first << " " << s.second;
    }
    // A choice is made only after the flow of the one before it has ended. The last recorded
    // request then belongs to the last choice that sent one, which the query checks rely on.
    static void steps(const std::vector<Step>& all) {
        for (const auto& s : all)
            step(s);
    }

    // The counterpart of step() for buttons. It waits for the flow to end, so it cannot be used
    // while the answer to that button is held back; those tests click directly.
    static void press(const std::string& id) {
        mark_status(*page);
        click(*page, id);
        ASSERT_TRUE(wait_settled(*page)) << id;
    }

    // Makes the table a single marked row, so that a test can tell whether a flow touched it.
    static void mark_table() {
        // The extra bodies go first, because table_untouched() asks for exactly one. The mark sits
        // on the row element itself, so a flow that draws the same text anew still loses it.
        page->run("const b = " + element("packageTableBody") +
                  ";\n"
                  "for (const other of Array.from(b.closest('table').tBodies))"
                  " if (other !== b) other.remove();\n"
                  "b.replaceChildren(); const r = b.insertRow(); r.dataset.old = '1';"
                  " r.insertCell().textContent = 'old';");
    }
    // Means something only after mark_table(). A second body, a second row or a replaced row each
    // make it false, so rows added beside the old one are noticed as well.
    static bool table_untouched() {
        return page->eval(
                   "(b => b.closest('table').tBodies.length === 1 && b.rows.length === 1 &&"
                   " b.rows[0].dataset.old === '1')(" +
                   element("packageTableBody") + ")") == "true";
    }
    // Marks the placeholder option of each list. A refresh that rebuilds a list makes a new
    // placeholder without the mark, so a rebuild shows even when the new choices equal the old
    // ones.
    static void mark_lists() {
        page->run(
            "for (const id of ['listOs', 'listDistro', 'listRelease', 'listPackage'])"
            " document.getElementById(id).options[0].dataset.old = '1';");
    }
    // True only while all four placeholders are still the marked elements; one rebuilt list is
    // enough to make it false. It says nothing of the lists' values or of whether they are
    // disabled.
    static bool lists_untouched() {
        return page->eval(
                   "['listOs', 'listDistro', 'listRelease', 'listPackage'].every(id =>"
                   " document.getElementById(id).options[0].dataset.old === '1')") == "true";
    }
    // The answer is the text "true" or "false", as eval() gives it, and not a bool, so callers
    // compare it with a string.
    static std::string disabled(const std::string& id) {
        return page->eval(element(id) + ".disabled");
    }
};

// The expected state of a select, in the form select_state() gives.
std::string list(const char* placeholder, const std::vector<std::string>& choices,
                 const std::string& value, bool disabled) {
    // The placeholder is the first option and has an empty value; the choices follow with the same
    // text as value and label. For example, list("Select OS", {"linux"}, "linux", false) gives
    // [[["","Select OS"],["linux","linux"]],"linux",false].
    std::string s = "[[[\"\"," + js_string(placeholder) + "]";
    for (const auto& c : choices)
        s += ",[" + js_string(c) + "," + js_string(c) + "]";
    // The first bracket closes the array of options; then come the chosen value, empty for the
    // placeholder, and the disabled flag as a bare JSON word.
    return s + "]," + js_string(value) + "," + (disabled ? "true" : "false") + "]";
}

// A backward search that begins at position 0 can match only there, so the rest of a long text is
// not searched.
bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The queries are compared in their encoded form, as sent. A null query and a query such as "os="
// are different claims: the first says that no request went out, the second that one went out with
// an empty value.
struct QueryCase {
    const char* name;
    // Played in order on a fresh page. With several choices several filters requests go out, and
    // only the last is compared: "OS and distro" sends one for linux and one for linux with
    // debian.
    std::vector<Step> steps;
    const char* filters_query;  // of the last filters request; nullptr: none was sent
    const char* list_query;     // of the last list request; nullptr: none was sent
};

// The two requests build their queries by different rules. The filters request takes the lists'
// values untrimmed and leaves out an empty distro or release; the list request trims them, keeps
// an empty os, and adds distro and release only for linux. Both use form encoding: " lin ux "
// becomes +lin+ux+ in the first and lin+ux in the second, "&" becomes %26 and "=" becomes %3D.
TEST_F(BrowseTest, RequestsCarryTheListsValuesInTheirQueries) {
    // Choosing a package starts a load but no refresh, so a case that ends with listPackage still
    // expects the filters query of the choice before it. A refresh with no package chosen is
    // followed by no list request, hence the null list queries.
    const QueryCase cases[] = {
        {"OS", {{"listOs", "linux"}}, "os=linux", nullptr},
        {"OS and distro",
         {{"listOs", "linux"}, {"listDistro", "debian"}},
         "os=linux&distro=debian",
         nullptr},
        {"linux, distro, release, package",
         {{"listOs", "linux"},
          {"listDistro", "debian"},
          {"listRelease", "12"},
          {"listPackage", "kelbo-core"}},
         "os=linux&distro=debian&release=12",
         "os=linux&package=kelbo-core&distro=debian&release=12"},
        {"package on the OS placeholder",
         {{"listPackage", "kelbo-core"}},
         nullptr,
         "os=&package=kelbo-core"},
        {"windows and package",
         {{"listOs", "windows"}, {"listPackage", "kelbo-core"}},
         "os=windows",
         "os=windows&package=kelbo-core"},
        {"blanks: untrimmed in filters, trimmed in the list",
         {{"listOs", " lin ux "}, {"listPackage", " pkg name "}},
         "os=+lin+ux+",
         "os=lin+ux&package=pkg+name"},
        {"blanks in a linux distro",
         {{"listOs", "linux"},
          {"listDistro", " sid "},
          {"listRelease", "13"},
          {"listPackage", "kelbo-core"}},
         "os=linux&distro=+sid+&release=13",
         "os=linux&package=kelbo-core&distro=sid&release=13"},
        {"letters outside ASCII and reserved characters",
         {{"listOs", "Ωμέγα a&b=c"}, {"listPackage", "пакет é"}},
         "os=%CE%A9%CE%BC%CE%AD%CE%B3%CE%B1+a%26b%3Dc",
         "os=%CE%A9%CE%BC%CE%AD%CE%B3%CE%B1+a%26b%3Dc&package=%D0%BF%D0%B0%D0%BA%D0%B5%D1%82+%C3%"
         "A9"},
        {"markup characters",
         {{"listOs", "windows"}, {"listPackage", "<b>bold</b>"}},
         "os=windows",
         "os=windows&package=%3Cb%3Ebold%3C%2Fb%3E"},
        {"OS moved away from linux keeps distro and release in the filters request",
         {{"listOs", "linux"},
          {"listDistro", "debian"},
          {"listRelease", "12"},
          {"listPackage", "kelbo-core"},
          {"listOs", "windows"}},
         "os=windows&distro=debian&release=12",
         "os=windows&package=kelbo-core"},
        {"distro back on its placeholder",
         {{"listOs", "linux"}, {"listDistro", "debian"}, {"listRelease", "12"}, {"listDistro", ""}},
         "os=linux&release=12",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with all lists on their placeholders and no recorded requests;
        // otherwise a distro left from the case before would show up in the next query.
        reset(kAll);
        steps(c.steps);
        const auto filters = server->requests_to("/packages/filters");
        const auto lists = server->requests_to("/packages");
        // The fatal check comes first because back() on an empty vector is undefined.
        if (c.filters_query) {
            ASSERT_FALSE(filters.empty());
            EXPECT_TRUE(filters.back().has_query);
            EXPECT_EQ(filters.back().query, c.filters_query);
        } else {
            EXPECT_TRUE(filters.empty());
        }
        if (c.list_query) {
            ASSERT_FALSE(lists.empty());
            EXPECT_TRUE(lists.back().has_query);
            EXPECT_EQ(lists.back().query, c.list_query);
        } else {
            EXPECT_TRUE(lists.empty());
        }
        // Looks at the requests of the earlier steps too, not only at the last ones: each is a GET
        // without a body that carries the page's own origin.
        for (const auto& r : server->requests()) {
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(r.header("Origin"), "quorvel://localhost");
        }
    }
}

// The blanks around the address and the slashes at its end are dropped, and the path stays: "
// <server>/repo// " gives requests under /repo/packages with a single slash. The test walks
// through all four kinds of request, because each flow puts its address together when it starts.
TEST_F(BrowseTest, AnEndpointWithAPathKeepsItInFrontOfEveryRequest) {
    type_into(*page, "serverUrl", " " + server->url() + "/repo// ");
    // reset() scripted the bare path only, so the prefixed path needs its own answer before the
    // first choice sends a request there.
    server->script("/repo/packages/filters", Reply::json(200, kAll));
    // Windows needs neither distro nor release, so two choices are enough for a load.
    step({"listOs", "windows"});
    step({"listPackage", "kelbo-core"});
    press("syncPackagesBtn");
    // One refresh, one load and one sync. The OS choice alone sent no list request because no
    // package was chosen yet.
    ASSERT_TRUE(server->wait_for_requests(3));
    type_into(*page, "version", "1");
    type_into(*page, "package", "p");
    type_into(*page, "distro", "d");
    type_into(*page, "release", "r");
    // The file is made in the page and dropped with a synthetic event, so no file dialog is
    // needed.
    page->run("const dt = new DataTransfer(); dt.items.add(new File(['x'], 'p.deb'));" +
              element("dropZone") + ".dispatchEvent(new DragEvent('drop', {dataTransfer: dt}));");
    press("uploadBtn");
    std::vector<std::string> paths;
    for (const auto& r : server->requests())
        paths.push_back(r.method + " " + r.path);
    // Comparing the whole sequence also shows that no further request was sent, such as a refresh
    // after the sync.
    EXPECT_EQ(paths,
              (std::vector<std::string>{"GET /repo/packages/filters", "GET /repo/packages",
                                        "POST /repo/packages/sync", "POST /repo/packages/upload"}));
}

// Each expected state is a complete select, with options, value and disabled flag, so a case
// checks the lists its change did not touch as well.
struct CascadeCase {
    const char* name;
    std::vector<Step> before;  // with every refresh answered by kAll
    std::string answer;        // to the refresh that `change` starts
    Step change;
    std::string os, distro, release, package;  // expected states (see list())
};

// A choice survives only if the new answer offers exactly the same text: debian is kept by
// ["ubuntu","debian"] but lost to ["ubuntu"] and to ["Debian"]. If the OS that results is not
// linux, distro and release are emptied and disabled, whatever the answer offers for them. This
// uses the OS after the rebuild, so losing linux from the answer has the same effect as choosing
// another OS.
TEST_F(BrowseTest, ARefreshRebuildsTheListsKeepingOnlyChoicesStillOffered) {
    // The end of the answer shared by the first cases. It has no comma in front and no closing
    // brace; the cases supply both.
    const std::string d = R"("release_options":["12","13"],"package_options":["kelbo-core"])";
    const CascadeCase cases[] = {
        {"choice kept while offered",
         {{"listOs", "linux"}, {"listDistro", "debian"}},
         R"({"os_options":["linux"],"distro_options":["ubuntu","debian"],)" + d + "}",
         {"listRelease", "12"},
         list("Select OS", {"linux"}, "linux", false),
         list("Select distro", {"ubuntu", "debian"}, "debian", false),
         list("Select release", {"12", "13"}, "12", false),
         list("Select package", {"kelbo-core"}, "", false)},
        {"choice no longer offered falls back",
         {{"listOs", "linux"}, {"listDistro", "debian"}},
         R"({"os_options":["linux"],"distro_options":["ubuntu"],)" + d + "}",
         {"listRelease", "13"},
         list("Select OS", {"linux"}, "linux", false),
         list("Select distro", {"ubuntu"}, "", false),
         list("Select release", {"12", "13"}, "13", false),
         list("Select package", {"kelbo-core"}, "", false)},
        {"offered only in other letter case",
         {{"listOs", "linux"}, {"listDistro", "debian"}},
         R"({"os_options":["linux"],"distro_options":["Debian"],)" + d + "}",
         {"listRelease", "12"},
         list("Select OS", {"linux"}, "linux", false),
         list("Select distro", {"Debian"}, "", false),
         list("Select release", {"12", "13"}, "12", false),
         list("Select package", {"kelbo-core"}, "", false)},
        {"OS moved away from linux",
         {{"listOs", "linux"}, {"listDistro", "debian"}, {"listRelease", "12"}},
         R"({"os_options":["linux","windows"],"distro_options":["debian"],)" + d + "}",
         {"listOs", "windows"},
         list("Select OS", {"linux", "windows"}, "windows", false),
         list("Select distro", {}, "", true),
         list("Select release", {}, "", true),
         list("Select package", {"kelbo-core"}, "", false)},
        {"linux no longer offered",
         {{"listOs", "linux"}, {"listDistro", "debian"}},
         R"({"os_options":["windows"],"distro_options":["debian"],)" + d + "}",
         {"listRelease", "12"},
         list("Select OS", {"windows"}, "", false),
         list("Select distro", {}, "", true),
         list("Select release", {}, "", true),
         list("Select package", {"kelbo-core"}, "", false)},
        {"server order and duplicates kept",
         {},
         R"({"os_options":["b","linux","a","b"],"distro_options":["z","a","z"],"release_options":[],)"
         R"("package_options":["y","x","y"]})",
         {"listOs", "linux"},
         list("Select OS", {"b", "linux", "a", "b"}, "linux", false),
         list("Select distro", {"z", "a", "z"}, "", false),
         list("Select release", {}, "", false),
         list("Select package", {"y", "x", "y"}, "", false)},
        {"absent and falsy members are empty lists",
         {},
         R"({"os_options":null,"distro_options":false,"release_options":0,"package_options":""})",
         {"listOs", "windows"},
         list("Select OS", {}, "", false),
         list("Select distro", {}, "", true),
         list("Select release", {}, "", true),
         list("Select package", {}, "", false)},
        {"JSON that is not an object offers nothing",
         {},
         "[1,2]",
         {"listOs", "windows"},
         list("Select OS", {}, "", false),
         list("Select distro", {}, "", true),
         list("Select release", {}, "", true),
         list("Select package", {}, "", false)},
        {"markup in a choice is text",
         {},
         R"({"os_options":["windows"],"package_options":["<img src=x onerror=\"window.hit=1\">","a & b"]})",
         {"listOs", "windows"},
         list("Select OS", {"windows"}, "windows", false),
         list("Select distro", {}, "", true),
         list("Select release", {}, "", true),
         list("Select package", {"<img src=x onerror=\"window.hit=1\">", "a & b"}, "", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset(kAll);
        steps(c.before);
        // Scripted after the earlier steps, so that these still see kAll and only the refresh
        // started by the change gets the case's answer.
        server->script("/packages/filters", Reply::json(200, c.answer));
        step(c.change);
        EXPECT_EQ(select_state(*page, "listOs"), c.os);
        EXPECT_EQ(select_state(*page, "listDistro"), c.distro);
        EXPECT_EQ(select_state(*page, "listRelease"), c.release);
        EXPECT_EQ(select_state(*page, "listPackage"), c.package);
        // An undefined value reads as an empty string. Had the markup in a choice been parsed as
        // HTML, the broken image's handler would have set window.hit.
        EXPECT_EQ(page->eval("window.hit"), "");
        // With no package chosen, the load that follows the refresh empties the table.
        EXPECT_EQ(status_of(*page), "Select a package to load package list.");
        EXPECT_EQ(table_rows(*page), "[]");
    }
}

// The load that follows a refresh looks at the lists as rebuilt. The package is no longer there,
// so the choice falls back to the placeholder, and the load stops at its check and empties the
// table without asking the server.
TEST_F(BrowseTest, APackageChoiceNoLongerOfferedEmptiesTheTable) {
    steps({{"listOs", "windows"}});
    server->script("/packages", Reply::json(200, "{\"packages\":[" + kRecord + "]}"));
    step({"listPackage", "kelbo-core"});
    // Shows that the table held a row beforehand; without this the empty table at the end would
    // prove nothing.
    ASSERT_EQ(table_rows(*page), R"([["1.0.8","k.deb","k.deb.checksum","/r/k.deb"]])");
    // Forgets the load that filled the table, so that the last check counts only list requests
    // made after the refresh.
    server->clear();
    server->script("/packages/filters",
                   Reply::json(200, R"({"os_options":["windows"],"package_options":["other"]})"));
    // Choosing the OS that is already chosen still starts a refresh, which lets the test change
    // the answer without changing the OS.
    step({"listOs", "windows"});
    EXPECT_EQ(select_state(*page, "listPackage"), list("Select package", {"other"}, "", false));
    EXPECT_EQ(status_of(*page), "Select a package to load package list.");
    EXPECT_EQ(table_rows(*page), "[]");
    EXPECT_TRUE(server->requests_to("/packages").empty());
}

// The body is raw text and not a list of records, so that a case can also send JSON of the wrong
// shape.
struct RenderCase {
    const char* name;
    std::string body;
    const char* rows;   // as table_rows() gives them
    // Tells the notice row from a record: "No packages found" is one cell across four columns,
    // [[4]], while a record is four cells of one column, [[1,1,1,1]].
    const char* spans;  // column spans of the cells
    const char* message;
};

// An absent or falsy member, even 0 or false, becomes an empty cell; other values are shown as
// JavaScript turns them into text, so ["a","b"] reads a,b. An answer without a usable "packages"
// member counts as an empty list and not as an error.
TEST_F(BrowseTest, TheTableShowsTheRecordsAsText) {
    steps({{"listOs", "windows"}});
    // Setting a select's value from script fires no change event, so the choice starts no load,
    // and the first one runs when the button is pressed.
    page->run("const o = new Option('pkg', 'pkg'); " + element("listPackage") + ".append(o); " +
              element("listPackage") + ".value = 'pkg';");
    const RenderCase cases[] = {
        {"empty array", R"({"packages":[]})", R"([["No packages found"]])", "[[4]]",
         "Loaded 0 package records."},
        {"no member", "{}", R"([["No packages found"]])", "[[4]]", "Loaded 0 package records."},
        {"null member", R"({"packages":null})", R"([["No packages found"]])", "[[4]]",
         "Loaded 0 package records."},
        {"JSON array", "[1]", R"([["No packages found"]])", "[[4]]", "Loaded 0 package records."},
        {"one record", "{\"packages\":[" + kRecord + "]}",
         R"([["1.0.8","k.deb","k.deb.checksum","/r/k.deb"]])", "[[1,1,1,1]]",
         "Loaded 1 package records."},
        {"records in the answer's order",
         R"({"packages":[{"version":"3"},{"version":"1"},{"version":"2"}]})",
         R"([["3","","",""],["1","","",""],["2","","",""]])", "[[1,1,1,1],[1,1,1,1],[1,1,1,1]]",
         "Loaded 3 package records."},
        {"markup is text",
         R"({"packages":[{"version":"<img src=x onerror=\"window.hit=1\">","filename":"a & b",)"
         R"("checksum_filename":"<script>window.hit=2</script>","stored_path":"&amp; <b>x</b>"}]})",
         R"([["<img src=x onerror=\"window.hit=1\">","a & b","<script>window.hit=2</script>","&amp; <b>x</b>"]])",
         "[[1,1,1,1]]", "Loaded 1 package records."},
        {"falsy members are empty cells",
         R"({"packages":[{"version":0,"filename":false,"checksum_filename":null,"stored_path":""},{}]})",
         R"([["","","",""],["","","",""]])", "[[1,1,1,1],[1,1,1,1]]", "Loaded 2 package records."},
        {"other values as their text",
         R"({"packages":[{"version":5,"filename":true,"checksum_filename":["a","b"],"stored_path":"ü é"}]})",
         R"([["5","true","a,b","ü é"]])", "[[1,1,1,1]]", "Loaded 1 package records."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page is not restarted between the cases, so each one also shows that the rows of the
        // case before are replaced and not added to.
        server->script("/packages", Reply::json(200, c.body));
        press("loadListBtn");
        EXPECT_EQ(status_of(*page), c.message);
        EXPECT_EQ(table_rows(*page), c.rows);
        EXPECT_EQ(page->eval("Array.from(" + element("packageTableBody") +
                             ".rows, r => Array.from(r.cells, c => c.colSpan))"),
                  c.spans);
        // No element may exist inside a cell. This catches harmless markup such as <b>, which
        // would leave no trace in window.hit.
        EXPECT_EQ(page->eval(element("packageTableBody") + ".querySelectorAll('td *').length"),
                  "0");
        EXPECT_EQ(page->eval("window.hit"), "");
    }
}

// A long answer: the page paints frames while the answer is read and drawn, every record ends
// up in the table's one body as text, in order; when "Loaded" is written the rows after the
// first carry the class "hidden", which keeps them out of the drawing; as the view is brought
// to the end again and again they are shown from the top down, until the last row is drawn and
// no row carries an attribute; a newer load or an emptied table ends a drawing that has not
// finished.
TEST_F(BrowseTest, ALongAnswerIsDrawnWholeWhileThePagePaints) {
    steps({{"listOs", "windows"}, {"listPackage", "kelbo-core"}});
    // The table has to be on the screen shown: a row inside a hidden screen has no client
    // rectangles, and the drawn() helper below would stay false.
    click(*page, "tabList");
    const int count = 20000;
    std::string body = "{\"packages\":[";
    // The index goes into all four members, so one row is enough to tell which record it came from
    // and whether any cell was mixed up. The "&<b>" in the filename shows that long answers are
    // drawn as text too.
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        body += (i ? "," : "") + std::string("{\"version\":\"") + n + "\",\"filename\":\"f" + n +
                "&<b>\",\"checksum_filename\":\"c" + n + "\",\"stored_path\":\"/p/" + n + "\"}";
    }
    body += "]}";
    // This and the next are JavaScript expressions spliced into the scripts below, not values.
    // They are evaluated anew where they are used and so see the table as it is at that moment.
    const std::string rows = table_body_rows();
    const std::string bodies = element("packageTableBody") + ".closest('table').tBodies";
    // drawn() asks for client rectangles because an element that is kept out of the layout has
    // none; being in the table is not enough. rowCount() counts hidden rows as well.
    const std::string helpers =
        "const drawn = r => r.getClientRects().length > 0;\n"
        "const frame = () => new Promise(r => requestAnimationFrame(r));\n"
        "const rowCount = () => " +
        rows + ".length;\n";
    // A few frames in which a drawing that should have ended could still add rows; the counts are
    // read only afterwards.
    const std::string frames = "for (let i = 0; i < 4; i++) await frame();\n";
    const std::string loaded = "Loaded " + std::to_string(count) + " package records.";

    // Frames painted from the answer's arrival until the last row is in: the reading and the
    // drawing give way to painting.
    server->script("/packages", Reply::json(200, body));
    // The observer below has to be in place before the click. Its callback runs before the next
    // frame is painted, so it sees the table close to the moment the status is written, which
    // polling from outside could not promise.
    mark_status(*page);
    // The rows in the table at the moment "Loaded" is written (all of them), how many of the
    // first are shown then, and whether every row after those carries the class "hidden" alone.
    page->run(helpers +
              "window.rowsAtLoaded = null;\n"
              "const status = " +
              element("status") +
              ";\n"
              "new MutationObserver(() => { if (status.textContent !== " +
              js_string(loaded) +
              " || window.rowsAtLoaded !== null) return;\n"
              "  const all = " +
              rows +
              ";\n"
              "  let n = 0; while (n < all.length && !all[n].hasAttribute('class')) n++;\n"
              "  window.rowsAtLoaded = rowCount();\n"
              "  window.shownAtLoaded = [n > 0 && n < all.length, all.slice(n).every((r) =>"
              " r.attributes.length === 1 && r.className === 'hidden')]; })"
              ".observe(status, {childList: true, characterData: true, subtree: true});");
    // Older resource timings are cleared, so an entry with "/packages?" can only be this load; the
    // question mark keeps "/packages/filters" out. Frames count only once that entry exists and
    // while rows are still to come. More than one is asked for, which fails if the page reads and
    // draws the answer in a single go.
    EXPECT_EQ(page->run(helpers + "performance.clearResourceTimings();\n" + element("loadListBtn") +
                            ".click();\n"
                            "const arrived = () => performance.getEntriesByType('resource')"
                            ".some(e => e.name.includes('/packages?'));\n"
                            "let painted = 0;\n"
                            "while (rowCount() < " +
                            std::to_string(count) +
                            ") { await frame(); if (arrived()) painted += 1; }\n"
                            "return painted > 1;",
                        60000),
              "true")
        << "the answer was read and drawn without a frame painted";
    // The loop above ends when the last row is in, and the status is written after that, so it
    // needs a wait of its own.
    ASSERT_TRUE(page->wait_for(element("status") + ".textContent === " + js_string(loaded), 30000));
    // The observer took this count when the text appeared. Counting here instead would also pass
    // if the rows had come in after the message.
    EXPECT_EQ(page->text("window.rowsAtLoaded"), std::to_string(count))
        << "\"Loaded\" was written before every record was in the table";

    // The first value says that some rows are shown but not all (n lies between 0 and 20000); the
    // second that the rows from n on have one attribute only, the class "hidden".
    EXPECT_EQ(page->eval("window.shownAtLoaded"), "[true,true]")
        << "when \"Loaded\" was written, the first rows were not the ones shown, or a row after "
           "them carried more than the class \"hidden\"";

    // Every row in the one body; at every frame the rows shown are the first ones and the others
    // carry the class "hidden" alone; the view brought to the end again and again, the last row
    // is drawn, and then no row carries an attribute.
    EXPECT_EQ(
        page->run(helpers + "const all = " + rows +
                      ";\n"
                      "const shown = () => { let n = 0; while (n < all.length &&"
                      " !all[n].hasAttribute('class')) n++; return n; };\n"
                      "const inOrder = () => all.slice(shown()).every((r) =>"
                      " r.attributes.length === 1 && r.className === 'hidden');\n"
                      "const first = [" +
                      bodies +
                      ".length, drawn(all[0]), "
                      " document.querySelectorAll('[hidden], [style]').length];\n"
                      "let ordered = true;\n"
                      "const t = performance.now();\n"
                      "while (!drawn(all[all.length - 1]) && performance.now() - t < 60000) {\n"
                      "  ordered = ordered && inOrder();\n"
                      "  document.scrollingElement.scrollTop = 1e9; await frame(); }\n"
                      "const end = [ordered, drawn(all[all.length - 1]),"
                      " all.every((r) => r.attributes.length === 0)];\n"
                      "document.scrollingElement.scrollTop = 0; await frame();\n"
                      "return [...first, ...end];",
                  90000),
        "[1,true,0,true,true,true]");

    // Compares all 20000 rows inside the page and brings back only the count and at most five
    // wrong indexes, so a failure stays readable. Row 7 must read 7|f7&<b>|c7|/p/7. The last
    // number counts elements inside cells.
    EXPECT_EQ(page->run("const rows = " + rows +
                        ";\n"
                        "const wrong = [];\n"
                        "for (let i = 0; i < rows.length; i++) {\n"
                        "  const got = Array.from(rows[i].cells, c => c.textContent).join('|');\n"
                        "  if (got !== `${i}|f${i}&<b>|c${i}|/p/${i}`) wrong.push(i);\n"
                        "}\n"
                        "return [rows.length, wrong.slice(0, 5), " +
                        element("packageTableBody") +
                        ".closest('table').querySelectorAll('td *').length];"),
              "[" + std::to_string(count) + ",[],0]");
    EXPECT_EQ(status_of(*page), loaded);
    EXPECT_EQ(disabled("loadListBtn"), "false");

    // Emptied while it is drawn: nothing is left, nothing more is added.
    step({"listPackage", "kelbo-core"});
    // When this text appears the later rows are still hidden, as checked above, so the next choice
    // comes in the middle of the drawing.
    ASSERT_TRUE(page->wait_for(element("status") + ".textContent === " + js_string(loaded), 30000));
    step({"listPackage", ""});
    // No rows, and the one body still in place: the unfinished drawing neither puts rows back nor
    // leaves an extra body behind.
    EXPECT_EQ(page->run(helpers + frames + "return [" + rows + ".length, " + bodies + ".length];"),
              "[0,1]");

    // Overtaken by a newer answer while it is drawn: only the newer rows stay.
    step({"listPackage", "kelbo-core"});
    ASSERT_TRUE(page->wait_for(element("status") + ".textContent === " + js_string(loaded), 30000));
    // The long drawing is under way and its answer already read, so the new script applies only to
    // the load started by the button.
    server->script("/packages", Reply::json(200, "{\"packages\":[" + kRecord + "]}"));
    press("loadListBtn");
    // One row in one body: the rest of the long answer has not been drawn beside the newer record.
    EXPECT_EQ(page->run(helpers + frames + "return [" + rows + ".length, " + bodies + ".length];"),
              "[1,1]");
    EXPECT_EQ(table_rows(*page), R"([["1.0.8","k.deb","k.deb.checksum","/r/k.deb"]])");
}

// Every record is read before the table is touched: an answer with a record that has no text,
// however far down (past the first piece the answer is parsed in), is an error and leaves the
// table as it was.
TEST_F(BrowseTest, ARecordWithoutTextLeavesTheTableAsItWas) {
    steps({{"listOs", "windows"}, {"listPackage", "kelbo-core"}});
    // Each copy ends with a comma, so a bad record can follow directly and becomes number 3001,
    // well past the records that read without trouble.
    std::string good;
    for (int i = 0; i < 3000; ++i)
        good += kRecord + ",";
    // Three ways to have no text. Reading a member of null throws. An object whose toString is not
    // a function falls back to valueOf, which gives the object itself and so no text. With both
    // replaced, nothing is left to call. JavaScript raises a TypeError in each case.
    const std::string bad_records[] = {
        "null",
        R"({"version":"1","filename":{"toString":1}})",
        R"({"version":"1","stored_path":{"toString":{},"valueOf":{}}})",
    };
    for (const auto& bad : bad_records) {
        // First the bad record alone, then after 3000 good ones and before another good one. The
        // second form fails if rows are put into the table while later records are still unread.
        for (const auto& body : {"{\"packages\":[" + bad + "]}",
                                 "{\"packages\":[" + good + bad + "," + kRecord + "]}"}) {
            // The short body is far below 1000 characters and the long one far above, so the size
            // is enough to name the variant.
            SCOPED_TRACE(bad + (body.size() > 1000 ? " after 3000 records" : ""));
            server->script("/packages", Reply::json(200, body));
            mark_table();
            press("loadListBtn");
            EXPECT_TRUE(starts_with(status_of(*page), "Load error: TypeError: "))
                << status_of(*page);
            // Gives rows from a drawing started too early the time to appear before the table is
            // looked at.
            EXPECT_TRUE(page->run("for (let i = 0; i < 4; i++) await new Promise(r => "
                                  "requestAnimationFrame(r)); return true;") == "true");
            EXPECT_TRUE(table_untouched());
            EXPECT_EQ(disabled("loadListBtn"), "false");
        }
    }
}

// Long answers are read in pieces as they arrive; whatever their form, they give what the whole
// text gives when parsed at once: the same records, or the parser's error with the table left
// as it was. Each answer is long enough to be read in several pieces.
TEST_F(BrowseTest, ALongAnswerReadsAsItsWholeText) {
    steps({{"listOs", "windows"}, {"listPackage", "kelbo-core"}});
    const int count = 4000;
    // `count` records numbered in their version, `tail` after the last, joined by `between`;
    // each filename holds `name`.
    auto answer = [&](const std::string& head, const std::string& between, const std::string& name,
                      const std::string& tail) {
        // With the usual head, a comma between and the usual tail this builds a plain valid
        // answer. The cases bend one part at a time, so a failure points to that part.
        std::string s = head;
        for (int i = 0; i < count; ++i)
            s += (i ? between : "") + "{\"version\":\"" + std::to_string(i) + "\",\"filename\":\"" +
                 name + "\",\"stored_path\":\"/r/k.deb\"}";
        return s + tail;
    };
    const std::string head = "{\"packages\":[", tail = "]}";
    // The first case puts "},{" inside a filename, the same characters that separate two records,
    // along with escaped quotes and a backslash before a brace. A reader that cuts the text at
    // separators without following strings and escapes would cut in the middle of a record.
    struct {
        const char* name;
        std::string body;
        const char* message;   // "Loaded ..." or the start of an error
        const char* filename;  // of every row; nullptr: the table is left as it was
    } cases[] = {
        {"record separators inside strings",
         answer(head, ",", R"(a},{\"version\":\"x\"},{b} , {c\\},{)", tail),
         "Loaded 4000 package records.", R"(a},{"version":"x"},{b} , {c\},{)"},
        {"white space everywhere",
         answer(" \n{ \"packages\" :\t[\r\n", " ,\n ", "k.deb", " ]\n}\n"),
         "Loaded 4000 package records.", "k.deb"},
        {"a second packages member: the last one counts",
         answer(head, ",", "k.deb", "],\"packages\":[]}"), "Loaded 0 package records.", nullptr},
        {"a comma after the last record", answer(head, ",", "k.deb", ",]}"),
         "Load error: SyntaxError: ", nullptr},
        {"two commas between records", answer(head, ",,", "k.deb", tail),
         "Load error: SyntaxError: ", nullptr},
        {"text after the answer", answer(head, ",", "k.deb", "]}x"),
         "Load error: SyntaxError: ", nullptr},
        {"the answer cut short", answer(head, ",", "k.deb", ""),
         "Load error: SyntaxError: ", nullptr},
        {"a record left open far down", answer(head, ",", "k.deb", ",{\"version\":\"1\"]}"),
         "Load error: SyntaxError: ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->script("/packages", Reply::json(200, c.body));
        // The marked row tells "left as it was" from "emptied and filled again" in the cases that
        // end in an error.
        mark_table();
        press("loadListBtn");
        EXPECT_TRUE(starts_with(status_of(*page), c.message)) << status_of(*page);
        // There are three outcomes: an error leaves the marked row; a filename means 4000 numbered
        // rows; a success without a filename is the repeated "packages" member, where the empty
        // second array wins and the 4000 records read before it must not be shown.
        if (std::string(c.message).starts_with("Load error")) {
            EXPECT_TRUE(table_untouched());
        } else if (c.filename) {
            // The version in row i has to be i, so a record lost, doubled or moved where two
            // pieces of the answer meet shows up as a wrong row.
            EXPECT_EQ(page->run("const rows = " + table_body_rows() +
                                ";\n"
                                "const wrong = rows.filter((r, i) => r.cells[0].textContent !== "
                                "String(i) || r.cells[1].textContent !== " +
                                js_string(c.filename) +
                                ");\n"
                                "return [rows.length, wrong.length];"),
                      "[" + std::to_string(count) + ",0]");
        } else {
            EXPECT_EQ(table_rows(*page), R"([["No packages found"]])");
        }
        EXPECT_EQ(disabled("loadListBtn"), "false");
    }
}

// An empty list name in the action stands for the button, as no select has an empty id. The
// expected end is either an emptied table or the marked row left alone.
struct CheckCase {
    const char* name;
    std::vector<Step> before;
    const char* endpoint;  // typed into the Server URL field; nullptr: the server's
    Step action;           // a choice; ("", "") presses Load Packages
    const char* message;
    bool emptied;  // else the table is untouched
};

// The checks run in a fixed order: endpoint, package, then distro and release for linux. With
// several things lacking, the first decides the message. Only the lack of a package empties the
// table; the other two leave it alone. " /// " counts as no endpoint, because nothing is left once
// blanks and slashes are taken off.
TEST_F(BrowseTest, LoadChecksSendNothing) {
    const CheckCase cases[] = {
        {"no endpoint, Load pressed",
         {{"listOs", "windows"}, {"listPackage", "kelbo-core"}},
         " /// ",
         {"", ""},
         "Please configure server URL first.",
         false},
        {"no endpoint, a list changed",
         {},
         "",
         {"listOs", "windows"},
         "Please configure server URL first.",
         false},
        {"no endpoint, a package chosen",
         {{"listOs", "windows"}},
         "  ",
         {"listPackage", "kelbo-core"},
         "Please configure server URL first.",
         false},
        {"no package, Load pressed",
         {{"listOs", "windows"}},
         nullptr,
         {"", ""},
         "Select a package to load package list.",
         true},
        {"package back on its placeholder",
         {{"listOs", "windows"}, {"listPackage", "kelbo-core"}},
         nullptr,
         {"listPackage", ""},
         "Select a package to load package list.",
         true},
        {"linux without distro",
         {{"listOs", "linux"}},
         nullptr,
         {"listPackage", "kelbo-core"},
         "distro and release are required for linux.",
         false},
        {"linux without release",
         {{"listOs", "linux"}, {"listDistro", "debian"}},
         nullptr,
         {"listPackage", "kelbo-core"},
         "distro and release are required for linux.",
         false},
        {"linux without release, Load pressed",
         {{"listOs", "linux"}, {"listDistro", "debian"}, {"listPackage", "kelbo-core"}},
         nullptr,
         {"", ""},
         "distro and release are required for linux.",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset(kAll);
        steps(c.before);
        // Typed after the earlier steps, which need a working address for their refreshes. The
        // field is not saved: the flows read it as it stands when they start.
        if (c.endpoint)
            type_into(*page, "serverUrl", c.endpoint);
        // Marked only now, because the earlier steps run loads of their own that can redraw or
        // empty the table.
        mark_table();
        // Drops the requests of the earlier steps, so that the last check of the case can ask for
        // none at all.
        server->clear();
        mark_status(*page);
        if (c.action.first.empty()) {
            click(*page, "loadListBtn");
        } else {
            choose(*page, c.action.first, c.action.second);
        }
        ASSERT_TRUE(wait_settled(*page));
        EXPECT_EQ(status_of(*page), c.message);
        if (c.emptied) {
            EXPECT_EQ(table_rows(*page), "[]");
        } else {
            EXPECT_TRUE(table_untouched());
        }
        EXPECT_EQ(disabled("loadListBtn"), "false");
        EXPECT_TRUE(server->requests().empty());
    }
}

// The status and the body describe the reply and name the case in the trace; the message is what
// the page must show for it.
struct AnswerCase {
    int status;
    std::string body;
    std::string message;
    bool prefix;  // the message is the beginning of the status (the engine words the rest)
};

// The statuses and bodies of every answer matrix below.
const std::string kJsonBody =
    R"({ "os_options": ["windows", "macos"], "package_options": ["kelbo-core"] })";

// Repeats each case with the cross-origin permission taken away. The page may not read such an
// answer, so the status and the body no longer matter, and the same error is expected throughout.
// A connection that breaks has to end alike.
void no_permission_cases(const std::vector<AnswerCase>& cases, const std::string& error_prefix,
                         const std::function<void(const Reply&, const AnswerCase&)>& run) {
    for (const auto& c : cases) {
        Reply reply = Reply::json(c.status, c.body);
        reply.cors = false;
        // The expected message is replaced as well. The runners decide from it whether the answer
        // should have been applied, so these cases take their failure branch even where the
        // original status was 200.
        run(reply, {c.status, c.body, error_prefix, true});
    }
    // There is no HTTP answer here, so the status 0 and the body serve only to name the case in
    // the trace.
    run(Reply::broken(), {0, "(connection broken)", error_prefix, true});
}

void expect_message(const std::string& got, const AnswerCase& c) {
    if (c.prefix) {
        EXPECT_TRUE(starts_with(got, c.message)) << got;
        // Something has to follow the prefix, so a status that stops after "TypeError: " without
        // the engine's own words fails.
        EXPECT_GT(got.size(), c.message.size()) << got;
    } else {
        EXPECT_EQ(got, c.message);
    }
}

// The body is parsed before the status is judged: text that is not JSON gives a SyntaxError under
// 200, 404 and 500 alike, and a failed status with valid JSON shows that JSON in the error. After
// an error no load follows, and the lists and the table stay as they were.
TEST_F(BrowseTest, FilterAnswersAfterAListChange) {
    reset(kJsonBody);
    steps({{"listOs", "windows"}, {"listPackage", "kelbo-core"}});
    // kJsonBody without its blanks. The error shows the parsed answer written out again and not
    // the text as received, so the spacing of the original is gone.
    const std::string compact =
        R"({"os_options":["windows","macos"],"package_options":["kelbo-core"]})";
    std::vector<AnswerCase> cases;
    for (int status : {200, 404, 500}) {
        const bool ok = status == 200;
        cases.push_back({status, kJsonBody,
                         ok ? "Loaded 0 package records." : "Filter load error: Error: " + compact,
                         false});
        cases.push_back(
            {status, "<html>not JSON</html>", "Filter load error: SyntaxError: ", true});
        cases.push_back({status, "", "Filter load error: SyntaxError: ", true});
        // Under 200, null parses but has no members to read, which is a TypeError worded by the
        // engine, hence a prefix. Under 404 or 500 it is just the answer to show, and the whole
        // text "Error: null" is known.
        cases.push_back({status, "null",
                         ok ? "Filter load error: TypeError: " : "Filter load error: Error: null",
                         ok});
    }
    auto run = [&](const Reply& reply, const AnswerCase& c) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body +
                     (reply.cors ? "" : " without permission"));
        server->clear();
        server->script("/packages/filters", reply);
        mark_lists();
        mark_table();
        // Windows is chosen already and kJsonBody still offers both choices, so an applied refresh
        // keeps them and goes straight on to a load.
        step({"listOs", "windows"});
        expect_message(status_of(*page), c);
        // Of the expected messages only this one belongs to an applied refresh, so it stands for
        // the outcome in the three checks below.
        const bool applied = c.message == "Loaded 0 package records.";
        EXPECT_EQ(lists_untouched(), !applied);
        EXPECT_EQ(table_untouched(), !applied);
        EXPECT_EQ(server->requests_to("/packages").size(), applied ? 1u : 0u);
        EXPECT_EQ(disabled("loadListBtn"), "false");
    };
    for (const auto& c : cases)
        run(Reply::json(c.status, c.body), c);
    no_permission_cases(cases, "Filter load error: TypeError: ", run);
}

// Unlike the filters answer, a failed list answer is not parsed: its text follows the status code
// as received, blanks and line breaks included. Only under 200 does the form of the body matter,
// and then a bad one leaves the table alone.
TEST_F(BrowseTest, ListAnswers) {
    steps({{"listOs", "windows"}, {"listPackage", "kelbo-core"}});
    const std::string body = R"({ "packages": [)" + kRecord + "] }";
    std::vector<AnswerCase> cases;
    for (int status : {200, 404, 500}) {
        const std::string failed = "Load failed (" + std::to_string(status) + "): ";
        const bool ok = status == 200;
        cases.push_back({status, body, ok ? "Loaded 1 package records." : failed + body, false});
        // With 404 the status reads "Load failed (404): " and then the page's text, which is known
        // in full; with 200 the parser words the error, so only its beginning is compared.
        cases.push_back({status, "<html>not\nJSON</html>",
                         ok ? "Load error: SyntaxError: " : failed + "<html>not\nJSON</html>", ok});
        cases.push_back({status, "", ok ? "Load error: SyntaxError: " : failed, ok});
        cases.push_back({status, "null", ok ? "Load error: TypeError: " : failed + "null", ok});
    }
    auto run = [&](const Reply& reply, const AnswerCase& c) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body +
                     (reply.cors ? "" : " without permission"));
        server->clear();
        server->script("/packages", reply);
        mark_table();
        mark_lists();
        press("loadListBtn");
        expect_message(status_of(*page), c);
        if (c.message == "Loaded 1 package records.") {
            EXPECT_EQ(table_rows(*page), R"([["1.0.8","k.deb","k.deb.checksum","/r/k.deb"]])");
        } else {
            EXPECT_TRUE(table_untouched());
        }
        EXPECT_TRUE(lists_untouched());
        EXPECT_EQ(disabled("loadListBtn"), "false");
        // The answer's text may hold tags, as in the <html> case, and they must appear as
        // characters and not as elements.
        EXPECT_EQ(page->eval(element("status") + ".childElementCount"), "0");
        // Fatal, because the next line reads the first element.
        ASSERT_EQ(server->requests().size(), 1u);
        EXPECT_EQ(server->requests()[0].query, "os=windows&package=kelbo-core");
    };
    for (const auto& c : cases)
        run(Reply::json(c.status, c.body), c);
    no_permission_cases(cases, "Load error: TypeError: ", run);
}

// A sync answer is first tried as JSON. If that fails, a good status shows the raw text after
// "Sync completed:", so plain text and even an empty body count as success. A failed status shows
// the raw body with the code in front.
TEST_F(BrowseTest, SyncAnswers) {
    steps({{"listOs", "windows"}, {"listPackage", "kelbo-core"}});
    const std::string body = R"({ "scanned_packages": 12, "inserted_packages": 3 })";
    std::vector<AnswerCase> cases;
    for (int status : {200, 404, 500}) {
        const std::string failed = "Sync failed (" + std::to_string(status) + "): ";
        const bool ok = status == 200;
        cases.push_back(
            {status, body, ok ? "Sync completed. Scanned: 12, Inserted: 3" : failed + body, false});
        cases.push_back(
            {status, "rescanned\n<b>2</b>",
             ok ? "Sync completed:\nrescanned\n<b>2</b>" : failed + "rescanned\n<b>2</b>", false});
        cases.push_back({status, "", ok ? "Sync completed:\n" : failed, false});
        cases.push_back({status, "null", ok ? "Sync error: TypeError: " : failed + "null", ok});
    }
    // The cases from here on show how the counts are read: absent or falsy is 0, a bare number
    // such as 5 has no members and gives 0 twice, and other values are shown as sent, "7" as 7 and
    // 1.5 as 1.5. The 201 shows that success is not tied to the status 200.
    cases.push_back(
        {200, R"({"scanned_packages":12})", "Sync completed. Scanned: 12, Inserted: 0", false});
    cases.push_back({200, R"({"scanned_packages":false,"inserted_packages":""})",
                     "Sync completed. Scanned: 0, Inserted: 0", false});
    cases.push_back({200, "5", "Sync completed. Scanned: 0, Inserted: 0", false});
    cases.push_back({201, R"({"scanned_packages":"7","inserted_packages":1.5})",
                     "Sync completed. Scanned: 7, Inserted: 1.5", false});
    auto run = [&](const Reply& reply, const AnswerCase& c) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body +
                     (reply.cors ? "" : " without permission"));
        server->clear();
        server->script("/packages/sync", reply);
        // A good answer lies ready, so that a refresh started by the sync would succeed, rebuild
        // the lists and be seen.
        server->script("/packages/filters", Reply::json(200, kAll));
        mark_table();
        mark_lists();
        press("syncPackagesBtn");
        expect_message(status_of(*page), c);
        // Whatever the answer, the sync is the only request, and neither the lists nor the
        // table change.
        ASSERT_TRUE(page_round_trip(*page, *server));
        // Checked again after the round trip, so that a later flow that overwrites the message is
        // noticed.
        expect_message(status_of(*page), c);
        EXPECT_TRUE(table_untouched());
        EXPECT_TRUE(lists_untouched());
        EXPECT_EQ(
            page->eval("[" + element("listOs") + ".value, " + element("listPackage") + ".value]"),
            R"(["windows","kelbo-core"])");
        EXPECT_EQ(disabled("syncPackagesBtn"), "false");
        EXPECT_EQ(page->eval(element("status") + ".childElementCount"), "0");
        // Fatal, as both entries are read below. A refresh or a load started by the sync would
        // make this three or more.
        ASSERT_EQ(server->requests().size(), 2u);  // the sync and the round trip
        const RecordedRequest r = server->requests()[0];
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/packages/sync");
        EXPECT_FALSE(r.has_query);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Type"), "");
        EXPECT_EQ(server->requests()[1].path, kRoundTripPath);
    };
    for (const auto& c : cases)
        run(Reply::json(c.status, c.body), c);
    no_permission_cases(cases, "Sync error: TypeError: ", run);
    // With a blank address the sync stops at the same check as the loads and sends nothing.
    type_into(*page, "serverUrl", " ");
    server->clear();
    press("syncPackagesBtn");
    EXPECT_EQ(status_of(*page), "Please configure server URL first.");
    EXPECT_TRUE(server->requests().empty());
}

// On a server that was empty at start-up, a sync that inserts packages leaves the lists with
// their placeholders alone: they are refreshed only at start-up and by a change of a list, so the
// operating systems found become choosable at the program's next start.
TEST_F(BrowseTest, ASyncOnAServerEmptyAtStartUpLeavesTheListsAsTheyWere) {
    const std::string placeholder_only = R"([[["","Select OS"]],"",false])";
    server->clear();
    server->script("/packages/filters", Reply::json(200, "{}"));
    // Restarted directly and not through reset(), which waits for an OS to appear; an empty answer
    // offers none.
    ASSERT_TRUE(restart_on(*page, server->url()));
    ASSERT_TRUE(server->wait_for_requests(1));
    // The request having reached the server does not mean that the page has dealt with its answer.
    // The round trip comes after it, so the lists can be read.
    ASSERT_TRUE(page_round_trip(*page, *server));
    EXPECT_EQ(select_state(*page, "listOs"), placeholder_only);
    server->clear();
    // From now on a refresh would bring choices, so lists that stay empty show that none was made.
    server->script("/packages/filters", Reply::json(200, kAll));
    server->script("/packages/sync",
                   Reply::json(200, R"({"scanned_packages":2,"inserted_packages":2})"));
    mark_lists();
    press("syncPackagesBtn");
    EXPECT_EQ(status_of(*page), "Sync completed. Scanned: 2, Inserted: 2");
    // Gives a request started after the sync the time to reach the server before the record is
    // counted.
    ASSERT_TRUE(page_round_trip(*page, *server));
    EXPECT_EQ(status_of(*page), "Sync completed. Scanned: 2, Inserted: 2");
    EXPECT_TRUE(lists_untouched());
    EXPECT_EQ(select_state(*page, "listOs"), placeholder_only);
    EXPECT_EQ(select_state(*page, "listDistro"), R"([[["","Select distro"]],"",true])");
    EXPECT_EQ(server->requests_to("/packages/filters").size(), 0u);
    EXPECT_EQ(server->requests().size(), 2u);  // the sync and the round trip
}

// While the answer is held, the progress text and the disabled button are checked; the release
// answer and the outcome belong to the second half of the case.
struct HeldCase {
    const char* name;
    const char* path;
    Step action;  // a choice; ("", id) presses the button id
    // A refresh writes no progress of its own, so for it the status still reads "-", as
    // mark_status() left it.
    const char* progress;
    const char* disabled_button;  // nullptr: none
    Reply release;
    const char* outcome;
};

TEST_F(BrowseTest, AHeldAnswerKeepsOnlyItsOwnButtonDisabledAndThePageUsable) {
    const HeldCase cases[] = {
        {"load",
         "/packages",
         {"", "loadListBtn"},
         "Loading package list...",
         "loadListBtn",
         Reply::json(200, "{\"packages\":[" + kRecord + "]}"),
         "Loaded 1 package records."},
        {"sync",
         "/packages/sync",
         {"", "syncPackagesBtn"},
         "Syncing packages from repository folders...",
         "syncPackagesBtn",
         Reply::json(200, R"({"scanned_packages":1})"),
         "Sync completed. Scanned: 1, Inserted: 0"},
        {"refresh",
         "/packages/filters",
         {"listOs", "windows"},
         "-",
         nullptr,
         Reply::json(200, R"({"os_options":["windows"],"package_options":["kelbo-core"]})"),
         "Loaded 0 package records."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset(kAll);
        // A complete linux choice, so that the held load gets past its checks and really sends its
        // request.
        steps({{"listOs", "linux"},
               {"listDistro", "debian"},
               {"listRelease", "12"},
               {"listPackage", "kelbo-core"}});
        // The steps above sent requests too; with the record empty, the wait for one request can
        // only be met by the held one.
        server->clear();
        server->script(c.path, Reply::hold());
        mark_status(*page);
        if (c.action.first.empty()) {
            // Clicked or chosen directly: press() and step() wait for the flow to end, which
            // cannot happen while the answer is held.
            click(*page, c.action.second);
        } else {
            choose(*page, c.action.first, c.action.second);
        }
        ASSERT_TRUE(server->wait_for_requests(1));
        EXPECT_EQ(status_of(*page), c.progress);
        for (const char* b : {"loadListBtn", "syncPackagesBtn", "uploadBtn"}) {
            // The && binds tighter than the ?:, so a null disabled_button gives "false" for all
            // three buttons and is not turned into a string.
            EXPECT_EQ(disabled(b),
                      c.disabled_button && std::string(b) == c.disabled_button ? "true" : "false")
                << b;
        }
        if (!c.disabled_button) {
            // The OS choice set the linux-only lists before its refresh went out.
            EXPECT_EQ(disabled("listDistro"), "true");
        }
        // The page keeps answering: tabs, saving, and another flow run to their end.
        click(*page, "tabUpload");
        EXPECT_EQ(page->eval(element("tabUpload") + ".classList.contains('active')"), "true");
        click(*page, "tabList");
        click(*page, "saveServerUrl");
        EXPECT_EQ(status_of(*page), "Saved endpoint: " + server->url());
        // Left out when the sync itself is held, because its button is disabled then. In the other
        // cases the complete sync shows that one waiting flow does not block another.
        if (std::string(c.path) != "/packages/sync") {
            press("syncPackagesBtn");
            EXPECT_EQ(status_of(*page), "Sync completed. Scanned: 0, Inserted: 0");
        }
        if (c.disabled_button) {
            // The sync that ended in between must not have given this button back: it belongs to
            // the flow still waiting.
            EXPECT_EQ(disabled(c.disabled_button), "true");
        }
        server->release_held(c.release);
        // Waits for the exact text, because the status already holds the message of the save or
        // the sync made meanwhile. The held sync reports 1 scanned package.
        ASSERT_TRUE(page->wait_for(element("status") + ".textContent === " + js_string(c.outcome)));
        for (const char* b : {"loadListBtn", "syncPackagesBtn", "uploadBtn"}) {
            EXPECT_EQ(disabled(b), "false") << b;
        }
    }
}

// The cases cross three choices: refresh or load, which answer comes first, and whether the older
// one succeeds or fails. A failing older answer matters as much, since its error must not replace
// the newer flow's status.
struct StaleCase {
    const char* name;
    bool refresh;      // else a load
    bool newer_first;  // the newer request is answered before the older one
    Reply stale;       // the older request's answer
};

// The older request goes to server `a`, the newer one to server `b` (the Server URL field is
// read when each flow starts), so that each can be answered on its own.
TEST_F(BrowseTest, AnAnswerOvertakenByANewerRequestIsDropped) {
    const std::string newer_lists =
        R"({"os_options":["windows","newer"],"package_options":["kelbo-core","other"]})";
    const std::string newer_rows = R"({"packages":[{"version":"newer"}]})";
    const StaleCase cases[] = {
        {"refresh, newer answered first, older succeeds", true, true,
         Reply::json(200, R"({"os_options":["windows","stale"],"package_options":["stale"]})")},
        {"refresh, newer answered first, older fails", true, true, Reply::text(500, "stale")},
        {"refresh, older answered first, older succeeds", true, false,
         Reply::json(200, R"({"os_options":["windows","stale"],"package_options":["stale"]})")},
        {"refresh, older answered first, older fails", true, false, Reply::text(500, "stale")},
        {"load, newer answered first, older succeeds", false, true,
         Reply::json(200, R"({"packages":[{"version":"stale"}]})")},
        {"load, newer answered first, older fails", false, true, Reply::text(500, "stale")},
        {"load, older answered first, older succeeds", false, false,
         Reply::json(200, R"({"packages":[{"version":"stale"}]})")},
        {"load, older answered first, older fails", false, false, Reply::text(500, "stale")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingServer& a = *server;
        RecordingServer b;
        // Offers macos and a second package, so that there is something to switch between when the
        // two requests are started.
        const std::string first =
            R"({"os_options":["windows","macos"],"package_options":["kelbo-core","other"]})";
        reset(first);
        steps({{"listOs", "windows"}, {"listPackage", "kelbo-core"}});
        const char* path = c.refresh ? "/packages/filters" : "/packages";
        a.script(path, Reply::hold());
        b.script("/packages/filters", Reply::json(200, newer_lists));
        b.script("/packages", Reply::json(200, newer_rows));
        // Put over the answer scripted just above, so that in these cases the newer request waits
        // until the older one has been dealt with.
        if (!c.newer_first)
            b.script(path, Reply::hold());

        // The older one by the user's first action, the newer one by a second.
        auto start = [&](bool older) {
            // For a refresh, macos starts the older request and windows the newer one, so windows
            // is the choice in the end. For a load, the button is disabled while the older one
            // waits, so the newer one comes from choosing another package.
            if (c.refresh) {
                choose(*page, "listOs", older ? "macos" : "windows");
            } else if (older) {
                click(*page, "loadListBtn");
            } else {
                choose(*page, "listPackage", "other");
            }
        };
        mark_status(*page);
        mark_lists();
        mark_table();
        // Server a is not cleared after the steps, so both counts are taken as a base and only the
        // difference is judged.
        const size_t loads_before = a.requests_to("/packages").size();
        const size_t before = a.requests().size();
        start(true);
        ASSERT_TRUE(a.wait_for_requests(before + 1));
        // Must come between the two starts: the older request has already gone to a, and only the
        // newer one may go to b.
        type_into(*page, "serverUrl", b.url());
        start(false);
        ASSERT_TRUE(b.wait_for_requests(1));

        // One text serves both kinds: a newer refresh is followed by a load from b, and a newer
        // load reads from b directly, each with one record.
        const std::string newer_outcome = "Loaded 1 package records.";
        if (c.newer_first) {
            ASSERT_TRUE(
                page->wait_for(element("status") + ".textContent === " + js_string(newer_outcome)));
            a.release_held(c.stale);
            ASSERT_TRUE(page_round_trip(*page, a));  // the dropped answer has arrived
        } else {
            a.release_held(c.stale);
            ASSERT_TRUE(page_round_trip(*page, a));
            // Nothing changed: the newer request still waits.
            EXPECT_EQ(status_of(*page), c.refresh ? "-" : "Loading package list...");
            EXPECT_TRUE(lists_untouched());
            EXPECT_TRUE(table_untouched());
            // The dropped load must not give the button back, because the newer load is still
            // waiting and owns it now. A waiting refresh leaves the button alone.
            EXPECT_EQ(disabled("loadListBtn"), c.refresh ? "false" : "true");
            b.release_held(c.refresh ? Reply::json(200, newer_lists)
                                     : Reply::json(200, newer_rows));
            ASSERT_TRUE(
                page->wait_for(element("status") + ".textContent === " + js_string(newer_outcome)));
        }
        EXPECT_EQ(status_of(*page), newer_outcome);
        EXPECT_EQ(table_rows(*page), R"([["newer","","",""]])");
        // Only a refresh may bring b's lists. In the load cases the lists stay as the first answer
        // made them, without "newer" and without "stale".
        EXPECT_EQ(select_state(*page, "listOs"),
                  list("Select OS",
                       c.refresh ? std::vector<std::string>{"windows", "newer"}
                                 : std::vector<std::string>{"windows", "macos"},
                       "windows", false));
        EXPECT_EQ(disabled("loadListBtn"), "false");
        // The dropped refresh started no load of its own.
        EXPECT_EQ(a.requests_to("/packages").size(), loads_before + (c.refresh ? 0u : 1u));
        // Server b ends with this round of the loop, so the field is pointed back at the server
        // that lives on.
        type_into(*page, "serverUrl", a.url());
    }
}

// A load that stops at a check sends no request, yet it overtakes the waiting one like any newer
// load. As no newer answer will come, the check itself has to give the button back.
TEST_F(BrowseTest, ALoadOvertakenByACheckIsDroppedAndTheButtonComesBack) {
    steps({{"listOs", "windows"}, {"listPackage", "kelbo-core"}});
    server->clear();
    server->script("/packages", Reply::hold());
    click(*page, "loadListBtn");
    ASSERT_TRUE(server->wait_for_requests(1));
    EXPECT_EQ(disabled("loadListBtn"), "true");
    step({"listPackage", ""});
    EXPECT_EQ(status_of(*page), "Select a package to load package list.");
    EXPECT_EQ(table_rows(*page), "[]");
    // Checked before the release, so it is the check and not the late answer that enables the
    // button.
    EXPECT_EQ(disabled("loadListBtn"), "false");
    // A valid answer with a record, so that if it were not dropped, a row and a "Loaded" message
    // would appear.
    server->release_held(Reply::json(200, "{\"packages\":[" + kRecord + "]}"));
    ASSERT_TRUE(page_round_trip(*page, *server));  // the dropped answer has arrived
    EXPECT_EQ(status_of(*page), "Select a package to load package list.");
    EXPECT_EQ(table_rows(*page), "[]");
    EXPECT_EQ(disabled("loadListBtn"), "false");
}

}  // namespace
}  // namespace pagetest
