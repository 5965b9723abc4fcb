// Finds the runtime's windows and web views by label among the GTK top-level windows.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "runtime/bridge/command_handler.h"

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

// What a window or web view command acts on: the window its "label" argument names, else the
// calling window. `kind` names the target in the error ("window", "web view").
base::Result<LabelledWindow> command_target(const bridge::Invocation& call, std::string_view kind);

// {first: a, second: b} scaled from logical to physical pixels: a size or a position.
base::JsonNodePtr scaled_pair(const char* first, int a, const char* second, int b, int scale);

}  // namespace runtime::window
