#include "runtime/drop/file_drop.h"

#include "base/owner.h"
#include "drop_page_scripts.h"

#include <optional>

namespace runtime::drop {
namespace {

GdkAtom uri_list_atom() {
    return gdk_atom_intern_static_string("text/uri-list");
}

bool offers_uri_list(GdkDragContext* drag) {
    for (GList* l = gdk_drag_context_list_targets(drag); l; l = l->next) {
        if (GDK_POINTER_TO_ATOM(l->data) == uri_list_atom())
            return true;
    }
    return false;
}

// The page gets the files themselves, as from a copy: a copy is what the drop does when the
// source allows it.
GdkDragAction drop_action(GdkDragContext* drag) {
    if (gdk_drag_context_get_actions(drag) & GDK_ACTION_COPY)
        return GDK_ACTION_COPY;
    return gdk_drag_context_get_suggested_action(drag);
}

// A dragover call in flight: its answer counts only for the drag it was made for.
struct OverCall {
    FileDrop* self;
    base::GObjectPtr<GdkDragContext> drag;
    guint time;
};

// What a page call gave back: nothing when it was cancelled (the drop handler is going away and
// must not be touched), else the script's value, null when the script failed.
std::optional<base::GObjectPtr<JSCValue>> finish_page_call(GObject* view, GAsyncResult* result) {
    base::GErrorPtr error;
    auto value =
        base::GObjectPtr<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, out(error)));
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return std::nullopt;
    return value;
}

void ignore_answer(GObject* view, GAsyncResult* result, gpointer) {
    finish_page_call(view, result);
}

// A pick in flight: the drop it belongs to, raised once the pick's script has run.
struct PickCall {
    FileDrop* self;
    std::string marker;
    double x, y;
};

}  // namespace

FileDrop::FileDrop(WebKitWebView* view) : view_(view) {
    cancellable_ = base::GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    probe_ = base::GObjectPtr<GtkWidget>::ref(gtk_invisible_new());

    // The drag signals run the web view's own handler last; these run first, and a handler
    // that returns TRUE (or stops the emission) keeps the drag from the engine.
    motion_handler_ = g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
    leave_handler_ = g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
    drop_handler_ = g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
    probe_handler_ =
        g_signal_connect(probe_.get(), "drag-data-received", G_CALLBACK(on_probe_data), this);
    // Connected before anyone else's handler, so the runtime's own requests never reach them.
    chooser_handler_ =
        g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), this);
}

FileDrop::~FileDrop() {
    g_cancellable_cancel(cancellable_.get());  // answers still in flight find nothing to update
    if (pending_leave_)
        g_source_remove(pending_leave_);
    // A destroyed view has dropped its handlers already.
    for (gulong handler : {motion_handler_, leave_handler_, drop_handler_, chooser_handler_}) {
        if (g_signal_handler_is_connected(view_, handler))
            g_signal_handler_disconnect(view_, handler);
    }
    g_signal_handler_disconnect(probe_.get(), probe_handler_);
    gtk_widget_destroy(probe_.get());
}

gboolean FileDrop::on_motion(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time,
                             gpointer p) {
    auto* self = static_cast<FileDrop*>(p);
    if (gtk_drag_get_source_widget(drag))
        return FALSE;  // dragged inside the program
    if (self->drag_.get() != drag) {
        self->forget_drag();
        self->drag_ = base::GObjectPtr<GdkDragContext>::ref(drag);
        self->state_ = offers_uri_list(drag) ? State::Probing : State::Other;
        // Whether the list names local files is known only from the data; it is asked for
        // on a widget of the runtime's own, so the engine never sees the answer.
        if (self->state_ == State::Probing)
            gtk_drag_get_data(self->probe_.get(), drag, uri_list_atom(), time);
    } else if (self->pending_leave_) {
        g_source_remove(
            std::exchange(self->pending_leave_, 0));  // back before the leave was raised
    }
    if (self->state_ == State::Other)
        return FALSE;
    self->set_pointer(x, y);
    self->time_ = time;
    if (self->state_ == State::Probing) {
        gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
        return TRUE;
    }
    self->raise_over(time);
    return TRUE;
}

void FileDrop::on_probe_data(GtkWidget*, GdkDragContext* drag, gint, gint, GtkSelectionData* data,
                             guint, guint, gpointer p) {
    auto* self = static_cast<FileDrop*>(p);
    if (self->drag_.get() != drag || self->state_ != State::Probing)
        return;
    base::GStrvPtr uris(gtk_selection_data_get_uris(data));
    std::vector<std::string> list;
    bool names_files = false;
    for (gchar** u = uris.get(); u && *u; ++u) {
        list.emplace_back(*u);
        names_files = names_files || is_local_file_uri(*u);
    }
    if (!names_files) {
        // Links and the like: the engine handles the drag from its next move on.
        self->state_ = State::Other;
        return;
    }
    self->state_ = State::Files;
    self->uris_ = std::move(list);
    self->raise_over(self->time_);
}

void FileDrop::on_leave(GtkWidget* widget, GdkDragContext* drag, guint, gpointer p) {
    auto* self = static_cast<FileDrop*>(p);
    if (self->drag_.get() != drag)
        return;
    if (self->state_ == State::Other) {
        self->forget_drag();
        return;  // the engine's drag: it sees the leave
    }
    g_signal_stop_emission_by_name(widget, "drag-leave");
    if (self->state_ == State::Probing) {
        self->forget_drag();
        return;
    }
    // GTK sends a leave right before a drop as well: the page's "dragleave" is raised only
    // when no drop follows in the same turn of the main loop.
    if (!self->pending_leave_) {
        self->pending_leave_ = g_idle_add(
            [](gpointer p) {
                auto* s = static_cast<FileDrop*>(p);
                s->pending_leave_ = 0;
                s->raise_leave();
                s->forget_drag();
                return G_SOURCE_REMOVE;
            },
            self);
    }
}

gboolean FileDrop::on_drop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time,
                           gpointer p) {
    auto* self = static_cast<FileDrop*>(p);
    if (self->drag_.get() != drag || self->state_ != State::Files)
        return FALSE;
    if (self->pending_leave_)
        g_source_remove(std::exchange(self->pending_leave_, 0));
    self->set_pointer(x, y);
    // The URIs are resolved now, at the drop, and only the regular files among them go on.
    self->raise_drop(resolve_dropped_files(self->uris_));
    gtk_drag_finish(drag, TRUE, FALSE, time);
    self->forget_drag();
    return TRUE;
}

void FileDrop::forget_drag() {
    if (pending_leave_) {
        g_source_remove(std::exchange(pending_leave_, 0));
        raise_leave();
    }
    drag_.reset();
    state_ = State::Other;
    uris_.clear();
}

void FileDrop::set_pointer(gint x, gint y) {
    double zoom = webkit_web_view_get_zoom_level(view_);
    if (zoom <= 0)
        zoom = 1;
    x_ = x / zoom;
    y_ = y / zoom;
}

void FileDrop::call_page(const char* body, GVariant* arguments, GAsyncReadyCallback done,
                         gpointer data) {
    base::GVariantPtr args(arguments ? g_variant_ref_sink(arguments) : nullptr);
    webkit_web_view_call_async_javascript_function(view_, body, -1, args.get(), scripts::kWorld,
                                                   nullptr, cancellable_.get(), done, data);
}

void FileDrop::raise_over(guint time) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "x", "d", x_);
    g_variant_dict_insert(&args, "y", "d", y_);
    call_page(scripts::kOver, g_variant_dict_end(&args), on_over_answer,
              new OverCall{this, drag_, time});
}

void FileDrop::on_over_answer(GObject* view, GAsyncResult* result, gpointer p) {
    std::unique_ptr<OverCall> call(static_cast<OverCall*>(p));
    std::optional<base::GObjectPtr<JSCValue>> answer = finish_page_call(view, result);
    if (!answer)
        return;
    const base::GObjectPtr<JSCValue>& value = *answer;
    FileDrop* self = call->self;
    if (self->drag_.get() != call->drag.get() || self->state_ != State::Files)
        return;
    // The page accepts a drop where it cancelled "dragover"; elsewhere the source is told no.
    bool accepts = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
    gdk_drag_status(call->drag.get(), accepts ? drop_action(call->drag.get()) : GdkDragAction(0),
                    call->time);
}

void FileDrop::raise_leave() {
    call_page(scripts::kLeave, nullptr, ignore_answer, nullptr);
}

void FileDrop::raise_drop(const std::vector<DroppedFile>& files) {
    std::vector<std::string> paths;
    for (const auto& file : files)
        paths.push_back(file.path);
    std::optional<std::string> marker = paths.empty() ? std::nullopt : picks_.begin(paths);
    if (!marker) {
        raise_drop_event("", x_, y_);  // a drop without files: the page still sees it
        return;
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "accept", "s", marker->c_str());
    call_page(scripts::kPick, g_variant_dict_end(&args), on_pick_answer,
              new PickCall{this, *marker, x_, y_});
}

gboolean FileDrop::on_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer p) {
    auto* self = static_cast<FileDrop*>(p);
    std::vector<std::string> types;
    for (const gchar* const* t = webkit_file_chooser_request_get_mime_types(request); t && *t; ++t)
        types.emplace_back(*t);
    std::optional<std::vector<std::string>> paths = self->picks_.take(types);
    if (!paths)
        return FALSE;  // the page's own file dialog
    std::vector<const gchar*> list;
    for (const auto& path : *paths)
        list.push_back(path.c_str());
    list.push_back(nullptr);
    webkit_file_chooser_request_select_files(request, list.data());
    return TRUE;
}

void FileDrop::on_pick_answer(GObject* view, GAsyncResult* result, gpointer p) {
    std::unique_ptr<PickCall> call(static_cast<PickCall*>(p));
    std::optional<base::GObjectPtr<JSCValue>> answer = finish_page_call(view, result);
    if (!answer)
        return;
    FileDrop* self = call->self;
    // The engine asks for the input's files while the click runs, before the script's answer
    // comes back; a pick still pending now was refused, and its drop goes without files.
    bool refused = self->picks_.abandon(call->marker);
    self->raise_drop_event(refused || !*answer ? "" : call->marker, call->x, call->y);
}

void FileDrop::raise_drop_event(const std::string& pick, double x, double y) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "x", "d", x);
    g_variant_dict_insert(&args, "y", "d", y);
    g_variant_dict_insert(&args, "pick", "s", pick.c_str());
    call_page(scripts::kDrop, g_variant_dict_end(&args), ignore_answer, nullptr);
}

}  // namespace runtime::drop
