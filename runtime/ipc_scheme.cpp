/*
 * Answers every request on the ipc scheme with a plain-text 404 that names the command key taken
 * from the address. Registration hands WebKit the context, and the handler gets it back as user
 * data with each request.
 */
#include "ipc_scheme.h"

#include "asset_resolver.h"
#include "scheme_response.h"

namespace runtime {
namespace {

void on_ipc_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const auto& context = *static_cast<const Context*>(user_data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string key = requested_path(uri ? uri : "", "ipc://localhost");
    // No module offers a command yet: every call is answered as not found.
    finish_scheme_request(request, 404, "command " + key + " not found",
                          {{"Access-Control-Allow-Origin", context.config.page_origin()},
                           {"Content-Type", "text/plain"}});
}

}  // namespace

void register_ipc_scheme(WebKitWebContext* web_context, const Context& context) {
    // The context goes in as a bare pointer without a destroy notify, so WebKit does not free it.
    webkit_web_context_register_uri_scheme(web_context, kIpcScheme, on_ipc_request,
                                           const_cast<Context*>(&context), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context), kIpcScheme);
}

}  // namespace runtime
