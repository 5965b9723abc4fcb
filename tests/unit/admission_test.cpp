// Admission of bridge calls against Quorvel's capability set and against hand-made tables.
#include <gtest/gtest.h>

#include <string>

#include "capability_grant.h"
#include "runtime/bridge/admission.h"
#include "runtime/bridge/capability_resolver.h"
#include "runtime/bridge/manifests.h"

namespace {

using runtime::bridge::Admission;
constexpr const char* kOrigin = "quorvel://localhost";

// No row expects Denied: a key that is in no table and a caller that no entry matches both come
// out as NotAllowed. Denied needs an entry in the denied table, which the next test supplies.
TEST(Admission, QuorvelCapabilitySet) {
    auto set = quorvel::make_capability_set();
    ASSERT_TRUE(set) << set.error().message;
    struct Case {
        const char* key;
        const char* origin;
        const char* window;
        Admission expected;
    } cases[] = {
        {"plugin:window|title", kOrigin, "main", Admission::Admitted},
        {"plugin:app|version", kOrigin, "main", Admission::Admitted},
        {"plugin:path|join", kOrigin, "main", Admission::Admitted},
        // In the tables although no tray module is registered.
        {"plugin:tray|new", kOrigin, "main", Admission::Admitted},
        // The manifest has "allow-set-title", but the default set does not include it.
        {"plugin:window|set_title", kOrigin, "main", Admission::NotAllowed},
        {"plugin:webview|create_webview_window", kOrigin, "main", Admission::NotAllowed},
        {"plugin:app|app_hide", kOrigin, "main", Admission::NotAllowed},
        // Another window: "main" is an exact pattern, not a prefix.
        {"plugin:window|title", kOrigin, "other", Admission::NotAllowed},
        {"plugin:window|title", kOrigin, "main2", Admission::NotAllowed},
        {"plugin:window|title", kOrigin, "mai", Admission::NotAllowed},
        {"plugin:window|title", kOrigin, "Main", Admission::NotAllowed},
        {"plugin:window|title", kOrigin, "", Admission::NotAllowed},
        {"plugin:path|basename", kOrigin, "*", Admission::NotAllowed},
        // Remote or look-alike origins.
        {"plugin:window|title", "http://127.0.0.1:8080", "main", Admission::NotAllowed},
        {"plugin:window|title", "https://example.com", "main", Admission::NotAllowed},
        {"plugin:window|title", "quorvel://localhost:1", "main", Admission::NotAllowed},
        {"plugin:window|title", "quorvel://evil", "main", Admission::NotAllowed},
        {"plugin:window|title", "null", "main", Admission::NotAllowed},
        {"plugin:window|title", "", "main", Admission::NotAllowed},
        // Keys that are in no table.
        {"plugin:window|no_such_command", kOrigin, "main", Admission::NotAllowed},
        {"plugin:foo|bar", kOrigin, "main", Admission::NotAllowed},
        {"greet", kOrigin, "main", Admission::NotAllowed},
        {"plugin:window|title ", kOrigin, "main", Admission::NotAllowed},
    };
    for (const Case& c : cases) {
        // The one label fills both the window and the web-view field, so a row such as "main2"
        // cannot be admitted through either of them.
        runtime::bridge::Caller caller{c.origin, c.window, c.window};
        // The key is looked up as exact text. The last row differs from an admitted one by a
        // trailing space alone and is refused.
        EXPECT_EQ(runtime::bridge::admit(set.value(), c.key, caller, kOrigin), c.expected)
            << c.key << " from " << c.origin << " in " << c.window;
    }
}

// A hand-made grant that exercises what Quorvel's does not: wildcards, web-view patterns,
// remote pages and the denied table, which wins over the allowed one.
TEST(Admission, DeniedTableFirstThenAllowed) {
    // The references below are resolved through these manifests, so each must name a permission
    // that exists there; an unknown one makes resolve_capabilities fail and the test stop at its
    // ASSERT.
    runtime::core::Manifests manifests = runtime::bridge::core_manifests();
    runtime::bridge::Capability local_all;
    // Matching either the window or the web view is enough: "main" does not fit "tool-*", yet its
    // web view "pane1" fits "pane?" and is admitted. The star may stand for nothing, so "tool-"
    // matches, while the question mark takes exactly one character, so "pane" and "pane12" fail.
    local_all.windows = {"tool-*"};
    local_all.webviews = {"pane?"};
    // set_title has to be granted by name, because the default set leaves it out.
    local_all.permissions = {"core:window:default", "core:window:allow-set-title"};
    runtime::bridge::Capability deny_title;
    // "tool-secret" also fits "tool-*", so title has a matching entry in both tables and the
    // answer is Denied. The denial covers that one command: inner_size in the same window stays
    // Admitted.
    deny_title.windows = {"tool-secret"};
    deny_title.permissions = {"core:window:deny-title"};
    runtime::bridge::Capability remote;
    remote.context = runtime::core::ExecutionContext::remote_matching("https://*.example.com");
    remote.windows = {"main"};
    remote.permissions = {"core:app:allow-version"};
    // The three capabilities share one set, but each entry keeps its own context and patterns. The
    // remote page in "tool-a" therefore gains nothing from local_all's window pattern.
    auto set = runtime::bridge::resolve_capabilities(manifests, {{local_all, deny_title, remote}});
    ASSERT_TRUE(set) << set.error().message;

    struct Case {
        const char* key;
        const char* origin;
        const char* window;
        const char* webview;
        Admission expected;
    } cases[] = {
        {"plugin:window|title", kOrigin, "tool-a", "x", Admission::Admitted},
        {"plugin:window|set_title", kOrigin, "tool-", "x", Admission::Admitted},
        {"plugin:window|title", kOrigin, "tool-secret", "x", Admission::Denied},
        {"plugin:window|inner_size", kOrigin, "tool-secret", "x", Admission::Admitted},
        {"plugin:window|title", kOrigin, "main", "pane1", Admission::Admitted},
        {"plugin:window|title", kOrigin, "main", "pane12", Admission::NotAllowed},
        {"plugin:window|title", kOrigin, "toolbox", "pane", Admission::NotAllowed},
        {"plugin:app|version", "https://a.example.com", "main", "", Admission::Admitted},
        {"plugin:app|version", "https://example.com", "main", "", Admission::NotAllowed},
        {"plugin:app|version", kOrigin, "main", "", Admission::NotAllowed},
        {"plugin:window|title", "https://a.example.com", "tool-a", "", Admission::NotAllowed},
    };
    for (const Case& c : cases) {
        // Window and web view are separate here, unlike in the first test, so a row can show which
        // of the two patterns matched.
        runtime::bridge::Caller caller{c.origin, c.window, c.webview};
        EXPECT_EQ(runtime::bridge::admit(set.value(), c.key, caller, kOrigin), c.expected)
            << c.key << " from " << c.origin << " in " << c.window << "/" << c.webview;
    }
}

}  // namespace
