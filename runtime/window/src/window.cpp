/*
 * Builds a GTK window around one web view and ties its lifetime to a C++ object. Creation goes
 * from data folder to window properties, web context, view, destroy handler and page load, and
 * shows the window last. The end can come from two sides: the user closes the window and the
 * destroy signal notifies the owner, or the owner deletes the object and the destructor destroys
 * the widget silently. The destroyed flag and the handler id tell these two paths apart.
 */
#include "runtime/window/window.h"

#include "runtime/core/data_dir.h"
#include "web_view.h"

namespace runtime::window {
namespace {
constexpr const char* kLabelKey = "runtime-window-label";
}

Window::~Window() {
    // Disconnecting comes first, or destroying the widget below would call on_destroy() on an
    // object that is already being torn down.
    if (destroy_handler_)
        g_signal_handler_disconnect(window_.get(), destroy_handler_);
    if (!destroyed_ && window_)
        gtk_widget_destroy(window_.get());
}

std::string Window::label_of(WebKitWebView* view) {
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
    return label ? label : "";
}

void Window::on_destroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<Window*>(self);
    // Both fields are set before the callback runs, since it may delete the object; the destructor
    // then finds nothing to disconnect or destroy.
    w->destroyed_ = true;
    // Destroying the window drops its handlers, this one included: nothing is left to disconnect.
    w->destroy_handler_ = 0;
    if (w->on_destroyed_)
        w->on_destroyed_(*w);  // may delete w
}

base::Result<std::unique_ptr<Window>> Window::create(std::shared_ptr<const core::Context> shared,
                                                     const core::WindowConfig& config,
                                                     std::function<void(Window&)> on_destroyed) {
    const core::Context& context = *shared;
    std::optional<std::string> data_dir;
    if (!config.incognito) {
        data_dir = core::web_view_data_dir(context.config, config);
        // Having no folder is not an error: the web context then falls back to the default data
        // manager. The folder is made before any widget, so a failure here leaves nothing to undo.
        if (data_dir) {
            if (auto created = core::create_directory(*data_dir); !created)
                return std::unexpected(created.error());
        }
    }

    std::unique_ptr<Window> w(new Window());
    w->label_ = config.label;
    w->on_destroyed_ = std::move(on_destroyed);
    // GTK drops its own reference to a toplevel when the window is destroyed; this one keeps the
    // pointer valid until ~Window().
    w->window_ = base::GObjectPtr<GtkWidget>::ref(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    GtkWindow* win = GTK_WINDOW(w->window_.get());

    gtk_window_set_title(win, config.title.c_str());
    gtk_window_set_default_size(win, static_cast<int>(config.width),
                                static_cast<int>(config.height));
    gtk_window_set_resizable(win, config.resizable);
    gtk_window_set_decorated(win, config.decorations);
    gtk_window_set_deletable(win, config.closable);
    gtk_window_set_keep_above(win, config.always_on_top);
    gtk_window_set_keep_below(win, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(win, config.skip_taskbar);
    gtk_window_set_accept_focus(win, config.focusable);
    gtk_window_set_focus_on_map(win, config.focus);
    if (config.center)
        gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    // Both coordinates are needed; one alone is ignored.
    if (config.x && config.y)
        gtk_window_move(win, static_cast<int>(*config.x), static_cast<int>(*config.y));
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry g{};
        int hints = 0;
        // A missing side gets a bound that does not restrict it. With only a maximum width of 800,
        // the maximum is 800 by 32767 and no minimum hint is set.
        if (config.min_width || config.min_height) {
            g.min_width = static_cast<int>(config.min_width.value_or(0));
            g.min_height = static_cast<int>(config.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            g.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
            g.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(win, nullptr, &g, static_cast<GdkWindowHints>(hints));
    }

    // A window without an icon of its own shows the program's default icon, straight from the
    // compiled-in pixels.
    const core::RgbaImage& icon = context.default_window_icon;
    // The cast makes the product a size_t, so large dimensions do not wrap at 32 bits. A 32 by 16
    // icon needs 2048 bytes; on a mismatch the window simply gets no icon.
    if (!icon.rgba.empty() && icon.rgba.size() == size_t{icon.width} * icon.height * 4) {
        // The pixbuf borrows the pixels and has no release function, so the shared context has to
        // outlive it. Each row is width times 4 bytes, 128 for a width of 32.
        w->icon_ = base::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
            icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
            static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
        gtk_window_set_icon(win, w->icon_.get());
    }

    w->web_context_ = make_web_context(shared, data_dir, config.incognito);
    w->web_view_ = make_web_view(w->web_context_.get(), config, context.config.engine);
    // The label must be in place before the page loads, because commands from the page are matched
    // to their window through it. The view owns the copy and frees it with g_free.
    g_object_set_data_full(G_OBJECT(w->web_view_.get()), kLabelKey, g_strdup(config.label.c_str()),
                           g_free);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->web_view_.get()));
    // The engine no longer hands the page files dropped from the desktop (see file_drop.h), so
    // the runtime does.
    if (config.desktop_drops_to_page) {
        w->file_drop_ = std::make_unique<drop::FileDrop>(w->web_view_.get());
    }
    // The raw pointer stays good when the unique_ptr is returned, since only ownership moves and
    // the object keeps its address.
    w->destroy_handler_ = g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());

    webkit_web_view_load_uri(w->web_view_.get(), start_url(context.config, config).c_str());
    // Showing a window does not show its children, so the view is shown separately, even when the
    // window itself stays hidden.
    gtk_widget_show(GTK_WIDGET(w->web_view_.get()));
    // Requested before the window is shown, so that it can appear in this state instead of
    // changing after it is mapped.
    if (config.maximized)
        gtk_window_maximize(win);
    if (config.fullscreen)
        gtk_window_fullscreen(win);
    if (config.visible)
        gtk_widget_show(GTK_WIDGET(win));
    return w;
}

}  // namespace runtime::window
