// The native-command bridge as the page's own script would use it: fetch calls on the "ipc"
// scheme from the program's page origin in the main window.
#include <gtest/gtest.h>

#include "harness.h"
#include "runtime/bridge/module_registry.h"
#include "runtime/window/module.h"

namespace pagetest {
namespace {

class BridgeTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // What the runtime's builder does as it registers its modules.
        for (const runtime::window::Module& m : runtime::window::core_modules())
            runtime::bridge::mark_module_registered(m.name);
        page = new PageView();
        ASSERT_TRUE(page->wait_loaded());
    }
    static void TearDownTestSuite() {
        delete page;
        page = nullptr;
    }

    static std::string call(const std::string& key, const std::string& args = "",
                            const std::string& content_type = "application/json") {
        return call_from(*page, key, args, content_type);
    }
    // Calls a command from a page and gives back "<status> <content type> <body>".
    static std::string call_from(PageView& view, const std::string& key,
                                 const std::string& args = "",
                                 const std::string& content_type = "application/json") {
        return view.text(
            "(async () => {"
            "  const r = await fetch('ipc://localhost/' + encodeURIComponent(" +
            js_string(key) + "), {method: 'POST', headers: {'Content-Type': " +
            js_string(content_type) + "}, body: " + js_string(args) +
            "});"
            "  return r.status + ' ' + (r.headers.get('Content-Type') || '').split(';')[0] +"
            "         ' ' + await r.text();"
            "})()");
    }
    static PageView* page;
};
PageView* BridgeTest::page = nullptr;

TEST_F(BridgeTest, PageOriginCallsFromTheMainWindow) {
    struct Case {
        const char* key;
        const char* args;
        const char* answer;
    } cases[] = {
        {"plugin:app|name", "", "200 application/json \"quorvel\""},
        {"plugin:app|identifier", "{}", "200 application/json \"com.kelbo.quorvel\""},
        {"plugin:window|title", "", "200 application/json \"Quorvel\""},
        {"plugin:window|is_resizable", "", "200 application/json true"},
        {"plugin:path|join", R"({"paths":["a","b"]})", "200 application/json \"a/b\""},
        {"plugin:webview|get_all_webviews", "",
         R"(200 application/json [{"label":"main","windowLabel":"main"}])"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call(c.key, c.args), c.answer) << c.key;
}

TEST_F(BridgeTest, RefusedAndMissingCommands) {
    struct Case {
        const char* key;
        const char* status;  // the answer's start
    } cases[] = {
        // The window module's manifest has "allow-set-title", but the default set leaves it out.
        {"plugin:window|set_title",
         "403 text/plain command plugin:window|set_title is not allowed"},
        // Admitted by the tables, but the runtime registers no tray module.
        {"plugin:tray|new", "404 text/plain"},
        {"greet", "404 text/plain"},
        {"plugin:event|emit", "501 text/plain"},
    };
    for (const Case& c : cases) {
        const std::string answer = call(c.key);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.key << ": " << answer;
    }
    EXPECT_EQ(page->text("document.title"), "Quorvel");  // the page is still there and alike
}

// The same page on the same origin, in a window with another label: nothing is admitted.
TEST_F(BridgeTest, AnotherWindowIsRefused) {
    PageView other(make_temp_dir(), "other");
    ASSERT_TRUE(other.wait_loaded());
    for (const char* key : {"plugin:app|name", "plugin:window|title", "plugin:path|join"}) {
        const std::string answer = call_from(other, key);
        EXPECT_EQ(answer.rfind("403 text/plain", 0), 0u) << key << ": " << answer;
        EXPECT_NE(answer.find("window \"other\""), std::string::npos) << key << ": " << answer;
    }
    EXPECT_EQ(call("plugin:app|name"), "200 application/json \"quorvel\"");
}

TEST_F(BridgeTest, PlainTextBodiesAreArgumentsToo) {
    EXPECT_EQ(call("plugin:path|basename", R"({"path":"/a/b.txt"})", "text/plain"),
              "200 application/json \"b.txt\"");
}

// A size reader answers in device pixels: the window's configured logical size times its scale.
TEST_F(BridgeTest, InnerSizeIsTheWindowSizeInDevicePixels) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(page->gtk_window()));
    int w = 0, h = 0;
    gtk_window_get_size(page->gtk_window(), &w, &h);
    EXPECT_EQ(call("plugin:window|inner_size"),
              "200 application/json {\"width\":" + std::to_string(w * scale) +
                  ",\"height\":" + std::to_string(h * scale) + "}");
}

}  // namespace
}  // namespace pagetest
