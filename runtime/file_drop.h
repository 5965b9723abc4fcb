// Mends an engine fault: WebKitGTK (since the fix for CVE-2025-13947) no longer turns the
// file:// lines of a drop's text/uri-list into files unless the drop is marked trusted, which
// its GTK 3 drop target never does, so pages see file drops with an empty file list.
//
// FileDrop takes over drags that carry local files from another program: it answers the drag
// itself and raises the page's own "dragenter"/"dragover"/"dragleave"/"drop" events, the drop's
// DataTransfer holding real File objects. Their bytes come from the dropped-file scheme, under
// one-time addresses issued for the files of that drop only. Every other drag (text, links,
// drags from inside the program) is left to the engine untouched.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "dropped_file_scheme.h"
#include "gobject_ptr.h"

namespace runtime {

class FileDrop {
  public:
    // Registers the dropped-file scheme on `web_context` and takes over file drags on `view`.
    // Files are served only to `page_origin` in `view`.
    FileDrop(WebKitWebContext* web_context, WebKitWebView* view, std::string page_origin);
    ~FileDrop();
    FileDrop(const FileDrop&) = delete;
    FileDrop& operator=(const FileDrop&) = delete;

    // The FileDrop attached to `view`, or nullptr.
    static FileDrop* of(WebKitWebView* view);

    // Issues one-time addresses for these files, replacing those of any earlier drop; "" for a
    // file that got none. What a drop does before it raises the page's "drop" event.
    std::vector<std::string> issue_addresses(std::vector<DroppedFile> files);

  private:
    enum class State { Probing, Files, Other };

    static gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer);
    static void on_leave(GtkWidget*, GdkDragContext*, guint time, gpointer);
    static gboolean on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer);
    static void on_probe_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint,
                              guint time, gpointer);
    static void on_over_answer(GObject* view, GAsyncResult* result, gpointer call);

    void forget_drag();
    void set_pointer(gint x, gint y);
    void raise_over(guint time);
    void raise_leave();
    void raise_drop(const std::vector<DroppedFile>& files);
    void call_page(const char* body, GVariant* arguments, GAsyncReadyCallback done, gpointer data);

    WebKitWebView* view_;  // owned by the window, outlives this
    std::shared_ptr<DroppedFileSource> source_;
    GObjectPtr<GtkWidget>
        probe_;  // receives the drag data the shell asks for, apart from the engine
    GObjectPtr<GCancellable> cancellable_;
    GObjectPtr<GdkDragContext> drag_;  // the drag over the view, if any
    State state_ = State::Other;
    std::vector<std::string> uris_;
    double x_ = 0, y_ = 0;  // the pointer in the page's CSS pixels
    guint time_ = 0;        // of the latest motion
    guint pending_leave_ = 0;
    gulong motion_handler_ = 0, leave_handler_ = 0, drop_handler_ = 0, probe_handler_ = 0;
};

}  // namespace runtime
