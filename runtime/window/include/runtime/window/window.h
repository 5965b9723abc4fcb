// A top-level window with one web view, made from a window record.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "base/gobject_ptr.h"
#include "base/result.h"
#include "runtime/core/context.h"
#include "runtime/drop/file_drop.h"

namespace runtime::window {

class Window {
  public:
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Creates the window, its web view data folder and its web view, and opens the start
    // address. `on_destroyed` runs once the window has been destroyed (closed by the user).
    static base::Result<std::unique_ptr<Window>> create(
        std::shared_ptr<const core::Context> context, const core::WindowConfig& config,
        std::function<void(Window&)> on_destroyed);

    const std::string& label() const { return label_; }
    GtkWindow* gtk_window() const { return GTK_WINDOW(window_.get()); }
    WebKitWebView* web_view() const { return web_view_.get(); }

    // The label of the window that holds a web view made by this class, or "" for others.
    static std::string label_of(WebKitWebView* view);

  private:
    Window() = default;
    static void on_destroy(GtkWidget*, gpointer self);

    std::string label_;
    base::GObjectPtr<GtkWidget> window_;
    base::GObjectPtr<WebKitWebContext> web_context_;
    base::GObjectPtr<WebKitWebView> web_view_;
    std::unique_ptr<drop::FileDrop> file_drop_;  // set up after, and taken down before, the view
    base::GObjectPtr<GdkPixbuf> icon_;
    std::function<void(Window&)> on_destroyed_;
    gulong destroy_handler_ = 0;
    bool destroyed_ = false;
};

}  // namespace runtime::window
