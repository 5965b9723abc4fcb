// Mends an engine fault: WebKitGTK (since the fix for CVE-2025-13947) no longer turns the
// file:// lines of a drop's text/uri-list into files unless the drop is marked trusted, which
// its GTK 3 drop target never does, so pages see file drops with an empty file list.
//
// FileDrop takes over drags that carry local files from another program: it answers the drag
// itself and raises the page's own "dragenter"/"dragover"/"dragleave"/"drop" events, the drop's
// DataTransfer holding the engine's own file-backed File objects: the runtime clicks a detached
// file input from its own script world and answers the file-chooser request of that input (and only
// that one) with the dropped paths, so no byte is read or copied before the page reads the file.
// Every other drag (text, links, drags from inside the program) is left to the engine untouched.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "base/gobject_ptr.h"
#include "runtime/drop/drop_picks.h"
#include "runtime/drop/dropped_files.h"

namespace runtime::drop {

class FileDrop {
  public:
    // Takes over file drags on `view` and answers the file-chooser requests it starts there.
    explicit FileDrop(WebKitWebView* view);
    ~FileDrop();
    FileDrop(const FileDrop&) = delete;
    FileDrop& operator=(const FileDrop&) = delete;

  private:
    enum class State { Probing, Files, Other };

    static gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer);
    static void on_leave(GtkWidget*, GdkDragContext*, guint time, gpointer);
    static gboolean on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer);
    static void on_probe_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint,
                              guint time, gpointer);
    static void on_over_answer(GObject* view, GAsyncResult* result, gpointer call);
    static gboolean on_file_chooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer);
    static void on_pick_answer(GObject* view, GAsyncResult* result, gpointer call);

    void forget_drag();
    void set_pointer(gint x, gint y);
    void raise_over(guint time);
    void raise_leave();
    void raise_drop(const std::vector<DroppedFile>& files);
    void raise_drop_event(const std::string& pick, double x, double y);
    void call_page(const char* body, GVariant* arguments, GAsyncReadyCallback done, gpointer data);

    WebKitWebView* view_;  // owned by the window, outlives this
    DropPicks picks_;
    base::GObjectPtr<GtkWidget>
        probe_;  // receives the drag data the runtime asks for, apart from the engine
    base::GObjectPtr<GCancellable> cancellable_;
    base::GObjectPtr<GdkDragContext> drag_;  // the drag over the view, if any
    State state_ = State::Other;
    std::vector<std::string> uris_;
    double x_ = 0, y_ = 0;  // the pointer in the page's CSS pixels
    guint time_ = 0;        // of the latest motion
    guint pending_leave_ = 0;
    gulong motion_handler_ = 0, leave_handler_ = 0, drop_handler_ = 0, probe_handler_ = 0,
           chooser_handler_ = 0;
};

}  // namespace runtime::drop
