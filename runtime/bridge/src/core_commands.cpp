/*
 * Holds the table of core modules and their commands, and builds the text keys that name them. The
 * router walks the table to tell whether a command exists, and core_manifests walks it to make an
 * allow and a deny permission for each command and to gather the D ones into the module's default
 * set. A new row therefore takes effect in both places. It does not supply an implementation: an
 * admitted call to a listed command answers 501 until a handler is stored under its command_key.
 */
#include "runtime/bridge/core_commands.h"

namespace runtime::bridge {
namespace {

// `D` marks the commands that a module's default permission set allows, `N` the others, whose
// permissions exist all the same.
constexpr bool D = true;
constexpr bool N = false;

// All rows are D, so the module's default set allows the whole table.
constexpr CommandSpec kPath[] = {
    {"basename", D}, {"dirname", D},   {"extname", D}, {"is_absolute", D},
    {"join", D},     {"normalize", D}, {"resolve", D}, {"resolve_directory", D},
};

constexpr CommandSpec kEvent[] = {
    {"emit", D},
    {"emit_to", D},
    {"listen", D},
    {"unlisten", D},
};

// Queries such as inner_size are D, while commands that change a window, such as set_size or
// close, are N and need a permission beyond the default set. The exception is
// internal_toggle_maximize, which is D although toggle_maximize is N. Changing a flag here changes
// what every capability that refers to the default set grants.
constexpr CommandSpec kWindow[] = {
    {"available_monitors", D},
    {"center", N},
    {"close", N},
    {"create", N},
    {"current_monitor", D},
    {"cursor_position", D},
    {"destroy", N},
    {"get_all_windows", D},
    {"hide", N},
    {"inner_position", D},
    {"inner_size", D},
    {"internal_toggle_maximize", D},
    {"is_always_on_top", D},
    {"is_closable", D},
    {"is_decorated", D},
    {"is_enabled", D},
    {"is_focused", D},
    {"is_fullscreen", D},
    {"is_maximizable", D},
    {"is_maximized", D},
    {"is_minimizable", D},
    {"is_minimized", D},
    {"is_resizable", D},
    {"is_visible", D},
    {"maximize", N},
    {"minimize", N},
    {"monitor_from_point", D},
    {"outer_position", D},
    {"outer_size", D},
    {"primary_monitor", D},
    {"request_user_attention", N},
    {"scale_factor", D},
    {"set_always_on_bottom", N},
    {"set_always_on_top", N},
    {"set_background_color", N},
    {"set_badge_count", N},
    {"set_badge_label", N},
    {"set_closable", N},
    {"set_content_protected", N},
    {"set_cursor_grab", N},
    {"set_cursor_icon", N},
    {"set_cursor_position", N},
    {"set_cursor_visible", N},
    {"set_decorations", N},
    {"set_effects", N},
    {"set_enabled", N},
    {"set_focus", N},
    {"set_focusable", N},
    {"set_fullscreen", N},
    {"set_icon", N},
    {"set_ignore_cursor_events", N},
    {"set_max_size", N},
    {"set_maximizable", N},
    {"set_min_size", N},
    {"set_minimizable", N},
    {"set_overlay_icon", N},
    {"set_position", N},
    {"set_progress_bar", N},
    {"set_resizable", N},
    {"set_shadow", N},
    {"set_simple_fullscreen", N},
    {"set_size", N},
    {"set_size_constraints", N},
    {"set_skip_taskbar", N},
    {"set_theme", N},
    {"set_title", N},
    {"set_title_bar_style", N},
    {"set_visible_on_all_workspaces", N},
    {"show", N},
    {"start_dragging", N},
    {"start_resize_dragging", N},
    {"theme", D},
    {"title", D},
    {"toggle_maximize", N},
    {"unmaximize", N},
    {"unminimize", N},
};

// The two listings and size queries are not the only D rows: internal_toggle_devtools is in the
// default set too.
constexpr CommandSpec kWebview[] = {
    {"clear_all_browsing_data", N},
    {"create_webview", N},
    {"create_webview_window", N},
    {"get_all_webviews", D},
    {"internal_toggle_devtools", D},
    {"print", N},
    {"reparent", N},
    {"set_webview_auto_resize", N},
    {"set_webview_background_color", N},
    {"set_webview_focus", N},
    {"set_webview_position", N},
    {"set_webview_size", N},
    {"set_webview_zoom", N},
    {"webview_close", N},
    {"webview_hide", N},
    {"webview_position", D},
    {"webview_show", N},
    {"webview_size", D},
};

// default_window_icon is N, so reading that icon takes a permission of its own, unlike name or
// version.
constexpr CommandSpec kApp[] = {
    {"app_hide", N},
    {"app_show", N},
    {"bundle_type", D},
    {"default_window_icon", N},
    {"fetch_data_store_identifiers", N},
    {"identifier", D},
    {"name", D},
    {"register_listener", D},
    {"remove_data_store", N},
    {"remove_listener", D},
    {"set_app_theme", N},
    {"set_dock_visibility", N},
    {"shell_version", D},  // the version of this runtime
    {"version", D},
};

constexpr CommandSpec kImage[] = {
    {"from_bytes", D}, {"from_path", D}, {"new", D}, {"rgba", D}, {"size", D},
};

// The window table also has a close. The two do not clash, because the module is part of the key:
// "plugin:resources|close" against "plugin:window|close".
constexpr CommandSpec kResources[] = {
    {"close", D},
};

// Every row is D, the ones that change menus included, so there is nothing in this module that the
// default set leaves out.
constexpr CommandSpec kMenu[] = {
    {"append", D},
    {"create_default", D},
    {"get", D},
    {"insert", D},
    {"is_checked", D},
    {"is_enabled", D},
    {"items", D},
    {"new", D},
    {"popup", D},
    {"prepend", D},
    {"remove", D},
    {"remove_at", D},
    {"set_accelerator", D},
    {"set_as_app_menu", D},
    {"set_as_help_menu_for_nsapp", D},
    {"set_as_window_menu", D},
    {"set_as_windows_menu_for_nsapp", D},
    {"set_checked", D},
    {"set_enabled", D},
    {"set_icon", D},
    {"set_text", D},
    {"text", D},
};

constexpr CommandSpec kTray[] = {
    {"get_by_id", D},
    {"new", D},
    {"remove_by_id", D},
    {"set_icon", D},
    {"set_icon_as_template", D},
    {"set_menu", D},
    {"set_show_menu_on_left_click", D},
    {"set_temp_dir_path", D},
    {"set_title", D},
    {"set_tooltip", D},
    {"set_visible", D},
};

// Module names must stay unique: the router stops at the first match, and core_manifests keeps the
// first manifest stored under a key. The order here is also the order of the references in the
// core default set.
constexpr ModuleCommands kModules[] = {
    {"path", kPath},           {"event", kEvent}, {"window", kWindow},
    {"webview", kWebview},     {"app", kApp},     {"image", kImage},
    {"resources", kResources}, {"menu", kMenu},   {"tray", kTray},
};

}  // namespace

// The span points into static storage, so callers may keep it, and pointers to its elements, for
// the life of the program.
std::span<const ModuleCommands> core_module_commands() {
    return kModules;
}

// core_manifests files each module's manifest under this key and refers to it by the same text
// from the core default set.
std::string core_manifest_key(std::string_view module) {
    return std::string(kCoreManifest) + ":" + std::string(module);
}

// For example, "window" and "set_size" give "plugin:window|set_size". parse_command_key takes this
// apart again, so both names must keep to ASCII letters, digits, '_' and '-', or a page could not
// call the command.
std::string command_key(std::string_view module, std::string_view command) {
    return "plugin:" + std::string(module) + "|" + std::string(command);
}

}  // namespace runtime::bridge
