/*
 * Lets page scripts read the state of a window and its monitors, and toggle its maximized state.
 * Most commands are small functions over a resolved target: a shared wrapper finds the window,
 * passes on a failed lookup, and otherwise returns the function's JSON. The monitor search by
 * point takes arguments of its own, so it resolves its target itself. Values are read from GTK,
 * GDK or the configuration on every call, and lengths are converted from logical pixels with a
 * scale factor on the way out.
 */
#include "window_commands.h"

#include <gtk/gtk.h>

#include "base/gobject_ptr.h"
#include "runtime/bridge/core_commands.h"
#include "window_lookup.h"

namespace runtime::window {
namespace {

// Lives for one command only: the call is held by reference, and the window and the configuration
// record are borrowed.
struct Target {
    const bridge::Invocation& call;
    GtkWindow* window;
    const core::WindowConfig* config;  // null for a window that is not in the configuration
    int scale;
};

base::Result<Target> target_of(const bridge::Invocation& call) {
    auto found = command_target(call, "window");
    if (!found)
        return std::unexpected(found.error());
    const core::WindowConfig* config = nullptr;
    // The loop does not stop at a match, so if two records share a label the later one is used.
    // Without a match the pointer stays null, which the readers of `config` have to check.
    for (const core::WindowConfig& c : call.context.config.windows)
        if (c.label == found->label)
            config = &c;
    return Target{call, found->window, config,
                  gtk_widget_get_scale_factor(GTK_WIDGET(found->window))};
}

base::JsonNodePtr size_json(int width, int height, int scale) {
    return scaled_pair("width", width, "height", height, scale);
}

base::JsonNodePtr position_json(int x, int y, int scale) {
    return scaled_pair("x", x, "y", y, scale);
}

GdkWindowState state_of(GtkWindow* window) {
    // The GdkWindow exists only once the widget is realized. Before that no flag is set, so every
    // has_state() question is answered false.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

// The window's frame (decorations included) in logical pixels; the window's own rectangle when
// it is not realized yet.
GdkRectangle frame_of(GtkWindow* window) {
    GdkRectangle r{};
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window))) {
        gdk_window_get_frame_extents(gdk, &r);
    } else {
        gtk_window_get_position(window, &r.x, &r.y);
        gtk_window_get_size(window, &r.width, &r.height);
    }
    return r;
}

// A null monitor becomes JSON null, so callers can pass on a failed GDK lookup unchecked.
base::JsonNodePtr monitor_json(GdkMonitor* monitor) {
    if (!monitor)
        return base::json_null();
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    // The work area leaves out panels and docks. With a 1920 by 1080 monitor at scale 2 and a 32
    // pixel panel on top, the size is 3840 by 2160, while the work area starts at y 64 and is 3840
    // by 2096.
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    // GDK may not know the model; the name is then null, not an empty string.
    const char* model = gdk_monitor_get_model(monitor);
    std::vector<std::pair<std::string, base::JsonNodePtr>> area;
    area.emplace_back("position", position_json(work.x, work.y, scale));
    area.emplace_back("size", size_json(work.width, work.height, scale));
    std::vector<std::pair<std::string, base::JsonNodePtr>> m;
    m.emplace_back("name", model ? base::json_string(model) : base::json_null());
    m.emplace_back("size", size_json(geometry.width, geometry.height, scale));
    m.emplace_back("position", position_json(geometry.x, geometry.y, scale));
    m.emplace_back("scaleFactor", base::json_double(scale));
    m.emplace_back("workArea", base::json_object(std::move(area)));
    return base::json_object(std::move(m));
}

GdkDisplay* display_of(const Target& t) {
    return gtk_widget_get_display(GTK_WIDGET(t.window));
}

base::JsonNodePtr theme_of(const Target& t) {
    GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(t.window));
    gboolean prefer_dark = FALSE;
    gchar* raw_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &raw_name, nullptr);
    // g_object_get() returns a copy of the string, which this pointer frees.
    base::GCharPtr name(raw_name);
    // Lowered so that the suffix test ignores case: "Adwaita-dark" and "Adwaita:Dark" count as
    // dark, "Darkroom" as light. The preference flag alone is enough for dark, whatever the theme
    // is called. A missing name is treated as empty.
    base::GCharPtr lower(g_ascii_strdown(name ? name.get() : "", -1));
    const bool dark = prefer_dark || g_str_has_suffix(lower.get(), "-dark") ||
                      g_str_has_suffix(lower.get(), ":dark");
    return base::json_string(dark ? "dark" : "light");
}

base::JsonNodePtr all_monitors(const Target& t) {
    GdkDisplay* display = display_of(t);
    std::vector<base::JsonNodePtr> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        monitors.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return base::json_array(std::move(monitors));
}

base::JsonNodePtr cursor_position(const Target& t) {
    GdkSeat* seat = gdk_display_get_default_seat(display_of(t));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0, y = 0;
    // Without a seat or a pointer device the answer is 0, 0 and not an error.
    if (pointer)
        gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x, y, t.scale);
}

// The target is not used, but run() still resolves it first, so a failed lookup fails this command
// as well.
base::JsonNodePtr all_windows(const Target&) {
    std::vector<base::JsonNodePtr> labels;
    for (const LabelledWindow& w : labelled_windows())
        labels.push_back(base::json_string(w.label));
    return base::json_array(std::move(labels));
}

base::JsonNodePtr toggle_maximize(const Target& t) {
    // A window that cannot be resized is left alone, and the script gets the same null answer as
    // after a toggle.
    if (gtk_window_get_resizable(t.window)) {
        if (gtk_window_is_maximized(t.window))
            gtk_window_unmaximize(t.window);
        else
            gtk_window_maximize(t.window);
    }
    return base::json_null();
}

bool has_state(const Target& t, GdkWindowState flag) {
    return state_of(t.window) & flag;
}

// Runs a reader on the target window.
template <base::JsonNodePtr (*Reader)(const Target&)>
bridge::CommandResult run(const bridge::Invocation& call) {
    // The reader is a template argument, so each instantiation is a plain function with the
    // signature the command table needs. Readers run only after a successful lookup and need not
    // check the window.
    auto target = target_of(call);
    if (!target)
        return std::unexpected(target.error());
    return Reader(target.value());
}

base::JsonNodePtr title(const Target& t) {
    // GTK returns null for a window whose title was never set.
    const char* text = gtk_window_get_title(t.window);
    return base::json_string(text ? text : "");
}

base::JsonNodePtr scale_factor(const Target& t) {
    return base::json_double(t.scale);
}
base::JsonNodePtr is_always_on_top(const Target& t) {
    // Reports the state GDK was told of, not the configured wish, which a window manager may
    // ignore.
    return base::json_bool(has_state(t, GDK_WINDOW_STATE_ABOVE));
}
base::JsonNodePtr is_closable(const Target& t) {
    return base::json_bool(gtk_window_get_deletable(t.window));
}
base::JsonNodePtr is_decorated(const Target& t) {
    return base::json_bool(gtk_window_get_decorated(t.window));
}
base::JsonNodePtr is_enabled(const Target& t) {
    return base::json_bool(gtk_widget_get_sensitive(GTK_WIDGET(t.window)));
}
base::JsonNodePtr is_focused(const Target& t) {
    return base::json_bool(gtk_window_is_active(t.window));
}
base::JsonNodePtr is_fullscreen(const Target& t) {
    return base::json_bool(has_state(t, GDK_WINDOW_STATE_FULLSCREEN));
}
base::JsonNodePtr is_maximizable(const Target& t) {
    // Both conditions must hold: a resizable window configured as not maximizable gives false. For
    // a window outside the configuration, being resizable decides alone.
    return base::json_bool(gtk_window_get_resizable(t.window) &&
                           (!t.config || t.config->maximizable));
}
base::JsonNodePtr is_maximized(const Target& t) {
    return base::json_bool(gtk_window_is_maximized(t.window));
}
base::JsonNodePtr is_minimizable(const Target& t) {
    // Answered from the configuration alone, true for a window that has no record there.
    return base::json_bool(!t.config || t.config->minimizable);
}
base::JsonNodePtr is_minimized(const Target& t) {
    return base::json_bool(has_state(t, GDK_WINDOW_STATE_ICONIFIED));
}
base::JsonNodePtr is_resizable(const Target& t) {
    return base::json_bool(gtk_window_get_resizable(t.window));
}
base::JsonNodePtr is_visible(const Target& t) {
    // This is the widget's own shown flag, so a minimized window still counts as visible.
    return base::json_bool(gtk_widget_get_visible(GTK_WIDGET(t.window)));
}

base::JsonNodePtr inner_size(const Target& t) {
    int w = 0, h = 0;
    // Excludes the window manager's decorations, unlike outer_size(), which measures the whole
    // frame.
    gtk_window_get_size(t.window, &w, &h);
    return size_json(w, h, t.scale);
}

base::JsonNodePtr outer_size(const Target& t) {
    GdkRectangle r = frame_of(t.window);
    return size_json(r.width, r.height, t.scale);
}

base::JsonNodePtr inner_position(const Target& t) {
    int x = 0, y = 0;
    // The origin is that of the window's content in screen coordinates. Before the window is
    // realized there is no such origin, and GTK's idea of the position stands in.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.window)))
        gdk_window_get_origin(gdk, &x, &y);
    else
        gtk_window_get_position(t.window, &x, &y);
    return position_json(x, y, t.scale);
}

base::JsonNodePtr outer_position(const Target& t) {
    GdkRectangle r = frame_of(t.window);
    return position_json(r.x, r.y, t.scale);
}

base::JsonNodePtr current_monitor(const Target& t) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.window));
    // A window that is not realized is on no monitor yet, so the answer is null.
    return monitor_json(gdk ? gdk_display_get_monitor_at_window(display_of(t), gdk) : nullptr);
}

base::JsonNodePtr primary_monitor(const Target& t) {
    // GDK returns null when no monitor is marked as primary, and so does the command.
    return monitor_json(gdk_display_get_primary_monitor(display_of(t)));
}

// The monitor whose area (in device pixels) holds the point {x, y}; null when none does.
bridge::CommandResult monitor_from_point(const bridge::Invocation& call) {
    // Needed only for its display, yet a failed lookup ends the command before the arguments are
    // read.
    auto target = target_of(call);
    if (!target)
        return std::unexpected(target.error());
    auto x = bridge::number_argument(call.args, "x");
    if (!x)
        return std::unexpected(x.error());
    auto y = bridge::number_argument(call.args, "y");
    if (!y)
        return std::unexpected(y.error());
    // An absent argument arrives as an empty value, not as an error. It has to be caught here,
    // because the loop below dereferences both.
    if (!x.value() || !y.value())
        return base::fail("arguments \"x\" and \"y\" are required");
    GdkDisplay* display = display_of(target.value());
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g{};
        gdk_monitor_get_geometry(monitor, &g);
        const double s = gdk_monitor_get_scale_factor(monitor);
        const double px = *x.value(), py = *y.value();
        // The left and top edges belong to the monitor, the right and bottom ones do not, so
        // neighbours never both claim a point. With two 1920 wide monitors side by side at scale
        // 1, x 1919 is on the first and x 1920 on the second. At scale 2 the first would cover x 0
        // up to, but not including, 3840.
        if (px >= g.x * s && px < (g.x + g.width) * s && py >= g.y * s && py < (g.y + g.height) * s)
            return monitor_json(monitor);
    }
    return base::json_null();
}

}  // namespace

void add_window_commands(bridge::CommandHandlers& handlers) {
    // Names are given without the module part, which is added when the table is copied below; a
    // new reader has to be listed here to be callable.
    const std::pair<const char*, bridge::CommandHandler> commands[] = {
        {"available_monitors", run<all_monitors>},
        {"current_monitor", run<current_monitor>},
        {"cursor_position", run<cursor_position>},
        {"get_all_windows", run<all_windows>},
        {"inner_position", run<inner_position>},
        {"inner_size", run<inner_size>},
        {"internal_toggle_maximize", run<toggle_maximize>},
        {"is_always_on_top", run<is_always_on_top>},
        {"is_closable", run<is_closable>},
        {"is_decorated", run<is_decorated>},
        {"is_enabled", run<is_enabled>},
        {"is_focused", run<is_focused>},
        {"is_fullscreen", run<is_fullscreen>},
        {"is_maximizable", run<is_maximizable>},
        {"is_maximized", run<is_maximized>},
        {"is_minimizable", run<is_minimizable>},
        {"is_minimized", run<is_minimized>},
        {"is_resizable", run<is_resizable>},
        {"is_visible", run<is_visible>},
        {"monitor_from_point", monitor_from_point},
        {"outer_position", run<outer_position>},
        {"outer_size", run<outer_size>},
        {"primary_monitor", run<primary_monitor>},
        {"scale_factor", run<scale_factor>},
        {"theme", run<theme_of>},
        {"title", run<title>},
    };
    // The name "title" is stored under the key "plugin:window|title". Assignment replaces a
    // handler already stored under the same key.
    for (const auto& [name, handler] : commands)
        handlers[bridge::command_key("window", name)] = handler;
}

}  // namespace runtime::window
