// The page's document and style sheet as the user, the server and a screen reader meet them:
// every element of every card in order with its kind, identifier, classes and attributes; the
// style sheet's rules with their declarations as written; state shown only by the classes
// "hidden", "active" and "dragging"; the table's one body holding one row per record; every
// handler added once, while the page loads; and what each flow sends. The document is checked at
// rest after start-up and again after every flow, at every list size.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "page_actions.h"
#include "shared_page_test.h"

namespace pagetest {
namespace {

const char* const kOptions = R"({"os_options":["linux","windows"],"distro_options":["debian"],)"
                             R"("release_options":["12"],"package_options":["kelbo-core"]})";

// The document as written, one line per element in document order: its depth, its kind, its
// attributes by name (the state classes left out of "class") and its own text. The options of the
// four List selects and the rows of the table are the script's to fill, the texts of the status
// area and of the two file labels and the disabled states its to write; they are checked
// elsewhere.
const std::vector<std::string> kDocument = {
    R"(0 html lang="en")",
    R"(1 head)",
    R"(2 meta charset="UTF-8")",
    R"(2 meta content="width=device-width, initial-scale=1.0" name="viewport")",
    R"(2 title |Quorvel)",
    R"(2 link href="./styles.css" rel="stylesheet")",
    R"(1 body)",
    R"(2 main class="container")",
    R"(3 h1 |Repository Manager Upload)",
    R"(3 div class="tabs")",
    R"(4 button class="tab-button" id="tabUpload" type="button" |Upload)",
    R"(4 button class="tab-button" id="tabList" type="button" |Package List)",
    R"(3 section class="card upload-screen")",
    R"(4 h2 |Server Settings)",
    R"(4 label for="serverUrl" |Server URL)",
    R"(4 input id="serverUrl" placeholder="http://127.0.0.1:8080" type="text")",
    R"(4 button id="saveServerUrl" type="button" |Save Endpoint)",
    R"(3 section class="card upload-screen")",
    R"(4 h2 |Package Metadata)",
    R"(4 div class="grid")",
    R"(5 div)",
    R"(6 label for="os" |OS)",
    R"(6 select id="os")",
    R"(7 option value="linux" |linux)",
    R"(7 option value="windows" |windows)",
    R"(5 div)",
    R"(6 label for="distro" |Distro)",
    R"(6 input id="distro" placeholder="debian" type="text")",
    R"(5 div)",
    R"(6 label for="release" |Release)",
    R"(6 input id="release" placeholder="12" type="text")",
    R"(5 div)",
    R"(6 label for="package" |Package Name)",
    R"(6 input id="package" placeholder="kelbo-core" type="text")",
    R"(5 div)",
    R"(6 label for="version" |Version)",
    R"(6 input id="version" placeholder="1.0.8" type="text")",
    R"(3 section class="card upload-screen")",
    R"(4 h2 |Files)",
    R"(4 div class="drop-zone" id="dropZone" |Drag package file here)",
    R"(4 input class="hidden-file-input" id="packageFileInput" type="file")",
    R"(4 button id="selectPackageBtn" type="button" |Select Package File)",
    R"(4 div class="file-list")",
    R"(5 p |Package file:)",
    R"(6 span id="packageFileName")",
    R"(5 p |Checksum file:)",
    R"(6 span id="checksumFileName")",
    R"(4 button id="uploadBtn" type="button" |Upload)",
    R"(3 section class="card list-screen")",
    R"(4 h2 |Find Package List)",
    R"(4 div class="grid")",
    R"(5 div)",
    R"(6 label for="listOs" |OS)",
    R"(6 select id="listOs")",
    R"(5 div)",
    R"(6 label for="listDistro" |Distro)",
    R"(6 select id="listDistro")",
    R"(5 div)",
    R"(6 label for="listRelease" |Release)",
    R"(6 select id="listRelease")",
    R"(5 div)",
    R"(6 label for="listPackage" |Package Name)",
    R"(6 select id="listPackage")",
    R"(4 div class="actions-row")",
    R"(5 button id="loadListBtn" type="button" |Load Packages)",
    R"(5 button id="syncPackagesBtn" type="button" |Sync Packages)",
    R"(4 div class="table-wrap")",
    R"(5 table)",
    R"(6 thead)",
    R"(7 tr)",
    R"(8 th |Version)",
    R"(8 th |File)",
    R"(8 th |Checksum File)",
    R"(8 th |Stored Path)",
    R"(6 tbody id="packageTableBody")",
    R"(3 section class="card")",
    R"(4 h2 |Status)",
    R"(4 pre id="status")",
    R"(2 script src="./main.js")",
};

// The style sheet as written: each rule's selector and its declarations, in order.
struct Rule {
    const char* selector;
    std::vector<std::string> declarations;
};
const std::vector<Rule> kStyleSheet = {
    {"*", {"box-sizing: border-box"}},
    {"body",
     {"margin: 0", "font-family: Arial, sans-serif", "background: #f5f7fb", "color: #1a1a1a"}},
    {".container", {"max-width: 900px", "margin: 24px auto", "padding: 0 16px 24px"}},
    {".card",
     {"background: #ffffff", "border: 1px solid #e4e8ef", "border-radius: 10px", "padding: 16px",
      "margin-bottom: 16px"}},
    {"h1", {"margin: 0 0 16px"}},
    {".tabs", {"display: flex", "gap: 8px", "margin-bottom: 16px"}},
    {".tab-button", {"background: #dfe8f8", "color: #1c335d"}},
    {".tab-button.active", {"background: #2266ee", "color: #fff"}},
    {"h2", {"margin: 0 0 12px", "font-size: 18px"}},
    {"label", {"display: block", "margin-bottom: 6px", "font-size: 14px"}},
    {"input, select",
     {"width: 100%", "padding: 8px", "border: 1px solid #ccd5e1", "border-radius: 6px",
      "margin-bottom: 10px"}},
    {".grid",
     {"display: grid", "grid-template-columns: repeat(auto-fit, minmax(220px, 1fr))", "gap: 10px"}},
    {".actions-row", {"display: flex", "gap: 10px", "flex-wrap: wrap"}},
    {"button",
     {"background: #2266ee", "color: #fff", "border: none", "border-radius: 6px",
      "padding: 10px 14px", "cursor: pointer"}},
    {"button:hover", {"background: #1a54c5"}},
    {".drop-zone",
     {"border: 2px dashed #96a5bd", "border-radius: 8px", "min-height: 120px", "display: flex",
      "align-items: center", "justify-content: center", "background: #fbfcff", "color: #49576e",
      "margin-bottom: 12px", "text-align: center", "padding: 12px"}},
    {".drop-zone.dragging", {"border-color: #2266ee", "background: #eef4ff"}},
    {".file-list p", {"margin: 6px 0"}},
    {"#status",
     {"margin: 0", "min-height: 80px", "background: #0f172a", "color: #d7e1f8",
      "border-radius: 8px", "padding: 10px", "white-space: pre-wrap"}},
    {".hidden", {"display: none"}},
    {".table-wrap", {"overflow-x: auto", "margin-top: 12px"}},
    {"table", {"width: 100%", "border-collapse: collapse", "font-size: 13px"}},
    {"th, td", {"border: 1px solid #d8dfeb", "padding: 8px", "text-align: left"}},
    {".hidden-file-input", {"display: none"}},
};

// Page helpers: pageShape() gives the document in the form of kDocument; stateClasses() names
// every element that carries a state class, with the classes; sheetText() the style sheet's
// own text, as the engine fetched it.
const char* const kHelpers = R"JS(
window.pageShape = () => {
  const filled = new Set(["listOs", "listDistro", "listRelease", "listPackage", "packageTableBody"]);
  const written = new Set(["status", "packageFileName", "checksumFileName"]);
  const state = new Set(["hidden", "active", "dragging"]);
  const lines = [];
  const walk = (element, depth) => {
    const attributes = [];
    for (const a of element.attributes) {
      if (a.name === "disabled") continue;
      let value = a.value;
      if (a.name === "class") {
        value = value.split(/\s+/).filter((c) => c && !state.has(c)).join(" ");
        if (!value) continue;
      }
      attributes.push(`${a.name}="${value}"`);
    }
    attributes.sort();
    const text = written.has(element.id) ? "" : Array.from(element.childNodes)
        .filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.data.trim())
        .filter(Boolean).join(" ");
    lines.push([depth, element.localName, ...attributes].join(" ") + (text ? ` |${text}` : ""));
    if (!filled.has(element.id)) {
      for (const child of element.children) walk(child, depth + 1);
    }
  };
  walk(document.documentElement, 0);
  return lines;
};
window.stateClasses = () => Array.from(document.querySelectorAll(".hidden, .active, .dragging"))
  .filter((e) => !e.closest("#packageTableBody")).map((e) => `${e.id || e.querySelector("h2").textContent}:` +
         ["hidden", "active", "dragging"].filter((c) => e.classList.contains(c)).join(","));
window.sheetText = async () => {
  const link = document.querySelector("link[rel=stylesheet]");
  return await (await fetch(link.href)).text();
};
)JS";

class DocumentTest : public ServedPageTest<DocumentTest> {
  public:
    static Reply startup_answer() { return Reply::json(200, kOptions); }

  protected:
    // Every test starts on a page just opened, its start-up refresh answered.
    void SetUp() override {
        server->clear();
        server->script("/packages/filters", Reply::json(200, kOptions));
        ASSERT_TRUE(restart_on(*page, server->url()));
        ASSERT_TRUE(page->wait_for(element("listOs") + ".options.length === 3"));
        page->run(kHelpers);
        server->clear();
        server->script("/packages/filters", Reply::json(200, kOptions));
    }

    // The document in the form of kDocument, a line each, and kDocument itself.
    static std::string shape() { return page->text("pageShape().join('\\n')"); }
    static std::string document_as_written() {
        std::string lines;
        for (const auto& line : kDocument)
            lines += (lines.empty() ? "" : "\n") + line;
        return lines;
    }

    // The document is the one as written, and the state classes stand where `state` says.
    static void expect_at_rest(const std::string& state) {
        EXPECT_EQ(shape(), document_as_written());
        EXPECT_EQ(page->eval("stateClasses()"), state);
        EXPECT_EQ(page->eval("[document.doctype.name, document.doctype.publicId,"
                             " document.styleSheets.length, document.scripts.length]"),
                  R"(["html","",1,1])");
    }

    // Every request the server got since the last clear, as "METHOD path?query", once the
    // page's own round trip has shown that nothing else is on its way.
    static std::vector<std::string> requests_sent() {
        EXPECT_TRUE(page_round_trip(*page, *server));
        std::vector<std::string> sent;
        for (const auto& r : server->requests()) {
            if (r.path == kRoundTripPath)
                continue;
            sent.push_back(r.method + " " + r.path + (r.has_query ? "?" + r.query : ""));
        }
        return sent;
    }
};

const char* const kUploadShown = R"(["tabUpload:active","Find Package List:hidden"])";
const char* const kListShown =
    R"(["tabList:active","Server Settings:hidden","Package Metadata:hidden","Files:hidden"])";

TEST_F(DocumentTest, TheStyleSheetHoldsItsRulesAsWritten) {
    // The text as written, rule by rule, each declaration as written.
    const std::string text = page->run(
        "const rules = (await sheetText()).replace(/\\/\\*[\\s\\S]*?\\*\\//g, '')"
        ".split('}').map((r) => r.trim()).filter(Boolean);\n"
        "return rules.map((r) => { const [selector, body] = r.split('{');\n"
        "  return [selector.trim().split(/\\s*,\\s*/).join(', '),"
        " ...body.split(';').map((d) => d.trim()).filter(Boolean)]; });");
    std::string expected = "[";
    for (const auto& rule : kStyleSheet) {
        expected += (expected.size() > 1 ? ",[" : "[") + js_string(rule.selector);
        for (const auto& d : rule.declarations)
            expected += "," + js_string(d);
        expected += "]";
    }
    expected += "]";
    EXPECT_EQ(text, expected);

    // The same rules as the engine took them in, in the same order.
    std::string selectors = "[";
    for (const auto& rule : kStyleSheet)
        selectors += (selectors.size() > 1 ? "," : "") + js_string(rule.selector);
    selectors += "]";
    EXPECT_EQ(page->eval("Array.from(document.styleSheets[0].cssRules, (r) => r.selectorText)"),
              selectors);

    // What the table's rules make of it: a plain table, whose cells keep long words whole, so a
    // table wider than its card scrolls sideways inside its wrapper.
    EXPECT_EQ(page->eval("(t => [getComputedStyle(t).display, getComputedStyle(t).borderCollapse,"
                         " getComputedStyle(t.tHead).display,"
                         " getComputedStyle(t.tHead.rows[0]).display])("
                         "document.querySelector('table'))"),
              R"(["table","collapse","table-header-group","table-row"])");
}

TEST_F(DocumentTest, EveryHandlerIsAddedOnceWhileThePageLoads) {
    // A script of the test's own, run before the page's, notes every listener added or removed.
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(page->web_view());
    WebKitUserScript* spy = webkit_user_script_new(
        "window.__listeners = [];"
        " const name = (t) => t === window ? 'window' : t === document ? 'document' :"
        "   t.id || t.constructor.name;"
        " for (const [method, mark] of [['addEventListener', '+'], ['removeEventListener', '-']]) {"
        "   const original = EventTarget.prototype[method];"
        "   EventTarget.prototype[method] = function (type, handler, options) {"
        "     window.__listeners.push(`${mark}${name(this)}:${type}` +"
        "       (options === undefined ? '' : ':options'));"
        "     return original.call(this, type, handler, options); }; }",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
        nullptr);
    webkit_user_content_manager_add_script(manager, spy);
    const bool reopened = restart_on(*page, server->url());
    webkit_user_content_manager_remove_script(manager, spy);
    webkit_user_script_unref(spy);
    ASSERT_TRUE(reopened);
    ASSERT_TRUE(page->wait_for(element("listOs") + ".options.length === 3"));
    EXPECT_EQ(page->eval("window.__listeners"),
              R"(["+saveServerUrl:click","+os:change","+listOs:change","+listOs:change",)"
              R"("+listDistro:change","+listRelease:change","+listPackage:change",)"
              R"("+tabUpload:click","+tabList:click","+loadListBtn:click",)"
              R"("+syncPackagesBtn:click","+dropZone:dragover","+dropZone:dragleave",)"
              R"("+dropZone:drop","+selectPackageBtn:click","+packageFileInput:change",)"
              R"("+uploadBtn:click"])");

    // A long list drawn and scrolled through adds and removes none.
    click(*page, "tabList");
    choose(*page, "listOs", "windows");
    ASSERT_TRUE(page->wait_for(element("status") + ".textContent.startsWith('Select a package')"));
    std::string body = "{\"packages\":[";
    for (int i = 0; i < 5000; ++i)
        body += (i ? "," : "") + std::string(R"({"version":"v)") + std::to_string(i) + "\"}";
    server->script("/packages", Reply::json(200, body + "]}"));
    choose(*page, "listPackage", "kelbo-core");
    ASSERT_TRUE(page->wait_for(
        element("status") + ".textContent === 'Loaded 5000 package records.'", 60000));
    page->run(
        "for (let i = 0; i < 4; i++) { document.scrollingElement.scrollTop = 1e9;"
        " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); }"
        " document.scrollingElement.scrollTop = 0;",
        60000);
    EXPECT_EQ(page->eval("window.__listeners.length"), "17");
    click(*page, "tabUpload");
}

TEST_F(DocumentTest, TheDocumentIsAsWrittenAtRestAndAfterEveryFlow) {
    expect_at_rest(kUploadShown);
    EXPECT_EQ(status_of(*page), "Ready");

    struct Flow {
        const char* name;
        std::function<void()> run;
        const char* state;
        std::vector<std::string> requests;
    };
    const std::string file = write_file("kelbo-core_1.0.8_amd64.deb", "package bytes");
    const Flow flows[] = {
        {"the Package List tab", [] { click(*page, "tabList"); }, kListShown, {}},
        {"the Upload tab", [] { click(*page, "tabUpload"); }, kUploadShown, {}},
        {"the Upload tab again", [] { click(*page, "tabUpload"); }, kUploadShown, {}},
        {"a drag over the drop zone and away",
         [] {
             page->run(element("dropZone") +
                       ".dispatchEvent(new DragEvent('dragover', {bubbles: true,"
                       " cancelable: true}));");
             EXPECT_EQ(page->eval("stateClasses()"),
                       R"(["tabUpload:active","dropZone:dragging","Find Package List:hidden"])");
             page->run(element("dropZone") +
                       ".dispatchEvent(new DragEvent('dragleave', {bubbles: true}));");
         },
         kUploadShown,
         {}},
        {"a file chosen in the dialog",
         [&] {
             page->answer_file_chooser({file});
             click(*page, "selectPackageBtn");
             EXPECT_TRUE(page->wait_for(element("packageFileName") +
                                        ".textContent === 'kelbo-core_1.0.8_amd64.deb'"));
             page->answer_file_chooser({});
         },
         kUploadShown,
         {}},
        {"an upload",
         [] {
             for (const auto& [id, value] : {std::pair{"distro", "debian"},
                                             {"release", "12"},
                                             {"package", "kelbo-core"},
                                             {"version", "1.0.8"}})
                 type_into(*page, id, value);
             server->script("/packages/upload", Reply::json(200, "{\"stored\":true}"));
             mark_status(*page);
             click(*page, "uploadBtn");
             ASSERT_TRUE(wait_settled(*page));
             EXPECT_EQ(status_of(*page), "Upload succeeded:\n{\"stored\":true}");
         },
         kUploadShown,
         {"POST /packages/upload"}},
        {"a sync answered with its counts",
         [] {
             click(*page, "tabList");
             choose(*page, "listOs", "windows");
             EXPECT_TRUE(
                 page->wait_for(element("status") + ".textContent.startsWith('Select a package')"));
             server->clear();
             server->script("/packages/filters", Reply::json(200, kOptions));
             server->script("/packages/sync",
                            Reply::json(200, R"({"scanned_packages":4,"inserted_packages":2})"));
             mark_status(*page);
             click(*page, "syncPackagesBtn");
             ASSERT_TRUE(wait_settled(*page));
             EXPECT_EQ(status_of(*page), "Sync completed. Scanned: 4, Inserted: 2");
         },
         kListShown,
         {"POST /packages/sync"}},
        {"a new endpoint saved",
         [] {
             // Under a path of the recording server, so that a request to the new endpoint
             // would be seen.
             type_into(*page, "serverUrl", server->url() + "/other/");
             click(*page, "saveServerUrl");
             EXPECT_EQ(status_of(*page), "Saved endpoint: " + server->url() + "/other");
             type_into(*page, "serverUrl", server->url());
             click(*page, "saveServerUrl");
             EXPECT_EQ(status_of(*page), "Saved endpoint: " + server->url());
         },
         kListShown,
         {}},
    };
    for (const auto& flow : flows) {
        SCOPED_TRACE(flow.name);
        server->clear();
        server->script("/packages/filters", Reply::json(200, kOptions));
        flow.run();
        expect_at_rest(flow.state);
        EXPECT_EQ(requests_sent(), flow.requests);
    }
    // Neither the sync nor the saves rebuilt the lists: the choice made stands.
    EXPECT_EQ(page->eval(element("listOs") + ".value"), "\"windows\"");
    click(*page, "tabUpload");
}

// The table after an answer of `count` records: its one body holds one row of four cells per
// record, in the answer's order, each cell the record's text, before "Loaded" is written. Up to
// 2,000 records no row carries any attribute; past that a row may carry the class "hidden" and
// nothing else.
TEST_F(DocumentTest, TheTableHoldsOneRowPerRecordInItsOneBody) {
    click(*page, "tabList");
    choose(*page, "listOs", "windows");
    ASSERT_TRUE(page->wait_for(element("status") + ".textContent.startsWith('Select a package')"));
    bool chosen = false;
    for (int count : {0, 1, 40, 41, 100, 2000, 2001, 10000}) {
        SCOPED_TRACE(count);
        std::string body = "{\"packages\":[";
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(i);
            body += (i ? "," : "") + std::string(R"({"version":"v)") + n + R"(","filename":"f)" +
                    n + R"(.deb","checksum_filename":"f)" + n +
                    R"(.deb.checksum","stored_path":"/r/)" + n + "\"}";
        }
        server->clear();
        server->script("/packages", Reply::json(200, body + "]}"));
        const std::string loaded = "Loaded " + std::to_string(count) + " package records.";
        page->run("const status = " + element("status") +
                  ", tbody = " + element("packageTableBody") +
                  ";\n"
                  "window.rowsAtLoaded = null;\n"
                  "const seen = new MutationObserver(() => { if (status.textContent === " +
                  js_string(loaded) +
                  ") { window.rowsAtLoaded = tbody.rows.length; seen.disconnect(); } });\n"
                  "seen.observe(status, {childList: true, characterData: true, subtree: true});");
        mark_status(*page);
        if (chosen) {
            click(*page, "loadListBtn");
        } else {
            choose(*page, "listPackage", "kelbo-core");
            chosen = true;
        }
        ASSERT_TRUE(
            page->wait_for(element("status") + ".textContent === " + js_string(loaded), 60000));
        const int rows = count == 0 ? 1 : count;
        EXPECT_EQ(page->eval("window.rowsAtLoaded"), std::to_string(rows));
        EXPECT_EQ(page->eval("(t => [t.tBodies.length, t.tBodies[0].id, t.rows.length])("
                             "document.querySelector('table'))"),
                  "[1,\"packageTableBody\"," + std::to_string(rows + 1) + "]");
        const std::string rows_js = element("packageTableBody") + ".rows";
        if (count == 0) {
            EXPECT_EQ(page->eval("Array.from(" + rows_js +
                                 ", (r) => [r.attributes.length, r.cells.length,"
                                 " r.cells[0].outerHTML])"),
                      R"([[0,1,"<td colspan=\"4\">No packages found</td>"]])");
        } else {
            const std::string row_attributes =
                count <= 2000 ? "r.attributes.length === 0"
                              : "r.attributes.length === 0 || (r.attributes.length === 1 &&"
                                " r.getAttribute('class') === 'hidden')";
            EXPECT_EQ(page->run("const rows = " + rows_js +
                                    ", wrong = [];\n"
                                    "for (let i = 0; i < rows.length; i++) {\n"
                                    "  const r = rows[i];\n"
                                    "  const texts = Array.from(r.cells, (c) => c.textContent);\n"
                                    "  const plain = Array.from(r.cells).every((c) =>"
                                    " c.attributes.length === 0 && c.children.length === 0);\n"
                                    "  if (texts.join('|') !== `v${i}|f${i}.deb|f${i}.deb.checksum|"
                                    "/r/${i}` || !plain || !(" +
                                    row_attributes +
                                    ")) wrong.push(i);\n"
                                    "}\n"
                                    "return [rows.length, wrong.slice(0, 5)];",
                                30000),
                      "[" + std::to_string(count) + ",[]]");
        }
        if (count <= 2000) {
            EXPECT_EQ(page->eval("document.querySelectorAll('tr.hidden').length"), "0");
        }
        expect_at_rest(kListShown);
        EXPECT_EQ(requests_sent(),
                  std::vector<std::string>{"GET /packages?os=windows&package=kelbo-core"});
    }
    click(*page, "tabUpload");
}

// A stored path longer than the card is wide stays whole: the table widens and scrolls sideways
// inside its wrapper, and the page itself does not widen.
TEST_F(DocumentTest, AWideTableScrollsSidewaysInsideItsWrapper) {
    click(*page, "tabList");
    choose(*page, "listOs", "windows");
    ASSERT_TRUE(page->wait_for(element("status") + ".textContent.startsWith('Select a package')"));
    const std::string path = "/r/" + std::string(400, 'x') + ".deb";
    server->script("/packages", Reply::json(200, R"({"packages":[{"version":"1","stored_path":")" +
                                                     path + "\"}]}"));
    choose(*page, "listPackage", "kelbo-core");
    ASSERT_TRUE(page->wait_for(element("status") + ".textContent === 'Loaded 1 package records.'"));
    EXPECT_EQ(page->eval("(w => [w.scrollWidth > w.clientWidth,"
                         " document.scrollingElement.scrollWidth <= innerWidth,"
                         " w.querySelector('td:last-child').getClientRects().length])("
                         "document.querySelector('.table-wrap'))"),
              "[true,true,1]");
    click(*page, "tabUpload");
}

}  // namespace
}  // namespace pagetest
