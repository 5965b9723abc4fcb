/*
 * Lists the GTK top-level windows that hold a labelled web view and picks one by label. Commands
 * enter through command_target, which settles the label and hands it to find_window, and that
 * walks a fresh list from labelled_windows. Nothing is cached between calls.
 */
#include "window_lookup.h"

#include "base/owner.h"
#include "runtime/window/window.h"

namespace runtime::window {

std::vector<LabelledWindow> labelled_windows() {
    std::vector<LabelledWindow> found;
    base::GListPtr toplevels(gtk_window_list_toplevels());  // the list is ours, the windows not
    for (GList* l = toplevels.get(); l; l = l->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
        if (!child || !WEBKIT_IS_WEB_VIEW(child))
            continue;
        std::string label = Window::label_of(WEBKIT_WEB_VIEW(child));
        if (!label.empty())
            found.push_back({std::move(label), GTK_WINDOW(l->data), WEBKIT_WEB_VIEW(child)});
    }
    return found;
}

LabelledWindow find_window(std::string_view label) {
    // An empty label matches nothing, since labelled_windows leaves unlabelled views out.
    for (LabelledWindow& w : labelled_windows())
        if (w.label == label)
            return w;
    return {"", nullptr, nullptr};
}

base::Result<LabelledWindow> command_target(const bridge::Invocation& call, std::string_view kind) {
    auto label = bridge::string_argument(call.args, "label");
    if (!label)
        return std::unexpected(label.error());
    // An explicit empty "label" is not replaced by the calling window, so it ends in the not-found
    // error.
    const std::string wanted = label.value().value_or(std::string(call.window));
    LabelledWindow found = find_window(wanted);
    if (!found.window)
        return base::fail(std::string(kind) + " \"" + wanted + "\" not found");
    return found;
}

base::JsonNodePtr scaled_pair(const char* first, int a, const char* second, int b, int scale) {
    std::vector<std::pair<std::string, base::JsonNodePtr>> m;
    // Widened before multiplying, so a large int cannot overflow; 800 at scale 2 gives 1600.
    m.emplace_back(first, base::json_int(std::int64_t{a} * scale));
    m.emplace_back(second, base::json_int(std::int64_t{b} * scale));
    return base::json_object(std::move(m));
}

}  // namespace runtime::window
