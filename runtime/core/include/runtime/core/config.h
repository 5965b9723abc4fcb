// The settings a program hands to the runtime. Every field has the runtime's default; a program
// fills in what differs. Plain data: no GTK.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace runtime::core {

struct Identity {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;  // reverse-domain form, e.g. "com.example.app"
    std::optional<std::string> main_binary_name;
};

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url =
        "index.html";  // an app page joined onto the page origin, "index.html" = origin
    std::string title = "app";
    double width = 800, height = 600;  // logical pixels
    std::optional<double> x, y;        // unset: the window manager places the window
    bool center = false;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool decorations = true, shadow = true;
    bool visible = true, focus = true, focusable = true;
    bool fullscreen = false, maximized = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
    bool skip_taskbar = false, content_protected = false;
    // Files dropped from the desktop reach the page's drop handlers as a file input would give
    // them (the runtime hands them over, see runtime/drop/file_drop.h); off, the engine's own
    // drop handling stays as it is.
    bool desktop_drops_to_page = false;
    std::optional<std::string> user_agent;
    bool incognito = false;
    std::optional<std::string> data_directory;  // unset: the identifier's folder
    std::optional<bool> devtools;
    bool zoom_hotkeys_enabled = false;
};

// How the web engine runs the program's pages. Each default is the engine's own; a program whose
// pages need less turns off what they never use.
struct EngineConfig {
    // Composite the page through OpenGL as the engine chooses (with no GPU: Mesa's software
    // renderer); off, the engine paints the page in software straight into the window.
    bool hardware_acceleration = true;
    // Size the memory and disk caches for one local document, not for browsing many sites.
    bool single_document_cache = false;
    bool webgl = true;
    bool webaudio = true;
    // Audio and video elements, media sources, encrypted media, camera and microphone, WebRTC.
    bool media = true;
    // Keep pages left by back/forward navigation alive for going back.
    bool page_cache = true;
    bool spell_checking = false;
    bool fullscreen = true;  // the element fullscreen API
    // Memory-pressure handling of the web processes and of the network process: the memory each
    // may use before it frees caches, in MiB (0: the engine's default, the machine's memory), and
    // how often the engine looks at it, in seconds (0: the engine's default).
    unsigned web_process_memory_limit_mib = 0;
    unsigned network_process_memory_limit_mib = 0;
    double memory_poll_interval_s = 0;
};

// Environment variables that carry the settings the engine and the toolkit read only from the
// environment, as name and value. With hardware acceleration off: GTK opens the display without
// its OpenGL set-up (GDK_GL=disable) and the engine skips its DMA-BUF renderer, whose set-up would
// load the OpenGL driver in the program's own process to no use (both are read at start).
std::vector<std::pair<std::string, std::string>> engine_environment(const EngineConfig& engine);

// The engine settings as lines of "name: value", for benchmarks and reports.
std::string describe(const EngineConfig& engine);

struct SecurityConfig {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool dangerous_disable_asset_csp_modification = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    bool isolation_pattern = false;
    std::vector<std::string> inline_capabilities;
    std::map<std::string, std::string> extra_headers;  // added to every asset response
};

struct AppFlags {
    bool with_global_bridge = false;
    bool enable_gtk_app_id = false;
    bool macos_private_api = false;
    bool tray_icon = false;
};

struct BuildConfig {
    std::string frontend_dist;
    std::optional<std::string> dev_url, before_dev, before_build, before_bundle;
    std::vector<std::string> features;
};

struct BundleConfig {
    bool active = false;
    std::string targets = "all";
    std::vector<std::string> icons;
    // The installer kind this build of the program was made for ("deb", "rpm"); unset when it
    // runs as built. The bridge's bundle_type command reports it.
    std::optional<std::string> bundle_type;
};

struct Config {
    Identity identity;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    AppFlags app;
    BuildConfig build;
    BundleConfig bundle;
    EngineConfig engine;
    std::map<std::string, std::string> plugins;  // per-module settings, by module name
    // The private scheme that serves the asset table; the page origin is "<scheme>://localhost".
    std::string asset_scheme = "app";

    std::string page_origin() const { return asset_scheme + "://localhost"; }
};

}  // namespace runtime::core
