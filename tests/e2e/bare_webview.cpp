// The start-up baseline: the least a GTK 3 + WebKitGTK program does to show a page that asks a
// server for something. It opens one window whose page requests http://127.0.0.1:8080/ at once.
// With no argument it runs in the engine's default settings; each argument changes one setting,
// so that the benchmark can measure what that setting does on its own:
//   --accel-never  --document-cache  --no-webgl  --no-webaudio  --no-media  --no-page-cache
//   --memory-limit=MiB (web and network processes)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (!gtk_init_check(nullptr, nullptr))
        return 101;
    unsigned memory_limit = 0;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--memory-limit=", 15) == 0)
            memory_limit = static_cast<unsigned>(std::atoi(argv[i] + 15));
    auto has = [&](const char* flag) {
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], flag) == 0)
                return true;
        return false;
    };
    g_autoptr(WebKitMemoryPressureSettings) pressure = nullptr;
    if (memory_limit) {
        pressure = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(pressure, memory_limit);
        webkit_website_data_manager_set_memory_pressure_settings(pressure);
    }
    // Without arguments: the engine's default context, as the least program uses it.
    g_autoptr(WebKitWebContext) context =
        argc > 1 ? WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT,
                                                   "memory-pressure-settings", pressure, nullptr))
                 : WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
    if (has("--document-cache"))
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Baseline");
    gtk_window_set_default_size(GTK_WINDOW(window), 980, 760);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    if (has("--accel-never"))
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (has("--no-webgl"))
        webkit_settings_set_enable_webgl(settings, FALSE);
    if (has("--no-webaudio"))
        webkit_settings_set_enable_webaudio(settings, FALSE);
    if (has("--no-media"))
        webkit_settings_set_enable_media(settings, FALSE);
    if (has("--no-page-cache"))
        webkit_settings_set_enable_page_cache(settings, FALSE);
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
