// The start-up baseline: the least a GTK 3 + WebKitGTK program does to show a page that asks a
// server for something. It opens one window whose page requests http://127.0.0.1:8080/ at once.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main() {
    if (!gtk_init_check(nullptr, nullptr))
        return 101;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Baseline");
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 760);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><title>Baseline</title><p>baseline</p>"
                              "<script>fetch('http://127.0.0.1:8080/packages/filters?')</script>",
                              "http://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
