// A desktop-style drag source for the drag-and-drop tests: a window whose one widget drags the
// given files as text/uri-list, the way a file manager does (or, with --text, plain text).
//
//   drag_source [--at X,Y] [--text TEXT] [PATH or URI]...
//
// A PATH is offered as its file:// URI; an argument with "://" is offered as it stands. Once
// the window is on screen it prints "ready X Y W H" (the widget's place on the screen); during
// a drag, "accepted" once the window under the pointer has said it takes the drop; after each
// drag, "drag-end". It runs until it is killed.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/gobject_ptr.h"

namespace {

struct Source {
    std::vector<std::string> uris;
    std::string text;
    bool as_text = false;
    GtkWidget* area = nullptr;
};

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
    auto* s = static_cast<Source*>(p);
    if (s->as_text) {
        gtk_selection_data_set_text(data, s->text.c_str(), -1);
        return;
    }
    std::vector<gchar*> uris;
    for (auto& u : s->uris)
        uris.push_back(u.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
}

gboolean report_ready(gpointer p) {
    auto* s = static_cast<Source*>(p);
    GdkWindow* window = gtk_widget_get_window(s->area);
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    GtkAllocation a;
    gtk_widget_get_allocation(s->area, &a);
    std::printf("ready %d %d %d %d\n", x + a.x, y + a.y, a.width, a.height);
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    Source source;
    int at_x = 0, at_y = 0;
    bool placed = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--at" && i + 1 < argc) {
            placed = std::sscanf(argv[++i], "%d,%d", &at_x, &at_y) == 2;
        } else if (arg == "--text" && i + 1 < argc) {
            source.as_text = true;
            source.text = argv[++i];
        } else if (arg.find("://") != std::string::npos) {
            source.uris.push_back(arg);
        } else {
            base::GCharPtr uri(g_filename_to_uri(arg.c_str(), nullptr, nullptr));
            if (!uri) {
                std::fprintf(stderr, "drag_source: not an absolute path: %s\n", arg.c_str());
                return 2;
            }
            source.uris.emplace_back(uri.get());
        }
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 160, 120);
    if (placed)
        gtk_window_move(GTK_WINDOW(window), at_x, at_y);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    source.area = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(source.area), gtk_label_new("drag me"));
    gtk_container_add(GTK_CONTAINER(window), source.area);
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    if (source.as_text) {
        gtk_target_list_add_text_targets(targets, 0);
    } else {
        gtk_target_list_add_uri_targets(targets, 0);
    }
    gtk_drag_source_set(source.area, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_set_target_list(source.area, targets);
    gtk_target_list_unref(targets);
    g_signal_connect(source.area, "drag-data-get", G_CALLBACK(on_data_get), &source);
    // The target's answer to the drag's position: until it comes, a release cancels the drag.
    g_signal_connect(
        source.area, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer) {
            g_signal_connect(context, "action-changed",
                             G_CALLBACK(+[](GdkDragContext* c, GdkDragAction action, gpointer) {
                                 if (action == 0 || g_object_get_data(G_OBJECT(c), "accepted"))
                                     return;
                                 g_object_set_data(G_OBJECT(c), "accepted", c);
                                 std::printf("accepted\n");
                                 std::fflush(stdout);
                             }),
                             nullptr);
        }),
        nullptr);
    g_signal_connect(source.area, "drag-end",
                     G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                         std::printf("drag-end\n");
                         std::fflush(stdout);
                     }),
                     nullptr);
    // Ready once the window is mapped and has been drawn, so that a pointer press lands on it.
    g_signal_connect(window, "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                         g_idle_add(report_ready, p);
                         return FALSE;
                     }),
                     &source);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
