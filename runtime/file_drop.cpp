#include "file_drop.h"

#include "drop_page_scripts.h"
#include "json_value.h"

namespace runtime {
namespace {

constexpr const char* kKey = "runtime-file-drop";

struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct StrvDeleter {
    void operator()(gchar** v) const { g_strfreev(v); }
};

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

// Files are copied into the page, so a copy is what the drop does when the source allows it.
GdkDragAction drop_action(GdkDragContext* drag) {
    if (gdk_drag_context_get_actions(drag) & GDK_ACTION_COPY)
        return GDK_ACTION_COPY;
    return gdk_drag_context_get_suggested_action(drag);
}

// A dragover call in flight: its answer counts only for the drag it was made for.
struct OverCall {
    FileDrop* self;
    GObjectPtr<GdkDragContext> drag;
    guint time;
};

void ignore_answer(GObject* view, GAsyncResult* result, gpointer) {
    GErrorPtr error;
    auto value = GObjectPtr<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(view), result, out(error)));
}

}  // namespace

FileDrop::FileDrop(WebKitWebContext* web_context, WebKitWebView* view, std::string page_origin)
    : view_(view), source_(std::make_shared<DroppedFileSource>(std::move(page_origin))) {
    source_->view = view;
    register_dropped_file_scheme(web_context, source_);
    cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    probe_ = GObjectPtr<GtkWidget>::ref(gtk_invisible_new());

    // The drag signals run the web view's own handler last; these run first, and a handler
    // that returns TRUE (or stops the emission) keeps the drag from the engine.
    motion_handler_ = g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
    leave_handler_ = g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
    drop_handler_ = g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
    probe_handler_ =
        g_signal_connect(probe_.get(), "drag-data-received", G_CALLBACK(on_probe_data), this);
    g_object_set_data(G_OBJECT(view), kKey, this);
}

FileDrop::~FileDrop() {
    g_cancellable_cancel(cancellable_.get());  // answers still in flight find nothing to update
    if (pending_leave_)
        g_source_remove(pending_leave_);
    // A destroyed view has dropped its handlers already.
    for (gulong handler : {motion_handler_, leave_handler_, drop_handler_}) {
        if (g_signal_handler_is_connected(view_, handler))
            g_signal_handler_disconnect(view_, handler);
    }
    g_signal_handler_disconnect(probe_.get(), probe_handler_);
    g_object_set_data(G_OBJECT(view_), kKey, nullptr);
    source_->grants.clear();
    source_->view = nullptr;
    gtk_widget_destroy(probe_.get());
}

FileDrop* FileDrop::of(WebKitWebView* view) {
    return static_cast<FileDrop*>(g_object_get_data(G_OBJECT(view), kKey));
}

std::vector<std::string> FileDrop::issue_addresses(std::vector<DroppedFile> files) {
    std::vector<std::string> addresses;
    for (const auto& token : source_->grants.issue(std::move(files)))
        addresses.push_back(token.empty() ? "" : dropped_file_address(token));
    return addresses;
}

gboolean FileDrop::on_motion(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time,
                             gpointer p) {
    auto* self = static_cast<FileDrop*>(p);
    if (gtk_drag_get_source_widget(drag))
        return FALSE;  // dragged inside the program
    if (self->drag_.get() != drag) {
        self->forget_drag();
        self->drag_ = GObjectPtr<GdkDragContext>::ref(drag);
        self->state_ = offers_uri_list(drag) ? State::Probing : State::Other;
        // Whether the list names local files is known only from the data; it is asked for
        // on a widget of the shell's own, so the engine never sees the answer.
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
    std::unique_ptr<gchar*, StrvDeleter> uris(gtk_selection_data_get_uris(data));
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
    // The URIs are resolved now, at the drop, and only the regular files among them are served.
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
    VariantPtr args(arguments ? g_variant_ref_sink(arguments) : nullptr);
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, args.get(), drop_scripts::kWorld, nullptr, cancellable_.get(), done, data);
}

void FileDrop::raise_over(guint time) {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "x", "d", x_);
    g_variant_dict_insert(&args, "y", "d", y_);
    call_page(drop_scripts::kOver, g_variant_dict_end(&args), on_over_answer,
              new OverCall{this, drag_, time});
}

void FileDrop::on_over_answer(GObject* view, GAsyncResult* result, gpointer p) {
    std::unique_ptr<OverCall> call(static_cast<OverCall*>(p));
    GErrorPtr error;
    auto value = GObjectPtr<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(view), result, out(error)));
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    FileDrop* self = call->self;
    if (self->drag_.get() != call->drag.get() || self->state_ != State::Files)
        return;
    // The page accepts a drop where it cancelled "dragover"; elsewhere the source is told no.
    bool accepts = value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get());
    gdk_drag_status(call->drag.get(), accepts ? drop_action(call->drag.get()) : GdkDragAction(0),
                    call->time);
}

void FileDrop::raise_leave() {
    call_page(drop_scripts::kLeave, nullptr, ignore_answer, nullptr);
}

void FileDrop::raise_drop(const std::vector<DroppedFile>& files) {
    std::vector<std::string> addresses = issue_addresses(files);
    // Arguments reach the page as numbers, strings and dictionaries only: the list goes as JSON.
    std::vector<JsonNodePtr> list;
    for (size_t i = 0; i < files.size(); ++i) {
        if (addresses[i].empty())
            continue;
        std::vector<std::pair<std::string, JsonNodePtr>> members;
        members.emplace_back("url", json_string(addresses[i]));
        members.emplace_back("name", json_string(files[i].name));
        members.emplace_back("type", json_string(files[i].type));
        members.emplace_back("modified", json_int(files[i].modified_ms));
        list.push_back(json_object(std::move(members)));
    }
    std::string text = json_text(json_array(std::move(list)).get());
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "x", "d", x_);
    g_variant_dict_insert(&args, "y", "d", y_);
    g_variant_dict_insert(&args, "files", "s", text.c_str());
    call_page(drop_scripts::kDrop, g_variant_dict_end(&args), ignore_answer, nullptr);
}

}  // namespace runtime
