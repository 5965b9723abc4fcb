/*
 * Serves the IPC scheme of a WebKit web context: reads a request's body without blocking, passes
 * the call to answer_call and finishes the request with the reply. on_ipc_request builds a
 * PendingCall and probes the body, start_reading takes the stream, and read_next and on_chunk
 * alternate until the body ends, fails or grows too large; answer then replies. One step at a time
 * owns the PendingCall, and it crosses the GLib callback as a raw pointer. After each wait the
 * cancellable is tested before anything else, because the calling web view may be gone.
 */
#include "runtime/bridge/ipc_scheme.h"

#include <libsoup/soup.h>

#include "base/gobject_ptr.h"
#include "body_probe.h"
#include "runtime/assets/scheme_response.h"
#include "runtime/bridge/ipc_request.h"
#include "runtime/bridge/ipc_router.h"
#include "runtime/bridge/module_registry.h"

namespace runtime::bridge {
namespace {

// The most that one read returns, and so the most that is read beyond kMaxIpcBody before a body is
// found too large.
constexpr gsize kReadChunk = 64 * 1024;

// What every call on one web context answers with.
struct Scheme {
    std::shared_ptr<const core::Context> context;
    // Held by reference, so the map must outlive the scheme's registration and any call still
    // pending. Handlers added to it later are seen as well.
    const CommandHandlers& commands;
    ViewLabel label_of;
};
using SharedScheme = std::shared_ptr<const Scheme>;

// One call whose body is being read. The read is cancelled when the calling web view is
// destroyed, and the call then ends without an answer; the handler that cancels goes with the
// cancellable.
struct PendingCall {
    SharedScheme scheme;
    base::GObjectPtr<GCancellable> cancellable;
    // A reference of its own, since the request must last beyond the callback that delivered it.
    base::GObjectPtr<WebKitURISchemeRequest> request;
    base::GObjectPtr<GInputStream> body_stream;
    // What has been read so far, never more than kMaxIpcBody bytes.
    std::string body;
    bool too_large = false;
    base::Result<void> body_read;  // fails when the body could not be taken or read
};

// The Origin header takes precedence; without one the origin comes from the URL the view shows.
// With neither, the result is an empty string.
std::string caller_origin(WebKitURISchemeRequest* request, WebKitWebView* view) {
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        const char* origin = soup_message_headers_get_one(headers, "Origin");
        if (origin && *origin)
            return origin;
    }
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? origin_of(uri) : "";
}

void answer(std::unique_ptr<PendingCall> pending) {
    WebKitURISchemeRequest* request = pending->request.get();
    const core::Context& context = *pending->scheme->context;
    // These go out with error answers too: without the allowed origin, a page calling across
    // origins could not read even the status or the message.
    assets::HeaderList headers{{"Access-Control-Allow-Origin", context.config.page_origin()},
                               {"Access-Control-Allow-Methods", "POST"},
                               {"Access-Control-Allow-Headers", "Content-Type"}};
    // The call never gets to the router in this case, as its arguments are unknown.
    if (!pending->body_read) {
        headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        assets::finish_scheme_request(
            request, 400,
            "the request body could not be read: " + pending->body_read.error().message, headers);
        return;
    }
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const std::string label = view ? pending->scheme->label_of(view) : "";
    const std::string origin = caller_origin(request, view);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);

    IpcCall call;
    // A request without a known method counts as GET, which the router refuses with 405.
    call.method = method ? method : "GET";
    call.uri = uri ? uri : "";
    call.origin = origin;
    call.window = label;
    call.webview = label;  // a window holds one web view, which carries the window's label
    call.body = pending->body;
    call.body_too_large = pending->too_large;
    call.web_view = view;
    // The command runs to its end inside this call, on the thread that delivered the body.
    IpcAnswer a = answer_call(context, registered_modules(), pending->scheme->commands, call);
    headers.emplace_back("Content-Type", a.content_type);
    assets::finish_scheme_request(request, a.status, std::move(a.body), headers);
}

void read_next(std::unique_ptr<PendingCall> pending);

void on_chunk(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the ownership that read_next released, so every return below either passes the
    // call on or frees it.
    std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
    base::GErrorPtr error;
    // Finishing comes before the cancel test, so that the chunk or the error is collected and
    // freed in either case.
    base::GBytesPtr chunk(
        g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, out(error)));
    // The calling web view is gone (its engine page and web context may be too): nobody waits
    // for an answer, and the request is let go unanswered.
    if (g_cancellable_is_cancelled(pending->cancellable.get()))
        return;
    if (!chunk) {
        pending->body_read = base::fail(error ? error->message : "unknown error");
        answer(std::move(pending));
        return;
    }
    gsize size = 0;
    const auto* data_ptr = static_cast<const char*>(g_bytes_get_data(chunk.get(), &size));
    if (size == 0) {  // end of the body
        answer(std::move(pending));
        return;
    }
    // Tested before appending, so a body of exactly kMaxIpcBody bytes is accepted: with 10 bytes
    // of room left, a chunk of 10 fits and one of 11 sets too_large. The rest is left unread, and
    // the router words the refusal.
    if (pending->body.size() + size > kMaxIpcBody) {
        pending->too_large = true;
        answer(std::move(pending));
        return;
    }
    pending->body.append(data_ptr, size);
    read_next(std::move(pending));
}

void read_next(std::unique_ptr<PendingCall> pending) {
    // Both pointers are fetched before the call below, because release empties pending and the
    // order in which arguments are evaluated is not fixed.
    GInputStream* stream = pending->body_stream.get();
    GCancellable* cancellable = pending->cancellable.get();
    // GIO calls on_chunk once for each read, also after a cancel, so the released PendingCall
    // always finds its owner again.
    g_input_stream_read_bytes_async(stream, kReadChunk, G_PRIORITY_DEFAULT, cancellable, on_chunk,
                                    pending.release());
}

void start_reading(std::unique_ptr<PendingCall> pending) {
    pending->body_stream = base::GObjectPtr<GInputStream>::adopt(
        webkit_uri_scheme_request_get_http_body(pending->request.get()));
    // No stream means no body. The call goes on with empty text, which parse_arguments takes as an
    // empty object.
    if (!pending->body_stream) {
        answer(std::move(pending));
        return;
    }
    read_next(std::move(pending));
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto pending = std::make_unique<PendingCall>();
    // Copying the shared pointer keeps the Scheme alive for this call even if the web context goes
    // first and deletes its own copy.
    pending->scheme = *static_cast<const SharedScheme*>(user_data);
    pending->request = base::GObjectPtr<WebKitURISchemeRequest>::ref(request);
    pending->cancellable = base::GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    // The swapped connection passes the cancellable as first argument, which is what
    // g_cancellable_cancel expects.
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
        // Disconnected by GLib when the cancellable is finalised with the call.
        g_signal_connect_object(view, "destroy", G_CALLBACK(g_cancellable_cancel),
                                pending->cancellable.get(), G_CONNECT_SWAPPED);
    // Fetched before the lambda's capture moves pending away. It stays valid, since the
    // cancellable moves along with the call.
    GCancellable* cancellable = pending->cancellable.get();
    // Taking a body the engine cannot hand over would end the program: see body_probe.h.
    probe_request_body(request, cancellable,
                       [pending = std::move(pending)](base::Result<void> taken) mutable {
                           // Returning drops pending and with it the request, the same silent end
                           // as in on_chunk.
                           if (g_cancellable_is_cancelled(pending->cancellable.get()))
                               return;
                           if (!taken) {
                               pending->body_read = std::move(taken);
                               answer(std::move(pending));
                               return;
                           }
                           start_reading(std::move(pending));
                       });
}

}  // namespace

void register_ipc_scheme(WebKitWebContext* web_context,
                         std::shared_ptr<const core::Context> context,
                         const CommandHandlers& commands, ViewLabel label_of) {
    auto scheme = std::make_shared<const Scheme>(Scheme{std::move(context), commands, label_of});
    // WebKit keeps one heap-allocated shared pointer as user data and deletes it through the
    // destroy callback.
    webkit_web_context_register_uri_scheme(
        web_context, kIpcScheme, on_ipc_request, new SharedScheme(std::move(scheme)),
        [](gpointer shared) { delete static_cast<SharedScheme*>(shared); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    // Registered as secure, the scheme is not blocked as mixed content on an HTTPS page; CORS
    // enabled lets pages of another origin call it, subject to the headers that answer sends.
    webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
}

}  // namespace runtime::bridge
