// A bridge call whose body is still being read when its web view goes away: the read is
// cancelled, and the call ends without an answer, without a crash and without a warning.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "runtime/bridge/module_registry.h"
#include "runtime/window/module.h"

namespace pagetest {
namespace {

// Collects what GLib and the libraries on it log at warning level and above while it lives.
class LoggedWarnings {
  public:
    LoggedWarnings() {
        previous_ = g_log_set_default_handler(
            [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self) {
                if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
                    static_cast<LoggedWarnings*>(self)->seen_.push_back(
                        std::string(domain ? domain : "") + ": " + (message ? message : ""));
            },
            this);
    }
    ~LoggedWarnings() { g_log_set_default_handler(previous_, nullptr); }
    LoggedWarnings(const LoggedWarnings&) = delete;
    LoggedWarnings& operator=(const LoggedWarnings&) = delete;

    const std::vector<std::string>& seen() const { return seen_; }

  private:
    GLogFunc previous_ = nullptr;
    std::vector<std::string> seen_;
};

// A call with a body of `body_bytes` (the arguments object's one member); not awaited.
std::string call_script(const std::string& key, std::size_t body_bytes) {
    return "fetch('ipc://localhost/' + encodeURIComponent(" + js_string(key) +
           "), {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{\"a\":\"' + "
           "'x'.repeat(" +
           std::to_string(body_bytes) + ") + '\"}'})";
}

// The same call awaited: "<status> <body>".
std::string call_answer(const std::string& key, std::size_t body_bytes) {
    return "(async () => { const r = await " + call_script(key, body_bytes) +
           "; return r.status + ' ' + await r.text(); })()";
}

// Whether a call's body read waits on the view: each pending read hangs the cancelling of its
// read on the view's "destroy" signal.
bool body_read_pending(WebKitWebView* view) {
    return g_signal_handler_find(view, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_FUNC),
                                 g_signal_lookup("destroy", GTK_TYPE_WIDGET), 0, nullptr,
                                 reinterpret_cast<gpointer>(g_cancellable_cancel), nullptr) != 0;
}

TEST(IpcBodyCancel, AViewDestroyedWhileBodiesAreReadEndsItsCallsQuietly) {
    for (const runtime::window::Module& m : runtime::window::core_modules())
        runtime::bridge::mark_module_registered(m.name);
    LoggedWarnings warnings;
    {
        auto page = std::make_unique<PageView>();
        ASSERT_TRUE(page->wait_loaded());
        // A call that has ended leaves nothing hooked on the view.
        ASSERT_EQ(page->text(call_answer("plugin:app|name", 200 * 1024)), "200 \"quorvel\"");
        ASSERT_FALSE(body_read_pending(page->web_view()));
        // Bodies of many chunks (one of them over the size limit, read up to the limit), each
        // read a chunk a turn of the main loop.
        std::string script;
        for (std::size_t bytes : {1000u * 1024, 1000u * 1024, 2048u * 1024})
            script += call_script("plugin:app|name", bytes) + ".catch(() => {});";
        webkit_web_view_evaluate_javascript(page->web_view(), script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        ASSERT_TRUE(spin_until([&] { return body_read_pending(page->web_view()); }));
        page.reset();
    }
    // Another view's call is answered: by then the first view's reads have long ended.
    PageView other;
    ASSERT_TRUE(other.wait_loaded());
    EXPECT_EQ(other.text(call_answer("plugin:app|name", 10)), "200 \"quorvel\"");
    EXPECT_EQ(warnings.seen(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pagetest
