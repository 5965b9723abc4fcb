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
    for (LabelledWindow& w : labelled_windows())
        if (w.label == label)
            return w;
    return {"", nullptr, nullptr};
}

}  // namespace runtime::window
