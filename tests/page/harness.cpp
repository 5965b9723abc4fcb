/*
 * Drives a real web view by turning GLib's default main loop: signals and script results arrive
 * only while a wait spins it. PageView opens the first configured window on its own data folder,
 * and two signal handlers note finished loads and answer file choosers. The script methods all go
 * through call(), which wraps the text in an async function and spins until a callback has stored
 * the answer. Failures in set-up abort the process, while script failures come back as text.
 */
#include "harness.h"

#include <glib/gstdio.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "app_config.h"
#include "base/json.h"

namespace pagetest {

using base::GCharPtr;
using base::GErrorPtr;
using base::GObjectPtr;

bool spin_until(const std::function<bool()>& done, int timeout_ms) {
    // The clock counts microseconds, so 5000 ms adds 5,000,000; the product is taken in 64 bits so
    // that a long timeout cannot overflow an int.
    gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (!done()) {
        if (g_get_monotonic_time() > deadline)
            return false;
        // Wake up at least every 10 ms so that the deadline is noticed.
        guint tick = g_timeout_add(
            10, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // When another event woke the loop, the tick is still pending and is dropped here, or
        // ticks would pile up. One that fired has already removed itself, and removing it again by
        // id would log a warning, hence the look-up.
        if (GSource* s = g_main_context_find_source_by_id(nullptr, tick))
            g_source_destroy(s);
    }
    return true;
}

void spin_for(int ms) {
    spin_until([] { return false; }, ms);
}

namespace {
std::vector<std::string>& made_dirs() {
    static std::vector<std::string> dirs;
    return dirs;
}
}  // namespace

std::string make_temp_dir() {
    static bool registered = [] {
        made_dirs();  // constructed first, so that it outlives the clean-up below
        std::atexit([] {
            // With an error code, a failed removal does not throw; an exception leaving an exit
            // handler would terminate the process.
            std::error_code ignored;
            for (const auto& dir : made_dirs())
                std::filesystem::remove_all(dir, ignored);
        });
        return true;
    }();
    (void)registered;
    base::GErrorPtr error;
    base::GCharPtr dir(g_dir_make_tmp("quorvel-test-XXXXXX", base::out(error)));
    if (!dir) {
        g_printerr("cannot make a temporary folder: %s\n", error ? error->message : "");
        std::abort();
    }
    made_dirs().push_back(dir.get());
    return dir.get();
}

std::string js_string(std::string_view text) {
    return base::json_quote(text);
}

// ---------------------------------------------------------------------------------------------

PageView::PageView(const std::string& data_dir, const std::string& window_label)
    : data_dir_(data_dir) {
    auto made = quorvel::make_context();
    if (!made) {
        g_printerr("cannot build the context: %s\n", made.error().message.c_str());
        std::abort();
    }
    context_ = std::make_shared<const runtime::core::Context>(std::move(made).value());
    runtime::core::WindowConfig config = context_->config.windows.at(0);
    config.data_directory = data_dir_;
    config.label = window_label;
    auto created = runtime::window::Window::create(context_, config, nullptr);
    if (!created) {
        g_printerr("cannot open the page: %s\n", created.error().message.c_str());
        std::abort();
    }
    window_ = std::move(created).value();
    load_handler_ =
        g_signal_connect(web_view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_FINISHED)
                                 static_cast<PageView*>(self)->loaded_ = true;
                         }),
                         this);
    chooser_handler_ = g_signal_connect(
        web_view(), "run-file-chooser",
        G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer p) -> gboolean {
            auto* self = static_cast<PageView*>(p);
            self->chooser_requests_++;
            // The paths are not used up: later requests get the same answer until
            // answer_file_chooser() replaces it.
            if (self->chooser_paths_.empty()) {
                webkit_file_chooser_request_cancel(request);
            } else {
                std::vector<const char*> files;
                for (const auto& f : self->chooser_paths_)
                    files.push_back(f.c_str());
                files.push_back(nullptr);
                webkit_file_chooser_request_select_files(request, files.data());
            }
            return TRUE;
        }),
        this);
}

PageView::~PageView() {
    if (!window_)
        return;
    GObject* view = G_OBJECT(web_view());
    // Both handlers hold a bare pointer to this object, so they go before the view's teardown can
    // emit more signals.
    g_signal_handler_disconnect(view, load_handler_);
    g_signal_handler_disconnect(view, chooser_handler_);
    g_object_add_weak_pointer(view, reinterpret_cast<gpointer*>(&view));
    window_.reset();
    // The engine lets go of the view once its pending work is done; the next test starts after.
    spin_until([&] { return view == nullptr; }, 5000);
    // After a timeout the view still knows the address of this local variable and would write to
    // it once the destructor has returned.
    if (view)
        g_object_remove_weak_pointer(view, reinterpret_cast<gpointer*>(&view));
    // Handles what is ready without blocking; the cap of 1000 ends the loop even if sources stay
    // ready.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

bool PageView::wait_loaded(int timeout_ms) {
    return spin_until([this] { return loaded_; }, timeout_ms);
}

bool PageView::load(const std::string& url) {
    // Cleared before the request, or the previous load's flag would end the wait at once.
    loaded_ = false;
    webkit_web_view_load_uri(web_view(), url.c_str());
    return wait_loaded();
}

void PageView::answer_file_chooser(std::vector<std::string> paths) {
    chooser_paths_ = std::move(paths);
}

std::string PageView::call(const std::string& body, bool as_json, int timeout_ms) {
    struct Call {
        bool done = false;
        std::string result;
    };
    // Shared with the callback, which may run after a timed-out wait has given up.
    auto call = std::make_shared<Call>();
    // Errors are caught in the page so that their own text comes back.
    std::string finish =
        as_json ? "__r === undefined ? undefined : JSON.stringify(__r)" : "String(__r)";
    // The line break after the body keeps a trailing // comment in it from swallowing the wrapper.
    // For the expression 'a', eval() gives "a" with its quotes, while text() gives the bare
    // letter.
    std::string wrapped =
        "try { const __r = await (async () => {\n" + body + "\n})(); return " + finish +
        "; } catch (e) { return " +
        (as_json ? "JSON.stringify({error: String(e)})" : "'error: ' + String(e)") + "; }";
    webkit_web_view_call_async_javascript_function(
        web_view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
            // Takes over the heap-allocated shared_ptr passed as user data, so the callback's
            // share is released on every path.
            std::unique_ptr<std::shared_ptr<Call>> holder(static_cast<std::shared_ptr<Call>*>(p));
            Call& c = **holder;
            base::GErrorPtr error;
            auto value = base::GObjectPtr<JSCValue>::adopt(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res,
                                                                      base::out(error)));
            // No value means the script failed outside its own try, for instance on a syntax error
            // in the body. An undefined result is a value but not a string, so the result stays
            // empty.
            if (!value) {
                c.result = std::string("{\"error\":") +
                           js_string(error ? error->message : "unknown") + "}";
            } else if (jsc_value_is_string(value.get())) {
                base::GCharPtr s(jsc_value_to_string(value.get()));
                c.result = s.get();
            }
            c.done = true;
        },
        new std::shared_ptr<Call>(call));
    if (!spin_until([&] { return call->done; }, timeout_ms))
        return "{\"error\":\"timed out\"}";
    return call->result;
}

std::string PageView::run(const std::string& body, int timeout_ms) {
    return call(body, true, timeout_ms);
}

std::string PageView::eval(const std::string& expr, int timeout_ms) {
    return call("return (" + expr + ");", true, timeout_ms);
}

std::string PageView::text(const std::string& expr, int timeout_ms) {
    return call("return (" + expr + ");", false, timeout_ms);
}

bool PageView::wait_for(const std::string& expr, int timeout_ms) {
    gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (g_get_monotonic_time() < deadline) {
        // An expression that throws, say on an element not there yet, gives an error object
        // instead of "true" and is tried again after 20 ms.
        if (eval("!!(" + expr + ")") == "true")
            return true;
        spin_for(20);
    }
    return false;
}

}  // namespace pagetest
