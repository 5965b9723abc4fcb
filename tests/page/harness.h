// A test bench for the page in the real engine: a real window and web view on the program's own
// web-context set-up (asset scheme, storage folder) showing the compiled-in page, and a local HTTP
// server that records every request and answers as each case scripts it.
#pragma once

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/gobject_ptr.h"
#include "runtime/core/context.h"
#include "runtime/window/window.h"

namespace pagetest {

// Runs the default main loop until `done` or the timeout; returns whether `done` became true.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 10000);
// Runs the main loop for a while (to let stray events arrive).
void spin_for(int ms);

// A new empty folder under the system's temporary folder, removed when the process ends.
std::string make_temp_dir();

// JSON text for a string, for building scripts: js_string("a\"b") == "\"a\\\"b\"".
std::string js_string(std::string_view text);

// The program's page in a real main window, storing its data in `data_dir`; `window_label`
// gives the window another label than the configured "main".
class PageView {
  public:
    explicit PageView(const std::string& data_dir = make_temp_dir(),
                      const std::string& window_label = "main");
    ~PageView();

    // Waits until the page (document, style sheet and script) has loaded.
    bool wait_loaded(int timeout_ms = 10000);
    // Navigates the view to `url` and waits for the load to finish.
    bool load(const std::string& url);

    // Evaluates `body` as the body of an async function (so `await` works and `return` gives
    // the result) and returns the result as JSON text; "" for undefined. A thrown error
    // is returned as {"error": "<its text>"}.
    std::string run(const std::string& body, int timeout_ms = 10000);
    // Shorthand for an expression: run("return (" + expr + ");").
    std::string eval(const std::string& expr, int timeout_ms = 10000);
    // The expression's value as text (String(value)); "error: ..." when it throws.
    std::string text(const std::string& expr, int timeout_ms = 10000);
    // Waits until the expression is truthy.
    bool wait_for(const std::string& expr, int timeout_ms = 10000);

    WebKitWebView* web_view() const { return window_->web_view(); }
    GtkWindow* gtk_window() const { return window_->gtk_window(); }
    const std::string& data_dir() const { return data_dir_; }
    const runtime::core::Context& context() const { return *context_; }

    // Answers the web view's next file-chooser requests with these paths (empty: cancel).
    // Without a script the dialog would open on screen; tests always set one.
    void answer_file_chooser(std::vector<std::string> paths);
    int file_chooser_requests() const { return chooser_requests_; }

  private:
    std::string call(const std::string& body, bool as_json, int timeout_ms);

    std::string data_dir_;
    std::shared_ptr<const runtime::core::Context> context_;
    std::unique_ptr<runtime::window::Window> window_;
    bool loaded_ = false;
    gulong load_handler_ = 0, chooser_handler_ = 0;
    std::vector<std::string> chooser_paths_;
    int chooser_requests_ = 0;
};

struct RecordedPart {
    std::string name, filename, content_type, body;
    bool has_filename = false;
};

struct RecordedRequest {
    std::string method, path, query;  // query: the raw text after "?", "" when none
    bool has_query = false;           // whether the "?" was sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<RecordedPart> parts;                  // for multipart/form-data bodies
    std::string header(std::string_view name) const;  // "" when absent
};

// How the server answers one request.
struct Reply {
    enum class Mode { Answer, Hold, Break };
    int status = 200;
    std::string body = "{}";
    std::string content_type = "application/json";
    bool cors = true;  // send Access-Control-Allow-Origin for the page origin
    Mode mode = Mode::Answer;
    static Reply json(int status, std::string body) { return {status, std::move(body)}; }
    static Reply text(int status, std::string body) {
        return {status, std::move(body), "text/plain"};
    }
    static Reply hold() { return {200, "", "text/plain", true, Mode::Hold}; }
    static Reply broken() { return {200, "", "text/plain", true, Mode::Break}; }
};

class RecordingServer {
  public:
    // Listens on `port` of 127.0.0.1 (0: a free one). A fixed port may be taken: see listening().
    explicit RecordingServer(std::string allowed_origin = "quorvel://localhost", unsigned port = 0);
    bool listening() const { return port_ != 0; }
    ~RecordingServer();

    std::string url() const;  // "http://127.0.0.1:<port>"
    unsigned port() const { return port_; }

    // The answer for requests to `path` (exact match); answers queue up and are used in order,
    // the last one staying for later requests. Unscripted paths get 200 "{}".
    void script(const std::string& path, Reply reply);
    void script(const std::string& path, std::vector<Reply> replies);
    void clear();  // forgets the scripts and the recorded requests

    const std::vector<RecordedRequest>& requests() const { return requests_; }
    // The requests to `path`, of any method or only of `method`.
    std::vector<RecordedRequest> requests_to(std::string_view path,
                                             std::string_view method = "") const;
    bool wait_for_requests(size_t count, int timeout_ms = 10000);

    // Answers every held request with `reply`.
    void release_held(const Reply& reply = Reply::json(200, "{}"));
    size_t held() const { return held_.size(); }

  private:
    static void handle(SoupServer*, SoupServerMessage*, const char*, GHashTable*, gpointer);
    void respond(SoupServerMessage* msg, const Reply& reply);

    std::string allowed_origin_;
    base::GObjectPtr<SoupServer> server_;
    unsigned port_ = 0;
    std::map<std::string, std::vector<Reply>> scripts_;
    std::vector<RecordedRequest> requests_;
    std::vector<base::GObjectPtr<SoupServerMessage>> held_;
};

}  // namespace pagetest
