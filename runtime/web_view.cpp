/*
 * Works out where a window keeps its data and which address it opens, then builds the WebKit
 * context and the view on top of it. The context has to exist first, because the view takes it as
 * a construction property. Both private schemes are registered before the context is handed back,
 * so a view made on it can load app pages from its first request. Nothing here starts a load.
 */
#include "web_view.h"

#include "asset_scheme.h"
#include "data_dir.h"
#include "ipc_scheme.h"

namespace runtime {

std::optional<std::string> web_view_data_dir(const Config& config, const WindowConfig& window) {
    // A folder set on the window is used as given, without the identifier that is appended to the
    // environment's base folder.
    if (window.data_directory)
        return window.data_directory;
    std::optional<std::string> base = local_data_dir_from_environment();
    if (!base)
        return std::nullopt;
    return *base + "/" + config.identity.identifier;
}

std::string start_url(const Config& config, const WindowConfig& window) {
    std::string origin = config.page_origin();
    if (window.url == "index.html")
        return origin;
    if (window.url.find("://") != std::string::npos)
        return window.url;  // an external address
    GCharPtr joined(g_uri_resolve_relative((origin + "/").c_str(), window.url.c_str(),
                                           G_URI_FLAGS_NONE, nullptr));
    return joined ? std::string(joined.get()) : origin;
}

GObjectPtr<WebKitWebContext> make_web_context(const Context& context,
                                              const std::optional<std::string>& data_dir,
                                              bool incognito) {
    // Stays null for a window that is neither incognito nor given a folder; the context is then
    // built with WebKit's default data manager.
    GObjectPtr<WebKitWebsiteDataManager> manager;
    if (incognito) {
        manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
            webkit_website_data_manager_new_ephemeral());
    } else if (data_dir) {
        manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
            webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                            "base-cache-directory", data_dir->c_str(), nullptr));
        std::string cookies = *data_dir + "/cookies";
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
    }
    auto web_context = manager
                           ? GObjectPtr<WebKitWebContext>::adopt(
                                 webkit_web_context_new_with_website_data_manager(manager.get()))
                           : GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
    register_asset_scheme(web_context.get(), context);
    register_ipc_scheme(web_context.get(), context);
    return web_context;
}

GObjectPtr<WebKitWebView> make_web_view(WebKitWebContext* web_context, const WindowConfig& window) {
    auto view = GObjectPtr<WebKitWebView>::ref(
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr)));
    WebKitSettings* settings = webkit_web_view_get_settings(view.get());
    webkit_settings_set_enable_developer_extras(settings, window.devtools.value_or(false));
    webkit_settings_set_enable_javascript(settings, TRUE);
    if (window.user_agent)
        webkit_settings_set_user_agent(settings, window.user_agent->c_str());
    return view;
}

}  // namespace runtime
