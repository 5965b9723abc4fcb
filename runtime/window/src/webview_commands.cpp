/*
 * Answers page scripts that ask which web views exist and where one sits in its window. The size
 * and position readers first resolve the target view from the call and pass a failed lookup on as
 * the command's error; the listing needs no target. Measurements are taken from GTK in logical
 * pixels at the time of the call and go out with the widget's scale factor, so nothing is cached.
 */
#include "webview_commands.h"

#include "runtime/bridge/core_commands.h"
#include "window_lookup.h"

namespace runtime::window {
namespace {

base::Result<LabelledWindow> target_of(const bridge::Invocation& call) {
    return command_target(call, "web view");
}

// Each window holds one web view, which carries the window's label.
bridge::CommandResult get_all_webviews(const bridge::Invocation&) {
    std::vector<base::JsonNodePtr> views;
    for (const LabelledWindow& w : labelled_windows()) {
        std::vector<std::pair<std::string, base::JsonNodePtr>> m;
        m.emplace_back("label", base::json_string(w.label));
        m.emplace_back("windowLabel", base::json_string(w.label));
        views.push_back(base::json_object(std::move(m)));
    }
    return base::json_array(std::move(views));
}

bridge::CommandResult webview_size(const bridge::Invocation& call) {
    auto target = target_of(call);
    if (!target)
        return std::unexpected(target.error());
    GtkWidget* view = GTK_WIDGET(target.value().view);
    // A view allocated 800 by 600 on a display with scale factor 2 is reported as 1600 by 1200.
    return scaled_pair("width", gtk_widget_get_allocated_width(view), "height",
                       gtk_widget_get_allocated_height(view), gtk_widget_get_scale_factor(view));
}

bridge::CommandResult webview_position(const bridge::Invocation& call) {
    auto target = target_of(call);
    if (!target)
        return std::unexpected(target.error());
    GtkWidget* view = GTK_WIDGET(target.value().view);
    int x = 0, y = 0;
    // Maps the view's top left corner into the window's coordinates. If either widget is not
    // realized, GTK stores nothing and the answer stays at 0, 0.
    gtk_widget_translate_coordinates(view, GTK_WIDGET(target.value().window), 0, 0, &x, &y);
    return scaled_pair("x", x, "y", y, gtk_widget_get_scale_factor(view));
}

}  // namespace

void add_webview_commands(bridge::CommandHandlers& handlers) {
    handlers[bridge::command_key("webview", "get_all_webviews")] = get_all_webviews;
    handlers[bridge::command_key("webview", "webview_size")] = webview_size;
    handlers[bridge::command_key("webview", "webview_position")] = webview_position;
}

}  // namespace runtime::window
