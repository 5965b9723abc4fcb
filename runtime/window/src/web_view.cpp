/*
 * Prepares what a window needs to show a page: its start address, a web context with storage and
 * private schemes, and a view with its settings applied. Memory limits are set before the
 * processes they govern start, and the schemes are registered before the context is returned, so
 * the order inside make_web_context() matters. The view is then created on that context, and the
 * caller does the loading. Engine-wide switches come from the program's configuration, while
 * developer tools and the user agent come from the window's record.
 */
#include "web_view.h"

#include <memory>

#include "ipc_commands.h"
#include "runtime/assets/asset_scheme.h"
#include "runtime/bridge/ipc_scheme.h"
#include "runtime/window/window.h"

namespace runtime::window {

namespace {

using MemoryPressureSettingsPtr =
    base::Owner<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;

// Memory-pressure settings with the engine's defaults where `limit_mib` or `poll_s` is 0; null
// when both are, so that the engine keeps its own.
MemoryPressureSettingsPtr memory_pressure(unsigned limit_mib, double poll_s) {
    // A negative interval counts as unset too. With a limit of 300 and an interval of 0, only the
    // limit is written and the engine's polling interval stays.
    if (!limit_mib && poll_s <= 0)
        return nullptr;
    MemoryPressureSettingsPtr s(webkit_memory_pressure_settings_new());
    if (limit_mib)
        webkit_memory_pressure_settings_set_memory_limit(s.get(), limit_mib);
    if (poll_s > 0)
        webkit_memory_pressure_settings_set_poll_interval(s.get(), poll_s);
    return s;
}

}  // namespace

std::string start_url(const core::Config& config, const core::WindowConfig& window) {
    std::string origin = config.page_origin();
    if (window.url == "index.html")
        return origin;
    // An address such as "about:blank" has no "://" and goes on to the join, which keeps it as it
    // is because it carries its own scheme.
    if (window.url.find("://") != std::string::npos)
        return window.url;  // an external address
    base::GCharPtr joined(g_uri_resolve_relative((origin + "/").c_str(), window.url.c_str(),
                                                 G_URI_FLAGS_NONE, nullptr));
    return joined ? std::string(joined.get()) : origin;
}

base::GObjectPtr<WebKitWebContext> make_web_context(std::shared_ptr<const core::Context> context,
                                                    const std::optional<std::string>& data_dir,
                                                    bool incognito) {
    // Refers into the shared context, so it may be used only while a shared pointer keeps that
    // context alive.
    const core::EngineConfig& engine = context->config.engine;
    // The network process reads its settings when it starts, which is after this.
    if (auto network =
            memory_pressure(engine.network_process_memory_limit_mib, engine.memory_poll_interval_s))
        webkit_website_data_manager_set_memory_pressure_settings(network.get());
    base::GObjectPtr<WebKitWebsiteDataManager> manager;
    // Incognito wins over a folder: even if `data_dir` is set, nothing is written to it. With
    // neither, the manager stays null.
    if (incognito) {
        manager = base::GObjectPtr<WebKitWebsiteDataManager>::adopt(
            webkit_website_data_manager_new_ephemeral());
    } else if (data_dir) {
        manager = base::GObjectPtr<WebKitWebsiteDataManager>::adopt(
            webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                            "base-cache-directory", data_dir->c_str(), nullptr));
        // WebKit keeps cookies in memory unless it is given a file for them; the base data
        // directory alone does not make them last.
        std::string cookies = *data_dir + "/cookies";
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(manager.get()), cookies.c_str(),
            WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
    }
    auto web_pressure =
        memory_pressure(engine.web_process_memory_limit_mib, engine.memory_poll_interval_s);
    // Both properties are construct-only; a null value leaves the engine's default.
    auto web_context = base::GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                     "memory-pressure-settings", web_pressure.get(), nullptr)));
    if (engine.single_document_cache)
        webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_set_spell_checking_enabled(web_context.get(), engine.spell_checking);
    assets::register_asset_scheme(web_context.get(), context);
    // The shared pointer is moved in this last call, after the asset scheme has been given it and
    // `engine` has been read for the last time. Window::label_of lets the bridge find the calling
    // window's label from its view.
    bridge::register_ipc_scheme(web_context.get(), std::move(context), implemented_commands(),
                                &Window::label_of);
    return web_context;
}

base::GObjectPtr<WebKitWebView> make_web_view(WebKitWebContext* web_context,
                                              const core::WindowConfig& window,
                                              const core::EngineConfig& engine) {
    // A new widget starts with a floating reference, hence ref() here, where the context and the
    // data manager, which are plain objects, use adopt().
    auto view = base::GObjectPtr<WebKitWebView>::ref(
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr)));
    WebKitSettings* settings = webkit_web_view_get_settings(view.get());
    webkit_settings_set_enable_developer_extras(settings, window.devtools.value_or(false));
    webkit_settings_set_enable_javascript(settings, TRUE);
    // Only the "off" case is written; otherwise the engine keeps its own policy instead of being
    // forced to accelerate.
    if (!engine.hardware_acceleration)
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, engine.webgl);
    webkit_settings_set_enable_webaudio(settings, engine.webaudio);
    webkit_settings_set_enable_media(settings, engine.media);
    // These features have switches of their own, so they are turned off one by one. With media on,
    // they keep the engine's defaults and are not forced on.
    if (!engine.media) {
        webkit_settings_set_enable_mediasource(settings, FALSE);
        webkit_settings_set_enable_encrypted_media(settings, FALSE);
        webkit_settings_set_enable_media_capabilities(settings, FALSE);
        webkit_settings_set_enable_media_stream(settings, FALSE);
        webkit_settings_set_enable_webrtc(settings, FALSE);
    }
    webkit_settings_set_enable_page_cache(settings, engine.page_cache);
    webkit_settings_set_enable_fullscreen(settings, engine.fullscreen);
    if (window.user_agent)
        webkit_settings_set_user_agent(settings, window.user_agent->c_str());
    return view;
}

}  // namespace runtime::window
