/*
 * Builds the compiled-in settings and gathers them, with the package data, into one runtime
 * context. make_context calls make_config, which in turn embeds engine_config; main also calls
 * engine_config directly before the context exists, so both uses get the same values. The version
 * is parsed and the capabilities are resolved here, and a failure in either is returned as an
 * error instead of a context.
 */
#include "app_config.h"

#include "asset_data.h"
#include "base/version.h"
#include "capability_grant.h"

namespace quorvel {

runtime::core::EngineConfig engine_config() {
    // One small page of forms: painted in software, a single-document cache, none of the
    // engine's media, graphics or navigation features (README, "Engine settings").
    runtime::core::EngineConfig engine;
    engine.hardware_acceleration = false;
    engine.single_document_cache = true;
    engine.webgl = false;
    engine.webaudio = false;
    engine.media = false;
    engine.page_cache = false;
    engine.fullscreen = false;
    return engine;
}

runtime::core::Config make_config() {
    runtime::core::Config c;
    c.identity.product_name = "quorvel";
    c.identity.version = std::string(base::kVersion);
    c.identity.identifier = "com.kelbo.quorvel";
    c.asset_scheme = kAssetScheme;

    runtime::core::WindowConfig main;
    // The capability's window list refers to this label: "main" here must match the name in
    // granted_capabilities, or the window falls outside the grant.
    main.label = "main";
    main.create = true;
    main.url = "index.html";
    main.title = "Quorvel";
    main.width = 980;
    main.height = 760;
    main.center = false;
    main.resizable = main.maximizable = main.minimizable = main.closable = true;
    main.decorations = main.shadow = true;
    main.visible = main.focus = main.focusable = true;
    main.desktop_drops_to_page = true;
    main.incognito = false;
    main.zoom_hotkeys_enabled = false;
    c.windows.push_back(main);

    c.engine = engine_config();

    // No content security policy, no extra headers, no local-file asset protocol.
    c.security = {};
    c.app.with_global_bridge = false;
    c.app.enable_gtk_app_id = false;
    c.app.macos_private_api = false;
    c.app.tray_icon = false;
    c.build.frontend_dist = "../frontend";
    c.bundle.active = true;
    c.bundle.targets = "all";
    c.bundle.icons = {"icons/icon.ico"};
#ifdef QUORVEL_BUNDLE_TYPE
    c.bundle.bundle_type = QUORVEL_BUNDLE_TYPE;  // set when the build makes a .deb or an .rpm
#endif
    return c;
}

base::Result<runtime::core::Context> make_context() {
    runtime::core::Context ctx;
    ctx.config = make_config();
    auto version = runtime::core::parse_semver(base::kVersion);
    // Tested before *version is read below; an unparsable version ends the build here, before the
    // assets are gathered.
    if (!version)
        return base::fail("invalid package version \"" + std::string(base::kVersion) + "\"");
    ctx.package_info = {"quorvel", *version, "", "", "quorvel"};
    ctx.assets = asset_table();
    ctx.default_window_icon = default_window_icon();
    auto capabilities = make_capability_set();
    if (!capabilities)
        return base::fail("invalid capability set: " + capabilities.error().message);
    // value() on the moved result yields an rvalue, so the set can be moved into the context
    // rather than copied.
    ctx.capabilities = std::move(capabilities).value();
    return ctx;
}

}  // namespace quorvel
