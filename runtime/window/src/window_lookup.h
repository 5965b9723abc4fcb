// Finds the runtime's windows and web views by label among the GTK top-level windows.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

namespace runtime::window {

struct LabelledWindow {
    std::string label;
    GtkWindow* window;    // not owned
    WebKitWebView* view;  // not owned
};

// Every top-level window that holds a web view made by the runtime, in GTK's order.
std::vector<LabelledWindow> labelled_windows();

// The window labelled `label`; its pointers are null when there is none.
LabelledWindow find_window(std::string_view label);

}  // namespace runtime::window
