// The asset scheme's answers as the page itself sees them, through fetch.
#include <gtest/gtest.h>

#include "shared_page_test.h"

namespace pagetest {
namespace {

class AssetSchemeTest : public SharedPageTest<AssetSchemeTest> {};

struct AssetCase {
    const char* url;
    const char* type;
    const char* body_start;  // what the served bytes begin with
};

// The table covers three spellings of the root, a query and a fragment that must not affect the
// lookup, and %6D, which decodes to "m" and so finds main.js. The last two paths name no file and
// still get the HTML document with status 200 instead of a 404.
TEST_F(AssetSchemeTest, EachAddressServesItsFileWithTypeAndOriginHeader) {
    const AssetCase cases[] = {
        {"quorvel://localhost", "text/html", "<!doctype html>"},
        {"quorvel://localhost/", "text/html", "<!doctype html>"},
        {"quorvel://localhost/index.html", "text/html", "<!doctype html>"},
        {"quorvel://localhost/styles.css?v=2", "text/css", "* {"},
        {"quorvel://localhost/main.js#top", "text/javascript", "const STORAGE_KEY"},
        {"quorvel://localhost/%6Dain.js", "text/javascript", "const STORAGE_KEY"},
        {"quorvel://localhost/upload", "text/html", "<!doctype html>"},
        {"quorvel://localhost/nothing/", "text/html", "<!doctype html>"},
    };
    for (const auto& c : cases) {
        std::string got = page->run("const r = await fetch(" + js_string(c.url) +
                                    ");\n"
                                    "const body = await r.text();\n"
                                    "return [r.status, r.headers.get('content-type'),\n"
                                    "        r.headers.get('access-control-allow-origin'),\n"
                                    "        r.headers.get('content-security-policy'),\n"
                                    "        body.startsWith(" +
                                    js_string(c.body_start) + ")];");
        std::string want =
            std::string("[200,\"") + c.type + "\",\"quorvel://localhost\",null,true]";
        EXPECT_EQ(got, want) << c.url;
    }
}

TEST_F(AssetSchemeTest, DocumentIsTheOneThePageRunsFrom) {
    EXPECT_EQ(page->text("location.href"), "quorvel://localhost");
    EXPECT_EQ(page->text("location.origin"), "quorvel://localhost");
    EXPECT_EQ(page->text("document.title"), "Quorvel");
    EXPECT_EQ(page->eval("window.isSecureContext"), "true");
    // The style sheet and the script both came from the asset scheme.
    EXPECT_EQ(page->eval("getComputedStyle(document.body).backgroundColor"),
              "\"rgb(245, 247, 251)\"");
    // A top-level const is not a property of window, so the bare name is tested; typeof gives
    // "undefined" instead of throwing if the script did not run.
    EXPECT_EQ(page->eval("typeof STORAGE_KEY"), "\"string\"");
}

}  // namespace
}  // namespace pagetest
