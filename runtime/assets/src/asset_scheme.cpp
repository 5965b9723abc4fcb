/*
 * Answers page requests on the program's asset scheme from the assets in a shared context.
 * Registration hands WebKit a heap-held shared pointer to that context. Each request reads it,
 * resolves its address to a status, body and type, and passes these on with the headers to send.
 * The page origin is allowed to read every answer, errors included.
 */
#include "runtime/assets/asset_scheme.h"

#include "runtime/assets/asset_resolver.h"
#include "runtime/assets/scheme_response.h"

namespace runtime::assets {
namespace {

using SharedContext = std::shared_ptr<const core::Context>;

void on_asset_request(WebKitURISchemeRequest* request, gpointer user_data) {
    const core::Context& context = **static_cast<const SharedContext*>(user_data);
    const std::string origin = context.config.page_origin();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    AssetResponse r = resolve_asset(uri ? uri : "", origin, context.assets);
    for (const auto& line : r.fallbacks)
        g_debug("%s", line.c_str());

    HeaderList headers;
    // The configured extra headers go only on a 200 answer; any other status carries just its type
    // and the origin permission.
    if (r.status == 200) {
        for (const auto& [name, value] : context.config.security.extra_headers)
            headers.emplace_back(name, value);
        headers.emplace_back("Access-Control-Allow-Origin", origin);
        headers.emplace_back("Content-Type", r.content_type);
    } else {
        headers.emplace_back("Content-Type", r.content_type);
        headers.emplace_back("Access-Control-Allow-Origin", origin);
    }
    finish_scheme_request(request, r.status, std::move(r.body), headers);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context,
                           std::shared_ptr<const core::Context> context) {
    // Copied first, because the context is moved away in the next call while the name is needed
    // again after it.
    const std::string scheme = context->config.asset_scheme;
    webkit_web_context_register_uri_scheme(
        web_context, scheme.c_str(), on_asset_request, new SharedContext(std::move(context)),
        [](gpointer shared) { delete static_cast<SharedContext*>(shared); });
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context), scheme.c_str());
}

}  // namespace runtime::assets
