// Start-up, the server endpoint (normalising, saving, restoring) and the two screens.
#include <gtest/gtest.h>

#include <string_view>

#include "base/owner.h"
#include "page_actions.h"
#include "shared_page_test.h"

namespace pagetest {
namespace {

// Loads the real page against a recording server and checks what its start-up does: which endpoint
// it picks, what it asks for, and how the answer changes the status line and the lists. The tests
// share one page and one server, so several end by putting the page back as later tests expect it.
// The restart test instead opens pages of its own on a separate data folder, because only a second
// profile can show what reached the disk. Expected values are mostly JSON text, as the page's eval
// returns it.
const char* const kOptions = R"({"os_options":["linux","windows"],"distro_options":["debian"],)"
                             R"("release_options":["12"],"package_options":["kelbo-core"]})";

class StartupTest : public ServedPageTest<StartupTest> {
  public:
    // Public because the base template calls it as Suite::startup_answer() from outside this
    // class, before the suite's first test runs.
    static Reply startup_answer() { return Reply::json(200, kOptions); }

  protected:
    // The result is JSON text: a stored value comes back in quotes, to be compared with
    // js_string(), while a missing key gives the bare word null.
    static std::string stored() { return page->eval("localStorage.getItem('quorvel_server_url')"); }
};

// Whether the engine's local-storage files in `data_dir` hold `value` (it keeps values as UTF-16),
// committed to the database or its write-ahead log. Another profile opened on the same folder
// reads what is there, so a restart is only tested once the save has reached the disk.
bool local_storage_holds(const std::string& data_dir, const std::string& value) {
    // Each char is followed by a zero byte, which is little-endian UTF-16 for ASCII text only:
    // "ht" becomes the four bytes h, 0, t, 0. A non-ASCII value would not be found.
    std::string utf16;
    for (char c : value) {
        utf16 += c;
        utf16 += '\0';
    }
    const std::string folder = data_dir + "/localstorage";
    // The folder may not exist yet while the engine is still starting to write; that counts as
    // "not stored yet", so a polling caller simply tries again.
    base::Owner<GDir, g_dir_close> dir(g_dir_open(folder.c_str(), 0, nullptr));
    if (!dir)
        return false;
    // Every entry is searched, since the value may sit in the database or in its log. The name
    // belongs to the GDir and must not be freed; the path built from it is ours.
    while (const char* name = g_dir_read_name(dir.get())) {
        base::GCharPtr path(g_build_filename(folder.c_str(), name, nullptr));
        gchar* bytes = nullptr;
        gsize size = 0;
        // An entry that can't be read, such as one removed since it was listed, is passed over
        // rather than ending the search.
        if (!g_file_get_contents(path.get(), &bytes, &size, nullptr))
            continue;
        // Takes ownership at once, so the buffer is freed on the early return as well as at the
        // end of each turn.
        base::GCharPtr owned(bytes);
        // The explicit size matters: the contents hold zero bytes, and a view made from the
        // pointer alone would end at the first one. This is a substring match, so a longer stored
        // value that contains this one also counts.
        if (std::string_view(bytes, size).find(utf16) != std::string_view::npos)
            return true;
    }
    return false;
}

// Records, inside the page, the address of every fetch the page's script makes, whatever answers
// it (a script added at document start, before the page's own; removed when this ends).
class FetchLog {
  public:
    // The script only reaches documents that start loading after this, so build the log before
    // calling load(). The manager is borrowed from the view, which must outlive the log.
    explicit FetchLog(WebKitWebView* view)
        : manager_(webkit_web_view_get_user_content_manager(view)) {
        // The wrapper notes the address and then passes the call on unchanged, so the page still
        // gets its real answer or error. The list starts empty in each new document.
        script_ = webkit_user_script_new(
            "window.__fetched = []; const __fetch = window.fetch;"
            " window.fetch = (input, init) => { window.__fetched.push(String(input));"
            " return __fetch(input, init); };",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
            nullptr, nullptr);
        // The manager takes its own reference; ours is kept so that the destructor can name the
        // same script when removing it.
        webkit_user_content_manager_add_script(manager_, script_);
    }
    ~FetchLog() {
        webkit_user_content_manager_remove_script(manager_, script_);
        webkit_user_script_unref(script_);
    }
    // A copy would remove the script and drop the reference a second time.
    FetchLog(const FetchLog&) = delete;
    FetchLog& operator=(const FetchLog&) = delete;

  private:
    WebKitUserContentManager* manager_;
    WebKitUserScript* script_;
};

TEST_F(StartupTest, PageStartsOnUploadScreenWithReadyAndFilledLists) {
    server->script("/packages/filters", Reply::json(200, kOptions));
    ASSERT_TRUE(page->load("quorvel://localhost"));
    // Three options are the placeholder plus the two systems in kOptions, so this is the sign that
    // the answer has been drawn.
    ASSERT_TRUE(page->wait_for(element("listOs") + ".options.length === 3"));
    EXPECT_EQ(status_of(*page), "Ready");
    EXPECT_EQ(page->eval(element("serverUrl") + ".value"), js_string(server->url()));
    // The first three cards belong to the upload screen, the fourth to the list screen, and the
    // fifth is shown on both.
    EXPECT_EQ(
        page->eval(
            "Array.from(document.querySelectorAll('.card'), c => c.classList.contains('hidden'))"),
        "[false,false,false,true,false]");
    EXPECT_EQ(page->eval("[" + element("tabUpload") + ".className, " + element("tabList") +
                         ".className]"),
              "[\"tab-button active\",\"tab-button\"]");
    EXPECT_EQ(
        page->eval("[" + element("distro") + ".disabled, " + element("release") + ".disabled]"),
        "[false,false]");
    EXPECT_EQ(select_state(*page, "listOs"),
              R"([[["","Select OS"],["linux","linux"],["windows","windows"]],"",false])");
    // The answer did offer "debian" and "12", yet these two lists stay disabled with their
    // placeholder alone while no system is chosen.
    EXPECT_EQ(select_state(*page, "listDistro"), R"([[["","Select distro"]],"",true])");
    EXPECT_EQ(select_state(*page, "listRelease"), R"([[["","Select release"]],"",true])");
    EXPECT_EQ(select_state(*page, "listPackage"),
              R"([[["","Select package"],["kelbo-core","kelbo-core"]],"",false])");
    EXPECT_EQ(table_rows(*page), "[]");
    EXPECT_EQ(page->eval("selectedPackageFile"), "null");
    // Must be an ASSERT: the next line indexes the first element, which an empty result would not
    // have.
    ASSERT_EQ(server->requests_to("/packages/filters").size(), 1u);
    const RecordedRequest r = server->requests_to("/packages/filters")[0];
    EXPECT_EQ(r.method, "GET");
    // The address ends in a bare "?": a query is present but empty, because no filter is chosen.
    EXPECT_TRUE(r.has_query);
    EXPECT_EQ(r.query, "");
    // Nothing else was asked for: no list request until a package is chosen.
    EXPECT_EQ(server->requests().size(), 1u);
}

// One answer to the start-up refresh and its visible effect. Only the start of an error status is
// compared, since the words after the error's name are the engine's own. lists_filled can be false
// with "Ready": an empty object is a success that offers no choices.
struct StartupAnswerCase {
    const char* name;
    Reply reply;
    const char* status_prefix;  // the whole status when it is "Ready"
    bool lists_filled;
};

TEST_F(StartupTest, StartUpRefreshKeepsReadyOnSuccessAndReportsFailure) {
    Reply no_permission = Reply::json(200, kOptions);
    // Without the cross-origin permission the engine rejects the fetch itself, so the page sees a
    // TypeError and neither the status code nor the body. That is why the 500 below doesn't show
    // its "detail".
    no_permission.cors = false;
    Reply error_without_permission = Reply::json(500, R"({"detail":"down"})");
    error_without_permission.cors = false;
    const StartupAnswerCase cases[] = {
        {"options", Reply::json(200, kOptions), "Ready", true},
        {"empty object", Reply::json(200, "{}"), "Ready", false},
        {"plain text 404", Reply::text(404, "not here"),
         "Initial filter load error: SyntaxError: ", false},
        {"empty 200", Reply::text(200, ""), "Initial filter load error: SyntaxError: ", false},
        {"JSON 500", Reply::json(500, R"({ "detail" : "down" })"),
         R"(Initial filter load error: Error: {"detail":"down"})", false},
        {"JSON null 200", Reply::json(200, "null"),
         "Initial filter load error: TypeError: ", false},
        {"no permission", no_permission, "Initial filter load error: TypeError: ", false},
        {"error without permission", error_without_permission,
         "Initial filter load error: TypeError: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear();
        // The answer is held back so that the options can be marked between the page's load and
        // the refresh's result; an immediate answer could rebuild the lists first.
        server->script("/packages/filters", Reply::hold());
        ASSERT_TRUE(page->load("quorvel://localhost"));
        ASSERT_TRUE(server->wait_for_requests(1));
        // Mark the lists' present options, so that a rebuild shows.
        page->run(
            "for (const id of ['listOs', 'listPackage'])"
            " document.getElementById(id).options[0].dataset.old = '1';");
        server->release_held(c.reply);
        // Success leaves the text at "Ready", so the status alone can't tell that the answer was
        // handled. A failure changes the status; a success replaces the marked option. Either one
        // ends the wait.
        ASSERT_TRUE(page->wait_for(element("status") + ".textContent !== 'Ready' || !" +
                                   element("listPackage") + ".options[0].dataset.old"));
        std::string status = status_of(*page);
        EXPECT_EQ(status.substr(0, std::string(c.status_prefix).size()), c.status_prefix) << status;
        // The prefix comparison would also accept text after "Ready", so the success cases are
        // compared whole.
        if (std::string(c.status_prefix) == "Ready") {
            EXPECT_EQ(status, "Ready");
        } else {
            // A failed refresh leaves the lists with their placeholder alone.
            EXPECT_EQ(page->eval(element("listOs") + ".options[0].dataset.old"), "\"1\"");
        }
        // Three is the placeholder plus "linux" and "windows"; one is the placeholder alone.
        EXPECT_EQ(page->eval(element("listOs") + ".options.length"), c.lists_filled ? "3" : "1");
        EXPECT_EQ(page->eval(element("listPackage") + ".options.length"),
                  c.lists_filled ? "2" : "1");
    }
}

TEST_F(StartupTest, FieldShowsStoredEndpointOrDefaultAndStartUpRefreshGoesThere) {
    struct Case {
        const char* name;
        const char* stored;  // nullptr: nothing stored
        std::string field;
        std::string refresh_uri;
    };
    const Case cases[] = {
        {"nothing stored", nullptr, "http://127.0.0.1:8080",
         "http://127.0.0.1:8080/packages/filters?"},
        {"empty string stored", "", "http://127.0.0.1:8080",
         "http://127.0.0.1:8080/packages/filters?"},
        {"endpoint stored", "http://127.0.0.1:9/repo", "http://127.0.0.1:9/repo",
         "http://127.0.0.1:9/repo/packages/filters?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        page->run(c.stored
                      ? "localStorage.setItem('quorvel_server_url', " + js_string(c.stored) + ");"
                      : "localStorage.removeItem('quorvel_server_url');");
        // Needed because these endpoints are not the recording server, which therefore can't see
        // the requests. It lives for one case only: with two wrappers installed, each address
        // would be noted twice.
        FetchLog log(page->web_view());
        ASSERT_TRUE(page->load("quorvel://localhost"));
        EXPECT_EQ(page->eval(element("serverUrl") + ".value"), js_string(c.field));
        // The start-up refresh is asked for at once, from the endpoint in the field.
        EXPECT_EQ(page->eval("window.__fetched"), "[" + js_string(c.refresh_uri) + "]");
        // The default is offered, never written.
        EXPECT_EQ(stored(), c.stored ? js_string(c.stored) : "null");
    }
    // Back on the suite's server; its start-up refresh must have arrived before the next test
    // clears the server's record, or that test would count it as a request of its own.
    const size_t before = server->requests_to("/packages/filters").size();
    ASSERT_TRUE(restart_on(*page, server->url()));
    ASSERT_TRUE(
        spin_until([&] { return server->requests_to("/packages/filters").size() > before; }));
}

struct SaveCase {
    const char* typed;
    const char* message;
    const char* stored;  // what storage holds afterwards
};

TEST_F(StartupTest, SaveEndpointStoresTheNormalisedEndpointOrRefusesAnEmptyOne) {
    const SaveCase cases[] = {
        {"http://repo.example:8080", "Saved endpoint: http://repo.example:8080",
         "http://repo.example:8080"},
        {"  http://repo.example:8080///  ", "Saved endpoint: http://repo.example:8080",
         "http://repo.example:8080"},
        {"\t http://h/ \t", "Saved endpoint: http://h", "http://h"},
        {"\u00a0\ufeffhttp://h\u2003", "Saved endpoint: http://h", "http://h"},
        {"http://h:1 //", "Saved endpoint: http://h:1 ", "http://h:1 "},
        {"http://h/repo/", "Saved endpoint: http://h/repo", "http://h/repo"},
        {"HTTP://Host/A b", "Saved endpoint: HTTP://Host/A b", "HTTP://Host/A b"},
        {"not a url", "Saved endpoint: not a url", "not a url"},
        {" / / ", "Saved endpoint: / ", "/ "},
        {"", "Server URL cannot be empty.", "http://kept"},
        {"    ", "Server URL cannot be empty.", "http://kept"},
        {"///", "Server URL cannot be empty.", "http://kept"},
        {" \t/ ", "Server URL cannot be empty.", "http://kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.typed)));
        // Reset before each case, so that a refused save can be seen to leave the old value in
        // place rather than one stored by an earlier case.
        page->run("localStorage.setItem('quorvel_server_url', 'http://kept');");
        type_into(*page, "serverUrl", c.typed);
        click(*page, "saveServerUrl");
        EXPECT_EQ(status_of(*page), c.message);
        EXPECT_EQ(stored(), js_string(c.stored));
        // The field keeps the text as typed.
        EXPECT_EQ(page->eval(element("serverUrl") + ".value"), js_string(c.typed));
    }
    // Saving fetches nothing, not even the filter options from the new endpoint.
    type_into(*page, "serverUrl", server->url() + "/");
    click(*page, "saveServerUrl");
    // A request sent by the save would reach the server before a later one of the page's own.
    ASSERT_TRUE(page_round_trip(*page, *server));
    // The one request is the round trip's own; a request caused by the save would make it two.
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].path, kRoundTripPath);
    type_into(*page, "serverUrl", server->url());
}

TEST_F(StartupTest, SavedEndpointSurvivesARestartAndUnsavedEditsDoNot) {
    struct Step {
        std::string typed;
        bool save;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::string url = server->url();
    // Each case must leave exactly `url` in storage: the first by normalising, the second because
    // the later edit isn't saved, the third because " // " normalises to nothing and is refused.
    const Case cases[] = {
        {"saved with blanks and slashes", {{"  " + url + "/// ", true}}},
        {"edited after saving", {{url, true}, {"http://127.0.0.1:9", false}}},
        {"refused save after saving", {{url + "/", true}, {" // ", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->clear();
        // A fresh folder for each case keeps its storage apart from the suite's page and from the
        // other cases.
        const std::string dir = make_temp_dir();
        {
            // The inner block destroys the first page before the second opens the same folder, as
            // a real restart would.
            PageView first(dir);
            ASSERT_TRUE(first.wait_loaded());
            for (const auto& s : c.steps) {
                type_into(first, "serverUrl", s.typed);
                if (s.save)
                    click(first, "saveServerUrl");
            }
        }
        // The engine writes storage some time after the click, so the files are polled; opening
        // the second page sooner could find nothing saved.
        ASSERT_TRUE(spin_until([&] { return local_storage_holds(dir, url); }, 20000))
            << "the saved endpoint never reached the disk";
        PageView second(dir);
        ASSERT_TRUE(second.wait_loaded());
        EXPECT_EQ(second.eval(element("serverUrl") + ".value"), js_string(url));
        // The restarted page asked the stored endpoint for its filter options.
        EXPECT_TRUE(server->wait_for_requests(1));
        // One, not two: the first page started with nothing stored, so its own refresh went to the
        // default address and not to this server.
        EXPECT_EQ(server->requests_to("/packages/filters").size(), 1u);
    }
}

TEST_F(StartupTest, TabsSwitchScreensAndKeepEverythingElse) {
    struct Case {
        const char* action;  // script run on the page
        bool upload_shown;
    };
    // Repeated clicks show that choosing the current screen changes nothing. Any name but exactly
    // 'upload' leads to the list screen, as 'List' and undefined do. The last case returns to the
    // upload screen, where the next test works.
    const Case cases[] = {
        {"document.getElementById('tabList').click()", false},
        {"document.getElementById('tabList').click()", false},
        {"document.getElementById('tabUpload').click()", true},
        {"document.getElementById('tabUpload').click()", true},
        {"switchScreen('List')", false},
        {"switchScreen('upload')", true},
        {"switchScreen(undefined)", false},
        {"switchScreen('upload')", true},
    };
    type_into(*page, "version", "1.0.8");
    page->run(element("status") + ".textContent = 'kept';");
    // Setting a value from script fires no event, so the change is dispatched by hand; the page
    // reacts by disabling distro and release, a state that must survive the switches.
    page->run(element("os") + ".value = 'windows'; " + element("os") +
              ".dispatchEvent(new Event('change'));");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        page->run(std::string(c.action) + ";");
        const std::string u = c.upload_shown ? "false" : "true";  // upload cards hidden
        const std::string l = c.upload_shown ? "true" : "false";  // list card hidden
        EXPECT_EQ(page->eval("Array.from(document.querySelectorAll('.card'),"
                             " c => c.classList.contains('hidden'))"),
                  "[" + u + "," + u + "," + u + "," + l + ",false]");
        EXPECT_EQ(page->eval("[" + element("tabUpload") + ".classList.contains('active'), " +
                             element("tabList") + ".classList.contains('active')]"),
                  c.upload_shown ? "[true,false]" : "[false,true]");
        EXPECT_EQ(status_of(*page), "kept");
        EXPECT_EQ(page->eval(element("version") + ".value"), "\"1.0.8\"");
        EXPECT_EQ(page->eval("[" + element("distro") + ".disabled, " + element("os") + ".value]"),
                  "[true,\"windows\"]");
    }
    EXPECT_TRUE(server->requests().empty());
    // Chooses linux again so that the shared page is left with distro and release enabled.
    page->run(element("os") + ".value = 'linux'; " + element("os") +
              ".dispatchEvent(new Event('change'));");
}

TEST_F(StartupTest, LinuxOnlyFieldsFollowTheOsChoiceAndKeepTheirText) {
    struct Case {
        const char* os;
        bool disabled;
    };
    // Each system comes up twice, so the fields are disabled and enabled again more than once;
    // ending on linux leaves them usable.
    const Case cases[] = {{"windows", true}, {"linux", false}, {"windows", true}, {"linux", false}};
    type_into(*page, "distro", "debian");
    type_into(*page, "release", "12");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os);
        choose(*page, "os", c.os);
        std::string d = c.disabled ? "true" : "false";
        // For windows this expects [true,true,"debian","12"]: the fields are disabled, but their
        // text is neither cleared nor lost when linux is chosen again.
        EXPECT_EQ(page->eval("[" + element("distro") + ".disabled, " + element("release") +
                             ".disabled, " + element("distro") + ".value, " + element("release") +
                             ".value]"),
                  "[" + d + "," + d + ",\"debian\",\"12\"]");
    }
}

}  // namespace
}  // namespace pagetest
